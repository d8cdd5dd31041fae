// Connection settings handed in by the test driver (tests/backend/gateway), and client helpers.
import { createClient } from '@supabase/supabase-js';
import { createHmac, randomUUID } from 'node:crypto';
import WebSocket from 'ws';

export const url = process.env.TIVORN_GATEWAY_URL;
export const anonKey = process.env.TIVORN_ANON_KEY;
export const serviceKey = process.env.TIVORN_SERVICE_ROLE_KEY;
const jwtSecret = process.env.TIVORN_JWT_SECRET;

if (!url || !anonKey || !serviceKey || !jwtSecret) {
  throw new Error('TIVORN_GATEWAY_URL, TIVORN_ANON_KEY, TIVORN_SERVICE_ROLE_KEY and TIVORN_JWT_SECRET must be set');
}

// Node 20 has no WebSocket of its own; the realtime client needs one even when unused.
const options = {
  auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  realtime: { transport: WebSocket },
};

export function anonClient() {
  return createClient(url, anonKey, options);
}

export function serviceClient() {
  return createClient(url, serviceKey, options);
}

export function uniqueEmail(tag) {
  return `${tag}-${randomUUID().slice(0, 8)}@example.test`;
}

// A signed-in client for a fresh account with the metadata a new account gets.
export async function signedInClient(tag, data = { role: 'free', balance_tokens: 100, total_spend_usd: 0 }) {
  const client = anonClient();
  const email = uniqueEmail(tag);
  const { data: result, error } = await client.auth.signUp({ email, password: 'correct horse 1', options: { data } });
  if (error) throw error;
  return { client, email, session: result.session, user: result.user };
}

function b64url(value) {
  return Buffer.from(typeof value === 'string' ? value : JSON.stringify(value)).toString('base64url');
}

// Signs claims with the gateway's secret: used to make expired or wrong-audience tokens.
export function signToken(claims) {
  const head = b64url({ alg: 'HS256', typ: 'JWT' });
  const body = b64url(claims);
  const sig = createHmac('sha256', jwtSecret).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${sig}`;
}

export async function raw(path, { method = 'GET', headers = {}, body } = {}) {
  const response = await fetch(url + path, {
    method,
    headers: { apikey: anonKey, 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json = null;
  try { json = text ? JSON.parse(text) : null; } catch { json = null; }
  return { status: response.status, headers: response.headers, text, json };
}

// Helpers of the storage, functions and realtime suites, on top of the gateway suite's env.mjs.
import http from 'node:http';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { anonClient, url, anonKey } from '../gateway/env.mjs';

export * from '../gateway/env.mjs';

export const dataDir = process.env.TIVORN_DATA_DIR;
export const images = 'varnoquill-images';
export const audio = 'varnoquill-audio';

export async function ownerClient() {
  const client = anonClient();
  const { error } = await client.auth.signInWithPassword({
    email: process.env.TIVORN_OWNER_EMAIL, password: process.env.TIVORN_OWNER_PASSWORD,
  });
  if (error) throw error;
  return client;
}

export async function token(client) {
  const { data } = await client.auth.getSession();
  return data.session.access_token;
}

// Whether the gateway keeps bytes of the object: a file named by the object's id ("<id>", or
// "<id>.<version>" for each stored version), never by its path.
export function objectFileExists(id) {
  const dir = path.join(dataDir, 'storage', 'objects', id.slice(0, 2));
  return existsSync(dir) && readdirSync(dir).some((f) => f === id || f.startsWith(`${id}.`));
}

// A request whose path goes out exactly as written (fetch would resolve "..").
export function rawRequest(method, rawPath, { headers = {}, body } = {}) {
  const target = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: target.hostname, port: target.port, method, path: rawPath,
      headers: { apikey: anonKey, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch { json = null; }
        resolve({ status: res.statusCode, text, json });
      });
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Resolves with the first value `predicate` accepts among those `subscribe` delivers, or rejects
// after `ms` (a bound, so a missing delivery fails the test instead of hanging it).
export function waitFor(subscribe, predicate, ms = 10000, what = 'event') {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
    subscribe((value) => {
      if (predicate(value)) {
        clearTimeout(timer);
        resolve(value);
      }
    });
  });
}

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { anonClient, signedInClient, uniqueEmail, raw, signToken, url } from './env.mjs';

test('sign-up answers a session with the user in the hosted shape', async () => {
  const { session, user, email } = await signedInClient('signup');
  assert.ok(session.access_token && session.refresh_token);
  assert.equal(session.token_type, 'bearer');
  assert.ok(session.expires_in > 0 && session.expires_at > Date.now() / 1000);
  assert.equal(user.email, email);
  assert.equal(user.aud, 'authenticated');
  assert.equal(user.role, 'authenticated');
  assert.ok(user.email_confirmed_at, 'sign-ups are confirmed at once');
  assert.deepEqual(user.app_metadata, { provider: 'email', providers: ['email'] });
  assert.deepEqual(user.user_metadata, { role: 'free', balance_tokens: 100, total_spend_usd: 0 });
  const claims = JSON.parse(Buffer.from(session.access_token.split('.')[1], 'base64url'));
  for (const key of ['sub', 'aud', 'exp', 'iat', 'email', 'role', 'app_metadata', 'user_metadata', 'session_id']) {
    assert.ok(key in claims, `claim ${key}`);
  }
  assert.equal(claims.sub, user.id);
  assert.equal(claims.role, 'authenticated');
});

test('a second sign-up with the same address is refused', async () => {
  const { email } = await signedInClient('dup');
  const { error } = await anonClient().auth.signUp({ email, password: 'another pw' });
  assert.equal(error.status, 422);
  assert.equal(error.code, 'user_already_exists');
  assert.equal(error.message, 'User already registered');
});

test('weak passwords and malformed addresses are refused', async () => {
  const weak = await anonClient().auth.signUp({ email: uniqueEmail('weak'), password: '123' });
  assert.equal(weak.error.status, 422);
  assert.equal(weak.error.code, 'weak_password');
  const bad = await anonClient().auth.signUp({ email: 'not-an-address', password: 'long enough' });
  assert.equal(bad.error.status, 400);
});

test('password sign-in, wrong password and unknown account', async () => {
  const { email } = await signedInClient('signin');
  const client = anonClient();
  const ok = await client.auth.signInWithPassword({ email, password: 'correct horse 1' });
  assert.equal(ok.error, null);
  assert.equal(ok.data.user.email, email);
  for (const attempt of [{ email, password: 'wrong horse' }, { email: uniqueEmail('nobody'), password: 'whatever1' }]) {
    const { error } = await anonClient().auth.signInWithPassword(attempt);
    assert.equal(error.status, 400);
    assert.equal(error.code, 'invalid_credentials');
    assert.equal(error.message, 'Invalid login credentials');
  }
  // Without the API version header the legacy body form is used.
  const legacy = await raw('/auth/v1/token?grant_type=password', { method: 'POST', body: { email, password: 'nope nope' } });
  assert.deepEqual(legacy.json, { code: 400, error_code: 'invalid_credentials', msg: 'Invalid login credentials' });
});

test('refresh tokens rotate, and a retry within the reuse window answers the active session', async () => {
  const { client, session } = await signedInClient('refresh');
  const first = session.refresh_token;
  const { data, error } = await client.auth.refreshSession();
  assert.equal(error, null);
  assert.notEqual(data.session.refresh_token, first);
  assert.equal(data.user.id, session.user.id);

  // The reply to the first refresh was lost: the token just rotated still answers, with the active token.
  const retry = await raw('/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: { refresh_token: first } });
  assert.equal(retry.status, 200);
  assert.equal(retry.json.refresh_token, data.session.refresh_token);
  assert.equal(retry.json.user.id, session.user.id);
  const viaRetry = anonClient();
  assert.equal((await viaRetry.auth.setSession({ access_token: retry.json.access_token, refresh_token: retry.json.refresh_token })).error, null);
  assert.equal((await viaRetry.auth.getUser()).data.user.id, session.user.id);

  // Two refreshes at once with the same token both get the one active session.
  const active = data.session.refresh_token;
  const both = await Promise.all([0, 1].map(() =>
    raw('/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: { refresh_token: active } })));
  assert.deepEqual(both.map((r) => r.status), [200, 200]);
  assert.equal(both[0].json.refresh_token, both[1].json.refresh_token);
  assert.notEqual(both[0].json.refresh_token, active);

  const unknown = await raw('/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: { refresh_token: 'made-up' } });
  assert.equal(unknown.json.error_code, 'refresh_token_not_found');
});

test('user metadata update merges keys and may only spend', async () => {
  const { client } = await signedInClient('meta');
  let r = await client.auth.updateUser({ data: { use_backend_generation: true } });
  assert.equal(r.error, null);
  assert.deepEqual(r.data.user.user_metadata, { role: 'free', balance_tokens: 100, total_spend_usd: 0, use_backend_generation: true });

  r = await client.auth.updateUser({ data: { balance_tokens: 90, total_spend_usd: 0.25 } });
  assert.equal(r.error, null);
  assert.equal(r.data.user.user_metadata.balance_tokens, 90);

  for (const data of [{ balance_tokens: 91 }, { total_spend_usd: 0.1 }, { balance_tokens: null }, { balance_tokens: '1000' }, { balance_usd: 50 }]) {
    const refused = await client.auth.updateUser({ data });
    assert.ok(refused.error, `refused ${JSON.stringify(data)}`);
    assert.equal(refused.error.status, 403);
  }
  // A refused update changes nothing, not even the parts that alone would pass.
  const mixed = await client.auth.updateUser({ data: { balance_tokens: 80 }, password: '123' });
  assert.equal(mixed.error.code, 'weak_password');
  const { data: current } = await client.auth.getUser();
  assert.equal(current.user.user_metadata.balance_tokens, 90);
  assert.equal(current.user.user_metadata.total_spend_usd, 0.25);
});

test('a role written into the user metadata grants nothing', async () => {
  const { client } = await signedInClient('role');
  const r = await client.auth.updateUser({ data: { role: 'owner' } });
  assert.equal(r.error, null);
  await client.auth.refreshSession();
  const { data: who } = await client.rpc('gw_whoami');
  assert.equal(who.owner, '');
  assert.equal(who.role, 'authenticated');
  const { data } = await client.auth.getUser();
  assert.equal(data.user.app_metadata.role, undefined);
});

test('password change and e-mail change', async () => {
  const { client, email } = await signedInClient('pw');
  const { error } = await client.auth.updateUser({ password: 'brand new pw' });
  assert.equal(error, null);
  assert.equal((await anonClient().auth.signInWithPassword({ email, password: 'correct horse 1' })).error.code, 'invalid_credentials');
  assert.equal((await anonClient().auth.signInWithPassword({ email, password: 'brand new pw' })).error, null);
  const other = await signedInClient('pw-other');
  const taken = await client.auth.updateUser({ email: other.email });
  assert.equal(taken.error.code, 'email_exists');
  // A new address is confirmed from that address first; until then the account keeps its own.
  const fresh = uniqueEmail('pw-new');
  const moved = await client.auth.updateUser({ email: fresh });
  assert.equal(moved.error, null);
  assert.equal(moved.data.user.email, email);
  assert.equal(moved.data.user.new_email, fresh);
});

test('sign-out ends the session for the user endpoint and refreshes', async () => {
  const { client, session } = await signedInClient('logout');
  assert.equal((await client.auth.signOut()).error, null);
  const me = await raw('/auth/v1/user', { headers: { Authorization: `Bearer ${session.access_token}` } });
  assert.equal(me.status, 403);
  assert.equal(me.json.error_code, 'session_not_found');
  const refresh = await raw('/auth/v1/token?grant_type=refresh_token', { method: 'POST', body: { refresh_token: session.refresh_token } });
  assert.equal(refresh.status, 400);
});

test('one-time links and recovery answer without telling whether an account exists', async () => {
  const { email } = await signedInClient('otp');
  const client = anonClient();
  assert.equal((await client.auth.signInWithOtp({ email, options: { emailRedirectTo: 'tivorn://auth' } })).error, null);
  assert.equal((await client.auth.resetPasswordForEmail(email, { redirectTo: 'tivorn://auth' })).error, null);
  assert.equal((await client.auth.resetPasswordForEmail(uniqueEmail('ghost'))).error, null);
  const noCreate = await client.auth.signInWithOtp({ email: uniqueEmail('nocreate'), options: { shouldCreateUser: false } });
  assert.equal(noCreate.error.code, 'otp_disabled');
});

test('keys and tokens are checked', async () => {
  const noKey = await fetch(`${url}/rest/v1/gw_items`);
  assert.equal(noKey.status, 401);
  assert.equal((await noKey.json()).message, 'No API key found in request');
  const badKey = await raw('/rest/v1/gw_items', { headers: { apikey: 'nonsense' } });
  assert.equal(badKey.status, 401);
  assert.equal(badKey.json.message, 'Invalid API key');

  const now = Math.floor(Date.now() / 1000);
  const base = { sub: '00000000-0000-0000-0000-000000000001', role: 'authenticated', aud: 'authenticated', iat: now };
  const cases = [
    ['expired', signToken({ ...base, exp: now - 10 }), 'PGRST303', 'JWT expired'],
    ['wrong audience', signToken({ ...base, aud: 'someone-else', exp: now + 600 }), 'PGRST303', 'JWT not in audience'],
    ['bad signature', signToken({ ...base, exp: now + 600 }).slice(0, -4) + 'AAAA', 'PGRST301', null],
    ['not a token', 'abc.def', 'PGRST301', null],
  ];
  for (const [name, token, code, message] of cases) {
    const r = await raw('/rest/v1/gw_items', { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(r.status, 401, name);
    assert.equal(r.json.code, code, name);
    if (message) assert.equal(r.json.message, message, name);
    const user = await raw('/auth/v1/user', { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(user.status, 403, name);
    assert.equal(user.json.error_code, 'bad_jwt', name);
  }
  // An unsigned token ("alg": "none") is refused.
  const none = Buffer.from(JSON.stringify({ alg: 'none' })).toString('base64url') + '.' +
    Buffer.from(JSON.stringify({ ...base, exp: now + 600, role: 'service_role' })).toString('base64url') + '.';
  assert.equal((await raw('/rest/v1/gw_items', { headers: { Authorization: `Bearer ${none}` } })).status, 401);
});

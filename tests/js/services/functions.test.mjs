import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  anonClient, signedInClient, ownerClient, token, images, objectFileExists, raw,
} from './support.mjs';

let owner;
let alice;
let bob;

// The calls as the client sends them: JSON body with the token repeated, explicit headers.
async function invoke(client, name, body) {
  const t = await token(client);
  const { data, error } = await client.functions.invoke(name, {
    body: { ...body, token: t }, headers: { Authorization: `Bearer ${t}` },
  });
  if (!error) return { status: 200, data };
  return { status: error.context.status, data: await error.context.json(), error };
}

before(async () => {
  owner = await ownerClient();
  alice = await signedInClient('fn-a');
  bob = await signedInClient('fn-b');
});

test('the runtime refuses calls without a token, with a bad token, and unknown functions', async () => {
  let r = await raw('/functions/v1/list-users', { method: 'POST', body: { limit: 200 } });
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, { code: 401, message: 'Missing authorization header' });
  r = await raw('/functions/v1/list-users', { method: 'POST', body: {}, headers: { Authorization: 'Bearer x.y.z' } });
  assert.equal(r.status, 401);
  assert.equal(r.json.message, 'Invalid JWT');
  r = await raw('/functions/v1/nothing-here', { method: 'POST', body: {} });
  assert.equal(r.status, 404);
  // The anon key is a valid token but no user.
  const anon = await anonClient().functions.invoke('delete-account', { body: { delete_data: true } });
  assert.equal(anon.error.context.status, 401);
  assert.ok((await anon.error.context.json()).error);
});

test('owner-only functions refuse other users, whatever their body or user metadata says', async () => {
  const meta = await alice.client.auth.updateUser({ data: { role: 'owner' } });
  assert.equal(meta.error, null);
  for (const [name, body] of [['list-users', { limit: 200 }], ['admin-user', { action: 'set_tokens', user_id: alice.user.id, tokens: 99999 }]]) {
    const r = await invoke(alice.client, name, body);
    assert.equal(r.status, 403, name);
    assert.equal(r.data.error, 'Only owners can manage users.');
  }
});

test('list-users answers the fields the admin console reads', async () => {
  const r = await invoke(owner, 'list-users', { limit: 200 });
  assert.equal(r.status, 200);
  const me = r.data.users.find((u) => u.id === alice.user.id);
  assert.ok(me);
  assert.equal(me.email, alice.email);
  assert.equal(me.role, 'free');
  assert.equal(me.balance_tokens, 100);
  assert.equal(me.allow_backend_generation, false);
  assert.equal(me.banned_until, null);
  assert.match(me.created_at, /^\d{4}-\d\d-\d\dT/);
  assert.equal(r.data.users.find((u) => u.email === process.env.TIVORN_OWNER_EMAIL).role, 'owner');
  const one = await invoke(owner, 'list-users', { limit: 1 });
  assert.equal(one.data.users.length, 1);
});

test('admin-user: the eleven actions', async () => {
  const target = await signedInClient('fn-target');
  const id = target.user.id;
  const act = (action, fields = {}) => invoke(owner, 'admin-user', { user_id: id, ...fields, action });
  const fresh = async () => {
    const c = anonClient();
    const { data, error } = await c.auth.signInWithPassword({ email: target.email, password: 'correct horse 1' });
    return { c, data, error };
  };

  assert.deepEqual((await act('set_tokens', { tokens: 250 })).data, { ok: true });
  assert.deepEqual((await act('set_backend_access', { allow_backend_generation: true })).data, { ok: true });
  assert.deepEqual((await act('update_role', { role: 'subscriber' })).data, { ok: true });
  assert.deepEqual((await act('reset_spend')).data, { ok: true });
  let s = await fresh();
  assert.equal(s.error, null);
  assert.equal(s.data.user.user_metadata.balance_tokens, 250);
  assert.equal(s.data.user.user_metadata.total_spend_usd, 0);
  assert.equal(s.data.user.app_metadata.role, 'subscriber');
  assert.equal(s.data.user.app_metadata.allow_backend_generation, true);

  // Any whole number is stored as sent, a negative one too; a fraction is refused.
  assert.deepEqual((await act('set_tokens', { tokens: -1 })).data, { ok: true });
  assert.equal((await act('set_tokens', { tokens: 1.5 })).status, 400);
  assert.deepEqual((await act('set_tokens', { tokens: 250 })).data, { ok: true });
  assert.equal((await act('update_role', { role: 'emperor' })).status, 400);
  assert.equal((await act('set_backend_access', { allow_backend_generation: 'yes' })).status, 400);
  assert.equal((await act('fly')).status, 400);
  assert.equal((await invoke(owner, 'admin-user', { action: 'reset_spend', user_id: '00000000-0000-0000-0000-000000000000' })).status, 404);

  assert.deepEqual((await act('set_note', { note: 'Called about billing' })).data, { ok: true });
  assert.equal((await target.client.from('generation_jobs').insert({ user_id: id, request: { topic: 'Verbs' } })).error, null);
  await target.client.from('analytics_events').insert({ event_name: 'screen_view', user_id: id, screen: 'home' });
  const activity = await act('get_activity');
  assert.equal(activity.data.note, 'Called about billing');
  assert.deepEqual(Object.keys(activity.data.activity).sort(), ['decks', 'events', 'jobs', 'reports']);
  assert.equal(activity.data.activity.jobs[0].topic, 'Verbs');
  assert.equal(activity.data.activity.jobs[0].status, 'queued');
  assert.equal(activity.data.activity.events[0].event_name, 'screen_view');

  assert.deepEqual((await act('reset_password')).data, { ok: true });
  assert.deepEqual((await act('reset_password', { email: target.email })).data, { ok: true });
  assert.equal((await act('reset_password', { email: 'someone-else@example.test' })).status, 400);

  // Signing out ends every session: the old refresh token no longer works.
  const { refresh_token } = s.data.session;
  assert.deepEqual((await act('sign_out')).data, { ok: true });
  const refreshed = await anonClient().auth.refreshSession({ refresh_token });
  assert.ok(refreshed.error);

  assert.deepEqual((await act('disable_user')).data, { ok: true });
  s = await fresh();
  assert.ok(s.error);
  const listed = await invoke(owner, 'list-users', { limit: 200 });
  assert.ok(new Date(listed.data.users.find((u) => u.id === id).banned_until) > new Date());
  assert.deepEqual((await act('enable_user')).data, { ok: true });
  s = await fresh();
  assert.equal(s.error, null);

  assert.deepEqual((await act('delete_user')).data, { ok: true });
  s = await fresh();
  assert.ok(s.error);
  assert.equal((await act('get_activity')).status, 404);
});

test('share-deck: the deck owner shares by e-mail; others cannot', async () => {
  const deckId = `fn-share-${Date.now()}`;
  assert.equal((await alice.client.from('decks').insert({ id: deckId, topic: 'Shared', owner_id: alice.user.id })).error, null);
  let r = await invoke(alice.client, 'share-deck', { deck_id: deckId, email: ` ${bob.email.toUpperCase()} ` });
  assert.equal(r.status, 200);
  assert.equal(r.data.error, undefined);
  const seen = await bob.client.from('deck_shares').select('deck_id,user_id,shared_by').eq('deck_id', deckId);
  assert.deepEqual(seen.data, [{ deck_id: deckId, user_id: bob.user.id, shared_by: alice.user.id }]);
  const deck = await bob.client.from('decks').select('id').eq('id', deckId);
  assert.equal(deck.data.length, 1);
  // Sharing twice keeps one row.
  assert.equal((await invoke(alice.client, 'share-deck', { deck_id: deckId, email: bob.email })).status, 200);

  r = await invoke(bob.client, 'share-deck', { deck_id: deckId, email: alice.email });
  assert.equal(r.status, 403);
  assert.equal(r.data.error, 'You cannot share this deck.');
  r = await invoke(alice.client, 'share-deck', { deck_id: deckId, email: 'nobody@example.test' });
  assert.equal(r.data.error, 'No account uses that email.');
  r = await invoke(alice.client, 'share-deck', { deck_id: deckId, email: '' });
  assert.equal(r.data.error, 'Provide an email to share with.');
});

test('fly-worker: start, status, stop when idle, and stop for owners only', async () => {
  let r = await invoke(alice.client, 'fly-worker', { action: 'status' });
  assert.equal(r.status, 200);
  assert.ok(['running', 'stopped'].includes(r.data.status));
  r = await invoke(alice.client, 'fly-worker', { action: 'start' });
  assert.equal(r.data.status, 'running');
  assert.equal(r.data.machine.region, 'local');
  assert.ok(Number.isInteger(r.data.machine.cpus) && r.data.machine.cpus > 0);
  assert.ok(Number.isInteger(r.data.machine.memory_mb));
  r = await invoke(alice.client, 'fly-worker', { action: 'stop' });
  assert.equal(r.status, 403);
  assert.equal((await invoke(alice.client, 'fly-worker', { action: 'status' })).data.status, 'running');
  r = await invoke(alice.client, 'fly-worker', { action: 'explode' });
  assert.equal(r.status, 400);
  r = await invoke(owner, 'fly-worker', { action: 'stop' });
  assert.equal(r.data.status, 'stopped');
  await invoke(alice.client, 'fly-worker', { action: 'start' });
  // Other suites' jobs may be queued; stop_if_idle then keeps the worker, otherwise stops it.
  r = await invoke(alice.client, 'fly-worker', { action: 'stop_if_idle' });
  assert.ok(['running', 'stopped'].includes(r.data.status));
  assert.equal((await invoke(owner, 'fly-worker', { action: 'stop' })).data.status, 'stopped');
});

test('delete-account removes only the caller, with their rows and media', async () => {
  const gone = await signedInClient('fn-gone');
  const stays = await signedInClient('fn-stays');
  const deckGone = `fn-del-${Date.now()}`;
  const deckStays = `fn-keep-${Date.now()}`;
  assert.equal((await gone.client.from('decks').insert({ id: deckGone, topic: 'Mine', owner_id: gone.user.id, visibility: 'public' })).error, null);
  assert.equal((await stays.client.from('decks').insert({ id: deckStays, topic: 'Theirs', owner_id: stays.user.id, visibility: 'public' })).error, null);
  assert.equal((await gone.client.from('user_goals').insert({ user_id: gone.user.id, goal_text: 'Spanish' })).error, null);
  assert.equal((await stays.client.from('user_goals').insert({ user_id: stays.user.id, goal_text: 'French' })).error, null);
  const media = await gone.client.storage.from(images).upload(`decks/${deckGone}/card_a.png`, Buffer.from('x'), { contentType: 'image/png', upsert: true });
  const kept = await stays.client.storage.from(images).upload(`decks/${deckStays}/card_a.png`, Buffer.from('y'), { contentType: 'image/png', upsert: true });
  const cover = await gone.client.storage.from(images).upload(`category_covers/gone_${Date.now()}.png`, Buffer.from('c'), { contentType: 'image/png', upsert: true });
  assert.equal(media.error, null);
  assert.equal(kept.error, null);
  assert.equal(cover.error, null);

  const { data, error } = await gone.client.functions.invoke('delete-account', { body: { delete_data: true } });
  assert.equal(error, null);
  assert.equal(data.error, undefined);

  const signIn = await anonClient().auth.signInWithPassword({ email: gone.email, password: 'correct horse 1' });
  assert.ok(signIn.error);
  assert.equal((await anonClient().from('decks').select('id').eq('id', deckGone)).data.length, 0);
  assert.ok(!objectFileExists(media.data.id));
  assert.ok(objectFileExists(kept.data.id));
  // Covers belong to the shared category pages and outlive their author's account.
  assert.ok(objectFileExists(cover.data.id));
  assert.equal((await anonClient().from('decks').select('id').eq('id', deckStays)).data.length, 1);
  assert.equal((await stays.client.from('user_goals').select('goal_text')).data.length, 1);
  const again = await anonClient().auth.signInWithPassword({ email: stays.email, password: 'correct horse 1' });
  assert.equal(again.error, null);
  const listed = await invoke(owner, 'list-users', { limit: 1000 });
  assert.ok(!listed.data.users.some((u) => u.id === gone.user.id));
});

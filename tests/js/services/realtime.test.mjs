import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serviceClient, signedInClient, waitFor } from './support.mjs';

const service = serviceClient();
let alice;
let bob;
let aliceJob;
let bobJob;

function subscribe(client, name, filter, onChange) {
  return new Promise((resolve, reject) => {
    const channel = client.channel(name)
      .on('postgres_changes', { event: '*', schema: 'public', table: 'generation_jobs', ...(filter ? { filter } : {}) }, onChange)
      .subscribe((status, err) => {
        if (status === 'SUBSCRIBED') resolve(channel);
        else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err ?? new Error(status));
      });
  });
}

before(async () => {
  // The owners let learners generate on the backend, so both may queue deck jobs.
  assert.equal((await service.from('app_settings').upsert({ id: 1, allow_user_backend_generation: true })).error, null);
  alice = await signedInClient('rt-a');
  bob = await signedInClient('rt-b');
  alice.client.realtime.setAuth(alice.session.access_token);
  let r = await alice.client.from('generation_jobs').insert({ user_id: alice.user.id, request: { topic: 'A' } }).select().single();
  assert.equal(r.error, null);
  aliceJob = r.data;
  r = await bob.client.from('generation_jobs').insert({ user_id: bob.user.id, request: { topic: 'B' } }).select().single();
  assert.equal(r.error, null);
  bobJob = r.data;
});

after(async () => {
  await alice.client.removeAllChannels();
  await bob.client.removeAllChannels();
  alice.client.realtime.disconnect();
  bob.client.realtime.disconnect();
});

test('a subscriber sees updates of its own job row and never of another user\'s', async () => {
  const seen = [];
  let notify = () => {};
  const listener = (payload) => { seen.push(payload); notify(payload); };
  await subscribe(alice.client, `job-${aliceJob.id}`, `id=eq.${aliceJob.id}`, listener);
  // The same user also asks for the other user's row, by its id and for the whole table.
  await subscribe(alice.client, `job-${bobJob.id}`, `id=eq.${bobJob.id}`, listener);
  await subscribe(alice.client, 'all-jobs', null, listener);

  // Bob's row changes first; changes arrive in commit order, so once Alice's own update is
  // delivered, anything about Bob's row would already have arrived.
  assert.equal((await service.from('generation_jobs').update({ status: 'running', progress: { step: 1 } }).eq('id', bobJob.id)).error, null);
  const arrived = waitFor((cb) => { notify = cb; }, (p) => p.new?.id === aliceJob.id && p.new?.status === 'running', 10000, 'own update');
  assert.equal((await service.from('generation_jobs').update({ status: 'running', progress: { step: 2 } }).eq('id', aliceJob.id)).error, null);
  const payload = await arrived;

  assert.equal(payload.eventType, 'UPDATE');
  assert.equal(payload.schema, 'public');
  assert.equal(payload.table, 'generation_jobs');
  assert.match(payload.commit_timestamp, /^\d{4}-\d\d-\d\dT.*Z$/);
  assert.deepEqual(payload.new.progress, { step: 2 });
  assert.equal(payload.new.user_id, alice.user.id);
  assert.deepEqual(payload.old, { id: aliceJob.id });
  assert.equal(payload.errors, null);
  assert.ok(seen.every((p) => p.new?.id !== bobJob.id && p.old?.id !== bobJob.id), 'another user\'s row leaked');
  // One delivery per matching binding: the filtered channel and the whole-table one.
  const own = () => seen.filter((p) => p.new?.id === aliceJob.id && p.new?.status === 'running').length;
  await waitFor((cb) => { notify = cb; if (own() >= 2) cb(null); }, () => own() >= 2, 10000, 'second binding');
});

test('inserts reach a whole-table subscription of their owner only', async () => {
  const seen = [];
  let notify = () => {};
  await subscribe(bob.client, 'bob-jobs', null, (p) => { seen.push(p); notify(p); });
  bob.client.realtime.setAuth(bob.session.access_token);
  const got = waitFor((cb) => { notify = cb; }, (p) => p.eventType === 'INSERT' && p.new?.user_id === bob.user.id, 10000, 'insert');
  assert.equal((await alice.client.from('generation_jobs').insert({ user_id: alice.user.id, request: { topic: 'A2' } })).error, null);
  assert.equal((await bob.client.from('generation_jobs').insert({ user_id: bob.user.id, request: { topic: 'B2' } })).error, null);
  const insert = await got;
  assert.equal(insert.new.status, 'queued');
  assert.ok(seen.every((p) => p.new?.user_id !== alice.user.id));
});

test('a removal reaches the subscriber that named the row, not whole-table streams of others', async () => {
  const job = (await alice.client.from('generation_jobs').insert({ user_id: alice.user.id, request: { topic: 'gone' } }).select().single()).data;
  let notifyAlice = () => {};
  await subscribe(alice.client, `job-${job.id}`, `id=eq.${job.id}`, (p) => notifyAlice(p));
  const bobSeen = [];
  let notifyBob = () => {};
  await subscribe(bob.client, 'bob-jobs-2', null, (p) => { bobSeen.push(p); notifyBob(p); });

  const removal = waitFor((cb) => { notifyAlice = cb; }, (p) => p.eventType === 'DELETE', 10000, 'removal');
  assert.equal((await service.from('generation_jobs').delete().eq('id', job.id)).error, null);
  const deleted = await removal;
  assert.deepEqual(deleted.old, { id: job.id });
  assert.deepEqual(deleted.new, {});

  // Bob's own later update arrives after the removal would have.
  const own = waitFor((cb) => { notifyBob = cb; }, (p) => p.new?.id === bobJob.id && p.new?.status === 'completed', 10000, 'bob update');
  assert.equal((await service.from('generation_jobs').update({ status: 'completed' }).eq('id', bobJob.id)).error, null);
  await own;
  assert.ok(bobSeen.every((p) => p.eventType !== 'DELETE'));
});

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  anonClient, serviceClient, signedInClient, ownerClient, token, images, audio, objectFileExists, rawRequest,
} from './support.mjs';

let alice; // { client, user } editor of her own deck
let bob;   // another signed-in user
let owner;
const deckId = `st-deck-${Date.now()}`;
const bytes = (text) => Buffer.from(text, 'utf8');

before(async () => {
  alice = await signedInClient('storage-a');
  bob = await signedInClient('storage-b');
  owner = await ownerClient();
  const { error } = await alice.client.from('decks').insert({ id: deckId, topic: 'Storage', owner_id: alice.user.id, visibility: 'public' });
  assert.equal(error, null);
});

test('upload, download (signed in and public), replacement and its refusal without upsert', async () => {
  const path = `decks/${deckId}/card_a.png`;
  const up = await alice.client.storage.from(images).upload(path, bytes('first'), { contentType: 'image/png', cacheControl: '3600', upsert: true });
  assert.equal(up.error, null);
  assert.equal(up.data.path, path);
  assert.equal(up.data.fullPath, `${images}/${path}`);
  assert.match(up.data.id, /^[0-9a-f-]{36}$/);

  const down = await alice.client.storage.from(images).download(path);
  assert.equal(down.error, null);
  assert.equal(Buffer.from(await down.data.arrayBuffer()).toString(), 'first');
  assert.equal(down.data.type, 'image/png');

  const publicUrl = anonClient().storage.from(images).getPublicUrl(path).data.publicUrl;
  const pub = await fetch(publicUrl);
  assert.equal(pub.status, 200);
  assert.equal(pub.headers.get('content-type'), 'image/png');
  assert.equal(pub.headers.get('cache-control'), 'max-age=3600');
  assert.equal(await pub.text(), 'first');

  const again = await alice.client.storage.from(images).upload(path, bytes('second'), { contentType: 'image/png' });
  assert.equal(again.error.statusCode, '409');
  const replaced = await alice.client.storage.from(images).upload(path, bytes('second'), { contentType: 'image/png', upsert: true });
  assert.equal(replaced.error, null);
  assert.equal(replaced.data.id, up.data.id);
  assert.equal(await (await fetch(publicUrl)).text(), 'second');

  const missing = await alice.client.storage.from(images).download(`decks/${deckId}/nothing.png`);
  assert.ok(missing.error);
  const notThere = await fetch(anonClient().storage.from(images).getPublicUrl('decks/none/x.png').data.publicUrl);
  assert.equal(notThere.status, 400);
  assert.equal((await notThere.json()).statusCode, '404');
});

test('paths with spaces and unicode round-trip through the public address', async () => {
  const path = `decks/${deckId}/card_é x.mp3`;
  const up = await alice.client.storage.from(audio).upload(path, bytes('audio'), { contentType: 'audio/mpeg', upsert: true });
  assert.equal(up.error, null);
  const res = await fetch(anonClient().storage.from(audio).getPublicUrl(path).data.publicUrl);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'audio/mpeg');
});

test('removal of a list of paths answers the removed objects and deletes their bytes', async () => {
  const a = await alice.client.storage.from(images).upload(`decks/${deckId}/r1.png`, bytes('1'), { contentType: 'image/png', upsert: true });
  const b = await alice.client.storage.from(images).upload(`decks/${deckId}/r2.png`, bytes('2'), { contentType: 'image/png', upsert: true });
  assert.ok(objectFileExists(a.data.id) && objectFileExists(b.data.id));
  const { data, error } = await alice.client.storage.from(images).remove([`decks/${deckId}/r1.png`, `decks/${deckId}/r2.png`, `decks/${deckId}/none.png`]);
  assert.equal(error, null);
  assert.deepEqual(data.map((o) => o.name).sort(), [`decks/${deckId}/r1.png`, `decks/${deckId}/r2.png`]);
  assert.ok(!objectFileExists(a.data.id) && !objectFileExists(b.data.id));
  const gone = await alice.client.storage.from(images).download(`decks/${deckId}/r1.png`);
  assert.ok(gone.error);
});

test('a non-owner cannot write catalogue media of others, nor remove it', async () => {
  const path = `decks/${deckId}/card_keep.png`;
  assert.equal((await alice.client.storage.from(images).upload(path, bytes('keep'), { contentType: 'image/png', upsert: true })).error, null);

  for (const target of [path, `decks/${deckId}/card_new.png`, 'masters/m1.png', 'previews/p.png']) {
    const r = await bob.client.storage.from(images).upload(target, bytes('evil'), { contentType: 'image/png', upsert: true });
    assert.ok(r.error, target);
    assert.equal(r.error.statusCode, '403', target);
  }
  const anon = await anonClient().storage.from(images).upload('category_covers/x.png', bytes('a'), { contentType: 'image/png' });
  assert.equal(anon.error.statusCode, '403');

  const removed = await bob.client.storage.from(images).remove([path]);
  assert.deepEqual(removed.data, []);
  assert.equal(await (await fetch(anonClient().storage.from(images).getPublicUrl(path).data.publicUrl)).text(), 'keep');

  // Covers may be written by any signed-in user; masters only by owners.
  assert.equal((await bob.client.storage.from(images).upload('category_covers/langs_1.png', bytes('c'), { contentType: 'image/png', upsert: true })).error, null);
  assert.equal((await owner.storage.from(images).upload('masters/m1.png', bytes('m'), { contentType: 'image/png', upsert: true })).error, null);
  assert.equal((await serviceClient().storage.from(images).upload('previews/p1.png', bytes('p'), { contentType: 'image/png', upsert: true })).error, null);
});

test('paths that could leave their bucket are refused and create nothing', async () => {
  const auth = { Authorization: `Bearer ${await token(alice.client)}`, 'Content-Type': 'image/png' };
  const base = `/storage/v1/object/${images}/decks/${deckId}`;
  const attempts = [
    `${base}/../../../../etc/passwd`,
    `${base}/..%2F..%2Fescape.png`,
    `${base}/%2e%2e/%2e%2e/escape.png`,
    `${base}/a%5C..%5Cb.png`,
    `${base}/a%00.png`,
    `/storage/v1/object/${images}//etc/passwd`,
    `${base}/./a.png`,
  ];
  for (const p of attempts) {
    const up = await rawRequest('POST', p, { headers: auth, body: 'x' });
    assert.equal(up.status, 400, p);
    assert.equal(up.json.statusCode, '400', p);
    const down = await rawRequest('GET', p.replace(`/object/${images}`, `/object/public/${images}`));
    assert.equal(down.status, 400, p);
  }
  const remove = await alice.client.storage.from(images).remove([`decks/${deckId}/../../masters/m1.png`]);
  assert.ok(remove.error);
  assert.equal(remove.error.statusCode, '400');
  for (const name of ['etc/passwd', 'escape.png', 'decks/escape.png', 'b.png']) {
    const r = await rawRequest('GET', `/storage/v1/object/public/${images}/${name}`);
    assert.equal(r.json.statusCode, '404', name);
  }
});

test('requests without a valid key or token are refused', async () => {
  const noKey = await fetch(`${anonClient().storage.from(images).getPublicUrl('x').data.publicUrl.replace('/public', '')}`);
  assert.equal(noKey.status, 401);
  const badToken = await rawRequest('POST', `/storage/v1/object/${images}/category_covers/t.png`,
    { headers: { Authorization: 'Bearer not.a.token', 'Content-Type': 'image/png' }, body: 'x' });
  assert.equal(badToken.status, 400);
  assert.equal(badToken.json.error, 'InvalidJWT');
});

test('a Blob goes up as a form and is stored as its bytes and type', async () => {
  const path = `decks/${deckId}/card_blob.png`;
  const up = await alice.client.storage.from(images).upload(path, new Blob(['blob bytes'], { type: 'image/png' }), { upsert: true });
  assert.equal(up.error, null);
  const res = await fetch(anonClient().storage.from(images).getPublicUrl(path).data.publicUrl);
  assert.equal(res.headers.get('content-type'), 'image/png');
  assert.equal(res.headers.get('cache-control'), 'max-age=3600');
  assert.equal(await res.text(), 'blob bytes');
});

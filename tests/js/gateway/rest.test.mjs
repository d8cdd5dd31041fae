import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { anonClient, serviceClient, signedInClient, raw } from './env.mjs';

const service = serviceClient();
let me; // { client, user }

const items = [
  { id: 'r1', owner_id: 'ro1', title: 'Apple pie', topic: 'food', score: 5, price: 2.5, is_active: true },
  { id: 'r2', owner_id: 'ro1', title: 'Banana, split', topic: 'food', score: 3, price: null, is_active: false },
  { id: 'r3', owner_id: 'ro2', title: 'Cherry (dark)', topic: 'fruit', score: null, price: 1, is_active: true },
  { id: 'r4', owner_id: 'ro2', title: '100% Dürüm 🚀', topic: 'fruit', score: 8, price: 4, is_active: true },
  { id: 'r5', owner_id: null, title: "O'Brien; drop", topic: 'misc', score: 1, price: 0.5, is_active: true },
];

before(async () => {
  let r = await service.from('gw_owners').insert([{ id: 'ro1', name: 'Rita' }, { id: 'ro2', name: 'Otto' }]);
  assert.equal(r.error, null);
  r = await service.from('gw_items').insert(items);
  assert.equal(r.error, null);
  r = await service.from('gw_notes').insert([{ item_id: 'r1', body: 'n1' }, { item_id: 'r1', body: 'n2' }]);
  assert.equal(r.error, null);
  me = await signedInClient('rest');
});

const ids = (rows) => rows.map((r) => r.id);
const seeded = () => anonClient().from('gw_items').select('id').in('id', items.map((i) => i.id));

test('select with a column list and an embedded relation under an alias', async () => {
  const { data, error } = await anonClient().from('gw_items')
    .select('id,title,owner:gw_owners(id,name),notes:gw_notes(body)').in('id', ['r1', 'r5']).order('id', { ascending: true });
  assert.equal(error, null);
  assert.deepEqual(data[0].owner, { id: 'ro1', name: 'Rita' });
  assert.deepEqual(data[0].notes.map((n) => n.body).sort(), ['n1', 'n2']);
  assert.equal(data[1].owner, null);
  assert.deepEqual(Object.keys(data[0]), ['id', 'title', 'owner', 'notes']);
  const missing = await anonClient().from('gw_items').select('id,x:gw_nothing(id)');
  assert.equal(missing.error.code, 'PGRST200');
});

test('filters', async () => {
  const cases = [
    ['eq', (q) => q.eq('topic', 'food'), ['r1', 'r2']],
    ['neq', (q) => q.neq('topic', 'food'), ['r3', 'r4', 'r5']],
    ['gt', (q) => q.gt('score', 3), ['r1', 'r4']],
    ['gte', (q) => q.gte('score', 3), ['r1', 'r2', 'r4']],
    ['lt', (q) => q.lt('price', 1), ['r5']],
    ['lte', (q) => q.lte('price', 1), ['r3', 'r5']],
    ['in with reserved characters', (q) => q.in('title', ['Banana, split', 'Cherry (dark)']), ['r2', 'r3']],
    ['in empty', (q) => q.in('title', []), []],
    ['ilike', (q) => q.ilike('title', '%AN%'), ['r2']],
    ['ilike literal percent', (q) => q.ilike('title', '100%'), ['r4']],
    ['like is case-sensitive', (q) => q.like('title', '%apple%'), []],
    ['is null', (q) => q.is('score', null), ['r3']],
    ['is true', (q) => q.is('is_active', false), ['r2']],
    ['boolean eq', (q) => q.eq('is_active', true), ['r1', 'r3', 'r4', 'r5']],
    ['not', (q) => q.not('topic', 'eq', 'food'), ['r3', 'r4', 'r5']],
    ['unicode', (q) => q.eq('title', '100% Dürüm 🚀'), ['r4']],
    ['two filters on one column', (q) => q.gte('score', 2).lte('score', 5), ['r1', 'r2']],
  ];
  for (const [name, apply, expected] of cases) {
    const { data, error } = await apply(seeded()).order('id', { ascending: true });
    assert.equal(error, null, name);
    assert.deepEqual(ids(data), expected, name);
  }
});

test('ordering', async () => {
  let r = await seeded().select('id,score').order('score', { ascending: false, nullsFirst: false });
  assert.deepEqual(ids(r.data), ['r4', 'r1', 'r2', 'r5', 'r3']);
  r = await seeded().select('id,score').order('score', { ascending: true, nullsFirst: true });
  assert.deepEqual(ids(r.data), ['r3', 'r5', 'r2', 'r1', 'r4']);
  r = await seeded().select('id,topic,title').order('topic', { ascending: true }).order('title', { ascending: false });
  assert.deepEqual(ids(r.data), ['r2', 'r1', 'r3', 'r4', 'r5']);
  // Ordering the rows by a column of their to-one relation.
  r = await anonClient().from('gw_items').select('id,owner:gw_owners(name)').in('id', ['r1', 'r3'])
    .order('owner(name)', { ascending: true });
  assert.deepEqual(ids(r.data), ['r3', 'r1']);
});

test('ranges, counts and the Range header', async () => {
  const { data, count, status, error } = await anonClient().from('gw_items')
    .select('id', { count: 'exact' }).in('id', items.map((i) => i.id)).order('id', { ascending: true }).range(1, 2);
  assert.equal(error, null);
  assert.deepEqual(ids(data), ['r2', 'r3']);
  assert.equal(count, 5);
  assert.equal(status, 206);
  const limited = await seeded().order('id', { ascending: true }).limit(2);
  assert.deepEqual(ids(limited.data), ['r1', 'r2']);

  const header = await raw('/rest/v1/gw_items?select=id&order=id.asc&id=in.(r1,r2,r3,r4,r5)', { headers: { Range: '3-9', Prefer: 'count=exact' } });
  assert.equal(header.headers.get('content-range'), '3-4/5');
  assert.deepEqual(ids(header.json), ['r4', 'r5']);
  const empty = await raw('/rest/v1/gw_items?select=id&id=eq.none');
  assert.equal(empty.headers.get('content-range'), '*/*');
});

test('single and maybeSingle', async () => {
  let r = await anonClient().from('gw_items').select('id,title').eq('id', 'r1').single();
  assert.deepEqual(r.data, { id: 'r1', title: 'Apple pie' });
  r = await anonClient().from('gw_items').select('id').eq('id', 'none').single();
  assert.equal(r.error.code, 'PGRST116');
  assert.equal(r.status, 406);
  r = await anonClient().from('gw_items').select('id').eq('topic', 'food').single();
  assert.equal(r.error.code, 'PGRST116');
  assert.match(r.error.details, /2 rows/);
  r = await anonClient().from('gw_items').select('id').eq('id', 'none').maybeSingle();
  assert.equal(r.error, null);
  assert.equal(r.data, null);
  r = await anonClient().from('gw_items').select('id').eq('id', 'r3').maybeSingle();
  assert.deepEqual(r.data, { id: 'r3' });
  r = await anonClient().from('gw_items').select('id').eq('topic', 'fruit').maybeSingle();
  assert.equal(r.error.code, 'PGRST116');
});

test('insert, update, upsert and delete with returning', async () => {
  const client = me.client;
  const created = await client.from('gw_items').insert({ owner_id: 'ro1', title: 'Mine' }).select('id,title,user_id').single();
  assert.equal(created.error, null);
  assert.equal(created.status, 201);
  assert.equal(created.data.user_id, me.user.id, 'the server fills the owner');
  assert.ok(created.data.id, 'the server fills the id');

  const minimal = await client.from('gw_items').insert([{ owner_id: 'ro2', title: 'Mine A' }, { owner_id: 'ro2', title: 'Mine B', score: 2 }]);
  assert.equal(minimal.error, null);
  assert.equal(minimal.status, 201);
  assert.equal(minimal.data, null);

  const updated = await client.from('gw_items').update({ score: 42 }).eq('id', created.data.id).select('id,score');
  assert.deepEqual(updated.data, [{ id: created.data.id, score: 42 }]);
  // Someone else's row is not touched (row-level security).
  const foreign = await client.from('gw_items').update({ score: 0 }).eq('id', 'r1').select('id');
  assert.deepEqual(foreign.data, []);

  const upsert = await client.from('gw_items')
    .upsert({ owner_id: 'ro2', title: 'Mine B', topic: 'upserted' }, { onConflict: 'owner_id,title' })
    .select('title,topic,score').single();
  assert.equal(upsert.error, null);
  assert.deepEqual(upsert.data, { title: 'Mine B', topic: 'upserted', score: 2 }, 'columns not sent keep their value');
  const both = await client.from('gw_items').select('id').eq('owner_id', 'ro2').like('title', 'Mine%');
  assert.equal(both.data.length, 2);

  const removed = await client.from('gw_items').delete().eq('owner_id', 'ro2').like('title', 'Mine%').select('title');
  assert.deepEqual(removed.data.map((r) => r.title).sort(), ['Mine A', 'Mine B']);
  const unfiltered = await client.from('gw_items').delete();
  assert.equal(unfiltered.error.code, '21000');
});

test('remote procedures', async () => {
  let r = await anonClient().rpc('gw_sum', { a: 2, b: 5 });
  assert.equal(r.data, 7);
  r = await anonClient().rpc('gw_sum', { a: 2 });
  assert.equal(r.data, 2);
  r = await anonClient().rpc('gw_search', { q: 'an' });
  assert.deepEqual(ids(r.data), ['r2']);
  r = await anonClient().rpc('gw_search', { q: 'e', max_rows: 1 }, { get: true });
  assert.equal(r.data.length, 1);
  r = await anonClient().rpc('gw_nothing', { a: 1 });
  assert.equal(r.error.code, 'PGRST202');
  assert.equal(r.status, 404);
  r = await anonClient().rpc('gw_fail', { reason: 'Not allowed here.' });
  assert.equal(r.error.code, 'P0001');
  assert.equal(r.error.message, 'Not allowed here.');
  r = await me.client.rpc('gw_touch', { item: 'r5' });
  assert.equal(r.error, null);
  assert.equal(r.data, null);
  r = await me.client.rpc('gw_whoami');
  assert.equal(r.data.uid, me.user.id);
});

test('a set-returning procedure\'s rows take select, filters, order and the window', async () => {
  const seededIds = items.map((i) => i.id);
  // POST: the body holds the arguments, the query string the shaping.
  let r = await anonClient().rpc('gw_search', { q: '' }).select('id,title').in('id', seededIds)
    .eq('topic', 'fruit').order('id', { ascending: false });
  assert.equal(r.error, null);
  assert.deepEqual(r.data, [{ id: 'r4', title: '100% Dürüm 🚀' }, { id: 'r3', title: 'Cherry (dark)' }]);
  r = await anonClient().rpc('gw_search', { q: '' }).select('id').in('id', seededIds).order('id').range(1, 2);
  assert.deepEqual(ids(r.data), ['r2', 'r3']);
  r = await anonClient().rpc('gw_search', { q: '' }).select('id').in('id', seededIds).lte('score', 3).order('id').limit(1);
  assert.deepEqual(ids(r.data), ['r2']);
  // GET: the function's argument names are arguments; select, order, limit and filters are not.
  r = await anonClient().rpc('gw_search', { q: 'e' }, { get: true }).select('id').in('id', seededIds).gte('score', 3).order('id');
  assert.equal(r.error, null);
  assert.deepEqual(r.data, [{ id: 'r1' }]);
  r = await anonClient().rpc('gw_search', { q: 'e', max_rows: 10 }, { get: true }).select('title')
    .in('id', seededIds).order('title', { ascending: false }).limit(2);
  assert.deepEqual(r.data.map((row) => row.title), ["O'Brien; drop", 'Cherry (dark)']);
  r = await anonClient().rpc('gw_search', { q: 'e' }).select('nope');
  assert.equal(r.error.code, '42703');
  assert.equal(r.error.message, 'column "nope" does not exist');
});

test('functions that may write are not run by GET', async () => {
  let r = await me.client.rpc('gw_touch', { item: 'r5' }, { get: true });
  assert.equal(r.status, 405);
  assert.equal(r.error.code, '25006');
  assert.match(r.error.message, /read-only transaction/);
  r = await anonClient().rpc('gw_sum', { a: 1, b: 2 }, { get: true });
  assert.equal(r.error, null);
  assert.equal(r.data, 3);
  r = await anonClient().rpc('gw_whoami', {}, { get: true });
  assert.equal(r.error, null);
});

test('bulk inserts with differing keys: missing keys are null, or their defaults when asked', async () => {
  const rows = [
    { owner_id: 'ro1', title: 'Defaults A', topic: 'kept' },
    { owner_id: 'ro1', title: 'Defaults B', visibility: 'private', score: 4 },
  ];
  // Without the preference a key a row lacks is null, which the not-null visibility refuses.
  let r = await me.client.from('gw_items').insert(rows);
  assert.equal(r.error.code, '23502');
  assert.match(r.error.message, /visibility/);
  r = await me.client.from('gw_items').insert(rows, { defaultToNull: false })
    .select('title,topic,visibility,score,is_active,user_id').order('title');
  assert.equal(r.error, null);
  assert.deepEqual(r.data, [
    { title: 'Defaults A', topic: 'kept', visibility: 'public', score: null, is_active: true, user_id: me.user.id },
    { title: 'Defaults B', topic: null, visibility: 'private', score: 4, is_active: true, user_id: me.user.id },
  ]);
  r = await me.client.from('gw_items')
    .upsert([{ owner_id: 'ro1', title: 'Defaults A', score: 9 }, { owner_id: 'ro1', title: 'Defaults C', topic: 'new' }],
      { onConflict: 'owner_id,title', defaultToNull: false })
    .select('title,topic,visibility,score').order('title');
  assert.equal(r.error, null);
  assert.deepEqual(r.data, [
    { title: 'Defaults A', topic: null, visibility: 'public', score: 9 },
    { title: 'Defaults C', topic: 'new', visibility: 'public', score: null },
  ]);
  r = await me.client.from('gw_items').delete().like('title', 'Defaults %').select('title');
  assert.equal(r.data.length, 3);
});

test('PostgREST error codes and messages', async () => {
  let r = await anonClient().from('gw_items').select('id,nope');
  assert.equal(r.error.code, '42703');
  // The unqualified form: clients recognise a missing column by `column "<name>" does not exist`.
  assert.equal(r.error.message, 'column "nope" does not exist');
  r = await anonClient().from('gw_items').select('id').eq('nope', 1);
  assert.equal(r.error.code, '42703');
  assert.equal(r.error.message, 'column "nope" does not exist');
  r = await anonClient().from('gw_items').select('id').order('nope');
  assert.equal(r.error.code, '42703');
  assert.equal(r.error.message, 'column "nope" does not exist');
  r = await me.client.from('gw_items').upsert({ title: 'x' }, { onConflict: 'nope' });
  assert.equal(r.error.code, 'PGRST204');
  assert.equal(r.error.message, "Could not find the 'nope' column of 'gw_items' in the schema cache");
  r = await me.client.from('gw_items').insert({ title: 'x', nope: 1 });
  assert.equal(r.error.code, 'PGRST204');
  assert.equal(r.error.message, "Could not find the 'nope' column of 'gw_items' in the schema cache");
  r = await anonClient().from('gw_missing').select('*');
  assert.equal(r.error.code, 'PGRST205');
  assert.equal(r.status, 404);
  r = await service.from('gw_owners').insert({ id: 'ro1', name: 'again' });
  assert.equal(r.error.code, '23505');
  assert.equal(r.status, 409);
  assert.match(r.error.details, /\(id\)=\(ro1\)/);
  r = await anonClient().from('gw_owners').insert({ name: 'anon' });
  assert.equal(r.error.code, '42501');
  assert.equal(r.status, 401);
  r = await me.client.from('gw_items').insert({ title: 'forged', user_id: '00000000-0000-0000-0000-000000000001' });
  assert.equal(r.error.code, '42501');
  assert.equal(r.status, 403);
  r = await anonClient().from('gw_items').select('id').eq('score', 'not a number');
  assert.equal(r.error.code, '22P02');
});

test('hostile values and names never change the statement', async () => {
  const values = [
    "x'); drop table public.gw_items; --",
    'a"b', 'semi;colon', '%', '_', ',', ')', '(', '\\', 'line\nbreak', '日本語', '\u0000'.slice(1) + 'zero',
  ];
  for (const v of values) {
    for (const q of [
      (c) => c.eq('title', v), (c) => c.neq('title', v), (c) => c.ilike('title', v), (c) => c.in('title', [v, 'y']),
    ]) {
      const { data, error } = await q(anonClient().from('gw_items').select('id'));
      // A value the operator cannot take (a LIKE pattern ending in a backslash) is a clear 400.
      if (error) assert.ok(error.code === 'PGRST100' || error.code === '22025', `value ${JSON.stringify(v)}: ${error.message}`);
      else assert.ok(Array.isArray(data));
    }
  }
  const exact = await anonClient().from('gw_items').select('id').eq('title', "O'Brien; drop");
  assert.deepEqual(ids(exact.data), ['r5']);

  const names = ['title;drop', 'title"', 'id) or (1=1', 'x--', 'Dürüm'];
  for (const n of names) {
    const sel = await anonClient().from('gw_items').select(`id,${n}`);
    assert.ok(sel.error && ['42703', 'PGRST100'].includes(sel.error.code), `select ${n}`);
    const filt = await raw(`/rest/v1/gw_items?${encodeURIComponent(n)}=eq.1`);
    assert.equal(filt.status, 400, `filter ${n}`);
    const ord = await raw(`/rest/v1/gw_items?order=${encodeURIComponent(n)}`);
    assert.equal(ord.status, 400, `order ${n}`);
    const ins = await me.client.from('gw_items').insert({ [n]: 1, title: 't' });
    assert.equal(ins.error.code, 'PGRST204', `insert ${n}`);
  }
  const table = await raw(`/rest/v1/${encodeURIComponent('gw_items; drop table gw_owners')}`);
  assert.equal(table.status, 404);
  const fn = await anonClient().rpc('gw_sum', { 'a) + 1; --': 1 });
  assert.equal(fn.error.code, 'PGRST202');

  const all = await service.from('gw_items').select('id', { count: 'exact', head: true });
  assert.equal(all.error, null);
  assert.ok(all.count >= items.length, 'the table is intact');
  const owners = await service.from('gw_owners').select('id');
  assert.ok(owners.data.length >= 2);
});

'use strict';
// The hostile commands, received by a hand-written agent client: what each sends, in the form the
// agent reads.

const test = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { createCollector, collidingKeys, crc32, Reader, readHeader, readValue } = require('../collector_sim');
const { AgentClient, recorder } = require('../testlib/agent_client');

const ACCESS_KEY = 'x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000';
const SECRET = Buffer.from(Array.from({ length: 32 }, (_, i) => i));

test('colliding keys are distinct and share one CRC-32', () => {
  assert.equal(crc32(Buffer.from('a')), 0xe8b7be43);
  const keys = collidingKeys(500);
  assert.equal(new Set(keys.map((k) => k.toString('hex'))).size, 500);
  const crcs = new Set(keys.map((k) => crc32(k)));
  assert.equal(crcs.size, 1);
  if (zlib.crc32) assert.equal(zlib.crc32(keys[123]), [...crcs][0]);
});

test('hugePack, collide and flood reach a keyed link; flood with drop ends it', async (t) => {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
  const log = recorder(sim);
  const port = await sim.start();
  const c = new AgentClient({ port, level: 128, pcode: 1234, secret: SECRET });
  t.after(async () => {
    c.close();
    await sim.stop();
  });
  await c.connect();
  assert.throws(() => sim.command({ cmd: 'flood', count: 1 }), /no link has finished its key exchange/);
  await c.keyExchange();

  // The pack stream of the next frame, past its type code and header.
  const nextPack = async () => {
    const r = new Reader(c.openPayload(await c.readFrame()));
    assert.equal(r.u16(), 0x0100);
    readHeader(r);
    assert.equal(r.i32(), 9);
    r.decimal();
    r.decimal();
    return r;
  };
  const table = (r) => {
    const n = Number(r.decimal());
    return Array.from({ length: n }, () => [r.blob(), readValue(r)]);
  };

  sim.command({ cmd: 'hugePack', shape: 'nested', count: 2, depth: 3 });
  const nested = { list: [{ list: [{ list: [{ null: null }] }] }] };
  assert.deepEqual(table(await nextPack()), [[Buffer.from('x'), { list: [nested, nested] }]]);
  assert.deepEqual(await log.take((l) => l.event === 'hostile'),
    { event: 'hostile', conn: 1, cmd: 'hugePack', frames: 1, bytes: 64 });

  sim.command({ cmd: 'collide', count: 40 });
  const entries = table(await nextPack());
  assert.equal(entries.length, 40);
  assert.equal(new Set(entries.map(([k]) => crc32(k))).size, 1);
  assert.ok(entries.every(([, v]) => v.null === null));

  sim.command({ cmd: 'flood', count: 3, drop: true });
  for (let i = 0; i < 3; i++) assert.deepEqual(table(await nextPack()), [[Buffer.from('n'), { decimal: BigInt(i) }]]);
  assert.equal(await c.readFrame(), null);
  await log.take((l) => l.event === 'drop' && l.reason === 'flood');
  assert.throws(() => sim.command({ cmd: 'hugePack', shape: 'cube' }), /shape/);
});

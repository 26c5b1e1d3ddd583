'use strict';
// The simulator in process, driven by a hand-written agent client over loopback TCP.

const test = require('node:test');
const assert = require('node:assert/strict');
const { createCollector } = require('../collector_sim');
const { AgentClient, recorder, frame, i32 } = require('../testlib/agent_client');
const { hex, PARAM, PARAM_JSON, TEXT, TEXT_JSON, zipPack, zipJson } = require('../testlib/packs');

// Access key of project 1234 with the 32-byte secret 00..1f (see codec.test.js).
const ACCESS_KEY = 'x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000';
const SECRET = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
const PCODE = 1234;

async function setup(t, level, opts = {}) {
  const sim = createCollector({ accessKey: ACCESS_KEY, level, packdump: null, ...opts });
  const log = recorder(sim);
  const port = await sim.start();
  const clients = [];
  const connect = async (extra = {}) => {
    const c = new AgentClient({ port, level, pcode: PCODE, secret: SECRET, ...extra });
    await c.connect();
    clients.push(c);
    return c;
  };
  t.after(async () => {
    clients.forEach((c) => c.close());
    await sim.stop();
  });
  return { sim, log, connect };
}

for (const level of [0, 128, 192, 256, 64]) {
  test(`level ${level}: name and key exchange, data frames of every flag`, async (t) => {
    const { log, connect } = await setup(t, level);
    const c = await connect();
    const conn = (await log.take((l) => l.event === 'connect')).conn;

    assert.equal(await c.nameExchange('agent'), 'agent-1');
    assert.deepEqual(await log.take((l) => l.event === 'autoOname'),
      { event: 'autoOname', conn, prefix: 'agent', ip: '127.0.0.1', name: 'agent-1' });

    const { frame: reply, transferKey, sessionKey, hideKey, publicIp } = await c.keyExchange();
    assert.equal(reply.code, level === 128 ? 255 : 253);
    assert.equal(reply.pcode, BigInt(PCODE));
    assert.equal(reply.oid, c.oid);
    assert.equal(publicIp, 0x7f000001);
    assert.notEqual(hideKey, 0);
    const ev = await log.take((l) => l.event === 'keyReset');
    assert.deepEqual(ev, {
      event: 'keyReset', conn, code: reply.code, level, pcode: PCODE, oid: c.oid, oname: 'php-1',
      ip: '127.0.0.1', transferKey, hideKey, sessionKey: sessionKey.toString('hex'),
    });
    if ([128, 192, 256].includes(level)) assert.equal(sessionKey.length, level / 8);

    const packs = [
      [PARAM, PARAM_JSON],
      [TEXT, TEXT_JSON],
      [zipPack(1, Buffer.concat([TEXT, PARAM]), 2), zipJson(1, [TEXT_JSON, PARAM_JSON])],
    ];
    for (const flag of [0, 1, 2]) {
      for (const [bytes, json] of packs) {
        c.send(c.dataFrame(flag, bytes));
        const line = await log.take((l) => 'pack' in l);
        assert.deepEqual(line.frame, { code: flag, pcode: PCODE, oid: c.oid, key: transferKey });
        const { RecordsBytes, ...pack } = line.pack;
        assert.deepEqual(pack, json, `flag ${flag}, ${json.name}`);
      }
    }
    assert.deepEqual(log.lines.filter((l) => l.event === 'error'), []);
  });
}

test('key requests the collector turns away', async (t) => {
  const cases = [
    ['another greeting', 128, {}, (c) => c.keyRequestFrame({ greeting: 'howdy' }), 'badGreeting'],
    ['another project', 128, { pcode: 99 }, (c) => c.keyRequestFrame(), 'pcodeMismatch'],
    ['level-128 code at 256', 256, {}, (c) => c.keyRequestFrame({ code: 255 }), 'levelMismatch'],
    ['level-256 descriptor at 192', 192, {}, (c) => { c.level = 256; return c.keyRequestFrame(); }, 'levelMismatch'],
    ['greeting from a setting', 128, {}, (c) => c.keyRequestFrame({ greeting: 'hello' }), 'badGreeting', { greeting: 'aloha' }],
  ];
  for (const [name, level, client, request, reason, simOpts] of cases) {
    await t.test(name, async (tt) => {
      const { log, connect } = await setup(tt, level, simOpts);
      const c = await connect(client);
      c.send(request(c));
      assert.equal(await c.readFrame(), null, 'link closed without a reply');
      assert.equal((await log.take((l) => l.event === 'error')).reason, reason);
      await log.take((l) => l.event === 'drop' && l.reason === reason);
    });
  }
});

test('refuseKey closes or answers for another object, then keys are given again', async (t) => {
  const { sim, log, connect } = await setup(t, 128);
  sim.command({ cmd: 'refuseKey', mode: 'close', count: 2 });
  for (let i = 0; i < 2; i++) {
    const c = await connect();
    c.send(c.keyRequestFrame());
    assert.equal(await c.readFrame(), null);
    assert.equal((await log.take((l) => l.event === 'keyReset')).refused, 'close');
  }
  sim.command({ cmd: 'refuseKey', mode: 'mismatch' });
  const m = await connect();
  const { frame: reply } = await m.keyExchange();
  assert.equal(reply.pcode, BigInt(PCODE));
  assert.equal(reply.oid, m.oid + 1);
  assert.equal((await log.take((l) => l.event === 'keyReset')).refused, 'mismatch');
  // A refused link has no keys: its data frames are not decoded.
  m.send(frame(2, PCODE, m.oid, 0, Buffer.alloc(16)));
  assert.equal((await log.take((l) => l.event === 'error')).reason, 'frameBeforeKey');

  const ok = await connect();
  await ok.keyExchange();
  const ev = await log.take((l) => l.event === 'keyReset');
  assert.equal(ev.refused, undefined);
  assert.equal(ev.transferKey, ok.keys.transferKey);
  assert.throws(() => sim.command({ cmd: 'refuseKey', mode: 'sometimes' }), /close or mismatch/);
});

test('frames that do not belong to the link are reported, not decoded', async (t) => {
  const { log, connect } = await setup(t, 128);
  const c = await connect();
  c.send(frame(0, PCODE, c.oid, 0, TEXT));
  assert.equal((await log.take((l) => l.event === 'error')).reason, 'frameBeforeKey');
  await c.keyExchange();

  const stale = (c.keys.transferKey + 1) | 0;
  const bad = [
    [c.dataFrame(1, TEXT, { key: stale }), 'transferKey'],
    [frame(1, PCODE, c.oid + 1, c.keys.transferKey, TEXT), 'identity'],
    [frame(1, PCODE + 1, c.oid, c.keys.transferKey, TEXT), 'identity'],
    // Bytes after the pack of a hidden frame are not padding.
    [c.dataFrame(1, Buffer.concat([TEXT, hex('00')])), 'trailingBytes'],
    [c.dataFrame(1, TEXT.subarray(0, TEXT.length - 1)), 'pack'],
    // A ParamPack entry of value type 99.
    [c.dataFrame(2, hex('0100 00 00000000 0000000000000000 00000001 00 00 0101 0178 63')), 'pack'],
  ];
  for (const [bytes, reason] of bad) {
    c.send(bytes);
    assert.equal((await log.take((l) => l.event === 'error')).reason, reason);
  }
  // Of those, only the frame with trailing bytes printed its pack.
  assert.equal(log.lines.filter((l) => 'pack' in l).length, 1);
  await log.take((l) => 'pack' in l);
  c.send(c.dataFrame(1, TEXT));
  assert.deepEqual((await log.take((l) => 'pack' in l)).pack, TEXT_JSON);

  // A length above 8 MiB ends the link.
  c.send(Buffer.concat([hex('01 00'), Buffer.alloc(12), i32(0), i32(8388609)]));
  assert.equal((await log.take((l) => l.event === 'error')).reason, 'badLength');
  assert.equal(await c.readFrame(), null);
});

test('time sync echoes the agent clock with the collector clock; delay holds replies back', async (t) => {
  const { sim, log, connect } = await setup(t, 192);
  const c = await connect();
  await c.keyExchange();
  sim.command({ cmd: 'clockOffset', ms: 5000 });

  const agentTime = 1700000000123n;
  let before = Date.now();
  c.send(c.timeSyncFrame(agentTime));
  let f = await c.readFrame();
  assert.deepEqual([f.code, f.pcode, f.oid, f.key], [254, BigInt(PCODE), c.oid, c.keys.transferKey]);
  assert.equal(f.payload.length, 16);
  assert.equal(f.payload.readBigInt64BE(0), agentTime);
  const collectorTime = Number(f.payload.readBigInt64BE(8));
  assert.ok(collectorTime >= before + 5000 && collectorTime <= Date.now() + 5000, `${collectorTime}`);
  const ev = await log.take((l) => l.event === 'timeSync');
  assert.deepEqual(ev, { event: 'timeSync', conn: ev.conn, agentTime: Number(agentTime), collectorTime });

  sim.command({ cmd: 'delay', ms: 150 });
  before = Date.now();
  c.send(c.timeSyncFrame(1n));
  c.send(c.timeSyncFrame(2n));
  f = await c.readFrame();
  assert.ok(Date.now() - before >= 145, 'reply came after the delay');
  assert.equal(f.payload.readBigInt64BE(0), 1n);
  // The collector clock is read when the reply leaves.
  assert.ok(Number(f.payload.readBigInt64BE(8)) >= before + 150 + 5000 - 5);
  assert.equal((await c.readFrame()).payload.readBigInt64BE(0), 2n);
  assert.throws(() => sim.command({ cmd: 'delay', ms: -1 }), /ms >= 0/);
});

test('drop ends the link; a new link gets new keys; drop after N frames', async (t) => {
  const { sim, log, connect } = await setup(t, 128);
  const a = await connect();
  await a.keyExchange();
  sim.command({ cmd: 'drop' });
  assert.equal(await a.readFrame(), null);
  await log.take((l) => l.event === 'drop' && l.reason === 'command');

  const b = await connect();
  await b.keyExchange();
  const keys = log.lines.filter((l) => l.event === 'keyReset');
  assert.equal(keys.length, 2);
  assert.notEqual(keys[0].transferKey, keys[1].transferKey);
  assert.notEqual(keys[0].sessionKey, keys[1].sessionKey);

  sim.command({ cmd: 'drop', afterFrames: 2 });
  b.send(b.dataFrame(2, TEXT));
  b.send(b.dataFrame(2, TEXT));
  b.send(b.dataFrame(2, TEXT));
  assert.equal(await b.readFrame(), null);
  await log.take((l) => l.event === 'drop' && l.reason === 'dropAfter');
  assert.equal(log.lines.filter((l) => 'pack' in l).length, 2);
});

test('control request reaches the agent as a ParamPack in the form the agent reads', async (t) => {
  const table = { config_type: 'text', n: 5, cfg: { map: { a: 'b' } } };
  // After the header: Id 4, Request 7, Response 0, three entries.
  const body = hex(`00000004 0107 00 0103
    0b636f6e6669675f74797065 32 0474657874
    016e 140105
    03636667 50 0101 0161 32 0162`);
  // The header of the collector's pack names the link's project and object; time is the collector's.
  const header = hex('0204d2 0000004d');

  for (const [level, flag] of [[128, undefined], [128, 1], [0, undefined], [256, 2]]) {
    await t.test(`level ${level}, flag ${flag}`, async (tt) => {
      const { sim, log, connect } = await setup(tt, level);
      // Asked for before any link is up: sent once the key exchange is done.
      sim.command({ cmd: 'control', flag, pack: { Id: 4, Request: 7, table } });
      const c = await connect();
      await c.keyExchange();
      const f = await c.readFrame();
      assert.equal(f.code, flag !== undefined ? flag : level === 0 ? 0 : 2);
      assert.deepEqual([f.pcode, f.oid, f.key], [BigInt(PCODE), c.oid, c.keys.transferKey]);
      const p = c.openPayload(f);
      assert.equal(p.subarray(0, 2).toString('hex'), '0100');
      assert.deepEqual(p.subarray(2, 2 + header.length), header);
      const rest = p.subarray(2 + header.length + 8);
      assert.deepEqual(rest.subarray(0, body.length), body);
      assert.ok(rest.subarray(body.length).every((b) => b === 0), 'only zero padding follows');
      const ev = await log.take((l) => l.event === 'control');
      assert.deepEqual([ev.Id, ev.Request], [4, 7]);
    });
  }

  await t.test('malformed requests are rejected', async (tt) => {
    const { sim } = await setup(tt, 128);
    assert.throws(() => sim.command({ cmd: 'control', pack: { Id: 1, table: { x: { what: 1 } } } }), /not a typed value/);
    assert.throws(() => sim.command({ cmd: 'control' }), /pack/);
    assert.throws(() => sim.command({ cmd: 'launch' }), /unknown command/);
  });
});

test('a key request split over several TCP segments is reassembled', async (t) => {
  const { log, connect } = await setup(t, 128);
  const c = await connect();
  const req = c.keyRequestFrame();
  for (let i = 0; i < req.length; i += 7) {
    c.send(req.subarray(i, i + 7));
    await new Promise((r) => setImmediate(r));
  }
  c.keys = c.readKeyReply(await c.readFrame());
  // Two frames in one segment.
  c.send(Buffer.concat([c.dataFrame(0, TEXT), c.dataFrame(2, PARAM)]));
  assert.equal((await log.take((l) => 'pack' in l)).pack.name, 'TextPack');
  assert.equal((await log.take((l) => 'pack' in l)).pack.name, 'ParamPack');
});

test('counting mode: data frames counted by pack type, zip packs by their records, nothing printed', async (t) => {
  const { sim, log, connect } = await setup(t, 128, { countOnly: true });
  const c = await connect();
  await c.keyExchange();
  const sent = [TEXT, PARAM, TEXT, zipPack(1, Buffer.concat([TEXT, PARAM]), 2)];
  for (const bytes of sent) c.send(c.dataFrame(2, bytes));
  c.send(c.dataFrame(0, TEXT));
  let counts;
  do {
    await new Promise((r) => setTimeout(r, 10));
    sim.command({ cmd: 'counts' });
    counts = await log.take((l) => l.event === 'counts');
  } while (counts.frames < 5);
  const type = (bytes) => `0x${bytes.readUInt16BE(0).toString(16).padStart(4, '0')}`;
  assert.deepEqual(counts.packs, { [type(TEXT)]: 3, [type(PARAM)]: 1, '0x170b': 1 });
  assert.equal(counts.zipRecords, 2);
  assert.ok(counts.bytes >= sent.reduce((n, b) => n + b.length, 0));
  assert.deepEqual(log.lines.filter((l) => 'pack' in l || l.event === 'error'), []);
});

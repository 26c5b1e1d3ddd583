'use strict';
// Active transactions end to end: an agent of application type 3 asks every known language-side
// client for the stack of each open transaction (text command 0); a test socket that registered
// itself with one datagram receives the request for a transaction that the load generator holds
// open, answers it (type 40), and the collector simulator gets an ActiveStackPack whose Seq marks
// a step of that transaction's final profile. DB-pool figures (type 42) come out as
// "db_pool_detail" tag counts with the password of the pool URL hidden.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createCollector, Writer, crc32, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, startAgent, waitAgent, waitLine, freeUdpPort,
} = require('./agent_process');

const LOADGEN = path.resolve(ROOT, 'build/release/tools/loadgen/loadgen');
const PROFILE = 0x0300;
const ACTIVE_STACK = 0x0401;
const ZIP = 0x170b;
const TAG_COUNT = 0x1601;
// The transaction stays open this long: the agent asks for its stack every 2 s, and the answer
// must come back while it is open, also on a loaded machine.
const HOLD_MS = 20000;

// A datagram of one packet: type, version 10110, body length, body (the body at least 8 bytes,
// since the splitter reads a transaction id after the header).
function packet(type, body) {
  return new Writer().u8(type).i32(10110).i32(body.length).bytes(body).toBuffer();
}

// One short text: a 16-bit byte count and the bytes.
function shortText(text) {
  const b = Buffer.from(text, 'utf8');
  return new Writer().i16(b.length).bytes(b).toBuffer();
}

const signed32 = (u) => u | 0;

test('a registered socket is asked for the stack of an open transaction; its answer and DB-pool figures reach the collector', { timeout: 4 * BOUND_MS }, async (t) => {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
  const seen = { profiles: [], stacks: [], pools: [] };
  const take = (p) => {
    if (p.type === PROFILE) seen.profiles.push(p.profile);
    else if (p.type === ACTIVE_STACK) seen.stacks.push(p);
    else if (p.type === TAG_COUNT && p.Category === 'db_pool_detail') seen.pools.push(p);
  };
  sim.events.on('pack', ({ pack }) => {
    take(pack);
    if (pack.type === ZIP) (pack.records || []).forEach(take);
  });
  const simPort = await sim.start();
  t.after(() => sim.stop());
  const udpPort = await freeUdpPort();
  const home = makeHome(t, {
    ...baseConf(simPort), net_udp_port: udpPort, active_stack_second: 2, profile_basetime: 0,
  });
  const run = startAgent(['-t', '3'], agentEnv(home), 5 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));
  await waitLine(run, /\[KX635\]/, 'the datagram socket');

  // The test socket: one datagram of a type the agent skips makes it a known client.
  const sock = dgram.createSocket('udp4');
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
  t.after(() => sock.close());
  const commands = [];
  sock.on('message', (m) => commands.push(m.toString('latin1')));
  const send = (bytes) => new Promise((resolve, reject) =>
    sock.send(bytes, udpPort, '127.0.0.1', (e) => (e ? reject(e) : resolve())));
  await send(packet(230, Buffer.alloc(8)));

  // One transaction, held open for a while.
  const gen = spawn(LOADGEN, ['--udp', `127.0.0.1:${udpPort}`, '--count', '1', '--steps', '1',
    '--error-share', '0', '--hold-ms', String(HOLD_MS), '--seed', '3'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let genOut = '';
  gen.stdout.on('data', (d) => { genOut += d; });
  const genDone = new Promise((resolve) => gen.on('close', resolve));
  t.after(() => gen.kill('SIGKILL'));

  const request = /^0,0,(-?\d+) (-?\d+) $/;
  await waitAgent(run, () => commands.some((c) => request.test(c)), 'a stack request');
  const [, thread, txid] = request.exec(commands.find((c) => request.test(c)));
  assert.ok(Number(thread) > 0, commands.join('|'));

  // The answer: "<any>, <txid>, <stack>"; type 3 hashes the lines last first.
  const lines = ['main()', 'handle()', 'query()'];
  await send(packet(40, shortText(`1, ${txid}, ${lines.join('\n')}`)));
  // Three figures, two for one pool from two processes and one item that is not a figure.
  await send(packet(42, shortText('101|mysql://app:s3cret@db:3306/shop|3|1,no figure,' +
    '102|mysql://app:s3cret@db:3306/shop|2|2')));

  await waitAgent(run, () => seen.stacks.length >= 1, 'the ActiveStackPack');
  const stack = seen.stacks[0];
  assert.equal(String(stack.ProfileSeq), txid);
  assert.deepEqual(stack.CallStack, [...lines].reverse().map((l) => signed32(crc32(Buffer.from(l)))));
  assert.equal(stack.CallStackHash, stack.CallStack.reduce((x, h) => x ^ h, 0));
  assert.ok(stack.Elapsed >= 0 && stack.Elapsed < HOLD_MS + 5000, String(stack.Elapsed));

  await waitAgent(run, () => seen.pools.length >= 2, 'the db_pool_detail packs');
  assert.equal(seen.pools.length, 2);
  for (const [i, p] of seen.pools.entries()) {
    assert.equal(p.Tags.get('pool').text, 'mysql://app:#@db:3306/shop');
    assert.equal(Number(p.Tags.get('pid').decimal), 101 + i);
  }
  assert.deepEqual(seen.pools.map((p) => Number(p.Data.get('act').decimal)), [3, 2]);

  // The transaction ends after its hold; its profile holds the sample's step.
  assert.equal(await genDone, 0, genOut);
  await waitAgent(run, () => seen.profiles.some((p) => String(p.Transaction.Txid) === txid), 'the profile');
  const profile = seen.profiles.find((p) => String(p.Transaction.Txid) === txid);
  const samples = profile.steps.filter((s) => s.kind === 'ActiveStackStep');
  assert.ok(samples.some((s) => s.Seq === stack.Seq), `${toJson(stack)} ${toJson(profile.steps)}`);
});

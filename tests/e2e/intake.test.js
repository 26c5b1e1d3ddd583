'use strict';
// The datagram intake end to end: the load generator sends PHP-shaped transactions to a PHP-type
// agent (UDP or its unix socket), which rebuilds them and ships profiles and period statistics to
// the collector simulator. Every count checked here comes from the simulator's own decoding.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createCollector, Writer, writeHeader, writeValue } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, BOUND_MS, makeHome, writeConf, baseConf, agentEnv, startAgent, runAgent, waitAgent,
  waitLine,
  isRunning, freeUdpPort, phpConf,
} = require('./agent_process');

const LOADGEN = path.resolve(ROOT, 'build/release/tools/loadgen/loadgen');
const PHP = ['-t', '4'];
const SERVICES = 4;
const COUNT = 60;
const STEPS = 3;
const TRAFFIC = ['--count', String(COUNT), '--steps', String(STEPS), '--rate', '600'];
const SOCKET = 'intake.sock';
// Type codes of the packs looked at.
const PROFILE = 0x0300;
const ZIP = 0x170b;
const TX_STATS = 0x0901;
const SQL_STATS = 0x0a00;
const TAG_COUNT = 0x1601;
// Datagram packet types of the load generator's steps, by the profile step each becomes.
const STEP_OF_PACKET = { 4: 'SqlStepX', 7: 'HttpcStepX', 10: 'MessageStep', 12: 'MethodStepX' };
const FIVE_MINUTES = 300000;
// A shared-memory key of this run's own (a PHP-type agent makes its record under it), removed at
// the end so that no segment is left behind on the machine.
const SHM_KEY = 0x5e2f0000 + (process.pid & 0xffff);
after(() => {
  spawnSync('ipcrm', ['-M', String(SHM_KEY)]);
  spawnSync('ipcrm', ['-S', String(SHM_KEY)]);
});

// The loadgen's summary after sending to `target` ({udpPort} or {unixPath}).
function loadgen(target, args = []) {
  const to = target.unixPath ? ['--unix', target.unixPath] : ['--udp', `127.0.0.1:${target.udpPort}`];
  const r = spawnSync(LOADGEN, [...to, '--services', String(SERVICES), '--seed', '7', ...TRAFFIC, ...args],
    { encoding: 'utf8', timeout: BOUND_MS });
  assert.equal(r.status, 0, r.stderr);
  const sent = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.equal(sent.transactions, COUNT);
  assert.equal(sent.send_errors, 0);
  return sent;
}

// What the collector got, by kind: top-level packs and the records of zip batches alike.
function watch(sim) {
  const seen = { profiles: [], txStats: [], sqlStats: [], tagCounts: [] };
  const take = (p) => {
    if (p.type === PROFILE) seen.profiles.push(p.profile);
    else if (p.type === TX_STATS) seen.txStats.push(...p.records);
    else if (p.type === SQL_STATS) seen.sqlStats.push(...p.records);
    else if (p.type === TAG_COUNT) seen.tagCounts.push(p);
  };
  sim.events.on('pack', ({ pack }) => {
    take(pack);
    if (pack.type === ZIP) (pack.records || []).forEach(take);
  });
  return seen;
}

// The agent's configuration for the test: sampling that keeps every profile (a later profile of
// a service goes out when its elapsed time reaches profile_basetime), a pattern per service, and
// the five-minute statistics period, switched to one minute by flushStats.
function intakeConf(simPort, extra) {
  const patterns = Array.from({ length: SERVICES }, (_, k) => `/svc/${k}/{id}`).join(',');
  return phpConf({
    ...baseConf(simPort), trace_normalize_urls: patterns, profile_basetime: 0, stat_1m_enabled: 'false',
    shm_key: SHM_KEY, ...extra,
  });
}

// Starts a PHP-type agent on `home` and waits until its datagram socket is bound (KX635 for UDP,
// KX885 for the unix socket, unless `bound` is false).
function startIntakeAgent(t, home, unix, bound = true) {
  const run = startAgent(PHP, agentEnv(home), 10 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));
  if (!bound) return Promise.resolve(run);
  return waitLine(run, unix ? /\[KX885\]/ : /\[KX635\]/, 'the datagram socket').then(() => run);
}

// A collector and an agent, UDP on a port of its own or (with `unix`) its unix socket. `before`
// gets the socket path ahead of the agent's start; with `bound` false the start is not waited on.
async function intake(t, { unix = false, bound = true, before = () => {} } = {}) {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
  const seen = watch(sim);
  const simPort = await sim.start();
  t.after(() => sim.stop());
  const udpPort = await freeUdpPort();
  const conf = intakeConf(simPort, unix
    ? { unix_socket_enabled: 'true', unix_socket: SOCKET } : { net_udp_port: udpPort });
  const home = makeHome(t, conf);
  const target = unix ? { unixPath: path.join(home, SOCKET) } : { udpPort };
  before(target.unixPath);
  const started = Date.now();
  const run = await startIntakeAgent(t, home, unix, bound);
  return { sim, seen, simPort, home, conf, target, run, started, relay: await relaySocket(t) };
}

// A loopback UDP socket for relay datagrams.
async function relaySocket(t) {
  const s = dgram.createSocket('udp4');
  await new Promise((resolve) => s.bind(0, '127.0.0.1', resolve));
  t.after(() => s.close());
  return s;
}

// A datagram of one packet: type, version 10110, body length, body.
function packet(type, body) {
  return new Writer().u8(type).i32(10110).i32(body.length).bytes(body).toBuffer();
}

function relay(ctx, packBytes) {
  return new Promise((resolve, reject) => ctx.relay.send(packet(244, packBytes), ctx.target.udpPort, '127.0.0.1',
    (e) => (e ? reject(e) : resolve())));
}

// A TextPack without records. The agent's link writes frames into a buffer and pushes it to the
// socket only with a pack that asks for that (text records among them), and nothing else does
// so while the agent is idle; relayed, this pack pushes out whatever waits, and adds nothing.
const FLUSHING_PACK = (() => {
  const w = new Writer().i16(0x0700);
  writeHeader(w, { Pcode: 0, Oid: 0, Time: 0 });
  return w.decimal(0).toBuffer();
})();

// waitAgent, with a flushing pack relayed every second meanwhile (UDP mode only: the unix socket
// takes no datagram from here).
async function waitDelivered(ctx, cond, what, timeoutMs = BOUND_MS) {
  const timer = ctx.target.udpPort ? setInterval(() => relay(ctx, FLUSHING_PACK).catch(() => {}), 1000) : null;
  try {
    return await waitAgent(ctx.run, cond, what, timeoutMs);
  } finally {
    clearInterval(timer);
  }
}

function sum(list, field) {
  return list.reduce((a, r) => a + r[field], 0);
}

// Counts of steps by kind over the profiles.
function stepKinds(profiles) {
  const kinds = {};
  for (const p of profiles) for (const s of p.steps) kinds[s.kind] = (kinds[s.kind] || 0) + 1;
  return kinds;
}

// Every transaction sent arrives as one profile with its steps: per profile `STEPS` steps, over
// all profiles one step per step packet sent, of the kind the packet becomes.
async function expectProfiles(ctx, sent) {
  await waitDelivered(ctx, () => ctx.seen.profiles.length >= COUNT, `${COUNT} profiles`);
  const { profiles } = ctx.seen;
  assert.equal(profiles.length, COUNT);
  assert.equal(new Set(profiles.map((p) => p.Transaction.Service)).size, SERVICES);
  for (const p of profiles) {
    assert.ok(!p.stepsError, p.stepsError);
    assert.equal(p.steps.length, STEPS, `steps of ${p.Transaction.Txid}`);
  }
  const want = {};
  for (const [type, kind] of Object.entries(STEP_OF_PACKET)) if (sent.packets[type]) want[kind] = sent.packets[type];
  assert.deepEqual(stepKinds(profiles), want);
}

// Switches stat_1m_enabled on in the file the agent re-reads: the flusher sees a new period number
// at its next poll and sends every table. The service statistics then count every transaction
// and the SQL statistics every SQL step sent.
async function flushStats(ctx, sent) {
  // The statistics are folded in before a profile is sent, so they are complete now. Unless a
  // five-minute mark passed since the start (the flusher's own period end), nothing went out yet.
  if (Math.floor(ctx.started / FIVE_MINUTES) === Math.floor(Date.now() / FIVE_MINUTES)) {
    assert.equal(ctx.seen.txStats.length + ctx.seen.sqlStats.length, 0, 'statistics before the switch');
  }
  writeConf(ctx.home, { ...ctx.conf, 'tarvek.stat_1m_enabled': 'true' });
  // A flush at a period end pauses the flusher 30 s, so the switch may wait that long more.
  await waitDelivered(ctx,
    () => sum(ctx.seen.txStats, 'Count') >= COUNT && sum(ctx.seen.sqlStats, 'CountTotal') >= sent.packets[4],
    'the statistics of every transaction', 2 * BOUND_MS);
  assert.equal(sum(ctx.seen.txStats, 'Count'), COUNT);
  assert.equal(sum(ctx.seen.sqlStats, 'CountTotal'), sent.packets[4]);
  // Per service: as many transactions counted as profiles of it arrived.
  const tally = (pairs) => pairs.reduce((m, [k, n]) => m.set(k, (m.get(k) || 0) + n), new Map());
  assert.deepEqual(tally(ctx.seen.txStats.map((r) => [r.Hash, r.Count])),
    tally(ctx.seen.profiles.map((p) => [p.Transaction.Service, 1])));
}

test('N transactions over K services arrive as N profiles with every step, sampling keeping all', { timeout: 3 * BOUND_MS }, async (t) => {
  const ctx = await intake(t);
  const sent = loadgen(ctx.target);
  await expectProfiles(ctx, sent);
  assert.ok(isRunning(ctx.run.child.pid));
});

test('switching stat_1m_enabled while the agent runs flushes statistics that count every transaction and SQL step', { timeout: 6 * BOUND_MS }, async (t) => {
  const ctx = await intake(t);
  const sent = loadgen(ctx.target);
  assert.ok(sent.packets[4] > 0, JSON.stringify(sent));
  await expectProfiles(ctx, sent);
  await flushStats(ctx, sent);
});

// Early steps wait in the missing-start buffer until their start has come; the hold keeps each
// end back long enough for that replay, so they still reach their profile.
test('early steps and malformed datagrams leave the counts as the summary says', { timeout: 6 * BOUND_MS }, async (t) => {
  const ctx = await intake(t);
  const sent = loadgen(ctx.target, ['--early-share', '0.3', '--malformed-share', '0.3', '--hold-ms', '3000']);
  assert.ok(sent.malformed_datagrams > 0 && sent.early_transactions > 0, JSON.stringify(sent));
  // The same seed without the extras sends the same transactions (here to a socket that drops
  // them), so the summary's packets are those of a clean run.
  const clean = loadgen({ udpPort: ctx.relay.address().port });
  assert.deepEqual(sent.packets, clean.packets);
  await expectProfiles(ctx, sent);
  await flushStats(ctx, sent);
  assert.ok(isRunning(ctx.run.child.pid));
});

test('unix socket: a stale socket is replaced by one of mode 0660 that delivers the same profiles', { timeout: 5 * BOUND_MS }, async (t) => {
  const first = await intake(t, { unix: true });
  const sock = first.target.unixPath;
  // A killed agent leaves its bound socket behind, a file nobody listens on.
  first.run.child.kill('SIGKILL');
  await first.run.result;
  const stale = fs.lstatSync(sock);
  assert.ok(stale.isSocket());

  const run = await startIntakeAgent(t, first.home, true);
  const st = fs.lstatSync(sock);
  assert.ok(st.isSocket());
  assert.equal(st.mode & 0o777, 0o660);
  // Sends to the path reach a listener again (the loadgen counts a refused send as an error).
  // Profiles only: their zip batch goes out with the text records that follow it, while the
  // statistics would wait for a flushing pack, which only UDP lets this test relay.
  await expectProfiles({ ...first, run }, loadgen(first.target));
});

test('unix socket: a regular file at the path stays (KX884) until removed, then the agent binds and delivers', { timeout: 5 * BOUND_MS }, async (t) => {
  const ctx = await intake(t, { unix: true, bound: false, before: (sock) => fs.writeFileSync(sock, 'not a socket\n') });
  const sock = ctx.target.unixPath;
  await waitLine(ctx.run, /\[KX884\]/);
  assert.equal(fs.readFileSync(sock, 'utf8'), 'not a socket\n');
  assert.doesNotMatch(ctx.run.output(), /\[KX885\]/);

  fs.rmSync(sock);
  // The keeper tries again every 3 s.
  await waitLine(ctx.run, /\[KX885\]/, 'the unix socket bound');
  assert.equal(fs.lstatSync(sock).mode & 0o777, 0o660);
  await expectProfiles(ctx, loadgen(ctx.target));
});

// A TagCountPack stream as a language side relays it: no tag hash yet (the agent computes it).
function tagCountPack(category, tags, data) {
  const w = new Writer().i16(TAG_COUNT);
  writeHeader(w, { Pcode: 0, Oid: 0, Time: Date.now() });
  w.u8(0).text(category).decimal(0);
  writeValue(w, { map: tags });
  writeValue(w, { map: data });
  return w.toBuffer();
}

test('a 244 relay datagram from loopback carries its TagCountPack to the collector', { timeout: 3 * BOUND_MS }, async (t) => {
  const ctx = await intake(t);
  await relay(ctx, tagCountPack('relay_e2e', { host: 'web1' }, { util: { double: 87.5 }, hits: 12 }));
  const p = await waitDelivered(ctx, () => ctx.seen.tagCounts.find((x) => x.Category === 'relay_e2e'),
    'the relayed pack');
  assert.equal(p.Tags.get('host').text, 'web1');
  // The agent adds its own name among the tags, and hashes them.
  assert.match(p.Tags.get('oname').text, /^PHP-/);
  assert.notEqual(p.TagHash, 0n);
  assert.equal(p.Data.get('util').double, 87.5);
  assert.equal(p.Data.get('hits').decimal, 12n);
  assert.equal(p.Pcode, 1234n);
});

test('a second agent on the same datagram port logs KX634 and exits with status 1', { timeout: 3 * BOUND_MS }, async (t) => {
  const ctx = await intake(t);
  // The receiver starts once the collector link is up.
  const home = makeHome(t, phpConf({ ...baseConf(ctx.simPort), net_udp_port: ctx.target.udpPort }));
  const r = await runAgent(PHP, agentEnv(home));
  assert.equal(r.code, 1, r.stdout);
  assert.match(r.stdout, /\[KX634\]/);
  assert.ok(isRunning(ctx.run.child.pid));
});

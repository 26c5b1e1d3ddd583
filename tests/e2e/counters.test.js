'use strict';
// The counter windows end to end: an agent of the default application type (3) against the
// collector simulator, whose packdump route decodes the counter, hit-map and realtime-user packs.
// One agent serves every test in order: first the quiet windows, then windows after the load
// generator's transactions.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createCollector, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, makeHome, baseConf, agentEnv, startAgent, isRunning, freeUdpPort, BOUND_MS,
  waitAgent,
} = require('./agent_process');

const PACKDUMP = path.resolve(ROOT, process.env.PACKDUMP || 'build/release/tools/packdump/packdump');
const LOADGEN = path.resolve(ROOT, process.env.TARVEK_LOADGEN_BIN || 'build/release/tools/loadgen/loadgen');
const WINDOW = 5000;
const COUNTER = 0x0201;
const HITMAP = 0x1501;
const REALTIME_USER = 0x0f00;
const N = 12;

function sum(list, fn) {
  return list.reduce((a, x) => a + fn(x), 0);
}

describe('counter windows of a type-3 agent', { skip: !fs.existsSync(PACKDUMP) && 'packdump is not built' }, () => {
  const seen = { counters: [], hitmaps: [], users: [] };
  let run;
  let udpPort;

  // `t.after` of the helpers needs a test context; the suite's hooks stand in for it.
  const cleanups = [];
  const ctx = { after: (fn) => cleanups.push(fn) };

  before(async () => {
    const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: PACKDUMP });
    sim.events.on('pack', (o) => {
      const p = JSON.parse(toJson(o.pack));
      if (p.type === COUNTER) seen.counters.push(p);
      else if (p.type === HITMAP) seen.hitmaps.push(p);
      else if (p.type === REALTIME_USER) seen.users.push(p);
    });
    const simPort = await sim.start();
    cleanups.push(() => sim.stop());
    udpPort = await freeUdpPort();
    const home = makeHome(ctx, { ...baseConf(simPort), net_udp_port: udpPort });
    run = startAgent([], agentEnv(home), 15 * BOUND_MS);
    cleanups.push(() => run.child.kill('SIGKILL'));
    run.result.catch(() => {});
  });

  after(() => {
    for (const fn of cleanups.reverse()) fn();
  });

  test('a CounterPack1 each window: Time on the window grid, identity set, Duration 5 from the second on', { timeout: 3 * BOUND_MS }, async () => {
    await waitAgent(run, () => seen.counters.length >= 3, 'three counter packs');
    const packs = seen.counters.slice(0, 3);
    for (const p of packs) {
      assert.equal(p.Time % WINDOW, 0, `Time ${p.Time}`);
      assert.equal(p.Pcode, 1234);
      assert.notEqual(p.Oid, 0);
      assert.equal(p.ApType, 3);
    }
    // One pack per window, none skipped while the agent idles.
    assert.deepEqual(packs.map((p) => p.Time - packs[0].Time), [0, WINDOW, 2 * WINDOW]);
    assert.ok(packs[0].Duration > 0 && packs[0].Duration <= 5, `first Duration ${packs[0].Duration}`);
    assert.deepEqual(packs.slice(1).map((p) => p.Duration), [5, 5]);
    assert.ok(isRunning(run.child.pid));
  });

  test('a HitMapPack1 and a RealtimeUserPack for every window, stamped like its counter pack', () => {
    const counters = seen.counters.slice(0, 3);
    for (const c of counters) {
      // Both leave ahead of the counter pack of their window, which pushes them out with itself.
      const maps = seen.hitmaps.filter((h) => h.Time === c.Time);
      assert.equal(maps.length, 1, `hit maps of ${c.Time}`);
      assert.equal(maps[0].Pcode, c.Pcode);
      assert.equal(maps[0].Oid, c.Oid);
      assert.equal(maps[0].Hit.length, 120);
      assert.equal(maps[0].Error.length, 120);
      const users = seen.users.filter((u) => u.Time === c.Time);
      assert.equal(users.length, 1, `realtime users of ${c.Time}`);
      assert.equal(users[0].Oid, c.Oid);
    }
  });

  test(`after ${N} transactions from the load generator, ServiceCount and the hit maps count ${N}`, { timeout: 3 * BOUND_MS }, async () => {
    const from = seen.counters.length;
    const r = spawnSync(LOADGEN, ['--udp', `127.0.0.1:${udpPort}`, '--services', '2', '--seed', '3',
      '--count', String(N), '--steps', '2', '--rate', '200'], { encoding: 'utf8', timeout: BOUND_MS });
    assert.equal(r.status, 0, r.stderr);
    const sent = JSON.parse(r.stdout.trim().split('\n').pop());
    assert.equal(sent.transactions, N);
    assert.equal(sent.send_errors, 0);

    const counted = () => sum(seen.counters.slice(from), (p) => p.ServiceCount);
    await waitAgent(run, () => counted() >= N, `ServiceCount summing to ${N}`);
    // One more window, so a late count would show.
    const upTo = seen.counters.length;
    await waitAgent(run, () => seen.counters.length > upTo, 'one more counter pack');
    assert.equal(counted(), N);
    const later = seen.counters.slice(from);
    assert.ok(later.every((p) => p.ServiceCount === 0 || p.Tps > 0), JSON.stringify(later.map((p) => p.Tps)));

    // Every transaction is one hit of its window's map, errors counted among the hits.
    const times = new Set(later.map((p) => p.Time));
    const maps = seen.hitmaps.filter((h) => times.has(h.Time));
    assert.equal(sum(maps, (h) => sum(h.Hit, (x) => x)), N);
    assert.equal(sum(maps, (h) => sum(h.Error, (x) => x)), sum(later, (p) => p.ServiceError));
    assert.ok(isRunning(run.child.pid));
  });
});

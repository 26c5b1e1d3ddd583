'use strict';
// The agent against a collector that sends what costs it dearly: packs that decode to far more
// than their size, a flood of packs followed by a dropped link, and keys that all share one hash.
// The agent must stay small, keep its link usable and reconnect.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createCollector, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, startAgent, waitAgent,
} = require('./agent_process');

const RSS_LIMIT_KB = 64 * 1024;

// Resident memory of a process in KiB (0 once it is gone).
function rssKb(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// A collector and an agent linked to it, the agent's resident memory sampled every 20 ms while
// the test runs. It returns once the agent's boot pack has come: from then on the agent has
// nothing to send, so only its receiver can see what the collector does to the link. Lines are
// the collector's output in printed form.
async function linked(t, env = {}) {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
  const lines = [];
  sim.events.on('line', (o) => lines.push(JSON.parse(toJson(o))));
  const port = await sim.start();
  t.after(() => sim.stop());
  // Every refusal and drop line is printed (no per-code interval), every frame read is logged.
  const home = makeHome(t, { ...baseConf(port), _log_interval: 0, debug_tcpread_enabled: 'true' });
  const run = startAgent([], agentEnv(home, env), 5 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  let maxRss = 0;
  const sampler = setInterval(() => { maxRss = Math.max(maxRss, rssKb(run.child.pid)); }, 20);
  t.after(() => clearInterval(sampler));
  await waitAgent(run, () => lines.some((l) => l.pack && l.pack.name === 'ParamPack' && l.pack.Id === 2),
    'the boot pack');
  return { sim, lines, run, maxRss: () => maxRss };
}

// Lines of the agent's log with `code` so far.
function logged(run, code) {
  return run.output().split('\n').filter((l) => l.includes(`[${code}]`));
}

// The frames the agent has read with data code 2 (ciphered packs), by its debug line.
function dataFramesRead(run) {
  return logged(run, 'KX182-02').filter((l) => / Tcp Receive 0, 2, /.test(l)).length;
}

test('packs that decode to far more than their size are refused, and memory stays small',
  { timeout: 5 * BOUND_MS }, async (t) => {
    const { sim, run, maxRss } = await linked(t);
    // 8 MB of nulls in one list; 7 MB of lists nested 12 deep; lists nested deeper than allowed.
    sim.command({ cmd: 'hugePack', shape: 'nulls', count: 8300000 });
    await waitAgent(run, () => logged(run, 'KX721-01').length >= 1, 'the refusal of the list of nulls');
    sim.command({ cmd: 'hugePack', shape: 'nested', depth: 12, count: 190000 });
    await waitAgent(run, () => logged(run, 'KX721-01').length >= 2, 'the refusal of the nested lists');
    sim.command({ cmd: 'hugePack', shape: 'nested', depth: 40, count: 1 });
    await waitAgent(run, () => logged(run, 'KX721-01').length >= 3, 'the refusal of the deep nesting');
    const refusals = logged(run, 'KX721-01');
    assert.match(refusals[0], /Refused a pack from the collector: .*bytes.* \(1 refused\)$/);
    assert.match(refusals[2], /Refused a pack from the collector: .*nesting.* \(3 refused\)$/);

    // The link still carries packs.
    const before = dataFramesRead(run);
    sim.command({ cmd: 'control', pack: { Id: 4, Request: 7, table: { a: 1 } } });
    await waitAgent(run, () => dataFramesRead(run) > before, 'a control pack read after the refusals');
    t.diagnostic(`VmRSS at most ${maxRss()} kB`);
    assert.ok(maxRss() > 0 && maxRss() < RSS_LIMIT_KB, `VmRSS reached ${maxRss()} kB`);
  });

test('a flood of packs is dropped beyond the receive channel, and a dropped link is reopened',
  { timeout: 3 * BOUND_MS }, async (t) => {
    // The control task takes the packs one at a time; a `netstat` that waits until the link was
    // opened again holds it at the first GET_TOPOLOGY, so 100 fill the channel behind it and the
    // rest are dropped; the link's end is seen and a new one opened with a new key exchange.
    const slow = fs.mkdtempSync(path.join(os.tmpdir(), 'slow-netstat-'));
    t.after(() => fs.rmSync(slow, { recursive: true, force: true }));
    const go = path.join(slow, 'go');
    fs.writeFileSync(path.join(slow, 'netstat'),
      `#!/bin/sh\nfor i in $(seq 600); do [ -e '${go}' ] && exit 0; sleep 0.1; done\n`, { mode: 0o755 });
    const { sim, lines, run, maxRss } = await linked(t, { PATH: `${slow}:${process.env.PATH}` });
    sim.command({ cmd: 'flood', count: 1000, drop: true, id: 27 });
    await waitAgent(run, () => lines.some((l) => l.event === 'keyReset' && l.conn === 2),
      'a new key exchange after the drop');
    fs.writeFileSync(go, '');
    await waitAgent(run, () => logged(run, 'KX721-02').some((l) =>
      /Dropped a pack from the collector: the receive channel is full/.test(l)), 'the line of a dropped pack');
    t.diagnostic(`VmRSS at most ${maxRss()} kB`);
    assert.ok(maxRss() > 0 && maxRss() < RSS_LIMIT_KB, `VmRSS reached ${maxRss()} kB`);
  });

test('a map of keys that share one hash is refused in bounded time', { timeout: 3 * BOUND_MS }, async (t) => {
  const { sim, run } = await linked(t);
  const before = dataFramesRead(run);
  // 600 000 distinct keys of one CRC-32 in a 6.6 MB frame: each new key would walk the chain of
  // all the keys before it.
  sim.command({ cmd: 'collide', count: 600000 });
  sim.command({ cmd: 'control', pack: { Id: 4, Request: 7, table: { a: 1 } } });
  // Both frames are read within the bound: a walk of the chain for each key would take the
  // receiver many minutes.
  await waitAgent(run, () => dataFramesRead(run) >= before + 2, 'the frame after the colliding keys');
  await waitAgent(run, () => logged(run, 'KX721-01').length >= 1, 'the refusal');
  assert.match(logged(run, 'KX721-01')[0], /Refused a pack from the collector: .*hash chain/);
});

'use strict';
// The agent in the foreground against the collector simulator: the boot-information pack at each
// cipher level, the shutdown key, and the parent-process watch.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { createCollector, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  ACCESS_KEY, BOUND_MS, makeHome, writeConf, baseConf, agentEnv, startAgent, runAgent, waitAgent,
} = require('./agent_process');

const BOOT_KEYS = [
  'tarvek.version', 'tarvek.agent_version', 'tarvek.agent_buildno', 'tarvek.home',
  'tarvek.starttime', 'tarvek.oname', 'tarvek.name', 'tarvek.ip', 'tarvek.port',
  'tarvek.hostname', 'tarvek.type', 'tarvek.process', 'tarvek.pid', 'os.arch', 'os.name',
  'os.productname', 'os.buildnumber', 'os.cpucore', 'os.cpuvendor', 'os.memory',
];

describe('foreground boot against the collector', { concurrency: true }, () => {
  for (const level of [0, 128, 256]) {
  test(`level ${level}: boot pack decoded by the collector, shutdown=true ends the agent`, { timeout: 3 * BOUND_MS }, async (t) => {
    const sim = createCollector({ accessKey: ACCESS_KEY, level, packdump: null });
    const packs = [];
    sim.events.on('pack', (o) => packs.push(JSON.parse(toJson(o))));
    const port = await sim.start();
    t.after(() => sim.stop());
    const home = makeHome(t, baseConf(port, level));
    const started = Date.now();
    const run = startAgent([], agentEnv(home, { TARVEK_VERSION: '9.9.9' }), 2 * BOUND_MS);
    t.after(() => run.child.kill('SIGKILL'));

    const line = await waitAgent(run, () => packs.find((p) => p.pack.name === 'ParamPack' && p.pack.Id === 2),
      'the boot pack');
    const { pack } = line;
    assert.equal(line.frame.code & 3, 2);  // sent ciphered (encrypt_level 2)
    assert.equal(pack.Pcode, 1234);
    assert.ok(pack.Time >= started - 1000 && pack.Time <= Date.now() + 1000, String(pack.Time));
    assert.deepEqual(Object.keys(pack.table), BOOT_KEYS);
    for (const v of Object.values(pack.table)) assert.deepEqual(Object.keys(v), ['text']);
    const text = (k) => pack.table[k].text;
    assert.equal(text('tarvek.version'), '9.9.9');
    assert.equal(text('tarvek.agent_version'), '2.13.2.20260204');
    assert.equal(text('tarvek.agent_buildno'), '34da534');
    assert.equal(text('tarvek.home'), home);
    assert.equal(text('tarvek.starttime'), String(pack.Time));
    assert.equal(text('tarvek.pid'), String(run.child.pid));
    assert.equal(text('tarvek.port'), '');
    assert.deepEqual([text('os.arch'), text('os.name')], ['amd64', 'linux']);
    assert.ok(Number(text('os.cpucore')) >= 1 && Number(text('os.memory')) > 0);

    // The reload sees the edit by the file's time, size and inode.
    writeConf(home, { ...baseConf(port, level), shutdown: 'true' });
    const r = await run.result;
    assert.equal(r.code, 0, r.stdout);
    // The pack follows on the same line: the log escapes the line feed between them.
    assert.match(r.stdout, /\[KX002\]  Agent boot info\\nParamPack\\n/);
    assert.match(r.stdout, /\[KX631\] Agent Shutdown\n/);
  });
  }
});

test('a parent process that is gone ends the agent with status 1', { timeout: 2 * BOUND_MS }, async (t) => {
  const gone = spawnSync('true');
  assert.equal(gone.status, 0);
  const home = makeHome(t, { ...baseConf(), exit_with_parent_process_enabled: 'true' });
  const r = await runAgent(['-t', '3'], agentEnv(home, { PYTHON_PARENT_APP_PID: String(gone.pid) }));
  assert.equal(r.code, 1, r.stdout + r.stderr);
  assert.match(r.stdout, /\[Boot055\] ExitWithParentProcessEnabled=true\n/);
  assert.match(r.stdout, /\[BootWithPythonNodeJS003\] END PROCESS\n/);
});

'use strict';
// A careless configuration against the collector: a cipher level the link does not have is
// refused, and the agent opens the link at the default level 128, ciphered, never in plain.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { createCollector, toJson, CODE } = require('../../tools/collector-sim/collector_sim');
const {
  ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, startAgent, waitAgent,
} = require('./agent_process');

describe('a cipher level that the link does not have', { concurrency: true }, () => {
  for (const level of [64, -128]) {
    test(`cypher_level=${level}: refused, the link runs at 128`, { timeout: 2 * BOUND_MS }, async (t) => {
      const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
      const packs = [];
      const events = [];
      sim.events.on('pack', (o) => packs.push(JSON.parse(toJson(o))));
      sim.events.on('event', (o) => events.push(JSON.parse(toJson(o))));
      const port = await sim.start();
      t.after(() => sim.stop());
      const home = makeHome(t, baseConf(port, level));
      const run = startAgent([], agentEnv(home), 2 * BOUND_MS);
      t.after(() => run.child.kill('SIGKILL'));

      await waitAgent(run, () => packs.find((p) => p.pack.name === 'ParamPack' && p.pack.Id === 2),
        'the boot pack');
      const keys = events.filter((e) => e.event === 'keyReset');
      assert.ok(keys.length >= 1);
      for (const k of keys) {
        assert.equal(k.code, CODE.KEY_RESET);  // the request code of level 128
        assert.equal(k.level, 128);
        assert.equal(k.refused, undefined);
        assert.equal(k.sessionKey.length, 32);  // 16 bytes: AES-128
      }
      assert.deepEqual(events.filter((e) => e.event === 'error'), []);
      for (const p of packs) assert.equal(p.frame.code & 3, 2, `${p.pack.name} not ciphered`);

      // The line comes before the boot pack, but the pipe may bring it later.
      const refusal = `[KX218-02] Config: cypher_level="${level}" is not a cipher level (0, 128, 192, 256), using 128\n`;
      await waitAgent(run, () => run.output().includes(refusal), refusal);
      const out = run.output();
      assert.doesNotMatch(out, /\[KX811\]/);
    });
  }
});

'use strict';
// The OTLP receiver as a module beside the agent program: the program itself links neither gRPC
// nor protobuf, and in OTLP mode a program without the module says why there is no receiver and
// runs the rest of the mode (its boot pack reaches the collector).

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createCollector, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  AGENT, ACCESS_KEY, BOUND_MS, makeHome, agentEnv, startAgent, waitAgent, waitLine,
} = require('./agent_process');
const { otlpConf } = require('./otlp_agent');
const { freeTcpPort, accepts } = require('./otlp_grpc');

describe('the OTLP module', { skip: !fs.existsSync(AGENT) && `not built: ${AGENT}` }, () => {
  test('the program needs no gRPC, protobuf or their support libraries', (t) => {
    const r = spawnSync('readelf', ['-d', AGENT], { encoding: 'utf8' });
    if (r.error) return t.skip('no readelf here');
    const needed = r.stdout.split('\n').filter((l) => l.includes('(NEEDED)'));
    assert.ok(needed.length > 0, r.stdout);
    assert.deepEqual(needed.filter((l) => /grpc|protobuf|libabsl|libupb|libgpr|libcares/.test(l)), []);
  });

  test('without the module, OTLP mode logs KXOTLP0100 and runs its other parts', { timeout: 3 * BOUND_MS }, async (t) => {
    const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
    const packs = [];
    sim.events.on('pack', (o) => packs.push(JSON.parse(toJson(o))));
    const simPort = await sim.start();
    t.after(() => sim.stop());
    const port = await freeTcpPort();
    const home = makeHome(t, otlpConf(simPort, port));
    // The program alone in a folder of its own: it looks for the module beside itself.
    const program = path.join(home, 'agent');
    fs.copyFileSync(AGENT, program, fs.constants.COPYFILE_FICLONE);
    fs.chmodSync(program, 0o755);
    const run = startAgent(['-t', '10'], agentEnv(home), 2 * BOUND_MS, undefined, undefined, program);
    t.after(() => run.child.kill('SIGKILL'));
    run.result.catch(() => {});

    await waitLine(run, /\[KXOTLP0100\] [^\n]*tarvek_otlp\.so[^\n]*\n/, 'the missing module\'s line');
    await waitAgent(run, () => packs.find((p) => p.pack.name === 'ParamPack' && p.pack.Id === 2), 'the boot pack');
    assert.equal(await accepts('127.0.0.1', port), false);
  });
});

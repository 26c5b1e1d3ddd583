'use strict';
// The agent's modules beside its program. The OTLP receiver: the program itself links neither
// gRPC nor protobuf, and in OTLP mode a program without the module says why there is no receiver
// and runs the rest of the mode (its boot pack reaches the collector). The HTTP module (the cloud
// probe and the diagnostics pages): the program does not link the HTTP library, the boot's probe
// runs in the module and leaves nothing of it mapped, and without the module the pages say why
// they are not served.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createCollector, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  AGENT, ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, startAgent, waitAgent, waitLine,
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
    const run = startAgent(['-t', '10'], agentEnv(home), 2 * BOUND_MS, undefined, undefined, programAlone(home));
    t.after(() => run.child.kill('SIGKILL'));
    run.result.catch(() => {});

    await waitLine(run, /\[KXOTLP0100\] [^\n]*tarvek_otlp\.so[^\n]*\n/, 'the missing module\'s line');
    await waitAgent(run, () => packs.find((p) => p.pack.name === 'ParamPack' && p.pack.Id === 2), 'the boot pack');
    assert.equal(await accepts('127.0.0.1', port), false);
  });
});

// The program copied alone into `home`, where it finds no module beside itself.
function programAlone(home) {
  const program = path.join(home, 'agent');
  fs.copyFileSync(AGENT, program, fs.constants.COPYFILE_FICLONE);
  fs.chmodSync(program, 0o755);
  return program;
}

function mapped(pid) {
  return fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
}

describe('the HTTP module', { skip: !fs.existsSync(AGENT) && `not built: ${AGENT}` }, () => {
  test('the program needs neither the HTTP library nor the TLS and compression libraries', (t) => {
    const r = spawnSync('readelf', ['-d', AGENT], { encoding: 'utf8' });
    if (r.error) return t.skip('no readelf here');
    const needed = r.stdout.split('\n').filter((l) => l.includes('(NEEDED)'));
    assert.ok(needed.length > 0, r.stdout);
    assert.deepEqual(needed.filter((l) => /httplib|libssl|brotli/.test(l)), []);
  });

  test('the cloud probe runs in the module, which is unloaded after it', { timeout: 3 * BOUND_MS }, async (t) => {
    const metadata = http.createServer((req, res) => res.end(req.url.endsWith('/availability-zone') ? 'kr-central-1a' : ''));
    await new Promise((resolve) => metadata.listen(0, '127.0.0.1', resolve));
    t.after(() => metadata.close());
    const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
    const packs = [];
    sim.events.on('pack', (o) => packs.push(JSON.parse(toJson(o))));
    const simPort = await sim.start();
    t.after(() => sim.stop());
    const home = makeHome(t, { ...baseConf(simPort), cloud_metadata_url: `http://127.0.0.1:${metadata.address().port}` });
    const run = startAgent([], agentEnv(home), 2 * BOUND_MS);
    t.after(() => run.child.kill('SIGKILL'));
    run.result.catch(() => {});

    const boot = await waitAgent(run, () => packs.find((p) => p.pack.name === 'ParamPack' && p.pack.Id === 2), 'the boot pack');
    assert.deepEqual(boot.pack.table.CLOUD_PLATFORM, { text: 'kic' });
    const maps = mapped(run.child.pid);
    assert.doesNotMatch(maps, /tarvek_http\.so|libcpp-httplib|brotli/);
  });

  test('without the module, the pages say why they are not served', { timeout: 3 * BOUND_MS }, async (t) => {
    // The parts start once the collector has taken the agent's key.
    const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
    const simPort = await sim.start();
    t.after(() => sim.stop());
    const home = makeHome(t, {
      ...baseConf(simPort),
      pprof_enabled: 'true',
      pprof_http_enabled: 'true',
      pprof_http_address: `127.0.0.1:${await freeTcpPort()}`,
    });
    const run = startAgent([], agentEnv(home), 2 * BOUND_MS, undefined, undefined, programAlone(home));
    t.after(() => run.child.kill('SIGKILL'));
    run.result.catch(() => {});

    await waitLine(run, /\[KXPPROF105-1\] [^\n]*tarvek_http\.so[^\n]*\n/, 'the missing module\'s line');
    await waitLine(run, /\[KXPPROF105-2\] Close http pprof\n/, 'the server task\'s end');
  });
});

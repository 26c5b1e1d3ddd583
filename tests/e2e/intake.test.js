'use strict';
// The datagram intake end to end: the load generator sends PHP-shaped transactions to the agent,
// which rebuilds them and ships sampled profiles to the collector simulator.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createCollector, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, makeHome, baseConf, agentEnv, startAgent, runAgent, waitFor, isRunning,
} = require('./agent_process');

const LOADGEN = path.resolve(ROOT, 'build/release/tools/loadgen/loadgen');
const SERVICES = 4;

// A UDP port that was free a moment ago on loopback.
function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.on('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The loadgen's summary after sending to the port.
function loadgen(port, args) {
  const r = spawnSync(LOADGEN, ['--udp', `127.0.0.1:${port}`, '--services', String(SERVICES),
    '--seed', '7', ...args], { encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

// A collector, an agent listening on a port of its own, and the profiles that reach the collector.
async function intake(t) {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
  const profiles = [];
  sim.events.on('pack', (o) => {
    const line = JSON.parse(toJson(o));
    if (line.pack.name !== 'ZipPack') return;
    for (const r of line.pack.records || []) if (r.name === 'ProfilePack') profiles.push(r.profile);
  });
  const simPort = await sim.start();
  t.after(() => sim.stop());
  const udpPort = await freeUdpPort();
  const patterns = Array.from({ length: SERVICES }, (_, k) => `/svc/${k}/{id}`).join(',');
  const home = makeHome(t, {
    ...baseConf(simPort), net_udp_port: udpPort, trace_normalize_urls: patterns,
  });
  const run = startAgent([], agentEnv(home), 60000);
  t.after(() => run.child.kill('SIGKILL'));
  await waitFor(() => /\[KX635\]/.test(run.output()), 10000, 'the datagram listener');
  return { run, udpPort, simPort, profiles, home };
}

function servicesOf(profiles) {
  return new Set(profiles.map((p) => String(p.Transaction.Service)));
}

test('transactions from the load generator become one sampled profile per service at least', { timeout: 40000 }, async (t) => {
  const { run, udpPort, profiles } = await intake(t);
  const sent = loadgen(udpPort, ['--count', '60', '--steps', '3', '--rate', '600']);
  assert.equal(sent.transactions, 60);
  await waitFor(() => servicesOf(profiles).size === SERVICES, 20000, 'a profile of every service');
  for (const p of profiles) {
    assert.ok(p.steps.length >= 1, JSON.stringify(p.Transaction));
    assert.ok(!p.stepsError, p.stepsError);
    assert.ok(p.Transaction.Elapsed >= 0);
  }
  assert.ok(profiles.length <= 60);
  assert.ok(isRunning(run.child.pid));
});

test('early steps and malformed datagrams leave the agent up and delivering', { timeout: 40000 }, async (t) => {
  const { run, udpPort, profiles } = await intake(t);
  const sent = loadgen(udpPort,
    ['--count', '60', '--steps', '3', '--rate', '600', '--early-share', '0.3', '--malformed-share', '0.3']);
  assert.ok(sent.malformed_datagrams > 0 && sent.early_transactions > 0, JSON.stringify(sent));
  await waitFor(() => servicesOf(profiles).size === SERVICES, 20000, 'a profile of every service');
  assert.ok(isRunning(run.child.pid));
});

test('a second agent on the same datagram port logs KX634 and exits with status 1', { timeout: 40000 }, async (t) => {
  const { run, udpPort, simPort } = await intake(t);
  // The receiver starts once the collector link is up.
  const home = makeHome(t, { ...baseConf(simPort), net_udp_port: udpPort });
  const r = await runAgent([], agentEnv(home), 20000);
  assert.equal(r.code, 1, r.stdout);
  assert.match(r.stdout, /\[KX634\]/);
  assert.ok(isRunning(run.child.pid));
});

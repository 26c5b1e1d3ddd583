'use strict';
// What the OTLP end-to-end tests share: an agent in OTLP mode (otel_grpc_server_enabled) on a
// loopback port of its own, reporting to a collector simulator whose profiles and texts land in
// `seen`, and the profile's typed values as plain ones.

const fs = require('node:fs');
const path = require('node:path');
const { createCollector } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, BOUND_MS, makeHome, writeConf, baseConf, agentEnv, startAgent, waitAgent,
} = require('./agent_process');
const { freeTcpPort, accepts } = require('./otlp_grpc');

const PACKDUMP = path.resolve(ROOT, process.env.PACKDUMP || 'build/release/tools/packdump/packdump');
const PROFILE = 0x0300;
const ZIP = 0x170b;
const TEXT = 0x0700;
// Text kinds of the dictionary.
const TEXT_SERVICE = 1;
const TEXT_SQL = 2;
const TEXT_DBC = 3;
const TEXT_HTTPC_URL = 4;
const TEXT_ERROR = 5;
const TEXT_HTTPC_HOST = 10;
const TEXT_MESSAGE = 11;

const missing = [PACKDUMP].filter((f) => !fs.existsSync(f));

// The agent's settings in OTLP mode: the server on `port` (and `conf` on top).
function otlpConf(simPort, port, conf = {}) {
  return {
    ...baseConf(simPort),
    net_udp_port: 0,
    profile_basetime: 0,
    // Profiles go out one by one rather than in zip packs every few seconds.
    profile_zip_enabled: 'false',
    otel_grpc_server_enabled: 'true',
    otel_grpc_server_port: port,
    ...conf,
  };
}

// A collector simulator and an agent of the OTLP application type (10, whose profiles keep the
// step numbers the span tree gives) in OTLP mode reporting to it; the simulator's profiles and
// text records (also those inside zip packs) land in `seen.profiles` and `seen.texts`, and every
// pack, zip packs opened, goes to `onPack(pack, zip)` (zip: the enclosing zip pack or null). Resolves
// once the agent's OTLP server has opened its port, with the run, the port, the home and
// `reload(conf)`, which rewrites the agent's configuration (the OTLP settings on top of the
// first ones) for its next reload check.
async function startOtlpAgent(seen, cleanups, conf = {}, { waitOpen = true, onPack = () => {} } = {}) {
  const ctx = { after: (fn) => cleanups.push(fn) };
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: PACKDUMP });
  const take = (p, zip) => {
    if (p.type === PROFILE) seen.profiles.push(p.profile);
    else if (p.type === TEXT) seen.texts.push(...p.records);
    onPack(p, zip);
  };
  sim.events.on('pack', ({ pack }) => {
    take(pack, null);
    if (pack.type === ZIP) (pack.records || []).forEach((p) => take(p, pack));
  });
  const simPort = await sim.start();
  cleanups.push(() => sim.stop());
  const port = conf.otel_grpc_server_port || await freeTcpPort();
  const first = otlpConf(simPort, port, conf);
  const home = makeHome(ctx, first);
  const run = startAgent(['-t', '10'], agentEnv(home), 15 * BOUND_MS);
  cleanups.push(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  if (waitOpen) await waitOpened(run, port);
  const reload = (more) => writeConf(home, { ...first, ...more });
  return { run, port, home, reload, simPort };
}

// Waits for the agent's line that its OTLP server serves on `port`.
function waitOpened(run, port, from = 0) {
  const line = new RegExp(`KXOTLP0103[^\\n]*:${port}\\b`);
  return waitAgent(run, () => line.test(run.output().slice(from)), `the OTLP server on port ${port}`);
}

// Waits until host:port takes connections (or, with `want` false, refuses them). The port is what
// tells that a restart is done: the reopened server's "KXOTLP0103" is an info line, and info lines
// share one limit per `_log_interval`, so the line is often not written after a restart.
function waitAccepts(run, host, port, want = true) {
  return waitAgent(run, async () => (await accepts(host, port)) === want,
    `${host}:${port} ${want ? 'taking' : 'refusing'} connections`);
}

// Waits for the restart of the agent's OTLP server that a reload written once its output was
// `from` characters long brings: the old server's "KXOTLP0101", then the port taking connections.
async function waitRestarted(agent, from, host = '127.0.0.1') {
  await waitAgent(agent.run, () => /KXOTLP0101/.test(agent.run.output().slice(from)),
    'the OTLP server\'s restart ("KXOTLP0101")');
  await waitAccepts(agent.run, host, agent.port);
}

// A typed value of the simulator's decoding as its plain value.
function plain(v) {
  return v === undefined ? undefined : Object.values(v)[0];
}

// The low 8 bytes of a hex trace id as the agent keeps them: a signed 64-bit number.
function mtidOf(traceId) {
  return BigInt.asIntN(64, BigInt(`0x${traceId.slice(16)}`));
}

module.exports = {
  PACKDUMP, missing, TEXT_SERVICE, TEXT_SQL, TEXT_DBC, TEXT_HTTPC_URL, TEXT_ERROR, TEXT_HTTPC_HOST,
  TEXT_MESSAGE, otlpConf, startOtlpAgent, waitOpened, waitAgent, waitAccepts, waitRestarted, plain,
  mtidOf,
};

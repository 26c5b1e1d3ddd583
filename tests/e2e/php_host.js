'use strict';
// What the PHP end-to-end tests share: the built host and module, scratch files for the host's
// ini and scripts, running tvkhost, and a collector simulator with a PHP-type agent (type 4)
// reporting to it.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { createCollector, toJson, crc32 } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, startAgent, waitLine, freeUdpPort, phpConf,
} = require('./agent_process');

const RELEASE = path.resolve(ROOT, process.env.TARVEK_BUILD_DIR || 'build/release');
const TVKHOST = path.join(RELEASE, 'engine/host/tvkhost');
const EXTENSION = path.join(RELEASE, 'extension/tarvek.so');
const PACKDUMP = path.resolve(ROOT, process.env.PACKDUMP || path.join(RELEASE, 'tools/packdump/packdump'));
// Type codes of the packs looked at.
const PROFILE = 0x0300;
const ZIP = 0x170b;
const TEXT = 0x0700;
const COUNTER = 0x0201;
const TAG_COUNT = 0x1601;

// The programs a PHP end-to-end test needs that are not built.
const missing = [TVKHOST, EXTENSION, PACKDUMP].filter((f) => !fs.existsSync(f));

// A temporary directory for the host's ini file and scripts.
function scratch(cleanups) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'php-e2e-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function writeJson(dir, name, value) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, JSON.stringify(value));
  return file;
}

// The host's settings: the agent's datagram port, no shared record.
function writeIni(dir, udpPort) {
  const file = path.join(dir, 'tarvek.ini');
  fs.writeFileSync(file, `tarvek.net_udp_host = 127.0.0.1\ntarvek.net_udp_port = ${udpPort}\n` +
    'tarvek.shm_enabled = 0\n');
  return file;
}

// Runs tvkhost to its end; resolves with {code, signal, stdout, stderr}.
function runHost(bin, ext, args, env = process.env, timeoutMs = BOUND_MS) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, ['--ext', ext, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`tvkhost ${args.join(' ')} still running after ${timeoutMs} ms\n${stdout}\n${stderr}`));
    }, timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// A collector simulator and a PHP-type agent (-t 4) reporting to it, with `conf` added to the
// agent's configuration. The simulator's packs (also those inside zip packs) land in `seen`:
// profiles, text records, counter packs (as JSON), when `seen.tags` exists tag packs and, when
// `seen.lines` exists, every line of the simulator's output (packs and events) as JSON. Resolves
// with the agent's run and datagram port once the agent's datagram socket is bound (a datagram sent
// before that is lost).
async function startPhpAgent(seen, cleanups, conf) {
  const ctx = { after: (fn) => cleanups.push(fn) };
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: PACKDUMP });
  const take = (p) => {
    if (p.type === PROFILE) seen.profiles.push(p.profile);
    else if (p.type === TEXT) seen.texts.push(...p.records);
    else if (p.type === COUNTER) seen.counters.push(JSON.parse(toJson(p)));
    else if (p.type === TAG_COUNT && seen.tags) seen.tags.push(p);
  };
  if (seen.lines) sim.events.on('line', (line) => seen.lines.push(toJson(line)));
  sim.events.on('pack', ({ pack }) => {
    take(pack);
    if (pack.type === ZIP) (pack.records || []).forEach(take);
  });
  const simPort = await sim.start();
  cleanups.push(() => sim.stop());
  const udpPort = await freeUdpPort();
  const home = makeHome(ctx, phpConf({ ...baseConf(simPort), net_udp_port: udpPort, profile_basetime: 0, ...conf }));
  const run = startAgent(['-t', '4'], agentEnv(home), 15 * BOUND_MS);
  cleanups.push(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  await waitLine(run, /\[KX635\]/, 'the datagram socket');
  return { run, udpPort };
}

// A typed value of the simulator's decoding as its plain value.
function plain(v) {
  return v === undefined ? undefined : Object.values(v)[0];
}

// The agent's hash of a text: the CRC-32 of its bytes, signed.
function textHash(text) {
  return crc32(Buffer.from(text, 'utf8')) | 0;
}

module.exports = {
  RELEASE, TVKHOST, EXTENSION, PACKDUMP, PROFILE, ZIP, TEXT, COUNTER, TAG_COUNT, missing,
  scratch, writeJson, writeIni, runHost, startPhpAgent, plain, textHash,
};

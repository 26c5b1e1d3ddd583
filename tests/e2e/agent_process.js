'use strict';
// Helpers of the process-level tests: the agent binary, temporary homes, runs with a bounded wait.

const { spawn, spawnSync } = require('node:child_process');
const dgram = require('node:dgram');
const net = require('node:net');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const AGENT = path.resolve(ROOT, process.env.TARVEK_AGENT_BIN || 'build/release/agent/agent');
const VERSION_LINE = 'ver 2.13.2.20260204, buildno 34da534\n';
// Access key of project 1234 with the 32-byte secret 00..1f (as in the simulator's own tests).
const ACCESS_KEY = 'x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000';
// A loopback port where nothing listens (the discard port; connections are refused).
const CLOSED_PORT = 9;
// The bound of a wait for what the agent does, and of a run that should end by itself. A loaded
// machine may take many seconds for what takes milliseconds on an idle one; the bound only ends a
// run whose event never comes, and the waits end with the event.
const BOUND_MS = 60000;

// A fresh home directory with `conf` (an object of keys) as its tarvek.conf; removed after the test.
// The removal may run before a later cleanup has ended the agent, which may still be writing its
// log there: it tries again a few times and then leaves what is left, so that the cleanups after
// it (ending the agent, the simulator) still run.
function makeHome(t, conf = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-e2e-'));
  t.after(() => {
    try {
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    } catch (err) {
      console.error(`left ${home}: ${err.message}`);
    }
  });
  writeConf(home, conf);
  return home;
}

function writeConf(home, conf) {
  const text = Object.entries(conf).map(([k, v]) => `${k}=${v}\n`).join('');
  fs.writeFileSync(path.join(home, 'tarvek.conf'), text);
}

// Settings every started agent gets: no traffic beyond loopback, log lines on standard output, and
// a datagram port that the kernel picks, so agents of tests running side by side never meet.
function baseConf(port = CLOSED_PORT, level = 128) {
  return {
    accesskey: ACCESS_KEY,
    net_udp_port: 0,
    'tarvek.server.host': '127.0.0.1',
    'tarvek.server.port': port,
    cypher_level: level,
    cloud_metadata_url: `http://127.0.0.1:${CLOSED_PORT}`,
    log_stdout_enabled: 'true',
  };
}

// A clean environment for the agent: PATH, the home and the given variables only.
function agentEnv(home, extra = {}) {
  return { PATH: process.env.PATH, TARVEK_HOME: home, log_stdout_enabled: 'true', ...extra };
}

// Starts the agent. `result` settles with {code, signal, stdout, stderr} when it ends; a run still
// going after `timeoutMs` is killed and the promise rejects.
// With `umask` (a number), the agent starts under a shell that sets the creation mask first;
// `program` is the agent program to run.
function startAgent(args, env, timeoutMs = BOUND_MS, cwd = undefined, umask = undefined, program = AGENT) {
  const child = umask === undefined
    ? spawn(program, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn('sh', ['-c', `umask ${umask.toString(8).padStart(3, '0')}; exec "$0" "$@"`, program, ...args],
      { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const result = new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`agent ${args.join(' ')} still running after ${timeoutMs} ms\n` +
        `stdout: ${stdout}\nstderr: ${stderr}`));
    }, timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
  return { child, result, output: () => stdout };
}

function runAgent(args, env, timeoutMs, cwd) {
  return startAgent(args, env, timeoutMs, cwd).result;
}

// Everything in the agent's log files under <home>/logs ("" while there are none).
function readLogs(home) {
  const dir = path.join(home, 'logs');
  if (!fs.existsSync(dir)) return '';
  return fs.readdirSync(dir).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
}

// Polls `cond` (which may return a promise) every 20 ms until it holds; throws after `timeoutMs`.
async function waitFor(cond, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Throws, with the end of its output, when the agent run (of startAgent) has exited.
function assertAlive(run, what) {
  const { exitCode, signalCode } = run.child;
  if (exitCode === null && signalCode === null) return;
  throw new Error(`the agent exited (${exitCode ?? signalCode}) while waiting for ${what}\n` +
    run.output().slice(-3000));
}

// The stacks of every thread of process `pid` where gdb is installed ("" elsewhere): what a
// process that stopped making progress is waiting for. Also written to a file in the temporary
// folder, as a test runner may show only part of a long failure.
function threadDump(pid) {
  const r = spawnSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'thread apply all bt'],
    { encoding: 'utf8', timeout: 60000 });
  if (r.error || !r.stdout) return '';
  const file = path.join(os.tmpdir(), `agent-e2e-stacks-${pid}.txt`);
  fs.writeFileSync(file, r.stdout);
  return `\nthe agent's threads (also in ${file}):\n${r.stdout}`;
}

// Waits until `cond` holds; fails at once when the agent exits. A timeout says what the agent
// wrote last and, with gdb at hand, what each of its threads waits for.
async function waitAgent(run, cond, what, timeoutMs = BOUND_MS) {
  const started = Date.now();
  try {
    return await waitFor(() => {
      assertAlive(run, what);
      return cond();
    }, timeoutMs, what);
  } catch (err) {
    if (Date.now() - started < timeoutMs) throw err;
    throw new Error(`${err.message}; the agent's output ends with\n${run.output().slice(-3000)}` +
      threadDump(run.child.pid));
  }
}

// Waits for `pattern` in the agent's output past its first `from` characters; resolves with the
// match. Lines of a code the agent holds back within `_log_interval` are only sure the first time.
function waitLine(run, pattern, what = String(pattern), from = 0) {
  return waitAgent(run, () => pattern.exec(run.output().slice(from)), what);
}

// How many times the agent loaded its configuration file so far: it prints a "[Config]" line at
// every load, never held back.
function loads(text) {
  return (text.match(/\[Config\]/g) || []).length;
}

// Waits until the agent's output (`text()`, by default its standard output) shows more loads of
// the configuration file than `count`.
function waitLoad(run, count, text = run.output) {
  return waitAgent(run, () => loads(text()) > count, 'a load of the configuration file');
}

// Makes the agent load its configuration file once more (a later modification time is a change
// it checks for) and waits for that load. Whatever the agent did before the touch shows in its
// output before the load's line.
async function touchConf(run, home, text = run.output) {
  const count = loads(text());
  const file = path.join(home, 'tarvek.conf');
  const next = new Date(fs.statSync(file).mtimeMs + 1000);
  fs.utimesSync(file, next, next);
  await waitLoad(run, count, text);
}

// Whether a process runs (a zombie or a missing process does not).
function isRunning(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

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

// A TCP port that was free a moment ago on `host`.
function freeTcpPort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, host, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A PHP-type agent reads its file keys with "tarvek." in front.
function phpConf(conf) {
  return Object.fromEntries(Object.entries(conf).map(([k, v]) => [k.startsWith('tarvek.') ? k : `tarvek.${k}`, v]));
}

module.exports = {
  ROOT, AGENT, VERSION_LINE, ACCESS_KEY, CLOSED_PORT, BOUND_MS,
  makeHome, writeConf, baseConf, agentEnv, startAgent, runAgent, readLogs, waitFor, assertAlive,
  waitAgent, waitLine, touchConf, isRunning, freeUdpPort, freeTcpPort, phpConf,
};

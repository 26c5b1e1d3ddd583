'use strict';
// Another local user who makes the shared record's segment and semaphore first (open to
// everyone, given to user 65534, the lock left at 0, switch words that turn everything off): the
// PHP-type agent refuses them, says so once and reports nothing of them; PHP requests under
// tvkhost keep their own settings, are traced, and never wait on that lock. A lock that a trusted
// holder never gives back costs a PHP process three waits, not one per request. Needs root (the
// squatter's objects are given away with IPC_SET).

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { ROOT, waitFor, isRunning, BOUND_MS, waitAgent } = require('./agent_process');
const {
  TVKHOST, EXTENSION, missing, scratch, writeJson, runHost, startPhpAgent, textHash,
} = require('./php_host');

const PEER = path.resolve(ROOT, process.env.TARVEK_SHM_PEER_BIN || 'build/release/tests/tarvek_shm_peer');
// Keys of this run's own: the squatted one (the agent's) and one with a stuck lock.
const SQUAT_KEY = 0x5e330000 + (process.pid & 0xffff);
const STUCK_KEY = 0x5e340000 + (process.pid & 0xffff);
const SPARE_UID = 65534;
const REQUESTS = 20;
const URI = '/squat';
const SCRIPT = {
  server: { REQUEST_METHOD: 'GET', REQUEST_URI: URI, HTTP_HOST: 'e2e.local', REMOTE_ADDR: '127.0.0.1' },
  ops: [{ advance_ms: 5 }],
};

const notBuilt = [...missing, ...[PEER].filter((f) => !fs.existsSync(f))];
const skip = (notBuilt.length > 0 && `not built: ${notBuilt.join(', ')}`) ||
  (process.getuid() !== 0 && 'needs root');

function peer(key, ...args) {
  const r = spawnSync(PEER, [String(key), ...args.map(String)], { encoding: 'utf8', timeout: BOUND_MS });
  assert.equal(r.status, 0, `peer ${args.join(' ')}: status ${r.status} ${r.stderr}`);
}

function removeIpc(key) {
  spawnSync('ipcrm', ['-M', String(key)]);
  spawnSync('ipcrm', ['-S', String(key)]);
}

// The value of the key's semaphore, from ipcs.
function semValue(key) {
  const hex = `0x${key.toString(16).padStart(8, '0')}`;
  const line = spawnSync('ipcs', ['-s'], { encoding: 'utf8' }).stdout.split('\n')
    .find((l) => l.split(/\s+/)[0] === hex);
  assert.ok(line, `no semaphore under ${hex}`);
  const id = line.trim().split(/\s+/)[1];
  const m = /^0\s+(\d+)\s/m.exec(spawnSync('ipcs', ['-s', '-i', id], { encoding: 'utf8' }).stdout);
  return Number(m[1]);
}

// Runs tvkhost while the peer counts the waits on the key's semaphore: {host, waits}.
async function runCountingWaits(key, args) {
  const watcher = spawn(PEER, [String(key), 'waiters'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  watcher.stdout.on('data', (d) => { out += d; });
  const closed = new Promise((resolve) => watcher.on('close', resolve));
  let host;
  try {
    await waitFor(() => out.startsWith('ready'), BOUND_MS, 'the watcher');
    host = await runHost(TVKHOST, EXTENSION, args);
  } finally {
    watcher.stdin.end();
    await closed;
  }
  const m = /waits=(\d+)/.exec(out);
  assert.ok(m, `the watcher said: ${out}`);
  return { host, waits: Number(m[1]) };
}

// The error-log lines of a tvkhost run.
function logLines(stdout) {
  return stdout.split('\n').filter((l) => l.startsWith('{"log"')).map((l) => JSON.parse(l).log);
}

describe('a shared record squatted by another local user', { skip }, () => {
  const seen = { profiles: [], texts: [], counters: [] };
  const cleanups = [];
  let run;
  let udpPort;
  let dir;

  before(async () => {
    removeIpc(SQUAT_KEY);
    removeIpc(STUCK_KEY);
    peer(SQUAT_KEY, 'squat', SPARE_UID, '666');
    ({ run, udpPort } = await startPhpAgent(seen, cleanups, {
      shm_key: SQUAT_KEY, shm_send_metrics_enabled: 'true', shm_tx_counter_enabled: 'true',
    }));
    dir = scratch(cleanups);
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (run) await run.result.catch(() => {});
    removeIpc(SQUAT_KEY);
    removeIpc(STUCK_KEY);
  });

  test('the agent refuses the objects, logs it once, and neither takes the lock nor reports the record', { timeout: 3 * BOUND_MS }, async () => {
    const refused = () => run.output().split('\n').filter((l) => /\[KX392\].*segment refused: owner uid 65534/.test(l));
    await waitAgent(run, () => refused().length > 0, 'the refusal line');
    // Two counter windows later (dozens of 200-ms cycles), still one line.
    const from = seen.counters.length;
    await waitAgent(run, () => seen.counters.length >= from + 2, 'two more counter packs');
    assert.equal(refused().length, 1, refused().join('\n'));
    assert.equal(semValue(SQUAT_KEY), 0, 'the squatter\'s lock was touched');
    for (const c of seen.counters.slice(from)) {
      assert.deepEqual(c.ActiveStat, [0, 0, 0, 0, 0]);
    }
    assert.ok(isRunning(run.child.pid));
  });

  test(`${REQUESTS} PHP requests neither obey the squatter's switch words nor wait on its lock`, { timeout: 3 * BOUND_MS }, async () => {
    const ini = path.join(dir, 'squat.ini');
    fs.writeFileSync(ini, `tarvek.net_udp_host = 127.0.0.1\ntarvek.net_udp_port = ${udpPort}\n` +
      `tarvek.shm_enabled = 1\ntarvek.shm_key = ${SQUAT_KEY}\n`);
    const { host, waits } = await runCountingWaits(SQUAT_KEY,
      ['--ini', ini, '--requests', String(REQUESTS), writeJson(dir, 'squat.json', SCRIPT)]);
    assert.equal(host.code, 0, host.stderr + host.stdout);
    assert.equal(waits, 0);
    const refusals = logLines(host.stdout).filter((l) => l.startsWith('KX220 shared record refused'));
    assert.deepEqual(refusals.map((l) => / (segment|semaphore) owner uid 65534 /.exec(l)?.[1]).sort(),
      ['segment', 'semaphore'], refusals.join('\n'));
    // The squatter's words would have turned the extension off: every request is traced.
    const service = textHash(URI);
    await waitAgent(run, () => seen.profiles.filter((p) => p.Transaction.Service === service).length >= REQUESTS,
      `${REQUESTS} profiles of ${URI}`);
    assert.equal(semValue(SQUAT_KEY), 0);
  });

  test(`a lock its trusted holder never gives back costs ${REQUESTS} requests three waits`, { timeout: 3 * BOUND_MS }, async () => {
    peer(STUCK_KEY, 'stuck', '660');
    const ini = path.join(dir, 'stuck.ini');
    fs.writeFileSync(ini, `tarvek.net_udp_host = 127.0.0.1\ntarvek.net_udp_port = ${udpPort}\n` +
      `tarvek.shm_enabled = 1\ntarvek.shm_key = ${STUCK_KEY}\n`);
    const { host, waits } = await runCountingWaits(STUCK_KEY,
      ['--ini', ini, '--requests', String(REQUESTS), writeJson(dir, 'stuck.json', SCRIPT)]);
    assert.equal(host.code, 0, host.stderr + host.stdout);
    // Waits back to back may show as one to the watcher: it can only count fewer, never more.
    assert.ok(waits >= 1 && waits <= 3, `waits=${waits}`);
    assert.deepEqual(logLines(host.stdout).filter((l) => l.startsWith('KX220')),
      [`KX220 shared record lock not taken 3 times in a row key=${STUCK_KEY}, not counting for 10 s`]);
    assert.equal(semValue(STUCK_KEY), 0);
  });
});

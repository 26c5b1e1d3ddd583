'use strict';
// Daemon mode: the pid file and its lock, the child's set-up, SIGTERM, and the optional pid lock.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  BOUND_MS, makeHome, baseConf, agentEnv, runAgent, readLogs, waitFor, isRunning,
} = require('./agent_process');

const SIGTERM_BIT = 1n << 14n;  // SIGTERM is signal 15

function childPid(pidFile) {
  return Number(fs.readFileSync(pidFile, 'utf8'));
}

// The daemon's pid from its pid file; a daemon that a failed test leaves behind is killed.
function daemonPid(t, pidFile) {
  const pid = childPid(pidFile);
  t.after(() => {
    try {
      process.kill(pid, 'SIGKILL');
    } catch { /* gone already */ }
  });
  return pid;
}

test('daemon: 0644 pid file, child set up, second start refused, SIGTERM removes the pid file', { timeout: 4 * BOUND_MS }, async (t) => {
  const home = makeHome(t, baseConf());
  const pidFile = path.join(home, 'agent.pid');
  const env = agentEnv(home, { TARVEK_PID_FILE: pidFile });

  const first = await runAgent(['-d', '1', '-t', '3'], env);
  assert.equal(first.code, 0, first.stdout + first.stderr);
  assert.match(fs.readFileSync(pidFile, 'utf8'), /^\d+\n$/);
  const pid = daemonPid(t, pidFile);
  assert.ok(isRunning(pid));
  assert.equal(fs.statSync(pidFile).mode & 0o777, 0o644);

  // Same arguments and program name, the home as working directory, umask 027, SIGTERM blocked in
  // every thread (the main thread waits for it in sigwait, which shows it unblocked meanwhile).
  assert.deepEqual(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1), ['-d', '1', '-t', '3']);
  assert.equal(fs.readlinkSync(`/proc/${pid}/cwd`), fs.realpathSync(home));
  assert.match(fs.readFileSync(`/proc/${pid}/status`, 'utf8'), /^Umask:\s+0027$/m);
  await waitFor(() => readLogs(home).includes('[KX001-01] Start agent'), BOUND_MS, 'the child to boot');
  assert.equal(fs.readFileSync(`/proc/${pid}/comm`, 'utf8'), 'agent\n');
  const tasks = fs.readdirSync(`/proc/${pid}/task`).filter((task) => task !== String(pid));
  assert.ok(tasks.length > 0);
  for (const task of tasks) {
    const blocked = /^SigBlk:\s+([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8'));
    assert.ok(BigInt(`0x${blocked[1]}`) & SIGTERM_BIT, `thread ${task}`);
  }

  const second = await runAgent(['-d', '1'], env);
  assert.equal(second.code, 1);
  assert.match(second.stderr,
    /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d lock pid file .*agent\.pid: Resource temporarily unavailable\n$/);
  assert.equal(childPid(pidFile), pid);
  assert.ok(isRunning(pid));

  process.kill(pid, 'SIGTERM');
  await waitFor(() => !fs.existsSync(pidFile) && !isRunning(pid), BOUND_MS, 'the daemon to end');
});

test('daemon with pidlock_enabled: its own pid file is guarded by the daemon lock', { timeout: 4 * BOUND_MS }, async (t) => {
  const home = makeHome(t, { ...baseConf(), pidlock_enabled: 'true' });
  const pidFile = path.join(home, 'agent.pid');
  // A relative name: the lock path (home joined with it) is the daemon's own pid file.
  const r = await runAgent(['-d', '1'], agentEnv(home, { TARVEK_PID_FILE: 'agent.pid' }), undefined, home);
  assert.equal(r.code, 0, r.stderr);
  const pid = daemonPid(t, pidFile);
  await waitFor(() => readLogs(home).includes('[KX001-01] Start agent'), BOUND_MS, 'the child to boot');
  assert.ok(isRunning(pid));
  assert.doesNotMatch(readLogs(home), /KX108/);
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !fs.existsSync(pidFile) && !isRunning(pid), BOUND_MS, 'the daemon to end');
});

'use strict';
// The agent's own files against a hostile neighbourhood: a collector whose clock is a month ahead,
// symbolic links planted where the agent writes its pid file, its log and container.conf, a
// launcher whose creation mask is 000, and pid-file names the pid lock cannot use.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createCollector } = require('../../tools/collector-sim/collector_sim');
const {
  ACCESS_KEY, BOUND_MS, makeHome, writeConf, baseConf, agentEnv, startAgent, runAgent, readLogs, waitFor,
  waitAgent, touchConf, isRunning,
} = require('./agent_process');

const DAY_MS = 86400000;

// "yyyymmdd" of the UTC day of epoch ms t: the date part of the agent's log file names.
function ymd(t) {
  return new Date(t).toISOString().slice(0, 10).replaceAll('-', '');
}

function logName(t) {
  return `tarvek-boot-${ymd(t)}.log`;
}

// A file outside the agent's reach that a planted link points to: its content, mode and existence
// must not change.
function precious(t, home, name) {
  const target = path.join(home, 'outside', name);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, 'precious\n');
  fs.chmodSync(target, 0o600);
  return target;
}

function assertUntouched(target) {
  assert.ok(fs.existsSync(target), `${target} exists`);
  assert.equal(fs.readFileSync(target, 'utf8'), 'precious\n');
  assert.equal(fs.statSync(target).mode & 0o777, 0o600);
}

// Kills, after the test, every agent started with this home (a daemon that a failed test leaves).
// Found through /proc, as the home's files may already be gone when the hook runs.
function killAgentsAfter(t, home) {
  t.after(() => {
    for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
      try {
        if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`TARVEK_HOME=${home}`)) {
          process.kill(Number(pid), 'SIGKILL');
        }
      } catch { /* gone, or not ours to read */ }
    }
  });
}

function mode(p) {
  return fs.statSync(p).mode & 0o777;
}

test('a collector clock 30 days ahead: today\'s log file stays and none dated ahead appears', { timeout: 4 * BOUND_MS }, async (t) => {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null, clockOffsetMs: 30 * DAY_MS });
  const syncs = [];
  sim.events.on('event', (e) => { if (e.event === 'timeSync') syncs.push(e); });
  const port = await sim.start();
  t.after(() => sim.stop());
  // Lines go to the log file alone until the switch below.
  const home = makeHome(t, { ...baseConf(port), log_stdout_enabled: 'false' });
  const logs = path.join(home, 'logs');
  const run = startAgent([], agentEnv(home, { log_stdout_enabled: 'false' }), 3 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));

  const today = path.join(logs, logName(Date.now()));
  await waitAgent(run, () => fs.existsSync(today), 'the log file of today');
  // The boot pack's sending starts with a time sync; the reply moves the agent's clock a month on.
  await waitAgent(run, () => syncs.length > 0, 'a time sync');
  // A turn of the log task after the sync is where a day change or a clean-up would act. That
  // turn shows by a setting it takes: copies of the lines on standard output, switched on in the
  // file now, show with the next load of the file.
  const from = run.output().length;
  writeConf(home, baseConf(port));
  await waitAgent(run, async () => {
    await touchConf(run, home, () => readLogs(home));
    return run.output().slice(from).includes('[Config]');
  }, 'a turn of the log task after the time sync');

  assert.ok(fs.existsSync(today), `${today} is gone; files: ${fs.readdirSync(logs)}`);
  const ahead = fs.readdirSync(logs).filter((f) => /^tarvek-boot-\d{8}\.log$/.test(f) && f > path.basename(today));
  assert.deepEqual(ahead, []);
  // The agent kept writing into today's file.
  assert.match(fs.readFileSync(today, 'utf8'), /\[KX002\]  Agent boot info/);
});

test('a symbolic link at the pid file: the daemon does not start, the target stays as it was', { timeout: 4 * BOUND_MS }, async (t) => {
  const home = makeHome(t, baseConf());
  const target = precious(t, home, 'pid-target');
  const pidFile = path.join(home, 'agent.pid');
  fs.symlinkSync(target, pidFile);
  killAgentsAfter(t, home);

  const r = await runAgent(['-d', '1'], agentEnv(home, { TARVEK_PID_FILE: pidFile }));
  assert.notEqual(r.code, 0, r.stdout + r.stderr);
  assert.match(r.stderr, new RegExp(`refused pid file ${pidFile}: a symbolic link, not a regular file\\n$`));
  assertUntouched(target);
  assert.equal(fs.readlinkSync(pidFile), target);

  // A link put in the pid file's place while the daemon runs is not removed at SIGTERM, nor is
  // what it points to.
  fs.unlinkSync(pidFile);
  const ok = await runAgent(['-d', '1'], agentEnv(home, { TARVEK_PID_FILE: pidFile }));
  assert.equal(ok.code, 0, ok.stdout + ok.stderr);
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  await waitFor(() => readLogs(home).includes('[KX001-01] Start agent'), BOUND_MS, 'the child to boot');
  fs.renameSync(pidFile, `${pidFile}.moved`);
  fs.symlinkSync(target, pidFile);
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !isRunning(pid), BOUND_MS, 'the daemon to end');
  assert.equal(fs.readlinkSync(pidFile), target);
  assertUntouched(target);
});

test('a symbolic link at the log file: lines go to standard output, a line on standard error, the target stays', { timeout: 4 * BOUND_MS }, async (t) => {
  const home = makeHome(t, { ...baseConf(), log_stdout_enabled: 'false' });
  const target = precious(t, home, 'log-target');
  const logs = path.join(home, 'logs');
  fs.mkdirSync(logs);
  const planted = path.join(logs, logName(Date.now()));
  fs.symlinkSync(target, planted);

  const run = startAgent([], agentEnv(home, { log_stdout_enabled: 'false' }), 2 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));
  const refusal = `KX10004 openFile Recover  refused ${planted}: a symbolic link, not a regular file`;
  await waitAgent(run, () => run.output().includes('[KX001-01] Start agent') && run.output().includes(refusal),
    'lines on standard output, the refusal among them');
  run.child.kill('SIGKILL');
  const r = await run.result;
  assert.ok(r.stderr.includes(refusal), r.stderr);
  assertUntouched(target);
  assert.equal(fs.readlinkSync(planted), target);
});

test('-c with a symbolic link at container.conf: status 1 and KX632, the target stays', async (t) => {
  const home = makeHome(t);
  const target = precious(t, home, 'conf-target');
  const conf = path.join(home, 'container.conf');
  fs.symlinkSync(target, conf);
  const r = await runAgent(['-c', '3f4e5d6c7b8a'], agentEnv(home, { TARVEK_CONTAINER_CONF_PATH: home }));
  assert.equal(r.code, 1, r.stdout + r.stderr);
  assert.match(r.stdout, new RegExp(`\\[KX632\\] Failed to create container\\.conf: failed to write container\\.conf: refused ${conf}: a symbolic link, not a regular file\\n`));
  assertUntouched(target);
});

test('under umask 000: the log directory is 0750 and the log file 0640', { timeout: 4 * BOUND_MS }, async (t) => {
  const home = makeHome(t, baseConf());
  const run = startAgent([], agentEnv(home), 2 * BOUND_MS, undefined, 0);
  t.after(() => run.child.kill('SIGKILL'));
  const logs = path.join(home, 'logs');
  const file = path.join(logs, logName(Date.now()));
  await waitAgent(run, () => fs.existsSync(file) && run.output().includes('[KX001-01] Start agent'), 'the log file');
  run.child.kill('SIGKILL');
  await run.result;
  assert.equal(mode(logs).toString(8), '750');
  assert.equal(mode(file).toString(8), '640');
});

test('under umask 000: the daemon\'s pid file is 0644, its log directory 0750 and files 0640', { timeout: 4 * BOUND_MS }, async (t) => {
  // The launcher makes the pid file (and may open the log before the child does).
  const home = makeHome(t, baseConf());
  const pidFile = path.join(home, 'agent.pid');
  killAgentsAfter(t, home);
  const d = await startAgent(['-d', '1'], agentEnv(home, { TARVEK_PID_FILE: pidFile }), undefined, undefined, 0).result;
  assert.equal(d.code, 0, d.stdout + d.stderr);
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  await waitFor(() => readLogs(home).includes('[KX001-01] Start agent'), BOUND_MS, 'the child to boot');
  assert.equal(mode(pidFile).toString(8), '644');
  const logs = path.join(home, 'logs');
  assert.equal(mode(logs).toString(8), '750');
  for (const f of fs.readdirSync(logs)) assert.equal(mode(path.join(logs, f)).toString(8), '640', f);
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !fs.existsSync(pidFile) && !isRunning(pid), BOUND_MS, 'the daemon to end');
});

test('under umask 000: -c makes its directories 0755 and container.conf 0644', async (t) => {
  const home = makeHome(t);
  const confDir = path.join(home, 'a', 'b');
  const c = await startAgent(['-c', '3f4e5d6c7b8a'], agentEnv(home, { TARVEK_CONTAINER_CONF_PATH: confDir }), undefined, undefined, 0).result;
  assert.equal(c.code, 0, c.stdout + c.stderr);
  assert.equal(mode(path.join(home, 'a')).toString(8), '755');
  assert.equal(mode(confDir).toString(8), '755');
  assert.equal(mode(path.join(confDir, 'container.conf')).toString(8), '644');
});

test('pidlock_enabled: a usable absolute pid file name works as it is', { timeout: 4 * BOUND_MS }, async (t) => {
  const home = makeHome(t, { ...baseConf(), pidlock_enabled: 'true' });
  const runDir = path.join(home, 'run');
  fs.mkdirSync(runDir);
  const pidFile = path.join(runDir, 'agent.pid');
  killAgentsAfter(t, home);
  const r = await runAgent(['-d', '1'], agentEnv(home, { TARVEK_PID_FILE: pidFile }));
  assert.equal(r.code, 0, r.stdout + r.stderr);
  assert.equal(r.stderr, '');
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  await waitFor(() => readLogs(home).includes('[KX001-01] Start agent'), BOUND_MS, 'the child to boot');
  assert.ok(isRunning(pid));
  assert.doesNotMatch(readLogs(home), /KX108/);
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !fs.existsSync(pidFile) && !isRunning(pid), BOUND_MS, 'the daemon to end');
});

test('pidlock_enabled: a pid file or pid lock that cannot be taken makes the launch fail', { timeout: 4 * BOUND_MS }, async (t) => {
  const home = makeHome(t, { ...baseConf(), pidlock_enabled: 'true' });
  // An absolute name in a directory that does not exist.
  const missing = path.join(home, 'no-such-dir', 'agent.pid');
  const r = await runAgent(['-d', '1'], agentEnv(home, { TARVEK_PID_FILE: missing }));
  assert.notEqual(r.code, 0);
  assert.match(r.stderr, new RegExp(`open pid file ${missing}: No such file or directory\\n$`));

  // A relative name from another working directory: the launcher's pid file is usable, the pid
  // lock of the child (the home joined with the name) is a directory. The launch waits for the
  // child and fails with its reason.
  const cwd = path.join(home, 'elsewhere');
  fs.mkdirSync(cwd);
  fs.mkdirSync(path.join(home, 'agent.pid'));
  const launcherPid = path.join(cwd, 'agent.pid');
  killAgentsAfter(t, home);
  const r2 = await runAgent(['-d', '1'], agentEnv(home, { TARVEK_PID_FILE: 'agent.pid' }), undefined, cwd);
  assert.notEqual(r2.code, 0, r2.stdout + r2.stderr);
  assert.match(r2.stderr, new RegExp(`daemon child \\d+ failed: refused ${home}/agent\\.pid: a directory, not a regular file\\n$`));
  assert.match(readLogs(home), /\[KX108\] Error:refused .*agent\.pid: a directory, not a regular file\n/);
  await waitFor(() => !fs.existsSync(launcherPid), BOUND_MS, 'the launcher\'s pid file to go');
});

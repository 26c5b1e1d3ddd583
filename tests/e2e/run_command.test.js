'use strict';
// scripts/run as a new user meets it: the default PHP demo comes up although the machine's default
// datagram port 6600 is taken, PHP profiles, counter windows and "php_shm" tag packs reach its
// collector, and Ctrl-C leaves no process, shared-memory segment, semaphore or temporary home of
// the run behind. Runs what build/release holds (TARVEK_RUN_NO_BUILD=1).

const fs = require('node:fs');
const path = require('node:path');
const dgram = require('node:dgram');
const { spawn, spawnSync } = require('node:child_process');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { ROOT, waitFor } = require('./agent_process');

const RUN = path.join(ROOT, 'scripts/run');
const RELEASE = path.join(ROOT, 'build/release');
const missing = ['agent/agent', 'tools/packdump/packdump', 'engine/host/tvkhost', 'extension/tarvek.so']
  .map((f) => path.join(RELEASE, f)).filter((f) => !fs.existsSync(f));
const skip = missing.length > 0 && `not built: ${missing.join(', ')}`;

// Binds UDP 6600 on every address, as another agent on the machine would; null when someone else
// holds it already (then it is taken anyway).
function occupy6600() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', (e) => {
      socket.close();
      if (e.code === 'EADDRINUSE') resolve(null); else reject(e);
    });
    socket.bind(6600, '0.0.0.0', () => resolve(socket));
  });
}

// The processes of a process group, and those whose command line names `text`: [{pid, cmd}].
function processesOf(pgid, text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ').trim();
      if (fields[0] === 'Z') continue;
      if (Number(fields[2]) === pgid || (text && cmd.includes(text))) found.push({ pid, cmd });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// What one line of the collector's readable view is: 'profile', 'counter', 'php_shm' or null.
function kindOf(line) {
  const word = /^(profile|counter|php_shm) /.exec(line);
  return word ? word[1] : null;
}

test('scripts/run --help prints its usage; an unknown option is refused in one line', () => {
  const help = spawnSync(RUN, ['--help'], { encoding: 'utf8' });
  assert.equal(help.status, 0, help.stderr);
  assert.match(help.stdout, /^usage: scripts\/run /);
  for (const option of ['--php', '--otlp', '--logs', '--json', 'TARVEK_RUN_NO_BUILD']) {
    assert.ok(help.stdout.includes(option), `--help names ${option}`);
  }
  const bad = spawnSync(RUN, ['--bogus'], { encoding: 'utf8' });
  assert.equal(bad.status, 2);
  assert.equal(bad.stdout, '');
  assert.equal(bad.stderr.trim().split('\n').length, 1, bad.stderr);
  assert.match(bad.stderr, /--bogus/);
});

test('scripts/run shows the PHP demo beside a taken port 6600 and leaves nothing behind at Ctrl-C', { skip, timeout: 120000 }, async (t) => {
  const blocker = await occupy6600();
  t.after(() => blocker && blocker.close());

  const run = spawn(RUN, [], {
    cwd: ROOT, detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, TARVEK_RUN_NO_BUILD: '1' },
  });
  let out = '';
  let exited = null;
  run.stdout.on('data', (d) => { out += d; });
  run.stderr.on('data', (d) => { out += d; });
  run.on('exit', (code, signal) => { exited = { code, signal }; });
  t.after(() => { if (!exited) { try { process.kill(-run.pid, 'SIGKILL'); } catch { /* gone */ } } });

  const started = await waitFor(() => exited ||
    /^run: home (\S+), .* writing its JSON lines to (\S+), agent datagram port 127\.0\.0\.1:(\d+);/m.exec(out), 30000, 'the run to start');
  assert.ok(Array.isArray(started), `scripts/run ended at once:\n${out}`);
  const [, home, jsonFile, agentPort] = started;
  const phpLine = await waitFor(() => exited ||
    /^php: tvkhost runs .* against 127\.0\.0\.1:(\d+) \(shared record key (\d+)\)/m.exec(out),
  30000, `tvkhost's first line\n${out}`);
  assert.ok(Array.isArray(phpLine), `scripts/run ended:\n${out}`);
  const udpPort = Number(phpLine[1]);
  const shmKey = Number(phpLine[2]);
  assert.equal(udpPort, Number(agentPort));
  assert.notEqual(udpPort, 6600);

  // The readable view on standard output, read as it grows.
  const seen = new Set();
  let outRead = 0;
  const end = Date.now() + 60000;
  while (!exited && seen.size < 3 && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 500));
    const lastOut = out.lastIndexOf('\n') + 1;
    for (const line of out.slice(outRead, lastOut).split('\n')) {
      if (!line.startsWith('collector: ')) continue;
      const kind = kindOf(line.slice('collector: '.length));
      if (kind) seen.add(kind);
    }
    outRead = lastOut;
  }
  assert.equal(exited, null, `scripts/run ended:\n${out}`);
  assert.deepEqual([...seen].sort(), ['counter', 'php_shm', 'profile']);
  // The JSON lines, for tools, beside the run.
  assert.match(fs.readFileSync(jsonFile, 'utf8'), /^\{"listening":\d+\}$/m);
  // tvkhost says what each run sent, and where to.
  assert.match(out, new RegExp(`^php: 4 requests on 1 thread, \\d+ datagrams \\(\\d+ bytes\\) sent to 127\\.0\\.0\\.1:${udpPort}$`, 'm'));

  // Ctrl-C reaches the whole foreground group.
  process.kill(-run.pid, 'SIGINT');
  await waitFor(() => exited, 30000, `scripts/run to stop\n${out.slice(-2000)}`);
  assert.match(out, /^run: stopped; removed /m);

  const left = await waitFor(() => {
    const procs = processesOf(run.pid, home);
    return procs.length === 0 ? [] : null;
  }, 5000, `the run's processes to end: ${JSON.stringify(processesOf(run.pid, home))}`);
  assert.deepEqual(left, []);
  const hexKey = `0x${shmKey.toString(16).padStart(8, '0')}`;
  for (const kind of ['-m', '-s']) {
    const ipcs = spawnSync('ipcs', [kind], { encoding: 'utf8' }).stdout;
    assert.ok(!ipcs.includes(hexKey), `ipcs ${kind} still lists ${hexKey}:\n${ipcs}`);
  }
  assert.equal(fs.existsSync(home), false, `${home} is left`);
});

#!/usr/bin/env node
'use strict';
// Soak run of the PHP extension against a PHP agent (not run by CI).
//
// Starts the collector simulator and an agent of application type 4 reporting to it (shared record
// under a private key, a free datagram port; the agent opens its datagram socket only once its
// collector link is up), then P tvkhost processes of T threads
// that run N requests in all of one host script through tarvek.so. Afterwards it checks:
//   - the shared record's counts, as the agent read them every 200 ms (its "KX393-01" lines,
//     with active_stat_log_enabled and no per-code log limit): req_count == tps_count == N;
//   - the record's current_count (read from the segment) back at its value before the run;
//   - tvkhost's output: no leak line and no error-log line of the extension;
// and prints the resident memory of each tvkhost process when the run passes 10k requests (as
// the agent counted them, to its 200 ms resolution) and at its last sample before the process
// ended, and the most of its samples. The exit status is 0 when every check holds.
//
//   node tools/php-soak/soak.js [--script FILE] [--requests N] [--processes P] [--threads T]
//                               [--fakes LIST] [--build DIR] [--mark M]
// Defaults: tools/php-sample/shop.json, 100000, 4, 4, "all", build/release, 10000.
// N must be a multiple of P x T. Use a script without a fatal error (a fatal error ends the
// request's script early, which is fine, but the sample's later HTTP-call steps would then be
// missing from the load). Reading current_count needs python3 (ctypes); without it the check is
// skipped and said so.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createCollector } = require('../collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, writeConf, baseConf, agentEnv, startAgent, waitFor, freeUdpPort, phpConf,
} = require('../../tests/e2e/agent_process');

function parseArgs(argv) {
  const opts = {
    script: path.join(ROOT, 'tools/php-sample/shop.json'),
    requests: 100000,
    processes: 4,
    threads: 4,
    fakes: 'all',
    build: path.join(ROOT, 'build/release'),
    mark: 10000,
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    const value = argv[i + 1];
    if (!(key in opts) || value === undefined) {
      process.stderr.write(`soak: unknown option or missing value: ${argv[i]}\n`);
      process.exit(2);
    }
    opts[key] = typeof opts[key] === 'number' ? Number(value) : value;
  }
  opts.script = path.resolve(opts.script);
  opts.build = path.resolve(opts.build);
  const per = opts.processes * opts.threads;
  if (!Number.isInteger(opts.requests / per) || opts.requests <= 0) {
    process.stderr.write(`soak: --requests must be a positive multiple of ${per}\n`);
    process.exit(2);
  }
  return opts;
}

// The record's current_count (offset 48, 32 bits) read through a read-only attach.
function readCurrentCount(key) {
  const code = [
    'import ctypes, sys',
    'libc = ctypes.CDLL(None, use_errno=True)',
    'libc.shmat.restype = ctypes.c_void_p',
    'libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]',
    'libc.shmdt.argtypes = [ctypes.c_void_p]',
    'sid = libc.shmget(int(sys.argv[1]), 136, 0)',
    'assert sid >= 0, "no segment"',
    'addr = libc.shmat(sid, None, 0o10000)',
    'assert addr not in (None, ctypes.c_void_p(-1).value), "attach failed"',
    'print(ctypes.c_uint32.from_address(addr + 48).value)',
    'libc.shmdt(addr)',
  ].join('\n');
  const r = spawnSync('python3', ['-c', code, String(key)], { encoding: 'utf8' });
  if (r.error || r.status !== 0) return null;
  return Number(r.stdout.trim());
}

function residentKiB(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = /VmRSS:\s+(\d+)/.exec(status);
    return rss ? { rss: Number(rss[1]) } : null;
  } catch {
    return null;
  }
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const tvkhost = path.join(opts.build, 'engine/host/tvkhost');
  const extension = path.join(opts.build, 'extension/tarvek.so');
  for (const f of [tvkhost, extension, opts.script]) {
    if (!fs.existsSync(f)) throw new Error(`missing ${f}`);
  }
  const rounds = opts.requests / (opts.processes * opts.threads);
  const shmKey = 0x5e500000 + (process.pid & 0xffff);
  const removeIpc = () => {
    spawnSync('ipcrm', ['-M', String(shmKey)]);
    spawnSync('ipcrm', ['-S', String(shmKey)]);
  };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'php-soak-'));
  const cleanups = [() => fs.rmSync(dir, { recursive: true, force: true }), removeIpc];
  let agent;
  try {
    removeIpc();
    // The simulator only keeps the link up; the packs it decodes are not looked at.
    const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
    const simPort = await sim.start();
    cleanups.unshift(() => sim.stop());
    const udpPort = await freeUdpPort();
    writeConf(dir, phpConf({
      ...baseConf(simPort),
      net_udp_port: udpPort,
      shm_key: shmKey,
      active_stat_log_enabled: 'true',
      _log_interval: 0,
    }));
    agent = startAgent(['-t', '4'], agentEnv(dir), 24 * 3600 * 1000);
    agent.result.catch(() => {});
    cleanups.unshift(() => agent.child.kill('SIGKILL'));
    await waitFor(() => /\[KX635\]/.test(agent.output()), 15000, 'the agent\'s datagram socket')
      .catch((e) => { throw new Error(`${e.message}\n${agent.output()}`); });
    const hexKey = `0x${shmKey.toString(16).padStart(8, '0')}`;
    await waitFor(() => spawnSync('ipcs', ['-m'], { encoding: 'utf8' }).stdout.includes(hexKey), 15000,
      'the shared record');
    const currentBefore = readCurrentCount(shmKey);

    // The record's counts as the agent read them, summed over its 200 ms cycles.
    const counts = () => {
      let req = 0;
      let tps = 0;
      for (const m of agent.output().matchAll(/\[KX393-01\] (\d+) \d+ \d+ (\d+)/g)) {
        tps += Number(m[1]);
        req += Number(m[2]);
      }
      return { req, tps };
    };
    const base = counts();

    const ini = path.join(dir, 'php.ini');
    fs.writeFileSync(ini, `tarvek.net_udp_host = 127.0.0.1\ntarvek.net_udp_port = ${udpPort}\n` +
      `tarvek.shm_enabled = 1\ntarvek.shm_key = ${shmKey}\n`);
    const started = Date.now();
    const hosts = [];
    for (let i = 0; i < opts.processes; i++) {
      const child = spawn(tvkhost, ['--ext', extension, '--ini', ini, '--threads', String(opts.threads),
        '--requests', String(rounds), '--fakes', opts.fakes, opts.script], { stdio: ['ignore', 'pipe', 'pipe'] });
      const h = { child, pid: child.pid, out: '', err: '', atMark: null, last: null, most: 0, code: null };
      child.stdout.on('data', (d) => { h.out += d; });
      child.stderr.on('data', (d) => { h.err += d; });
      h.done = new Promise((resolve) => child.on('close', (code, signal) => {
        h.code = code === null ? signal : code;
        resolve();
      }));
      hosts.push(h);
    }
    // Resident memory every 50 ms while the hosts run.
    const sampler = setInterval(() => {
      const done = counts().req - base.req;
      for (const h of hosts) {
        if (h.code !== null) continue;
        const m = residentKiB(h.pid);
        if (!m) continue;
        h.last = { ...m, requests: done };
        h.most = Math.max(h.most, m.rss);
        if (!h.atMark && done >= opts.mark) h.atMark = { ...m, requests: done };
      }
    }, 50);
    await Promise.all(hosts.map((h) => h.done));
    clearInterval(sampler);
    const seconds = (Date.now() - started) / 1000;

    // The agent's last cycles: wait until both counts have reached N or stopped moving.
    let last = counts();
    for (let still = 0; still < 10;) {
      await new Promise((r) => setTimeout(r, 200));
      const now = counts();
      still = now.req === last.req && now.tps === last.tps ? still + 1 : 0;
      last = now;
      if (now.req - base.req >= opts.requests && now.tps - base.tps >= opts.requests) break;
    }
    await new Promise((r) => setTimeout(r, 400));
    const req = counts().req - base.req;
    const tps = counts().tps - base.tps;
    const currentAfter = readCurrentCount(shmKey);

    const leaks = [];
    const logs = [];
    for (const h of hosts) {
      for (const line of h.out.split('\n')) {
        if (line.startsWith('{"leak"')) leaks.push(line);
        else if (line.startsWith('{"log"')) logs.push(line);
      }
    }
    const mib = (kib) => (kib === null || kib === undefined ? 'n/a' : `${(kib / 1024).toFixed(1)} MiB`);
    const out = (s) => process.stdout.write(`${s}\n`);
    out(`soak: ${opts.requests} requests of ${path.relative(ROOT, opts.script)}: ${opts.processes} tvkhost` +
      ` x ${opts.threads} threads x ${rounds} rounds in ${seconds.toFixed(1)} s` +
      ` (${Math.round(opts.requests / seconds)} requests/s)`);
    out(`agent: req_count ${req}, tps_count ${tps} (expected ${opts.requests} each)`);
    out(`record: current_count ${currentBefore ?? 'n/a'} before, ${currentAfter ?? 'n/a'} after` +
      (currentBefore === null ? ' (not read: python3 missing or the segment not attachable)' : ''));
    out(`tvkhost: exit ${hosts.map((h) => h.code).join(' ')}; leak lines ${leaks.length}, error-log lines ${logs.length}`);
    hosts.forEach((h, i) => {
      out(`tvkhost ${i + 1} (pid ${h.pid}): resident ${mib(h.atMark?.rss)} at ${h.atMark?.requests ?? 'n/a'}` +
        ` requests, ${mib(h.last?.rss)} at ${h.last?.requests ?? 'n/a'} (last sample), at most ${mib(h.most)}`);
    });
    for (const line of [...leaks, ...logs].slice(0, 10)) out(`  ${line.slice(0, 300)}`);
    for (const h of hosts) if (h.err) out(`  stderr of ${h.pid}: ${h.err.slice(0, 300)}`);
    const ok = req === opts.requests && tps === opts.requests && leaks.length === 0 && logs.length === 0 &&
      hosts.every((h) => h.code === 0) && (currentBefore === null || currentAfter === currentBefore);
    out(ok ? 'soak: every check holds' : 'soak: FAILED');
    return ok ? 0 : 1;
  } finally {
    for (const fn of cleanups) {
      try {
        fn();
      } catch {
        // clean-up goes on
      }
    }
    if (agent) await agent.result.catch(() => {});
  }
}

main().then((code) => process.exit(code), (e) => {
  process.stderr.write(`soak: ${e.stack || e}\n`);
  process.exit(1);
});

#!/usr/bin/env node
'use strict';
// End-to-end benchmark of the PHP request road: the agent binary (application type 4) fed by the
// load generator over loopback UDP, reporting to the collector simulator in counting mode, beside
// a bare receiver (bench/bare_receiver: recvmmsg and a count, nothing else) fed the same way.
//
//   node bench/agent_e2e.js [--seconds S] [--rate R] [--ladder R1,R2,...] [--repeat N]
//
// Prints, for the rate R (15,000 requests/s by default), in two configurations of the agent (a
// URL pattern per service, and the default configuration without patterns): the agent's CPU per
// request, the bare receiver's, their ratio and the datagrams the kernel dropped on each socket
// (/proc/net/udp); then, for each rate of the ladder, the agent's drops, and the highest rate
// without a drop. The last line is the whole result as JSON. Figures are medians of --repeat runs.
// CPU is user and system time of the whole process over the load and the drain after it, so
// every datagram sent is paid for. Nothing is gated: on a small machine the agent, the load
// generator and the bare receiver share the cores, and the figures only tell how they compare.
//
// Uses build/release (agent, tools/loadgen/loadgen, bench/bare_receiver).

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { createCollector } = require('../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, baseConf, phpConf, writeConf, agentEnv, startAgent, waitLine, freeUdpPort,
} = require('../tests/e2e/agent_process');

const BUILD = path.join(ROOT, 'build/release');
const LOADGEN = path.join(BUILD, 'tools/loadgen/loadgen');
const BARE = path.join(BUILD, 'bench/bare_receiver');
const SERVICES = 10;
const STEPS = 9;
// The agent's default receive buffer (net_udp_read_bytes), asked of the bare receiver as well.
const RCVBUF = 2097152;
const TICKS_PER_SECOND = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout) || 100;

function parseArgs(argv) {
  const o = { seconds: 4, rate: 15000, ladder: [15000, 25000, 30000, 40000, 50000, 60000], repeat: 1 };
  for (let i = 0; i < argv.length; i++) {
    const v = argv[i + 1];
    switch (argv[i]) {
      case '--seconds': o.seconds = Number(v); i++; break;
      case '--rate': o.rate = Number(v); i++; break;
      case '--ladder': o.ladder = v ? v.split(',').map(Number) : []; i++; break;
      case '--repeat': o.repeat = Number(v); i++; break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// User and system CPU seconds of process `pid` and all its threads so far.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
}

// Datagrams the kernel dropped on the loopback UDP socket bound to `port` (the last column of
// /proc/net/udp), 0 when there is none.
function udpDrops(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  for (const line of fs.readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1)) {
    const cols = line.trim().split(/\s+/);
    if (cols.length > 12 && cols[1].endsWith(`:${hexPort}`)) return Number(cols[cols.length - 1]);
  }
  return 0;
}

// Waits until process `pid` has used no CPU for 300 ms (the drain after the load), 10 s at most.
async function settle(pid) {
  let last = cpuSeconds(pid);
  for (let waited = 0; waited < 10000; waited += 300) {
    await sleep(300);
    const now = cpuSeconds(pid);
    if (now - last < 0.005) return;
    last = now;
  }
}

// Runs the load generator against 127.0.0.1:`port`; resolves with its summary.
function loadgen(port, rate, seconds) {
  const args = ['--udp', `127.0.0.1:${port}`, '--rate', String(rate), '--duration', String(seconds),
    '--count', String(Math.ceil(rate * seconds)), '--services', String(SERVICES), '--steps', String(STEPS)];
  return new Promise((resolve, reject) => {
    const child = spawn(LOADGEN, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`loadgen exited with ${code}`));
      else resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

// One load of `rate` for `seconds` against the process `pid` reading `port`: its CPU per request
// (µs), the kernel's drops on the socket and the rate the load generator reached.
async function measure(pid, port, rate, seconds) {
  const cpu0 = cpuSeconds(pid);
  const drops0 = udpDrops(port);
  const sent = await loadgen(port, rate, seconds);
  await settle(pid);
  const cpu = cpuSeconds(pid) - cpu0;
  return {
    usPerRequest: (cpu * 1e6) / sent.transactions,
    drops: udpDrops(port) - drops0,
    sentRate: sent.rate,
    datagrams: sent.datagrams,
  };
}

// The agent (type 4) with its own home, reporting to `simPort`, reading a free UDP port.
async function startPhpAgent(simPort, extra, cleanups) {
  const port = await freeUdpPort();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'agent-bench-'));
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
  writeConf(home, phpConf({ ...baseConf(simPort), net_udp_port: port, ...extra }));
  const run = startAgent(['-t', '4'], agentEnv(home), 3600 * 1000);
  cleanups.push(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  await waitLine(run, /\[KX635\]/, 'the datagram socket');
  // Let the start settle (first connection, boot packs) before anything is measured.
  await sleep(1000);
  return { pid: run.child.pid, port };
}

async function startBare(cleanups) {
  const child = spawn(BARE, ['--rcvbuf', String(RCVBUF)], { stdio: ['pipe', 'pipe', 'inherit'] });
  cleanups.push(() => child.kill('SIGKILL'));
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve) => lines.once('line', resolve));
  return { pid: child.pid, port: JSON.parse(first).port };
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  for (const f of [LOADGEN, BARE]) {
    if (!fs.existsSync(f)) throw new Error(`${path.relative(ROOT, f)} is not built`);
  }
  const cleanups = [];
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, countOnly: true });
  const simPort = await sim.start();
  cleanups.push(() => sim.stop());
  const patterns = Array.from({ length: SERVICES }, (_, k) => `/svc/${k}/{id}`).join(',');
  const configs = [
    { name: 'URL patterns', conf: { trace_normalize_urls: patterns } },
    { name: 'default', conf: {} },
  ];
  const result = { rate: o.rate, seconds: o.seconds, steps: STEPS, configs: [], ladder: [] };
  try {
    const bare = await startBare(cleanups);
    for (const c of configs) {
      const agent = await startPhpAgent(simPort, c.conf, cleanups);
      const runs = [];
      for (let i = 0; i < o.repeat; i++) {
        const a = await measure(agent.pid, agent.port, o.rate, o.seconds);
        const b = await measure(bare.pid, bare.port, o.rate, o.seconds);
        runs.push({ agent: a, bare: b, ratio: a.usPerRequest / b.usPerRequest });
      }
      const pick = (f) => median(runs.map(f));
      const row = {
        config: c.name,
        agentUs: pick((r) => r.agent.usPerRequest),
        bareUs: pick((r) => r.bare.usPerRequest),
        ratio: pick((r) => r.ratio),
        agentDrops: pick((r) => r.agent.drops),
        bareDrops: pick((r) => r.bare.drops),
        sentRate: pick((r) => r.agent.sentRate),
      };
      result.configs.push(row);
      console.log(`${row.config.padEnd(13)} agent ${row.agentUs.toFixed(1)} µs/request, bare receiver ` +
        `${row.bareUs.toFixed(1)} µs/request, ratio ${row.ratio.toFixed(1)}; drops agent ${row.agentDrops}, ` +
        `bare ${row.bareDrops} (sent ${Math.round(row.sentRate)} requests/s)`);
    }
    if (o.ladder.length) {
      const agent = await startPhpAgent(simPort, configs[1].conf, cleanups);
      for (const rate of o.ladder) {
        const m = await measure(agent.pid, agent.port, rate, o.seconds);
        result.ladder.push({ rate, drops: m.drops, sentRate: m.sentRate, usPerRequest: m.usPerRequest });
        console.log(`rate ${String(rate).padStart(6)}: drops ${m.drops} of ${m.datagrams} datagrams ` +
          `(sent ${Math.round(m.sentRate)} requests/s, ${m.usPerRequest.toFixed(1)} µs/request)`);
        if (m.drops > 0) break;
      }
      const clean = result.ladder.filter((r) => r.drops === 0).map((r) => r.rate);
      result.lossFreeRate = clean.length ? Math.max(...clean) : 0;
      console.log(`highest rate without a drop: ${result.lossFreeRate} requests/s` +
        (result.ladder.every((r) => r.drops === 0) ? ' (the top of the ladder)' : ''));
    }
    const counts = new Promise((resolve) => sim.events.once('event', resolve));
    sim.command({ cmd: 'counts' });
    result.collector = await counts;
    console.log(JSON.stringify(result));
  } finally {
    for (const fn of cleanups.reverse()) await fn();
  }
}

main().catch((e) => {
  console.error(`agent_e2e: ${e.message}`);
  process.exit(1);
});

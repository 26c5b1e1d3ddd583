'use strict';
// The agent's diagnostics endpoint under hostile local clients: an endless chunked body, trickled
// header lines and a crowd of idle connections. The agent's memory and descriptors stay bounded,
// the endpoint answers again afterwards, and the collector link goes on as before.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { spawn } = require('node:child_process');
const { createCollector } = require('../../tools/collector-sim/collector_sim');
const {
  AGENT, ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, waitAgent,
} = require('./agent_process');

// The agent's descriptor limit: the idle crowd below is larger, so an endpoint that kept every
// connection would leave the collector link none.
const NOFILE = 160;
const IDLE = 200;
const MAX_CONNECTIONS = 8;       // the endpoint's connections at once
const REQUEST_TIMEOUT_MS = 5000;  // the endpoint's time for a whole request
const MiB = 1024 * 1024;

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function residentMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

const descriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// One request on a fresh connection: {status, body}, status 0 when the connection was closed
// without an answer or nothing came within `timeoutMs`.
function request(port, text, timeoutMs = BOUND_MS) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let raw = '';
    const done = () => {
      clearTimeout(timer);
      sock.destroy();
      const m = /^HTTP\/1\.[01] (\d{3})/.exec(raw);
      const end = raw.indexOf('\r\n\r\n');
      resolve({ status: m ? Number(m[1]) : 0, body: end < 0 ? '' : raw.slice(end + 4) });
    };
    const timer = setTimeout(done, timeoutMs);
    sock.on('connect', () => sock.write(text));
    sock.on('data', (d) => { raw += d; });
    sock.on('error', () => {});
    sock.on('close', done);
  });
}

const get = (port, target) =>
  request(port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);

// Sends a chunked body of up to `offered` bytes, as fast as the agent takes it, until the agent
// closes the connection or stops reading for a second: the bytes it took and its answer.
function chunkedFlood(port, offered) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const piece = Buffer.alloc(256 * 1024, '+');
    const chunk = Buffer.concat([Buffer.from(`${piece.length.toString(16)}\r\n`), piece,
      Buffer.from('\r\n')]);
    let raw = '';
    let ended = false;
    let stall;
    const finish = () => {
      if (ended) return;
      ended = true;
      clearTimeout(stall);
      const taken = sock.bytesWritten - sock.writableLength;
      sock.destroy();
      const m = /^HTTP\/1\.[01] (\d{3})/.exec(raw);
      resolve({ taken, status: m ? Number(m[1]) : 0 });
    };
    const pump = () => {
      clearTimeout(stall);
      while (!ended && sock.bytesWritten < offered) {
        if (!sock.write(chunk)) {
          stall = setTimeout(finish, 1000);
          return;
        }
      }
      finish();
    };
    sock.on('connect', () => {
      sock.write('POST /debug/pprof/symbol HTTP/1.1\r\nHost: 127.0.0.1\r\n' +
        'Transfer-Encoding: chunked\r\n\r\n');
      pump();
    });
    sock.on('drain', pump);
    sock.on('data', (d) => { raw += d; });
    sock.on('error', finish);
    sock.on('close', finish);
  });
}

// Sends a request line, then one header byte every 50 ms for up to `forMs`: the ms after which
// the agent closed the connection, or -1 when it never did. `connected` resolves once the
// request line is written.
function trickle(port, forMs) {
  let connected;
  const closed = new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const start = Date.now();
    let timer;
    connected = new Promise((r) => sock.on('connect', r));
    const finish = (closed) => {
      clearInterval(timer);
      sock.destroy();
      resolve(closed ? Date.now() - start : -1);
    };
    sock.on('connect', () => {
      sock.write('GET /debug/pprof/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
      timer = setInterval(() => {
        if (Date.now() - start > forMs) finish(false);
        else sock.write('x');
      }, 50);
    });
    sock.on('error', () => finish(true));
    sock.on('end', () => finish(true));
    sock.on('close', () => finish(true));
  });
  return Object.assign(closed, { connected });
}

test('the diagnostics endpoint stays bounded under hostile clients; the collector link goes on',
  { timeout: 5 * BOUND_MS }, async (t) => {
    const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
    let keyResets = 0;
    sim.events.on('event', (e) => { if (e.event === 'keyReset' && !e.refused) keyResets += 1; });
    const simPort = await sim.start();
    t.after(() => sim.stop());
    const port = await freePort();
    const home = makeHome(t, {
      ...baseConf(simPort),
      pprof_enabled: 'true',
      pprof_http_enabled: 'true',
      pprof_http_address: `127.0.0.1:${port}`,
    });
    const agent = spawn('sh', ['-c', `ulimit -n ${NOFILE} && exec "$0"`, AGENT],
      { env: agentEnv(home), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    agent.stdout.on('data', (d) => { stdout += d; });
    agent.stderr.on('data', (d) => { stdout += d; });
    t.after(() => agent.kill('SIGKILL'));
    const { pid } = agent;
    const run = { child: agent, output: () => stdout };
    const context = () => `agent output:\n${stdout.slice(-4000)}`;

    await waitAgent(run, () => keyResets >= 1, 'the first key exchange');
    await waitAgent(run, async () => (await get(port, '/debug/pprof/')).status === 200, 'the endpoint to answer');

    // An endless chunked body: refused after its first KiBs; the agent does not keep it.
    const flood = await chunkedFlood(port, 600 * MiB);
    assert.ok(flood.taken < 32 * MiB, `the agent took ${flood.taken} bytes of the body`);
    assert.ok([0, 400, 413].includes(flood.status), String(flood.status));
    assert.ok(residentMiB(pid) < 64, `resident ${residentMiB(pid)} MiB`);

    // Two connections trickle header lines: a request made meanwhile is answered before their
    // time is up, and the tricklers are closed when it is (long before they would stop).
    const tricklers = [trickle(port, 6 * REQUEST_TIMEOUT_MS), trickle(port, 6 * REQUEST_TIMEOUT_MS)];
    let tricklersClosed = 0;
    tricklers.forEach((x) => x.then(() => { tricklersClosed += 1; }));
    await Promise.all(tricklers.map((x) => x.connected));
    assert.equal((await get(port, '/debug/pprof/cmdline')).status, 200);
    assert.equal(tricklersClosed, 0, 'answered only once a trickler was closed');
    for (const closedAfter of await Promise.all(tricklers)) {
      assert.ok(closedAfter >= 0, 'a trickler was kept open');
    }

    // A crowd of idle connections: all but a few are closed at once, and the agent's
    // descriptors stay within its limit.
    const before = descriptors(pid);
    const idle = [];
    let idleClosed = 0;
    t.after(() => idle.forEach((s) => s.destroy()));
    const opened = Date.now();
    for (let i = 0; i < IDLE; i++) {
      const sock = net.connect(port, '127.0.0.1');
      sock.on('error', () => {});
      sock.on('close', () => { idleClosed += 1; });
      idle.push(sock);
    }
    await waitAgent(run, () => idleClosed >= IDLE - MAX_CONNECTIONS,
      `the idle connections beyond ${MAX_CONNECTIONS} closed`);
    // At once: the endpoint's own time for the served ones is not over yet.
    assert.ok(Date.now() - opened < REQUEST_TIMEOUT_MS, `closed after ${Date.now() - opened} ms`);
    // The connections served, one just accepted, and room for a file another task has open.
    const held = descriptors(pid) - before;
    assert.ok(held <= MAX_CONNECTIONS + 3, `the agent holds ${held} more descriptors`);

    // Meanwhile the collector drops the link: the agent opens a new one.
    const resetsBefore = keyResets;
    sim.command({ cmd: 'drop' });
    await waitAgent(run, () => keyResets > resetsBefore, 'a new key exchange');
    assert.doesNotMatch(stdout, /Too many open files/);

    // The served idle connections run out of time; the endpoint answers again.
    await waitAgent(run, () => idleClosed === IDLE, 'every idle connection closed');
    assert.equal((await get(port, '/debug/pprof/')).status, 200);
    assert.ok(residentMiB(pid) < 64, `resident ${residentMiB(pid)} MiB`);
    assert.equal(agent.exitCode, null, context());
  });

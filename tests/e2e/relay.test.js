'use strict';
// The agent in relay mode between the simulator's own agent-side client and the simulator: the
// relay answers the client's request from the access key, then carries the link; requests it must
// not serve are closed before it connects anywhere.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { createCollector } = require('../../tools/collector-sim/collector_sim');
const { AgentClient, recorder, relayRequest, i32, i64 } = require('../../tools/collector-sim/testlib/agent_client');
const { PARAM, PARAM_JSON } = require('../../tools/collector-sim/testlib/packs');
const {
  ACCESS_KEY, CLOSED_PORT, BOUND_MS, makeHome, writeConf, baseConf, agentEnv, startAgent, readLogs,
  waitAgent, freeTcpPort,
} = require('./agent_process');

// The secret of ACCESS_KEY: 00 01 .. 1f; its project code 1234.
const SECRET = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
const PCODE = 1234;
const LEVEL = 128;

// The simulator, and the agent in relay mode with the simulator's address on its allow-list;
// `conf` may be a function of the simulator's and the relay's ports.
async function start(t, conf = {}) {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: LEVEL, packdump: null });
  const log = recorder(sim);
  const simPort = await sim.start();
  t.after(() => sim.stop());
  const relayPort = await freeTcpPort();
  const written = {
    ...baseConf(CLOSED_PORT, LEVEL),
    fowarder_enabled: 'true',
    net_ipc_port: relayPort,
    fowarder_allowed_targets: ` 127.0.0.1:${simPort} `,
    ...(typeof conf === 'function' ? conf(simPort, relayPort) : conf),
  };
  const home = makeHome(t, written);
  const run = startAgent([], agentEnv(home), 10 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  const agentLog = () => run.output() + readLogs(home);
  const waitLog = (text, what = text) => waitAgent(run, () => agentLog().includes(text), what);
  await waitLog('Fowarder open TCP Listener :', 'the relay to listen');
  // Printed first, but on standard output, which may come later than the log file.
  await waitLog('[KX001-01-00] Start fowarder');
  return { sim, log, simPort, relayPort, agentLog, waitLog, run, home, conf: written };
}

function expectedAnswer(code) {
  const ip = Buffer.from('127.0.0.1');
  const inner = Buffer.concat([
    i64(PCODE),
    code === 147 ? Buffer.concat([Buffer.from([ip.length]), ip]) : Buffer.alloc(0),
    i32(SECRET.length), SECRET,
  ]);
  assert.equal(inner.length, code === 147 ? 8 + 10 + 4 + 32 : 8 + 4 + 32);
  return Buffer.concat([Buffer.from([40, code === 147 ? 146 : 145]), i32(inner.length), inner]);
}

// Sends `bytes` and collects what comes back until the other side closes.
function exchange(port, bytes, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let connected = false;
    let failure = null;
    const sock = net.connect(port, host, () => { connected = true; sock.write(bytes); });
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('the relay kept the link open')); }, BOUND_MS);
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', (e) => { failure = e; });
    sock.on('close', () => {
      clearTimeout(timer);
      if (!connected && failure) reject(failure);
      else resolve(Buffer.concat(chunks));
    });
  });
}

// Sends `bytes` and collects what comes back until `n` bytes came or the other side closed.
function firstBytes(port, bytes, n) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    const sock = net.connect(port, '127.0.0.1', () => sock.write(bytes));
    const done = () => {
      clearTimeout(timer);
      sock.destroy();
      resolve(Buffer.concat(chunks));
    };
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no answer and no close')); }, BOUND_MS);
    sock.on('data', (d) => {
      chunks.push(d);
      size += d.length;
      if (size >= n) done();
    });
    sock.on('error', () => {});
    sock.on('close', done);
  });
}

test('the relay answers from the key, then carries the key exchange and the packs', async (t) => {
  const { log, simPort, relayPort, agentLog, waitLog } = await start(t);
  const target = `127.0.0.1:${simPort}`;

  const c = new AgentClient({ port: relayPort, level: LEVEL, pcode: PCODE, secret: SECRET, relay: { target, key: ACCESS_KEY } });
  t.after(() => c.close());
  assert.deepEqual(await c.connect(), expectedAnswer(147));
  await log.take((l) => l.event === 'connect');
  const { frame: reply } = await c.keyExchange();
  assert.equal(reply.pcode, BigInt(PCODE));
  c.send(c.dataFrame(2, PARAM));
  const line = await log.take((l) => 'pack' in l);
  const { RecordsBytes, ...pack } = line.pack;
  assert.deepEqual(pack, PARAM_JSON);

  // Another request code: 145, without the address.
  const other = new AgentClient({ port: relayPort, level: LEVEL, pcode: PCODE, secret: SECRET, relay: { target, key: ACCESS_KEY, code: 1 } });
  t.after(() => other.close());
  assert.deepEqual(await other.connect(), expectedAnswer(1));

  await waitLog(`Connected to remote ${target}, pcode: ${PCODE}`);
  assert.ok(!agentLog().includes(ACCESS_KEY), 'the access key is in the log');
});

test('requests the relay refuses are closed before any connection', async (t) => {
  // The relay's own address is on the list too: the self check still turns it away.
  const { log, simPort, relayPort, agentLog, run } = await start(t, (sim, relay) => ({
    fowarder_allowed_targets: `127.0.0.1:${sim}, 127.0.0.1:${relay}`,
  }));
  const listed = `127.0.0.1:${simPort}`;
  const wrongKey = ACCESS_KEY.replace(/0$/, '1');
  const cases = [
    // The body length alone is past the bound.
    ['body length 1025', relayRequest({ target: listed, key: ACCESS_KEY, length: 1025 }),
      /\[KX130007\] Recover KX130018 invalid license key error\. /],
    // The simulator's own port under another name: the list is compared as text.
    ['target off the list', relayRequest({ target: `localhost:${simPort}`, key: ACCESS_KEY }),
      new RegExp(`\\[KX130020\\] target not allowed localhost:${simPort}`)],
    ['wrong key', relayRequest({ target: listed, key: wrongKey }),
      new RegExp(`\\[KX130021\\] access key refused, addr=${listed}`)],
    ['padded self address', relayRequest({ target: `  127.0.0.1:${relayPort} `, key: ACCESS_KEY }),
      new RegExp(`\\[KX130007-02\\] can't connect self   127\\.0\\.0\\.1:${relayPort} `)],
  ];
  for (const [name, bytes, logged] of cases) {
    assert.deepEqual(await exchange(relayPort, bytes), Buffer.alloc(0), name);
    await waitAgent(run, () => logged.test(agentLog()), name);
  }
  assert.deepEqual(log.lines.filter((l) => l.event === 'connect'), []);
  assert.ok(!agentLog().includes(wrongKey), 'the wrong key is in the log');
  assert.ok(!agentLog().includes(ACCESS_KEY), 'the access key is in the log');
});

test('net_ipc_host=127.0.0.2 is served there and not on 127.0.0.1', async (t) => {
  const relayPort = await freeTcpPort('127.0.0.2');
  const { simPort } = await start(t, { net_ipc_host: '127.0.0.2', net_ipc_port: relayPort });
  const c = new AgentClient({
    port: relayPort, host: '127.0.0.2', level: LEVEL, pcode: PCODE, secret: SECRET,
    relay: { target: `127.0.0.1:${simPort}`, key: ACCESS_KEY },
  });
  t.after(() => c.close());
  assert.deepEqual(await c.connect(), expectedAnswer(147));
  await assert.rejects(exchange(relayPort, Buffer.from([0])), /ECONNREFUSED/);
});

test('a changed allow-list or access key applies to the next client, without a restart', async (t) => {
  const { simPort, relayPort, agentLog, waitLog, run, home, conf } = await start(t, { fowarder_allowed_targets: '' });
  const target = `127.0.0.1:${simPort}`;
  const want = expectedAnswer(147);
  const ask = () => firstBytes(relayPort, relayRequest({ target, key: ACCESS_KEY }), want.length);
  // Asks until the answer is `expected`, while the agent picks up the rewritten file.
  const askUntil = (expected, what) => waitAgent(run, async () => (await ask()).equals(expected), what);

  assert.deepEqual(await ask(), Buffer.alloc(0));
  await waitLog(`[KX130020] target not allowed ${target}`);

  writeConf(home, { ...conf, fowarder_allowed_targets: target });
  await askUntil(want, 'the new allow-list');

  const otherKey = ACCESS_KEY.replace(/0$/, '1');
  writeConf(home, { ...conf, fowarder_allowed_targets: target, accesskey: otherKey });
  await askUntil(Buffer.alloc(0), 'the new access key');
  await waitLog(`[KX130021] access key refused, addr=${target}`);
  assert.ok(!agentLog().includes(ACCESS_KEY), 'the access key is in the log');
});

'use strict';
// The agent binary's OTLP server under configuration reloads: a port change (new port served, old
// refused, requests taken before the change still converted), a listen host of 127.0.0.2, the
// switch off and on again, and a second agent whose port is taken (one KXOTLP0102 line, then a
// port change starts it). A reload check runs every 3 s, so each change takes a few seconds.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { BOUND_MS, isRunning } = require('./agent_process');
const { missing, startOtlpAgent, waitAgent, waitAccepts } = require('./otlp_agent');
const {
  span, probeRequest, rawExport, exportRetrying, freeTcpPort, accepts,
} = require('./otlp_grpc');

const count = (text, re) => (text.match(new RegExp(re, 'g')) || []).length;

describe('reloads of the OTLP server', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { profiles: [], texts: [] };
  const cleanups = [];
  let agent;
  let conf = {};
  let next = 1;

  const profileOf = (n) => waitAgent(agent.run, () => seen.profiles.find((p) => p.Transaction.Mtid === BigInt(n)),
    `the profile of probe ${n}`);
  // One probe trace through host:port; resolves with its number once the profile arrived.
  const probe = async (host, port) => {
    const n = next++;
    const r = await exportRetrying(`${host}:${port}`, probeRequest(n));
    assert.equal(r.code, 0, r.details);
    await profileOf(n);
    return n;
  };
  // Rewrites the configuration with `more` on top.
  const reload = (more) => {
    conf = { ...conf, ...more };
    agent.reload(conf);
  };

  before(async () => {
    agent = await startOtlpAgent(seen, cleanups);
  });
  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (agent) await agent.run.result.catch(() => {});
  });

  test('a port change: the new port serves, the old refuses, requests taken before it are still converted', { timeout: 4 * BOUND_MS }, async () => {
    const oldPort = agent.port;
    await probe('127.0.0.1', oldPort);
    const newPort = await freeTcpPort();
    const before0 = count(agent.run.output(), 'KXOTLP0101');
    conf = { ...conf, otel_grpc_server_port: newPort };
    agent.reload(conf);
    // Traces of 20 waiting spans and their server span go to the old port from two senders,
    // until it stops taking them: all it took must become profiles, also what was still queued
    // when it restarted.
    const taken = [];
    const waiting = (n) => Array.from({ length: 20 }, (_, i) => ({
      traceId: `000000000000e2e0${BigInt(n).toString(16).padStart(16, '0')}`,
      spanId: (0xbb00000000000000n + BigInt(i)).toString(16), parentId: 'aa00000000000001',
      name: `step ${i}`, kind: 'internal', startMs: 1700000000001, endMs: 1700000000002,
    }));
    let open = true;
    const sender = async () => {
      while (open) {
        const n = next++;
        const r = await rawExport(`127.0.0.1:${oldPort}`, probeRequest(n, waiting(n).map(span)), { deadlineMs: 5000 });
        // A call that ran out of time on a busy machine may or may not have been taken: only a
        // refusal tells that the old server is gone.
        if (r.code === 0) taken.push(n);
        else if (r.code !== 4) open = false;
        await new Promise((res) => setTimeout(res, 20));
      }
    };
    await Promise.all([sender(), sender()]);
    await waitAgent(agent.run, () => count(agent.run.output(), 'KXOTLP0101') > before0, 'the old server\'s shutdown line');
    assert.ok(taken.length > 0);
    await waitAccepts(agent.run, '127.0.0.1', newPort);
    for (const n of taken) {
      const p = await profileOf(n);
      assert.equal(p.steps.length, 20);
    }

    assert.equal(await accepts('127.0.0.1', oldPort), false);
    await probe('127.0.0.1', newPort);
    agent.port = newPort;
  });

  test('listen host 127.0.0.2: served there, refused on 127.0.0.1', { timeout: 4 * BOUND_MS }, async () => {
    reload({ otel_grpc_server_listen_host: '127.0.0.2' });
    await waitAccepts(agent.run, '127.0.0.2', agent.port);
    assert.equal(await accepts('127.0.0.1', agent.port), false);
    assert.equal(await accepts('127.0.0.2', agent.port), true);
    await probe('127.0.0.2', agent.port);
  });

  test('the switch off stops the server, on again starts it', { timeout: 4 * BOUND_MS }, async () => {
    reload({ otel_grpc_server_enabled: 'false' });
    await waitAccepts(agent.run, '127.0.0.2', agent.port, false);
    reload({ otel_grpc_server_enabled: 'true' });
    await waitAccepts(agent.run, '127.0.0.2', agent.port);
    await probe('127.0.0.2', agent.port);
    assert.ok(isRunning(agent.run.child.pid));
  });
});

describe('a second agent on a port in use', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const cleanups = [];
  after(() => {
    for (const fn of cleanups.reverse()) fn();
  });

  test('logs KXOTLP0102 once and serves nothing; a later port change starts it', { timeout: 4 * BOUND_MS }, async () => {
    const first = await startOtlpAgent({ profiles: [], texts: [] }, cleanups);
    const seen = { profiles: [], texts: [] };
    const second = await startOtlpAgent(seen, cleanups, { otel_grpc_server_port: first.port }, { waitOpen: false });
    await waitAgent(second.run, () => /KXOTLP0102/.test(second.run.output()), 'KXOTLP0102');
    assert.match(second.run.output(), new RegExp(`KXOTLP0102[^\\n]*Already use tcp port ${first.port}`));
    // A reload that changes nothing (a comment added) does not try again: the reload task runs
    // the server's reaction to one load before it checks the file again, so a retry would be
    // logged before the port change below is taken. Each load prints its "[Config]" line (the
    // coded lines of a load are held back within the log interval).
    const loads = count(second.run.output(), '\\[Config\\]');
    second.reload({ '#': 'touched' });
    await waitAgent(second.run, () => count(second.run.output(), '\\[Config\\]') > loads, 'the load of the touched file');

    const port = await freeTcpPort();
    second.reload({ otel_grpc_server_port: port });
    await waitAccepts(second.run, '127.0.0.1', port);
    const r = await rawExport(`127.0.0.1:${port}`, probeRequest(77));
    assert.equal(r.code, 0, r.details);
    await waitAgent(second.run, () => seen.profiles.some((p) => p.Transaction.Mtid === 77n), 'the profile through the new port');
    assert.equal(count(second.run.output(), 'KXOTLP0102'), 1);
    assert.ok(isRunning(first.run.child.pid) && isRunning(second.run.child.pid));
  });
});

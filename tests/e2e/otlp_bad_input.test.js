'use strict';
// Bad input through the agent binary's real OTLP server: garbage bytes, requests over the size
// bound (plain, and a gzip bomb), spans with ids of the wrong length or all zero, deep parent
// chains, cycles, children whose server span never comes, and a full queue. After each the server
// still converts a probe trace, and the agent stays under a memory ceiling.
//
// The agent runs with a trace queue of 2 requests, a span collector of 1000 trees and a log
// interval of 1 s; queue sizes and the collector bound take effect at the first reload, which the
// setup forces with a gzip change.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { BOUND_MS, waitAgent, isRunning } = require('./agent_process');
const { missing, startOtlpAgent, waitRestarted, plain } = require('./otlp_agent');
const {
  span, traceRequest, probeRequest, rawExport, exportRetrying, bombBody,
} = require('./otlp_grpc');
const { textHash } = require('./php_host');

// The agent's resident memory may not pass this, whatever it was sent.
const RSS_CEILING_MB = 300;
const T0 = 1700000000000;

const hex = (n, bytes) => BigInt(n).toString(16).padStart(bytes * 2, '0');

function rssMb(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) / 1024;
}

describe('bad input through the agent\'s OTLP server', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { profiles: [], texts: [] };
  const cleanups = [];
  let agent;
  let address;
  let next = 1;
  let peakMb = 0;

  const profileOf = (pred, what) => waitAgent(agent.run, () => seen.profiles.find(pred), what);
  const byMtid = (n) => (p) => p.Transaction.Mtid === BigInt(n);
  // A probe trace goes through and becomes a profile: the server serves on.
  const servesOn = async () => {
    const n = next++;
    const r = await exportRetrying(address, probeRequest(n));
    assert.equal(r.code, 0, r.details);
    await profileOf(byMtid(n), `the profile of probe ${n}`);
    peakMb = Math.max(peakMb, rssMb(agent.run.child.pid));
    assert.ok(peakMb < RSS_CEILING_MB, `resident memory ${peakMb.toFixed(0)} MB`);
  };
  // A server span of trace `traceId` ending a request, its route telling the test apart.
  const server = (traceId, route, more = {}) => span({
    traceId, spanId: 'aa00000000000001', name: `GET ${route}`, kind: 'server', startMs: T0, endMs: T0 + 100,
    ...more, attributes: { 'http.route': route, ...more.attributes },
  });

  before(async () => {
    const conf = {
      otel_trace_queue_size: 2, otel_span_collector_max: 1000, _log_interval: 1,
      otel_grpc_server_gzip_enabled: 'false',
      // Room in a profile for every step a transaction can take out of the span tree.
      profile_step_normal_count: 2000, profile_step_heavy_count: 2000, profile_step_max_count: 2000,
    };
    agent = await startOtlpAgent(seen, cleanups, conf);
    address = `127.0.0.1:${agent.port}`;
    const from = agent.run.output().length;
    agent.reload({ ...conf, otel_grpc_server_gzip_enabled: 'true' });
    await waitRestarted(agent, from);
    await servesOn();
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (agent) await agent.run.result.catch(() => {});
  });

  test('garbage bytes: an error status', { timeout: 4 * BOUND_MS }, async () => {
    const garbage = Buffer.from([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02]);
    const r = await rawExport(address, garbage);
    assert.notEqual(r.code, 0);
    // A field of the wrong wire type inside a span.
    const r2 = await rawExport(address, Buffer.from([0x0a, 0x04, 0x12, 0x02, 0x12, 0x05]));
    assert.notEqual(r2.code, 0);
    await servesOn();
  });

  test('over the size bound, plain and as a gzip bomb: RESOURCE_EXHAUSTED (8)', { timeout: 4 * BOUND_MS }, async () => {
    const big = traceRequest([server(hex(0xb16, 16), '/big', { attributes: { blob: 'x'.repeat(5 << 20) } })]);
    const plainCall = await rawExport(address, big);
    assert.equal(plainCall.code, 8, plainCall.details);
    const bomb = await rawExport(address, bombBody(64 << 20), { gzip: true, deadlineMs: BOUND_MS });
    assert.equal(bomb.code, 8, bomb.details);
    await servesOn();
  });

  test('ids of the wrong length are dropped and counted; an all-zero trace id still makes its transaction', { timeout: 4 * BOUND_MS }, async () => {
    const n = next++;
    const good = `000000000000e2e0${hex(n, 8)}`;
    const spans = [
      server(hex(1, 15), '/bad-trace-id'),
      server(good, '/bad-span-id', { spanId: 'aa000000000001' }),
      span({ traceId: good, spanId: 'bb00000000000001', parentId: 'aa0001', startMs: T0 + 1, endMs: T0 + 2 }),
      server(hex(0, 16), '/zero-trace-id'),
      span({ traceId: hex(0, 16), spanId: 'bb00000000000002', parentId: 'aa00000000000001', startMs: T0 + 1, endMs: T0 + 2 }),
      server(good, '/good'),
    ];
    const r = await exportRetrying(address, traceRequest(spans));
    assert.equal(r.code, 0, r.details);

    const goodProfile = await profileOf(byMtid(n), 'the profile of the good server span');
    assert.equal(goodProfile.steps.length, 0);
    const zero = await profileOf((p) => p.Transaction.Service === textHash('/zero-trace-id'), 'the zero trace id profile');
    assert.equal(zero.Transaction.Mtid, 0n);
    assert.equal(plain(zero.Transaction.Fields.get('x-trace-id')), '');
    assert.equal(zero.steps.length, 0);
    // The three spans of a wrong id length (the child of the zero trace id may count too).
    const badIds = () => (agent.run.output().match(/KXOTLP0112[^\n]*spans with bad ids \d+/g) || [])
      .reduce((a, l) => a + Number(/spans with bad ids (\d+)/.exec(l)[1]), 0);
    await waitAgent(agent.run, () => badIds() >= 3, 'the drop line of the bad ids');
    for (const route of ['/bad-trace-id', '/bad-span-id']) {
      assert.ok(!seen.profiles.some((p) => p.Transaction.Service === textHash(route)), route);
    }
    await servesOn();
  });

  test('a parent chain: 2000 deep becomes 1024 nested steps; 100000 deep over four requests is survived', { timeout: 4 * BOUND_MS }, async () => {
    const chain = (traceId, depth, from = 0) => Array.from({ length: depth }, (_, i) => span({
      traceId, spanId: hex(0xc000000 + from + i + 1, 8),
      parentId: from + i === 0 ? 'aa00000000000001' : hex(0xc000000 + from + i, 8),
      name: 'hop', startMs: T0 + 1, endMs: T0 + 2,
    }));
    const n = next++;
    const shallow = `000000000000e2e0${hex(n, 8)}`;
    const r = await exportRetrying(address, traceRequest([...chain(shallow, 2000), server(shallow, '/chain')]));
    assert.equal(r.code, 0, r.details);
    const p = await profileOf(byMtid(n), 'the profile of the 2000-deep chain');
    assert.equal(p.steps.length, 1024);
    p.steps.forEach((s, i) => {
      assert.equal(s.Index, i * 10);
      assert.equal(s.Parent, i === 0 ? -1 : (i - 1) * 10);
    });

    const m = next++;
    const deep = `000000000000e2e0${hex(m, 8)}`;
    for (let chunk = 0; chunk < 4; chunk++) {
      const rq = await exportRetrying(address, traceRequest(chain(deep, 25000, chunk * 25000)), { deadlineMs: BOUND_MS });
      assert.equal(rq.code, 0, rq.details);
    }
    const rs = await exportRetrying(address, traceRequest([server(deep, '/deep-chain')]));
    assert.equal(rs.code, 0, rs.details);
    const d = await profileOf(byMtid(m), 'the profile of the 100000-deep chain');
    assert.ok(d.steps.length <= 1024);
    await servesOn();
  });

  test('cycles are never walked: their server span gets no steps', { timeout: 4 * BOUND_MS }, async () => {
    const n = next++;
    const traceId = `000000000000e2e0${hex(n, 8)}`;
    // Outside the server span's time, so that no cycle member is adopted by its window.
    const at = { startMs: T0 + 500, endMs: T0 + 501 };
    const spans = [
      span({ traceId, spanId: 'cc00000000000001', parentId: 'cc00000000000002', ...at }),
      span({ traceId, spanId: 'cc00000000000002', parentId: 'cc00000000000001', ...at }),
      span({ traceId, spanId: 'cc00000000000003', parentId: 'cc00000000000003', ...at }),
      server(traceId, '/cycle'),
    ];
    const r = await exportRetrying(address, traceRequest(spans));
    assert.equal(r.code, 0, r.details);
    const p = await profileOf(byMtid(n), 'the profile next to the cycles');
    assert.equal(p.steps.length, 0);
    await servesOn();
  });

  test('children whose server span never comes: the collector keeps its bound and reports what it dropped', { timeout: 4 * BOUND_MS }, async () => {
    for (let req = 0; req < 10; req++) {
      const spans = [];
      for (let t = 0; t < 500; t++) {
        const traceId = `00000000000000d0${hex(req * 500 + t + 1, 8)}`;
        for (let c = 0; c < 3; c++) {
          spans.push(span({
            traceId, spanId: hex(0xd00 + c, 8), parentId: 'ee00000000000001', startMs: T0 + 1, endMs: T0 + 2,
          }));
        }
      }
      const r = await exportRetrying(address, traceRequest(spans));
      assert.equal(r.code, 0, r.details);
    }
    await waitAgent(agent.run, () => /KXOTLP0112[^\n]*span collector dropped: trees [1-9]/.test(agent.run.output()),
      'the span collector\'s drop line');
    await servesOn();
  });

  test('a full queue answers UNAVAILABLE (14) and the refusals are counted in a log line', { timeout: 4 * BOUND_MS }, async () => {
    const bulky = (k) => traceRequest(Array.from({ length: 3000 }, (_, i) => span({
      traceId: `00000000000000f0${hex(k, 8)}`, spanId: hex(i + 1, 8), parentId: 'ee00000000000001',
      startMs: T0 + 1, endMs: T0 + 2, attributes: { 'db.statement': `SELECT ${i}` },
    })));
    // Waves of 8 calls at once against a queue of 2 requests: what finds the queue full is refused.
    const codes = [];
    for (let wave = 0; wave < 5; wave++) {
      const bodies = Array.from({ length: 8 }, (_, k) => bulky(wave * 8 + k + 1));
      const results = await Promise.all(bodies.map((b) => rawExport(address, b, { deadlineMs: BOUND_MS })));
      codes.push(...results.map((r) => r.code));
    }
    assert.ok(codes.includes(14), `codes ${codes}`);
    assert.ok(codes.every((c) => c === 0 || c === 14), `codes ${codes}`);
    const refused = codes.filter((c) => c === 14).length;
    await waitAgent(agent.run, () => {
      const lines = agent.run.output().match(/KXOTLP0111[^\n]*requests refused: trace (\d+)/g) || [];
      return lines.reduce((a, l) => a + Number(/trace (\d+)/.exec(l)[1]), 0) >= refused;
    }, `KXOTLP0111 lines counting ${refused} refusals`);
    await servesOn();
    assert.ok(isRunning(agent.run.child.pid));
    process.stdout.write(`# peak resident memory of the agent: ${peakMb.toFixed(0)} MB (ceiling ${RSS_CEILING_MB} MB)\n`);
  });
});

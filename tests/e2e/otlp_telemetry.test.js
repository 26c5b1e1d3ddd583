'use strict';
// Metrics and logs end to end: the OpenTelemetry JS SDK's gRPC metrics and logs exporters
// (otlp_telemetry.js) send to the agent binary in OTLP mode with its metrics and logs services on,
// and the collector simulator receives open-metrics packs (or, with otel_metric_openmx_enabled off,
// one log-sink pack per data point inside a zip pack) and the log records as log-sink packs inside
// zip packs.

const os = require('node:os');
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { BOUND_MS, waitAgent } = require('./agent_process');
const { probeRequest, exportRetrying } = require('./otlp_grpc');
const {
  exportMetrics, exportLogs, LOG_TRACE_ID, LOG_SPAN_ID, LOG_FILE, LOG_BODIES,
} = require('./otlp_telemetry');
const { missing, startOtlpAgent } = require('./otlp_agent');

const OPEN_MX = 0x1603;
const OPEN_MX_HELP = 0x1604;
const LOG_SINK = 0x170a;
const ONAME = 'e2e-shop';
const SWITCHES = {
  otel_metric_server_enabled: 'true',
  otel_log_server_enabled: 'true',
  'tarvek.oname': ONAME,
  // Batches of log packs leave half a second after their last pack.
  max_wait_time: 500,
};

// Every pack the simulator receives, zip packs opened: into `seen.packs`, each marked with whether
// it came inside a zip pack.
function collect(seen) {
  return (pack, zip) => seen.packs.push({ ...pack, inZip: zip !== null });
}

const labelsOf = (sample) => sample.labels.map((l) => [l.Key, l.Value]);

// The buckets an exponential point gives: every bucket's upper bound (min as the factor when above
// 0), equal bounds added together, ascending, as running totals with the bound in two decimals.
function exponentialBuckets(p) {
  const factor = p.min > 0 ? p.min : 1;
  const counts = new Map();
  const add = (index, n) => {
    const bound = factor * 2 ** (index * 2 ** -p.scale);
    counts.set(bound, (counts.get(bound) || 0) + n);
  };
  p.counts.forEach((n, k) => add(p.offset + k, n));
  p.negativeCounts.forEach((n, k) => add(p.negativeOffset - k - 1, n));
  let total = 0;
  return [...counts.keys()].sort((a, b) => a - b).map((b) => {
    total += counts.get(b);
    return [b.toFixed(2), total];
  });
}

describe('OTLP metrics and logs through the agent', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const cleanups = [];
  const agents = {};

  before(async () => {
    await Promise.all([true, false].map(async (openmx) => {
      const seen = { profiles: [], texts: [], packs: [] };
      const agent = await startOtlpAgent(seen, cleanups, {
        ...SWITCHES, otel_metric_openmx_enabled: String(openmx),
      }, { onPack: collect(seen) });
      agents[openmx] = { ...agent, seen };
    }));
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    for (const a of Object.values(agents)) await a.run.result.catch(() => {});
  });

  test('one export gives one pair of open-metrics packs with every kind converted', { timeout: 4 * BOUND_MS }, async () => {
    const { seen, port, run } = agents[true];
    const out = await exportMetrics({ port });
    assert.equal(out.result.code, 0, JSON.stringify(out.result));
    const helps = await waitAgent(run, () => {
      const list = seen.packs.filter((p) => p.type === OPEN_MX_HELP);
      return list.length > 0 && list;
    }, 'the help pack');
    const samplePacks = await waitAgent(run, () => {
      const list = seen.packs.filter((p) => p.type === OPEN_MX);
      return list.length > 0 && list;
    }, 'the sample pack');
    // A second pair, which must not come, would leave ahead of what the agent sends for a later
    // export: the profile of a trace.
    const probe = await exportRetrying(`127.0.0.1:${port}`, probeRequest(1));
    assert.equal(probe.code, 0, probe.details);
    await waitAgent(run, () => seen.profiles.some((p) => p.Transaction.Mtid === 1n), 'the profile of the later trace');
    assert.equal(seen.packs.filter((p) => p.type === OPEN_MX_HELP).length, 1);
    assert.equal(seen.packs.filter((p) => p.type === OPEN_MX).length, 1);

    const types = Object.fromEntries(helps[0].records.map((h) => [h.Metric, h.property.type]));
    assert.deepEqual(types, {
      'e2e.requests': 'counter', 'e2e.temperature': 'gauge', 'e2e.latency': 'histogram', 'e2e.size': 'histogram',
    });
    const help = helps[0].records.find((h) => h.Metric === 'e2e.latency');
    assert.deepEqual(help.property, { help: 'latency in ms', type: 'histogram' });

    const samples = samplePacks[0].records;
    const defaults = [['oname', ONAME], ['hostname', os.hostname()]];
    for (const s of samples) {
      assert.equal(s.timestamp % 1000, 0, `${s.Metric} at ${s.timestamp}: not on a whole second`);
      assert.deepEqual(labelsOf(s).slice(-2), defaults, s.Metric);
    }
    const of = (prefix) => samples.filter((s) => s.Metric.startsWith(prefix))
      .map((s) => [s.Metric, labelsOf(s).slice(0, -2), s.val]);

    assert.deepEqual(of('e2e.requests'), [['e2e.requests', [['route', '/a']], 5]]);
    assert.deepEqual(of('e2e.temperature'), [['e2e.temperature', [['room', 'lab']], 21.5]]);
    const svc = ['svc', 'shop'];
    assert.deepEqual(of('e2e.latency'), [
      ['e2e.latency_max', [svc], 500],
      ['e2e.latency_min', [svc], 5],
      ['e2e.latency_sum', [svc], 555],
      ['e2e.latency_count', [svc], 3],
      ['e2e.latency_bucket', [svc, ['le', '10']], 1],
      ['e2e.latency_bucket', [svc, ['le', '100']], 2],
      ['e2e.latency_bucket', [svc, ['le', '+Inf']], 3],
    ]);
    const p = out.exponential;
    assert.ok(p && p.count === 4, JSON.stringify(p));
    assert.deepEqual(of('e2e.size'), [
      ...exponentialBuckets(p).map(([le, total]) => ['e2e.size_bucket', [svc, ['le', le]], total]),
      ['e2e.size_bucket', [svc, ['le', '+Inf']], p.count],
      ['e2e.size_count', [svc], p.count],
      ['e2e.size_sum', [svc], p.sum],
    ]);
  });

  test('with open metrics off each point leaves as a log-sink pack, and the two packs are empty', { timeout: 4 * BOUND_MS }, async () => {
    const { seen, port, run } = agents[false];
    const out = await exportMetrics({ port });
    assert.equal(out.result.code, 0, JSON.stringify(out.result));
    const logs = await waitAgent(run, () => {
      const list = seen.packs.filter((x) => x.type === LOG_SINK && x.Category.startsWith('e2e.'));
      return list.length >= 4 && list;
    }, 'the four log-sink packs');
    assert.ok(logs.every((l) => l.inZip), 'log-sink packs outside a zip pack');
    const byName = Object.fromEntries(logs.map((l) => [l.Category, l]));
    assert.deepEqual(byName['e2e.requests'].Tags, { type: 'Sum', route: '/a', oname: ONAME });
    assert.deepEqual(byName['e2e.requests'].Fields, { 'value.i': 5 });
    assert.deepEqual(byName['e2e.temperature'].Tags, { type: 'Gauge', room: 'lab', oname: ONAME });
    assert.deepEqual(byName['e2e.temperature'].Fields, { 'value.i': 21.5 });
    assert.deepEqual(byName['e2e.latency'].Tags, { type: 'Histogram', svc: 'shop', oname: ONAME });
    assert.deepEqual(byName['e2e.latency'].Fields, { 'max.i': 500, 'min.i': 5, 'sum.i': 555 });
    assert.deepEqual(byName['e2e.size'].Tags, { type: 'ExponentialHistogram', svc: 'shop', oname: ONAME });
    assert.deepEqual(byName['e2e.size'].Fields, {
      'negative_bucket_count.i': [],
      'positive_bucket_count.i': out.exponential.counts.map(String),
    });
    for (const type of [OPEN_MX_HELP, OPEN_MX]) {
      const packs = await waitAgent(run, () => {
        const list = seen.packs.filter((x) => x.type === type);
        return list.length > 0 && list;
      }, `pack ${type}`);
      assert.deepEqual(packs.map((x) => x.records), [[]]);
    }
  });

  test('log records leave as log-sink packs of their span, in order', { timeout: 3 * BOUND_MS }, async () => {
    const { seen, port, run } = agents[true];
    const out = await exportLogs({ port });
    assert.deepEqual(out.results.map((r) => r.code), [0], JSON.stringify(out.results));
    const logs = await waitAgent(run, () => {
      const list = seen.packs.filter((x) => x.type === LOG_SINK && x.Category === 'otel_log');
      return list.length >= LOG_BODIES.length && list;
    }, 'the log packs');
    assert.equal(logs.length, LOG_BODIES.length);
    assert.ok(logs.every((l) => l.inZip), 'log-sink packs outside a zip pack');
    logs.forEach((l, i) => {
      assert.deepEqual(Object.keys(l.Tags), ['log.file.name', 'file', 'traceID', 'spanID', 'oname']);
      assert.deepEqual(l.Tags, {
        'log.file.name': LOG_FILE, file: LOG_FILE, traceID: LOG_TRACE_ID, spanID: LOG_SPAN_ID, oname: ONAME,
      });
      assert.equal(l.Content, LOG_BODIES[i].text);
      assert.equal(l.Time, 1700000000250);
      assert.equal(l.Line, 0);
    });
  });
});

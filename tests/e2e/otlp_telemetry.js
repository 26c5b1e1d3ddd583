'use strict';
// Metrics and log clients on the OpenTelemetry JS SDK and its gRPC metrics and logs exporters (the
// pinned packages in tools/node_modules), for the OTLP end-to-end tests.
//
// exportMetrics(options): one export request of four instruments, collected by hand so that each
// call is exactly one request:
//   "e2e.requests"     counter, 5 with {route: "/a"}                     -> a cumulative sum
//   "e2e.temperature"  observable gauge, 21.5 with {room: "lab"}        -> a gauge
//   "e2e.latency"      histogram, boundaries [10, 100], 5, 50 and 500   -> an explicit histogram
//                      with {svc: "shop"}
//   "e2e.size"         histogram through an exponential View, 1, 2, 3 and 4 with {svc: "shop"}
// Resolves with the export's result code and the exponential point as the SDK made it (scale,
// positive offset and counts, min, sum, count), so a test can work out the buckets it expects.
//
// exportLogs(options): one export request of three records emitted inside a span (fixed trace and
// span ids): a text body, a map body and a byte body, each with the attribute "log.file.name".
//
// As a program: node otlp_telemetry.js metrics|logs '{"port":4317}' prints the result as one
// JSON line and exits 0 when the export succeeded.

const path = require('node:path');
const { BOUND_MS } = require('./agent_process');

const MODULES = path.resolve(__dirname, '..', '..', 'tools', 'node_modules');
const load = (name) => require(path.join(MODULES, name));
const api = load('@opentelemetry/api');
const { resourceFromAttributes } = load('@opentelemetry/resources');
const { MeterProvider, MetricReader, AggregationType } = load('@opentelemetry/sdk-metrics');
const { OTLPMetricExporter } = load('@opentelemetry/exporter-metrics-otlp-grpc');
const { LoggerProvider, BatchLogRecordProcessor } = load('@opentelemetry/sdk-logs');
const { OTLPLogExporter } = load('@opentelemetry/exporter-logs-otlp-grpc');

const HISTOGRAM_BOUNDS = [10, 100];
const HISTOGRAM_VALUES = [5, 50, 500];
const EXPONENTIAL_VALUES = [1, 2, 3, 4];
const LOG_TRACE_ID = '4bf92f3577b34da6a3ce929d0e0e4736';
const LOG_SPAN_ID = '00f067aa0ba902b7';
const LOG_FILE = '/var/log/shop/app.log';
// The bodies in emit order, with the text each one becomes.
const LOG_BODIES = [
  { body: 'order 7 paid', text: 'order 7 paid' },
  { body: { b: 1, a: 'x<y' }, text: '{"a":"x\\u003cy","b":1}' },
  { body: new Uint8Array([1, 2]), text: 'AQI=' },
];

// A reader that collects only when asked.
class OnDemandReader extends MetricReader {
  async onForceFlush() {}
  async onShutdown() {}
}

// A point's values as plain numbers (the SDK keeps some as objects).
function exponentialPoint(metrics) {
  for (const scope of metrics.scopeMetrics) {
    for (const m of scope.metrics) {
      if (m.descriptor.name !== 'e2e.size') continue;
      const v = m.dataPoints[0].value;
      return {
        scale: v.scale,
        offset: v.positive.offset,
        counts: [...v.positive.bucketCounts],
        negativeOffset: v.negative.offset,
        negativeCounts: [...v.negative.bucketCounts],
        zeroCount: v.zeroCount,
        min: v.min,
        max: v.max,
        sum: v.sum,
        count: v.count,
      };
    }
  }
  return null;
}

function exportOnce(exporter, data) {
  return new Promise((resolve) => {
    exporter.export(data, (result) => resolve({
      code: result.code,
      error: result.error ? String(result.error.message || result.error) : undefined,
    }));
  });
}

// Options: port, host ('127.0.0.1'), timeoutMillis (BOUND_MS).
async function exportMetrics(options) {
  const { port, host = '127.0.0.1', timeoutMillis = BOUND_MS } = options;
  const reader = new OnDemandReader();
  const provider = new MeterProvider({
    resource: resourceFromAttributes({ 'service.name': 'shop' }),
    readers: [reader],
    views: [
      {
        instrumentName: 'e2e.latency',
        aggregation: {
          type: AggregationType.EXPLICIT_BUCKET_HISTOGRAM,
          options: { boundaries: HISTOGRAM_BOUNDS },
        },
      },
      {
        instrumentName: 'e2e.size',
        aggregation: { type: AggregationType.EXPONENTIAL_HISTOGRAM, options: { maxSize: 160 } },
      },
    ],
  });
  const meter = provider.getMeter('otlp-e2e', '1.0.0');
  meter.createCounter('e2e.requests', { description: 'requests served' }).add(5, { route: '/a' });
  meter.createObservableGauge('e2e.temperature', { description: 'room temperature' })
    .addCallback((result) => result.observe(21.5, { room: 'lab' }));
  const latency = meter.createHistogram('e2e.latency', { description: 'latency in ms' });
  for (const v of HISTOGRAM_VALUES) latency.record(v, { svc: 'shop' });
  const size = meter.createHistogram('e2e.size', { description: 'sizes' });
  for (const v of EXPONENTIAL_VALUES) size.record(v, { svc: 'shop' });

  const { resourceMetrics, errors } = await reader.collect();
  if (errors.length > 0) throw new Error(`collect: ${errors.join(', ')}`);
  const exporter = new OTLPMetricExporter({ url: `http://${host}:${port}`, timeoutMillis });
  try {
    const result = await exportOnce(exporter, resourceMetrics);
    return { result, exponential: exponentialPoint(resourceMetrics) };
  } finally {
    await exporter.shutdown();
    await provider.shutdown().catch(() => {});
  }
}

// Options: port, host ('127.0.0.1'), timeoutMillis (BOUND_MS).
async function exportLogs(options) {
  const { port, host = '127.0.0.1', timeoutMillis = BOUND_MS } = options;
  const exporter = new OTLPLogExporter({ url: `http://${host}:${port}`, timeoutMillis });
  const results = [];
  const recording = {
    export(records, done) {
      exporter.export(records, (result) => {
        results.push({
          code: result.code,
          error: result.error ? String(result.error.message || result.error) : undefined,
        });
        done(result);
      });
    },
    shutdown() { return exporter.shutdown(); },
    forceFlush() { return Promise.resolve(); },
  };
  // One request for all three records: a batch processor flushed once.
  const provider = new LoggerProvider({
    resource: resourceFromAttributes({ 'service.name': 'shop' }),
    processors: [new BatchLogRecordProcessor(recording, { scheduledDelayMillis: 60000 })],
  });
  const logger = provider.getLogger('otlp-e2e', '1.0.0');
  const inSpan = api.trace.setSpanContext(api.ROOT_CONTEXT, {
    traceId: LOG_TRACE_ID, spanId: LOG_SPAN_ID, traceFlags: api.TraceFlags.SAMPLED,
  });
  const time = [1700000000, 250000000];
  for (const { body } of LOG_BODIES) {
    logger.emit({
      body, timestamp: time, context: inSpan, attributes: { 'log.file.name': LOG_FILE },
    });
  }
  try {
    await provider.forceFlush();
  } finally {
    await provider.shutdown();
  }
  return { results };
}

module.exports = {
  exportMetrics, exportLogs, HISTOGRAM_BOUNDS, HISTOGRAM_VALUES, EXPONENTIAL_VALUES, LOG_TRACE_ID,
  LOG_SPAN_ID, LOG_FILE, LOG_BODIES,
};

if (require.main === module) {
  const kind = process.argv[2];
  const options = JSON.parse(process.argv[3] || '{}');
  const run = kind === 'logs' ? exportLogs : exportMetrics;
  run(options).then((out) => {
    process.stdout.write(`${JSON.stringify(out)}\n`);
    const codes = kind === 'logs' ? out.results.map((r) => r.code) : [out.result.code];
    process.exitCode = codes.length > 0 && codes.every((c) => c === 0) ? 0 : 1;
  }, (e) => {
    process.stderr.write(`${e.stack || e}\n`);
    process.exitCode = 2;
  });
}

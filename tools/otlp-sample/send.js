'use strict';
// Sends one request's telemetry to an OTLP gRPC receiver, as an instrumented web shop would:
// - its trace: a server span "POST /shop/checkout" with a database query, a remote HTTP call that
//   answers 503 and an internal "render cart" step as its children, timed from now, with fresh
//   random ids (the agent in OTLP mode makes one transaction of it, with three steps);
// - a log record written inside the server span;
// - the shop's metrics: a counter of checkouts and a histogram of checkout times.
//
//   node tools/otlp-sample/send.js <port> [host]      (host 127.0.0.1 by default)
// Prints the trace id; exits 1 when the receiver did not take an export.

const path = require('node:path');

const MODULES = path.resolve(__dirname, '..', 'node_modules');
const load = (name) => require(path.join(MODULES, name));
const api = load('@opentelemetry/api');
const { BasicTracerProvider, SimpleSpanProcessor } = load('@opentelemetry/sdk-trace-base');
const { OTLPTraceExporter } = load('@opentelemetry/exporter-trace-otlp-grpc');
const { resourceFromAttributes } = load('@opentelemetry/resources');
const { MeterProvider, MetricReader, AggregationType } = load('@opentelemetry/sdk-metrics');
const { OTLPMetricExporter } = load('@opentelemetry/exporter-metrics-otlp-grpc');
const { LoggerProvider, SimpleLogRecordProcessor } = load('@opentelemetry/sdk-logs');
const { OTLPLogExporter } = load('@opentelemetry/exporter-logs-otlp-grpc');

const resource = () => resourceFromAttributes({ 'service.name': 'shop' });

// The shop's metric instruments, made on first use.
let meters = null;
class OnDemandReader extends MetricReader {
  async onForceFlush() {}
  async onShutdown() {}
}
function shopMeters() {
  if (meters) return meters;
  const reader = new OnDemandReader();
  const provider = new MeterProvider({
    resource: resource(),
    readers: [reader],
    views: [{
      instrumentName: 'shop.checkout.duration',
      aggregation: { type: AggregationType.EXPLICIT_BUCKET_HISTOGRAM, options: { boundaries: [100, 250, 500] } },
    }],
  });
  const meter = provider.getMeter('otlp-sample', '1.0.0');
  meters = {
    reader,
    checkouts: meter.createCounter('shop.checkouts', { description: 'checkouts done' }),
    duration: meter.createHistogram('shop.checkout.duration', { description: 'checkout time in ms' }),
  };
  return meters;
}

// One export of the metrics as they stand; resolves with the result code.
async function sendMetrics(port, host, elapsedMs) {
  const m = shopMeters();
  m.checkouts.add(1, { 'http.route': '/shop/checkout' });
  m.duration.record(elapsedMs, { 'http.route': '/shop/checkout' });
  const { resourceMetrics } = await m.reader.collect();
  const exporter = new OTLPMetricExporter({ url: `http://${host}:${port}`, timeoutMillis: 5000 });
  try {
    return await new Promise((resolve) => exporter.export(resourceMetrics, (r) => resolve(r.code)));
  } finally {
    await exporter.shutdown();
  }
}

// One log record in the span's context; resolves with the result code.
async function sendLog(port, host, inSpan) {
  const codes = [];
  const exporter = new OTLPLogExporter({ url: `http://${host}:${port}`, timeoutMillis: 5000 });
  const recording = {
    export: (records, done) => exporter.export(records, (r) => { codes.push(r.code); done(r); }),
    shutdown: () => exporter.shutdown(),
    forceFlush: () => Promise.resolve(),
  };
  const provider = new LoggerProvider({
    resource: resource(), processors: [new SimpleLogRecordProcessor(recording)],
  });
  provider.getLogger('otlp-sample', '1.0.0').emit({
    body: 'checkout of cart 7 paid', context: inSpan,
    attributes: { 'log.file.name': '/var/log/shop/app.log', 'cart.id': 7 },
  });
  await provider.shutdown();
  return codes.length > 0 && codes.every((c) => c === 0) ? 0 : 1;
}

// [seconds, nanoseconds] `ms` milliseconds after `base` (epoch ms).
const at = (base, ms) => {
  const t = base + ms;
  return [Math.floor(t / 1000), (t % 1000) * 1000000];
};

async function send(port, host) {
  const results = [];
  const exporter = new OTLPTraceExporter({ url: `http://${host}:${port}`, timeoutMillis: 5000 });
  // One request at a time, in the order the spans ended: requests sent at once could overtake
  // each other, and a child span that arrives after its server span finds no transaction.
  let last = Promise.resolve();
  const recording = {
    export: (spans, done) => {
      last = last.then(() => new Promise((next) => exporter.export(spans, (r) => {
        results.push(r.code);
        next();
        done(r);
      })));
    },
    shutdown: () => last.then(() => exporter.shutdown()),
    forceFlush: () => last.then(() => exporter.forceFlush()),
  };
  const provider = new BasicTracerProvider({
    // Each span leaves in a request of its own as it ends: the children arrive first and wait in
    // the agent's span collector until their server span comes.
    spanProcessors: [new SimpleSpanProcessor(recording)],
    resource: resourceFromAttributes({ 'service.name': 'shop' }),
  });
  const tracer = provider.getTracer('otlp-sample', '1.0.0');
  const base = Date.now() - 400;

  const server = tracer.startSpan('POST /shop/checkout', {
    kind: api.SpanKind.SERVER,
    startTime: at(base, 0),
    attributes: {
      'http.request.method': 'POST', 'http.host': 'shop.local', 'http.route': '/shop/checkout',
      'http.response.status_code': 200, 'net.peer.ip': '10.1.2.3',
    },
  }, api.ROOT_CONTEXT);
  const inServer = api.trace.setSpan(api.ROOT_CONTEXT, server);
  const child = (name, kind, from, to, attributes) => {
    tracer.startSpan(name, { kind, startTime: at(base, from), attributes }, inServer).end(at(base, to));
  };
  child('SELECT orders', api.SpanKind.CLIENT, 20, 45, {
    'db.system': 'mysql', 'db.statement': 'SELECT * FROM orders WHERE cart_id = 7',
    // The password never reaches the collector.
    'db.connection_string': 'mysql://shop:s3cr3t@db1.local:3306/shop',
  });
  child('GET inventory', api.SpanKind.CLIENT, 60, 180, {
    'url.full': 'http://inventory.local:8080/items?cart=7', 'http.status_code': 503,
  });
  child('render cart', api.SpanKind.INTERNAL, 200, 230, { template: 'cart', items: 3 });
  server.end(at(base, 333));

  await provider.shutdown();
  results.push(await sendLog(port, host, inServer));
  results.push(await sendMetrics(port, host, 333));
  return { traceId: server.spanContext().traceId, results };
}

if (require.main === module) {
  const port = Number(process.argv[2]);
  if (!port) {
    process.stderr.write('usage: node send.js <port> [host]\n');
    process.exit(2);
  }
  send(port, process.argv[3] || '127.0.0.1').then(({ traceId, results }) => {
    const ok = results.length > 0 && results.every((code) => code === 0);
    process.stdout.write(`trace ${traceId}: ${ok ? 'sent' : 'not taken'}\n`);
    process.exitCode = ok ? 0 : 1;
  }, (e) => {
    process.stderr.write(`${e.stack || e}\n`);
    process.exitCode = 2;
  });
}

module.exports = { send };

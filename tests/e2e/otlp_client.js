'use strict';
// A trace client on the OpenTelemetry JS SDK and its gRPC trace exporter (the pinned packages in
// tools/node_modules), for the OTLP end-to-end tests. It sends one request's trace: a server span
// with three children, a database call, a remote HTTP call that answers 503 and an internal step,
// all with fixed ids and fixed [seconds, nanoseconds] times, so every figure of the profile that
// the agent makes from it is known in advance.
//
// As a module: exportTrace(options) resolves with the ids and the exporter's results.
// As a program: node otlp_client.js '{"port":4317,"processor":"simple","gzip":true}' prints them as
// one JSON line and exits 0 when every export succeeded.

const path = require('node:path');
const { BOUND_MS } = require('./agent_process');

const MODULES = path.resolve(__dirname, '..', '..', 'tools', 'node_modules');
const load = (name) => require(path.join(MODULES, name));
const api = load('@opentelemetry/api');
const { BasicTracerProvider, BatchSpanProcessor, SimpleSpanProcessor } = load('@opentelemetry/sdk-trace-base');
const { OTLPTraceExporter } = load('@opentelemetry/exporter-trace-otlp-grpc');
const { resourceFromAttributes } = load('@opentelemetry/resources');

const SECONDS = 1700000000;
// The server span: [1700000000, 123999999] → [1700000000, 456000000], 333 ms once both ends are cut
// to whole milliseconds.
const SERVER_START = [SECONDS, 123999999];
const SERVER_END = [SECONDS, 456000000];
const TRACE_ID = '0af7651916cd43dd8448eb211c80319c';
const SPAN_IDS = {
  server: 'b7ad6b7169203331',
  sql: '00f067aa0ba902b7',
  http: '53995c3f42cd8ad8',
  internal: '5fb397be34d26b51',
};

const DB_CONNECTION = 'mysql://shop:s3cr3t-pw@db1.local:3306/shop';
const SQL = 'SELECT * FROM orders WHERE id = 7';
const HTTP_URL = 'http://inventory.local:8080/items?id=7';
// Attributes of the server span, in the order the span sets them.
const SERVER_ATTRIBUTES = [
  ['http.request.method', 'POST'],
  ['http.host', 'shop.local'],
  ['http.route', '/checkout'],
  ['http.response.status_code', 200],
  ['net.peer.ip', '10.1.2.3'],
  ['app.tier', 'web'],
];
// The internal span's attributes, set out of key order and with characters the JSON form escapes.
const INTERNAL_ATTRIBUTES = [
  ['template', 'cart<b>&amp;'],
  ['items', 3],
  ['cached', true],
  ['sizes', [1, 2]],
];

// Ids handed out in a fixed order: the trace id, then the span ids in the order the spans start.
class FixedIds {
  constructor(traceId, spanIds) {
    this.traceId = traceId;
    this.spanIds = [...spanIds];
  }

  generateTraceId() { return this.traceId; }

  generateSpanId() {
    if (this.spanIds.length === 0) throw new Error('more spans than fixed span ids');
    return this.spanIds.shift();
  }
}

// An exporter wrapper that keeps the result of every export call and sends one request at a
// time, in the order the spans ended (the simple processor would otherwise race its requests, and
// a server span could overtake its children).
class RecordingExporter {
  constructor(inner) {
    this.inner = inner;
    this.results = [];
    this.last = Promise.resolve();
  }

  export(spans, done) {
    this.last = this.last.then(() => new Promise((next) => {
      this.inner.export(spans, (result) => {
        this.results.push({
          code: result.code,
          spans: spans.map((s) => s.spanContext().spanId),
          error: result.error ? String(result.error.message || result.error) : undefined,
        });
        next();
        done(result);
      });
    }));
  }

  shutdown() { return this.last.then(() => this.inner.shutdown()); }

  forceFlush() { return this.inner.forceFlush ? this.inner.forceFlush() : Promise.resolve(); }
}

// [seconds, nanoseconds] `ms` milliseconds after the server span's start second.
const at = (ms) => [SECONDS, ms * 1000000];

// Sends the trace. Options:
//   port, host ('127.0.0.1')   where the agent's OTLP server listens
//   processor ('batch')        'batch': one export request after all spans ended; 'simple': one
//                              request per span as it ends, so the children arrive before their
//                              server span, each in an earlier request
//   gzip (false)               the exporter compresses its requests
//   traceId, spanIds           other ids than the fixed ones above (same shapes)
//   timeoutMillis (BOUND_MS)   the exporter's time for one request, retries included
async function exportTrace(options) {
  const {
    port, host = '127.0.0.1', processor = 'batch', gzip = false,
    traceId = TRACE_ID, spanIds = SPAN_IDS, timeoutMillis = BOUND_MS,
  } = options;
  const exporter = new RecordingExporter(new OTLPTraceExporter({
    url: `http://${host}:${port}`,
    compression: gzip ? 'gzip' : 'none',
    timeoutMillis,
  }));
  const spanProcessor = processor === 'simple'
    ? new SimpleSpanProcessor(exporter)
    : new BatchSpanProcessor(exporter, { scheduledDelayMillis: 60000, maxExportBatchSize: 512 });
  const provider = new BasicTracerProvider({
    idGenerator: new FixedIds(traceId, [spanIds.server, spanIds.sql, spanIds.http, spanIds.internal]),
    spanProcessors: [spanProcessor],
    resource: resourceFromAttributes({ 'service.name': 'shop' }),
  });
  const tracer = provider.getTracer('otlp-e2e', '1.0.0');

  const server = tracer.startSpan('POST /checkout', {
    kind: api.SpanKind.SERVER,
    startTime: SERVER_START,
    attributes: Object.fromEntries(SERVER_ATTRIBUTES),
  }, api.ROOT_CONTEXT);
  const inServer = api.trace.setSpan(api.ROOT_CONTEXT, server);

  const sql = tracer.startSpan('SELECT orders', {
    kind: api.SpanKind.CLIENT,
    startTime: at(130),
    attributes: { 'db.system': 'mysql', 'db.connection_string': DB_CONNECTION, 'db.statement': SQL },
  }, inServer);
  sql.end(at(150));

  const http = tracer.startSpan('GET inventory', {
    kind: api.SpanKind.CLIENT,
    startTime: at(200),
    attributes: { 'url.full': HTTP_URL, 'http.status_code': 503 },
  }, inServer);
  http.end(at(260));

  const internal = tracer.startSpan('render cart', {
    kind: api.SpanKind.INTERNAL,
    startTime: at(300),
    attributes: Object.fromEntries(INTERNAL_ATTRIBUTES),
  }, inServer);
  internal.end(at(320));

  server.end(SERVER_END);

  try {
    await provider.forceFlush();
  } finally {
    await provider.shutdown();
  }
  return { traceId, spanIds, processor, gzip, results: exporter.results };
}

module.exports = {
  exportTrace, SECONDS, SERVER_START, SERVER_END, TRACE_ID, SPAN_IDS, DB_CONNECTION, SQL, HTTP_URL,
  SERVER_ATTRIBUTES, INTERNAL_ATTRIBUTES,
};

if (require.main === module) {
  exportTrace(JSON.parse(process.argv[2] || '{}')).then((out) => {
    process.stdout.write(`${JSON.stringify(out)}\n`);
    process.exitCode = out.results.length > 0 && out.results.every((r) => r.code === 0) ? 0 : 1;
  }, (e) => {
    process.stderr.write(`${e.stack || e}\n`);
    process.exitCode = 2;
  });
}

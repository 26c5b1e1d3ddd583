'use strict';
// Sends one request's trace to an OTLP gRPC receiver, as an instrumented web shop would: a server
// span "POST /shop/checkout" with a database query, a remote HTTP call that answers 503 and an
// internal "render cart" step as its children, timed from now, with fresh random ids. The agent in
// OTLP mode makes one transaction of it, with three steps.
//
//   node tools/otlp-sample/send.js <port> [host]      (host 127.0.0.1 by default)
// Prints the trace id; exits 1 when the receiver did not take the export.

const path = require('node:path');

const MODULES = path.resolve(__dirname, '..', 'node_modules');
const load = (name) => require(path.join(MODULES, name));
const api = load('@opentelemetry/api');
const { BasicTracerProvider, SimpleSpanProcessor } = load('@opentelemetry/sdk-trace-base');
const { OTLPTraceExporter } = load('@opentelemetry/exporter-trace-otlp-grpc');
const { resourceFromAttributes } = load('@opentelemetry/resources');

// [seconds, nanoseconds] `ms` milliseconds after `base` (epoch ms).
const at = (base, ms) => {
  const t = base + ms;
  return [Math.floor(t / 1000), (t % 1000) * 1000000];
};

async function send(port, host) {
  const results = [];
  const exporter = new OTLPTraceExporter({ url: `http://${host}:${port}`, timeoutMillis: 5000 });
  const recording = {
    export: (spans, done) => exporter.export(spans, (r) => { results.push(r.code); done(r); }),
    shutdown: () => exporter.shutdown(),
    forceFlush: () => exporter.forceFlush(),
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

'use strict';
// Raw OTLP over gRPC for the end-to-end tests: the protocol's trace messages (protobufjs, from the
// .proto files in tools/node_modules/otlp-protos), export calls whose bytes the test chooses
// (@grpc/grpc-js with a pass-through serializer), and a small receiver that stands in for the agent
// when the client itself is checked.

const http2 = require('node:http2');
const net = require('node:net');
const path = require('node:path');
const zlib = require('node:zlib');

const MODULES = path.resolve(__dirname, '..', '..', 'tools', 'node_modules');
const grpc = require(path.join(MODULES, '@grpc/grpc-js'));
const { BOUND_MS, freeTcpPort } = require('./agent_process');
const protobuf = require(path.join(MODULES, 'protobufjs'));

const PROTOS = path.join(MODULES, 'otlp-protos', 'build', 'protos');
const TRACE_EXPORT = '/opentelemetry.proto.collector.trace.v1.TraceService/Export';
const METRICS_EXPORT = '/opentelemetry.proto.collector.metrics.v1.MetricsService/Export';
const LOGS_EXPORT = '/opentelemetry.proto.collector.logs.v1.LogsService/Export';

let root;
// The protocol's message types, loaded once.
function protos() {
  if (!root) {
    root = new protobuf.Root();
    root.resolvePath = (origin, target) => (path.isAbsolute(target) ? target : path.join(PROTOS, target));
    root.loadSync('opentelemetry/proto/collector/trace/v1/trace_service.proto', { keepCase: true });
    root.resolveAll();
  }
  return {
    TraceRequest: root.lookupType('opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest'),
    TraceResponse: root.lookupType('opentelemetry.proto.collector.trace.v1.ExportTraceServiceResponse'),
  };
}

const SPAN_KIND = { unset: 0, internal: 1, server: 2, client: 3, producer: 4, consumer: 5 };

// An attribute of the protocol from a plain value: text, whole number, boolean or double.
function attr(key, value) {
  if (typeof value === 'string') return { key, value: { string_value: value } };
  if (typeof value === 'boolean') return { key, value: { bool_value: value } };
  if (Number.isInteger(value)) return { key, value: { int_value: value } };
  return { key, value: { double_value: value } };
}

const nanos = (ms) => protobuf.util.Long.fromString(String(BigInt(ms) * 1000000n), true);

// A span from a short description: ids as hex texts or Buffers, times in milliseconds since the
// epoch, attributes as an object or a list of [key, value].
function span({ traceId, spanId, parentId = '', name = 'span', kind = 'internal', startMs, endMs, attributes = {} }) {
  const bytes = (id) => (Buffer.isBuffer(id) ? id : Buffer.from(id, 'hex'));
  const list = Array.isArray(attributes) ? attributes : Object.entries(attributes);
  return {
    trace_id: bytes(traceId),
    span_id: bytes(spanId),
    parent_span_id: bytes(parentId),
    name,
    kind: typeof kind === 'number' ? kind : SPAN_KIND[kind],
    start_time_unix_nano: nanos(startMs),
    end_time_unix_nano: nanos(endMs),
    attributes: list.map(([k, v]) => attr(k, v)),
  };
}

// The encoded export request of these spans (one resource, one scope).
function traceRequest(spans) {
  const { TraceRequest } = protos();
  const message = TraceRequest.fromObject({
    resource_spans: [{
      resource: { attributes: [attr('service.name', 'e2e')] },
      scope_spans: [{ scope: { name: 'otlp-e2e', version: '1' }, spans }],
    }],
  });
  return Buffer.from(TraceRequest.encode(message).finish());
}

function decodeTraceRequest(buf) {
  return protos().TraceRequest.decode(buf);
}

const passThrough = (b) => b;

// One export call carrying `body` as it stands (already encoded, or any bytes at all). With
// `gzip` the call compresses its message. Resolves with {code, details, response} (code 0 on
// success); never rejects for a gRPC error.
function rawExport(address, body, { method = TRACE_EXPORT, gzip = false, deadlineMs = BOUND_MS } = {}) {
  const client = new grpc.Client(address, grpc.credentials.createInsecure(), {
    'grpc.default_compression_algorithm': gzip ? 2 : 0,
    'grpc.max_send_message_length': -1,
    'grpc.max_receive_message_length': -1,
    'grpc.enable_retries': 0,
  });
  return new Promise((resolve) => {
    client.makeUnaryRequest(method, passThrough, passThrough, body, new grpc.Metadata(),
      { deadline: Date.now() + deadlineMs }, (err, response) => {
        client.close();
        if (err) resolve({ code: err.code, details: err.details });
        else resolve({ code: 0, response });
      });
  });
}

// `size` bytes shaped as a trace request (one length-delimited field 1 whose length claims the
// rest, then zeros): sent with gzip they are a bomb of a few kilobytes on the wire that only its
// size after decompression can refuse.
function bombBody(size) {
  const head = Buffer.from([0x0a, ...varint(size - 1 - varint(size).length)]);
  return Buffer.concat([head, Buffer.alloc(size - head.length)]);
}

// rawExport again while the answer is UNAVAILABLE (a full queue), as OTLP clients retry, for up
// to `forMs`.
async function exportRetrying(address, body, options = {}, forMs = BOUND_MS) {
  const end = Date.now() + forMs;
  for (;;) {
    const r = await rawExport(address, body, options);
    if (r.code !== 14 || Date.now() > end) return r;
    await new Promise((res) => setTimeout(res, 20));
  }
}

// A trace of one server span only, its trace id made from `n` (so its Mtid is n), ending the
// request /probe.
function probeRequest(n, extra = []) {
  const traceId = `000000000000e2e0${BigInt(n).toString(16).padStart(16, '0')}`;
  return traceRequest([...extra, span({
    traceId, spanId: 'aa00000000000001', name: 'GET /probe', kind: 'server',
    startMs: 1700000000000, endMs: 1700000000005, attributes: { 'http.route': '/probe' },
  })]);
}

function varint(n) {
  const out = [];
  let v = n;
  while (v >= 0x80) {
    out.push((v & 0x7f) | 0x80);
    v = Math.floor(v / 128);
  }
  out.push(v);
  return out;
}

// A receiver of trace exports on a loopback port the kernel picks, on plain HTTP/2 so that it sees
// the wire as it is: every request lands decoded in `requests`, with `encoding` (its grpc-encoding
// header) and `compressed` (the message's compressed flag). For checking the client on its own.
async function startReceiver() {
  const requests = [];
  const server = http2.createServer();
  server.on('stream', (stream, headers) => {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const body = Buffer.concat(chunks);
      const compressed = body[0] === 1;
      const message = body.subarray(5, 5 + body.readUInt32BE(1));
      const request = decodeTraceRequest(compressed ? zlib.gunzipSync(message) : message);
      request.path = headers[':path'];
      request.encoding = headers['grpc-encoding'] || 'identity';
      request.compressed = compressed;
      requests.push(request);
      stream.respond({ ':status': 200, 'content-type': 'application/grpc' }, { waitForTrailers: true });
      stream.on('wantTrailers', () => stream.sendTrailers({ 'grpc-status': '0' }));
      stream.end(Buffer.alloc(5));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, requests, stop: () => new Promise((r) => server.close(() => r())) };
}

// Whether a TCP connection to host:port is accepted.
function accepts(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

module.exports = {
  grpc, protos, span, attr, traceRequest, decodeTraceRequest, rawExport, exportRetrying, bombBody,
  probeRequest, startReceiver,
  freeTcpPort, accepts, TRACE_EXPORT, METRICS_EXPORT, LOGS_EXPORT, SPAN_KIND,
};

'use strict';
// The OTLP trace client on its own, against a plain HTTP/2 receiver that reads the wire as it is:
// the pinned exporter packages load and export on this node, the span processors split the trace
// into requests as the agent tests expect, and gzip is on the wire when asked for.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { exportTrace, TRACE_ID, SPAN_IDS } = require('./otlp_client');
const { startReceiver } = require('./otlp_grpc');

const hex = (b) => Buffer.from(b).toString('hex');

const CASES = [
  { processor: 'batch', gzip: false, requests: [['sql', 'http', 'internal', 'server']] },
  { processor: 'batch', gzip: true, requests: [['sql', 'http', 'internal', 'server']] },
  { processor: 'simple', gzip: false, requests: [['sql'], ['http'], ['internal'], ['server']] },
  { processor: 'simple', gzip: true, requests: [['sql'], ['http'], ['internal'], ['server']] },
];

for (const { processor, gzip, requests } of CASES) {
  test(`${processor} span processor, gzip ${gzip ? 'on' : 'off'}: ${requests.length} request(s) with the fixed ids and times`, async (t) => {
    const receiver = await startReceiver();
    t.after(() => receiver.stop());
    const out = await exportTrace({ port: receiver.port, processor, gzip });
    assert.deepEqual(out.results.map((r) => r.code), requests.map(() => 0));

    const byId = Object.fromEntries(Object.entries(SPAN_IDS).map(([k, v]) => [v, k]));
    const got = receiver.requests.map((r) => r.resource_spans[0].scope_spans[0].spans);
    assert.deepEqual(got.map((spans) => spans.map((s) => byId[hex(s.span_id)])), requests);
    for (const r of receiver.requests) {
      assert.equal(r.encoding, gzip ? 'gzip' : 'identity');
      assert.equal(r.compressed, gzip);
    }

    const spans = Object.fromEntries(got.flat().map((s) => [byId[hex(s.span_id)], s]));
    for (const s of Object.values(spans)) assert.equal(hex(s.trace_id), TRACE_ID);
    assert.equal(spans.server.kind, 2);
    assert.equal(hex(spans.server.parent_span_id), '');
    assert.equal(spans.server.start_time_unix_nano.toString(), '1700000000123999999');
    assert.equal(spans.server.end_time_unix_nano.toString(), '1700000000456000000');
    assert.deepEqual([spans.sql.kind, spans.http.kind, spans.internal.kind], [3, 3, 1]);
    for (const k of ['sql', 'http', 'internal']) assert.equal(hex(spans[k].parent_span_id), SPAN_IDS.server);
  });
}

'use strict';
// A trace end to end: the OpenTelemetry JS SDK's gRPC exporter (otlp_client.js) sends a server span
// with a database call, a remote call that answers 503 and an internal step to the agent binary in
// OTLP mode, and the collector simulator receives one profile of it. The same trace goes through
// both span processors (one request, or the children each in an earlier request than their server
// span) with the exporter's gzip on and off, to an agent whose server compresses and one whose
// server does not.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { BOUND_MS, waitAgent, isRunning } = require('./agent_process');
const {
  exportTrace, TRACE_ID, SPAN_IDS, SERVER_ATTRIBUTES, SQL,
} = require('./otlp_client');
const {
  missing, startOtlpAgent, plain, mtidOf,
  TEXT_SERVICE, TEXT_SQL, TEXT_DBC, TEXT_HTTPC_URL, TEXT_ERROR, TEXT_HTTPC_HOST, TEXT_MESSAGE,
} = require('./otlp_agent');
const { textHash } = require('./php_host');

const SERVER_GZIP = [true, false];
const CASES = [];
for (const processor of ['batch', 'simple']) {
  for (const gzip of [false, true]) CASES.push({ processor, gzip });
}

// The message step's text: the internal span's attributes as JSON, keys sorted, "<>&" escaped.
const MESSAGE_JSON = '{"cached":true,"items":3,"sizes":[1,2],"template":"cart\\u003cb\\u003e\\u0026amp;"}';

// Every case of the table, each its own trace: the last trace byte tells them apart.
const RUNS = [];
for (const serverGzip of SERVER_GZIP) {
  for (const { processor, gzip } of CASES) {
    const traceId = TRACE_ID.slice(0, 30) + (RUNS.length + 1).toString(16).padStart(2, '0');
    RUNS.push({ serverGzip, processor, gzip, traceId });
  }
}

describe('a JS SDK trace through the agent in OTLP mode becomes one profile', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const agents = {};
  const exported = new Map();
  const cleanups = [];

  // Both agents start and every case exports at once; the tests then read what arrived.
  before(async () => {
    await Promise.all(SERVER_GZIP.map(async (serverGzip) => {
      const seen = { profiles: [], texts: [] };
      const agent = await startOtlpAgent(seen, cleanups, { otel_grpc_server_gzip_enabled: String(serverGzip) });
      agents[serverGzip] = { ...agent, seen };
    }));
    await Promise.all(RUNS.map(async (r) => {
      exported.set(r.traceId, await exportTrace({ port: agents[r.serverGzip].port, ...r }));
    }));
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    for (const a of Object.values(agents)) await a.run.result.catch(() => {});
  });

  for (const { serverGzip, processor, gzip, traceId } of RUNS) {
    test(`${processor} span processor, exporter gzip ${gzip ? 'on' : 'off'}, server gzip ${serverGzip ? 'on' : 'off'}`, { timeout: 3 * BOUND_MS }, async () => {
      const { seen, run } = agents[serverGzip];
      const out = exported.get(traceId);
      assert.deepEqual(out.results.map((r) => r.code), processor === 'batch' ? [0] : [0, 0, 0, 0],
        JSON.stringify(out.results));

      const mtid = mtidOf(traceId);
      const profile = await waitAgent(run, () => seen.profiles.find((p) => p.Transaction.Mtid === mtid),
        `the profile of trace ${traceId}`);
      const textOf = (div, hash) => waitAgent(run, () => seen.texts.find((x) => x.Div === div && x.Hash === hash),
        `the text of hash ${hash} (kind ${div})`).then((x) => x.Text);

      const tx = profile.Transaction;
      assert.equal(tx.Elapsed, 333);
      assert.equal(tx.EndTime, 1700000000456n);
      assert.equal(tx.Status, 200);
      assert.equal(tx.IpAddr, (10 << 24) | (1 << 16) | (2 << 8) | 3);
      assert.equal(await textOf(TEXT_SERVICE, tx.Service), '/checkout');

      // The extra fields: the span's identity first, then its attributes in the order it set them.
      const fields = [...tx.Fields].map(([k, v]) => [k, plain(v)]);
      assert.deepEqual(fields.slice(0, 5), [
        ['extern_platform', 'otelcol'], ['x-trace-id', traceId], ['x-span-id', SPAN_IDS.server],
        ['x-parent-id', ''], ['x-parent-id1', 0n],
      ]);
      assert.deepEqual(fields.slice(5), SERVER_ATTRIBUTES.map(([k, v]) => [k, String(v)]));

      // The children: one step each, numbered 0, 10, 20 under the server span (-1), at their
      // offsets from its start (123 ms) and with their own durations.
      assert.equal(profile.stepsError, undefined);
      const steps = profile.steps.map(({ kind, Index, Parent, StartTime }) => ({ kind, Index, Parent, StartTime }));
      assert.deepEqual(steps, [
        { kind: 'SqlStepX', Index: 0, Parent: -1, StartTime: 7 },
        { kind: 'HttpcStepX', Index: 10, Parent: -1, StartTime: 77 },
        { kind: 'MessageStep', Index: 20, Parent: -1, StartTime: 177 },
      ]);
      const [sql, httpc, message] = profile.steps;

      assert.equal(sql.Elapsed, 20);
      assert.equal(await textOf(TEXT_SQL, sql.Hash), SQL.replace('7', '#'));
      // The connection text reaches the dictionary with its password masked.
      assert.equal(await textOf(TEXT_DBC, sql.Dbc), 'mysql://shop:#@db1.local:3306/shop');

      // The remote call: its span id as the step id, its response status, and the 503 as the
      // transaction's error.
      assert.equal(httpc.Elapsed, 60);
      assert.equal(httpc.Status, 503);
      assert.equal(httpc.Port, 8080);
      assert.equal(httpc.StepId, BigInt.asIntN(64, BigInt(`0x${SPAN_IDS.http}`)));
      assert.equal(await textOf(TEXT_HTTPC_HOST, httpc.Host), 'inventory.local');
      assert.equal(await textOf(TEXT_HTTPC_URL, httpc.Url), '/items');
      assert.equal(httpc.Error, tx.Error);
      assert.equal(tx.ErrorMessage, 'Status Code: 503');
      assert.ok(seen.texts.some((x) => x.Div === TEXT_ERROR && x.Text === 'Status Code: 503'));

      // The internal span: a message step titled by its name, its attributes as sorted JSON.
      assert.equal(message.Time, 20);
      assert.equal(message.Hash, textHash('render cart'));
      assert.equal(await textOf(TEXT_MESSAGE, message.Hash), 'render cart');
      assert.equal(message.Desc, MESSAGE_JSON);

      // One profile per trace, and no password anywhere the collector saw.
      assert.equal(seen.profiles.filter((p) => p.Transaction.Mtid === mtid).length, 1);
      assert.ok(!seen.texts.some((x) => String(x.Text).includes('s3cr3t')));
      assert.ok(isRunning(run.child.pid));
    });
  }
});

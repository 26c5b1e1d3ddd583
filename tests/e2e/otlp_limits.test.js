'use strict';
// Requests that cost the agent far more than their size, through the agent binary's OTLP server:
//
// - a burst of 16 concurrent 4 MB trace exports of empty spans (2 bytes each on the wire, a few
//   hundred once parsed): refused with RESOURCE_EXHAUSTED before they are parsed; the agent's
//   resident memory (/proc/<pid>/status) stays under 300 MB during the burst and comes back to
//   within 64 MB of what it was idle;
// - 4 MB metrics exports of one point that multiplies a large attribute by a great many buckets
//   (exponential and explicit histograms) or quantiles (summaries): each is converted within the
//   caps, for a bounded amount of the agent's CPU (/proc/<pid>/stat), and an honest export right
//   after still arrives at the collector.
//
// The requests are hand-built protobuf bytes. The figures are printed as "# ..." lines.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { BOUND_MS, waitAgent } = require('./agent_process');
const { missing, startOtlpAgent } = require('./otlp_agent');
const { probeRequest, rawExport, exportRetrying, METRICS_EXPORT } = require('./otlp_grpc');

const MB = 1 << 20;
const REQUEST_BYTES = 4 * MB - 1024;
const OPEN_MX = 0x1603;
// Generous: what the caps allow takes a small fraction of a second; without them the exponential
// request alone takes hours.
const CPU_CEILING_S = 20;

function status(pid) {
  return fs.readFileSync(`/proc/${pid}/status`, 'utf8');
}
function rssMb(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(status(pid))[1]) / 1024;
}
// User and system time of the whole process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Protobuf wire form, just what these requests need.
function varint(n) {
  const out = [];
  let v = BigInt(n);
  while (v >= 0x80n) {
    out.push(Number(v & 0x7fn) | 0x80);
    v >>= 7n;
  }
  out.push(Number(v));
  return Buffer.from(out);
}
const key = (field, wire) => varint(field * 8 + wire);
const ld = (field, ...parts) => {
  const body = Buffer.concat(parts);
  return Buffer.concat([key(field, 2), varint(body.length), body]);
};
const text = (field, s) => ld(field, Buffer.from(s));
const fixed64 = (field, n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return Buffer.concat([key(field, 1), b]);
};
const double = (field, x) => {
  const b = Buffer.alloc(8);
  b.writeDoubleLE(x);
  return Buffer.concat([key(field, 1), b]);
};
const attribute = (field, k, v) => ld(field, text(1, k), ld(2, text(1, v)));

// A trace request of one resource and one scope holding empty spans up to `size` bytes.
function emptySpansRequest(size) {
  const spans = Buffer.alloc(2 * Math.floor((size - 16) / 2));
  for (let i = 0; i < spans.length; i += 2) spans[i] = 0x12;  // field 2, length 0
  return ld(1, ld(2, spans));
}

// A metrics request of one metric; `data` is its data field (gauge, histogram ...).
const metricsRequest = (name, data) => ld(1, ld(2, ld(2, text(1, name), data)));
const NOW_NS = BigInt(Date.now()) * 1000000n;

// The hostile points: one attribute of `attr` bytes and as many buckets or quantiles as fill the
// rest of 4 MB.
const HOSTILE = {
  exponential: (attr) => {
    const zeros = REQUEST_BYTES - attr - 256;
    return metricsRequest('hostile.exponential', ld(10, ld(1,
      attribute(1, 'a', 'x'.repeat(attr)),
      fixed64(3, NOW_NS),
      key(6, 0), varint(40),  // scale 20, zigzag
      ld(8, key(1, 0), varint(0), ld(2, Buffer.alloc(zeros))))));
  },
  explicit: (attr) => {
    const buckets = Math.floor((REQUEST_BYTES - attr - 256) / 16);
    return metricsRequest('hostile.explicit', ld(9, ld(1,
      attribute(9, 'a', 'x'.repeat(attr)),
      fixed64(3, NOW_NS),
      ld(6, Buffer.alloc(8 * buckets)),
      ld(7, Buffer.alloc(8 * buckets)))));
  },
  summary: (attr) => {
    const quantile = ld(6, double(1, 0.5), double(2, 1));
    const quantiles = Math.floor((REQUEST_BYTES - attr - 256) / quantile.length);
    return metricsRequest('hostile.summary', ld(11, ld(1,
      attribute(7, 'a', 'x'.repeat(attr)),
      fixed64(3, NOW_NS),
      Buffer.concat(Array(quantiles).fill(quantile)))));
  },
};

// An honest gauge of one point.
const honestRequest = (name) => metricsRequest(name, ld(5, ld(1,
  attribute(7, 'route', '/a'), fixed64(3, NOW_NS), double(4, 1.5))));

describe('requests that cost far more than their size', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const cleanups = [];
  const packs = [];
  let agent;
  let address;
  let pid;
  let probes = 0;
  let capped = 0;  // requests whose caps line is due

  const servesOn = async () => {
    const n = ++probes;
    const r = await exportRetrying(address, probeRequest(n));
    assert.equal(r.code, 0, r.details);
  };
  const samples = () => packs.filter((p) => p.type === OPEN_MX).flatMap((p) => p.records || []);

  before(async () => {
    agent = await startOtlpAgent({ profiles: [], texts: [] }, cleanups, {
      otel_metric_server_enabled: 'true', _log_interval: 0,  // every caps line is printed
    }, { onPack: (p) => packs.push(p) });
    address = `127.0.0.1:${agent.port}`;
    pid = agent.run.child.pid;
    await servesOn();
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (agent) await agent.run.result.catch(() => {});
  });

  test('16 concurrent 4 MB exports of empty spans: refused, memory bounded and handed back', { timeout: 5 * BOUND_MS }, async () => {
    const body = emptySpansRequest(REQUEST_BYTES);
    await new Promise((r) => setTimeout(r, 1500));
    const idle = rssMb(pid);
    let peak = idle;
    const sampler = setInterval(() => { peak = Math.max(peak, rssMb(pid)); }, 5);
    let results;
    try {
      results = await Promise.all(Array.from({ length: 16 },
        () => rawExport(address, body, { deadlineMs: 60000 })));
    } finally {
      clearInterval(sampler);
    }
    peak = Math.max(peak, rssMb(pid));
    let settled = rssMb(pid);
    // The memory is handed back some time after the answers.
    await waitAgent(agent.run, () => {
      settled = rssMb(pid);
      return settled < idle + 64;
    }, 'the memory handed back').catch(() => {});
    process.stdout.write(`# resident memory: idle ${idle.toFixed(0)} MB, peak ${peak.toFixed(0)} MB during the burst, ${settled.toFixed(0)} MB after\n`);
    assert.deepEqual(results.map((r) => r.code), Array(16).fill(8), JSON.stringify(results[0]));
    assert.match(results[0].details, /spans/);
    assert.ok(peak < 300, `peak ${peak.toFixed(0)} MB`);
    assert.ok(settled < idle + 64, `after the burst ${settled.toFixed(0)} MB, idle ${idle.toFixed(0)} MB`);
    // The refusals are reported per report interval: a burst that straddles two is counted in two
    // lines.
    const refusedTraces = () => [...agent.run.output().matchAll(/KXOTLP0113[^\n]*refused: trace (\d+)/g)]
      .reduce((sum, m) => sum + Number(m[1]), 0);
    await waitAgent(agent.run, () => refusedTraces() >= 16, 'the refusal lines');
    assert.equal(refusedTraces(), 16);
    await servesOn();
  });

  for (const [kind, make] of Object.entries(HOSTILE)) {
    test(`a 4 MB ${kind} point of a 1 MiB attribute: capped, bounded CPU, the next export arrives`, { timeout: 5 * BOUND_MS }, async () => {
      const name = `hostile.${kind}`;
      const honest = `honest.after.${kind}`;
      const cpu0 = cpuSeconds(pid);
      const r = await exportRetrying(address, make(MB), { method: METRICS_EXPORT });
      assert.equal(r.code, 0, r.details);
      const h = await exportRetrying(address, honestRequest(honest), { method: METRICS_EXPORT });
      assert.equal(h.code, 0, h.details);
      const got = await waitAgent(agent.run, () => samples().find((s) => s.Metric === honest), `the ${honest} sample`);
      const cpu = cpuSeconds(pid) - cpu0;
      process.stdout.write(`# ${kind}: ${cpu.toFixed(2)} CPU seconds from the hostile export to the honest sample\n`);
      assert.ok(cpu < CPU_CEILING_S, `${cpu} CPU seconds`);
      assert.deepEqual(got.labels.map((l) => [l.Key, l.Value]).slice(0, 1), [['route', '/a']]);

      // At most 1024 samples of the point, its count among them, none with the 1 MiB label.
      const hostile = samples().filter((s) => s.Metric.startsWith(name));
      assert.ok(hostile.length > 0 && hostile.length <= 1024, `${hostile.length} samples`);
      assert.ok(hostile.some((s) => s.Metric === `${name}_count`));
      assert.ok(hostile.every((s) => s.labels.every((l) => l.Key !== 'a')));
      capped += 1;
      await waitAgent(agent.run, () => (agent.run.output().match(/KXOTLP0213[^\n]*labels cut 1, points with samples cut 1,/g)
        || []).length >= capped, 'the caps line');
    });
  }
});

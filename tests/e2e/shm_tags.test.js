'use strict';
// The shared-memory record and the tag counters end to end: a PHP-type agent (-t 4) with a
// shm_key of its own against the collector simulator. The peer program plays the PHP processes
// on the record; the counter packs (decoded by packdump) carry what it wrote, and the tag packs
// (decoded by the simulator) arrive at their windows, "tx_status" counting the short requests
// sent to the agent's datagram port. One agent serves every test in order.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createCollector, toJson } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, makeHome, baseConf, agentEnv, startAgent, isRunning, freeUdpPort, phpConf, BOUND_MS,
  waitAgent, waitLine,
} = require('./agent_process');

const PACKDUMP = path.resolve(ROOT, process.env.PACKDUMP || 'build/release/tools/packdump/packdump');
const PEER = path.resolve(ROOT, process.env.TARVEK_SHM_PEER_BIN || 'build/release/tests/tarvek_shm_peer');
const COUNTER = 0x0201;
const TAG_COUNT = 0x1601;
const TAG_WINDOW = 5000; // the shortest tag window the agent allows
// A key no other test or program uses: a fixed high part and this process's id.
const SHM_KEY = 0x5e2e0000 + (process.pid & 0xffff);
const SHM_KEY_HEX = `0x${SHM_KEY.toString(16).padStart(8, '0')}`;
const CSP = 'e2e-cloud';
// The agent's address is the local end of its link to the simulator.
const LINK_ADDRESS = '127.0.0.1';
// Requests the peer leaves open, by record slot (0 running, 1 HTTP call, 2 SQL, 3 connect, 4 socket).
const OPEN = [3, 1, 2, 4, 5];
const COMPLETED = 7;
// Short requests sent as start-and-end datagrams, by response status.
const STATUSES = { 200: 3, 404: 2, 500: 1 };
const ELAPSED = 15;

const missing = [PACKDUMP, PEER].filter((f) => !fs.existsSync(f));

// A datagram of one start-and-end packet (type 254, version 50100): the packet header (type,
// version, body length), then the body: the 48-byte prefix (Txid, Time, Elapsed, Cpu, Mem, Pid,
// ThreadId; big-endian), the texts Host Uri Ipaddr UAgent Ref WClientId HttpMethod, the caller
// fields Mtid Mdepth McallerTxid McallerPcode (number texts) McallerSpec McallerUrl McallerPoidKey,
// and Status. A text is a 16-bit big-endian length and its bytes; a number text is the decimal
// as a text, 0 written empty.
function startEndDatagram(txid, status, elapsed) {
  const prefix = Buffer.alloc(48);
  prefix.writeBigInt64BE(BigInt(txid), 0);
  prefix.writeBigInt64BE(BigInt(Date.now()), 8);
  prefix.writeInt32BE(elapsed, 16);
  prefix.writeInt32BE(process.pid, 36);
  const text = (t) => {
    const b = Buffer.from(t, 'utf8');
    const n = Buffer.alloc(2);
    n.writeUInt16BE(b.length);
    return Buffer.concat([n, b]);
  };
  const number = (v) => text(v === 0 ? '' : String(v));
  const body = Buffer.concat([prefix,
    ...['e2e.local', `/status/${status}`, '10.1.2.3', 'e2e', '', '', 'GET'].map(text),
    number(0), number(0), number(0), number(0), text(''), text(''), text(''),
    number(status)]);
  const head = Buffer.alloc(9);
  head.writeUInt8(254, 0);
  head.writeInt32BE(50100, 1);
  head.writeInt32BE(body.length, 5);
  return Buffer.concat([head, body]);
}

function peer(...args) {
  const r = spawnSync(PEER, [String(SHM_KEY), ...args.map(String)], { encoding: 'utf8', timeout: BOUND_MS });
  assert.equal(r.status, 0, `peer ${args.join(' ')}: status ${r.status} ${r.stderr}`);
}

// The segment and the semaphore set under the key, from ipcs: {bytes, perms} and {nsems, perms}.
function ipcsEntry(flag) {
  const r = spawnSync('ipcs', [flag], { encoding: 'utf8' });
  const line = r.stdout.split('\n').find((l) => l.split(/\s+/)[0] === SHM_KEY_HEX);
  if (!line) return null;
  const [, id, , perms, size] = line.trim().split(/\s+/);
  return { id: Number(id), perms: parseInt(perms, 8), size: Number(size) };
}

function removeIpc() {
  spawnSync('ipcrm', ['-M', String(SHM_KEY)]);
  spawnSync('ipcrm', ['-S', String(SHM_KEY)]);
}

// A typed value of the simulator's decoding as a number.
function num(v) {
  assert.ok(v !== undefined, 'missing value');
  return Number(Object.values(v)[0]);
}

function sum(list, fn) {
  return list.reduce((a, x) => a + fn(x), 0);
}

// The signed 32-bit number of a dotted IPv4 address, bytes in network order.
function ipNumber(dotted) {
  return dotted.split('.').reduce((a, b) => ((a << 8) | Number(b)) | 0, 0);
}

// A tag pack is stamped with the start of the window it was made in, just after that start: it
// arrives within that window (not a window before nor after its stamp).
function assertWindowStart(p) {
  const t = Number(p.Time);
  assert.equal(t % TAG_WINDOW, 0, `Time ${t}`);
  assert.ok(p.arrived - t > -1000 && p.arrived - t < TAG_WINDOW, `Time ${t} arrived ${p.arrived}`);
}

// "metering" leaves on the first tag window and then once per five-minute period.
function assertMeteringOncePerPeriod(tags) {
  const periods = tags.filter((x) => x.Category === 'metering').map((x) => Math.floor(Number(x.Time) / 300000));
  assert.equal(new Set(periods).size, periods.length, `metering periods ${periods}`);
}

describe('shared-memory record and tag counters of a type-4 agent', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { counters: [], tags: [] };
  let run;
  let udpPort;
  const cleanups = [];
  // `t.after` of the helpers needs a test context; the suite's hooks stand in for it.
  const ctx = { after: (fn) => cleanups.push(fn) };

  before(async () => {
    removeIpc();
    const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: PACKDUMP });
    sim.events.on('pack', ({ pack }) => {
      if (pack.type === COUNTER) seen.counters.push(JSON.parse(toJson(pack)));
      else if (pack.type === TAG_COUNT) seen.tags.push({ ...pack, arrived: Date.now() });
    });
    const simPort = await sim.start();
    cleanups.push(() => sim.stop());
    udpPort = await freeUdpPort();
    const home = makeHome(ctx, phpConf({
      ...baseConf(simPort),
      net_udp_port: udpPort,
      shm_key: SHM_KEY,
      shm_tx_counter_enabled: 'true',
      shm_send_metrics_enabled: 'true',
    }));
    run = startAgent(['-t', '4'], agentEnv(home, { CLOUD_PLATFORM: CSP }), 15 * BOUND_MS);
    run.result.catch(() => {});
  });

  after(async () => {
    // The agent first, so no cycle makes the segment again after its removal.
    if (run) {
      run.child.kill('SIGKILL');
      await run.result.catch(() => {});
    }
    removeIpc();
    for (const fn of cleanups.reverse()) fn();
  });

  test('the first cycles make a 136-byte segment and a semaphore of mode 0660 under the key', { timeout: 3 * BOUND_MS }, async () => {
    const shm = await waitAgent(run, () => ipcsEntry('-m'), `a segment under ${SHM_KEY_HEX}`);
    assert.equal(shm.size, 136);
    assert.equal(shm.perms & 0o777, 0o660);
    const sem = ipcsEntry('-s');
    assert.ok(sem, 'no semaphore set');
    // ipcs prints nsems where the segment has its size.
    assert.equal(sem.size, 1);
    assert.equal(sem.perms & 0o777, 0o660);
    // Value 1 between cycles (a cycle holds it for a moment only).
    await waitAgent(run, () => /^0\s+1\s/m.test(spawnSync('ipcs', ['-s', '-i', String(sem.id)], { encoding: 'utf8' }).stdout),
      'the semaphore at 1');
  });

  test('requests the peer leaves open show in ActiveStat in pack order (method, SQL, HTTP call, DB, socket)', { timeout: 3 * BOUND_MS }, async () => {
    OPEN.forEach((n, slot) => peer('open', slot, n));
    const want = [OPEN[0], OPEN[2], OPEN[1], OPEN[3], OPEN[4]];
    const p = await waitAgent(run, () => seen.counters.find((c) => JSON.stringify(c.ActiveStat) === JSON.stringify(want)),
      `a counter pack with ActiveStat ${want}`);
    assert.equal(p.ApType, 4);
    assert.equal(p.Pcode, 1234);
    assert.notEqual(p.Oid, 0);
    // The counts stay as long as the requests stay open.
    const from = seen.counters.length;
    await waitAgent(run, () => seen.counters.length > from, 'one more counter pack');
    assert.deepEqual(seen.counters[seen.counters.length - 1].ActiveStat, want);
  });

  test(`${COMPLETED} requests completed by the peer count ${COMPLETED} in the counter packs and in "php_shm"`, { timeout: 3 * BOUND_MS }, async () => {
    // The first window only starts the transaction fields; a counter pack has come, so it is past.
    const from = seen.counters.length;
    const fromTags = seen.tags.length;
    peer('complete', COMPLETED);
    const later = () => seen.counters.slice(from);
    await waitAgent(run, () => sum(later(), (c) => c.ServiceCount) >= COMPLETED, `ServiceCount summing to ${COMPLETED}`);
    // One more window, so a count taken twice would show.
    const upTo = seen.counters.length;
    await waitAgent(run, () => seen.counters.length > upTo, 'one more counter pack');
    const packs = later();
    assert.equal(sum(packs, (c) => c.ServiceCount), COMPLETED);
    assert.equal(sum(packs, (c) => c.ApdexSatisfied), COMPLETED);
    assert.equal(sum(packs, (c) => c.ApdexTotal), COMPLETED);
    assert.equal(sum(packs, (c) => c.ApdexTolerated), 0);
    // Each request started once: the arrival rates over the windows add up to the same count.
    assert.equal(sum(packs, (c) => Math.round(c.ArrivalRate * c.Duration)), COMPLETED);
    // The same window sums leave as "php_shm" packs stamped like their counter pack.
    const shm = seen.tags.slice(fromTags).filter((p) => p.Category === 'php_shm');
    const times = new Set(packs.map((c) => c.Time));
    const covered = shm.filter((p) => times.has(Number(p.Time)));
    assert.equal(sum(covered, (p) => num(p.Data.get('tps_count'))), COMPLETED);
    assert.equal(sum(covered, (p) => num(p.Data.get('req_count'))), COMPLETED);
    assert.equal(sum(covered, (p) => num(p.Data.get('satisfied_count'))), COMPLETED);
    for (const p of covered) {
      assert.deepEqual([...p.Data.keys()].sort(), ['basetime_count', 'ignore_resp_sum', 'ignoretime_count',
        'req_count', 'resp_sum', 'satisfied_count', 'tolerated_count', 'tps_count']);
    }
    // Completing requests leaves the open ones as they were.
    assert.deepEqual(packs[packs.length - 1].ActiveStat, [OPEN[0], OPEN[2], OPEN[1], OPEN[3], OPEN[4]]);
  });

  test('a "metering" pack at a tag window with the agent\'s type, address, cloud and cores', { timeout: 3 * BOUND_MS }, async () => {
    const p = await waitAgent(run, () => seen.tags.find((x) => x.Category === 'metering'), 'a metering pack');
    const oid = /\[KX171\] PCODE=\d+ OID=(-?\d+) ONAME=(\S+)/.exec(run.output());
    assert.ok(oid, 'no KX171 line in the log');
    assertWindowStart(p);
    assert.equal(p.Pcode, 1234n);
    assert.equal(p.Oid, Number(oid[1]));
    const tags = Object.fromEntries([...p.Tags].map(([k, v]) => [k, v.text]));
    const nproc = Number(spawnSync('nproc', { encoding: 'utf8' }).stdout.trim());
    // The host's product UUID, empty where the machine has none readable.
    assert.equal(typeof tags.host_uuid, 'string');
    delete tags.host_uuid;
    assert.deepEqual(tags, { oname: oid[2], otype: '1', subtype: '4', ip: String(ipNumber(LINK_ADDRESS)), csp: CSP });
    assert.deepEqual([...p.Data.keys()], ['mcore']);
    assert.equal(num(p.Data.get('mcore')), nproc);
    assertMeteringOncePerPeriod(seen.tags);
  });

  test('"tx_status" packs every tag window: zero class counts and no per-code fields while quiet', { timeout: 3 * BOUND_MS }, async () => {
    const status = () => seen.tags.filter((x) => x.Category === 'tx_status');
    await waitAgent(run, () => status().length >= 2, 'two tx_status packs');
    const packs = status();
    packs.forEach(assertWindowStart);
    // One per window, none skipped.
    const times = packs.map((x) => Number(x.Time));
    assert.deepEqual(times.slice(1).map((t, i) => t - times[i]), times.slice(1).map(() => TAG_WINDOW));
    const meta = packs[0];
    for (const x of packs) {
      assert.equal(x.Pcode, 1234n);
      assert.equal(x.Oid, meta.Oid);
      assert.deepEqual([...x.Tags.keys()], ['oname']);
      assert.equal(x.Tags.get('oname').text, meta.Tags.get('oname').text);
      assert.deepEqual(Object.fromEntries([...x.Data].map(([k, v]) => [k, num(v)])), {
        '200_total_count': 0, '200_total_time': 0, '400_total_count': 0, '400_total_time': 0,
        '500_total_count': 0, '500_total_time': 0,
      });
    }
  });

  test('short requests of statuses 200, 404 and 500 count in the classes and per code of "tx_status"', { timeout: 3 * BOUND_MS }, async () => {
    await waitLine(run, /\[KX635\]/, 'the datagram socket');
    const from = seen.tags.length;
    const sock = dgram.createSocket('udp4');
    try {
      let txid = 1000;
      for (const [code, n] of Object.entries(STATUSES)) {
        for (let i = 0; i < n; i++) {
          const d = startEndDatagram(txid++, Number(code), ELAPSED);
          await new Promise((resolve, reject) => sock.send(d, udpPort, '127.0.0.1', (e) => (e ? reject(e) : resolve())));
        }
      }
    } finally {
      sock.close();
    }
    const total = Object.values(STATUSES).reduce((a, n) => a + n, 0);
    const packs = () => seen.tags.slice(from).filter((x) => x.Category === 'tx_status');
    // Totals over the windows since the send, field by field (a window may split the requests).
    const totals = () => {
      const t = {};
      for (const x of packs()) for (const [k, v] of x.Data) t[k] = (t[k] || 0) + num(v);
      return t;
    };
    await waitAgent(run, () => (totals()['200_total_count'] || 0) + (totals()['400_total_count'] || 0) +
      (totals()['500_total_count'] || 0) >= total, `tx_status counting ${total} requests`);
    // One more window, so a request counted twice would show.
    const upTo = packs().length;
    await waitAgent(run, () => packs().length > upTo, 'one more tx_status pack');
    const want = {};
    for (const [code, n] of Object.entries(STATUSES)) {
      const cls = `${code[0]}00_total`;
      want[`${cls}_count`] = (want[`${cls}_count`] || 0) + n;
      want[`${cls}_time`] = (want[`${cls}_time`] || 0) + n * ELAPSED;
      want[`${code}_count`] = n;
      want[`${code}_time`] = n * ELAPSED;
    }
    assert.deepEqual(totals(), want);
    packs().forEach(assertWindowStart);
    assertMeteringOncePerPeriod(seen.tags);
    assert.ok(isRunning(run.child.pid));
  });

  // As when the last PHP process's module shutdown removes them.
  test('a removed segment and semaphore are made again by the next cycles', { timeout: 3 * BOUND_MS }, async () => {
    const old = ipcsEntry('-m');
    removeIpc();
    const shm = await waitAgent(run, () => { const e = ipcsEntry('-m'); return e && e.id !== old.id && e; },
      'a new segment');
    assert.equal(shm.size, 136);
    assert.equal(shm.perms & 0o777, 0o660);
    const sem = await waitAgent(run, () => ipcsEntry('-s'), 'a new semaphore set');
    await waitAgent(run, () => /^0\s+1\s/m.test(spawnSync('ipcs', ['-s', '-i', String(sem.id)], { encoding: 'utf8' }).stdout),
      'the new semaphore at 1');
    assert.ok(isRunning(run.child.pid));
  });
});

'use strict';
// Statistics packs (per-service StatTransactionPack1, StatSqlPack) and the TagCountPack, checked
// against pack streams written by the agent's C++ pack classes (SetRecordsList and Write); the
// expected objects are what the C++ side's own JSON form gives for the same bytes.

const test = require('node:test');
const assert = require('node:assert/strict');
const sim = require('../collector_sim');
const { hex, zipPack } = require('../testlib/packs');

const printed = (v) => JSON.parse(sim.toJson(v));
const HEADER = { Pcode: 1234, Oid: 7, Okind: 0, Onode: 0, Time: 1700000000000 };

// Two records at version 4: one with every field set and a SqlMap entry, one nearly empty.
const TRANSACTION_STATS = hex(`
  09010204d2000000070000018bcfe568005c0002f8a432eb040103010105012a05f2000202bc010601280102010901
  01011e01ff014d0101fffffffb0104010101210001020101010c08000016bcc41e90000000002a04010100010a010a
  000000000000000000000000010a0164010200019d`);
const TX_REC = {
  Count: 0, Error: 0, TimeSum: 0, TimeMax: 0, SqlCount: 0, SqlTime: 0, SqlFetch: 0, SqlFetchTime: 0,
  HttpcCount: 0, HttpcTime: 0, MallocSum: 0, CpuSum: 0, SqlMap: null, HttpcMap: null,
  ApdexSatisfied: 0, ApdexTolerated: 0, TimeMin: 0, TimeStd: 0, Version: 4,
};
const TRANSACTION_STATS_JSON = {
  type: 0x0901, name: 'StatTransactionPack1', ...HEADER, RecordCount: 2, RecordsBytes: 92,
  records: [
    {
      ...TX_REC, Hash: -123456789, Count: 3, Error: 1, TimeSum: 5000000000, TimeMax: 700, SqlCount: 6,
      SqlTime: 40, SqlFetch: 2, SqlFetchTime: 9, HttpcCount: 1, HttpcTime: 30, MallocSum: -1, CpuSum: 77,
      SqlMap: { '-5': { Count: 4, Error: 1, Time: 33 } }, ApdexSatisfied: 2, ApdexTolerated: 1,
      TimeMin: 12, TimeStd: 25000000000000,
    },
    { ...TX_REC, Hash: 42, Count: 1, TimeSum: 10, TimeMax: 10, TimeMin: 10, TimeStd: 100 },
  ],
  Spec: -99,
};

// Two records: one with every field set, one with the tables' starting TimeMin.
const SQL_STATS = hex(`
  0a000204d2000000070000018bcfe568003c0002fffffff87abcdef0530105010101ff013202025801030114010a0104
  0001b300000001000000020001010001ff0000047fffffff0000000001090102`);
const SQL_STATS_JSON = {
  type: 0x0a00, name: 'StatSqlPack', ...HEADER, RecordCount: 2, RecordsBytes: 60,
  records: [
    {
      Dbc: -8, Sql: 0x7abcdef0, SqlCrud: 83, CountTotal: 5, CountError: 1, TimeSum: 50, TimeStd: 600,
      TimeMin: 3, TimeMax: 20, FetchCount: 10, FetchTime: 4, UpdateCount: 0, Service: -77,
    },
    {
      Dbc: 1, Sql: 2, SqlCrud: 0, CountTotal: 1, CountError: 0, TimeSum: 0, TimeStd: 0,
      TimeMin: 2147483647, TimeMax: 0, FetchCount: 0, FetchTime: 0, UpdateCount: 0, Service: 9,
    },
  ],
};

// Two tags (hash cached at the write) and two data values, a double and a wide decimal.
const TAG_COUNT = hex(`
  16010204d2000000070000018bcfe56800000a72656c61795f74657374080000ffff0cca842a50010204686f7374
  320477656231047a6f6e65320161500102047574696c284055e0000000000005636f756e741405012a05f200`);
const TAG_COUNT_JSON = {
  type: 0x1601, name: 'TagCountPack', ...HEADER, Category: 'relay_test', TagHash: 281470896342058,
  Tags: { host: { text: 'web1' }, zone: { text: 'a' } },
  Data: { util: { double: 87.5 }, count: { decimal: 5000000000 } },
};

test('the C++ writer\'s statistics and tag count packs decode field by field, alone and zipped', () => {
  const cases = [
    ['per-service statistics', TRANSACTION_STATS, TRANSACTION_STATS_JSON],
    ['SQL statistics', SQL_STATS, SQL_STATS_JSON],
    ['tag count', TAG_COUNT, TAG_COUNT_JSON],
  ];
  for (const [what, bytes, want] of cases) {
    const d = sim.decodePack(bytes, { packdump: null });
    assert.equal(d.consumed, bytes.length, what);
    assert.deepEqual(printed(d.pack), want, what);
  }
  const all = Buffer.concat(cases.map((c) => c[1]));
  for (const status of [0, 1]) {
    const z = printed(sim.decodePack(zipPack(status, all, 3), { packdump: null }).pack);
    assert.deepEqual(z.records, cases.map((c) => c[2]), `zip status ${status}`);
  }
  // 64-bit sums stay exact in the event object.
  const rec = sim.decodePack(TRANSACTION_STATS).pack.records[0];
  assert.equal(rec.TimeStd, 25000000000000n);
  assert.equal(rec.SqlMap.get('-5').Time, 33n);
});

// The header and records blob of a statistics pack around records written by hand.
function statsPack(type, count, records, tail = Buffer.alloc(0)) {
  const blob = Buffer.concat([new sim.Writer().i16(count).toBuffer(), ...records]);
  return Buffer.concat([new sim.Writer().i16(type).u8(0).i32(0).i64(0).blob(blob).decimal(count).toBuffer(), tail]);
}
// A version-2 transaction record: Hash 1, Count 5, every other decimal 0, no maps.
const TX_V2 = Buffer.concat([hex('00000001 02 0105'), Buffer.alloc(13)]);
// A SQL record of the older form (marker 0): it ends after UpdateCount and has no Service.
const SQL_OLD = Buffer.concat([hex('00000001 00000002 53 0107 00 00'), Buffer.alloc(7)]);

test('statistics records: older forms, a refused version and a blob cut short', () => {
  const v2 = printed(sim.decodePack(statsPack(0x0901, 1, [TX_V2], hex('00 00'))).pack);
  assert.deepEqual(v2.records, [{ ...TX_REC, Hash: 1, Count: 5, Version: 2 }]);

  const old = printed(sim.decodePack(statsPack(0x0a00, 1, [SQL_OLD])).pack);
  assert.equal(old.records[0].CountTotal, 7);
  assert.equal(old.records[0].Service, 0);

  // The pack stays readable; what is wrong with its records is told in recordsError.
  const v1 = sim.decodePack(statsPack(0x0901, 1, [hex('00000001 01')], hex('00 00'))).pack;
  assert.match(v1.recordsError, /old version/);
  const cut = sim.decodePack(statsPack(0x0a00, 2, [SQL_OLD])).pack;
  assert.match(cut.recordsError, /read past end/);
  assert.equal(cut.records, undefined);
});

test('a tag count pack whose data is not a map is unreadable', () => {
  const w = new sim.Writer().i16(0x1601).u8(0).i32(0).i64(0).u8(0).text('c').decimal(0);
  sim.writeValue(w, { map: {} });
  sim.writeValue(w, { list: [] });
  assert.throws(() => sim.decodePack(w.toBuffer()), /Data is list, not a map/);
});

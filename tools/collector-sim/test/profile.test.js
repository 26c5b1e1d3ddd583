'use strict';
// Profile packs: the transaction record and the step list, checked against the bytes of the agent's
// C++ writer (the vectors of tests/agent/data/profile_golden_test.cc) and against records built
// by hand from the record layout for the reader's rules.

const test = require('node:test');
const assert = require('node:assert/strict');
const sim = require('../collector_sim');
const { hex, TEXT, TEXT_JSON, zipPack } = require('../testlib/packs');

const printed = (v) => JSON.parse(sim.toJson(v));

// tests/agent/data/profile_golden.h: GoldenProfile() and GoldenSplit() as the C++ writer writes them.
const PROFILE = hex(`
  030000000000000000018bcfe5687b0abd0102030405060708080000018bcfe5687b04f8a432eb0205dc05fed5fa0e00
  01ff0800000100000000000103012801640107010202012c01000212340a00000108000000e5f4c8f374010b01f40201
  9401087000000000000001010202022b06014d01080109010a01f5010c020163020874726163655f6964320361626304
  7065616b140312d687012a0001010102010303752d3101050101b30a2f636172743f69643d310102010401320473686f
  70052f63617274014504626f6f6dff01280301ff00010a010501fa010702032005000101010b047f000001021f900103
  05ff1194d80006000102010c10000000000000000107000103010d0115011601e90b7175657565206465707468080001
  04010e011f012001df0f000105010f0129005a03010203110001060110010133013401350136000200000001fffffffe
  0463617274044f6f707311010601070111000137000000000012000108011200013d013e08000001000000000030013f
  02aabb0007014005080000000000010000000913000109011302014701480001490201bb0200c8014a014b0000080080
  000000000000046375726c0c687474703a2f2f7376632f7803613d311300010a01140101510000000000000000020000
  000300000004001300010b011503015b000000000000000000`);
const SPLIT = hex(`
  030200000000000000018bcfe568000001020304050607080103100701ff00010101010000056368756e6b`);

const TRANSACTION = {
  Txid: '72623859790382856', EndTime: 1700000000123, Service: -123456789, Elapsed: 1500,
  Error: -5000000000, CpuTime: -1, Malloc: 1099511627776, SqlCount: 3, SqlTime: 40,
  SqlFetchCount: 100, SqlFetchTime: 7, HttpcCount: 2, HttpcTime: 300, Active: true, StepsDataPos: 0,
  Cipher: 0x1234, IpAddr: 0x0a000001, WClientId: 987654321012, UserAgent: 11, Referer: -12, Status: 404,
  Mtid: '8070450532247928833', Mdepth: 2, Mcaller: 555,
  McallerPcode: 77, McallerOkind: 8, McallerOid: 9, McallerSpec: 10, McallerUrl: -11, MthisSpec: 12,
  HttpMethod: 2, Domain: 99, Fields: { trace_id: { text: 'abc' }, peak: { decimal: 1234567 } },
  Login: 42, ErrorLevel: 20, Oid: 1, Okind: 2, Onode: 3, Uuid: 'u-1', DbcTime: 5, Apdex: 1,
  McallerStepId: -77, OriginUrl: '/cart?id=1', StepSplitCount: 2, MethodCount: 4, MethodTime: 50,
  AppCtx: 'shop', TxName: '/cart', ErrorClass: 'E', ErrorMessage: 'boom',
};

const at = (Parent, Index, StartTime) => ({ Parent, Index, StartTime });
const STEPS = [
  { StepType: 3, kind: 'ResultSetStep', ...at(-1, 0, 10), Dbc: 5, SqlHash: -6, Elapsed: 7, Fetch: 800 },
  { StepType: 5, kind: 'SocketStep', ...at(0, 1, 11), IpAddr: '7f000001', Port: 8080, Elapsed: 3, Error: -4000000000 },
  { StepType: 6, kind: 'ActiveStackStep', ...at(0, 2, 12), Seq: '1152921504606846976', HasCallstack: true },
  { StepType: 7, kind: 'MessageStep', ...at(0, 3, 13), Hash: 21, Time: 22, Value: -23, Desc: 'queue depth' },
  { StepType: 8, kind: 'DBCStep', ...at(0, 4, 14), Hash: 31, Elapsed: 32, Error: -33 },
  { StepType: 15, kind: 'SecureMsgStep', ...at(0, 5, 15), Hash: 41, Opt: 0, Crc: 0x5a, Value: '010203' },
  {
    StepType: 17, kind: 'MethodStepX', ...at(0, 6, 16), Hash: 51, Elapsed: 52, StartCpu: 53, StartMem: 54,
    Stack: [1, -2], Component: 'cart', Exception: 'Oops',
  },
  // No component: the writer leaves out both texts (the exception it held included).
  {
    StepType: 17, kind: 'MethodStepX', ...at(6, 7, 17), Hash: 55, Elapsed: 0, StartCpu: 0, StartMem: 0,
    Stack: [], Component: '', Exception: '',
  },
  {
    StepType: 18, kind: 'SqlStepX', ...at(0, 8, 18), Hash: 61, Elapsed: 62, Error: 1099511627776, Xtype: 0x30,
    Dbc: 63, P1: 'aabb', P2: '', Pcrc: 7, StartCpu: 64, StartMem: 34359738368, Stack: [9],
  },
  {
    StepType: 19, kind: 'HttpcStepX', ...at(0, 9, 19), Version: 2, Url: 71, Elapsed: 72, Error: 0, Host: 73,
    Port: 443, Status: 200, StartCpu: 74, StartMem: 75, Stack: [], StepId: '36028797018963968',
    Driver: 'curl', OriginUrl: 'http://svc/x', Param: 'a=1',
  },
  {
    StepType: 19, kind: 'HttpcStepX', ...at(0, 10, 20), Version: 1, Url: 81, Elapsed: 0, Error: 0, Host: 0,
    Port: 0, Status: 0, StartCpu: 0, StartMem: 0, Stack: [3, 4],
  },
  {
    StepType: 19, kind: 'HttpcStepX', ...at(0, 11, 21), Version: 3, Url: 91, Elapsed: 0, Error: 0, Host: 0,
    Port: 0, Status: 0, StartCpu: 0, StartMem: 0, Stack: [],
  },
];

const HEADER0 = { Pcode: 0, Oid: 0, Okind: 0, Onode: 0 };
const PROFILE_JSON = {
  type: 0x300, name: 'ProfilePack', ...HEADER0, Time: 1700000000123,
  profile: { Transaction: TRANSACTION, StepsBytes: 296, steps: STEPS },
};
const SPLIT_JSON = {
  type: 0x302, name: 'ProfileStepSplitPack', ...HEADER0, Time: 1700000000000, Txid: '72623859790382856', Inx: 3,
  profile: {
    StepsBytes: 16,
    steps: [{ StepType: 7, kind: 'MessageStep', ...at(-1, 0, 1), Hash: 1, Time: 0, Value: 0, Desc: 'chunk' }],
  },
};

test('the C++ writer\'s ProfilePack and split pack decode field by field', () => {
  const p = sim.decodePack(PROFILE);
  assert.equal(p.consumed, PROFILE.length);
  assert.deepEqual(printed(p.pack), PROFILE_JSON);
  // In the event object 64-bit fields are BigInts and Fields a Map.
  assert.equal(p.pack.profile.Transaction.Txid, 0x0102030405060708n);
  assert.equal(p.pack.profile.Transaction.Fields.get('peak').decimal, 1234567n);

  const s = sim.decodePack(SPLIT);
  assert.equal(s.consumed, SPLIT.length);
  assert.deepEqual(printed(s.pack), SPLIT_JSON);
});

test('profiles inside a ZipPack are decoded without packdump, plain and gzip', () => {
  for (const status of [0, 1]) {
    const z = printed(sim.decodePack(zipPack(status, Buffer.concat([PROFILE, SPLIT, TEXT, PROFILE]), 4),
      { packdump: null }).pack);
    assert.equal(z.RecordCount, 4);
    assert.deepEqual(z.records, [PROFILE_JSON, SPLIT_JSON, TEXT_JSON, PROFILE_JSON], `status ${status}`);
  }
});

// A record body written from the layout: every field 0 or empty, with the caller block, the field
// count and what follows the last field replaceable.
function recordBody({ caller = [0], fields = [0], tail = [], error = 0 } = {}) {
  const w = new sim.Writer().i64(0).decimal(0).decimal(0).decimal(0).decimal(error);
  for (let i = 0; i < 8; i++) w.decimal(0); // CpuTime .. HttpcTime
  w.u8(0).decimal(0).decimal(0).i32(0); // Active, StepsDataPos, Cipher, IpAddr
  for (let i = 0; i < 4; i++) w.decimal(0); // WClientId, UserAgent, Referer, Status
  w.u8(0).bytes(caller).u8(0).decimal(0).bytes(fields); // multi-trace, caller, method, domain, fields
  w.decimal(0).u8(0); // Login, ErrorLevel
  for (let i = 0; i < 3; i++) w.decimal(0); // Oid, Okind, Onode
  w.text('').decimal(0).u8(0).decimal(0).text(''); // Uuid, DbcTime, Apdex, McallerStepId, OriginUrl
  for (let i = 0; i < 3; i++) w.decimal(0); // StepSplitCount, MethodCount, MethodTime
  for (let i = 0; i < 4; i++) w.text(''); // AppCtx, TxName, ErrorClass, ErrorMessage
  return w.bytes(tail).toBuffer();
}
const record = (version, body) => new sim.Writer().u8(version).blob(body).toBuffer();
const profilePack = (rec, steps = Buffer.alloc(0)) =>
  Buffer.concat([hex('0300 00 00000000 0000000000000000'), rec, new sim.Writer().blob(steps).toBuffer()]);
const tx = (bytes) => printed(sim.readTxRecord(new sim.Reader(bytes)));

test('transaction record: the reader\'s rules', () => {
  // All zero: 8 bytes Txid, 4 bytes IpAddr and 41 single zero bytes.
  assert.equal(recordBody().length, 53);
  const zero = tx(record(10, recordBody()));
  assert.equal(zero.Fields, null);
  assert.equal(zero.Txid, 0);
  assert.equal(zero.ErrorLevel, 0);

  for (const v of [0, 9]) {
    assert.throws(() => sim.readTxRecord(new sim.Reader(record(v, recordBody()))), (e) => e instanceof sim.ReadError && e.message === 'not supported version TxRecord');
  }
  // A newer version with fields appended after the last known one reads normally.
  assert.deepEqual(tx(record(11, recordBody({ tail: [1, 2, 3] }))), zero);
  // An error without a level reads as level 20.
  assert.equal(tx(record(10, recordBody({ error: 5 }))).ErrorLevel, 20);

  // The caller marker tells which caller fields follow.
  const callers = [
    [[1, 1, 7], { McallerPcode: 7 }],
    [[3, 1, 7, 1, 3, 1, 4], { McallerPcode: 7, McallerSpec: 3, McallerUrl: 4 }],
    [[4, 1, 7, 1, 3, 1, 4, 1, 5], { McallerPcode: 7, McallerSpec: 3, McallerUrl: 4, MthisSpec: 5 }],
    [[5, 1, 7, 1, 2, 1, 3, 1, 4, 1, 5], { McallerPcode: 7, McallerOid: 2, McallerSpec: 3, McallerUrl: 4, MthisSpec: 5 }],
    [[6, 1, 7, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5],
      { McallerPcode: 7, McallerOkind: 1, McallerOid: 2, McallerSpec: 3, McallerUrl: 4, MthisSpec: 5 }],
    [[2], {}],
    [[7], {}],
  ];
  for (const [bytes, want] of callers) {
    assert.deepEqual(tx(record(10, recordBody({ caller: bytes }))), { ...zero, ...want }, `caller ${bytes[0]}`);
  }
  // A repeated key keeps the later value.
  const fields = new sim.Writer().u8(2).text('k').u8(20).decimal(1).text('k').u8(50).text('x').toBuffer();
  assert.deepEqual(tx(record(10, recordBody({ fields }))).Fields, { k: { text: 'x' } });
  // A record that ends early is a read error; so is a whole pack of it.
  assert.throws(() => sim.decodePack(profilePack(record(10, recordBody().subarray(0, 40)))), sim.ReadError);
});

test('step list: empty, unknown step code and a step cut short', () => {
  const empty = printed(sim.decodePack(profilePack(record(10, recordBody()))).pack);
  assert.deepEqual(empty.profile.steps, []);
  assert.equal(empty.profile.StepsBytes, 0);
  // A step whose index, parent and start time are 0 begins with three zero bytes.
  const dbc = hex('08 000000 01 05 00 00');
  const unknown = printed(sim.decodePack(profilePack(record(10, recordBody()), Buffer.concat([dbc, hex('09 000000')]))).pack);
  assert.deepEqual(unknown.profile.steps, [
    { StepType: 8, kind: 'DBCStep', Parent: 0, Index: 0, StartTime: 0, Hash: 5, Elapsed: 0, Error: 0 },
  ]);
  assert.equal(unknown.profile.stepsError, 'unknown step type 9 at offset 8');
  const cut = printed(sim.decodePack(profilePack(record(10, recordBody()), Buffer.concat([dbc, hex('12 000000 00 01')]))).pack);
  assert.equal(cut.profile.steps.length, 1);
  assert.match(cut.profile.stepsError, /^SqlStepX at offset 8: read past end/);
  // The transaction is still there.
  assert.equal(cut.profile.Transaction.Txid, 0);
});

'use strict';
// Encodings, access key, ciphers and pack decoding, checked against byte vectors written out by hand
// from the protocol description (and, for AES, computed with the openssl command line).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const sim = require('../collector_sim');
const { hex, PARAM, PARAM_JSON, TEXT, TEXT_JSON, COMPOSITE, zipPack } = require('../testlib/packs');

const printed = (v) => JSON.parse(sim.toJson(v));

test('decimal form picks the narrowest width and reads back', () => {
  const cases = [
    [0n, 1], [127n, 2], [128n, 3], [-128n, 2], [-129n, 3], [32767n, 3], [32768n, 4],
    [8388607n, 4], [8388608n, 5], [2147483647n, 5], [2147483648n, 6], [549755813887n, 6],
    [549755813888n, 9], [-(1n << 63n), 9],
  ];
  for (const [v, len] of cases) {
    const b = new sim.Writer().decimal(v).toBuffer();
    assert.equal(b.length, len, `width of ${v}`);
    assert.equal(new sim.Reader(b).decimal(), v);
  }
  assert.deepEqual(new sim.Writer().decimal(300).toBuffer(), hex('02 01 2c'));
  // Tags 6, 7 and anything above 8 read a full 8-byte value.
  for (const tag of [6, 7, 200]) {
    assert.equal(new sim.Reader(Buffer.concat([Buffer.from([tag]), hex('ffffffffffffff9c')])).decimal(), -100n);
  }
});

test('length-tagged strings switch form at 254 and 65536 bytes', () => {
  const cases = [[0, '00'], [253, 'fd'], [254, 'ff00fe'], [65535, 'ffffff'], [65536, 'fe00010000']];
  for (const [n, head] of cases) {
    const data = Buffer.alloc(n, 7);
    const b = new sim.Writer().blob(data).toBuffer();
    assert.equal(b.subarray(0, head.length / 2).toString('hex'), head, `prefix for ${n} bytes`);
    assert.deepEqual(new sim.Reader(b).blob(), data);
  }
  assert.throws(() => new sim.Reader(hex('05 6162')).blob(), sim.ReadError);
});

test('base-32 texts', () => {
  const pairs = [
    [0n, '0'], [9n, '9'], [10n, 'xa'], [31n, 'xv'], [32n, 'x10'], [1024n, 'x100'], [-1n, 'z1'],
    [-10n, 'za'], [(1n << 63n) - 1n, 'x7vvvvvvvvvvvv'], [-(1n << 63n), 'z8000000000000'],
  ];
  for (const [v, s] of pairs) {
    assert.equal(sim.toString32(v), s);
    assert.equal(sim.toLong32(s), v);
  }
  const reads = [['xA', 10n], ['xw', 32n], ['x', 0n], ['z', 0n], ['Z1', 0n], ['-5', -5n], ['x8000000000000', 0n], ['12a', 0n]];
  for (const [s, v] of reads) assert.equal(sim.toLong32(s), v, s);
});

test('access key gives the project code and the secret key', () => {
  // Buffer 02 04d2 (project code 1234) 20 00..1f (32-byte secret) and zero fill to 40 bytes, cut into
  // five big-endian 64-bit pieces; written once as decimal pieces and once in base 32.
  const secret = Buffer.from(Array.from({ length: 32 }, (_, i) => i));
  const keys = [
    '145472122863550979-289644378304612875-868365761009226259-1447087143713839643-2025808525879410688',
    'x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000',
  ];
  for (const k of keys) {
    const { pcode, secret: s } = sim.parseAccessKey(k);
    assert.equal(pcode, 1234n);
    assert.deepEqual(s, secret);
  }
  assert.equal(sim.makeAccessKey(1234, secret), keys[1]);
});

test('link cipher against openssl vectors', () => {
  // Input 01..14 (20 bytes), zero-padded to 32; expected values from
  //   openssl enc -aes-<bits>-ecb -K <key hex> -nopad -in <the 32 padded bytes>
  const input = hex('0102030405060708090a0b0c0d0e0f1011121314');
  const k = (n) => Buffer.from(Array.from({ length: n }, (_, i) => i));
  const cases = [
    [128, k(16), '0892085605be8f349f584af993df11f8aa495bd69116a01da922eb345576c9b4'],
    [192, k(24), '9ef11b839c42005d54ceebc1fb5f95bae7b2429cc71750d2342d19a363fc0f7e'],
    [256, k(32), '968e26c78bd068e8c5d7f5746709c554756472d8ad4c0d0ec87b5ee4984f2237'],
    // A longer key is cut to the level's length; a 10-byte key is filled up with 6 zeros.
    [256, k(40), '968e26c78bd068e8c5d7f5746709c554756472d8ad4c0d0ec87b5ee4984f2237'],
    [128, hex('aabbccddeeff00112233'), 'd5bc76d01896fa34f6504e1b6b03c99db2dbf966faa50ab1ccb1ed7269b6e511'],
  ];
  for (const [level, key, want] of cases) {
    const c = new sim.Cypher(level, key, 0);
    const enc = c.encrypt(input);
    assert.equal(enc.toString('hex'), want, `level ${level}, key of ${key.length}`);
    assert.deepEqual(c.decrypt(enc), Buffer.concat([input, Buffer.alloc(12)]));
  }
  assert.equal(new sim.Cypher(128, k(16), 0).encrypt(Buffer.alloc(0)).length, 0);
  assert.throws(() => new sim.Cypher(128, k(16), 0).decrypt(Buffer.alloc(20)), sim.ReadError);
});

test('hide key and the levels without AES', () => {
  const data = hex('0001020304');
  // Hide key 0x11223344 combines byte i with key byte i mod 4; twice restores the data.
  const c128 = new sim.Cypher(128, Buffer.alloc(16), 0x11223344);
  assert.equal(c128.hide(data).toString('hex'), '1123314715');
  assert.deepEqual(c128.hide(c128.hide(data)), data);
  // Level 64: no AES key length, so enciphering passes data through, but hiding still applies.
  const c64 = new sim.Cypher(64, Buffer.alloc(16), 0x11223344);
  assert.deepEqual(c64.encrypt(data), data);
  assert.equal(c64.hide(data).toString('hex'), '1123314715');
  // Level 0: nothing changes.
  const c0 = new sim.Cypher(0, Buffer.alloc(16), 0x11223344);
  assert.deepEqual(c0.encrypt(data), data);
  assert.deepEqual(c0.hide(data), data);
});

test('typed values: bytes both ways', () => {
  const cases = [
    [{ null: null }, '00'],
    [{ decimal: 0 }, '1400'],
    [{ decimal: 300 }, '1402012c'],
    [{ decimal: -1 }, '1401ff'],
    [{ text: '' }, '3200'],
    [{ text: 'abc' }, '3203616263'],
    [{ bool: true }, '0a01'],
    [{ int: 5 }, '1500000005'],
    [{ ip4: '10.0.0.1' }, '3d0a000001'],
    [{ blob: 'beef' }, '3c02beef'],
    [{ intArray: [1, 2] }, '4700020000000100000002'],
    [{ textArray: [] }, '490000'],
    [{ map: { k: { list: [{ decimal: 1 }, { text: 'a' }] } } }, '500101016b460102140101320161'],
    [{ intMap: { 7: { long: 1 } } }, '51010100000007160000000000000001'],
  ];
  for (const [v, h] of cases) {
    assert.equal(sim.writeValue(new sim.Writer(), v).toBuffer().toString('hex'), h, JSON.stringify(v));
    assert.deepEqual(printed(sim.readValue(new sim.Reader(hex(h)))), v, h);
  }
  // Shorthands of the control command: texts, whole numbers, booleans and arrays.
  const short = sim.writeValue(new sim.Writer(), { map: { a: 'x', n: 5, b: false, l: [1] } }).toBuffer();
  assert.equal(short.toString('hex'), '500104' + '0161320178' + '016e140105' + '01620a00' + '016c460101140101');
  assert.deepEqual(printed(sim.readValue(new sim.Reader(hex('0a02')))), { bool: false });
  assert.throws(() => sim.readValue(new sim.Reader(hex('63'))), /unknown value type 99/);
  assert.throws(() => sim.writeValue(new sim.Writer(), { nope: 1 }), /not a typed value/);
});

test('pack headers in compact and extended form', () => {
  const cases = [
    // compact, all zero: 13 bytes
    ['00 00000000 0000000000000000', { Pcode: 0, Oid: 0, Okind: 0, Onode: 0, Time: 0 }, true],
    // extended: marker 9, project code 1234 with its own tag, oid 7, kind 1, node 0
    ['09 0204d2 00000007 00000001 00000000 0000000000000063', { Pcode: 1234, Oid: 7, Okind: 1, Onode: 0, Time: 99 }, true],
    // a node alone also selects the extended form
    ['09 00 00000000 00000000 00000002 0000000000000000', { Pcode: 0, Oid: 0, Okind: 0, Onode: 2, Time: 0 }, true],
    // any first byte above 8 announces the extended form
    ['0a 0101 00000002 00000003 00000004 0000000000000005', { Pcode: 1, Oid: 2, Okind: 3, Onode: 4, Time: 5 }, false],
    // tags 6 and 7 are read as an 8-byte project code
    ['06 0000000000000500 00000001 0000000000000000', { Pcode: 1280, Oid: 1, Okind: 0, Onode: 0, Time: 0 }, false],
  ];
  for (const [h, want, writes] of cases) {
    const r = new sim.Reader(hex(h));
    assert.deepEqual(printed(sim.readHeader(r)), want, h);
    assert.equal(r.left(), 0);
    if (writes) assert.deepEqual(sim.writeHeader(new sim.Writer(), want).toBuffer(), hex(h));
  }
});

test('ParamPack, TextPack and ZipPack decode', () => {
  assert.deepEqual(printed(sim.decodePack(PARAM).pack), PARAM_JSON);
  assert.equal(sim.decodePack(PARAM).consumed, PARAM.length);
  assert.deepEqual(printed(sim.decodePack(TEXT).pack), TEXT_JSON);
  // Built back from its JSON form, the ParamPack gives the same bytes.
  assert.deepEqual(sim.encodeParamPack({ ...PARAM_JSON, table: { host: 'web1', n: 5 } }), PARAM);

  for (const status of [0, 1]) {
    const records = Buffer.concat([PARAM, TEXT]);
    const p = printed(sim.decodePack(zipPack(status, records, 2)).pack);
    assert.equal(p.name, 'ZipPack');
    assert.equal(p.Status, status);
    assert.equal(p.RecordCount, 2);
    assert.deepEqual(p.records, [PARAM_JSON, TEXT_JSON], `status ${status}`);
  }
  assert.throws(() => sim.decodePack(PARAM.subarray(0, PARAM.length - 1)), sim.ReadError);
  // Gzip flagged but the records are not gzip data.
  assert.throws(() => sim.decodePack(zipPack(0, TEXT, 1).fill(1, 16, 17)), /header/);
});

test('other packs: header and hex without packdump, decoded with it', (t) => {
  const p = printed(sim.decodePack(COMPOSITE, { packdump: null }).pack);
  assert.deepEqual(p, {
    type: 5888, name: 'CompositePack', Pcode: 3, Oid: 0, Okind: 0, Onode: 0, Time: 0, hex: COMPOSITE.toString('hex'),
  });
  // A zip record of a type decoded elsewhere: what follows is kept as hex.
  const z = printed(sim.decodePack(zipPack(1, Buffer.concat([TEXT, COMPOSITE]), 2)).pack);
  assert.deepEqual(z.records[0], TEXT_JSON);
  assert.equal(z.records[1].hex, COMPOSITE.toString('hex'));
  assert.equal(z.records[1].undecoded, 1);

  const packdump = process.env.PACKDUMP || path.join(__dirname, '../../../build/release/tools/packdump/packdump');
  if (!fs.existsSync(packdump)) return t.skip('packdump is not built');
  const d = printed(sim.decodePack(COMPOSITE, { packdump }).pack);
  assert.equal(d.name, 'CompositePack');
  assert.equal(d.Pcode, 3);
  assert.equal(d.hex, undefined);
  const dz = printed(sim.decodePack(zipPack(0, Buffer.concat([COMPOSITE, TEXT]), 2), { packdump }).pack);
  assert.deepEqual(dz.records.map((r) => r.name), ['CompositePack', 'TextPack']);
});

test('every pack kind is shown under its type name, as packdump shows it', (t) => {
  const names = {
    0x0302: 'ProfileStepSplitPack', 0x0901: 'StatTransactionPack1', 0x0911: 'StatGeneralPack',
    0x1602: 'TagLogPack', 0x6500: 'ServerInfoPack', 0x170d: 'LogsinkZipPack',
  };
  for (const [code, name] of Object.entries(names)) assert.equal(sim.packName(Number(code)), name);
  assert.equal(sim.packName(0x0303), 'Unknown');

  const packdump = process.env.PACKDUMP || path.join(__dirname, '../../../build/release/tools/packdump/packdump');
  if (!fs.existsSync(packdump)) return t.skip('packdump is not built');
  // One pack of every kind the factory makes, then a zip pack holding them all.
  const fixture = fs.readFileSync(path.join(__dirname, '../../packdump/testdata/all_types.hex'), 'utf8');
  const res = require('node:child_process').spawnSync(packdump, ['--hex'], { input: fixture });
  assert.equal(res.status, 0, res.stdout.toString());
  const lines = res.stdout.toString().trim().split('\n').map((l) => JSON.parse(l));
  const zip = lines[lines.length - 1];
  assert.equal(zip.name, 'ZipPack');
  for (const p of [...lines, ...zip.records]) assert.equal(p.name, sim.packName(p.type), `type ${p.type}`);
});

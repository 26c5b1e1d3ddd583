'use strict';
// A collector for tests and for looking at what the agent sends. It speaks the framed TCP link of the
// agent (object-name exchange, key exchange, time sync, data frames), decodes the packs it receives
// and reports everything as JSON objects, one per pack or protocol event.
//
// Only node's built-in modules are used, so it runs wherever node 18+ is installed.

const net = require('node:net');
const crypto = require('node:crypto');
const zlib = require('node:zlib');
const childProcess = require('node:child_process');
const { EventEmitter } = require('node:events');

// ---------------------------------------------------------------------------------------------
// Binary encoding: big-endian writer and a strict reader (a read past the end is an error, so a
// truncated pack from the agent shows up instead of being silently zero-filled).

const INT64_MIN = -(1n << 63n);
const INT64_MAX = (1n << 63n) - 1n;

class Writer {
  constructor() {
    this.parts = [];
  }
  bytes(b) {
    this.parts.push(Buffer.from(b));
    return this;
  }
  u8(v) {
    return this.bytes([v & 0xff]);
  }
  i16(v) {
    const b = Buffer.alloc(2);
    b.writeInt16BE(v);
    return this.bytes(b);
  }
  i32(v) {
    const b = Buffer.alloc(4);
    b.writeInt32BE(v | 0);
    return this.bytes(b);
  }
  i64(v) {
    const b = Buffer.alloc(8);
    b.writeBigInt64BE(BigInt.asIntN(64, BigInt(v)));
    return this.bytes(b);
  }
  f32(v) {
    const b = Buffer.alloc(4);
    b.writeFloatBE(v);
    return this.bytes(b);
  }
  f64(v) {
    const b = Buffer.alloc(8);
    b.writeDoubleBE(v);
    return this.bytes(b);
  }
  // Decimal form: a tag byte with the count of value bytes, then the value cut to that width.
  decimal(v) {
    v = BigInt.asIntN(64, BigInt(v));
    if (v === 0n) return this.u8(0);
    const widths = [1, 2, 3, 4, 5];
    for (const n of widths) {
      const lim = 1n << BigInt(8 * n - 1);
      if (v >= -lim && v < lim) {
        const b = Buffer.alloc(n + 1);
        b[0] = n;
        let x = BigInt.asUintN(8 * n, v);
        for (let i = n; i >= 1; i--) {
          b[i] = Number(x & 0xffn);
          x >>= 8n;
        }
        return this.bytes(b);
      }
    }
    this.u8(8);
    return this.i64(v);
  }
  // Length-tagged byte string.
  blob(data) {
    const b = data ? Buffer.from(data) : Buffer.alloc(0);
    if (b.length === 0) return this.u8(0);
    if (b.length <= 253) return this.u8(b.length).bytes(b);
    if (b.length <= 65535) {
      const h = Buffer.alloc(3);
      h[0] = 255;
      h.writeUInt16BE(b.length, 1);
      return this.bytes(h).bytes(b);
    }
    this.u8(254).i32(b.length);
    return this.bytes(b);
  }
  text(s) {
    return this.blob(Buffer.from(s || '', 'utf8'));
  }
  toBuffer() {
    return Buffer.concat(this.parts);
  }
}

class ReadError extends Error {}

class Reader {
  constructor(buf) {
    this.buf = buf;
    this.pos = 0;
  }
  left() {
    return this.buf.length - this.pos;
  }
  take(n) {
    if (n < 0) throw new ReadError(`negative length ${n}`);
    if (this.pos + n > this.buf.length) {
      throw new ReadError(`read past end: need ${n} bytes at offset ${this.pos}, have ${this.left()}`);
    }
    const b = this.buf.subarray(this.pos, this.pos + n);
    this.pos += n;
    return b;
  }
  u8() {
    return this.take(1)[0];
  }
  i16() {
    return this.take(2).readInt16BE(0);
  }
  u16() {
    return this.take(2).readUInt16BE(0);
  }
  i32() {
    return this.take(4).readInt32BE(0);
  }
  i64() {
    return this.take(8).readBigInt64BE(0);
  }
  f32() {
    return this.take(4).readFloatBE(0);
  }
  f64() {
    return this.take(8).readDoubleBE(0);
  }
  decimalLen(tag) {
    if (tag === 0) return 0n;
    if (tag >= 1 && tag <= 5) {
      const b = this.take(tag);
      let x = 0n;
      for (const byte of b) x = (x << 8n) | BigInt(byte);
      return BigInt.asIntN(8 * tag, x);
    }
    return this.i64();
  }
  decimal() {
    return this.decimalLen(this.u8());
  }
  blob() {
    const tag = this.u8();
    if (tag === 0) return Buffer.alloc(0);
    if (tag === 255) return Buffer.from(this.take(this.u16()));
    if (tag === 254) {
      const n = this.i32();
      if (n < 0) throw new ReadError(`negative blob length ${n}`);
      return Buffer.from(this.take(n));
    }
    return Buffer.from(this.take(tag));
  }
  text() {
    return this.blob().toString('utf8');
  }
}

// ---------------------------------------------------------------------------------------------
// Base-32 texts and the access key.

function digit32(ch) {
  const c = ch.charCodeAt(0);
  if (c >= 48 && c <= 57) return c - 48;
  if (c >= 97 && c <= 122) return c - 97 + 10;
  if (c >= 65 && c <= 90) return c - 65 + 10;
  return 0;
}

function base32Value(s) {
  let v = 0n;
  for (const ch of s) {
    v = v * 32n + BigInt(digit32(ch));
    if (v > INT64_MAX) return 0n;
  }
  return v;
}

// Text to a signed 64-bit value: "x" base 32, "z" negative base 32, otherwise signed decimal.
function toLong32(s) {
  if (s === '') return 0n;
  if (s[0] === 'x') return base32Value(s.slice(1));
  if (s[0] === 'z') {
    if (s === 'z8000000000000') return INT64_MIN;
    return -base32Value(s.slice(1));
  }
  if (!/^[+-]?[0-9]+$/.test(s)) return 0n;
  const v = BigInt(s);
  return v < INT64_MIN || v > INT64_MAX ? 0n : v;
}

function toString32(v) {
  v = BigInt.asIntN(64, BigInt(v));
  if (v === INT64_MIN) return 'z8000000000000';
  if (v < 0n) return 'z' + (-v).toString(32);
  if (v < 10n) return v.toString();
  return 'x' + v.toString(32);
}

// An access key is dash-separated base-32 pieces; each piece is 8 big-endian bytes of a buffer that
// holds the project code (decimal form) and then the secret key (length-tagged).
function parseAccessKey(key) {
  const buf = Buffer.alloc(8 * key.split('-').length);
  key.split('-').forEach((piece, i) => buf.writeBigInt64BE(toLong32(piece), 8 * i));
  const r = new Reader(buf);
  const pcode = r.decimal();
  const secret = r.blob();
  return { pcode, secret };
}

// The inverse of parseAccessKey, for tests and for making keys by hand.
function makeAccessKey(pcode, secret) {
  let buf = new Writer().decimal(pcode).blob(secret).toBuffer();
  if (buf.length % 8) buf = Buffer.concat([buf, Buffer.alloc(8 - (buf.length % 8))]);
  const pieces = [];
  for (let i = 0; i < buf.length; i += 8) pieces.push(toString32(buf.readBigInt64BE(i)));
  return pieces.join('-');
}

// ---------------------------------------------------------------------------------------------
// Link cipher: AES-ECB with zero padding keyed by level/8 bytes, plus a 4-byte exclusive-or hide key.

class Cypher {
  constructor(level, key, hideKey) {
    this.block = Math.trunc(level / 8);
    this.key = null;
    if ([16, 24, 32].includes(this.block)) {
      this.key = Buffer.alloc(this.block);
      Buffer.from(key || []).copy(this.key, 0, 0, this.block);
    }
    this.xorKey = Buffer.alloc(4);
    this.xorKey.writeInt32BE(hideKey | 0);
  }
  hasAes() {
    return this.key !== null;
  }
  encrypt(data) {
    if (!this.key) return Buffer.from(data);
    const len = Math.ceil(data.length / 16) * 16;
    const padded = Buffer.alloc(len);
    Buffer.from(data).copy(padded);
    const c = crypto.createCipheriv(`aes-${this.block * 8}-ecb`, this.key, null);
    c.setAutoPadding(false);
    return Buffer.concat([c.update(padded), c.final()]);
  }
  decrypt(data) {
    if (!this.key) return Buffer.from(data);
    if (data.length % 16) throw new ReadError(`ciphered payload of ${data.length} bytes is not whole blocks`);
    const d = crypto.createDecipheriv(`aes-${this.block * 8}-ecb`, this.key, null);
    d.setAutoPadding(false);
    return Buffer.concat([d.update(data), d.final()]);
  }
  // Exclusive-or with the hide key; its own inverse. Nothing happens when the key length is 0.
  hide(data) {
    const out = Buffer.from(data);
    if (this.block === 0) return out;
    for (let i = 0; i < out.length; i++) out[i] ^= this.xorKey[i & 3];
    return out;
  }
}

// ---------------------------------------------------------------------------------------------
// Typed values. Decoded values become one-key JSON objects naming their kind ({"decimal": 5},
// {"text": "a"}, {"map": {...}}) so that a test can tell a decimal from an int; maps keep their order.

const VALUE_NAMES = {
  0: 'null', 10: 'bool', 20: 'decimal', 21: 'int', 22: 'long', 30: 'float', 40: 'double',
  45: 'doubleSummary', 46: 'longSummary', 50: 'text', 51: 'textHash', 60: 'blob', 61: 'ip4',
  70: 'list', 71: 'intArray', 72: 'floatArray', 73: 'textArray', 74: 'longArray', 80: 'map',
  81: 'intMap',
};
const VALUE_CODES = Object.fromEntries(Object.entries(VALUE_NAMES).map(([c, n]) => [n, Number(c)]));

function jsFloat(x) {
  return Number.isFinite(x) ? x : String(x);
}

function readArray(r, fn) {
  const n = r.i16();
  if (n < 0) throw new ReadError(`negative array count ${n}`);
  const out = [];
  for (let i = 0; i < n; i++) out.push(fn());
  return out;
}

function readMapBody(r) {
  const m = new Map();
  const n = r.decimal();
  for (let i = 0n; i < n; i++) {
    const k = r.text();
    m.set(k, readValue(r));
  }
  return m;
}

function readValue(r) {
  const code = r.u8();
  const name = VALUE_NAMES[code];
  if (name === undefined) throw new ReadError(`unknown value type ${code}`);
  let v;
  switch (code) {
    case 0: v = null; break;
    case 10: v = r.u8() === 1; break;
    case 20: v = r.decimal(); break;
    case 21: case 51: v = r.i32(); break;
    case 22: v = r.i64(); break;
    case 30: v = jsFloat(r.f32()); break;
    case 40: v = jsFloat(r.f64()); break;
    case 45: v = { Sum: jsFloat(r.f64()), Count: r.i32(), Min: jsFloat(r.f64()), Max: jsFloat(r.f64()) }; break;
    case 46: v = { Sum: r.i64(), Count: r.i32(), Min: r.i64(), Max: r.i64() }; break;
    case 50: v = r.text(); break;
    case 60: v = r.blob().toString('hex'); break;
    case 61: v = Array.from(r.take(4)).join('.'); break;
    case 70: {
      v = [];
      const n = r.decimal();
      for (let i = 0n; i < n; i++) v.push(readValue(r));
      break;
    }
    case 71: v = readArray(r, () => r.i32()); break;
    case 72: v = readArray(r, () => jsFloat(r.f32())); break;
    case 73: v = readArray(r, () => r.text()); break;
    case 74: v = readArray(r, () => r.i64()); break;
    case 80: v = readMapBody(r); break;
    case 81: {
      v = new Map();
      const n = r.decimal();
      for (let i = 0n; i < n; i++) {
        const k = r.i32();
        v.set(String(k), readValue(r));
      }
      break;
    }
  }
  return { [name]: v };
}

function isTagged(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v) || v instanceof Map) return false;
  const keys = Object.keys(v);
  return keys.length === 1 && keys[0] in VALUE_CODES;
}

function entriesOf(m) {
  if (m instanceof Map) return [...m.entries()];
  if (m && typeof m === 'object' && !Array.isArray(m)) return Object.entries(m);
  throw new TypeError('a map value must be an object');
}

// Writes a value given in the tagged JSON form; plain strings, integers, booleans, null and arrays
// stand for text, decimal, bool, null and list.
function writeValue(w, v) {
  if (v === null || v === undefined) return w.u8(0);
  if (typeof v === 'string') return w.u8(50).text(v);
  if (typeof v === 'boolean') return w.u8(10).u8(v ? 1 : 0);
  if (typeof v === 'number' || typeof v === 'bigint') {
    if (typeof v === 'number' && !Number.isInteger(v)) throw new TypeError(`${v} is no integer: use {"double": ...}`);
    return w.u8(20).decimal(v);
  }
  if (Array.isArray(v)) return writeValue(w, { list: v });
  if (!isTagged(v)) throw new TypeError(`not a typed value: ${JSON.stringify(v)}`);
  const [name] = Object.keys(v);
  const x = v[name];
  const code = VALUE_CODES[name];
  w.u8(code);
  switch (code) {
    case 0: return w;
    case 10: return w.u8(x ? 1 : 0);
    case 20: return w.decimal(x);
    case 21: case 51: return w.i32(Number(x));
    case 22: return w.i64(x);
    case 30: return w.f32(Number(x));
    case 40: return w.f64(Number(x));
    case 45: return w.f64(x.Sum).i32(x.Count).f64(x.Min).f64(x.Max);
    case 46: return w.i64(x.Sum).i32(x.Count).i64(x.Min).i64(x.Max);
    case 50: return w.text(x);
    case 60: return w.blob(Buffer.from(x, 'hex'));
    case 61: return w.bytes(String(x).split('.').map(Number));
    case 70: w.decimal(x.length); x.forEach((e) => writeValue(w, e)); return w;
    case 71: w.i16(x.length); x.forEach((e) => w.i32(e)); return w;
    case 72: w.i16(x.length); x.forEach((e) => w.f32(e)); return w;
    case 73: w.i16(x.length); x.forEach((e) => w.text(e)); return w;
    case 74: w.i16(x.length); x.forEach((e) => w.i64(e)); return w;
    case 80: {
      const es = entriesOf(x);
      w.decimal(es.length);
      for (const [k, e] of es) writeValue(w.text(k), e);
      return w;
    }
    case 81: {
      const es = entriesOf(x);
      w.decimal(es.length);
      for (const [k, e] of es) writeValue(w.i32(Number(k)), e);
      return w;
    }
  }
  return w;
}

// ---------------------------------------------------------------------------------------------
// Packs.

// The name shown for each pack code: the type's name, also for the few codes that the agent's
// configured name lists know as "Unknown" (step chunks, transaction statistics, one-minute
// general statistics, tag logs, server information).
const PACK_NAMES = {
  0x0100: 'ParamPack', 0x0201: 'CounterPack1', 0x0300: 'ProfilePack', 0x0302: 'ProfileStepSplitPack',
  0x0401: 'ActiveStackPack', 0x0700: 'TextPack', 0x0801: 'ErrorSnapPack1', 0x0900: 'StatServicePack',
  0x0901: 'StatTransactionPack1', 0x0910: 'StatGeneralPack', 0x0911: 'StatGeneralPack',
  0x0a00: 'StatSqlPack', 0x0b00: 'StatHttpcPack', 0x0c00: 'StatErrorPack', 0x0f00: 'RealtimeUserPack',
  0x1100: 'StatRemoteIpPack', 0x1200: 'StatUserAgentPack', 0x1400: 'EventPack',
  0x1501: 'HitMapPack1', 0x1600: 'ExtensionPack', 0x1601: 'TagCountPack', 0x1602: 'TagLogPack',
  0x1603: 'OpenMxPack', 0x1604: 'OpenMxHelpPack', 0x1700: 'CompositePack', 0x1703: 'AddinCountPack',
  0x170a: 'LogSinkPack', 0x170b: 'ZipPack', 0x170d: 'LogsinkZipPack', 0x6500: 'ServerInfoPack',
};
const PARAM_PACK = 0x0100;
const PROFILE_PACK = 0x0300;
const PROFILE_STEP_SPLIT_PACK = 0x0302;
const TEXT_PACK = 0x0700;
const ZIP_PACK = 0x170b;
const STAT_TRANSACTION_PACK1 = 0x0901;
const STAT_SQL_PACK = 0x0a00;
const TAG_COUNT_PACK = 0x1601;
const OWN_PACKS = new Set([PARAM_PACK, PROFILE_PACK, PROFILE_STEP_SPLIT_PACK, TEXT_PACK, ZIP_PACK,
  STAT_TRANSACTION_PACK1, STAT_SQL_PACK, TAG_COUNT_PACK]);
const SERVER_INFO_PACK = 0x6500; // the one pack without the common header

function packName(code) {
  return PACK_NAMES[code] || 'Unknown';
}

// Common header: compact form (decimal project code with tag 0..8, object id) or extended form
// (a first byte above 8, then the project code with its own tag, object id, kind, node); then time.
function readHeader(r) {
  const b = r.u8();
  const h = { Pcode: 0n, Oid: 0, Okind: 0, Onode: 0, Time: 0n };
  if (b > 8) {
    h.Pcode = r.decimal();
    h.Oid = r.i32();
    h.Okind = r.i32();
    h.Onode = r.i32();
  } else {
    h.Pcode = r.decimalLen(b);
    h.Oid = r.i32();
  }
  h.Time = r.i64();
  return h;
}

function writeHeader(w, h) {
  const okind = h.Okind | 0;
  const onode = h.Onode | 0;
  if (okind !== 0 || onode !== 0) {
    w.u8(9).decimal(h.Pcode || 0).i32(h.Oid | 0).i32(okind).i32(onode);
  } else {
    w.decimal(h.Pcode || 0).i32(h.Oid | 0);
  }
  return w.i64(h.Time || 0);
}

// ---------------------------------------------------------------------------------------------
// Profiles: the transaction record and the step list.

const i32 = (v) => Number(BigInt.asIntN(32, v));

// TxRecord: the version byte (10 or more; below is refused), then one blob that holds the fields;
// bytes a newer writer appended after the last known field are ignored. Read as the collector
// reads it: the caller marker tells which caller fields follow (1, 3, 4, 5, 6), and an error level
// of 0 with a non-zero Error reads as 20. 64-bit fields are BigInts, 32-bit ones numbers.
function readTxRecord(outer) {
  const version = outer.u8();
  if (version < 10) throw new ReadError('not supported version TxRecord');
  const r = new Reader(outer.blob());
  const t = {};
  t.Txid = r.i64();
  t.EndTime = r.decimal();
  t.Service = i32(r.decimal());
  t.Elapsed = i32(r.decimal());
  t.Error = r.decimal();
  t.CpuTime = i32(r.decimal());
  t.Malloc = r.decimal();
  for (const k of ['SqlCount', 'SqlTime', 'SqlFetchCount', 'SqlFetchTime', 'HttpcCount', 'HttpcTime']) {
    t[k] = i32(r.decimal());
  }
  t.Active = r.u8() === 1;
  t.StepsDataPos = r.decimal();
  t.Cipher = i32(r.decimal());
  t.IpAddr = r.i32();
  t.WClientId = r.decimal();
  t.UserAgent = i32(r.decimal());
  t.Referer = i32(r.decimal());
  t.Status = i32(r.decimal());
  Object.assign(t, { Mtid: 0n, Mdepth: 0, Mcaller: 0n });
  if (r.u8() !== 0) {
    t.Mtid = r.decimal();
    t.Mdepth = i32(r.decimal());
    t.Mcaller = r.decimal();
  }
  Object.assign(t, { McallerPcode: 0n, McallerOkind: 0, McallerOid: 0, McallerSpec: 0, McallerUrl: 0, MthisSpec: 0 });
  const caller = r.u8();
  if (caller === 1 || (caller >= 3 && caller <= 6)) {
    t.McallerPcode = r.decimal();
    if (caller === 6) t.McallerOkind = i32(r.decimal());
    if (caller >= 5) t.McallerOid = i32(r.decimal());
    if (caller >= 3) {
      t.McallerSpec = i32(r.decimal());
      t.McallerUrl = i32(r.decimal());
    }
    if (caller >= 4) t.MthisSpec = i32(r.decimal());
  }
  t.HttpMethod = r.u8();
  t.Domain = i32(r.decimal());
  t.Fields = null;
  const fieldCount = r.u8();
  if (fieldCount !== 0) {
    t.Fields = new Map();
    for (let i = 0; i < fieldCount; i++) {
      const k = r.text();
      t.Fields.set(k, readValue(r));
    }
  }
  t.Login = i32(r.decimal());
  t.ErrorLevel = r.u8();
  if (t.ErrorLevel === 0 && t.Error !== 0n) t.ErrorLevel = 20;
  t.Oid = i32(r.decimal());
  t.Okind = i32(r.decimal());
  t.Onode = i32(r.decimal());
  t.Uuid = r.text();
  t.DbcTime = i32(r.decimal());
  t.Apdex = r.u8();
  t.McallerStepId = r.decimal();
  t.OriginUrl = r.text();
  t.StepSplitCount = r.decimal();
  t.MethodCount = r.decimal();
  t.MethodTime = r.decimal();
  t.AppCtx = r.text();
  t.TxName = r.text();
  t.ErrorClass = r.text();
  t.ErrorMessage = r.text();
  return t;
}

// A 16-bit count (a negative one is refused) and that many 32-bit values.
const readIntArray = (r) => readArray(r, () => r.i32());

// Step kinds by code: name and the reader of the fields after the common part.
const STEP_KINDS = {
  3: ['ResultSetStep', (r, s) => {
    s.Dbc = i32(r.decimal());
    s.SqlHash = i32(r.decimal());
    s.Elapsed = i32(r.decimal());
    s.Fetch = i32(r.decimal());
  }],
  5: ['SocketStep', (r, s) => {
    s.IpAddr = r.blob().toString('hex');
    s.Port = i32(r.decimal());
    s.Elapsed = i32(r.decimal());
    s.Error = r.decimal();
  }],
  6: ['ActiveStackStep', (r, s) => {
    s.Seq = r.i64();
    s.HasCallstack = r.u8() === 1;
  }],
  7: ['MessageStep', (r, s) => {
    s.Hash = i32(r.decimal());
    s.Time = i32(r.decimal());
    s.Value = i32(r.decimal());
    s.Desc = r.text();
  }],
  8: ['DBCStep', (r, s) => {
    s.Hash = i32(r.decimal());
    s.Elapsed = i32(r.decimal());
    s.Error = i32(r.decimal());
  }],
  15: ['SecureMsgStep', (r, s) => {
    s.Hash = i32(r.decimal());
    s.Opt = r.u8();
    s.Crc = r.u8();
    s.Value = r.blob().toString('hex');
  }],
  17: ['MethodStepX', (r, s) => {
    const texts = r.u8() !== 0;
    s.Hash = i32(r.decimal());
    s.Elapsed = i32(r.decimal());
    s.StartCpu = i32(r.decimal());
    s.StartMem = i32(r.decimal());
    s.Stack = readIntArray(r);
    s.Component = texts ? r.text() : '';
    s.Exception = texts ? r.text() : '';
  }],
  18: ['SqlStepX', (r, s) => {
    r.u8(); // layout number
    s.Hash = i32(r.decimal());
    s.Elapsed = i32(r.decimal());
    s.Error = r.decimal();
    s.Xtype = r.u8();
    s.Dbc = i32(r.decimal());
    s.P1 = r.blob().toString('hex');
    s.P2 = r.blob().toString('hex');
    s.Pcrc = r.u8();
    s.StartCpu = i32(r.decimal());
    s.StartMem = r.decimal();
    s.Stack = readIntArray(r);
  }],
  19: ['HttpcStepX', (r, s) => {
    s.Version = r.u8();
    s.Url = i32(r.decimal());
    s.Elapsed = i32(r.decimal());
    s.Error = r.decimal();
    s.Host = i32(r.decimal());
    s.Port = i32(r.decimal());
    s.Status = i32(r.decimal());
    s.StartCpu = i32(r.decimal());
    s.StartMem = r.decimal();
    s.Stack = readIntArray(r);
    if (s.Version === 1) {
      r.decimal();
    } else if (s.Version === 2) {
      s.StepId = r.decimal();
      s.Driver = r.text();
      s.OriginUrl = r.text();
      s.Param = r.text();
    }
  }],
};

// The step list: steps back to back, each its code byte, the common part (Parent, Index,
// StartTime) and its kind's fields; nothing else tells where a step ends. Returns {StepsBytes,
// steps} and, when a step has an unknown code or runs past the end, stepsError with the steps
// before it.
function readSteps(bytes) {
  const out = { StepsBytes: bytes.length, steps: [] };
  const r = new Reader(bytes);
  while (r.left() > 0) {
    const at = r.pos;
    const code = r.u8();
    const kind = STEP_KINDS[code];
    if (!kind) {
      out.stepsError = `unknown step type ${code} at offset ${at}`;
      break;
    }
    const s = { StepType: code, kind: kind[0] };
    try {
      s.Parent = i32(r.decimal());
      s.Index = i32(r.decimal());
      s.StartTime = i32(r.decimal());
      kind[1](r, s);
    } catch (e) {
      if (!(e instanceof ReadError)) throw e;
      out.stepsError = `${kind[0]} at offset ${at}: ${e.message}`;
      break;
    }
    out.steps.push(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Statistics packs and the tag count pack.

// TimeCountMap: a decimal entry count (0: no map), then per entry a 32-bit key and the decimals
// Count, Error, Time. Null for no map, else a Map of key text to {Count, Error, Time}.
function readTimeCountMap(r) {
  const n = r.decimal();
  if (n < 0n) throw new ReadError(`negative map count ${n}`);
  if (n === 0n) return null;
  const m = new Map();
  for (let i = 0n; i < n; i++) {
    const k = r.i32();
    m.set(String(k), { Count: i32(r.decimal()), Error: i32(r.decimal()), Time: r.decimal() });
  }
  return m;
}

// TransactionRec (the per-service statistics record): Hash (4), version (1; below 2 is refused),
// decimals Count, Error, TimeSum, TimeMax, SqlCount, SqlTime, SqlFetch, SqlFetchTime, HttpcCount,
// HttpcTime, MallocSum, CpuSum, the maps SqlMap and HttpcMap, from version 3 ApdexSatisfied and
// ApdexTolerated, from version 4 TimeMin and TimeStd.
function readTransactionRec(r) {
  const t = { Hash: r.i32() };
  const version = r.u8();
  if (version < 2) throw new ReadError('not supported for a old version');
  t.Count = i32(r.decimal());
  t.Error = i32(r.decimal());
  t.TimeSum = r.decimal();
  t.TimeMax = i32(r.decimal());
  t.SqlCount = i32(r.decimal());
  t.SqlTime = r.decimal();
  t.SqlFetch = i32(r.decimal());
  t.SqlFetchTime = r.decimal();
  t.HttpcCount = i32(r.decimal());
  t.HttpcTime = r.decimal();
  t.MallocSum = r.decimal();
  t.CpuSum = r.decimal();
  t.SqlMap = readTimeCountMap(r);
  t.HttpcMap = readTimeCountMap(r);
  Object.assign(t, { ApdexSatisfied: 0, ApdexTolerated: 0, TimeMin: 0, TimeStd: 0n });
  if (version >= 3) {
    t.ApdexSatisfied = i32(r.decimal());
    t.ApdexTolerated = i32(r.decimal());
  }
  if (version >= 4) {
    t.TimeMin = i32(r.decimal());
    t.TimeStd = r.decimal();
  }
  t.Version = version;
  return t;
}

// SqlRec: Dbc (4), Sql (4), SqlCrud (1), decimals CountTotal, CountError, a form marker, TimeSum,
// TimeStd, TimeMin, TimeMax, FetchCount, FetchTime, UpdateCount, and Service when the marker's
// low 32 bits are negative (the older form ends before it, Service 0).
function readSqlRec(r) {
  const s = { Dbc: r.i32(), Sql: r.i32(), SqlCrud: r.u8() };
  s.CountTotal = i32(r.decimal());
  s.CountError = i32(r.decimal());
  const form = i32(r.decimal());
  s.TimeSum = r.decimal();
  s.TimeStd = r.decimal();
  s.TimeMin = i32(r.decimal());
  s.TimeMax = i32(r.decimal());
  s.FetchCount = r.decimal();
  s.FetchTime = r.decimal();
  s.UpdateCount = r.decimal();
  s.Service = form < 0 ? i32(r.decimal()) : 0;
  return s;
}

// A records blob (a 16-bit unsigned count, then the records) into p.records, or p.recordsError
// with the reason when the blob ends early or a record is refused; the pack itself stays readable.
function readRecordsBody(r, p, readRec) {
  const blob = r.blob();
  p.RecordCount = r.decimal();
  p.RecordsBytes = blob.length;
  try {
    const br = new Reader(blob);
    const n = blob.length === 0 ? 0 : br.u16();
    const records = [];
    for (let i = 0; i < n; i++) records.push(readRec(br));
    p.records = records;
  } catch (e) {
    if (!(e instanceof ReadError)) throw e;
    p.recordsError = e.message;
  }
}

// TagCountPack body: a reserved byte, Category (text), TagHash (decimal), Tags and Data (each a
// map value); Tags and Data are Maps of name to typed value, and a value of another kind is
// refused.
function readTagCountBody(r, p) {
  r.u8();
  p.Category = r.text();
  p.TagHash = r.decimal();
  for (const k of ['Tags', 'Data']) {
    const v = readValue(r);
    if (!('map' in v)) throw new ReadError(`TagCountPack ${k} is ${Object.keys(v)[0]}, not a map`);
    p[k] = v.map;
  }
}

// ActiveStackPack (0x0401) body: a layout byte (0: no Elapsed), Seq (8), ProfileSeq (8), Service
// (4), CallStackHash (4), CallStack (16-bit count, then 4 bytes per line hash), Elapsed (decimal).
// XorOk tells whether CallStackHash is the exclusive-or of the CallStack entries.
const ACTIVE_STACK_PACK = 0x0401;
OWN_PACKS.add(ACTIVE_STACK_PACK);
function readActiveStackBody(r, p) {
  const layout = r.u8();
  p.Seq = r.i64();
  p.ProfileSeq = r.i64();
  p.Service = r.i32();
  p.CallStackHash = r.i32();
  p.CallStack = readArray(r, () => r.i32());
  p.Elapsed = layout === 0 ? 0 : i32(r.decimal());
  p.XorOk = p.CallStack.reduce((x, h) => x ^ h, 0) === p.CallStackHash;
}

// Reads one pack this tool decodes itself (ParamPack, ProfilePack, ProfileStepSplitPack,
// TextPack, ZipPack, StatTransactionPack1, StatSqlPack, TagCountPack); returns null for any other type code, leaving the reader just behind the
// type code.
function readOwnPack(r, type, ctx) {
  if (!OWN_PACKS.has(type)) return null;
  const p = { type, name: packName(type), ...readHeader(r) };
  if (type === PROFILE_PACK) {
    const Transaction = readTxRecord(r);
    p.profile = { Transaction, ...readSteps(r.blob()) };
  } else if (type === PROFILE_STEP_SPLIT_PACK) {
    r.u8(); // layout number
    p.Txid = r.i64();
    p.Inx = r.decimal();
    p.profile = readSteps(r.blob());
  } else if (type === PARAM_PACK) {
    p.Id = r.i32();
    p.Request = r.decimal();
    p.Response = r.decimal();
    p.table = readMapBody(r);
  } else if (type === STAT_TRANSACTION_PACK1) {
    readRecordsBody(r, p, readTransactionRec);
    r.u8(); // reserved
    p.Spec = r.decimal();
  } else if (type === STAT_SQL_PACK) {
    readRecordsBody(r, p, readSqlRec);
  } else if (type === ACTIVE_STACK_PACK) {
    readActiveStackBody(r, p);
  } else if (type === TAG_COUNT_PACK) {
    readTagCountBody(r, p);
  } else if (type === TEXT_PACK) {
    const n = r.decimal();
    if (n < 0n) throw new ReadError(`negative record count ${n}`);
    p.records = [];
    for (let i = 0n; i < n; i++) p.records.push({ Div: r.u8(), Hash: r.i32(), Text: r.text() });
  } else {
    p.Status = r.u8();
    p.RecordCount = r.decimal();
    const records = r.blob();
    p.RecordsBytes = records.length;
    p.records = decodeZipRecords(p, records, ctx);
  }
  return p;
}

function decodeZipRecords(zip, records, ctx) {
  let data = records;
  if (zip.Status === 1) data = zlib.gunzipSync(records);
  const out = [];
  const r = new Reader(data);
  while (BigInt(out.length) < zip.RecordCount) {
    const start = r.pos;
    const type = r.u16();
    const own = readOwnPack(r, type, ctx);
    if (own) {
      out.push(own);
      continue;
    }
    // The rest goes to packdump, which reads packs back to back.
    const rest = data.subarray(start);
    const want = Number(zip.RecordCount) - out.length;
    const lines = runPackdump(ctx.packdump, rest);
    if (!lines) {
      out.push({ ...fallbackPack(rest), undecoded: want });
      return out;
    }
    for (const line of lines.slice(0, want)) out.push(line);
    return out;
  }
  if (r.left() !== 0) out.push({ error: `${r.left()} bytes after the last record` });
  return out;
}

// Decodes one pack stream (16-bit type code and body); `consumed` tells how far the pack went when
// this tool decoded it itself.
function decodePack(bytes, ctx = {}) {
  const r = new Reader(bytes);
  const type = r.u16();
  const own = readOwnPack(r, type, ctx);
  if (own) return { pack: own, consumed: r.pos };
  const lines = runPackdump(ctx.packdump, bytes);
  if (lines && lines.length && !('error' in lines[0])) return { pack: lines[0], consumed: null };
  const pack = fallbackPack(bytes);
  if (lines && lines.length) pack.packdumpError = lines[0].error;
  return { pack, consumed: null };
}

// Without a decoder: the type code, the header when it can be read, and the bytes as hex.
function fallbackPack(bytes) {
  const r = new Reader(bytes);
  const type = r.u16();
  const p = { type, name: packName(type) };
  if (type !== SERVER_INFO_PACK) {
    try {
      Object.assign(p, readHeader(r));
    } catch (e) {
      p.headerError = e.message;
    }
  }
  p.hex = bytes.toString('hex');
  return p;
}

function runPackdump(path, bytes) {
  if (!path) return null;
  const res = childProcess.spawnSync(path, [], { input: bytes, maxBuffer: 64 << 20 });
  if (res.error || res.stdout === null) return null;
  const lines = [];
  for (const line of res.stdout.toString('utf8').split('\n')) {
    if (!line.trim()) continue;
    try {
      lines.push(JSON.parse(line));
    } catch {
      lines.push({ error: `packdump printed: ${line}` });
    }
  }
  return lines;
}

// Builds the pack stream of a ParamPack from its JSON form {Id, Request, Response, table, header
// fields}; `table` values use the tagged form of writeValue.
function encodeParamPack(p) {
  const w = new Writer().i16(PARAM_PACK);
  writeHeader(w, p);
  w.i32(p.Id | 0).decimal(p.Request || 0).decimal(p.Response || 0);
  const es = entriesOf(p.table || {});
  w.decimal(es.length);
  for (const [k, v] of es) writeValue(w.text(k), v);
  return w.toBuffer();
}

// ---------------------------------------------------------------------------------------------
// Hostile packs, for tests of what the agent accepts from a collector: packs that cost far more to
// decode than their size, and keys that all share one CRC-32 (the hash of the agent's text-keyed
// tables).

// A ParamPack stream whose table holds one entry "x": a list of `count` nulls (shape 'nulls'), or
// of `count` lists each nested `depth` deep around a null (shape 'nested').
function encodeHugeParamPack(header, shape, count, depth) {
  const w = new Writer().i16(PARAM_PACK);
  writeHeader(w, header);
  w.i32(header.Id | 0).decimal(0).decimal(0).decimal(1).text('x').u8(VALUE_CODES.list).decimal(count);
  let item;
  if (shape === 'nulls') {
    item = Buffer.alloc(1);
  } else if (shape === 'nested') {
    const level = new Writer().u8(VALUE_CODES.list).decimal(1).toBuffer();
    item = Buffer.concat([...Array(depth).fill(level), Buffer.alloc(1)]);
  } else {
    throw new Error(`hugePack shape must be nulls or nested, got ${shape}`);
  }
  const body = Buffer.alloc(item.length * count);
  for (let i = 0; i < count; i++) item.copy(body, i * item.length);
  return Buffer.concat([w.toBuffer(), body]);
}

const CRC_TABLE = new Uint32Array(256);
const CRC_BACK = new Uint32Array(256); // by the top byte of a table entry: the step undone
for (let i = 0; i < 256; i++) {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  CRC_TABLE[i] = c >>> 0;
  CRC_BACK[CRC_TABLE[i] >>> 24] = ((CRC_TABLE[i] << 8) ^ i) >>> 0;
}

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// `prefix` followed by the four bytes that make the CRC-32 of the whole equal `crc`: the register
// after the prefix is run back from the wanted one through four steps.
function forgeCrc(prefix, crc) {
  let fwd = 0xffffffff;
  for (const b of prefix) fwd = (CRC_TABLE[(fwd ^ b) & 0xff] ^ (fwd >>> 8)) >>> 0;
  let back = (crc ^ 0xffffffff) >>> 0;
  for (let i = 3; i >= 0; i--) back = ((back << 8) ^ CRC_BACK[back >>> 24] ^ ((fwd >>> (8 * i)) & 0xff)) >>> 0;
  const tail = Buffer.alloc(4);
  tail.writeUInt32LE(back);
  return Buffer.concat([Buffer.from(prefix), tail]);
}

// `count` distinct keys ("k<n>" and four forged bytes) whose CRC-32 is `crc`.
function collidingKeys(count, crc = 0x5ca1ab1e) {
  return Array.from({ length: count }, (_, i) => forgeCrc(Buffer.from(`k${i.toString(36)}`), crc));
}

// A ParamPack stream whose table maps every key (raw bytes) to null.
function encodeKeysParamPack(header, keys) {
  const w = new Writer().i16(PARAM_PACK);
  writeHeader(w, header);
  w.i32(header.Id | 0).decimal(0).decimal(0).decimal(keys.length);
  for (const k of keys) w.blob(k).u8(VALUE_CODES.null);
  return w.toBuffer();
}

// ---------------------------------------------------------------------------------------------
// JSON output: BigInts become numbers when exact and decimal texts otherwise; Maps keep their order.

function toJson(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'bigint') {
    return v >= BigInt(Number.MIN_SAFE_INTEGER) && v <= BigInt(Number.MAX_SAFE_INTEGER)
      ? String(v)
      : JSON.stringify(String(v));
  }
  if (typeof v === 'number') return Number.isFinite(v) ? String(v) : JSON.stringify(String(v));
  if (typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return '[' + v.map(toJson).join(',') + ']';
  const es = v instanceof Map ? [...v.entries()] : Object.entries(v).filter(([, x]) => x !== undefined);
  return '{' + es.map(([k, x]) => JSON.stringify(k) + ':' + toJson(x)).join(',') + '}';
}

// ---------------------------------------------------------------------------------------------
// Frames: source, code, PCODE (8), OID (4), key field (4), length (4, signed), payload.

const FRAME_HEADER = 22;
const MAX_PAYLOAD = 8388608;
const CODE = { NORMAL: 0, HIDE: 1, CYPHER: 2, AUTO_ONAME: 252, KEY_RESET_LEVEL: 253, TIME_SYNC: 254, KEY_RESET: 255 };
// Frames the collector writes carry source 0; the agent writes 1 and does not look at it.
const SOURCE_COLLECTOR = 0;

function encodeFrame(source, code, pcode, oid, key, payload) {
  const h = Buffer.alloc(FRAME_HEADER);
  h[0] = source;
  h[1] = code;
  h.writeBigInt64BE(BigInt.asIntN(64, BigInt(pcode)), 2);
  h.writeInt32BE(oid | 0, 10);
  if (Buffer.isBuffer(key)) key.copy(h, 14, 0, 4);
  else h.writeInt32BE(key | 0, 14);
  h.writeInt32BE(payload.length, 18);
  return Buffer.concat([h, payload]);
}

function decodeFrameHeader(b) {
  return {
    source: b[0],
    code: b[1],
    pcode: b.readBigInt64BE(2),
    oid: b.readInt32BE(10),
    key: b.readInt32BE(14),
    keyBytes: Buffer.from(b.subarray(14, 18)),
    length: b.readInt32BE(18),
  };
}

// The cipher descriptor the agent puts in the key field of its key request (by code) and of its
// object-name request.
function keyRequestCode(level) {
  return level === 128 ? CODE.KEY_RESET : CODE.KEY_RESET_LEVEL;
}
function keyDescriptor(level, code) {
  if (code === CODE.KEY_RESET || level === 0) return Buffer.alloc(4);
  if (code === CODE.AUTO_ONAME) return Buffer.from(level === 128 ? [1, 0x10, 0, 0] : [0, 0, 0, 0]);
  return Buffer.from([1, Math.trunc(level / 8) & 0xff, 0, 0]);
}

// Payload of a data frame for a security flag, the same rules both ways: plain at level 0; otherwise
// hidden for flag 1, padded to level/8 bytes and enciphered for flag 2, plain for 0 and 3.
function encodePayload(level, cypher, flag, packBytes) {
  if (level === 0) return packBytes;
  switch (flag & 3) {
    case 1:
      return cypher.hide(packBytes);
    case 2: {
      const n = Math.trunc(level / 8);
      let b = packBytes;
      if (n > 0 && b.length % n) b = Buffer.concat([b, Buffer.alloc(n - (b.length % n))]);
      return cypher.encrypt(b);
    }
    default:
      return packBytes;
  }
}
function decodePayload(level, cypher, flag, payload) {
  if (level === 0) return payload;
  switch (flag & 3) {
    case 1:
      return cypher.hide(payload);
    case 2:
      return cypher.decrypt(payload);
    default:
      return payload;
  }
}

function ipToInt(addr) {
  const m = /^(?:::ffff:)?(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(addr || '');
  if (!m) return 0;
  return ((+m[1] << 24) | (+m[2] << 16) | (+m[3] << 8) | +m[4]) | 0;
}
function intToIp(v) {
  return [24, 16, 8, 0].map((s) => (v >>> s) & 0xff).join('.');
}

function randomInt32(notEqual) {
  for (;;) {
    const v = crypto.randomBytes(4).readInt32BE(0);
    if (v !== 0 && v !== notEqual) return v;
  }
}

// ---------------------------------------------------------------------------------------------
// The collector.

const REFUSE_MODES = ['close', 'mismatch'];

class Collector {
  constructor(opts = {}) {
    if (!opts.accessKey) throw new Error('an access key is needed (accessKey / --accesskey)');
    const key = parseAccessKey(opts.accessKey);
    this.pcode = key.pcode;
    this.level = opts.level === undefined ? 128 : Number(opts.level);
    if (!Number.isInteger(this.level)) throw new Error(`level must be an integer, got ${opts.level}`);
    this.master = new Cypher(this.level, key.secret, 0);
    this.greeting = opts.greeting === undefined ? 'hello' : String(opts.greeting);
    this.host = opts.host || '127.0.0.1';
    this.listenPort = opts.port === undefined ? 0 : Number(opts.port);
    this.packdump = opts.packdump || process.env.PACKDUMP || null;
    this.delayMs = Number(opts.delayMs || 0);
    this.clockOffsetMs = Number(opts.clockOffsetMs || 0);
    this.refuse = { mode: null, count: 0 };
    if (opts.refuseKey) this.setRefuse(opts.refuseKey.mode, opts.refuseKey.count);
    this.dropAfter = opts.dropAfter ? Number(opts.dropAfter) : null;
    // Counting mode: data frames are deciphered and counted by pack type, never decoded or printed,
    // so that the simulator keeps up with an agent under load (see countPack).
    this.countOnly = Boolean(opts.countOnly);
    this.counts = { frames: 0, bytes: 0, packs: {}, zipRecords: 0 };
    this.pendingControl = opts.control ? [opts.control] : [];
    this.hostileKeys = []; // queued hostile key replies, see queueKeyReply
    this.assignedNames = []; // queued object names, see queueAssignName
    this.events = new EventEmitter();
    this.conns = new Map();
    this.nextConn = 1;
    this.nextName = 1;
    this.timers = new Set();
    this.server = null;
    this.port = null;
  }

  // Every output object goes out as 'line', and again as 'pack' or 'event' by its kind. (An 'error'
  // emitter event is avoided on purpose: without a listener it would throw.)
  emit(obj) {
    this.events.emit('line', obj);
    this.events.emit(obj.pack ? 'pack' : 'event', obj);
  }
  event(name, fields) {
    this.emit({ event: name, ...fields });
  }

  start() {
    return new Promise((resolve, reject) => {
      this.server = net.createServer((s) => this.accept(s));
      this.server.once('error', reject);
      this.server.listen(this.listenPort, this.host, () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  stop() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
    for (const c of this.conns.values()) {
      c.closed = true;
      c.socket.destroy();
    }
    this.conns.clear();
    if (!this.server) return Promise.resolve();
    const srv = this.server;
    this.server = null;
    return new Promise((resolve) => srv.close(() => resolve()));
  }

  later(ms, fn) {
    if (ms <= 0) return fn();
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  now() {
    return BigInt(Date.now() + this.clockOffsetMs);
  }

  setRefuse(mode, count) {
    if (!REFUSE_MODES.includes(mode)) throw new Error(`refuseKey mode must be close or mismatch, got ${mode}`);
    const n = count === undefined ? 1 : Number(count);
    if (!Number.isInteger(n) || n < 0) throw new Error(`refuseKey count must be a whole number, got ${count}`);
    this.refuse = { mode, count: n };
  }

  // Applies one command object ({cmd: ...}); throws on a malformed one.
  command(c) {
    if (!c || typeof c !== 'object') throw new Error('a command is a JSON object');
    switch (c.cmd) {
      case 'drop':
        if (c.afterFrames !== undefined) {
          const n = Number(c.afterFrames);
          if (!Number.isInteger(n) || n < 1) throw new Error('afterFrames must be a whole number above 0');
          this.dropAfter = n;
        } else {
          this.dropAll('command');
        }
        break;
      case 'refuseKey':
        this.setRefuse(c.mode, c.count);
        break;
      case 'counts':
        this.event('counts', JSON.parse(JSON.stringify(this.counts)));
        break;
      case 'delay': {
        const ms = Number(c.ms);
        if (!Number.isFinite(ms) || ms < 0) throw new Error('delay needs ms >= 0');
        this.delayMs = ms;
        break;
      }
      case 'clockOffset': {
        const ms = Number(c.ms);
        if (!Number.isFinite(ms)) throw new Error('clockOffset needs ms');
        this.clockOffsetMs = ms;
        break;
      }
      case 'control': {
        if (!c.pack || typeof c.pack !== 'object') throw new Error('control needs a pack object');
        encodeParamPack(c.pack); // reject a malformed pack before anything is sent
        const sent = this.sendControl(c.pack, c.flag);
        if (sent === 0) {
          this.pendingControl.push({ ...c.pack, flag: c.flag });
        }
        break;
      }
      case 'keyReply':
        this.queueKeyReply(c);
        break;
      case 'assignName':
        this.queueAssignName(c);
        break;
      case 'hugePack':
      case 'flood':
      case 'collide':
        this.hostile(c);
        break;
      default:
        throw new Error(`unknown command ${JSON.stringify(c.cmd)}`);
    }
  }

  dropAll(reason) {
    for (const c of [...this.conns.values()]) this.close(c, reason);
  }

  close(conn, reason, detail) {
    if (conn.closed) return;
    conn.closed = true;
    this.conns.delete(conn.id);
    conn.socket.destroy();
    this.event('drop', { conn: conn.id, reason, ...(detail ? { detail } : {}) });
  }

  fail(conn, reason, detail, closeLink) {
    this.event('error', { conn: conn.id, reason, ...(detail !== undefined ? { detail } : {}) });
    if (closeLink) this.close(conn, reason);
  }

  accept(socket) {
    const conn = {
      id: this.nextConn++,
      socket,
      buf: Buffer.alloc(0),
      keyed: false,
      closed: false,
      frames: 0,
    };
    socket.setNoDelay(true);
    this.conns.set(conn.id, conn);
    this.event('connect', { conn: conn.id, remote: `${socket.remoteAddress}:${socket.remotePort}` });
    socket.on('data', (d) => this.onData(conn, d));
    socket.on('error', (e) => {
      if (!conn.closed) this.close(conn, 'peer', e.code || e.message);
    });
    socket.on('close', () => this.close(conn, 'peer'));
  }

  write(conn, bytes) {
    if (!conn.closed) conn.socket.write(bytes);
  }

  // Writes a reply after the configured delay and reports it; nothing happens when the link has
  // gone in the meantime. `make` builds the frame and the event fields at the moment of sending.
  reply(conn, eventName, make) {
    this.later(this.delayMs, () => {
      if (conn.closed) return;
      const { frame, fields } = make();
      this.write(conn, frame);
      this.event(eventName, { conn: conn.id, ...fields });
      if (eventName === 'keyReset' && conn.keyed) this.flushPendingControl();
    });
  }

  onData(conn, d) {
    conn.buf = conn.buf.length ? Buffer.concat([conn.buf, d]) : d;
    while (!conn.closed && conn.buf.length >= FRAME_HEADER) {
      const h = decodeFrameHeader(conn.buf);
      if (h.length < 0 || h.length > MAX_PAYLOAD) {
        this.fail(conn, 'badLength', h.length, true);
        return;
      }
      if (conn.buf.length < FRAME_HEADER + h.length) return;
      h.payload = Buffer.from(conn.buf.subarray(FRAME_HEADER, FRAME_HEADER + h.length));
      conn.buf = conn.buf.subarray(FRAME_HEADER + h.length);
      try {
        this.onFrame(conn, h);
      } catch (e) {
        this.fail(conn, 'frame', `code ${h.code}: ${e.message}`, false);
      }
    }
  }

  onFrame(conn, h) {
    if (h.code === CODE.AUTO_ONAME) return this.onAutoOname(conn, h);
    if (h.code === CODE.KEY_RESET || h.code === CODE.KEY_RESET_LEVEL) return this.onKeyRequest(conn, h);
    if (!conn.keyed) return this.fail(conn, 'frameBeforeKey', { code: h.code }, false);
    // After the key exchange every frame must carry the identity and the transfer key of this link.
    if (h.pcode !== conn.pcode || h.oid !== conn.oid) {
      return this.fail(conn, 'identity', { code: h.code, pcode: h.pcode, oid: h.oid }, false);
    }
    if (h.key !== conn.transferKey) {
      return this.fail(conn, 'transferKey', { code: h.code, key: h.key, expected: conn.transferKey }, false);
    }
    if (h.code === CODE.TIME_SYNC) return this.onTimeSync(conn, h);
    return this.onDataFrame(conn, h);
  }

  checkDescriptor(conn, h) {
    const want = keyDescriptor(this.level, h.code);
    if (h.code !== CODE.AUTO_ONAME && h.code !== keyRequestCode(this.level)) {
      this.fail(conn, 'levelMismatch', { code: h.code, level: this.level }, true);
      return false;
    }
    if (!h.keyBytes.equals(want)) {
      this.fail(conn, 'levelMismatch', { code: h.code, key: h.keyBytes.toString('hex'), expected: want.toString('hex') }, true);
      return false;
    }
    return true;
  }

  // Object-name request: prefix text and IPv4 address, under the master cipher; the reply holds the
  // assigned name as one length-tagged string.
  onAutoOname(conn, h) {
    if (h.pcode !== this.pcode) return this.fail(conn, 'pcodeMismatch', { pcode: h.pcode }, true);
    if (!this.checkDescriptor(conn, h)) return;
    let prefix, ip;
    try {
      const r = new Reader(this.level > 0 ? this.master.decrypt(h.payload) : h.payload);
      prefix = r.text();
      ip = r.i32();
    } catch (e) {
      return this.fail(conn, 'badOnameRequest', e.message, true);
    }
    const name = this.assignedNames.length ? this.assignedNames.shift() : `${prefix}-${this.nextName++}`;
    let body = new Writer().text(name).toBuffer();
    if (this.level > 0) body = this.master.encrypt(body);
    const frame = encodeFrame(SOURCE_COLLECTOR, CODE.AUTO_ONAME, h.pcode, h.oid, h.keyBytes, body);
    this.reply(conn, 'autoOname', () => ({ frame, fields: { prefix, ip: intToIp(ip), name } }));
  }

  // Key request: greeting, object name and IPv4 address under the master cipher. The reply holds the
  // transfer key, the session key, the hide key and the agent's address as seen here.
  onKeyRequest(conn, h) {
    if (h.pcode !== this.pcode) return this.fail(conn, 'pcodeMismatch', { pcode: h.pcode }, true);
    if (!this.checkDescriptor(conn, h)) return;
    let greeting, oname, ip;
    try {
      const r = new Reader(this.level > 0 ? this.master.decrypt(h.payload) : h.payload);
      greeting = r.text();
      oname = r.text();
      ip = r.i32();
    } catch (e) {
      return this.fail(conn, 'badKeyRequest', e.message, true);
    }
    if (greeting !== this.greeting) return this.fail(conn, 'badGreeting', greeting, true);
    const base = { code: h.code, level: this.level, pcode: h.pcode, oid: h.oid, oname, ip: intToIp(ip) };

    if (this.refuse.count > 0) {
      const mode = this.refuse.mode;
      this.refuse.count--;
      if (mode === 'close') {
        this.event('keyReset', { conn: conn.id, ...base, refused: mode });
        this.close(conn, 'refused');
        return;
      }
      // A reply for another object: the agent must reject it and reconnect.
      const frame = encodeFrame(SOURCE_COLLECTOR, h.code, h.pcode, (h.oid + 1) | 0, h.keyBytes,
        this.keyReplyBody(randomInt32(), crypto.randomBytes(16), randomInt32(), conn));
      this.reply(conn, 'keyReset', () => ({ frame, fields: { ...base, refused: mode } }));
      return;
    }

    if (this.hostileKeys.length) return this.hostileKeyReply(conn, h, base, this.hostileKeys.shift());

    const block = Math.trunc(this.level / 8);
    const sessionKey = crypto.randomBytes([16, 24, 32].includes(block) ? block : 16);
    const transferKey = randomInt32(conn.transferKey);
    const hideKey = randomInt32();
    Object.assign(conn, {
      keyed: true,
      pcode: h.pcode,
      oid: h.oid,
      transferKey,
      cypher: new Cypher(this.level, sessionKey, hideKey),
    });
    const frame = encodeFrame(SOURCE_COLLECTOR, h.code, h.pcode, h.oid, h.keyBytes,
      this.keyReplyBody(transferKey, sessionKey, hideKey, conn));
    this.reply(conn, 'keyReset', () => ({
      frame,
      fields: { ...base, transferKey, hideKey, sessionKey: sessionKey.toString('hex') },
    }));
  }

  // Hostile key replies, one per later key request in the order queued (then sane ones again):
  // short (`bytes` random bytes, 13 by default: not whole blocks), random (`bytes` random bytes, 48
  // by default), overrun (a session-key length past the end of the reply), sessionKey (a sane reply
  // whose session key has `size` bytes, by default the level's, all zero with `fill` "zero").
  queueKeyReply(c) {
    const modes = ['short', 'random', 'overrun', 'sessionKey'];
    if (!modes.includes(c.mode)) throw new Error(`keyReply mode must be one of ${modes.join(', ')}, got ${c.mode}`);
    const whole = (v, name, min) => {
      if (v === undefined) return undefined;
      if (!Number.isInteger(v) || v < min || v > 65535) throw new Error(`keyReply ${name} must be a whole number from ${min}`);
      return v;
    };
    const spec = { mode: c.mode, bytes: whole(c.bytes, 'bytes', 0), size: whole(c.size, 'size', 0), zero: c.fill === 'zero' };
    if (c.fill !== undefined && !['zero', 'random'].includes(c.fill)) throw new Error('keyReply fill must be zero or random');
    const n = c.count === undefined ? 1 : c.count;
    if (!Number.isInteger(n) || n < 0) throw new Error('keyReply count must be a whole number');
    for (let i = 0; i < n; i++) this.hostileKeys.push(spec);
  }

  // Sends a hostile key reply. The link is keyed where the reply hands out a key: under the key
  // sent (sessionKey), or under transfer key 0 and an empty session key (short: what bytes
  // deciphered as zeros would give), so that a frame the agent sends under it is decoded and shows.
  hostileKeyReply(conn, h, base, spec) {
    const block = Math.trunc(this.level / 8);
    const fields = { ...base, hostile: spec.mode };
    let body;
    if (spec.mode === 'short' || spec.mode === 'random') {
      body = crypto.randomBytes(spec.bytes === undefined ? (spec.mode === 'short' ? 13 : 48) : spec.bytes);
      if (spec.mode === 'short') this.keyLink(conn, h, 0, Buffer.alloc(0), 0);
    } else if (spec.mode === 'overrun') {
      const plain = new Writer().i32(randomInt32()).u8(200).bytes(crypto.randomBytes(16)).i32(randomInt32())
        .i32(ipToInt(conn.socket.remoteAddress)).toBuffer();
      body = this.level > 0 ? this.master.encrypt(plain) : plain;
    } else {
      const size = spec.size === undefined ? ([16, 24, 32].includes(block) ? block : 16) : spec.size;
      let sessionKey = spec.zero ? Buffer.alloc(size) : crypto.randomBytes(size);
      while (!spec.zero && size > 0 && sessionKey.every((b) => b === 0)) sessionKey = crypto.randomBytes(size);
      const transferKey = randomInt32(conn.transferKey);
      const hideKey = randomInt32();
      this.keyLink(conn, h, transferKey, sessionKey, hideKey);
      body = this.keyReplyBody(transferKey, sessionKey, hideKey, conn);
      Object.assign(fields, { transferKey, hideKey, sessionKey: sessionKey.toString('hex') });
    }
    fields.payload = body.toString('hex');
    const frame = encodeFrame(SOURCE_COLLECTOR, h.code, h.pcode, h.oid, h.keyBytes, body);
    this.reply(conn, 'keyReset', () => ({ frame, fields }));
  }

  keyLink(conn, h, transferKey, sessionKey, hideKey) {
    Object.assign(conn, {
      keyed: true, pcode: h.pcode, oid: h.oid, transferKey, cypher: new Cypher(this.level, sessionKey, hideKey),
    });
  }

  // The next `count` object-name requests are answered with `name` (a text) in place of
  // <prefix>-<n>.
  queueAssignName(c) {
    if (typeof c.name !== 'string') throw new Error('assignName needs a name text');
    const n = c.count === undefined ? 1 : c.count;
    if (!Number.isInteger(n) || n < 0) throw new Error('assignName count must be a whole number');
    for (let i = 0; i < n; i++) this.assignedNames.push(c.name);
  }

  keyReplyBody(transferKey, sessionKey, hideKey, conn) {
    const body = new Writer().i32(transferKey).blob(sessionKey).i32(hideKey)
      .i32(ipToInt(conn.socket.remoteAddress)).toBuffer();
    return this.level > 0 ? this.master.encrypt(body) : body;
  }

  onTimeSync(conn, h) {
    if (h.payload.length < 8) return this.fail(conn, 'badTimeSync', h.payload.length, false);
    const agentTime = h.payload.readBigInt64BE(0);
    // The collector clock is read when the reply leaves, so a delayed reply carries a later time.
    this.reply(conn, 'timeSync', () => {
      const collectorTime = this.now();
      const body = new Writer().i64(agentTime).i64(collectorTime).toBuffer();
      return {
        frame: encodeFrame(SOURCE_COLLECTOR, CODE.TIME_SYNC, conn.pcode, conn.oid, conn.transferKey, body),
        fields: { agentTime, collectorTime },
      };
    });
  }

  onDataFrame(conn, h) {
    const frame = { code: h.code, pcode: h.pcode, oid: h.oid, key: h.key };
    let bytes;
    try {
      bytes = decodePayload(this.level, conn.cypher, h.code, h.payload);
    } catch (e) {
      return this.fail(conn, 'payload', { frame, message: e.message }, false);
    }
    if (this.countOnly) {
      this.countPack(bytes);
      this.afterDataFrame(conn);
      return;
    }
    let res;
    try {
      res = decodePack(bytes, { packdump: this.packdump });
    } catch (e) {
      return this.fail(conn, 'pack', { frame, message: e.message, hex: bytes.toString('hex') }, false);
    }
    this.emit({ conn: conn.id, frame, pack: res.pack });
    // Only the zero padding of a ciphered payload may follow the pack.
    if (res.consumed !== null && res.consumed < bytes.length) {
      const rest = bytes.subarray(res.consumed);
      const padding = (h.code & 3) === 2 && this.level !== 0 && rest.every((b) => b === 0);
      if (!padding) this.fail(conn, 'trailingBytes', { frame, bytes: rest.length }, false);
    }
    this.afterDataFrame(conn);
  }

  // Counting mode: one more pack of its type code ("0x0300"); a zip pack also adds its record
  // count (read from its header, the records are not inflated). A pack too short for its type
  // code counts under "short".
  countPack(bytes) {
    const c = this.counts;
    c.frames++;
    c.bytes += bytes.length;
    const type = bytes.length >= 2 ? bytes.readUInt16BE(0) : null;
    const key = type === null ? 'short' : `0x${type.toString(16).padStart(4, '0')}`;
    c.packs[key] = (c.packs[key] || 0) + 1;
    if (type !== ZIP_PACK) return;
    try {
      const r = new Reader(bytes);
      r.u16();
      readHeader(r);
      r.u8(); // status
      c.zipRecords += Number(r.decimal());
    } catch (e) {
      c.packs.badZip = (c.packs.badZip || 0) + 1;
    }
  }

  afterDataFrame(conn) {
    conn.frames++;
    if (this.dropAfter !== null && conn.frames >= this.dropAfter) {
      this.dropAfter = null;
      this.close(conn, 'dropAfter');
    }
  }

  // Sends a ParamPack to every link that has finished its key exchange; returns how many got it.
  sendControl(p, flag) {
    let sent = 0;
    for (const conn of this.conns.values()) {
      if (!conn.keyed) continue;
      const f = flag === undefined || flag === null ? (this.level === 0 ? 0 : 2) : Number(flag);
      const pack = { Pcode: conn.pcode, Oid: conn.oid, Time: this.now(), ...p };
      const body = encodePayload(this.level, conn.cypher, f, encodeParamPack(pack));
      this.write(conn, encodeFrame(SOURCE_COLLECTOR, f, conn.pcode, conn.oid, conn.transferKey, body));
      this.event('control', { conn: conn.id, flag: f, Id: pack.Id | 0, Request: pack.Request || 0 });
      sent++;
    }
    return sent;
  }

  // The hostile commands: each goes to every link that has finished its key exchange (none is an
  // error) and is reported with a 'hostile' event per link.
  hostile(c) {
    const whole = (v, name, min, dflt) => {
      const n = v === undefined ? dflt : Number(v);
      if (!Number.isInteger(n) || n < min) throw new Error(`${c.cmd} needs ${name} >= ${min}, got ${v}`);
      return n;
    };
    const flag = c.flag === undefined ? (this.level === 0 ? 0 : 2) : Number(c.flag);
    let make;
    let frames = 1;
    if (c.cmd === 'hugePack') {
      const count = whole(c.count, 'count', 0, 8000000);
      const depth = whole(c.depth, 'depth', 1, 30);
      const shape = c.shape || 'nulls';
      if (!['nulls', 'nested'].includes(shape)) throw new Error(`hugePack shape must be nulls or nested, got ${shape}`);
      make = (h) => encodeHugeParamPack(h, shape, count, depth);
    } else if (c.cmd === 'collide') {
      const keys = collidingKeys(whole(c.count, 'count', 1, 80000));
      make = (h) => encodeKeysParamPack(h, keys);
    } else {
      frames = whole(c.count, 'count', 1, 1000);
      make = (h, i) => encodeParamPack({ ...h, Request: i, table: { n: i } });
    }
    const id = c.cmd === 'flood' && c.id !== undefined ? whole(c.id, 'id', 0, 0x7fffffff) : 9;
    const links = [...this.conns.values()].filter((conn) => conn.keyed);
    if (links.length === 0) throw new Error(`${c.cmd}: no link has finished its key exchange`);
    for (const conn of links) {
      let bytes = 0;
      for (let i = 0; i < frames; i++) {
        const header = { Pcode: conn.pcode, Oid: conn.oid, Time: this.now(), Id: id };
        const body = encodePayload(this.level, conn.cypher, flag, make(header, i));
        if (body.length > MAX_PAYLOAD) throw new Error(`${c.cmd}: payload of ${body.length} bytes is above ${MAX_PAYLOAD}`);
        this.write(conn, encodeFrame(SOURCE_COLLECTOR, flag, conn.pcode, conn.oid, conn.transferKey, body));
        bytes += body.length;
      }
      this.event('hostile', { conn: conn.id, cmd: c.cmd, frames, bytes });
      if (c.cmd === 'flood' && c.drop) this.closeAfterWrites(conn, 'flood');
    }
  }

  // Closes a link once what was written to it has gone out (close() discards it).
  closeAfterWrites(conn, reason) {
    if (conn.closed) return;
    conn.closed = true;
    this.conns.delete(conn.id);
    conn.socket.end(() => conn.socket.destroy());
    this.event('drop', { conn: conn.id, reason });
  }

  flushPendingControl() {
    const list = this.pendingControl;
    this.pendingControl = [];
    for (const p of list) {
      const { flag, ...pack } = p;
      if (this.sendControl(pack, flag) === 0) this.pendingControl.push(p);
    }
  }
}

function createCollector(options) {
  return new Collector(options);
}

module.exports = {
  createCollector,
  Collector,
  Writer,
  Reader,
  ReadError,
  Cypher,
  toLong32,
  toString32,
  parseAccessKey,
  makeAccessKey,
  readValue,
  writeValue,
  readHeader,
  writeHeader,
  readTxRecord,
  readSteps,
  decodePack,
  encodeParamPack,
  encodeHugeParamPack,
  collidingKeys,
  crc32,
  encodeFrame,
  decodeFrameHeader,
  encodePayload,
  decodePayload,
  keyRequestCode,
  keyDescriptor,
  packName,
  toJson,
  CODE,
};

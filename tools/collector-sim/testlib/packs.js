'use strict';
// Pack streams written out by hand from the pack layouts, with the JSON lines the simulator prints
// for them.

const zlib = require('node:zlib');
const { Writer } = require('../collector_sim');

const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');

// ParamPack: project code 1234, oid 7, time 1700000000000, Id 99, Request 7, Response 0, two entries.
const PARAM = hex(`0100 0204d2 00000007 0000018bcfe56800 00000063 0107 00 0102
  04686f7374 32 0477656231  016e 140105`);
const PARAM_JSON = {
  type: 256, name: 'ParamPack', Pcode: 1234, Oid: 7, Okind: 0, Onode: 0, Time: 1700000000000,
  Id: 99, Request: 7, Response: 0, table: { host: { text: 'web1' }, n: { decimal: 5 } },
};
// TextPack: zero header, record count 1 (decimal 01 01), one record Div 1, Hash 258, Text "ab".
const TEXT = hex('0700 00 00000000 0000000000000000 0101 01 00000102 026162');
const TEXT_JSON = {
  type: 1792, name: 'TextPack', Pcode: 0, Oid: 0, Okind: 0, Onode: 0, Time: 0,
  records: [{ Div: 1, Hash: 258, Text: 'ab' }],
};
// CompositePack with no packs; the simulator leaves it to packdump.
const COMPOSITE = hex('1700 0103 00000000 0000000000000000 0000');

// ZipPack with project code 5, oid 9, time 99; records gzip-compressed for status 1.
function zipPack(status, records, count) {
  const body = status === 1 ? zlib.gzipSync(records) : records;
  const tail = new Writer().u8(status).decimal(count).blob(body).toBuffer();
  return Buffer.concat([hex('170b 0105 00000009 0000000000000063'), tail]);
}
function zipJson(status, records) {
  return {
    type: 5899, name: 'ZipPack', Pcode: 5, Oid: 9, Okind: 0, Onode: 0, Time: 99, Status: status,
    RecordCount: records.length, records,
  };
}

module.exports = { hex, PARAM, PARAM_JSON, TEXT, TEXT_JSON, COMPOSITE, zipPack, zipJson };

'use strict';
// ActiveStackPack (0x0401), checked against a pack stream written by the agent's C++ pack class
// (ActiveStackPack::Write behind its type code): header, layout byte 1, Seq, ProfileSeq, Service,
// CallStackHash, the 16-bit counted CallStack and Elapsed as a decimal.

const test = require('node:test');
const assert = require('node:assert/strict');
const sim = require('../collector_sim');
const { hex, zipPack } = require('../testlib/packs');

const printed = (v) => JSON.parse(sim.toJson(v));

// Seq the bits of -1.0, three line hashes, Elapsed 70000.
const ACTIVE_STACK = hex(`
  04010204d2000000070000018bcfe5680001bff00000000000000000123456789abcffffffb38000002a0003ffffff
  ff7fffffff0000002a03011170`);
const ACTIVE_STACK_JSON = {
  type: 0x0401, name: 'ActiveStackPack', Pcode: 1234, Oid: 7, Okind: 0, Onode: 0, Time: 1700000000000,
  Seq: '-4616189618054758400', ProfileSeq: 0x123456789abc, Service: -77, CallStackHash: -2147483606,
  CallStack: [-1, 2147483647, 42], Elapsed: 70000, XorOk: true,
};

test('the C++ writer\'s ActiveStackPack decodes field by field, alone and zipped', () => {
  const d = sim.decodePack(ACTIVE_STACK, { packdump: null });
  assert.equal(d.consumed, ACTIVE_STACK.length);
  assert.deepEqual(printed(d.pack), ACTIVE_STACK_JSON);
  assert.equal(d.pack.Seq, -4616189618054758400n, 'Seq stays exact in the event object');
  for (const status of [0, 1]) {
    const z = printed(sim.decodePack(zipPack(status, ACTIVE_STACK, 1), { packdump: null }).pack);
    assert.deepEqual(z.records, [ACTIVE_STACK_JSON], `zip status ${status}`);
  }
});

test('an ActiveStackPack whose hash is not the exclusive-or of its stack says so', () => {
  const bytes = Buffer.from(ACTIVE_STACK);
  bytes[0x29] ^= 1; // last byte of CallStackHash
  assert.equal(sim.decodePack(bytes, { packdump: null }).pack.XorOk, false);
});

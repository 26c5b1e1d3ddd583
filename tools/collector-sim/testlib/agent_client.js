'use strict';
// The agent's side of the link, written for the tests straight from the frame layout and without the
// simulator's own encoders, so that a misreading in the simulator does not cancel out here.

const net = require('node:net');
const crypto = require('node:crypto');
const { toJson } = require('../collector_sim');

// The bound of a wait for the other end: it only ends a run whose answer never comes, so it leaves
// a loaded machine plenty of time.
const WAIT_MS = 60000;

// Length-tagged text, short form only (the tests never need more than 253 bytes).
function txt(s) {
  const b = Buffer.from(s, 'utf8');
  if (b.length > 253) throw new Error('test text too long');
  return Buffer.concat([Buffer.from([b.length]), b]);
}
function i32(v) {
  const b = Buffer.alloc(4);
  b.writeInt32BE(v | 0);
  return b;
}
function i64(v) {
  const b = Buffer.alloc(8);
  b.writeBigInt64BE(BigInt(v));
  return b;
}

// AES-ECB with the key fitted to level/8 bytes, zero padding; pass-through at other levels.
function aesKey(level, key) {
  const n = Math.trunc(level / 8);
  if (![16, 24, 32].includes(n)) return null;
  const k = Buffer.alloc(n);
  key.copy(k, 0, 0, n);
  return k;
}
function encrypt(level, key, data) {
  const k = aesKey(level, key);
  if (!k) return data;
  const padded = Buffer.alloc(Math.ceil(data.length / 16) * 16);
  data.copy(padded);
  const c = crypto.createCipheriv(`aes-${k.length * 8}-ecb`, k, null).setAutoPadding(false);
  return Buffer.concat([c.update(padded), c.final()]);
}
function decrypt(level, key, data) {
  const k = aesKey(level, key);
  if (!k) return data;
  const d = crypto.createDecipheriv(`aes-${k.length * 8}-ecb`, k, null).setAutoPadding(false);
  return Buffer.concat([d.update(data), d.final()]);
}
function xor(data, hideKey) {
  const k = i32(hideKey);
  return Buffer.from(data.map((b, i) => b ^ k[i & 3]));
}

function frame(code, pcode, oid, key, payload) {
  const keyField = Buffer.isBuffer(key) ? key : i32(key);
  return Buffer.concat([Buffer.from([1, code]), i64(pcode), i32(oid), keyField, i32(payload.length), payload]);
}

// The request a relay takes before the link: a frame byte, the request code (147 asks for the
// relay's address in the answer), then a length-prefixed body of the target "host:port" and the
// access key, each length-tagged. `length` overrides the body length written.
function relayRequest({ target, key, code = 147, length }) {
  const body = Buffer.concat([txt(target), txt(key)]);
  return Buffer.concat([Buffer.from([0, code]), i32(length !== undefined ? length : body.length), body]);
}

class AgentClient {
  // With `relay` ({target, key, code}), connect() first asks the relay at host:port for a link to
  // `target` and waits for its answer (kept raw in `relayAnswer`) before any frame.
  constructor({ port, host = '127.0.0.1', level, pcode, oid = 77, secret, greeting = 'hello', oname = 'php-1', relay }) {
    Object.assign(this, { port, host, level, pcode, oid, secret, greeting, oname, relay });
    this.buf = Buffer.alloc(0);
    this.waiters = [];
    this.closed = false;
    this.relayAnswer = null;
  }

  connect(timeoutMs = WAIT_MS) {
    const linked = new Promise((resolve, reject) => {
      this.sock = net.connect(this.port, this.host, resolve);
      this.sock.once('error', reject);
      this.sock.on('data', (d) => {
        this.buf = Buffer.concat([this.buf, d]);
        this.pump();
      });
      this.sock.on('close', () => {
        this.closed = true;
        this.pump();
      });
    });
    if (!this.relay) return linked;
    return linked.then(() => new Promise((resolve, reject) => {
      const t = setTimeout(() => { this.relayWaiter = null; reject(new Error('no answer from the relay')); }, timeoutMs);
      this.relayWaiter = {
        resolve: (a) => { clearTimeout(t); resolve(a); },
        reject: (e) => { clearTimeout(t); reject(e); },
      };
      this.send(relayRequest(this.relay));
      this.pump();
    }));
  }

  pump() {
    if (this.relayWaiter) {
      if (this.buf.length >= 6 && this.buf.length >= 6 + this.buf.readInt32BE(2)) {
        const n = 6 + this.buf.readInt32BE(2);
        this.relayAnswer = Buffer.from(this.buf.subarray(0, n));
        this.buf = this.buf.subarray(n);
        const w = this.relayWaiter;
        this.relayWaiter = null;
        w.resolve(this.relayAnswer);
      } else if (this.closed) {
        const w = this.relayWaiter;
        this.relayWaiter = null;
        w.reject(new Error('the relay closed the link'));
        return;
      } else {
        return;
      }
    }
    while (this.waiters.length) {
      if (this.buf.length >= 22 && this.buf.length >= 22 + this.buf.readInt32BE(18)) {
        const len = this.buf.readInt32BE(18);
        const f = {
          source: this.buf[0],
          code: this.buf[1],
          pcode: this.buf.readBigInt64BE(2),
          oid: this.buf.readInt32BE(10),
          key: this.buf.readInt32BE(14),
          payload: Buffer.from(this.buf.subarray(22, 22 + len)),
        };
        this.buf = this.buf.subarray(22 + len);
        this.waiters.shift().resolve(f);
      } else if (this.closed) {
        this.waiters.shift().resolve(null);
      } else {
        return;
      }
    }
  }

  // The next frame from the collector, or null once the collector has closed the link.
  readFrame(timeoutMs = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const w = { resolve: (f) => { clearTimeout(t); resolve(f); } };
      const t = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error('no frame from the collector'));
      }, timeoutMs);
      this.waiters.push(w);
      this.pump();
    });
  }

  send(bytes) {
    this.sock.write(bytes);
  }

  descriptor() {
    if (this.level === 128) return i32(0);
    if (this.level === 0) return i32(0);
    return Buffer.from([1, Math.trunc(this.level / 8) & 0xff, 0, 0]);
  }

  keyRequestFrame({ greeting = this.greeting, code } = {}) {
    let body = Buffer.concat([txt(greeting), txt(this.oname), Buffer.from([127, 0, 0, 1])]);
    if (this.level > 0) body = encrypt(this.level, this.secret, body);
    const c = code !== undefined ? code : this.level === 128 ? 255 : 253;
    return frame(c, this.pcode, this.oid, this.descriptor(), body);
  }

  // Applies a key reply the way the agent does; returns the keys it carried.
  readKeyReply(f) {
    let p = f.payload;
    if (this.level > 0) p = decrypt(this.level, this.secret, p);
    const transferKey = p.readInt32BE(0);
    const n = p[4];
    const sessionKey = p.subarray(5, 5 + n);
    const hideKey = p.readInt32BE(5 + n);
    const publicIp = p.readInt32BE(9 + n);
    return { transferKey, sessionKey: Buffer.from(sessionKey), hideKey, publicIp };
  }

  async keyExchange() {
    this.send(this.keyRequestFrame());
    const f = await this.readFrame();
    if (!f) throw new Error('collector closed the link on the key request');
    this.keys = this.readKeyReply(f);
    return { frame: f, ...this.keys };
  }

  async nameExchange(prefix) {
    let body = Buffer.concat([txt(prefix), Buffer.from([127, 0, 0, 1])]);
    if (this.level > 0) body = encrypt(this.level, this.secret, body);
    const desc = this.level === 128 ? Buffer.from([1, 0x10, 0, 0]) : i32(0);
    this.send(frame(252, this.pcode, 0, desc, body));
    const f = await this.readFrame();
    let p = f.payload;
    if (this.level >= 1) p = decrypt(this.level, this.secret, p);
    return p.subarray(1, 1 + p[0]).toString('utf8');
  }

  // A data frame as the agent's sender writes it for a security flag.
  dataFrame(flag, pack, { key = this.keys.transferKey } = {}) {
    let payload = pack;
    if (this.level !== 0 && flag === 1) payload = xor(pack, this.keys.hideKey);
    if (this.level !== 0 && flag === 2) {
      const n = Math.trunc(this.level / 8);
      if (n > 0 && pack.length % n) payload = Buffer.concat([pack, Buffer.alloc(n - (pack.length % n))]);
      payload = encrypt(this.level, this.keys.sessionKey, payload);
    }
    return frame(flag, this.pcode, this.oid, key, payload);
  }

  timeSyncFrame(agentTime) {
    return frame(254, this.pcode, this.oid, this.keys.transferKey, i64(agentTime));
  }

  // A collector frame's payload as the agent's receiver decodes it.
  openPayload(f) {
    if (this.level === 0) return f.payload;
    if ((f.code & 3) === 1) return xor(f.payload, this.keys.hideKey);
    if ((f.code & 3) === 2) return decrypt(this.level, this.keys.sessionKey, f.payload);
    return null;
  }

  close() {
    this.sock.destroy();
  }
}

// Collects the simulator's output lines; take() hands out each matching line once, waiting for it
// when it has not come yet.
function recorder(sim) {
  const lines = [];
  const taken = new Set();
  const waiting = [];
  // Lines are kept in their printed form, as a reader of the command line's output sees them.
  sim.events.on('line', (l) => {
    lines.push(JSON.parse(toJson(l)));
    for (const w of [...waiting]) w();
  });
  function find(pred) {
    for (let i = 0; i < lines.length; i++) {
      if (!taken.has(i) && pred(lines[i])) {
        taken.add(i);
        return lines[i];
      }
    }
    return undefined;
  }
  return {
    lines,
    take(pred, timeoutMs = WAIT_MS) {
      const got = find(pred);
      if (got) return Promise.resolve(got);
      return new Promise((resolve, reject) => {
        const w = () => {
          const l = find(pred);
          if (l) {
            clearTimeout(t);
            waiting.splice(waiting.indexOf(w), 1);
            resolve(l);
          }
        };
        const t = setTimeout(() => {
          waiting.splice(waiting.indexOf(w), 1);
          reject(new Error(`no matching line; got ${JSON.stringify(lines)}`));
        }, timeoutMs);
        waiting.push(w);
      });
    },
  };
}

module.exports = { AgentClient, recorder, frame, relayRequest, txt, i32, i64, encrypt, decrypt, xor, WAIT_MS };

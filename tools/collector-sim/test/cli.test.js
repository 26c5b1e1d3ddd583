'use strict';
// The command line: first line, output lines, stdin commands, option errors.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, spawnSync } = require('node:child_process');
const { AgentClient, WAIT_MS } = require('../testlib/agent_client');
const { COMPOSITE, TEXT } = require('../testlib/packs');

const MAIN = path.join(__dirname, '..', 'main.js');
const ACCESS_KEY = 'x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000';
const SECRET = Buffer.from(Array.from({ length: 32 }, (_, i) => i));

function run(args) {
  const env = { ...process.env };
  delete env.PACKDUMP;
  const child = spawn(process.execPath, [MAIN, ...args], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(JSON.parse(l));
    while (waiters.length && lines.length) waiters.shift()(lines.shift());
  });
  const next = () => new Promise((resolve, reject) => {
    if (lines.length) return resolve(lines.shift());
    const t = setTimeout(() => reject(new Error('no output line')), WAIT_MS);
    waiters.push((l) => { clearTimeout(t); resolve(l); });
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, next, exited, send: (o) => child.stdin.write((typeof o === 'string' ? o : JSON.stringify(o)) + '\n') };
}

test('command line session at level 0', async () => {
  const p = run(['--accesskey', ACCESS_KEY, '--level=0', '--port', '0', '--greeting', 'hello']);
  const { listening } = await p.next();
  assert.ok(Number.isInteger(listening) && listening > 0);

  const c = new AgentClient({ port: listening, level: 0, pcode: 1234, secret: SECRET });
  await c.connect();
  assert.equal((await p.next()).event, 'connect');
  await c.keyExchange();
  assert.equal((await p.next()).event, 'keyReset');

  // Without packdump a pack of another type prints its header and its bytes.
  c.send(c.dataFrame(0, COMPOSITE));
  const line = await p.next();
  assert.deepEqual(line.frame, { code: 0, pcode: 1234, oid: 77, key: c.keys.transferKey });
  assert.deepEqual(line.pack, {
    type: 5888, name: 'CompositePack', Pcode: 3, Oid: 0, Okind: 0, Onode: 0, Time: 0, hex: COMPOSITE.toString('hex'),
  });

  p.send({ cmd: 'delay', ms: 0 });
  assert.deepEqual(await p.next(), { event: 'ack', cmd: 'delay' });
  p.send('not json');
  assert.equal((await p.next()).reason, 'command');
  p.send({ cmd: 'control', pack: { Id: 99, Request: 7, table: { a: 'b' } } });
  const f = await c.readFrame();
  assert.equal(c.openPayload(f).subarray(0, 2).toString('hex'), '0100');
  assert.equal((await p.next()).event, 'control');
  assert.deepEqual(await p.next(), { event: 'ack', cmd: 'control' });

  p.send({ cmd: 'drop' });
  assert.equal(await c.readFrame(), null);
  assert.deepEqual((await p.next()).reason, 'command');
  p.child.kill('SIGTERM');
  assert.equal(await p.exited, 0);
  c.close();
});

test('command line start options', async () => {
  const p = run(['--accesskey', ACCESS_KEY, '--level', '128', '--refuse-key', 'close', '--refuse-count', '1',
    '--drop-after', '1']);
  const { listening } = await p.next();
  const a = new AgentClient({ port: listening, level: 128, pcode: 1234, secret: SECRET });
  await a.connect();
  a.send(a.keyRequestFrame());
  assert.equal(await a.readFrame(), null);
  const b = new AgentClient({ port: listening, level: 128, pcode: 1234, secret: SECRET });
  await b.connect();
  await b.keyExchange();
  b.send(b.dataFrame(2, TEXT));
  assert.equal(await b.readFrame(), null, 'dropped after one frame');
  p.child.kill('SIGTERM');
  await p.exited;
  a.close();
  b.close();
});

test('command line errors', () => {
  const cases = [
    [[], /access key/],
    [['--accesskey', ACCESS_KEY, '--level', 'x'], /--level needs a number/],
    [['--accesskey', ACCESS_KEY, '--bogus'], /unknown option --bogus/],
    [['--accesskey', ACCESS_KEY, '--refuse-key', 'maybe'], /close or mismatch/],
    [['--accesskey', ACCESS_KEY, '--refuse-count', '2'], /needs --refuse-key/],
  ];
  for (const [args, err] of cases) {
    const r = spawnSync(process.execPath, [MAIN, ...args], { encoding: 'utf8' });
    assert.equal(r.status, 2, args.join(' '));
    assert.match(r.stderr, err);
  }
});

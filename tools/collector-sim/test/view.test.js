'use strict';
// The readable view: lines for recorded packs of a PHP agent's run and for packs built by hand,
// and the --view / --json-file command line.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { createView, wantColour, hitMapP95 } = require('../view');
const { AgentClient } = require('../testlib/agent_client');
const { TEXT, TEXT_JSON } = require('../testlib/packs');

const MAIN = path.join(__dirname, '..', 'main.js');
const ACCESS_KEY = 'x416i400020g3-x81860s40i2gb-xo38e1s8124gj-x1858m2sc1i6gr-x1o78u3s000000';
const SECRET = Buffer.from(Array.from({ length: 32 }, (_, i) => i));

// Key exchange, a profile sent before its texts, a hit map and the counter of its window, the
// texts, and the next profile: JSON lines of a PHP agent run.
const RECORDED = fs.readFileSync(path.join(__dirname, 'fixtures', 'php_run.jsonl'), 'utf8')
  .trim().split('\n').map((l) => JSON.parse(l));
const ONAME = 'PHP-0-1-{process}-x1vp006f-x19nebjv';

function render(objs, opts) {
  const v = createView(opts);
  return objs.flatMap((o) => v.lines(o));
}

test('recorded run: counter line, profile trees before and after the texts', () => {
  const lines = render(RECORDED);
  assert.equal(lines[0], `keys #1 level 128 ${ONAME} oid -1864964247 ip 127.0.0.1`);

  // The first profile came before any text: every name is its hash.
  const profiles = lines.map((l, i) => [l, i]).filter(([l]) => l.startsWith('profile '));
  assert.equal(profiles.length, 2);
  const [, first] = profiles[0];
  assert.equal(lines[first], `profile 22:12:16 ${ONAME} #-1933701922 #-2007586170 1237 ms status 200 `
    + 'error RuntimeException: coupon service unavailable at [tools/php-sample/shop.json:10]');
  assert.equal(lines[first + 3], '     +8 ms  sql [#-1232423951] #-328182649 3 ms');

  // One line per counter window; its p95 from the window's hit map (one hit in 1125-1250 ms).
  const counters = lines.filter((l) => l.startsWith('counter'));
  assert.deepEqual(counters, [`counter 22:12:20 ${ONAME}  tx 1  err 1  mean 1237 ms  p95 <1250 ms  active 0  `
    + 'sql 1/3 ms  http 1/20 ms']);
  assert.ok(!lines.some((l) => l.startsWith('hitmap')), 'the hit map is part of the counter line');
  assert.ok(lines.includes(`texts 22:12:22 ${ONAME} 17 texts`));

  const [, second] = profiles[1];
  assert.deepEqual(lines.slice(second, second + 10), [
    `profile 22:12:21 ${ONAME} shop.local /shop/cart 1237 ms status 200 `
      + 'error RuntimeException: coupon service unavailable at [tools/php-sample/shop.json:10]',
    '     +0 ms  method session_start() 3 ms',
    '     +3 ms  dbc db1 5 ms',
    '     +8 ms  sql [db1] SELECT * FROM t WHERE id=# 3 ms',
    '    +11 ms  message file_get_contents() /etc/shop/prices.ini 5 ms',
    '    +16 ms  message CURL_INIT http://svc/x',
    '    +16 ms  http svc:80/x 20 ms',
    '    +36 ms  method render_cart() 1200 ms',
    '  +1236 ms  message RuntimeException coupon service unavailable at [tools/php-sample/shop.json:10]',
    '  +1236 ms  method session_write_close() 1 ms',
  ]);
});

const header = { Pcode: 1234, Oid: 7, Okind: 0, Onode: 0, Time: 1700000000000 };
const pack = (p) => ({ conn: 1, frame: { code: 0 }, pack: { ...header, ...p } });
const texts = (records) => pack({ type: 1792, name: 'TextPack', records });
const step = (StepType, Index, Parent, StartTime, fields) => ({ StepType, Index, Parent, StartTime, ...fields });

test('profile steps nest under their parent; a cycle or a missing parent does not lose steps', () => {
  const profile = pack({
    type: 768, name: 'ProfilePack',
    profile: {
      Transaction: { Service: 5, Elapsed: 40, Error: 0, Domain: 0, Status: 0 },
      steps: [
        step(17, 1, -1, 0, { Hash: 6, Elapsed: 30 }),
        step(18, 2, 1, 2, { Hash: 7, Elapsed: 4, Error: 0, Dbc: 0 }),
        step(19, 3, 1, 10, { Url: 8, Host: 0, Port: 0, Elapsed: 9, Error: 0, Status: 503 }),
        step(8, 4, 99, 31, { Hash: 0, Elapsed: 1, Error: 0 }), // parent not in the list
        step(7, 5, 6, 32, { Hash: 0, Time: 0, Desc: 'a' }), // 5 and 6 are each other's parent
        step(7, 6, 5, 33, { Hash: 0, Time: 0, Desc: 'b' }),
      ],
      stepsError: 'unknown step type 99 at offset 70',
    },
  });
  const lines = render([
    texts([{ Div: 1, Hash: 5, Text: '/checkout' }, { Div: 6, Hash: 6, Text: 'Cart::pay()' },
      { Div: 2, Hash: 7, Text: 'UPDATE cart SET paid=1' }, { Div: 4, Hash: 8, Text: '/charge' }]),
    profile,
  ]);
  assert.deepEqual(lines.slice(1), [
    'profile 22:13:20 oid 7 /checkout 40 ms',
    '   +0 ms  method Cart::pay() 30 ms',
    '   +2 ms    sql UPDATE cart SET paid=1 4 ms',
    '  +10 ms    http /charge 9 ms status 503',
    '  +31 ms  dbc 1 ms',
    '  +32 ms  message a',
    '  +33 ms    message b',
    '  steps cut: unknown step type 99 at offset 70',
  ]);
});

test('statistics tables: top rows by total time, names from the texts', () => {
  const services = pack({
    type: 2305, name: 'StatTransactionPack1', RecordCount: 7,
    records: Array.from({ length: 7 }, (_, i) => ({ Hash: i + 1, Count: 2, Error: i === 6 ? 1 : 0, TimeSum: 10 * (i + 1), TimeMax: 9 * (i + 1) })),
  });
  const sql = pack({
    type: 2560, name: 'StatSqlPack', RecordCount: 1,
    records: [{ Dbc: 30, Sql: 31, CountTotal: 4, CountError: 0, TimeSum: 6, TimeMax: 3 }],
  });
  const httpc = pack({ type: 2816, name: 'StatHttpcPack', RecordCount: 1, records: [{ Url: 40, Host: 41, Port: 8080, CountTotal: 1, CountError: 1, TimeSum: 250, TimeMax: 250 }] });
  const broken = pack({ type: 2560, name: 'StatSqlPack', RecordCount: 1, recordsError: 'read past end' });
  const lines = render([
    texts([{ Div: 1, Hash: 7, Text: '/slowest' }, { Div: 3, Hash: 30, Text: 'db1' }, { Div: 2, Hash: 31, Text: 'SELECT 1' },
      { Div: 4, Hash: 40, Text: '/api' }, { Div: 10, Hash: 41, Text: 'pay' }]),
    services, sql, httpc, broken,
  ]);
  assert.deepEqual(lines.slice(1), [
    'stats 22:13:20 oid 7 services: top 5 of 7 by total time',
    '    count  errors  total ms  mean ms  max ms  name',
    '        2       1        70       35      63  /slowest',
    '        2       0        60       30      54  #6',
    '        2       0        50       25      45  #5',
    '        2       0        40       20      36  #4',
    '        2       0        30       15      27  #3',
    'stats 22:13:20 oid 7 sql: top 1 of 1 by total time',
    '    count  errors  total ms  mean ms  max ms  name',
    '        4       0         6      1.5       3  [db1] SELECT 1',
    'stats 22:13:20 oid 7 http calls: top 1 of 1 by total time',
    '    count  errors  total ms  mean ms  max ms  name',
    '        1       1       250      250     250  pay:8080/api',
    'stats 22:13:20 oid 7 sql: records not readable: read past end',
  ]);
});

test('counter p95: hit map of the same window, else the agent estimate', () => {
  const hits = (cols) => {
    const h = new Array(120).fill(0);
    for (const [c, n] of Object.entries(cols)) h[c] = n;
    return h;
  };
  // 19 fast hits and one slow: the 95th percent (the 19th hit) is in column 0.
  assert.equal(hitMapP95(hits({ 0: 19, 50: 1 })), 125);
  assert.equal(hitMapP95(hits({ 0: 18, 50: 2 })), 5000 + 11 * 250);
  assert.equal(hitMapP95(hits({ 119: 1 })), Infinity);
  assert.equal(hitMapP95(hits({})), null);

  const counter = (Time) => pack({ type: 513, name: 'CounterPack1', Time, ServiceCount: 4, ServiceError: 0, ServiceTime: 100, Resp95: 61, ActSvcCount: 2 });
  const hitMap = (Time) => pack({ type: 5377, name: 'HitMapPack1', Time, Hit: hits({ 1: 4 }) });
  const lines = render([hitMap(1700000005000), counter(1700000000000), hitMap(1700000010000), counter(1700000010000)]);
  assert.deepEqual(lines.map((l) => l.match(/(?:p95|hits) \S+/)[0]), ['p95 ~61', 'hits 4', 'p95 <250']);
  assert.match(lines[0], /tx 4 {2}err 0 {2}mean 25 ms {2}p95 ~61 ms {2}active 2/);
});

test('one line per other pack and per protocol event', () => {
  const cases = [
    [{ listening: 4321 }, 'listening 4321'],
    [{ event: 'connect', conn: 2, remote: '127.0.0.1:5' }, 'connect #2 from 127.0.0.1:5'],
    [{ event: 'drop', conn: 2, reason: 'peer' }, 'drop #2 peer'],
    [{ event: 'error', conn: 2, reason: 'pack', detail: { message: 'read past end', hex: '00' } }, 'error #2 pack read past end'],
    [pack({ type: 256, name: 'ParamPack', Id: 2, Request: 0, table: { 'tarvek.type': { text: 'PHP' }, 'tarvek.version': { text: '2.1' }, 'tarvek.pid': { text: '9' } } }),
      'boot 22:13:20 oid 7  type PHP  version 2.1  pid 9'],
    [pack({ type: 5633, name: 'TagCountPack', Category: 'php_shm', Data: { workers: { decimal: 4 }, used: { float: 0.5 } } }),
      'php_shm 22:13:20 oid 7  workers=4 used=0.5'],
    [pack({ type: 5633, name: 'TagCountPack', Category: 'metering', Data: { mcore: { decimal: 8 } } }), 'tags 22:13:20 oid 7 metering  mcore=8'],
    [pack({ type: 5898, name: 'LogSinkPack', Category: 'AppLog', Content: 'order\n7 paid' }), 'log 22:13:20 oid 7 AppLog order 7 paid'],
    [pack({ type: 5635, name: 'OpenMxPack', records: [{ Metric: 'up', labels: [{ Key: 'job', Value: 'php' }], val: 1 }] }),
      'metrics 22:13:20 oid 7 1 samples  up{job=php}=1'],
    [pack({ type: 3072, name: 'StatErrorPack', records: [{ ClassHash: 3, Msg: 4, Count: 2 }, { ClassHash: 5, Msg: 6, Count: 9 }] }),
      'stats 22:13:20 oid 7 errors: 11 in 2 kinds, most: #5 #6 (9)'],
    [pack({ type: 2049, name: 'ErrorSnapPack1', Seq: 3, steps: [{}] }), 'error-snap 22:13:20 oid 7 seq 3 1 steps'],
    [pack({ type: 3072, name: 'Unknown', hex: '0c000000' }), 'unknown 22:13:20 oid 7 (4 bytes, not decoded)'],
  ];
  for (const [obj, want] of cases) assert.deepEqual(render([obj]), [want]);

  // A zip pack shows its contents; its records take the zip's object id.
  const zip = pack({ type: 5899, name: 'ZipPack', Oid: 9, records: [{ ...header, Oid: 0, type: 5898, name: 'LogSinkPack', Category: 'c', Content: 'x' }] });
  assert.deepEqual(render([{ event: 'keyReset', conn: 1, oid: 9, oname: 'web-1', level: 0, ip: '1.2.3.4' }, zip]).slice(1),
    ['log 22:13:20 web-1 c x']);
});

test('colour only on a terminal and never with NO_COLOR', () => {
  const cases = [
    [{ isTTY: true }, {}, true],
    [{ isTTY: true }, { NO_COLOR: '' }, false],
    [{ isTTY: true }, { NO_COLOR: '1' }, false],
    [{ isTTY: false }, {}, false],
    [{}, {}, false],
  ];
  for (const [stream, env, want] of cases) assert.equal(wantColour(stream, env), want, JSON.stringify([stream, env]));
  assert.match(render(RECORDED, { color: true }).join('\n'), /\x1b\[/);
  assert.doesNotMatch(render(RECORDED).join('\n'), /\x1b/);
});

// Runs main.js with `args` until the agent client's packs are through; returns the stdout lines.
async function session(args, level = 0) {
  const env = { ...process.env, FORCE_COLOR: '1' };
  delete env.PACKDUMP;
  delete env.NO_COLOR;
  const child = spawn(process.execPath, [MAIN, '--accesskey', ACCESS_KEY, '--level', String(level), ...args],
    { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let wake = () => {};
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l);
    wake();
  });
  const until = (pred) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no such line in ${JSON.stringify(lines)}`)), 3000);
    const check = () => {
      if (lines.some(pred)) {
        clearTimeout(t);
        resolve();
      }
    };
    wake = check;
    check();
  });
  await until(() => lines.length > 0);
  const port = Number(/(\d+)/.exec(lines[0])[1]);
  const c = new AgentClient({ port, level, pcode: 1234, secret: SECRET });
  await c.connect();
  await c.keyExchange();
  c.send(c.dataFrame(0, TEXT));
  await until((l) => l.includes('TextPack') || l.startsWith('texts'));
  c.close();
  child.kill('SIGTERM');
  await new Promise((resolve) => child.on('exit', resolve));
  return lines;
}

test('--view prints the view without colour on a pipe; --json-file holds the default lines', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'view-test-'));
  try {
    const plainFile = path.join(dir, 'plain.jsonl');
    const out = await session(['--json-file', plainFile]);
    assert.equal(fs.readFileSync(plainFile, 'utf8'), out.map((l) => l + '\n').join(''), 'file equals stdout');

    const viewFile = path.join(dir, 'view.jsonl');
    const view = await session(['--view', '--json-file', viewFile]);
    const json = fs.readFileSync(viewFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(view[0], `listening ${json[0].listening}`);
    // The link's drop may or may not be seen before the simulator stops.
    assert.equal(view.length, json.length);
    assert.deepEqual(view.slice(0, 4).map((l) => l.split(' ')[0]), ['listening', 'connect', 'keys', 'texts']);
    assert.deepEqual(json.slice(0, 4).map((o) => o.event || (o.pack ? o.pack.name : 'listening')),
      ['listening', 'connect', 'keyReset', 'TextPack']);
    assert.deepEqual(json[3].pack, TEXT_JSON);
    assert.doesNotMatch(view.join('\n'), /\x1b/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

'use strict';
// The PHP extension end to end: tvkhost loads tarvek.so into the stand-in engine and runs
// scripted requests on its fake clock; the extension's datagrams go to a PHP-type agent (type 4),
// which ships profiles, texts and counters to the collector simulator. Everything checked here
// comes from the simulator's own decoding.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const { ROOT, isRunning, freeUdpPort, BOUND_MS, waitAgent } = require('./agent_process');
const {
  TVKHOST, EXTENSION, missing, scratch, writeJson, writeIni, runHost, startPhpAgent, plain, textHash,
} = require('./php_host');

const ASAN_TVKHOST = path.resolve(ROOT, 'build/asan/engine/host/tvkhost');
const ASAN_EXTENSION = path.resolve(ROOT, 'build/asan/extension/tarvek.so');
// The text dictionary's kind of a service name.
const TEXT_SERVICE = 1;
const DAEMON_NAME = '/batch/nightly';
const DAEMON_MS = 1200;
const PLAIN_MS = 300;
const R = 5;
// A shared-memory key of this run's own (a PHP-type agent makes its record under it), removed at
// the end so that no segment is left behind.
const SHM_KEY = 0x5e300000 + (process.pid & 0xffff);

const DAEMON_SCRIPT = {
  argv: ['nightly.php'],
  ops: [
    { call: 'tarvek_begin_daemon_tx', args: [DAEMON_NAME] },
    { advance_ms: DAEMON_MS },
    { call: 'tarvek_end_daemon_tx' },
  ],
};

const PLAIN_SCRIPT = {
  server: {
    REQUEST_METHOD: 'GET', REQUEST_URI: '/plain', HTTP_HOST: 'e2e.local', REMOTE_ADDR: '127.0.0.1',
  },
  ops: [{ advance_ms: PLAIN_MS }],
};

function sum(list, fn) {
  return list.reduce((a, x) => a + fn(x), 0);
}

// The loader places a module's thread-local block among the static ones only when it fits the
// spare room it keeps for loaded modules (512 bytes by default). Past that, every read of the
// request globals takes the loader's slow dynamic path, on every watched call. Half of that room
// at most, so that the other extensions of the host find some too.
test('the extension\'s thread-local block fits the loader\'s spare static room', { skip: !fs.existsSync(EXTENSION) && `not built: ${EXTENSION}` }, (t) => {
  const r = spawnSync('readelf', ['-lW', EXTENSION], { encoding: 'utf8' });
  if (r.error) return t.skip('no readelf here');
  const tls = r.stdout.split('\n').find((l) => /^\s*TLS\s/.test(l));
  if (!tls) return;  // no thread-local data at all
  const memsz = Number.parseInt(tls.trim().split(/\s+/)[5], 16);
  assert.ok(memsz <= 256, `the thread-local block is ${memsz} bytes: ${tls.trim()}`);
});

describe('the PHP extension under tvkhost, reporting to a type-4 agent', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { profiles: [], texts: [], counters: [] };
  const cleanups = [];
  let run;
  let udpPort;
  let dir;

  before(async () => {
    ({ run, udpPort } = await startPhpAgent(seen, cleanups, { shm_key: SHM_KEY }));
    dir = scratch(cleanups);
  });

  after(() => {
    for (const fn of cleanups.reverse()) fn();
    spawnSync('ipcrm', ['-M', String(SHM_KEY)]);
    spawnSync('ipcrm', ['-S', String(SHM_KEY)]);
  });

  test(`a daemon transaction of ${DAEMON_MS} ms arrives as ${DAEMON_NAME}`, { timeout: 3 * BOUND_MS }, async () => {
    const ini = writeIni(dir, udpPort);
    const r = await runHost(TVKHOST, EXTENSION, ['--ini', ini, writeJson(dir, 'daemon.json', DAEMON_SCRIPT)]);
    assert.equal(r.code, 0, r.stderr + r.stdout);

    const named = () => seen.texts.find((x) => x.Div === TEXT_SERVICE && x.Text === DAEMON_NAME);
    const text = await waitAgent(run, named, `the service text ${DAEMON_NAME}`);
    const profile = await waitAgent(run, () => seen.profiles.find((p) => p.Transaction.Service === text.Hash),
      `the profile of ${DAEMON_NAME}`);
    assert.equal(profile.Transaction.Elapsed, DAEMON_MS);
    assert.ok(isRunning(run.child.pid));
  });

  // The README's example: a request "/nightly" that runs the daemon transaction, opens and closes
  // a user step and turns tracing off. Both transactions arrive whole, each once: the request is
  // not left open for the agent to give up as lost.
  test('the README\'s daemon example gives "/batch/nightly" and "/nightly", each ended', { timeout: 3 * BOUND_MS }, async () => {
    const ini = writeIni(dir, udpPort);
    const example = path.join(ROOT, 'tests/extension/host_run/daemon_tx.json');
    const r = await runHost(TVKHOST, EXTENSION, ['--ini', ini, example]);
    assert.equal(r.code, 0, r.stderr + r.stdout);

    const of = (name) => seen.profiles.filter((p) => p.Transaction.Service === textHash(name));
    await waitAgent(run, () => of('/nightly').length > 0 && of(DAEMON_NAME).length > 1,
      'the profiles of /nightly and of the second /batch/nightly');
    const [request, ...more] = of('/nightly');
    assert.equal(more.length, 0);
    assert.equal(request.Transaction.Elapsed, DAEMON_MS, 'the request spans its daemon transaction');
    assert.equal(request.Transaction.CpuTime, 30);
    assert.ok(!request.steps.some((s) => s.Hash === textHash('Lost Connection')), 'ended as lost');
    assert.equal(of(DAEMON_NAME).at(-1).Transaction.Elapsed, DAEMON_MS);
  });

  test(`${R} plain requests of ${PLAIN_MS} ms add ${R} to the counted transactions`, { timeout: 5 * BOUND_MS }, async () => {
    // Let the counters of earlier requests settle: two more windows after the latest profile.
    const settled = seen.counters.length + 2;
    await waitAgent(run, () => seen.counters.length >= settled, 'two counter packs');
    const counted = () => sum(seen.counters, (p) => p.ServiceCount);
    const baseline = counted();

    const ini = writeIni(dir, udpPort);
    const r = await runHost(TVKHOST, EXTENSION,
      ['--ini', ini, '--requests', String(R), writeJson(dir, 'plain.json', PLAIN_SCRIPT)]);
    assert.equal(r.code, 0, r.stderr + r.stdout);

    await waitAgent(run, () => counted() - baseline >= R, `ServiceCount growing by ${R}`);
    // One more window, so a late or doubled count would show.
    const upTo = seen.counters.length;
    await waitAgent(run, () => seen.counters.length > upTo, 'one more counter pack');
    assert.equal(counted() - baseline, R);
    assert.ok(isRunning(run.child.pid));
  });
});

// A traced web request end to end: "/cart" requests with the shared record on (a key of this run's
// own), the multi-service trace on and an incoming traceparent. The transaction carries the
// request's method, client address and trace id; the record's counts reach the collector in the
// "php_shm" tag packs, and the running-request slots are empty again once the requests are done.
const CART = '/cart';
const CART_REQUESTS = 6;
const CART_ADDRESS = '10.20.30.40';
const TRACE_ID = '4bf92f3577b34da6a3ce929d0e0e4736';
const TRACEPARENT = `00-${TRACE_ID}-00f067aa0ba902b7-01`;
const POST = 2; // the transaction record's method code
const CART_SHM_KEY = 0x5e310000 + (process.pid & 0xffff);

const CART_SCRIPT = {
  server: {
    REQUEST_METHOD: 'POST', REQUEST_URI: CART, HTTP_HOST: 'shop.local', REMOTE_ADDR: CART_ADDRESS,
    HTTP_TRACEPARENT: TRACEPARENT,
  },
  ops: [{ advance_ms: 40 }],
};

// The signed 32-bit number of a dotted IPv4 address, bytes in network order.
function ipNumber(dotted) {
  return dotted.split('.').reduce((a, b) => ((a << 8) | Number(b)) | 0, 0);
}

describe('a traced "/cart" request with the shared record, reporting to a type-4 agent', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { profiles: [], texts: [], counters: [], tags: [] };
  const cleanups = [];
  let run;
  let udpPort;
  let dir;

  const removeIpc = () => {
    spawnSync('ipcrm', ['-M', String(CART_SHM_KEY)]);
    spawnSync('ipcrm', ['-S', String(CART_SHM_KEY)]);
  };

  before(async () => {
    removeIpc();
    ({ run, udpPort } = await startPhpAgent(seen, cleanups, {
      shm_key: CART_SHM_KEY, shm_tx_counter_enabled: 'true', shm_send_metrics_enabled: 'true',
      // The agent's switch words in the record override the PHP switches: the trace headers must
      // be on in both.
      mtrace_enabled: 'true',
    }));
    dir = scratch(cleanups);
    // The agent makes the record on its first cycle; a request before that finds none.
    await waitAgent(run, () => spawnSync('ipcs', ['-m'], { encoding: 'utf8' }).stdout
      .includes(`0x${CART_SHM_KEY.toString(16).padStart(8, '0')}`), 'the shared record');
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (run) await run.result.catch(() => {});
    removeIpc();
  });

  test(`${CART_REQUESTS} requests arrive with method, address and trace id, and are counted in the record`, { timeout: 5 * BOUND_MS }, async () => {
    const ini = path.join(dir, 'cart.ini');
    fs.writeFileSync(ini, `tarvek.net_udp_host = 127.0.0.1\ntarvek.net_udp_port = ${udpPort}\n` +
      `tarvek.shm_enabled = 1\ntarvek.shm_key = ${CART_SHM_KEY}\ntarvek.mtrace_enabled = 1\n`);
    const fromTags = seen.tags.length;
    const r = await runHost(TVKHOST, EXTENSION,
      ['--ini', ini, '--requests', String(CART_REQUESTS), writeJson(dir, 'cart.json', CART_SCRIPT)]);
    assert.equal(r.code, 0, r.stderr + r.stdout);

    const text = await waitAgent(run, () => seen.texts.find((x) => x.Div === TEXT_SERVICE && x.Text === CART),
      `the service text ${CART}`);
    const carts = () => seen.profiles.filter((p) => p.Transaction.Service === text.Hash);
    await waitAgent(run, () => carts().length >= CART_REQUESTS, `${CART_REQUESTS} profiles of ${CART}`);
    for (const p of carts()) {
      const tx = p.Transaction;
      assert.equal(tx.HttpMethod, POST);
      assert.equal(tx.IpAddr, ipNumber(CART_ADDRESS));
      assert.ok(tx.Fields, 'the transaction has no fields');
      assert.equal(plain(tx.Fields.get('x-trace-id')), TRACE_ID);
    }

    // The record's window counts leave as "php_shm"; every request started and completed once.
    const shm = () => seen.tags.slice(fromTags).filter((p) => p.Category === 'php_shm');
    const counted = (key) => shm().reduce((a, p) => a + Number(plain(p.Data.get(key))), 0);
    await waitAgent(run, () => counted('tps_count') >= CART_REQUESTS, `"php_shm" tps_count ${CART_REQUESTS}`);
    assert.equal(counted('req_count'), CART_REQUESTS);
    assert.equal(counted('tps_count'), CART_REQUESTS);

    // No request is left running in the record.
    const upTo = seen.counters.length;
    const last = await waitAgent(run, () => seen.counters.length > upTo && seen.counters[seen.counters.length - 1],
      'one more counter pack');
    assert.deepEqual(last.ActiveStat, [0, 0, 0, 0, 0]);
    assert.ok(isRunning(run.child.pid));
  });
});

// Database calls end to end: scripts call the fake database drivers (tvkhost --fakes databases)
// through the extension's wrappers; the connection and SQL steps reach the collector in the
// requests' profiles, their texts in the dictionary. The SQL parameter setting is on on both
// sides, so literals and bound values travel hidden with the agent's parameter key.
const TEXT_SQL = 2;
const TEXT_DB_URL = 3;
const TEXT_ERROR = 5;
const DB_SHM_KEY = 0x5e320000 + (process.pid & 0xffff);
const PARAM_KEY = 'e2e-param-key';
const PG_SECRET = 's3cret-pg-35';
const MYSQLI_ERROR = 'You have an error in your SQL syntax';
const PG_DSN = `host=db2 dbname=shop user=app password=${PG_SECRET}`;

const MYSQLI_SCRIPT = {
  server: { REQUEST_METHOD: 'GET', REQUEST_URI: '/db/mysqli', HTTP_HOST: 'e2e.local', REMOTE_ADDR: '127.0.0.1' },
  ops: [
    { call: 'mysqli_connect', args: ['db1'], as: 'l' },
    { call: 'mysqli_query', args: [{ var: 'l' }, 'SELECT * FROM t WHERE id=5'] },
    { fail_next: 'mysqli_query', error: { code: 1064, message: MYSQLI_ERROR, state: '42000' } },
    { call: 'mysqli_query', args: [{ var: 'l' }, 'SELEC * FROM t'] },
  ],
};

const PDO_SCRIPT = {
  server: { REQUEST_METHOD: 'GET', REQUEST_URI: '/db/pdo', HTTP_HOST: 'e2e.local', REMOTE_ADDR: '127.0.0.1' },
  ops: [
    { new: 'PDO', args: ['mysql:host=db1;dbname=shop'], as: 'db' },
    { call_method: 'prepare', on: 'db', args: ['SELECT name FROM users WHERE id = ? AND kind = ?'], as: 'st' },
    { call_method: 'bindValue', on: 'st', args: [2, 'admin'] },
    { call_method: 'bindValue', on: 'st', args: [1, 42] },
    { call_method: 'execute', on: 'st' },
  ],
};

const PG_SCRIPT = {
  server: { REQUEST_METHOD: 'GET', REQUEST_URI: '/db/pgsql', HTTP_HOST: 'e2e.local', REMOTE_ADDR: '127.0.0.1' },
  ops: [
    { call: 'pg_connect', args: [PG_DSN], as: 'pg' },
    { call: 'pg_query', args: [{ var: 'pg' }, 'SELECT count(*) FROM orders'] },
  ],
};

// A hidden parameter text unhidden with `key`: the XOR of its bytes with the key's, from the
// key's first byte; also the checksum of the plain bytes.
function unhide(hex, key) {
  const bytes = Buffer.from(hex, 'hex');
  const k = Buffer.from(key, 'utf8');
  let crc = 0;
  const plainBytes = bytes.map((b, i) => {
    const x = b ^ k[i % k.length];
    crc ^= x;
    return x;
  });
  return { text: Buffer.from(plainBytes).toString('utf8'), crc };
}

describe('database calls of the PHP extension, reporting to a type-4 agent', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { profiles: [], texts: [], counters: [], lines: [] };
  const cleanups = [];
  let run;
  let udpPort;
  let dir;
  let host;

  // The profile of the request to `uri`, and the dictionary text of `hash` in kind `div`.
  const profileOf = (uri) => {
    const service = textHash(uri);
    return waitAgent(run, () => seen.profiles.find((p) => p.Transaction.Service === service), `the profile of ${uri}`);
  };
  const textOf = (div, hash) => waitAgent(run, () => seen.texts.find((x) => x.Div === div && x.Hash === hash),
    `the text of hash ${hash} (kind ${div})`).then((x) => x.Text);
  const stepsOf = (profile, kind) => profile.steps.filter((s) => s.kind === kind);

  before(async () => {
    ({ run, udpPort } = await startPhpAgent(seen, cleanups, {
      shm_key: DB_SHM_KEY, profile_sql_param_enabled: 'true', paramkey_default: PARAM_KEY,
    }));
    dir = scratch(cleanups);
    const ini = writeIni(dir, udpPort);
    fs.appendFileSync(ini, 'tarvek.profile_sql_param_enabled = 1\n');
    host = await runHost(TVKHOST, EXTENSION, ['--ini', ini, '--fakes', 'databases',
      writeJson(dir, 'mysqli.json', MYSQLI_SCRIPT), writeJson(dir, 'pdo.json', PDO_SCRIPT),
      writeJson(dir, 'pgsql.json', PG_SCRIPT)]);
  });

  after(() => {
    for (const fn of cleanups.reverse()) fn();
    spawnSync('ipcrm', ['-M', String(DB_SHM_KEY)]);
    spawnSync('ipcrm', ['-S', String(DB_SHM_KEY)]);
  });

  test('the host runs the three scripts cleanly', () => {
    assert.equal(host.code, 0, host.stderr + host.stdout);
    assert.doesNotMatch(host.stdout, /"leak":|"error":/);
  });

  test('mysqli: a connection step to "db1", a query and a failing query with errno 1064', { timeout: 3 * BOUND_MS }, async () => {
    const profile = await profileOf('/db/mysqli');
    assert.equal(profile.stepsError, undefined);
    const db1 = textHash('db1');
    const [dbc, ...more] = stepsOf(profile, 'DBCStep');
    assert.equal(more.length, 0);
    assert.equal(dbc.Hash, db1);
    assert.equal(dbc.Error, 0);
    assert.equal(await textOf(TEXT_DB_URL, db1), 'db1');

    const sqls = stepsOf(profile, 'SqlStepX');
    assert.equal(sqls.length, 2);
    const [select, failed] = sqls;
    for (const s of sqls) assert.equal(s.Dbc, db1);
    // The texts are the agent's normalised forms; the literal 5 travels hidden as the first
    // parameter text.
    assert.equal(await textOf(TEXT_SQL, select.Hash), 'SELECT * FROM t WHERE id=#');
    assert.equal(await textOf(TEXT_SQL, failed.Hash), 'SELEC * FROM t');
    assert.equal(select.Error, 0n);
    const literal = unhide(select.P1, PARAM_KEY);
    assert.equal(literal.text, '5');
    assert.equal(select.Pcrc, literal.crc);
    assert.equal(select.P2, '');

    // The failing query's step carries the error id: its class hash high, its message hash low.
    const errorClass = 'MySQLi_SqlReturnFalse(1064)';
    const errorMessage = `1064:${MYSQLI_ERROR}`;
    assert.notEqual(failed.Error, 0n);
    assert.equal(Number(BigInt.asIntN(32, failed.Error >> 32n)), textHash(errorClass));
    assert.equal(Number(BigInt.asIntN(32, failed.Error)), textHash(errorMessage));
    assert.equal(await textOf(TEXT_ERROR, textHash(errorClass)), errorClass);
    assert.equal(await textOf(TEXT_ERROR, textHash(errorMessage)), errorMessage);
    assert.equal(profile.Transaction.ErrorClass, errorClass);
    assert.equal(profile.Transaction.ErrorMessage, errorMessage);
  });

  test('PDO: prepare, bindValue 2 then 1 and execute give a step with its bound values hidden', { timeout: 3 * BOUND_MS }, async () => {
    const profile = await profileOf('/db/pdo');
    assert.equal(profile.stepsError, undefined);
    const dsn = 'mysql:host=db1;dbname=shop';
    const [dbc] = stepsOf(profile, 'DBCStep');
    assert.equal(dbc.Hash, textHash(dsn));
    const sqls = stepsOf(profile, 'SqlStepX');
    // The prepare makes no step of its own.
    assert.equal(sqls.length, 1);
    const [exec] = sqls;
    assert.equal(exec.Dbc, textHash(dsn));
    assert.equal(await textOf(TEXT_SQL, exec.Hash), 'SELECT name FROM users WHERE id = ? AND kind = ?');
    assert.equal(exec.Error, 0n);
    assert.equal(exec.P1, '');
    assert.notEqual(exec.P2, '');
    const bound = unhide(exec.P2, PARAM_KEY);
    assert.equal(bound.text, '42,"admin"');
    assert.equal(exec.Pcrc, bound.crc);
  });

  test('pg_connect: the password is masked in the extension; neither it nor a bound value is in the collector\'s output', { timeout: 3 * BOUND_MS }, async () => {
    const profile = await profileOf('/db/pgsql');
    const masked = PG_DSN.replace(PG_SECRET, '#');
    const [dbc] = stepsOf(profile, 'DBCStep');
    assert.equal(dbc.Hash, textHash(masked));
    assert.equal(await textOf(TEXT_DB_URL, textHash(masked)), masked);
    const [query] = stepsOf(profile, 'SqlStepX');
    assert.equal(query.Dbc, textHash(masked));
    // Let a counter window pass, so the statistics packs of these requests have gone out too.
    const upTo = seen.counters.length;
    await waitAgent(run, () => seen.counters.length > upTo, 'one more counter pack');
    assert.ok(seen.lines.length > 0);
    assert.deepEqual(seen.lines.filter((l) => l.includes(PG_SECRET)), []);
    assert.deepEqual(seen.lines.filter((l) => l.includes('admin')), []);
    assert.doesNotMatch(run.output(), new RegExp(PG_SECRET));
    assert.ok(isRunning(run.child.pid));
  });
});

// The sanitizer-built module under the sanitizer-built host: a short run that reports nothing,
// the database scripts (their failing query and bound parameters) included.
test('tvkhost of the asan build runs the daemon, plain, database and sample scripts on both roads without sanitizer reports', { timeout: 5 * BOUND_MS }, async (t) => {
  if (!fs.existsSync(ASAN_TVKHOST) || !fs.existsSync(ASAN_EXTENSION)) {
    t.skip(`no asan build (${ASAN_TVKHOST}, ${ASAN_EXTENSION})`);
    return;
  }
  const cleanups = [];
  t.after(() => cleanups.forEach((fn) => fn()));
  const dir = scratch(cleanups);
  // Nothing listens on this port; the extension's sends simply go nowhere.
  const ini = writeIni(dir, await freeUdpPort());
  fs.appendFileSync(ini, 'tarvek.profile_sql_param_enabled = 1\ntarvek.mtrace_enabled = 1\n');
  const scripts = [writeJson(dir, 'daemon.json', DAEMON_SCRIPT), writeJson(dir, 'plain.json', PLAIN_SCRIPT),
    writeJson(dir, 'mysqli.json', MYSQLI_SCRIPT), writeJson(dir, 'pdo.json', PDO_SCRIPT),
    writeJson(dir, 'pgsql.json', PG_SCRIPT), path.join(ROOT, 'tools/php-sample/shop.json')];
  const env = { ...process.env, ASAN_OPTIONS: 'detect_leaks=1', UBSAN_OPTIONS: 'print_stacktrace=1' };
  // The wrapper road, then the native-call hook road with every native call timed.
  const hookIni = path.join(dir, 'hook.ini');
  fs.writeFileSync(hookIni, fs.readFileSync(ini, 'utf8') +
    'tarvek.ext.hook_overwrite_internal_function_enabled = 0\n' +
    'tarvek.ext.hook_zend_execute_internal_enabled = 1\ntarvek.profile_internal_method_enabled = 1\n' +
    'tarvek.profile_internal_method_param_enabled = 1\n');
  for (const roadIni of [ini, hookIni]) {
    const r = await runHost(ASAN_TVKHOST, ASAN_EXTENSION,
      ['--ini', roadIni, '--threads', '2', '--requests', '3', '--fakes', 'all', ...scripts], env, 2 * BOUND_MS);
    assert.equal(r.code, 0, r.stderr);
    assert.doesNotMatch(r.stderr, /AddressSanitizer|LeakSanitizer|runtime error:/);
    assert.doesNotMatch(r.stdout, /"leak":/);
  }
});

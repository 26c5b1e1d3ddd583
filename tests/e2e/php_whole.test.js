'use strict';
// The whole PHP extension end to end, on both of its roads: one request connects to a database,
// queries it, calls a remote service over the fake curl, runs a slow user function and ends with
// a fatal user error. tvkhost runs it against a PHP-type agent (type 4) with the shared record on
// a key of this run's own; the wrapper road (the default) and the native-call hook road must give
// the same profile.

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { isRunning, BOUND_MS, waitAgent } = require('./agent_process');
const {
  TVKHOST, EXTENSION, missing, scratch, writeJson, runHost, startPhpAgent, plain, textHash,
} = require('./php_host');

const TEXT_SQL = 2;
const TEXT_ERROR = 5;
const SLOW_MS = 1200;
const ERROR_TEXT = 'checkout failed';
const ERROR_LINE = 9;
const SHM_KEY = 0x5e330000 + (process.pid & 0xffff);
const STAT_SHM_KEY = 0x5e340000 + (process.pid & 0xffff);

// The request: every family the main road touches, then a fatal user error.
function wholeScript(uri, { fatal = true } = {}) {
  const ops = [
    { call: 'mysqli_connect', args: ['db1'], as: 'l', line: 2 },
    { call: 'mysqli_query', args: [{ var: 'l' }, 'SELECT * FROM t WHERE id=5'], line: 3 },
    { call: 'curl_init', args: ['http://svc/x'], as: 'h', line: 4 },
    { call: 'curl_exec', args: [{ var: 'h' }], line: 5 },
    { function: 'build_report', params: [], body: [], duration_ms: SLOW_MS, line: 6 },
    { call: 'build_report', line: 8 },
  ];
  if (fatal) ops.push({ trigger_error: ERROR_TEXT, level: 'E_USER_ERROR', line: ERROR_LINE });
  return {
    server: { REQUEST_METHOD: 'GET', REQUEST_URI: uri, HTTP_HOST: 'shop.local', REMOTE_ADDR: '127.0.0.1' },
    ops,
  };
}

// The roads: the function wrappers (the default), or the engine's native-call hook with the
// wrappers off.
const ROADS = {
  wrapper: '',
  hook: 'tarvek.ext.hook_overwrite_internal_function_enabled = 0\n' +
    'tarvek.ext.hook_zend_execute_internal_enabled = 1\n',
};

function writeIni(dir, name, udpPort, shmKey, extra = '') {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `tarvek.net_udp_host = 127.0.0.1\ntarvek.net_udp_port = ${udpPort}\n` +
    `tarvek.shm_enabled = 1\ntarvek.shm_key = ${shmKey}\n${extra}`);
  return file;
}

function removeIpc(key) {
  spawnSync('ipcrm', ['-M', String(key)]);
  spawnSync('ipcrm', ['-S', String(key)]);
}

async function waitForRecord(run, key) {
  await waitAgent(run, () => spawnSync('ipcs', ['-m'], { encoding: 'utf8' }).stdout
    .includes(`0x${key.toString(16).padStart(8, '0')}`), 'the shared record');
}

// A step as the two roads must agree on it: what it is and what it names, without its place.
function comparable(step) {
  const { Index, Parent, StartTime, StartCpu, StartMem, StepId, ...rest } = step;
  return rest;
}

describe('the whole extension on both roads, reporting to a type-4 agent', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { profiles: [], texts: [], counters: [], tags: [], lines: [] };
  const cleanups = [];
  const hosts = {};
  let run;

  const profileOf = (uri) => waitAgent(run, () => seen.profiles.find((p) => p.Transaction.Service === textHash(uri)),
    `the profile of ${uri}`);
  const textOf = (div, hash) => waitAgent(run, () => seen.texts.find((x) => x.Div === div && x.Hash === hash),
    `the text of hash ${hash} (kind ${div})`).then((x) => x.Text);

  before(async () => {
    removeIpc(SHM_KEY);
    let udpPort;
    ({ run, udpPort } = await startPhpAgent(seen, cleanups, {
      shm_key: SHM_KEY, shm_tx_counter_enabled: 'true', shm_send_metrics_enabled: 'true',
    }));
    await waitForRecord(run, SHM_KEY);
    const dir = scratch(cleanups);
    // One script file for both roads (rewritten between the runs), so the error texts that name
    // it are the same.
    for (const [road, extra] of Object.entries(ROADS)) {
      const ini = writeIni(dir, `${road}.ini`, udpPort, SHM_KEY, extra);
      hosts[road] = await runHost(TVKHOST, EXTENSION,
        ['--ini', ini, '--fakes', 'databases,http', writeJson(dir, 'shop.json', wholeScript(`/whole/${road}`))]);
    }
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (run) await run.result.catch(() => {});
    removeIpc(SHM_KEY);
  });

  for (const road of Object.keys(ROADS)) {
    test(`${road} road: one profile with the SQL, HTTP-call and method steps and the error`, { timeout: 3 * BOUND_MS }, async () => {
      const host = hosts[road];
      assert.equal(host.code, 0, host.stderr + host.stdout);
      assert.doesNotMatch(host.stdout, /"leak":/);

      const profile = await profileOf(`/whole/${road}`);
      assert.equal(profile.stepsError, undefined);
      const kinds = (kind) => profile.steps.filter((s) => s.kind === kind);

      const [dbc] = kinds('DBCStep');
      assert.equal(dbc.Hash, textHash('db1'));
      const [sql] = kinds('SqlStepX');
      assert.equal(sql.Dbc, textHash('db1'));
      assert.equal(await textOf(TEXT_SQL, sql.Hash), 'SELECT * FROM t WHERE id=#');

      const [httpc, ...moreCalls] = kinds('HttpcStepX');
      assert.equal(moreCalls.length, 0);
      assert.equal(httpc.Url, textHash('/x'));
      assert.equal(httpc.Host, textHash('svc'));
      assert.equal(httpc.Error, 0n);

      const [method] = kinds('MethodStepX');
      assert.equal(method.Hash, textHash('build_report()'));
      assert.ok(method.Elapsed >= SLOW_MS, `method step of ${method.Elapsed} ms`);
      // The SQL and HTTP-call steps ran before the method and name no parent.
      assert.ok(sql.Index < method.Index && httpc.Index < method.Index);

      const tx = profile.Transaction;
      assert.equal(tx.ErrorClass, 'E_USER_ERROR');
      assert.match(tx.ErrorMessage, new RegExp(`^${ERROR_TEXT} at \\[.*:${ERROR_LINE}\\]$`));
      assert.equal(await textOf(TEXT_ERROR, textHash('E_USER_ERROR')), 'E_USER_ERROR');
      assert.ok(tx.Elapsed >= SLOW_MS);
    });
  }

  test('both roads give the same steps', { timeout: 3 * BOUND_MS }, async () => {
    const [wrapper, hook] = await Promise.all(Object.keys(ROADS).map((road) => profileOf(`/whole/${road}`)));
    assert.deepEqual(hook.steps.map(comparable), wrapper.steps.map(comparable));
  });

  test('the error leaves a snapshot, the record counts both requests as tolerated, and no request is left running', { timeout: 3 * BOUND_MS }, async () => {
    await waitAgent(run, () => seen.lines.some((l) => l.includes('"ErrorSnapPack1"')), 'an error snapshot');

    const shm = () => seen.tags.filter((p) => p.Category === 'php_shm');
    const counted = (key) => shm().reduce((a, p) => a + Number(plain(p.Data.get(key))), 0);
    const requests = Object.keys(ROADS).length;
    await waitAgent(run, () => counted('tps_count') >= requests, `"php_shm" tps_count ${requests}`);
    assert.equal(counted('req_count'), requests);
    // Each request ran a little over the 1200 ms apdex threshold.
    assert.equal(counted('tolerated_count'), requests);
    assert.equal(counted('satisfied_count'), 0);

    const upTo = seen.counters.length;
    const last = await waitAgent(run, () => seen.counters.length > upTo && seen.counters[seen.counters.length - 1],
      'one more counter pack');
    assert.deepEqual(last.ActiveStat, [0, 0, 0, 0, 0]);
    assert.ok(isRunning(run.child.pid));
  });
});

describe('minute statistics of the whole extension', { skip: missing.length > 0 && `not built: ${missing.join(', ')}` }, () => {
  const seen = { profiles: [], texts: [], counters: [], lines: [] };
  const cleanups = [];
  let run;
  let host;

  before(async () => {
    removeIpc(STAT_SHM_KEY);
    let udpPort;
    ({ run, udpPort } = await startPhpAgent(seen, cleanups, { shm_key: STAT_SHM_KEY, stat_1m_enabled: 'true' }));
    const dir = scratch(cleanups);
    const ini = writeIni(dir, 'stat.ini', udpPort, STAT_SHM_KEY);
    host = await runHost(TVKHOST, EXTENSION,
      ['--ini', ini, '--fakes', 'databases,http', writeJson(dir, 'stat.json', wholeScript('/whole/stat', { fatal: false }))]);
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (run) await run.result.catch(() => {});
    removeIpc(STAT_SHM_KEY);
  });

  test('the minute flush holds the request\'s SQL and HTTP-call statistics', { timeout: 4 * BOUND_MS }, async () => {
    assert.equal(host.code, 0, host.stderr + host.stdout);
    const sqlStats = () => seen.lines.find((l) => l.includes('"StatSqlPack"') && l.includes(`${textHash('db1')}`));
    const httpcStats = () => seen.lines.find((l) => l.includes('"StatHttpcPack"') && l.includes(`${textHash('/x')}`));
    await waitAgent(run, () => sqlStats() && httpcStats(), 'the minute\'s SQL and HTTP-call statistics',
      2 * BOUND_MS + 20000);
    assert.ok(isRunning(run.child.pid));
  });
});

'use strict';
// What a foreground agent shows on its console: warnings and errors on standard error, the key
// names a PHP agent must write, and the line SIGTERM leaves in the log.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeHome, writeConf, agentEnv, startAgent, waitFor, readLogs } = require('./agent_process');

// The console as a user sees it: no copy of every line to standard output.
const quietEnv = (home) => agentEnv(home, { log_stdout_enabled: 'false' });

test('without a configuration file the agent says why on standard error; SIGTERM leaves a shutdown line', { timeout: 20000 }, async (t) => {
  const home = makeHome(t);
  fs.rmSync(path.join(home, 'tarvek.conf'));
  const run = startAgent([], quietEnv(home), 15000);
  t.after(() => run.child.kill('SIGKILL'));
  let stderr = '';
  run.child.stderr.on('data', (d) => { stderr += d; });
  await waitFor(() => /\[KX173-00\] accesskey is not set\n/.test(stderr), 10000, 'the access-key line');
  assert.match(stderr, /\[KX212\] Not found config file, and not exists accesskey, path.*tarvek\.conf\n/);
  // Only warnings and errors: the start line stays in the file.
  assert.doesNotMatch(stderr, /Start agent/);
  await waitFor(() => readLogs(home).includes('[KX001-01] Start agent'), 5000, 'the start line');

  run.child.kill('SIGTERM');
  const r = await run.result;
  assert.equal(r.signal, 'SIGTERM');
  const log = readLogs(home);
  assert.match(log, /\[KX631-01\] Agent Shutdown by SIGTERM\n/);
  assert.doesNotMatch(log, /read error|Recover/i);
});

test('a PHP agent names the keys written without tarvek. on standard error', { timeout: 20000 }, async (t) => {
  const home = makeHome(t);
  writeConf(home, { accesskey: 'abc', 'tarvek.net_udp_port': 0 });
  const run = startAgent(['-t', '4'], quietEnv(home), 15000);
  t.after(() => run.child.kill('SIGKILL'));
  let stderr = '';
  run.child.stderr.on('data', (d) => { stderr += d; });
  await waitFor(() => /\[KX173-00\] tarvek\.accesskey is not set\n/.test(stderr), 10000, 'the access-key line');
  assert.match(stderr, /\[KX216-01\] Keys without the tarvek\. prefix are ignored by an application type 4 agent: accesskey \(write tarvek\.accesskey\)\n/);
  assert.equal(stderr.split('KX216-01').length - 1, 1, stderr);
  run.child.kill('SIGTERM');
  await run.result;
});

'use strict';
// The agent's command line: the version word, -v, -c and bad options.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { VERSION_LINE, makeHome, agentEnv, runAgent } = require('./agent_process');

test('the version word in any case prints the version line, even with options after it', async (t) => {
  const home = makeHome(t);
  for (const args of [['version'], ['VERSION'], ['Version', '-t', '4'], ['vErSiOn', '--bogus']]) {
    const r = await runAgent(args, agentEnv(home));
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, VERSION_LINE, ''], args.join(' '));
  }
});

test('-v with -c prints the version only and writes nothing', async (t) => {
  const home = makeHome(t);
  const r = await runAgent(['-v', '-c', 'abc'], agentEnv(home, { TARVEK_CONTAINER_CONF_PATH: home }));
  assert.deepEqual([r.code, r.stdout, r.stderr], [0, VERSION_LINE, '']);
  assert.equal(fs.existsSync(path.join(home, 'container.conf')), false);
});

test('-c writes container.conf and starts nothing, -d 1 included', async (t) => {
  const home = makeHome(t);
  const pidFile = path.join(home, 'agent.pid');
  const env = agentEnv(home, { TARVEK_CONTAINER_CONF_PATH: home, TARVEK_PID_FILE: pidFile });
  const r = await runAgent(['-c', '3f4e5d6c7b8a', '-d', '1'], env);
  assert.equal(r.code, 0, r.stdout + r.stderr);
  assert.match(r.stdout, /\[KX633\] Successfully created container\.conf with containerid=3f4e5d6c7b8a\n/);
  assert.equal(fs.readFileSync(path.join(home, 'container.conf'), 'utf8'), 'container_id=3f4e5d6c7b8a\n');
  assert.equal(fs.existsSync(pidFile), false);
});

test('-c in a directory that cannot be made fails with KX632 and status 1', async (t) => {
  const home = makeHome(t);
  const file = path.join(home, 'plain-file');
  fs.writeFileSync(file, '');
  // A directory below a plain file cannot be created, whoever runs the test.
  const r = await runAgent(['-c', 'abc'], agentEnv(home, { TARVEK_CONTAINER_CONF_PATH: path.join(file, 'sub') }));
  assert.equal(r.code, 1, r.stdout + r.stderr);
  assert.match(r.stdout, /\[KX632\] Failed to create container\.conf: /);
});

test('--help and --version end with status 0; a bad command line says what is wrong in one line', async (t) => {
  const home = makeHome(t);
  for (const args of [['-h'], ['--help']]) {
    const r = await runAgent(args, agentEnv(home));
    assert.deepEqual([r.code, r.stderr], [0, ''], args.join(' '));
    assert.match(r.stdout, /^Usage: agent /);
    for (const piece of ['  -t int\n', 'an int ,Python 3 , PHP 4  (default 3)', '  -d int\n', '  -c string\n',
      '  -v\tVersion\n', '  4      PHP', 'TARVEK_HOME', 'tarvek.conf']) {
      assert.ok(r.stdout.includes(piece), piece);
    }
  }
  const version = await runAgent(['--version'], agentEnv(home));
  assert.deepEqual([version.code, version.stdout, version.stderr], [0, VERSION_LINE, '']);

  const cases = [
    [['-x'], 'option provided but not defined: -x'],
    [['--t', '4'], 'option provided but not defined: --t'],
    [['-t', 'abc'], 'invalid value "abc" for option -t: not an integer'],
    [['-d'], 'option needs an argument: -d'],
    [['foo'], 'unexpected argument "foo"'],
  ];
  for (const [args, error] of cases) {
    const r = await runAgent(args, agentEnv(home));
    assert.deepEqual([r.code, r.stdout, r.stderr], [2, '', `agent: ${error} (see agent -h)\n`], args.join(' '));
  }
});

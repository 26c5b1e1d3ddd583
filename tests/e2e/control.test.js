'use strict';
// Control requests end to end: the collector simulator sends ParamPacks (type 0x100) to a running
// agent and reads the reply packs it sends back. Each group of cases shares one agent; the agents
// differ where the case needs it (cipher level, application type, configuration, a datagram
// client on the unix socket).

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { createCollector, toJson, Reader, readValue } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, AGENT, ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, startAgent, waitAgent, waitLine,
  touchConf, isRunning, freeUdpPort, freeTcpPort,
} = require('./agent_process');

const LOADGEN = path.resolve(ROOT, process.env.TARVEK_LOADGEN_BIN || 'build/release/tools/loadgen/loadgen');
const MASK = '********';
const CONF = 'tarvek.conf';
// Command ids.
const CONFIGURE_GET = 4;
const GET_ENV = 12;
const SET_CONFIG = 14;
const AGENT_LOG_LIST = 22;
const AGENT_LOG_READ = 23;
const GET_ACTIVE_TRANSACTION_LIST = 25;
const GET_ACTIVE_TRANSACTION_DETAIL = 26;
const GET_TOPOLOGY = 27;
const AGENT_STAT = 35;
const MODULE_DEPENDENCY = 101;
const UNKNOWN = 99;
// A shared-memory key of this run's own for the PHP-type agent, removed at the end.
const SHM_KEY = 0x5e2c0000 + (process.pid & 0xffff);
const HAVE_PYTHON = spawnSync('python3', ['-c', '']).status === 0;

// Suite hooks have no test context; `ctx.after` collects what the helpers would clean up.
function suiteContext() {
  const cleanups = [];
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });
  return { after: (fn) => cleanups.push(fn) };
}

function writeExecutable(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text, { mode: 0o755 });
}

// A collector at `level` and an agent against it, started with `args` and the extra environment
// `env`. Its tarvek.conf holds the base settings and `conf`, every key with "tarvek." in front when
// `prefixed` (as a PHP-type agent reads them), then the lines of `extraText`; `prepare(home)` runs
// before the start. Resolves once the agent's boot pack arrived, i.e. the link is keyed.
async function startLinked(ctx, {
  level = 128, args = [], conf = {}, prefixed = false, extraText = '', env = {}, prepare = () => {},
}) {
  const sim = createCollector({ accessKey: ACCESS_KEY, level, packdump: null });
  const lines = [];
  sim.events.on('line', (o) => lines.push(JSON.parse(toJson(o))));
  const port = await sim.start();
  ctx.after(() => sim.stop());
  const home = makeHome(ctx, {});
  const key = (k) => (prefixed && !k.startsWith('tarvek.') ? `tarvek.${k}` : k);
  const confText = Object.entries({ ...baseConf(port, level), ...conf }).map(([k, v]) => `${key(k)}=${v}\n`).join('') +
    extraText;
  fs.writeFileSync(path.join(home, CONF), confText);
  prepare(home);
  const run = startAgent(args, agentEnv(home, env), 900000);
  ctx.after(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  await waitAgent(run, () => lines.some((l) => l.pack && l.pack.name === 'ParamPack' && l.pack.Id === 2),
    'the boot pack');
  return new Link(sim, lines, home, run);
}

let nonceCount = 0;

// Requests over one collector link. Each request carries a parameter "nonce" of its own, by which
// its reply is found among the agent's packs (replies keep the request's parameters).
class Link {
  constructor(sim, lines, home, run) {
    Object.assign(this, { sim, lines, home, run });
  }

  send(pack, flag) {
    const nonce = `n${process.pid}-${++nonceCount}`;
    const full = { Request: 0, Response: 0, ...pack, table: { nonce, ...(pack.table || {}) } };
    this.sim.command({ cmd: 'control', pack: full, ...(flag === undefined ? {} : { flag }) });
    return nonce;
  }

  replyOf(nonce) {
    return this.lines.find((l) => l.pack && l.pack.name === 'ParamPack' && l.pack.table.nonce &&
      l.pack.table.nonce.text === nonce);
  }

  // The reply line ({frame, pack}) of `pack`.
  async ask(pack) {
    const nonce = this.send(pack);
    return waitAgent(this.run, () => this.replyOf(nonce), `the reply to ${JSON.stringify(pack).slice(0, 200)}`);
  }

  // The reply's parameters without the nonce, as plain values (see plain()).
  async table(pack) {
    const { pack: reply } = await this.ask(pack);
    const { nonce, ...rest } = reply.table;
    return Object.fromEntries(Object.entries(rest).map(([k, v]) => [k, plain(v)]));
  }

  // Asserts that `pack` gets no reply: requests are served one after another, so once the reply to
  // a later request is there, the first one would have been answered too.
  async unanswered(pack) {
    const nonce = this.send(pack);
    await this.ask({ Id: UNKNOWN, Request: 1 });
    assert.equal(this.replyOf(nonce), undefined, `a reply to ${JSON.stringify(pack)}`);
  }

  confFile() {
    return fs.readFileSync(path.join(this.home, CONF), 'utf8');
  }

  // Waits until the agent runs with debug_control_enabled `on` (true or false). With it on, every
  // reply is preceded by a debug line, which may reach the pipe after the reply: with it off, a
  // load of the file made after the reply shows that no such line came.
  async waitDebugging(on) {
    await waitAgent(this.run, async () => {
      const from = this.run.output().length;
      await this.ask({ Id: UNKNOWN, Request: 1 });
      if (!on) await touchConf(this.run, this.home);
      return /\[DEBUG\].*Control Send/.test(this.run.output().slice(from)) === on;
    }, `debug_control_enabled ${on ? 'on' : 'off'}`);
  }
}

// A typed value as plain JavaScript: texts and numbers as they are, maps as objects, lists as
// arrays, blobs as hex.
function plain(v) {
  if (v === null || typeof v !== 'object') return v;
  const [kind] = Object.keys(v);
  const x = v[kind];
  if (kind === 'map') return Object.fromEntries(Object.entries(x).map(([k, e]) => [k, plain(e)]));
  if (kind === 'list') return x.map(plain);
  return x;
}

// The serialised topology node: a form byte, the attribute map, the listen links, the outbound
// links (each a 4-byte address blob and a 32-bit port).
function decodeNode(hex) {
  const r = new Reader(Buffer.from(hex, 'hex'));
  assert.equal(r.u8(), 0);
  const attr = JSON.parse(toJson(readValue(r)));
  const links = () => {
    const out = [];
    for (let n = r.decimal(); n > 0n; n--) {
      const ip = Array.from(r.blob()).join('.');
      out.push(`${ip}:${r.i32()}`);
    }
    return out;
  };
  const listen = links();
  const outer = links();
  assert.equal(r.left(), 0);
  return { attr: plain(attr), listen, outer };
}

function vmRssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

// ---------------------------------------------------------------------------------------------

// What the fake netstat prints: wildcard and loopback listeners, a listener on a local address
// with a connection accepted on it, outbound connections (one to a loopback peer), IPv6, a cut
// line and a UDP line.
function netstatFixture(localIp) {
  return [
    'Active Internet connections (servers and established)',
    'Proto Recv-Q Send-Q Local Address           Foreign Address         State',
    'tcp        0      0 0.0.0.0:8080            0.0.0.0:*               LISTEN',
    'tcp        0      0 127.0.0.1:9000          0.0.0.0:*               LISTEN',
    `tcp        0      0 ${localIp}:7070         0.0.0.0:*               LISTEN`,
    `tcp        0      0 ${localIp}:7070         10.0.0.7:51000          ESTABLISHED`,
    'tcp        0      0 10.0.0.5:45000          10.0.0.9:3306           ESTABLISHED',
    'tcp        0      0 10.0.0.5:45002          127.0.0.1:5432          ESTABLISHED',
    'tcp6       0      0 :::22                   :::*                    LISTEN',
    'tcp6       0      0 ::1:5000                ::1:6000                ESTABLISHED',
    'tcp        0      0 10.0.0.5:45004          10.0.0.10:80',
    'udp        0      0 0.0.0.0:68              0.0.0.0:*',
    '',
  ].join('\n');
}

// IPv4 addresses of the host's interfaces that are up, loopback ones excluded.
function localIps() {
  return Object.values(os.networkInterfaces()).flat()
    .filter((a) => a && !a.internal && (a.family === 'IPv4' || a.family === 4))
    .map((a) => a.address);
}

// A hook log of the language side in the agent's log directory: 20000 bytes of numbered lines.
const HOOK_LOG = 'tarvek-hook.log';
const HOOK_TEXT = Array.from({ length: 1000 }, (_, i) => `hook line ${String(i).padStart(8, '0')}\n`).join('');

describe('requests to a type-3 agent at level 128', () => {
  const ctx = suiteContext();
  let link;
  const LOCAL_IP = localIps()[0] || '10.0.0.5';
  const env = {
    E2E_EQUALS: 'a=b=c',
    TARVEK_ACCESSKEY: ACCESS_KEY,
    E2E_DB_URL: 'postgres://app:s3cret@db.example:5432/main',
    E2E_API_TOKEN: 'tok123',
    E2E_EMPTY_PASSWORD: '',
    E2E_PLAIN: 'plain value',
  };
  // Keys and values of the file beyond the base settings: a value whose backslashes the file
  // escapes, a reference, keys that the default form leaves out, and the secrets it masks.
  const EXTRA = [
    'win_dir=C:\\\\dir\\\\sub',
    'who=there',
    'greeting=hi ${who}',
    'object_OID=5',
    '-dash=1',
    '# a comment',
    'license=LIC-123',
    '',
  ].join('\n');

  before(async () => {
    link = await startLinked(ctx, {
      extraText: EXTRA,
      env,
      prepare: (home) => {
        const bin = path.join(home, 'bin');
        fs.writeFileSync(path.join(home, 'netstat.out'), netstatFixture(LOCAL_IP));
        writeExecutable(path.join(bin, 'netstat'),
          `#!/bin/sh\necho "$@" > "${home}/netstat.args"\ncat "${home}/netstat.out"\n`);
        env.PATH = `${bin}:${process.env.PATH}`;
        fs.mkdirSync(path.join(home, 'logs'), { recursive: true });
        fs.writeFileSync(path.join(home, 'logs', HOOK_LOG), HOOK_TEXT);
      },
    });
  });

  test('an unknown Id comes back as it was, Response set from Request and Request cleared', async () => {
    const { frame, pack } = await link.ask({ Id: UNKNOWN, Request: 7, Response: 0, table: { a: 'x', n: 5 } });
    assert.equal(frame.code & 3, 2, 'ciphered, as SendSecureFlush sends at encrypt_level 2');
    assert.equal(pack.Id, UNKNOWN);
    assert.equal(pack.Request, 0);
    assert.equal(pack.Response, 7);
    assert.deepEqual(pack.table.a, { text: 'x' });
    assert.deepEqual(pack.table.n, { decimal: 5 });
    // Request 0: Response stays what the request said.
    const zero = await link.ask({ Id: UNKNOWN, Request: 0, Response: 42 });
    assert.equal(zero.pack.Request, 0);
    assert.equal(zero.pack.Response, 42);
  });

  test('CONFIGURE_GET "text" returns the file with the secrets masked', async () => {
    const got = await link.table({ Id: CONFIGURE_GET, Request: 11, table: { config_type: 'text' } });
    // The agent itself may have added lines since the start (its object id).
    const want = link.confFile().replace(`accesskey=${ACCESS_KEY}`, `accesskey=${MASK}`)
      .replace('license=LIC-123', `license=${MASK}`);
    assert.equal(got.contents, want);
    assert.equal(got.config_type, 'text');
  });

  test('CONFIGURE_GET without a type returns the keys in file order as written: no OID keys, backslashes doubled, secrets masked', async () => {
    const got = await link.table({ Id: CONFIGURE_GET, Request: 12 });
    const base = Object.fromEntries(Object.entries(baseConf(0)).map(([k, v]) => [k, String(v)]));
    const want = {
      ...base,
      accesskey: MASK,
      'tarvek.server.port': got['tarvek.server.port'],
      win_dir: 'C:\\\\dir\\\\sub',
      who: 'there',
      greeting: 'hi ${who}',
      license: MASK,
    };
    assert.deepEqual(Object.keys(got), Object.keys(want));
    assert.deepEqual(got, want);
  });

  test('CONFIGURE_GET and SET_CONFIG "log" with the open-source log mode off get no reply', async () => {
    await link.unanswered({ Id: CONFIGURE_GET, Request: 13, table: { config_type: 'log' } });
    await link.unanswered({ Id: SET_CONFIG, Request: 14, table: { config_type: 'log', contents: 'x' } });
  });

  test('GET_ENV: whole values after "=", secrets and URL passwords masked', async () => {
    const got = await link.table({ Id: GET_ENV, Request: 15 });
    const { env: seen } = got;
    assert.equal(seen.E2E_EQUALS, 'a=b=c');
    assert.equal(seen.TARVEK_ACCESSKEY, MASK);
    assert.equal(seen.E2E_DB_URL, `postgres://app:${MASK}@db.example:5432/main`);
    assert.equal(seen.E2E_API_TOKEN, MASK);
    assert.equal(seen.E2E_EMPTY_PASSWORD, '');
    assert.equal(seen.E2E_PLAIN, 'plain value');
    assert.equal(seen.TARVEK_HOME, link.home);
    assert.ok(!JSON.stringify(got).includes('s3cret'));
    assert.ok(!JSON.stringify(got).includes(ACCESS_KEY));
  });

  test('AGENT_LOG_LIST names the log files with their sizes', async () => {
    const { files } = await link.table({ Id: AGENT_LOG_LIST, Request: 16 });
    assert.equal(files[HOOK_LOG], HOOK_TEXT.length);
    const inDir = fs.readdirSync(path.join(link.home, 'logs'));
    assert.ok(Object.keys(files).length >= 2, JSON.stringify(files));
    for (const name of Object.keys(files)) assert.ok(inDir.includes(name), name);
  });

  test('AGENT_LOG_READ cuts chunks of a listed file, at most 8000 bytes; other names read nothing', async () => {
    const size = HOOK_TEXT.length;
    const cases = [
      { pos: -1, length: 100000, before: size - 8000, next: -1, text: HOOK_TEXT.slice(size - 8000) },
      { pos: 12000, length: 5000, before: 7000, next: 17000, text: HOOK_TEXT.slice(7000, 12000) },
    ];
    for (const c of cases) {
      const got = await link.table({ Id: AGENT_LOG_READ, Request: 17, table: { file: HOOK_LOG, pos: c.pos, length: c.length } });
      assert.deepEqual({ before: got.before, next: got.next, text: got.text },
        { before: c.before, next: c.next, text: c.text }, JSON.stringify(c));
    }
    const nothing = [
      { file: '../x', pos: -1, length: 100 },
      { file: `../logs/${HOOK_LOG}`, pos: -1, length: 100 },
      { file: `sub/${HOOK_LOG}`, pos: -1, length: 100 },
      { file: CONF, pos: -1, length: 100 },
      { file: '', pos: -1, length: 100 },
      { file: HOOK_LOG, pos: -1, length: 0 },
      { file: HOOK_LOG, pos: size + 1, length: 100 },
    ];
    for (const c of nothing) {
      const got = await link.table({ Id: AGENT_LOG_READ, Request: 18, table: c });
      assert.deepEqual(Object.keys(got).sort(), ['file', 'length', 'pos'], JSON.stringify(c));
    }
  });

  test('GET_TOPOLOGY returns the node built from netstat: attributes and the fixture\'s links', async () => {
    const got = await link.table({ Id: GET_TOPOLOGY, Request: 19 });
    assert.equal(fs.readFileSync(path.join(link.home, 'netstat.args'), 'utf8'), '-an -t\n');
    const node = decodeNode(got.node);
    assert.deepEqual(Object.keys(node.attr), ['type', 'was', 'time', 'ip', 'pid', 'pnam']);
    assert.equal(node.attr.type, 'python');
    assert.equal(node.attr.was, '');
    assert.ok(Math.abs(node.attr.time - Date.now()) < 60000, String(node.attr.time));
    assert.match(node.attr.ip, /^\d+\.\d+\.\d+\.\d+$/);
    assert.equal(node.attr.pid, link.run.child.pid);
    assert.equal(node.attr.pnam, AGENT);
    // The wildcard listeners stand for every local address, the one on LOCAL_IP for itself.
    const ips = localIps();
    const wantListen = [...ips.map((ip) => `${ip}:8080`), `${LOCAL_IP}:7070`, ...ips.map((ip) => `${ip}:22`)];
    assert.deepEqual([...node.listen].sort(), wantListen.sort());
    assert.deepEqual(node.outer, ['10.0.0.9:3306']);
  });

  test('AGENT_STAT returns the self-stat map', async () => {
    const { stat } = await link.table({ Id: AGENT_STAT, Request: 20 });
    assert.deepEqual(Object.keys(stat),
      ['packetTime', 'packet', 'packetMax', 'cpuTime', 'cpu', 'cpuMax', 'memTime', 'mem', 'memMax']);
  });

  test('10,000 requests are answered in order and leave VmRSS flat after the first thousand', { timeout: 300000 }, async (t) => {
    const pid = link.run.child.pid;
    const filler = 'x'.repeat(16 * 1024);
    // Each request carries "seq"; the replies are found by it. Reading the received lines from
    // where the last look ended keeps the waits short.
    const seen = new Map();
    let scanned = 0;
    const collect = () => {
      for (; scanned < link.lines.length; scanned++) {
        const l = link.lines[scanned];
        if (l.pack && l.pack.name === 'ParamPack' && l.pack.table && l.pack.table.seq) {
          seen.set(Number(l.pack.table.seq.decimal), l.pack);
        }
      }
      return seen.size;
    };
    const order = [];
    const send = (i, pack) => {
      order.push(i);
      link.sim.command({ cmd: 'control', pack: { Request: 100000 + i, Response: 0, ...pack, table: { ...pack.table, seq: i } } });
    };
    // The commands a collector asks for, with a 16 KiB echo and a refused SET_CONFIG among them.
    const mix = [
      { Id: UNKNOWN, table: { filler } },
      { Id: CONFIGURE_GET, table: {} },
      { Id: GET_ENV, table: {} },
      { Id: AGENT_STAT, table: {} },
      { Id: AGENT_LOG_LIST, table: {} },
      { Id: CONFIGURE_GET, table: { config_type: 'text' } },
      { Id: SET_CONFIG, table: { config: { map: { app_name: '${accesskey}' } } } },
    ];
    // First thousand: echoes sent at once, as a burst.
    for (let i = 0; i < 1000; i++) send(i, { Id: UNKNOWN, table: { filler } });
    await waitAgent(link.run, () => collect() >= 1000, '1000 replies');
    const rssAfter1000 = vmRssKiB(pid);
    // Then 9000 of the mix, at most 50 waiting at a time (the receive channel holds 100).
    const samples = [];
    for (let i = 1000; i < 10000; i += 50) {
      for (let j = i; j < i + 50; j++) send(j, mix[j % mix.length]);
      await waitAgent(link.run, () => collect() >= i + 50, `${i + 50} replies`);
      if ((i + 50) % 1000 === 0) samples.push(vmRssKiB(pid));
    }
    const rssAfter10000 = vmRssKiB(pid);
    t.diagnostic(`VmRSS ${rssAfter1000} kB after 1000 requests, then per thousand ${samples.join(' ')} kB`);
    assert.equal(seen.size, 10000);
    const got = link.lines.filter((l) => l.pack && l.pack.name === 'ParamPack' && l.pack.table && l.pack.table.seq)
      .map((l) => l.pack);
    assert.deepEqual(got.map((p) => Number(p.table.seq.decimal)), order);
    assert.deepEqual(got.map((p) => p.Response), order.map((i) => 100000 + i));
    assert.ok(rssAfter10000 - rssAfter1000 < 1024, `VmRSS ${rssAfter1000} kB -> ${rssAfter10000} kB`);
    assert.ok(isRunning(pid));
  });
});

// Types 8 and 23 are answered alike; a type-8 agent runs the forwarder without a collector link.
describe('a type-23 agent at level 0', () => {
  const ctx = suiteContext();
  let link;
  before(async () => {
    link = await startLinked(ctx, { level: 0, args: ['-t', '23'] });
  });

  test('an unknown Id is echoed with Response set', async () => {
    const { frame, pack } = await link.ask({ Id: UNKNOWN, Request: 7, table: { a: 'x' } });
    assert.equal(frame.code & 3, 2);
    assert.deepEqual([pack.Request, pack.Response, pack.table.a], [0, 7, { text: 'x' }]);
  });

  test('MODULE_DEPENDENCY is echoed without a module map', async () => {
    const { frame, pack } = await link.ask({ Id: MODULE_DEPENDENCY, Request: 8 });
    assert.equal(frame.code & 3, 2);
    assert.deepEqual([pack.Request, pack.Response], [0, 8]);
    assert.deepEqual(Object.keys(pack.table), ['nonce']);
  });
});

describe('a type-4 (PHP) agent at level 128 with encrypt_level 1', () => {
  const ctx = suiteContext();
  let link;
  let udpPort;
  after(() => {
    spawnSync('ipcrm', ['-M', String(SHM_KEY)]);
    spawnSync('ipcrm', ['-S', String(SHM_KEY)]);
  });
  before(async () => {
    udpPort = await freeUdpPort();
    const env = {};
    link = await startLinked(ctx, {
      args: ['-t', '4'],
      conf: { encrypt_level: 1, net_udp_port: udpPort, shm_key: SHM_KEY },
      prefixed: true,
      env,
      prepare: (home) => {
        const php = path.join(home, 'bin', 'php');
        writeExecutable(php, [
          '#!/bin/sh',
          'case "$1" in',
          "-m) printf '[PHP Modules]\\ncore\\njson\\n\\n[Zend Modules]\\n\\n' ;;",
          "-i) printf 'phpinfo()\\nPHP Version => 8.2.0\\nmemory_limit => 128M\\nmysql.default_password => hunter2\\n\\nConfiguration\\n\\ncore\\n\\nPHP Version => 8.2.0\\n\\njson\\n\\njson support => enabled\\n\\nAdditional Modules\\n\\n' ;;",
          'esac',
          '',
        ].join('\n'));
        env.TARVEK_PHP_BIN = php;
      },
    });
    await waitLine(link.run, /\[KX635\]/, 'the datagram socket');
  });

  test('replies go hidden (flag 1), as SendSecureFlush sends at encrypt_level 1', async () => {
    const { frame, pack } = await link.ask({ Id: UNKNOWN, Request: 9 });
    assert.equal(frame.code & 3, 1);
    assert.equal(pack.Response, 9);
  });

  test('MODULE_DEPENDENCY returns the PHP modules', async () => {
    const { module } = await link.table({ Id: MODULE_DEPENDENCY, Request: 10 });
    assert.deepEqual(Object.keys(module).sort(), ['core', 'json']);
  });

  test('GET_ENV adds the PHP settings, masked by the same rule', async () => {
    const { env } = await link.table({ Id: GET_ENV, Request: 11 });
    assert.equal(env.memory_limit, '128M');
    assert.equal(env['mysql.default_password'], MASK);
  });

  test('GET_ACTIVE_TRANSACTION_LIST lists a transaction whose end has not come', {
    timeout: 3 * BOUND_MS,
  }, async (t) => {
    // One transaction whose end the load generator holds back for longer than the wait for it.
    const gen = spawn(LOADGEN, ['--udp', `127.0.0.1:${udpPort}`, '--count', '1', '--services', '1', '--steps', '1',
      '--hold-ms', String(2 * BOUND_MS), '--seed', '5'], { stdio: 'ignore' });
    t.after(() => gen.kill('SIGKILL'));
    const active = await waitAgent(link.run, async () => {
      const { active: listed } = await link.table({ Id: GET_ACTIVE_TRANSACTION_LIST, Request: 12 });
      return listed && listed.tx_name && listed.tx_name.length > 0 && listed;
    }, 'an active transaction listed');
    assert.equal(active.tx_name.length, 1);
    assert.match(active.tx_name[0], /\/svc\/0\//);
    assert.ok(active.elapsed[0] >= 0, JSON.stringify(active));
    for (const column of Object.values(active)) assert.equal(column.length, 1);
  });
});

describe('SET_CONFIG on a type-3 agent', () => {
  const ctx = suiteContext();
  let link;
  // Denied keys the file already holds.
  const HELD = ['oss_log_command_restart=/bin/true', 'master_agent_host=peer.local'];
  before(async () => {
    link = await startLinked(ctx, { extraText: `${HELD.join('\n')}\n` });
    fs.chmodSync(path.join(link.home, CONF), 0o600);
  });


  test('a "config" map writes the allowed key, applied at the next reload; one key of each denied group leaves the file as it was', { timeout: 3 * BOUND_MS }, async () => {
    const before = link.confFile();
    const reply = await link.ask({
      Id: SET_CONFIG,
      Request: 21,
      table: {
        config: {
          map: {
            debug_control_enabled: 'true',
            oss_log_command_restart: 'touch /tmp/never',
            oss_log_config_path: '/tmp/never',
            'tarvek.server.port': '1',
            accesskey: 'x',
            net_udp_port: '1',
            master_agent_host: 'evil.example',
            'logsink.files': '/etc/shadow',
            shm_key: '1',
            TARVEK_HOME: '/tmp/never',
          },
        },
      },
    });
    assert.deepEqual([reply.pack.Request, reply.pack.Response], [0, 21]);
    assert.equal(link.confFile(), `${before}debug_control_enabled=true\n`);
    await link.waitDebugging(true);
  });

  test('a masked "text" sent back keeps the real access key and the denied lines', { timeout: 3 * BOUND_MS }, async () => {
    const file = path.join(link.home, CONF);
    const old = link.confFile();
    const { contents } = await link.table({ Id: CONFIGURE_GET, Request: 22, table: { config_type: 'text' } });
    assert.ok(contents.includes(`accesskey=${MASK}\n`), contents);
    // The text sent: the masked key as it came, a denied line changed, one left out, one added,
    // and two allowed changes.
    const sent = contents
      .replace('master_agent_host=peer.local', 'master_agent_host=evil.example')
      .replace('oss_log_command_restart=/bin/true\n', '')
      .replace('debug_control_enabled=true', 'debug_control_enabled=false') +
      'oss_log_config_path=/tmp/never\nTARVEK_HOME=/tmp/never\nmy_note=sent\n';
    const reply = await link.ask({ Id: SET_CONFIG, Request: 23, table: { config_type: 'text', contents: sent } });
    assert.equal(reply.pack.Response, 23);

    const now = link.confFile().split('\n').filter(Boolean);
    assert.ok(now.includes(`accesskey=${ACCESS_KEY}`), now.join('\n'));
    for (const line of HELD) assert.ok(now.includes(line), `${line} in\n${now.join('\n')}`);
    assert.ok(!now.some((l) => /never|evil|\*\*\*/.test(l)), now.join('\n'));
    assert.ok(now.includes('debug_control_enabled=false'));
    assert.ok(now.includes('my_note=sent'));
    // The replaced file stays beside the new one, with its mode (it holds the access key).
    assert.equal(fs.readFileSync(`${file}.old`, 'utf8'), old);
    assert.equal(fs.statSync(`${file}.old`).mode & 0o777, 0o600);

    await link.waitDebugging(false);
  });
});

// What the collector may set and read back: values never bring in a reference (a reference would
// read the access key or any environment variable into a value the collector can read), values
// are read back as written, and the keys that open listeners or turn on the self-diagnostics are
// the host's alone.
describe('what SET_CONFIG may change and CONFIGURE_GET shows', () => {
  const ctx = suiteContext();
  const ENV_SECRET = 'env-secret-4711';
  let link;
  let pprofPort;
  // The operator's own references, and the host's diagnostics address.
  const OPERATOR = ['who=there', 'greeting=hi ${who}', 'site_label=${accesskey}',
    'trace_daemon_urls=${MY_DB_PASSWORD}'];
  before(async () => {
    pprofPort = await freeTcpPort();
    link = await startLinked(ctx, {
      env: { MY_DB_PASSWORD: ENV_SECRET },
      extraText: `${[...OPERATOR, `pprof_http_address=127.0.0.1:${pprofPort}`].join('\n')}\n`,
    });
  });

  const refusedKeys = (reply) => Object.keys(plain(reply.pack.table.refused || { map: {} })).sort();
  // Nothing the agent sent on the link carries the access key or the environment secret.
  const assertNoSecretSent = () => {
    const sent = JSON.stringify(link.lines);
    assert.ok(!sent.includes(ACCESS_KEY), 'the access key left the agent');
    assert.ok(!sent.includes(ENV_SECRET), 'the environment secret left the agent');
  };
  // Neither the self-diagnostics nor the unix socket started.
  const assertNoListener = async () => {
    assert.doesNotMatch(link.run.output(), /\[KXPPROF001\]|\[KX885\]/);
    assert.ok(!fs.existsSync(path.join(link.home, 'tarvek.sock')), 'the unix socket exists');
    const refused = await new Promise((resolve) => {
      const sock = net.connect(pprofPort, '127.0.0.1');
      sock.on('connect', () => { sock.destroy(); resolve(false); });
      sock.on('error', () => resolve(true));
    });
    assert.ok(refused, `the diagnostics endpoint listens on ${pprofPort}`);
  };

  test('a "config" map: values that bring in a reference are refused and named; values are read back as written', async () => {
    const before = link.confFile();
    const reply = await link.ask({
      Id: SET_CONFIG,
      Request: 31,
      table: {
        config: {
          map: {
            app_name: '${accesskey}',
            trace_ignore_url_prefix: '${MY_DB_PASSWORD}',
            greeting: 'hi ${who}', // the operator's own reference, sent back unchanged
            mtrace_rate: '20',
          },
        },
      },
    });
    assert.equal(reply.pack.Response, 31);
    assert.deepEqual(refusedKeys(reply), ['app_name', 'trace_ignore_url_prefix']);
    assert.equal(link.confFile(), `${before}mtrace_rate=20\n`);
    await waitLine(link.run, /\[KX211-30\].*keys=app_name,trace_ignore_url_prefix/, 'the refusal line');

    const got = await link.table({ Id: CONFIGURE_GET, Request: 32 });
    assert.equal(got.greeting, 'hi ${who}');
    assert.equal(got.site_label, '${accesskey}');
    assert.equal(got.trace_daemon_urls, '${MY_DB_PASSWORD}');
    assert.equal(got.accesskey, MASK);
    assertNoSecretSent();
  });

  test('a whole "text": a reference the file does not hold is refused, the operator\'s stay', async () => {
    const { contents } = await link.table({ Id: CONFIGURE_GET, Request: 33, table: { config_type: 'text' } });
    for (const line of OPERATOR) assert.ok(contents.includes(`${line}\n`), line);
    const sent = `${contents.replace('greeting=hi ${who}', 'greeting=hi ${accesskey}')}app_name=\${MY_DB_PASSWORD}\nmy_note=ok\n`;
    const reply = await link.ask({ Id: SET_CONFIG, Request: 34, table: { config_type: 'text', contents: sent } });
    assert.deepEqual(refusedKeys(reply), ['app_name', 'greeting']);
    const now = link.confFile().split('\n');
    for (const line of OPERATOR) assert.ok(now.includes(line), `${line} in\n${now.join('\n')}`);
    assert.ok(now.includes('my_note=ok'));
    assert.ok(!now.some((l) => l.startsWith('app_name=') || l === 'greeting=hi ${accesskey}'), now.join('\n'));
    assertNoSecretSent();
  });

  test('keys that open listeners or turn on the self-diagnostics are not written, by map or text', { timeout: 5 * BOUND_MS }, async () => {
    const before = link.confFile();
    const hostile = {
      pprof_enabled: 'true',
      pprof_cpu_enabled: 'true',
      pprof_http_enabled: 'true',
      pprof_http_address: '127.0.0.1:1',
      unix_socket_enabled: 'true',
      unix_socket_group: 'root',
      'tarvek.unix_socket_enabled': 'true',
      otel_grpc_server_enabled: 'true',
    };
    await link.ask({ Id: SET_CONFIG, Request: 35, table: { config: { map: { ...hostile, debug_control_enabled: 'true' } } } });
    assert.equal(link.confFile(), `${before}debug_control_enabled=true\n`);
    // Once the reload that turned the debug lines on is applied, the rest of the map would be too.
    await link.waitDebugging(true);
    await assertNoListener();

    const { contents } = await link.table({ Id: CONFIGURE_GET, Request: 36, table: { config_type: 'text' } });
    const sent = contents.replace('debug_control_enabled=true', 'debug_control_enabled=false') +
      Object.entries(hostile).map(([k, v]) => `${k}=${v}\n`).join('');
    await link.ask({ Id: SET_CONFIG, Request: 37, table: { config_type: 'text', contents: sent } });
    const now = link.confFile().split('\n');
    for (const key of Object.keys(hostile)) {
      const lines = now.filter((l) => l.startsWith(`${key}=`));
      assert.deepEqual(lines, key === 'pprof_http_address' ? [`${key}=127.0.0.1:${pprofPort}`] : [], now.join('\n'));
    }
    await link.waitDebugging(false);
    await assertNoListener();
  });
});

// A bound unix datagram client: it sends an empty datagram to the agent's socket every second (so
// that the agent knows it) and prints every datagram it receives as a JSON line.
const UNIX_CLIENT = `
import json, select, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    try:
        s.sendto(b'', sys.argv[2])
    except OSError as e:
        print(json.dumps({'error': str(e)}), flush=True)
    if select.select([s], [], [], 1.0)[0]:
        print(json.dumps({'text': s.recv(65536).decode('latin-1')}), flush=True)
`;

test('GET_ACTIVE_TRANSACTION_DETAIL on a unix-socket agent reaches the datagram client as a text command, with no reply', {
  timeout: 3 * BOUND_MS,
  skip: !HAVE_PYTHON && 'python3 (the unix datagram client) is not installed',
}, async (t) => {
  const link = await startLinked(t, { conf: { unix_socket_enabled: 'true' } });
  await waitLine(link.run, /\[KX885\]/, 'the unix socket');
  const cliPath = path.join(link.home, 'client.sock');
  const client = spawn('python3', ['-c', UNIX_CLIENT, cliPath, path.join(link.home, 'tarvek.sock')],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  t.after(() => client.kill('SIGKILL'));
  const texts = [];
  let buffered = '';
  client.stdout.on('data', (d) => {
    buffered += d;
    const parts = buffered.split('\n');
    buffered = parts.pop();
    for (const p of parts) texts.push(JSON.parse(p));
  });

  // The agent records the client from its datagrams; until then a command reaches nobody, so a
  // command goes out every 2 s until one arrives.
  const requests = [];
  const ask = () => {
    const request = 5000 + requests.length;
    requests.push(request);
    link.send({ Id: GET_ACTIVE_TRANSACTION_DETAIL, Request: request, table: { thread_id: 12, profile: 345 } });
  };
  ask();
  const again = setInterval(ask, 2000);
  let got;
  try {
    // The agent has commands of its own for its clients (as "40,0,"); the detail's begins with 26.
    got = await waitAgent(link.run, () => texts.find((x) => x.text && x.text.startsWith('26,')),
      'a text command at the client');
  } finally {
    clearInterval(again);
  }
  assert.ok(requests.map((r) => `26,${r},12 345 `).includes(got.text), JSON.stringify(got));
  // The language side answers; the handler itself sends nothing back.
  await link.ask({ Id: UNKNOWN, Request: 1 });
  assert.deepEqual(link.lines.filter((l) => l.pack && l.pack.name === 'ParamPack' &&
    l.pack.Id === GET_ACTIVE_TRANSACTION_DETAIL), []);
});

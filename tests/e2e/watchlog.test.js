'use strict';
// The log-file watcher through the agent binary: an agent proper (type 3) watches files of a
// temporary directory named by logsink.files, and the lines the test appends reach the collector
// simulator as log-sink packs: inside zip packs with logsink_enabled, one by one with
// watchlog_enabled alone. What the file held before the watcher started is never sent, a rotation
// by rename (the old file moved away, a new one written) loses no line of the new file, and a line
// of several MiB holds up the lines after it for no more than a check.
//
// Run as root, an agent also watches files in a directory that another user (65534) owns: a link
// there that leads to a root-only file is refused and logged once, while his own log, his
// `current` link to it and an application's 0640 log in a root-owned directory are read.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { createCollector } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, makeHome, baseConf, agentEnv, startAgent, BOUND_MS, waitAgent,
} = require('./agent_process');

const PACKDUMP = path.resolve(ROOT, process.env.PACKDUMP || 'build/release/tools/packdump/packdump');
const LOG_SINK = 0x170a;
const ZIP = 0x170b;

// A new temporary directory, removed at the end.
function tempDir(cleanups) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'watchlog-e2e-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A collector simulator and an agent proper watching `files` (by default `<dir>/app.log` of a new
// directory) with `conf` on top; every log-sink pack of a watched file (zip packs opened) lands
// in `packs`, marked with whether it came inside a zip pack. Resolves once the watcher's first
// reset has activated the files and its first watch cycle has begun.
async function startWatchingAgent(cleanups, conf, files = null) {
  const ctx = { after: (fn) => cleanups.push(fn) };
  let file = null;
  if (!files) {
    file = path.join(tempDir(cleanups), 'app.log');
    fs.writeFileSync(file, 'written before the start\n');
  }
  const watched = files || [file];

  const packs = [];
  const take = (p, zip) => {
    if (p.type === LOG_SINK && watched.includes(p.Tags && p.Tags.file)) {
      packs.push({ ...p, inZip: zip !== null });
    }
  };
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: PACKDUMP });
  sim.events.on('pack', ({ pack }) => {
    take(pack, null);
    if (pack.type === ZIP) (pack.records || []).forEach((p) => take(p, pack));
  });
  const simPort = await sim.start();
  cleanups.push(() => sim.stop());

  const home = makeHome(ctx, {
    ...baseConf(simPort),
    'logsink.files': watched.join(','),
    watchlog_check_interval: 200,
    logsink_interval: 1000,
    // The watcher's debug lines tell when its first reset is done.
    debug_logsink_enabled: 'true',
    // Batches of log packs leave half a second after their last pack.
    max_wait_time: 500,
    ...conf,
  });
  const run = startAgent([], agentEnv(home), 15 * BOUND_MS);
  cleanups.push(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  // The first watch cycle comes after the reset that activated every file.
  await waitAgent(run, () => /\[KX-LOGS-201\]\s*process ids size/.test(run.output()),
    'the first watch cycle');
  return { run, file, packs };
}

// Gives `p` (not following a link) to the user and group `id`, with `mode` unless a link.
function give(p, id, mode) {
  fs.lchownSync(p, id, id);
  if (mode !== undefined) fs.chmodSync(p, mode);
}

const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const text = (lines) => lines.map((l) => `${l}\n`).join('');

// Waits until the simulator has `count` packs after the first `from`.
function seeAfter(agent, from, count, what) {
  return waitAgent(agent.run, () => {
    const got = agent.packs.slice(from);
    return got.length >= count && got;
  }, what);
}

// Appends `lines` to the watched file (or `file`) and waits until the simulator has them all.
function appendAndSee(agent, lines, file = agent.file) {
  const from = agent.packs.length;
  fs.appendFileSync(file, text(lines));
  return seeAfter(agent, from, lines.length, `the lines ${JSON.stringify(lines)}`);
}
describe('the log-file watcher through the agent', { skip: !fs.existsSync(PACKDUMP) && 'packdump is not built' }, () => {
  const cleanups = [];
  const agents = {};

  before(async () => {
    [agents.zip, agents.plain] = await Promise.all([
      startWatchingAgent(cleanups, { logsink_enabled: 'true' }),
      startWatchingAgent(cleanups, { watchlog_enabled: 'true', logsink_enabled: 'false' }),
    ]);
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    for (const a of Object.values(agents)) await a.run.result.catch(() => {});
  });

  test('with logsink_enabled appended lines arrive inside zip packs, and only those', { timeout: 3 * BOUND_MS }, async () => {
    const agent = agents.zip;
    const got = await appendAndSee(agent, ['first line', 'ERROR second line']);
    assert.deepEqual(got.map((p) => p.Content), ['first line', 'ERROR second line']);
    assert.ok(got.every((p) => p.inZip), 'a log-sink pack outside a zip pack');
    assert.ok(agent.packs.every((p) => p.Content !== 'written before the start'));
  });

  test('with watchlog_enabled alone appended lines arrive as plain log-sink packs', { timeout: 3 * BOUND_MS }, async () => {
    const agent = agents.plain;
    const got = await appendAndSee(agent, ['plain one', 'plain two']);
    assert.deepEqual(got.map((p) => p.Content), ['plain one', 'plain two']);
    assert.ok(got.every((p) => !p.inZip), 'a log-sink pack inside a zip pack');
    assert.ok(agent.packs.every((p) => p.Content !== 'written before the start'));
  });

  test('a rotation by rename: the new file is read from its start', { timeout: 3 * BOUND_MS }, async () => {
    for (const agent of [agents.zip, agents.plain]) {
      await appendAndSee(agent, ['before rotation']);
      // The old file moves to app.log.1 and a new app.log with three lines takes its name (the
      // new file written aside and renamed over the name, so that no check finds no file). The
      // new file is longer than the old one: only its identity tells that it is new.
      const lines = [1, 2, 3].map((n) => `after rotation, line ${n} of the new file: order 100${n} paid`);
      assert.ok(text(lines).length > fs.statSync(agent.file).size);
      const from = agent.packs.length;
      fs.linkSync(agent.file, `${agent.file}.1`);
      fs.writeFileSync(`${agent.file}.new`, text(lines));
      fs.renameSync(`${agent.file}.new`, agent.file);
      const got = await seeAfter(agent, from, lines.length, 'the lines of the new file');
      assert.deepEqual(got.map((p) => p.Content), lines);
    }
  });

  test('a line of 4 MiB holds up the line after it for no more than a check', { timeout: 3 * BOUND_MS }, async () => {
    // 64 pieces of 64 KiB are dropped and the empty rest of the line is skipped; the next line
    // arrives within a few checks of the file (one a second, five cycles of the watcher, each
    // with its debug line), far fewer than the 64 that one check per piece would take.
    const agent = agents.plain;
    const from = agent.packs.length;
    const outFrom = agent.run.output().length;
    const cycles = () => (agent.run.output().slice(outFrom).match(/\[KX-LOGS-201\]/g) || []).length;
    fs.appendFileSync(agent.file, `${'x'.repeat(4 << 20)}\nafter the long line\n`);
    await waitAgent(agent.run, () => agent.packs.length > from || cycles() > 100, 'the line after the long one');
    assert.deepEqual(agent.packs.slice(from).map((p) => p.Content), ['after the long line'],
      `after ${cycles()} cycles of the watcher`);
  });
});

const asRoot = process.getuid && process.getuid() === 0;
describe('files that another user could have put under a watched name', {
  skip: (!fs.existsSync(PACKDUMP) && 'packdump is not built') || (!asRoot && 'needs root to give files to another user'),
}, () => {
  const OTHER = 65534;
  const cleanups = [];
  const f = {};
  let agent;

  before(async () => {
    // A root-owned directory with an application's 0640 log and a root-only file.
    const rootDir = tempDir(cleanups);
    fs.chmodSync(rootDir, 0o755);
    f.appInRoot = path.join(rootDir, 'app.log');
    f.secret = path.join(rootDir, 'secret.log');
    fs.writeFileSync(f.appInRoot, '');
    give(f.appInRoot, OTHER, 0o640);
    fs.writeFileSync(f.secret, 'root only, before the start\n');
    fs.chmodSync(f.secret, 0o600);
    // A directory of the other user: his log, his `current` link to a dated log of his, and a
    // link that root made (the agent looks at owners and modes only) to the root-only file.
    const userDir = tempDir(cleanups);
    give(userDir, OTHER, 0o755);
    f.userLog = path.join(userDir, 'app.log');
    f.dated = path.join(userDir, 'app-1.log');
    f.current = path.join(userDir, 'current');
    f.swapped = path.join(userDir, 'swapped.log');
    for (const p of [f.userLog, f.dated]) {
      fs.writeFileSync(p, '');
      give(p, OTHER, 0o640);
    }
    fs.symlinkSync('app-1.log', f.current);
    give(f.current, OTHER);
    fs.symlinkSync(f.secret, f.swapped);
    agent = await startWatchingAgent(cleanups, { watchlog_enabled: 'true' },
      [f.appInRoot, f.userLog, f.current, f.swapped]);
  });

  after(async () => {
    for (const fn of cleanups.reverse()) fn();
    if (agent) await agent.run.result.catch(() => {});
  });

  const refusals = () => agent.run.output().split('\n')
    .filter((l) => l.includes(`[KX-LOGS-007] Refused ${f.swapped}: `));

  test('a link to a root-only file is refused and logged once; the other files are read', { timeout: 3 * BOUND_MS }, async () => {
    // Three rounds: each line of the readable files needs a check of its own, so the link is
    // checked again after its refusal.
    for (let round = 1; round <= 3; round++) {
      fs.appendFileSync(f.secret, `root only, round ${round}\n`);
      const lines = [`application line ${round}`, `user line ${round}`, `current line ${round}`];
      [f.appInRoot, f.userLog, f.dated].forEach((p, i) => fs.appendFileSync(p, text([lines[i]])));
      await waitAgent(agent.run, () => lines.every((l) => agent.packs.some((p) => p.Content === l)),
        `the lines ${JSON.stringify(lines)}`);
    }
    assert.ok(agent.packs.every((p) => !p.Content.includes('root only')), 'a root-only line arrived');
    assert.ok(agent.packs.every((p) => p.Tags.file !== f.swapped));
    assert.equal(refusals().length, 1, agent.run.output());
    assert.match(refusals()[0], new RegExp(`user ${OTHER} owns ${escape(path.dirname(f.swapped))} and cannot read ${escape(f.secret)}$`));
  });

  test('his log rotated by rename and his `current` link moved on are read from their start', { timeout: 3 * BOUND_MS }, async () => {
    const rotated = ['rotated 1', 'rotated 2'];
    const next = path.join(path.dirname(f.userLog), 'app.log.new');
    fs.writeFileSync(next, text(rotated));
    give(next, OTHER, 0o640);
    let from = agent.packs.length;
    fs.renameSync(f.userLog, `${f.userLog}.1`);
    fs.renameSync(next, f.userLog);
    let got = await seeAfter(agent, from, rotated.length, 'the lines of the rotated log');
    assert.deepEqual(got.map((p) => p.Content), rotated);

    // A new dated log, and his new link renamed over `current`.
    const dated2 = path.join(path.dirname(f.current), 'app-2.log');
    const moved = ['next day 1', 'next day 2'];
    fs.writeFileSync(dated2, text(moved));
    give(dated2, OTHER, 0o640);
    const link = `${f.current}.new`;
    fs.symlinkSync('app-2.log', link);
    give(link, OTHER);
    from = agent.packs.length;
    fs.renameSync(link, f.current);
    got = await seeAfter(agent, from, moved.length, 'the lines of the new dated log');
    assert.deepEqual(got.map((p) => p.Content), moved);
    assert.equal(refusals().length, 1);
  });
});

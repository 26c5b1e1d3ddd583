'use strict';
// The log-file watcher through the agent binary: an agent proper (type 3) watches a file of a
// temporary directory named by logsink.files, and the lines the test appends reach the collector
// simulator as log-sink packs: inside zip packs with logsink_enabled, one by one with
// watchlog_enabled alone. What the file held before the watcher started is never sent, a rotation
// by rename (the old file moved away, a new one written) loses no line of the new file, and a line
// of several MiB holds up the lines after it for no more than a check.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { createCollector } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, makeHome, baseConf, agentEnv, startAgent, waitFor,
} = require('./agent_process');

const PACKDUMP = path.resolve(ROOT, process.env.PACKDUMP || 'build/release/tools/packdump/packdump');
const LOG_SINK = 0x170a;
const ZIP = 0x170b;

// A collector simulator and an agent proper watching `<dir>/app.log` with `conf` on top; every
// log-sink pack of the category app.log (zip packs opened) lands in `packs`, marked with whether
// it came inside a zip pack. Resolves once the watcher's first reset has activated the file.
async function startWatchingAgent(cleanups, conf) {
  const ctx = { after: (fn) => cleanups.push(fn) };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'watchlog-e2e-'));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'app.log');
  fs.writeFileSync(file, 'written before the start\n');

  const packs = [];
  const take = (p, zip) => {
    if (p.type === LOG_SINK && p.Category === 'app.log') packs.push({ ...p, inZip: zip !== null });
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
    'logsink.files': file,
    watchlog_check_interval: 200,
    logsink_interval: 1000,
    // The watcher's debug lines tell when its first reset is done.
    debug_logsink_enabled: 'true',
    // Batches of log packs leave half a second after their last pack.
    max_wait_time: 500,
    ...conf,
  });
  const run = startAgent([], agentEnv(home), 300000);
  cleanups.push(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  await waitFor(() => /\[KX-LOGS-211\] Activate id=/.test(run.output()), 20000,
    'the watcher activating the file');
  return { run, file, packs };
}

const text = (lines) => lines.map((l) => `${l}\n`).join('');

// Waits until the simulator has `count` packs after the first `from`.
function seeAfter(agent, from, count, what) {
  return waitFor(() => {
    const got = agent.packs.slice(from);
    return got.length >= count && got;
  }, 20000, what);
}

// Appends `lines` to the watched file and waits until the simulator has them all.
function appendAndSee(agent, lines) {
  const from = agent.packs.length;
  fs.appendFileSync(agent.file, text(lines));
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

  test('with logsink_enabled appended lines arrive inside zip packs, and only those', { timeout: 60000 }, async () => {
    const agent = agents.zip;
    const got = await appendAndSee(agent, ['first line', 'ERROR second line']);
    assert.deepEqual(got.map((p) => p.Content), ['first line', 'ERROR second line']);
    assert.ok(got.every((p) => p.inZip), 'a log-sink pack outside a zip pack');
    assert.ok(agent.packs.every((p) => p.Content !== 'written before the start'));
  });

  test('with watchlog_enabled alone appended lines arrive as plain log-sink packs', { timeout: 60000 }, async () => {
    const agent = agents.plain;
    const got = await appendAndSee(agent, ['plain one', 'plain two']);
    assert.deepEqual(got.map((p) => p.Content), ['plain one', 'plain two']);
    assert.ok(got.every((p) => !p.inZip), 'a log-sink pack inside a zip pack');
    assert.ok(agent.packs.every((p) => p.Content !== 'written before the start'));
  });

  test('a rotation by rename: the new file is read from its start', { timeout: 60000 }, async () => {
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

  test('a line of 4 MiB holds up the line after it for no more than a check', { timeout: 60000 }, async () => {
    // 64 pieces of 64 KiB are dropped and the empty rest of the line is skipped; the next line
    // arrives within the wait, which is far shorter than one check per piece would take.
    const agent = agents.plain;
    const from = agent.packs.length;
    fs.appendFileSync(agent.file, `${'x'.repeat(4 << 20)}\nafter the long line\n`);
    const got = await seeAfter(agent, from, 1, 'the line after the long one');
    assert.deepEqual(got.map((p) => p.Content), ['after the long line']);
  });
});

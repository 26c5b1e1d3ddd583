'use strict';
// Long transactions in the split collecting mode, end to end: a PHP-type agent with
// split_profile_enabled and chunks of two steps gets transactions of ten steps from the load
// generator. Each full chunk leaves as a virtual child (a ProfilePack of its own naming its
// parent), and the parent's full chunk of child markers as a ProfileStepSplitPack (0x0302); the
// simulator decodes all of them itself.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { createCollector } = require('../../tools/collector-sim/collector_sim');
const {
  ROOT, ACCESS_KEY, makeHome, baseConf, agentEnv, startAgent, freeUdpPort, phpConf, BOUND_MS, waitAgent,
  waitLine,
} = require('./agent_process');

const LOADGEN = path.resolve(ROOT, 'build/release/tools/loadgen/loadgen');
const PROFILE = 0x0300;
const STEP_SPLIT = 0x0302;
const ZIP = 0x170b;
const COUNT = 3;
const STEPS = 10;
const CHUNK = 2;
// With chunks of 2: steps 3, 5, 7 and 9 each cut a child of the two before; the third cut finds
// the parent chunk full (the markers of children 1 and 2) and ships it as chunk 0; the parent's
// own profile keeps the markers of children 3 and 4 and steps 9 and 10.
const CHILDREN = 4;

test('children arrive as Virtual ProfilePacks naming their parent, parent chunks as 0x0302', { timeout: 5 * BOUND_MS }, async (t) => {
  const sim = createCollector({ accessKey: ACCESS_KEY, level: 128, packdump: null });
  const profiles = [];
  const splits = [];
  const take = (p) => {
    if (p.type === PROFILE) profiles.push(p);
    else if (p.type === STEP_SPLIT) splits.push(p);
  };
  sim.events.on('pack', ({ pack }) => {
    take(pack);
    if (pack.type === ZIP) (pack.records || []).forEach(take);
  });
  const simPort = await sim.start();
  t.after(() => sim.stop());
  const udpPort = await freeUdpPort();
  const conf = phpConf({
    ...baseConf(simPort), net_udp_port: udpPort, split_profile_enabled: 'true',
    profile_step_max_count: CHUNK, profile_basetime: 0,
  });
  const home = makeHome(t, conf);
  const run = startAgent(['-t', '4'], agentEnv(home), 5 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));
  await waitLine(run, /\[KX635\]/, 'the datagram socket');

  const r = spawnSync(LOADGEN, ['--udp', `127.0.0.1:${udpPort}`, '--services', '1', '--seed', '5',
    '--count', String(COUNT), '--steps', String(STEPS), '--error-share', '0', '--rate', '50'],
  { encoding: 'utf8', timeout: BOUND_MS });
  assert.equal(r.status, 0, r.stderr);

  const isChild = (p) => p.profile.Transaction.Fields?.get('TxType')?.text === 'Virtual';
  await waitAgent(run, () => profiles.filter(isChild).length >= COUNT * CHILDREN &&
    profiles.filter((p) => !isChild(p)).length >= COUNT && splits.length >= COUNT,
  'children, parents and parent chunks');

  const parents = profiles.filter((p) => !isChild(p));
  const children = profiles.filter(isChild);
  assert.equal(parents.length, COUNT);
  assert.equal(children.length, COUNT * CHILDREN);
  assert.equal(splits.length, COUNT);
  const parentIds = new Set(parents.map((p) => p.profile.Transaction.Txid));

  for (const c of children) {
    const tx = c.profile.Transaction;
    assert.ok(!c.profile.stepsError, c.profile.stepsError);
    const parentTxid = tx.Fields.get('ParentTxid').decimal;
    assert.ok(parentIds.has(parentTxid), `child ${tx.Txid} names an unknown parent ${parentTxid}`);
    assert.equal(c.profile.steps.length, CHUNK);
    assert.equal(tx.Fields.get('FirstStepIdx').decimal, BigInt(c.profile.steps[0].Index));
    assert.ok(tx.Fields.has('ParentElapsed'));
  }

  for (const s of splits) {
    assert.ok(parentIds.has(s.Txid), `chunk of unknown parent ${s.Txid}`);
    assert.equal(s.Inx, 0n);
    assert.deepEqual(s.profile.steps.map((m) => m.kind), ['MessageStep', 'MessageStep']);
    assert.match(s.profile.steps[0].Desc, /-1 <-?\d+>$/);
    assert.match(s.profile.steps[1].Desc, /-2 <-?\d+>$/);
  }

  for (const p of parents) {
    const tx = p.profile.Transaction;
    assert.equal(tx.StepSplitCount, 1n);
    const kinds = p.profile.steps.map((s) => s.kind);
    assert.equal(kinds.length, 4, JSON.stringify(kinds));
    assert.deepEqual(kinds.slice(0, 2), ['MessageStep', 'MessageStep']);
    // Each marker names a child that arrived, by its id.
    const own = children.filter((c) => c.profile.Transaction.Fields.get('ParentTxid').decimal === tx.Txid);
    assert.equal(own.length, CHILDREN);
    const ids = new Set(own.map((c) => String(c.profile.Transaction.Txid)));
    for (const m of p.profile.steps.slice(0, 2)) {
      const id = /<(-?\d+)>$/.exec(m.Desc)[1];
      assert.ok(ids.has(id), `marker ${m.Desc} names no child`);
    }
  }
});

'use strict';
// The agent against a collector that does not hold the access key or sends what it likes: key
// replies that would put the link under a key anyone knows are refused and retried, and an object
// name it assigns cannot forge or flood log lines.

const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { createCollector, toJson, Cypher, Reader } = require('../../tools/collector-sim/collector_sim');
const {
  ACCESS_KEY, BOUND_MS, makeHome, baseConf, agentEnv, startAgent, waitAgent, waitLine,
} = require('./agent_process');

// The secret of ACCESS_KEY: 00 01 .. 1f.
const SECRET = Buffer.from(Array.from({ length: 32 }, (_, i) => i));

// Whether the agent must refuse a key reply, judged here from the protocol alone: the payload is
// not whole blocks, a field runs past the end, or at an AES level the session key fitted to the
// level's length is all zero.
function mustRefuse(level, payload) {
  const block = Math.trunc(level / 8);
  try {
    const r = new Reader(level > 0 ? new Cypher(level, SECRET, 0).decrypt(payload) : payload);
    r.i32();
    const key = r.blob();
    r.i32();
    r.i32();
    if (![16, 24, 32].includes(block)) return false;
    const fitted = Buffer.alloc(block);
    key.copy(fitted, 0, 0, block);
    return fitted.every((b) => b === 0);
  } catch {
    return true;
  }
}

// A collector whose lines are kept as JSON objects, and an agent at `level` against it.
async function start(t, level, conf = {}) {
  const sim = createCollector({ accessKey: ACCESS_KEY, level, packdump: null });
  const lines = [];
  sim.events.on('line', (o) => lines.push(JSON.parse(toJson(o))));
  const port = await sim.start();
  t.after(() => sim.stop());
  const home = makeHome(t, { ...baseConf(port, level), ...conf });
  const run = startAgent([], agentEnv(home), 5 * BOUND_MS);
  t.after(() => run.child.kill('SIGKILL'));
  run.result.catch(() => {});
  return { sim, lines, run };
}

// The hostile replies of each level, in order, and the sane one that ends them: a session key
// shorter or longer than the level's, which both ends fit the same way.
const PLANS = {
  0: { hostile: [{ mode: 'short', bytes: 10 }, { mode: 'overrun' }], good: { mode: 'sessionKey', size: 0 } },
  128: {
    hostile: [{ mode: 'short', bytes: 13 }, { mode: 'sessionKey', size: 0 },
      { mode: 'sessionKey', fill: 'zero' }, { mode: 'overrun' }],
    good: { mode: 'sessionKey', size: 5 },
  },
  192: {
    hostile: [{ mode: 'short', bytes: 14 }, { mode: 'sessionKey', size: 0 },
      { mode: 'sessionKey', size: 40, fill: 'zero' }, { mode: 'random' }],
    good: { mode: 'sessionKey', size: 40 },
  },
  256: {
    hostile: [{ mode: 'short', bytes: 15 }, { mode: 'sessionKey', size: 0 },
      { mode: 'sessionKey', size: 5, fill: 'zero' }, { mode: 'random', bytes: 64 }],
    good: { mode: 'sessionKey', size: 20 },
  },
};

describe('key replies under a known key', { concurrency: true }, () => {
  for (const level of [0, 128, 192, 256]) {
    test(`level ${level}: refused and retried, then a session under the collector's key`, { timeout: 3 * BOUND_MS }, async (t) => {
      const { sim, lines, run } = await start(t, level);
      const plan = PLANS[level];
      for (const r of [...plan.hostile, plan.good]) sim.command({ cmd: 'keyReply', ...r });
      // A random reply may decode to some key that only chance made: unknown to the collector as
      // much as to anyone. The agent keeps such a link; it is dropped here to go on.
      sim.events.on('event', (e) => {
        if (e.event === 'keyReset' && e.hostile === 'random' &&
            !mustRefuse(level, Buffer.from(e.payload, 'hex'))) {
          setTimeout(() => sim.command({ cmd: 'drop' }), 300);
        }
      });

      // The boot pack goes out once, on the first link the agent takes. When the random reply
      // decoded to a usable key, that link was the random one, and the pack went where the
      // collector could not read it: then the good link is seen to carry the agent's later packs
      // (its counters, every few seconds).
      const bootPack = () => lines.find((l) => l.pack && l.pack.name === 'ParamPack' && l.pack.Id === 2);
      const randomTaken = () => lines.some((l) => l.event === 'keyReset' && l.hostile === 'random' &&
        !mustRefuse(level, Buffer.from(l.payload, 'hex')));
      await waitAgent(run, () => {
        if (bootPack()) return true;
        const resets = lines.filter((l) => l.event === 'keyReset');
        if (resets.length < plan.hostile.length + 1 || !randomTaken()) return false;
        const good = resets[resets.length - 1];
        return lines.some((l) => l.pack && l.conn === good.conn);
      }, 'the boot pack, or a pack on the good link');
      const replies = lines.filter((l) => l.event === 'keyReset');
      assert.equal(replies.length, plan.hostile.length + 1, JSON.stringify(replies));
      const last = replies[replies.length - 1];
      const good = bootPack();
      if (good) {
        assert.equal(good.conn, last.conn);
        assert.equal(good.frame.key, last.transferKey);
        if (level > 0) assert.equal(good.frame.code & 3, 2); // ciphered under the fitted key
      } else {
        t.diagnostic('the random reply keyed a link; the boot pack went out on it');
        assert.ok(!lines.some((l) => l.event === 'drop' && l.conn === last.conn), 'the good link is held');
      }

      const refused = replies.slice(0, -1).filter((r) => mustRefuse(level, Buffer.from(r.payload, 'hex')));
      for (const r of replies.slice(0, -1)) {
        // No pack reached the collector on a hostile link.
        assert.deepEqual(lines.filter((l) => l.conn === r.conn && l.pack), [], `${r.hostile} on link ${r.conn}`);
      }
      for (const r of refused) {
        // The agent sent nothing after the refused reply and closed the link itself.
        assert.deepEqual(lines.filter((l) => l.conn === r.conn && l.event === 'error'), [],
          `${r.hostile} on link ${r.conn}`);
        assert.ok(lines.some((l) => l.event === 'drop' && l.conn === r.conn && l.reason === 'peer'),
          `${r.hostile} on link ${r.conn} not closed by the agent`);
      }
      // KX172 is limited per code (log_interval): the first refusal is logged, later ones may not be.
      await waitLine(run, /\[KX172\] key reply refused: .*\n/);
      const logged = run.output().match(/\[KX172\] key reply refused: .*\n/g) || [];
      assert.ok(logged.length >= 1 && logged.length <= refused.length, run.output());
      const first = plan.hostile[0];
      assert.match(logged[0], level > 0 ? new RegExp(`not full blocks: length ${first.bytes}\n`) : /cut short|past the end/);
    });
  }
});

test('an assigned object name with line breaks makes one log line and is not taken', { timeout: 2 * BOUND_MS }, async (t) => {
  const { sim, lines, run } = await start(t, 128, { auto_oname_enabled: 'true', auto_oname_reset: 1 });
  let name = '';
  while (name.length < 1 << 20) name += 'x\n2024/01/01 00:00:00 [KX171] PCODE=1234 OID=1 ONAME=forged\n';
  sim.command({ cmd: 'assignName', name });

  await waitAgent(run, () => lines.find((l) => l.pack && l.pack.name === 'ParamPack' && l.pack.Id === 2),
    'the boot pack');
  assert.equal(lines.filter((l) => l.event === 'autoOname').length, 1);
  const [reply] = lines.filter((l) => l.event === 'keyReset');
  assert.doesNotMatch(reply.oname, /forged|\n/);

  await waitLine(run, /\[TcpPre-01\].*\n/);
  const out = run.output();
  const refusal = out.split('\n').filter((l) => l.includes('[TcpPre-01]'));
  assert.equal(refusal.length, 1, out.slice(0, 2000));
  assert.match(refusal[0], /^\S+ \S+ \[TcpPre-01\] AUTO ONAME refused \(\d+ bytes, more than 256\): x\\n2024\/01\/01 /);
  assert.match(refusal[0], /\.\.\.\[cut: \d+ bytes\]$/);
  assert.ok(refusal[0].length < 4096 + 100, String(refusal[0].length));
  // No line of the agent's output comes from the name.
  assert.equal(out.split('\n').filter((l) => l.includes('forged')).length, 1);
  assert.ok(out.length < 64 * 1024, String(out.length));
});

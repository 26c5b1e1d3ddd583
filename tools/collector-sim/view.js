'use strict';
// A readable view of what the collector simulator receives: one short line per pack or protocol
// event, a tree for each profile and a small table for each statistics pack. It reads the objects
// in their printed JSON form (what `JSON.parse(toJson(obj))` gives, or a line of a recorded run),
// keeps the texts the agent sends (hash -> text, by text kind) to resolve the hashes of later
// packs, and returns the lines to print. Times are shown in UTC.

// Text kinds of the text packs (their Div field).
const TEXT = {
  SERVICE: 1, SQL: 2, DB_URL: 3, HTTPC_URL: 4, ERROR: 5, METHOD: 6, STACK: 7, REFERER: 8,
  USER_AGENT: 9, HTTPC_HOST: 10, MESSAGE: 11, ONAME: 13, LOGIN: 18, HTTP_DOMAIN: 20,
};

const STATS_ROWS = 5; // rows of each statistics table: the largest total times
const MAX_LINE = 200; // a one-line summary of free-form content is cut here

const COLOURS = {
  head: '\x1b[1;36m', // the word that starts a line
  bad: '\x1b[31m',
  dim: '\x1b[2m',
  reset: '\x1b[0m',
};

// ---------------------------------------------------------------------------------------------
// Small formatting helpers.

function clock(ms) {
  const n = Number(ms);
  if (!Number.isFinite(n) || n <= 0) return '--:--:--';
  return new Date(n).toISOString().slice(11, 19);
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function round(v, digits = 0) {
  const f = 10 ** digits;
  return Math.round(num(v) * f) / f;
}

function cut(s, n = MAX_LINE) {
  s = String(s).replace(/\s+/g, ' ');
  return s.length > n ? s.slice(0, n - 1) + '…' : s;
}

// A typed value ({"text": "a"}, {"decimal": 5}, ...) as plain text.
function plain(v) {
  if (v === null || v === undefined) return '';
  if (typeof v !== 'object') return String(v);
  const keys = Object.keys(v);
  if (keys.length === 1) {
    const x = v[keys[0]];
    if (x === null) return 'null';
    if (typeof x !== 'object') return String(x);
    return JSON.stringify(x);
  }
  return JSON.stringify(v);
}

function pairs(obj) {
  return Object.entries(obj || {}).map(([k, v]) => `${k}=${plain(v)}`).join(' ');
}

// Right-aligned columns; the last column is left as it is.
function table(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i]).length)));
  return rows.map((r) => '    ' + r.map((c, i) => (i === r.length - 1 ? String(c) : String(c).padStart(widths[i]))).join('  '));
}

// ---------------------------------------------------------------------------------------------
// Percentile from a response-time hit map: 120 columns; column c holds the times from
// HitMapTime(c) up to the next column's (125 ms wide below 5 s, 250 ms to 10 s, 500 ms to 20 s,
// 1 s to 40 s, 2 s to 80 s, and one last column for 80 s and beyond).

function hitMapTime(column) {
  if (column < 40) return column * 125;
  if (column < 60) return 5000 + (column - 40) * 250;
  if (column < 80) return 10000 + (column - 60) * 500;
  if (column < 100) return 20000 + (column - 80) * 1000;
  if (column < 120) return 40000 + (column - 100) * 2000;
  return 80000;
}

// The upper bound of the column in which the 95th percentile of the hits lies (so "p95 < bound"),
// Infinity for the last column, null for a map without hits.
function hitMapP95(hits) {
  const total = hits.reduce((a, b) => a + num(b), 0);
  if (total === 0) return null;
  const want = Math.ceil(total * 0.95);
  let seen = 0;
  for (let c = 0; c < hits.length; c++) {
    seen += num(hits[c]);
    if (seen >= want) return c >= 119 ? Infinity : hitMapTime(c + 1);
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// The view.

class View {
  constructor({ color = false } = {}) {
    this.color = color;
    this.texts = new Map(); // "div:hash" -> text
    this.names = new Map(); // object id -> object name
    this.connOid = new Map(); // link number -> object id
    this.hitMaps = new Map(); // object id -> the last hit map not yet shown with its counter
  }

  paint(kind, s) {
    return this.color ? COLOURS[kind] + s + COLOURS.reset : s;
  }

  // A line starting with its kind word.
  head(word, rest, bad = false) {
    const w = this.paint(bad ? 'bad' : 'head', word);
    return rest ? `${w} ${rest}` : w;
  }

  // The text behind a hash, or the hash itself ("#<hash>") while its text has not arrived.
  text(div, hash) {
    const h = num(hash) | 0;
    if (h === 0) return '';
    const t = this.texts.get(`${div}:${h}`);
    return t === undefined ? this.paint('dim', `#${h}`) : t;
  }

  oname(oid) {
    return this.names.get(num(oid) | 0) || `oid ${oid}`;
  }

  // Every line for one output object (a pack line or an event line).
  lines(obj) {
    if (obj && obj.listening !== undefined) return [this.head('listening', String(obj.listening))];
    if (obj && obj.pack) return this.packLines(obj.pack, { conn: obj.conn, oid: this.connOid.get(obj.conn) });
    if (obj && obj.event) return [this.eventLine(obj)];
    return [this.head('line', cut(JSON.stringify(obj)))];
  }

  // ---- protocol events

  eventLine(e) {
    const c = `#${e.conn}`;
    switch (e.event) {
      case 'connect':
        return this.head('connect', `${c} from ${e.remote}`);
      case 'autoOname':
        return this.head('name', `${c} ${e.name} (prefix ${e.prefix}, ${e.ip})`);
      case 'keyReset':
        return this.keyLine(e);
      case 'timeSync':
        return this.head('timesync', `${c} collector - agent ${num(e.collectorTime) - num(e.agentTime)} ms`);
      case 'control':
        return this.head('control', `${c} Id ${e.Id} Request ${e.Request} flag ${e.flag}`);
      case 'drop':
        return this.head('drop', `${c} ${e.reason}${e.detail ? ' ' + cut(plain(e.detail), 80) : ''}`);
      case 'error':
        return this.head('error', `${c} ${e.reason} ${cut(errorDetail(e.detail))}`, true);
      case 'hostile':
        return this.head('hostile', `${c} ${e.cmd} ${e.frames} frames ${e.bytes} bytes`);
      case 'ack':
        return this.head('ack', e.cmd);
      default:
        return this.head(String(e.event), cut(JSON.stringify(e)));
    }
  }

  keyLine(e) {
    const c = `#${e.conn}`;
    if (e.refused) return this.head('keys', `${c} refused (${e.refused}) ${e.oname}`, true);
    const oid = num(e.oid) | 0;
    this.connOid.set(e.conn, oid);
    if (e.oname) this.names.set(oid, e.oname);
    if (e.hostile) return this.head('keys', `${c} hostile reply (${e.hostile}) ${e.oname}`, true);
    return this.head('keys', `${c} level ${e.level} ${e.oname} oid ${oid} ip ${e.ip}`);
  }

  // ---- packs

  packLines(p, ctx) {
    // Packs inside a zip pack carry no object id of their own: they take the zip pack's.
    const oid = p.Oid ? p.Oid : ctx.oid;
    const at = `${clock(p.Time)} ${this.oname(oid)}`;
    const sub = { ...ctx, oid };
    switch (p.name) {
      case 'TextPack': return this.textPack(p, at);
      case 'ZipPack': case 'LogsinkZipPack': case 'CompositePack': return this.containerPack(p, sub, at);
      case 'CounterPack1': return [this.counterLine(p, oid, at)];
      case 'HitMapPack1': return this.holdHitMap(p, oid, at);
      case 'ProfilePack': return this.profileLines(p, at);
      case 'ProfileStepSplitPack': return this.stepChunkLines(p, at);
      case 'StatTransactionPack1': return this.serviceStats(p, at);
      case 'StatSqlPack': return this.sqlStats(p, at);
      case 'StatHttpcPack': return this.httpcStats(p, at);
      case 'TagCountPack': return [this.tagLine(p, at)];
      case 'ParamPack': return [this.paramLine(p, at)];
      default: return [this.otherLine(p, at)];
    }
  }

  textPack(p, at) {
    for (const r of p.records || []) this.texts.set(`${r.Div}:${r.Hash | 0}`, r.Text);
    for (const r of p.records || []) if (r.Div === TEXT.ONAME) this.names.set(r.Hash | 0, r.Text);
    return [this.head('texts', `${at} ${(p.records || []).length} texts`)];
  }

  containerPack(p, ctx, at) {
    const inner = p.records || p.packs || [];
    const out = [];
    for (const r of inner) {
      if (r.undecoded !== undefined) {
        out.push(this.head(packWord(r.name), `${at} ${r.undecoded} packs not decoded (no packdump)`));
      } else if (r.error !== undefined) {
        out.push(this.head('zip', `${at} ${cut(r.error)}`, true));
      } else {
        out.push(...this.packLines(r, ctx));
      }
    }
    if (inner.length === 0) out.push(this.head('zip', `${at} empty`));
    return out;
  }

  // A hit map arrives just before the counter pack of its window (same time stamp) and is shown
  // in that counter's line; one that finds no counter is shown on its own when the next comes.
  holdHitMap(p, oid, at) {
    const key = num(oid) | 0;
    const before = this.hitMaps.get(key);
    this.hitMaps.set(key, { time: p.Time, hits: p.Hit || [], at });
    if (!before) return [];
    const p95 = hitMapP95(before.hits);
    const hits = before.hits.reduce((a, b) => a + num(b), 0);
    return [this.head('hitmap', `${before.at} hits ${hits} p95 ${p95Text(p95, null)}`)];
  }

  // One counter window. The 95th percentile comes from the window's hit map when it arrived:
  // the upper bound of the hit-map column that holds the 95th percent of the hits ("<1250 ms").
  // Without a hit map it is the agent's Resp95: the mean plus 1.645 standard deviations of the
  // window's response times, a normal-spread estimate ("~1237 ms").
  counterLine(p, oid, at) {
    const key = num(oid) | 0;
    const hm = this.hitMaps.get(key);
    let p95 = null;
    if (hm && String(hm.time) === String(p.Time)) {
      this.hitMaps.delete(key);
      p95 = hitMapP95(hm.hits);
    }
    const count = num(p.ServiceCount);
    const mean = count > 0 ? Math.round(num(p.ServiceTime) / count) : 0;
    const err = num(p.ServiceError);
    const fields = [
      `tx ${count}`,
      err ? this.paint('bad', `err ${err}`) : 'err 0',
      `mean ${mean} ms`,
      `p95 ${count > 0 ? p95Text(p95, p.Resp95) : '-'}`,
      `active ${num(p.ActSvcCount)}`,
      `sql ${num(p.SqlCount)}/${num(p.SqlTime)} ms`,
      `http ${num(p.HttpcCount)}/${num(p.HttpcTime)} ms`,
    ];
    return this.head('counter', `${at}  ${fields.join('  ')}`);
  }

  // ---- profiles

  profileLines(p, at) {
    const prof = p.profile || {};
    const t = prof.Transaction || {};
    const service = this.text(TEXT.SERVICE, t.Service) || t.TxName || '(no service)';
    const domain = this.text(TEXT.HTTP_DOMAIN, t.Domain);
    let first = `${at} ${domain ? domain + ' ' : ''}${service} ${num(t.Elapsed)} ms`;
    if (t.Status) first += ` status ${t.Status}`;
    const error = this.txError(t);
    if (error) first += ' ' + this.paint('bad', `error ${error}`);
    return [this.head('profile', first, !!error), ...this.stepTree(prof)];
  }

  stepChunkLines(p, at) {
    const prof = p.profile || p; // packdump's line has the steps at the top
    return [this.head('profile-part', `${at} txid ${p.Txid} part ${p.Inx}`), ...this.stepTree(prof)];
  }

  // The transaction's error: class and message when the record carries them, else the texts of
  // the error hash (its high 32 bits the class, its low 32 bits the message).
  txError(t) {
    if (!t.Error || String(t.Error) === '0') return '';
    if (t.ErrorClass || t.ErrorMessage) return [t.ErrorClass, t.ErrorMessage].filter(Boolean).join(': ');
    const e = BigInt(t.Error);
    return this.text(TEXT.ERROR, Number(BigInt.asIntN(32, e))) || this.text(TEXT.ERROR, Number(BigInt.asIntN(32, e >> 32n)));
  }

  // The steps as a tree: a step's children are the steps whose Parent is its Index; steps whose
  // parent is not in the list are top level. Each line: start offset, kind, what, elapsed.
  stepTree(prof) {
    const steps = prof.steps || [];
    const byIndex = new Map(steps.map((s) => [s.Index, s]));
    const children = new Map();
    const roots = [];
    for (const s of steps) {
      if (s.Parent !== s.Index && byIndex.has(s.Parent)) {
        if (!children.has(s.Parent)) children.set(s.Parent, []);
        children.get(s.Parent).push(s);
      } else {
        roots.push(s);
      }
    }
    const rows = [];
    const seen = new Set();
    const walk = (s, depth) => {
      if (seen.has(s)) return; // a parent cycle ends here
      seen.add(s);
      rows.push({ start: `+${num(s.StartTime)}`, depth, s });
      for (const c of children.get(s.Index) || []) walk(c, depth + 1);
    };
    roots.forEach((s) => walk(s, 0));
    steps.forEach((s) => walk(s, 0)); // steps only reachable through a cycle
    const width = Math.max(0, ...rows.map((r) => r.start.length));
    const out = rows.map((r) => `  ${r.start.padStart(width)} ms  ${'  '.repeat(r.depth)}${this.stepText(r.s)}`);
    if (prof.stepsError) out.push('  ' + this.paint('bad', `steps cut: ${prof.stepsError}`));
    return out;
  }

  stepText(s) {
    const el = (v) => `${num(v)} ms`;
    const err = (v) => (v && String(v) !== '0' ? this.paint('bad', `error ${this.stepError(v)}`) : '');
    const line = (...parts) => parts.filter(Boolean).join(' ');
    switch (s.StepType) {
      case 17: return line('method', this.text(TEXT.METHOD, s.Hash), el(s.Elapsed), s.Exception && this.paint('bad', `exception ${s.Exception}`));
      case 8: return line('dbc', this.text(TEXT.DB_URL, s.Hash), el(s.Elapsed), err(s.Error));
      case 18: {
        const db = this.text(TEXT.DB_URL, s.Dbc);
        return line('sql', db && `[${db}]`, this.text(TEXT.SQL, s.Hash), el(s.Elapsed), err(s.Error));
      }
      case 3: return line('fetch', `${num(s.Fetch)} rows`, this.text(TEXT.SQL, s.SqlHash), el(s.Elapsed));
      case 19: {
        const where = `${this.text(TEXT.HTTPC_HOST, s.Host)}${s.Port ? `:${s.Port}` : ''}${this.text(TEXT.HTTPC_URL, s.Url)}`;
        return line('http', where, el(s.Elapsed), s.Status && `status ${s.Status}`, err(s.Error));
      }
      case 7: return line('message', this.text(TEXT.MESSAGE, s.Hash), s.Desc && cut(s.Desc, 120), num(s.Time) && el(s.Time));
      case 5: return line('socket', `${ipText(s.IpAddr)}:${s.Port}`, el(s.Elapsed), err(s.Error));
      case 6: return line('active-stack', `seq ${s.Seq}`);
      case 15: return line('secure-message', this.text(TEXT.MESSAGE, s.Hash));
      default: return s.kind || `step ${s.StepType}`;
    }
  }

  // A step's error is a hash pair like the transaction's: the message text in its low 32 bits.
  stepError(v) {
    const e = BigInt(v);
    return this.text(TEXT.ERROR, Number(BigInt.asIntN(32, e)));
  }

  // ---- statistics

  statTable(p, at, what, rows) {
    if (p.recordsError) return [this.head('stats', `${at} ${what}: records not readable: ${p.recordsError}`, true)];
    const top = rows.sort((a, b) => b.total - a.total).slice(0, STATS_ROWS);
    const first = this.head('stats', `${at} ${what}: top ${top.length} of ${rows.length} by total time`);
    if (top.length === 0) return [first];
    const body = [['count', 'errors', 'total ms', 'mean ms', 'max ms', 'name']];
    for (const r of top) {
      const mean = r.count > 0 ? round(r.total / r.count, 1) : 0;
      body.push([r.count, r.errors, r.total, mean, r.max, r.name]);
    }
    return [first, ...table(body)];
  }

  serviceStats(p, at) {
    const rows = (p.records || []).map((r) => ({
      count: num(r.Count), errors: num(r.Error), total: num(r.TimeSum), max: num(r.TimeMax),
      name: this.text(TEXT.SERVICE, r.Hash),
    }));
    return this.statTable(p, at, 'services', rows);
  }

  sqlStats(p, at) {
    const rows = (p.records || []).map((r) => {
      const db = this.text(TEXT.DB_URL, r.Dbc);
      return {
        count: num(r.CountTotal), errors: num(r.CountError), total: num(r.TimeSum), max: num(r.TimeMax),
        name: `${db ? `[${db}] ` : ''}${cut(this.text(TEXT.SQL, r.Sql), 100)}`,
      };
    });
    return this.statTable(p, at, 'sql', rows);
  }

  httpcStats(p, at) {
    const rows = (p.records || []).map((r) => ({
      count: num(r.CountTotal), errors: num(r.CountError), total: num(r.TimeSum), max: num(r.TimeMax),
      name: `${this.text(TEXT.HTTPC_HOST, r.Host)}${r.Port ? `:${r.Port}` : ''}${this.text(TEXT.HTTPC_URL, r.Url)}`,
    }));
    return this.statTable(p, at, 'http calls', rows);
  }

  // The error statistics in one line: how many errors and the most frequent one.
  errorStatsLine(p, at) {
    const recs = (p.records || []).slice().sort((a, b) => num(b.Count) - num(a.Count));
    const total = recs.reduce((a, r) => a + num(r.Count), 0);
    let line = `${at} errors: ${total} in ${recs.length} kinds`;
    if (recs.length) {
      const r = recs[0];
      line += `, most: ${this.text(TEXT.ERROR, r.ClassHash)} ${cut(this.text(TEXT.ERROR, r.Msg), 80)} (${num(r.Count)})`;
    }
    return this.head('stats', line);
  }

  // ---- tag packs, parameters, the rest

  tagLine(p, at) {
    const data = pairs(p.Data);
    if (p.Category === 'php_shm') return this.head('php_shm', `${at}  ${cut(data)}`);
    return this.head('tags', `${at} ${p.Category}  ${cut(data)}`);
  }

  paramLine(p, at) {
    const table = p.table || {};
    if (num(p.Id) === 2 && num(p.Request) === 0) {
      const shown = [['type', 'tarvek.type'], ['version', 'tarvek.version'], ['pid', 'tarvek.pid'],
        ['host', 'tarvek.hostname'], ['ip', 'tarvek.ip']];
      const bits = shown.filter(([, k]) => plain(table[k]) !== '').map(([w, k]) => `${w} ${plain(table[k])}`);
      return this.head('boot', `${at}  ${bits.join('  ')}`);
    }
    return this.head('param', `${at} Id ${p.Id} Request ${p.Request} Response ${p.Response}  ${cut(pairs(table))}`);
  }

  otherLine(p, at) {
    const word = packWord(p.name);
    if (p.hex !== undefined) return this.head(word, `${at} (${p.hex.length / 2} bytes, not decoded${p.packdumpError ? ': ' + p.packdumpError : ''})`);
    if (p.error !== undefined) return this.head('pack', `${at} ${cut(p.error)}`, true);
    switch (p.name) {
      case 'LogSinkPack':
        return this.head('log', `${at} ${p.Category} ${cut(p.Content)}`);
      case 'TagLogPack':
        return this.head('taglog', `${at} ${p.Category} ${cut(pairs(p.Fields))}`);
      case 'OpenMxPack': {
        const recs = p.records || [];
        const show = recs.map((r) => `${r.Metric}${labelText(r.labels)}=${round(r.val, 3)}`).join(' ');
        return this.head('metrics', `${at} ${recs.length} samples  ${cut(show)}`);
      }
      case 'OpenMxHelpPack':
        return this.head('metrics-help', `${at} ${(p.records || []).map((r) => r.Metric).join(' ')}`);
      case 'EventPack':
        return this.head('event', `${at} level ${p.Level} ${p.Title}: ${cut(p.Message)}`, num(p.Level) >= 30);
      case 'ActiveStackPack':
        return this.head('active-stack', `${at} ${this.text(TEXT.SERVICE, p.Service)} ${num(p.Elapsed)} ms, ${(p.CallStack || []).length} lines`);
      case 'ErrorSnapPack1':
        return this.head('error-snap', `${at} seq ${p.Seq} ${(p.steps || []).length} steps`);
      case 'RealtimeUserPack':
        return this.head('users', `${at} ${(p.Logbits || '').length / 2} bytes of user bits`);
      case 'StatErrorPack':
        return this.errorStatsLine(p, at);
      case 'StatRemoteIpPack': {
        const ips = p.IpTable || [];
        return this.head('stats', `${at} remote addresses: ${ips.length}, ${ips.reduce((a, [, n]) => a + num(n), 0)} hits`);
      }
      case 'StatServicePack': case 'StatUserAgentPack':
        return this.head('stats', `${at} ${p.name}${p.RecordCount !== undefined ? ` ${p.RecordCount} records` : ''}`);
      case 'StatGeneralPack':
        return this.head('stats', `${at} general ${p.Id} ${Object.keys(p.columns || {}).length} columns`);
      default:
        return this.head(word, at);
    }
  }
}

// The word naming a pack kind: its name, lower case, without "Pack" and the layout digit.
function packWord(name) {
  const w = String(name || 'pack').replace(/Pack\d*$/, '').replace(/\d+$/, '');
  return (w || 'pack').toLowerCase();
}

function p95Text(fromHitMap, estimate) {
  if (fromHitMap === Infinity) return '>=80000 ms';
  if (fromHitMap !== null) return `<${fromHitMap} ms`;
  if (estimate === null || estimate === undefined) return '-';
  return `~${num(estimate)} ms`;
}

function ipText(hex) {
  if (!hex || hex.length !== 8) return hex || '?';
  return [0, 2, 4, 6].map((i) => parseInt(hex.slice(i, i + 2), 16)).join('.');
}

function labelText(labels) {
  if (!Array.isArray(labels) || labels.length === 0) return '';
  return `{${labels.map((l) => `${l.Key}=${l.Value}`).join(',')}}`;
}

function errorDetail(d) {
  if (d === undefined || d === null) return '';
  if (typeof d !== 'object') return String(d);
  if (d.message) return d.message;
  return JSON.stringify(d);
}

function createView(opts) {
  return new View(opts);
}

// Colour only for a terminal, and never when NO_COLOR is set.
function wantColour(stream, env = process.env) {
  return !!(stream && stream.isTTY) && env.NO_COLOR === undefined;
}

module.exports = { createView, View, wantColour, hitMapP95, hitMapTime };

#!/usr/bin/env node
'use strict';
// Command line of the collector simulator: see README.md for the options, the stdin commands and
// the output lines.

const fs = require('node:fs');
const readline = require('node:readline');
const { createCollector, toJson } = require('./collector_sim');
const { createView, wantColour } = require('./view');

const USAGE = `usage: main.js --accesskey KEY [options]
  --host ADDR          address to listen on (127.0.0.1)
  --port N             port to listen on, 0 for any free port (0)
  --accesskey KEY      the agent's access key (project code and secret key)
  --level N            cipher level: 0, 128, 192, 256, or any other value for no enciphering (128)
  --greeting TEXT      greeting expected in the key request (hello)
  --packdump PATH      packdump program for packs decoded elsewhere (env PACKDUMP)
  --delay MS           delay every reply by MS milliseconds (0)
  --clock-offset MS    add MS to the collector clock sent in time-sync replies (0)
  --refuse-key MODE    refuse key requests: close (no reply) or mismatch (reply for another object)
  --refuse-count N     how many key requests to refuse with --refuse-key (1)
  --drop-after N       drop the link once, after its Nth data frame
  --control JSON       ParamPack to send after the first key exchange ({"Id":..,"Request":..,"table":{..}})
  --view               print a readable view in place of the JSON lines
  --json-file PATH     also write the JSON lines to PATH (in either mode)
  --count-only         count data frames by pack type instead of decoding and printing them`;

function parseArgs(argv) {
  const opts = {};
  const take = (i, name) => {
    if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
    return argv[i + 1];
  };
  const number = (v, name) => {
    const n = Number(v);
    if (v === '' || !Number.isFinite(n)) throw new Error(`${name} needs a number, got ${v}`);
    return n;
  };
  let refuseMode = null;
  let refuseCount;
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    let eq = null;
    let name = a;
    if (a.startsWith('--') && a.includes('=')) {
      name = a.slice(0, a.indexOf('='));
      eq = a.slice(a.indexOf('=') + 1);
    }
    const value = () => {
      if (eq !== null) return eq;
      const v = take(i, name);
      i++;
      return v;
    };
    switch (name) {
      case '--host': opts.host = value(); break;
      case '--port': opts.port = number(value(), name); break;
      case '--accesskey': opts.accessKey = value(); break;
      case '--level': opts.level = number(value(), name); break;
      case '--greeting': opts.greeting = value(); break;
      case '--packdump': opts.packdump = value(); break;
      case '--delay': opts.delayMs = number(value(), name); break;
      case '--clock-offset': opts.clockOffsetMs = number(value(), name); break;
      case '--refuse-key': refuseMode = value(); break;
      case '--refuse-count': refuseCount = number(value(), name); break;
      case '--drop-after': opts.dropAfter = number(value(), name); break;
      case '--control': opts.control = JSON.parse(value()); break;
      case '--view': opts.view = true; break;
      case '--json-file': opts.jsonFile = value(); break;
      case '--count-only': opts.countOnly = true; break;
      case '-h': case '--help': opts.help = true; break;
      default: throw new Error(`unknown option ${a}`);
    }
  }
  if (refuseMode !== null) opts.refuseKey = { mode: refuseMode, count: refuseCount };
  else if (refuseCount !== undefined) throw new Error('--refuse-count needs --refuse-key');
  return opts;
}

// The output of every object: its JSON line on stdout, or with --view the view's lines; with
// --json-file the JSON line also goes to that file (written at once, so that a reader of the file
// finds the first line as soon as the port is known).
function makePrinter(opts) {
  const fd = opts.jsonFile ? fs.openSync(opts.jsonFile, 'w') : null;
  const view = opts.view ? createView({ color: wantColour(process.stdout) }) : null;
  return (obj) => {
    const line = toJson(obj);
    if (fd !== null) fs.writeSync(fd, line + '\n');
    if (!view) {
      process.stdout.write(line + '\n');
      return;
    }
    let out;
    try {
      out = view.lines(JSON.parse(line));
    } catch (e) {
      out = [`view-error ${e.message}: ${line.slice(0, 200)}`];
    }
    if (out.length) process.stdout.write(out.join('\n') + '\n');
  };
}

async function main() {
  let opts;
  let sim;
  let print;
  try {
    opts = parseArgs(process.argv.slice(2));
    if (opts.help) {
      process.stdout.write(USAGE + '\n');
      return;
    }
    sim = createCollector(opts);
    print = makePrinter(opts);
  } catch (e) {
    process.stderr.write(`${e.message}\n${USAGE}\n`);
    process.exitCode = 2;
    return;
  }
  sim.events.on('line', print);
  let port;
  try {
    port = await sim.start();
  } catch (e) {
    process.stderr.write(`cannot listen: ${e.message}\n`);
    process.exitCode = 1;
    return;
  }
  print({ listening: port });

  // Commands come one JSON object per line; each is acknowledged (or reported as an error) so that
  // a driver knows it took effect before it goes on. The end of stdin does not stop the collector.
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    let cmd;
    try {
      cmd = JSON.parse(line);
      sim.command(cmd);
      print({ event: 'ack', cmd: cmd.cmd });
    } catch (e) {
      print({ event: 'error', reason: 'command', detail: e.message, line });
    }
  });
  const quit = () => {
    rl.close();
    sim.stop().then(() => process.exit(0));
  };
  process.on('SIGINT', quit);
  process.on('SIGTERM', quit);
}

main();

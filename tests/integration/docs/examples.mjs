// Runs the examples of the script guide through the dry run of wsdriver-script and checks
// that the guide still shows what the tests run.
//
//   node examples.mjs --guide docs/scripts.md --golden DIR --tool PATH --work DIR [NAME...]
//       runs the named examples (all without names); each report must equal DIR/NAME.txt
//   ... --check      checks the guide against its files and reports, without running anything
//   ... --update     writes the reports of the named (or all) examples to DIR instead
//
// Markers in the guide, each on the line before a fenced block:
//   <!-- example: NAME kind=KIND [table=T] [frames=F] [command=C] [device=D] [runs=N]
//                 [timeout=DUR] [file=F] -->
//       a runnable ```js block. KIND says how it runs:
//         parse       the table's parse handler, on the frames of F
//         command     the table's command handler, on the command content C (device D)
//         connection  a connection handler, called with true and then false
//         timer       a timer script, called N times (default 1) with the table's device ids
//         snippet     statements run inside a handler, N times (default 1)
//       T, F and C are files under docs/examples/ (T defaults to meters.json); file=F says
//       the block is the text of docs/examples/F (which the example tables use).
//   <!-- file: PATH -->     the block is the text of PATH (relative to the guide)
//   <!-- report: NAME -->   every line of the block appears, in order, in NAME's report
// Every ```js block must be an example, so that no script in the guide goes unchecked.
//
// The dry run runs parse and command handlers only, so connection, timer and snippet
// examples run inside a small parse handler that calls them once per frame and returns
// []; their reports therefore end every frame with the warning on an empty result.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const KINDS = ['parse', 'command', 'connection', 'timer', 'snippet'];
const ATTRS = ['kind', 'table', 'frames', 'command', 'device', 'runs', 'timeout', 'file'];

function parseArgs(argv) {
  const o = { names: [], check: false, update: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--guide') o.guide = value();
    else if (a === '--golden') o.golden = value();
    else if (a === '--tool') o.tool = value();
    else if (a === '--work') o.work = value();
    else if (a === '--check') o.check = true;
    else if (a === '--update') o.update = true;
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else o.names.push(a);
  }
  if (!o.guide || !o.golden) throw new Error('--guide and --golden are required');
  if (!o.check && (!o.tool || !o.work)) throw new Error('--tool and --work are required to run examples');
  return o;
}

// The guide's markers with their blocks, and its ```js blocks without a marker.
function readGuide(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  const marked = [];
  const problems = [];
  let pending = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const m = /^<!--\s*(example|file|report):\s*(\S+)(.*?)\s*-->\s*$/.exec(line);
    if (m) {
      if (pending) problems.push(`line ${pending.line}: marker not followed by a fenced block`);
      const attrs = {};
      for (const kv of m[3].trim().split(/\s+/).filter(Boolean)) {
        const eq = kv.indexOf('=');
        if (eq <= 0) problems.push(`line ${i + 1}: bad attribute ${kv}`);
        else attrs[kv.slice(0, eq)] = kv.slice(eq + 1);
      }
      pending = { type: m[1], name: m[2], attrs, line: i + 1 };
      continue;
    }
    const fence = /^```(\S*)\s*$/.exec(line);
    if (fence) {
      let end = i + 1;
      while (end < lines.length && !/^```\s*$/.test(lines[end])) end++;
      if (end >= lines.length) {
        problems.push(`line ${i + 1}: fenced block not closed`);
        break;
      }
      const text = lines.slice(i + 1, end).join('\n') + '\n';
      if (pending) {
        marked.push({ ...pending, lang: fence[1], text });
      } else if (fence[1] === 'js' || fence[1] === 'javascript') {
        problems.push(`line ${i + 1}: a js block without an example marker is not checked`);
      }
      pending = null;
      i = end;
      continue;
    }
    if (pending && line.trim() !== '') {
      problems.push(`line ${pending.line}: marker not followed by a fenced block`);
      pending = null;
    }
  }
  if (pending) problems.push(`line ${pending.line}: marker not followed by a fenced block`);
  return { marked, problems };
}

function examplesOf(guide) {
  return guide.marked.filter((b) => b.type === 'example');
}

// "@file:NAME" strings of an example table stand for the text of NAME beside it, as the
// tool reads them.
function expandFiles(value, dir) {
  if (typeof value === 'string' && value.startsWith('@file:'))
    return fs.readFileSync(path.join(dir, value.slice(6)), 'utf8');
  if (Array.isArray(value)) return value.map((v) => expandFiles(v, dir));
  if (value && typeof value === 'object')
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, expandFiles(v, dir)]));
  return value;
}

// The parse handler that calls a connection or timer handler with each frame's JSON.
function callHandler(code) {
  return `var __example = (function () {\n${code}return handler;\n})();\n` +
    'function handler(client, data) {\n  __example(client, JSON.parse(data.toString()));\n  return [];\n}\n';
}

function snippetHandler(code) {
  return `function handler(client, data) {\n${code}return [];\n}\n`;
}

function deviceIds(table) {
  const ids = [];
  for (const d of table.devices || []) {
    const settings = (d.device && d.device.settings) || {};
    const key = Object.keys(settings).find((k) => k.toLowerCase() === 'customid');
    const id = key ? String(settings[key]).trim() : '';
    if (id) ids.push(id);
  }
  return ids;
}

// Writes the example's table and frames under work/NAME; returns the tool's arguments.
function prepare(ex, examplesDir, workDir) {
  const a = ex.attrs;
  const dir = path.join(workDir, ex.name);
  fs.mkdirSync(dir, { recursive: true });
  const table = expandFiles(JSON.parse(fs.readFileSync(path.join(examplesDir, a.table || 'meters.json'), 'utf8')),
    examplesDir);
  const settings = table.device.settings;
  const runs = Number(a.runs || 1);
  let frames = [];
  switch (a.kind) {
    case 'parse':
      settings.parseHandler = ex.text;
      break;
    case 'command':
      settings.commandHandler = ex.text;
      break;
    case 'connection':
      settings.parseHandler = callHandler(ex.text);
      frames = ['true', 'false'];
      break;
    case 'timer':
      settings.parseHandler = callHandler(ex.text);
      for (let i = 0; i < runs; i++) frames.push(JSON.stringify(deviceIds(table)));
      break;
    case 'snippet':
      settings.parseHandler = snippetHandler(ex.text);
      for (let i = 1; i <= runs; i++) frames.push(String(i));
      break;
  }
  const tablePath = path.join(dir, 'table.json');
  fs.writeFileSync(tablePath, JSON.stringify(table, null, 2) + '\n');
  const args = ['--table', tablePath];
  if (a.frames) {
    args.push('--frames', path.join(examplesDir, a.frames));
  } else if (frames.length) {
    const framesPath = path.join(dir, 'frames');
    fs.writeFileSync(framesPath, frames.join('\n') + '\n');
    args.push('--frames', framesPath);
  }
  if (a.command) args.push('--command', path.join(examplesDir, a.command));
  if (a.device) args.push('--device', a.device);
  if (a.timeout) args.push('--timeout', a.timeout);
  return args;
}

function firstDifference(expected, actual) {
  const e = expected.split('\n');
  const g = actual.split('\n');
  for (let i = 0; i < Math.max(e.length, g.length); i++) {
    if (e[i] !== g[i])
      return `first difference at line ${i + 1}:\n  expected: ${e[i] ?? '(end)'}\n  actual:   ${g[i] ?? '(end)'}`;
  }
  return 'no difference in the text';
}

// console.log and console.info print to standard output ahead of the report.
function reportOf(stdout) {
  return stdout.split('\n').filter((l) => !/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /.test(l)).join('\n');
}

function run(ex, o, examplesDir) {
  const golden = path.join(o.golden, `${ex.name}.txt`);
  const args = prepare(ex, examplesDir, o.work);
  if (o.update) {
    const r = spawnSync(o.tool, args, { encoding: 'utf8', timeout: 120000 });
    if (r.status !== 0) return `${ex.name}: the dry run failed (status ${r.status}): ${r.stderr}`;
    fs.writeFileSync(golden, reportOf(r.stdout));
    console.log(`${ex.name}: wrote ${golden}`);
    return null;
  }
  if (!fs.existsSync(golden)) return `${ex.name}: no report ${golden} (run with --update, then review it)`;
  const r = spawnSync(o.tool, [...args, '--expect', golden], { encoding: 'utf8', timeout: 120000 });
  if (r.status === 0) {
    console.log(`${ex.name}: ok`);
    return null;
  }
  const expected = fs.readFileSync(golden, 'utf8');
  return `${ex.name}: ${o.tool} ${args.join(' ')} --expect ${golden} exited ${r.status}\n` +
    `${r.stderr}${firstDifference(expected, reportOf(r.stdout))}`;
}

// Lines of excerpt appear in text, in order.
function inOrder(excerpt, text) {
  const lines = text.split('\n');
  let at = 0;
  for (const want of excerpt.replace(/\n$/, '').split('\n')) {
    while (at < lines.length && lines[at] !== want) at++;
    if (at >= lines.length) return want;
    at++;
  }
  return null;
}

function check(guide, o, guideDir, examplesDir) {
  const problems = [...guide.problems];
  const names = new Set();
  for (const ex of examplesOf(guide)) {
    const a = ex.attrs;
    if (names.has(ex.name)) problems.push(`line ${ex.line}: example ${ex.name} appears twice`);
    names.add(ex.name);
    if (ex.lang !== 'js') problems.push(`line ${ex.line}: example ${ex.name} is not a js block`);
    for (const k of Object.keys(a)) if (!ATTRS.includes(k)) problems.push(`line ${ex.line}: unknown attribute ${k}`);
    if (!KINDS.includes(a.kind)) problems.push(`line ${ex.line}: ${ex.name} has no known kind`);
    for (const k of ['table', 'frames', 'command', 'file']) {
      if (a[k] && !fs.existsSync(path.join(examplesDir, a[k])))
        problems.push(`line ${ex.line}: ${ex.name}: no file docs/examples/${a[k]}`);
    }
    if (a.kind === 'parse' && !a.frames) problems.push(`line ${ex.line}: parse example ${ex.name} needs frames=`);
    if (a.kind === 'command' && !a.command) problems.push(`line ${ex.line}: command example ${ex.name} needs command=`);
    if (a.file && fs.existsSync(path.join(examplesDir, a.file)) &&
        fs.readFileSync(path.join(examplesDir, a.file), 'utf8') !== ex.text)
      problems.push(`line ${ex.line}: ${ex.name} differs from docs/examples/${a.file}`);
    if (!fs.existsSync(path.join(o.golden, `${ex.name}.txt`)))
      problems.push(`line ${ex.line}: ${ex.name} has no report in ${o.golden}`);
  }
  for (const f of fs.readdirSync(o.golden)) {
    if (f.endsWith('.txt') && !names.has(f.slice(0, -4))) problems.push(`${o.golden}/${f} belongs to no example`);
  }
  for (const b of guide.marked) {
    if (b.type === 'file') {
      const p = path.join(guideDir, b.name);
      if (!fs.existsSync(p)) problems.push(`line ${b.line}: no file ${b.name}`);
      else if (fs.readFileSync(p, 'utf8') !== b.text) problems.push(`line ${b.line}: the block differs from ${b.name}`);
    } else if (b.type === 'report') {
      const p = path.join(o.golden, `${b.name}.txt`);
      if (!names.has(b.name) || !fs.existsSync(p)) {
        problems.push(`line ${b.line}: no report of an example ${b.name}`);
      } else {
        const missing = inOrder(b.text, fs.readFileSync(p, 'utf8'));
        if (missing !== null) problems.push(`line ${b.line}: not in ${b.name}'s report (in this order): ${missing}`);
      }
    }
  }
  return problems;
}

function main() {
  const o = parseArgs(process.argv.slice(2));
  const guide = readGuide(o.guide);
  const guideDir = path.dirname(o.guide);
  const examplesDir = path.join(guideDir, 'examples');
  if (o.check) {
    const problems = check(guide, o, guideDir, examplesDir);
    for (const p of problems) console.error(`${o.guide}: ${p}`);
    if (problems.length) process.exit(1);
    console.log(`${o.guide}: ${examplesOf(guide).length} examples, files and reports match`);
    return;
  }
  let chosen = examplesOf(guide);
  if (o.names.length) {
    for (const n of o.names) if (!chosen.some((ex) => ex.name === n)) throw new Error(`no example ${n} in ${o.guide}`);
    chosen = chosen.filter((ex) => o.names.includes(ex.name));
  }
  if (!chosen.length) throw new Error(`no examples in ${o.guide}`);
  fs.mkdirSync(o.work, { recursive: true });
  const failures = chosen.map((ex) => run(ex, o, examplesDir)).filter((f) => f !== null);
  for (const f of failures) console.error(f);
  if (failures.length) process.exit(1);
}

try {
  main();
} catch (e) {
  console.error(`examples: ${e.message}`);
  process.exit(2);
}

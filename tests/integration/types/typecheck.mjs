// Type-checks handler scripts against js/types/wsdriver.d.ts with the TypeScript compiler,
// the way an editor does with the jsconfig.json of docs/scripts.md:
//   - the demo's scripts (demo/*.js, their kinds taken from demo/instance.json),
//   - every example of the script guide (snippets wrapped in a parse handler),
//   - and scripts with known mistakes, each of which must be reported.
//
//   node typecheck.mjs --root REPO
//
// A handler without a @type annotation gets the one for its kind, as a user would write.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const args = process.argv.slice(2);
const root = path.resolve(args[args.indexOf('--root') + 1] || '.');
const require = createRequire(path.join(root, 'js', 'package.json'));
const ts = require('typescript');

const TYPES = { parse: 'ParseHandler', connection: 'ConnectionHandler', command: 'CommandHandler', timer: 'TimerHandler' };

function annotate(code, kind) {
  if (kind === 'snippet') return `/** @type {WsDriver.ParseHandler} */\nfunction handler(client, data) {\n${code}return [];\n}\n`;
  if (/@type\s*\{WsDriver\./.test(code)) return code;
  if (!/^function handler\(/m.test(code)) throw new Error('no top-level function handler');
  return code.replace(/^function handler\(/m, `/** @type {WsDriver.${TYPES[kind]}} */\nfunction handler(`);
}

const sources = [];  // {name, code, expect: the diagnostic a mistake must raise}
// Guide examples that misuse an API on purpose, to show what the driver does: the
// diagnostics they must raise, and no others.
const onPurpose = { send: 2345 };

// The demo: kinds from the instance configuration's "@file:NAME" references.
const instance = JSON.parse(fs.readFileSync(path.join(root, 'demo', 'instance.json'), 'utf8'));
const demoKinds = new Map();
for (const t of instance.tables) {
  const s = t.device.settings;
  const ref = (v, kind) => {
    if (typeof v === 'string' && v.startsWith('@file:')) demoKinds.set(v.slice(6), kind);
  };
  ref(s.parseHandler, 'parse');
  ref(s.connectionHandler, 'connection');
  ref(s.commandHandler, 'command');
  for (const timer of s.timers || []) ref(timer.script, 'timer');
}
for (const f of fs.readdirSync(path.join(root, 'demo')).filter((f) => f.endsWith('.js')).sort()) {
  const kind = demoKinds.get(f);
  if (!kind) throw new Error(`demo/${f}: not referenced by demo/instance.json, so its kind is unknown`);
  sources.push({ name: `demo/${f}`, code: annotate(fs.readFileSync(path.join(root, 'demo', f), 'utf8'), kind) });
}

// The guide's examples.
const lines = fs.readFileSync(path.join(root, 'docs', 'scripts.md'), 'utf8').split('\n');
for (let i = 0; i < lines.length; i++) {
  const m = /^<!--\s*example:\s*(\S+)(.*?)\s*-->\s*$/.exec(lines[i]);
  if (!m) continue;
  const kind = (/\bkind=(\S+)/.exec(m[2]) || [])[1];
  let start = i + 1;
  while (!/^```/.test(lines[start])) start++;
  let end = start + 1;
  while (!/^```\s*$/.test(lines[end])) end++;
  sources.push({ name: `docs/scripts.md#${m[1]}`, code: annotate(lines.slice(start + 1, end).join('\n') + '\n', kind),
    expect: onPurpose[m[1]], only: m[1] in onPurpose });
  i = end;
}
const checked = sources.length;

// Mistakes the declarations must catch: [name, kind, code, expected diagnostic].
const mistakes = [
  ['parse returns an object', 'parse', 'function handler(client, data) {\n  return {"id": "m", "values": {}};\n}\n', 2322],
  ['parse result id is a number', 'parse', 'function handler(client, data) {\n  return [{"id": 1, "values": {"v": 1}}];\n}\n', 2322],
  ['misspelt Buffer method', 'parse', 'function handler(client, data) {\n  data.readUint16Be(0);\n  return [];\n}\n', 2551],
  ['send of a bare string', 'timer', 'function handler(client, ids) {\n  client.send("ping");\n}\n', 2345],
  ['crc without its polynomial', 'parse', 'function handler(client, data) {\n  crc.checksum32(data);\n  return [];\n}\n', 2554],
  ['logger method in lower case', 'connection', 'function handler(client, up) {\n  logger.info("up");\n}\n', 2551],
  ['command returns text', 'command', 'function handler(client, serialNo, table, deviceId, command) {\n  return "on";\n}\n', 2322],
  ['command op value is text', 'command', 'function handler(client, serialNo, table, deviceId, command) {\n  return Buffer.from([command.ops[0].value * 1, command.ops[0].value.toFixed(1)]);\n}\n', 2551],
  ['apilib sleep in seconds', 'connection', 'function handler(client, up) {\n  apilib.Sleep(1);\n}\n', 2339],
];
for (const [name, kind, code, code_] of mistakes) sources.push({ name: `mistake: ${name}`, code: annotate(code, kind), expect: code_ });

const dts = path.join(root, 'js', 'types', 'wsdriver.d.ts');
const files = new Map(sources.map((s, i) => [`/virtual/script${i}.js`, s]));
const options = {
  allowJs: true,
  checkJs: true,
  noEmit: true,
  target: ts.ScriptTarget.ES2020,
  lib: ['lib.es2020.d.ts'],
  moduleDetection: ts.ModuleDetectionKind.Force,  // each script has globals of its own
  types: [],
};
const host = ts.createCompilerHost(options);
const readFile = host.readFile.bind(host);
const fileExists = host.fileExists.bind(host);
host.readFile = (f) => (files.has(f) ? files.get(f).code : readFile(f));
host.fileExists = (f) => files.has(f) || fileExists(f);
const getSourceFile = host.getSourceFile.bind(host);
host.getSourceFile = (f, lang, ...rest) =>
  files.has(f) ? ts.createSourceFile(f, files.get(f).code, lang, true, ts.ScriptKind.JS) : getSourceFile(f, lang, ...rest);
const program = ts.createProgram([dts, ...files.keys()], options, host);

const byFile = new Map();
const general = [];
for (const d of ts.getPreEmitDiagnostics(program)) {
  if (!d.file || !files.has(d.file.fileName)) {
    general.push(ts.flattenDiagnosticMessageText(d.messageText, '\n'));
    continue;
  }
  if (!byFile.has(d.file.fileName)) byFile.set(d.file.fileName, []);
  const { line } = d.file.getLineAndCharacterOfPosition(d.start);
  byFile.get(d.file.fileName).push({ code: d.code, text: `line ${line + 1}: TS${d.code} ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}` });
}

let failed = 0;
for (const g of general) {
  console.log(`FAIL declarations: ${g}`);
  failed++;
}
for (const [file, s] of files) {
  const found = byFile.get(file) || [];
  if (s.expect === undefined) {
    if (found.length) {
      failed++;
      console.log(`FAIL ${s.name}:\n  ${found.map((f) => f.text).join('\n  ')}\n--- as checked:\n${s.code}`);
    }
  } else if (!found.some((f) => f.code === s.expect) || (s.only && found.some((f) => f.code !== s.expect))) {
    failed++;
    console.log(`FAIL ${s.name}: expected TS${s.expect}, got ${found.length ? found.map((f) => f.text).join('; ') : 'nothing'}`);
  }
}
console.log(`${checked} scripts type-checked, ${mistakes.length} mistakes caught; ${failed} failure(s)`);
process.exit(failed ? 1 : 0);

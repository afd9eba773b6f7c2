// Bundles each preloaded script library into one self-contained script whose completion
// value is the library's exports, and writes a C++ source that embeds the bundles into the
// executable. The runtime's prelude defines the library globals from those values.
//
//   node build.mjs OUT_DIR
//
// Outputs OUT_DIR/packages/<name>.js and OUT_DIR/packages_data.cpp. Files are rewritten
// only when their content changes, so the C++ side rebuilds only on real changes.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] || join(here, 'dist'));

// Table order matters: it is the order the runtime documents and registers them in. global
// is the name the prelude gives the library.
const libraries = [
  { name: 'bcd', entry: 'src/bcd.js', global: 'bcd' },
  { name: 'buffer', entry: 'node_modules/buffer/index.js', global: 'Buffer' },
  { name: 'lodash', entry: 'node_modules/lodash/lodash.js', global: 'lodash' },
  { name: 'crypto-js', entry: 'node_modules/crypto-js/index.js', global: 'cryptoJs' },
  { name: 'moment', entry: 'node_modules/moment/moment.js', global: 'moment' },
  { name: 'xml-js', entry: 'node_modules/xml-js/lib/index.js', global: 'xmlJs' },
  { name: 'formulajs', entry: 'node_modules/@formulajs/formulajs/lib/cjs/index.cjs', global: 'formulajsformulajs' },
  { name: 'iconv-lite', entry: 'node_modules/iconv-lite/lib/index.js', global: 'iconvLite' },
];
// The runtime's own script-side code, evaluated in every runtime.
const internal = [{ name: 'prelude', file: 'src/prelude.js' }];

// Node built-ins the libraries reach for: no secure random source, no streams.
const nodeShims = {
  name: 'node-shims',
  setup(b) {
    b.onResolve({ filter: /^(crypto|stream)$/ }, () => ({ path: join(here, 'shims/empty.js') }));
    b.onResolve({ filter: /^string_decoder\/?$/ }, () => ({ path: join(here, 'shims/string_decoder.js') }));
  },
};

// Buffer decodes UTF-8 a byte at a time in script: a third of a typical parse handler's
// time. Well-formed text is decoded by the host instead (the prelude hands the library its
// decoder); anything else still goes through the library's own decoder, with its
// replacement characters.
const hostUtf8 = {
  name: 'host-utf8',
  setup(b) {
    b.onLoad({ filter: /[\\/]node_modules[\\/]buffer[\\/]index\.js$/ }, (args) => {
      const text = readFileSync(args.path, 'utf8');
      const head = 'function utf8Slice (buf, start, end) {\n';
      if (text.split(head).length !== 2) {
        console.error(`bundle: ${args.path}: expected one "${head.trim()}"`);
        process.exit(1);
      }
      const fast =
        '  if (hostUtf8Slice !== null) {\n' +
        '    const text = hostUtf8Slice(buf, start, Math.min(buf.length, end))\n' +
        '    if (text !== undefined) return text\n' +
        '  }\n';
      const hook = '\nlet hostUtf8Slice = null\nexports.useHostUtf8Slice = function (f) { hostUtf8Slice = f }\n';
      return { contents: text.replace(head, head + fast) + hook, loader: 'js' };
    });
  },
};

// The bundler names the IIFE's value; the declaration is cut out again below, so that a
// bundle defines no global and only the prelude decides what the library's globals hold.
const exportsName = '__libraryExports';
const exportsDeclaration = `var ${exportsName} = `;

function writeIfChanged(path, data) {
  if (existsSync(path) && readFileSync(path).equals(Buffer.from(data))) return;
  writeFileSync(path, data);
}

mkdirSync(join(outDir, 'packages'), { recursive: true });
const files = [];
for (const lib of libraries) {
  const entry = join(here, lib.entry);
  if (!existsSync(entry)) {
    console.error(`bundle: ${lib.entry} is missing; run scripts/install.sh (npm ci in js/)`);
    process.exit(1);
  }
  const res = await build({
    entryPoints: [entry],
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: 'es2020',
    globalName: exportsName,
    // The bundler renames functions and classes that would shadow other names in the
    // bundle (the Buffer class became "Buffer2", lodash's parseInt "parseInt2"); keep
    // the names the libraries gave them, as scripts see them through .name.
    keepNames: true,
    drop: ['console', 'debugger'],
    legalComments: 'none',
    charset: 'utf8',
    write: false,
    logLevel: 'error',
    plugins: [nodeShims, hostUtf8],
  });
  let text = res.outputFiles[0].text;
  const at = text.indexOf(exportsDeclaration);
  if (at < 0 || text.indexOf(exportsDeclaration, at + 1) >= 0) {
    console.error(`bundle: ${lib.name}: expected one "${exportsDeclaration}" in the bundle`);
    process.exit(1);
  }
  text = text.slice(0, at) + text.slice(at + exportsDeclaration.length);
  const path = join(outDir, 'packages', `${lib.name}.js`);
  writeIfChanged(path, text);
  files.push({ symbol: lib.name.replace(/[^a-z0-9]/gi, '_'), path, name: `packages/${lib.name}.js`, global: lib.global, text });
}
for (const f of internal) {
  const text = readFileSync(join(here, f.file), 'utf8');
  const path = join(outDir, 'packages', `${f.name}.js`);
  writeIfChanged(path, text);
  files.push({ symbol: f.name, path, name: `packages/${f.name}.js`, global: '', text });
}

// The bundles go in with .incbin; the content hash keeps compiler caches honest.
const esc = (s) => s.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
let cpp = '// Generated by js/build.mjs. Do not edit.\n#include "script/packages.h"\n\n';
for (const f of files) {
  const hash = createHash('sha256').update(f.text).digest('hex');
  cpp += `// ${f.name} sha256 ${hash}\n`;
  cpp += `asm(".section .rodata\\n.balign 16\\n.global wsd_pkg_${f.symbol}\\nwsd_pkg_${f.symbol}:\\n.incbin \\"${esc(esc(f.path))}\\"\\n.global wsd_pkg_${f.symbol}_end\\nwsd_pkg_${f.symbol}_end:\\n.byte 0\\n.previous\\n");\n`;
}
cpp += '\nextern "C" {\n';
for (const f of files) cpp += `extern const char wsd_pkg_${f.symbol}[];\nextern const char wsd_pkg_${f.symbol}_end[];\n`;
cpp += '}\n\nnamespace script::packages {\n\nconst std::vector<Package>& All() {\n  static const std::vector<Package> all = {\n';
for (const f of files) {
  cpp += `      {"${f.name}", "${f.global}", std::string_view(wsd_pkg_${f.symbol}, static_cast<size_t>(wsd_pkg_${f.symbol}_end - wsd_pkg_${f.symbol}))},\n`;
}
cpp += '  };\n  return all;\n}\n\n}  // namespace script::packages\n';
writeIfChanged(join(outDir, 'packages_data.cpp'), cpp);

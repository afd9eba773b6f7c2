// Evaluated in a runtime when its scripts first look up require or console. The completion
// value is a function that receives the host's private helpers and installs require,
// console and their built-in modules; the helpers themselves never become globals.
(function (host) {
  'use strict';
  var global = this;

  function inspect(value, depth, seen) {
    if (depth === undefined) depth = 2;
    seen = seen || [];
    switch (typeof value) {
      case 'string':
        return seen.length ? JSON.stringify(value) : value;
      case 'function':
        return '[Function: ' + (value.name || '(anonymous)') + ']';
      case 'symbol':
      case 'bigint':
        return String(value) + (typeof value === 'bigint' ? 'n' : '');
      case 'object':
        if (value === null) return 'null';
        break;
      default:
        return Object.is(value, -0) ? '-0' : String(value);
    }
    if (seen.indexOf(value) >= 0) return '[Circular]';
    if (value instanceof Error) return value.stack ? String(value) + '\n' + value.stack : String(value);
    if (value instanceof Date) return isNaN(value) ? 'Invalid Date' : value.toISOString();
    if (value instanceof RegExp) return String(value);
    var isBuf = value && value._isBuffer === true && typeof value.length === 'number';
    if (isBuf) {
      var hex = [];
      for (var b = 0; b < value.length && b < 50; b++) hex.push((value[b] < 16 ? '0' : '') + value[b].toString(16));
      return '<Buffer' + (hex.length ? ' ' + hex.join(' ') : '') + (value.length > 50 ? ' ... ' + (value.length - 50) + ' more bytes' : '') + '>';
    }
    if (depth < 0) return Array.isArray(value) ? '[Array]' : '[Object]';
    seen.push(value);
    var parts = [];
    var out;
    if (Array.isArray(value) || ArrayBuffer.isView(value)) {
      for (var i = 0; i < value.length && i < 100; i++) parts.push(inspect(value[i], depth - 1, seen));
      if (value.length > 100) parts.push('... ' + (value.length - 100) + ' more items');
      out = parts.length ? '[ ' + parts.join(', ') + ' ]' : '[]';
    } else {
      var keys = Object.keys(value);
      for (var k = 0; k < keys.length; k++) {
        var key = /^[A-Za-z_$][\w$]*$/.test(keys[k]) ? keys[k] : JSON.stringify(keys[k]);
        parts.push(key + ': ' + inspect(value[keys[k]], depth - 1, seen));
      }
      out = parts.length ? '{ ' + parts.join(', ') + ' }' : '{}';
    }
    seen.pop();
    return out;
  }

  // util.format: %s %d %i %f %j %o %O %c %%, the remaining arguments appended.
  function format(f) {
    var args = arguments;
    var i = 1;
    var out = '';
    if (typeof f !== 'string') {
      i = 0;
    } else {
      out = f.replace(/%[sdifjoOc%]/g, function (m) {
        if (m === '%%') return '%';
        if (i >= args.length) return m;
        var a = args[i++];
        switch (m) {
          case '%s': return typeof a === 'string' ? a : typeof a === 'object' && a !== null ? inspect(a, 1) : String(a);
          case '%d': return typeof a === 'object' && a !== null ? 'NaN' : String(Number(a));
          case '%i': return String(parseInt(a, 10));
          case '%f': return String(parseFloat(a));
          case '%j': try { return JSON.stringify(a); } catch (e) { return '[Circular]'; }
          case '%c': return '';
          default: return inspect(a, 4);
        }
      });
    }
    for (; i < args.length; i++) {
      var a = args[i];
      out += (out.length || i > 0 ? ' ' : '') + (typeof a === 'string' ? a : inspect(a));
    }
    return out;
  }

  var util = { format: format, inspect: inspect };

  var console = {
    log: function () { host.print(format.apply(null, arguments)); },
    info: function () { host.print(format.apply(null, arguments)); },
    debug: function () { host.print(format.apply(null, arguments)); },
    warn: function () { host.plain(format.apply(null, arguments)); },
    error: function () { host.plain(format.apply(null, arguments)); },
  };

  // CommonJS modules, resolved Node-style inside the script directory, which the host
  // holds to: nothing outside it (links followed) is looked at, and only .js and .json
  // files load. Modules are cached per runtime by path.
  var builtins = { console: console, util: util };
  var cache = Object.create(null);
  var root = host.root();

  function join(dir, rel) {
    var parts = (rel.charAt(0) === '/' ? rel : dir + '/' + rel).split('/');
    var out = [];
    for (var i = 0; i < parts.length; i++) {
      if (parts[i] === '' || parts[i] === '.') continue;
      if (parts[i] === '..') out.pop();
      else out.push(parts[i]);
    }
    return '/' + out.join('/');
  }
  function dirOf(path) {
    var i = path.lastIndexOf('/');
    return i <= 0 ? '/' : path.slice(0, i);
  }
  function loadable(path) {
    return /\.js(on)?$/.test(path);
  }
  // The kind of what is at path (0: nothing, 1: a file, 2: a directory); why keeps the
  // first path that led out of the script directory or was no script file.
  function kind(path, why) {
    var k = host.stat(path);
    if (k < 0 && !why.outside) why.outside = path;
    return k < 0 ? 0 : k;
  }
  function asFile(path, why) {
    if (kind(path, why) === 1) {
      if (loadable(path)) return path;
      if (!why.other) why.other = path;
    }
    if (kind(path + '.js', why) === 1) return path + '.js';
    if (kind(path + '.json', why) === 1) return path + '.json';
    return null;
  }
  function asDirectory(path, why) {
    if (kind(path, why) !== 2) return null;
    var pkg = path + '/package.json';
    if (host.stat(pkg) === 1) {
      var main;
      try { main = JSON.parse(host.readFile(pkg)).main; } catch (e) { main = undefined; }
      if (typeof main === 'string' && main) {
        var m = join(path, main);
        var found = asFile(m, why) || asFile(m + '/index', why);
        if (found) return found;
      }
    }
    return asFile(path + '/index', why);
  }
  function resolve(name, dir, why) {
    if (/^(\.{0,2}\/|\.{1,2}$)/.test(name)) {
      var p = join(dir, name);
      return asFile(p, why) || asDirectory(p, why);
    }
    // node_modules folders from the requiring file's up to the script directory's.
    for (var d = dir; root === '/' || d === root || d.indexOf(root + '/') === 0; d = dirOf(d)) {
      if (!/\/node_modules$/.test(d)) {
        var q = join(d, 'node_modules/' + name);
        var hit = asFile(q, why) || asDirectory(q, why);
        if (hit) return hit;
      }
      if (d === root || d === '/') break;
    }
    return null;
  }
  function load(path) {
    if (cache[path]) return cache[path].exports;
    var module = { id: path, filename: path, loaded: false, exports: {} };
    cache[path] = module;
    try {
      var text = host.readFile(path);
      if (text === null) throw new Error("Cannot read module '" + path + "'");
      if (/\.json$/.test(path)) {
        module.exports = JSON.parse(text);
      } else {
        var fn = host.compile(text, path);
        fn.call(module.exports, module.exports, makeRequire(dirOf(path)), module, path, dirOf(path));
      }
    } catch (e) {
      delete cache[path];
      throw e;
    }
    module.loaded = true;
    return module.exports;
  }
  function makeRequire(dir) {
    return function require(name) {
      name = String(name);
      if (Object.prototype.hasOwnProperty.call(builtins, name)) return builtins[name];
      var why = {};
      var path = resolve(name, dir === null ? root : dir, why);
      if (path !== null) return load(path);
      if (why.outside)
        throw new Error("Cannot load module '" + name + "': " + why.outside + ' is outside the script directory ' + root);
      if (why.other) throw new Error("Cannot load module '" + name + "': only .js and .json files are loaded");
      throw new Error("Invalid module '" + name + "'");
    };
  }

  Object.defineProperty(global, 'require', { value: makeRequire(null), writable: true, configurable: true });
  Object.defineProperty(global, 'console', { value: console, writable: true, configurable: true });
})

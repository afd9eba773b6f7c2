/*
 * Runs small JavaScript sources through the script engine and checks the values, errors, output
 * and timing that come back. One engine, started by a global test environment and stopped after
 * the last test, serves the whole program, so its executors, time limit and script directory are
 * shared. Typically newVm loads a source that defines handler(), and call() or Runtime::Call
 * passes arguments in and brings the result back as an Any. Tests that need to look at values in
 * place run a function inside Runtime::Do with a Scope. Tests that need limits of their own attach
 * an executor to a separate OwnerThread.
 */
#include "script/script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "process.h"
#include "script/crc.h"
#include "script/errors.h"

namespace core {
// Readable failure messages.
void PrintTo(const Any& v, std::ostream* os) {
  // GoogleTest finds this printer by argument-dependent lookup, so it has to stay in core, the
  // namespace of Any. The type name follows the text so that a mismatch of kind shows even where
  // two values print alike.
  std::string s;
  FmtAny(s, v, FmtSpec{});
  *os << s << " (" << v.TypeName() << ")";
}
}  // namespace core

namespace {

using core::Any;

// The engine's script directory is `app` inside gTop, which also holds what lies outside it.
testsupport::TempDir* gTop = nullptr;
// Usable only between SetUp and TearDown, since gTop is null before the first and freed in the
// second.
std::string scriptDir() { return gTop->path() + "/app"; }

// One engine for the whole test program: it cannot be restarted.
class EngineEnv : public ::testing::Environment {
 public:
  // Builds the directories before the engine is given their path. Start returns an error that is
  // false on success, hence ASSERT_FALSE; a fatal failure here makes GoogleTest skip all the tests
  // instead of running them without an engine.
  void SetUp() override {
    gTop = new testsupport::TempDir();
    std::filesystem::create_directories(scriptDir());
    script::Options o;
    // Bounds a call on the engine's own executors, so a test that provokes a runaway script there
    // takes about this long for each one.
    o.timeout = std::chrono::milliseconds(300);
    // The tests rely on more than one: the memory test names executors 0 and 1, and the
    // concurrency test spreads its runtimes over all of them.
    o.executors = 3;
    o.moduleDir = scriptDir();
    ASSERT_FALSE(script::Start(o));
  }
  // The engine stops first because its script directory lies inside gTop, which is removed after
  // it. Runtimes are locals of the tests, so they are gone by now.
  void TearDown() override {
    script::Stop();
    delete gTop;
  }
};
// The initializer is there for its effect: it registers the environment during static
// initialization, before any test can run. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// Gives a runtime that has already run src. Without a runtime it records a failure and returns
// null; when only the script fails to load, it records that and still returns the runtime, so the
// test goes on and may report more.
std::unique_ptr<script::Runtime> newVm(const std::string& src, int executor = -1) {
  auto rt = script::GetVm(executor);
  EXPECT_TRUE(rt.Ok()) << rt.Err().Message();
  if (!rt.Ok()) return nullptr;
  auto err = (*rt)->RunScript(src, "handler");
  EXPECT_FALSE(err) << err.Message();
  return std::move(*rt);
}

// A failed call is recorded as a non-fatal failure and yields the string "<error>", so a
// comparison by the caller then fails as well instead of reading a result that does not exist.
Any call(script::Runtime& rt, std::vector<Any> args = {}) {
  auto r = rt.Call("handler", args);
  EXPECT_TRUE(r.Ok()) << r.Err().Message();
  return r.Ok() ? *r : Any("<error>");
}

core::Bytes bytes(std::initializer_list<uint8_t> b) { return core::Bytes(b); }

// Builds the list that a script's array of strings is compared with; strings({}) is an empty list,
// not null.
Any strings(std::initializer_list<const char*> items) {
  Any::List list;
  for (const char* i : items) list.push_back(Any(i));
  return Any(std::move(list));
}

// One row of a table test: the source of handler()'s body and the value it must return. Tests wrap
// the body in their own function header, so which parameters it may use depends on the test.
struct LibraryCase {
  const char* name;
  const char* body;  // body of handler()
  Any want;
};

TEST(ScriptLibraries, EachLibraryAndGlobal) {
  // Some numbers behind the rows: bcd packs two digits to a byte, so 1234 in 3 bytes is 00 12 34,
  // and 123456 in 2 bytes keeps only 34 56. The CRC-64 polynomial -0x2800000000000000 is
  // 0xD800000000000000 in two's complement, which as a positive number would not fit a signed
  // 64-bit integer; its checksum is above 2^53, so the expected value is rounded to a double too.
  // The bytes e4 b8 ad are one character, so the decoder must hold the first two until the third
  // arrives. A bigint of 2^64 no longer fits 64 bits and becomes a double.
  const LibraryCase cases[] = {
      {"md5", "return cryptoJs.MD5('abc').toString()", Any("900150983cd24fb0d6963f7d28e17f72")},
      {"CryptoJS alias", "return CryptoJS === cryptoJs", Any(true)},
      {"hmac", "return CryptoJS.HmacSHA256('abc', 'key').toString().slice(0, 16)", Any("9c196e32dc0175f8")},
      {"crypto random fails with its own error",
       "try { cryptoJs.lib.WordArray.random(8); return 'no error' } catch (e) { return e.message }",
       Any("Native crypto module could not be used to get secure random number.")},
      {"crc32", "return crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", Any(int64_t{0xCBF43926})},
      {"crc32c", "return crc.checksum32(Buffer.from('123456789'), 0x82F63B78)", Any(int64_t{0xE3069283})},
      {"crc64 with negative polynomial", "return crc.checksum64(Buffer.from('123456789'), -0x2800000000000000)",
       Any(static_cast<double>(0xB90956C775A41001ULL))},
      {"modbus", "return crc.checksumModbus(Buffer.from('123456789'))", Any(int64_t{0x4B37})},
      {"empty buffer crc",
       "var b = Buffer.alloc(0); return [crc.checksum16(b, 0x1021), crc.checksumModbus(b), "
       "crc.checksum32(b, 0xEDB88320), crc.checksum64(b, 5)]",
       Any(Any::List{Any(int64_t{65535}), Any(int64_t{65535}), Any(int64_t{0}), Any(int64_t{0})})},
      {"Uint8Array is checksummed as empty", "return crc.checksumModbus(new Uint8Array([1, 2, 3]))",
       Any(int64_t{65535})},
      {"16-bit polynomial uses its low bits",
       "var b = Buffer.from('123456789'); return crc.checksum16(b, 0x11021) === crc.checksum16(b, 0x1021)", Any(true)},
      {"bcd encode", "return bcd.encode(1234, 3)", Any(bytes({0x00, 0x12, 0x34}))},
      {"bcd encode default length", "return bcd.encode(1234)", Any(bytes({0x12, 0x34}))},
      {"bcd encode drops high pairs", "return bcd.encode(123456, 2)", Any(bytes({0x34, 0x56}))},
      {"bcd encode 0", "return bcd.encode(0).length", Any(int64_t{0})},
      {"bcd encode into buffer", "var b = Buffer.from([9, 9, 9]); return bcd.encode(12, b) === b && b[0] === 0",
       Any(true)},
      {"bcd decode", "return bcd.decode(Buffer.from([0x12, 0x34]))", Any(int64_t{1234})},
      {"bcd decode bad nibble", "try { bcd.decode(Buffer.from([0x1A])) } catch (e) { return e.message }",
       Any("wrong buffer")},
      {"moment", "return moment.utc(86400000 + 3723000).format('YYYY-MM-DD HH:mm:ss')", Any("1970-01-02 01:02:03")},
      {"lodash", "return _ === lodash && _.chunk([1, 2, 3, 4], 2)",
       Any(Any::List{Any(Any::List{Any(int64_t{1}), Any(int64_t{2})}),
                     Any(Any::List{Any(int64_t{3}), Any(int64_t{4})})})},
      {"xml-js", "return xmlJs.xml2json('<a x=\"1\">t</a>', {compact: true})",
       Any("{\"a\":{\"_attributes\":{\"x\":\"1\"},\"_text\":\"t\"}}")},
      {"formulajs", "return formulajs === formulajsformulajs && formulajs.SUM([1, 2, 3.5])", Any(6.5)},
      {"iconv GBK round trip",
       "var b = iconv.encode('中文', 'gbk'); return [b.toString('hex'), iconvLite.decode(b, 'gbk')]",
       Any(Any::List{Any("d6d0cec4"), Any("中文")})},
      {"iconv utf8 split character",
       "var d = iconv.getDecoder('utf8'); return d.write(Buffer.from([0xe4, 0xb8])) + "
       "d.write(Buffer.from([0xad]))",
       Any("中")},
      {"Buffer is the class", "return typeof Buffer.from === 'function' && Buffer.isBuffer(Buffer.alloc(2))",
       Any(true)},
      {"libraries keep their names",
       "return [Buffer.name, Buffer.from('a').constructor.name, bcd.encode(12).constructor.name, "
       "iconv.encode('a', 'gbk').constructor.name, _.parseInt.name]",
       strings({"Buffer", "Buffer", "Buffer", "Buffer", "parseInt"})},
      {"no host objects", "return [typeof crypto, typeof window, typeof self, typeof global, typeof process].join()",
       Any("undefined,undefined,undefined,undefined,undefined")},
      {"util.format", "return require('util').format('%s=%d %j', 'a', 5, {b: 1}, 'x')", Any("a=5 {\"b\":1} x")},
      {"require console", "return require('console') === console", Any(true)},
      {"apilib", "apilib.SleepMill(0); apilib.SleepMill(-5); apilib.SleepMill(1); return typeof apilib.SleepMill",
       Any("function")},
      {"numbers", "return [1, 1.5, -0, 2 ** 53, 2 ** 60]",
       Any(Any::List{Any(int64_t{1}), Any(1.5), Any(-0.0), Any(int64_t{1} << 53), Any(std::ldexp(1.0, 60))})},
      {"bigints are numbers, exact within 64 bits",
       "return [10n, -(2n ** 63n), 2n ** 64n - 1n, 2n ** 64n, Buffer.from([0, 0, 0, 0, 0, 0, 1, 0xf4])"
       ".readBigUInt64BE(0)]",
       Any(Any::List{Any(int64_t{10}), Any(INT64_MIN), Any(UINT64_MAX), Any(std::ldexp(1.0, 64)), Any(int64_t{500})})},
  };
  // One runtime serves all the rows: each RunScript replaces the previous handler, while libraries
  // loaded by an earlier row stay loaded. A row must therefore not change a global that a later
  // one uses.
  auto rt = script::GetVm();
  ASSERT_TRUE(rt.Ok()) << rt.Err().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = std::string("function handler() { ") + c.body + " }";
    // RunScript returns an error that is false on success.
    ASSERT_FALSE((*rt)->RunScript(src, "handler"));
    EXPECT_EQ(call(**rt), c.want);
  }
}

// The handler's step picks what is done to the globals, and the C++ side looks between the steps
// at which names are still unloaded. The steps must run in the order 0, 1, 2 on one runtime,
// because loading cannot be undone.
TEST(ScriptLibraries, LoadLazilyButLookLoaded) {
  auto rt = newVm(R"(
    function handler(step) {
      if (step === 0) {
        var keys = Object.keys(globalThis), names = Object.getOwnPropertyNames(globalThis);
        return [keys.indexOf('moment') >= 0 && keys.indexOf('logger') >= 0, keys.indexOf('console') < 0,
                names.indexOf('require') >= 0, 'iconv' in globalThis];
      }
      var d = Object.getOwnPropertyDescriptor(globalThis, 'lodash');
      if (step === 1) return [typeof d.value, d.enumerable, typeof _.map, _ === lodash, typeof console.log];
      moment = 5;  // assigning before use replaces the library like any global
      return moment;
    })");
  // Asks the engine from outside the script whether a global is still in its unloaded state. A
  // check written in JavaScript would have to look the name up, which is the very thing that loads
  // it.
  auto unloaded = [&](const char* name) {
    bool out = false;
    EXPECT_FALSE(rt->Do([&](script::Scope& s) -> core::Error {
      out = s.IsUntouchedGlobal(name);
      return {};
    }));
    return out;
  };
  // Listing the globals loads nothing; looking one up loads its library, aliases included.
  EXPECT_EQ(call(*rt, {Any(0)}), Any(Any::List{Any(true), Any(true), Any(true), Any(true)}));
  // Step 0 listed these two names without looking either of them up, so both must still be
  // unloaded.
  EXPECT_TRUE(unloaded("moment"));
  EXPECT_TRUE(unloaded("lodash"));
  // Step 0 evaluated 'iconv' in globalThis. That counts as looking the name up, and it marks the
  // other name of the same library as well.
  EXPECT_FALSE(unloaded("iconvLite"));
  EXPECT_EQ(call(*rt, {Any(1)}), Any(Any::List{Any("function"), Any(true), Any("function"), Any(true), Any("function")}));
  // Step 1 asked for the descriptor of lodash first, and that one lookup has to settle _ too.
  EXPECT_FALSE(unloaded("_"));
  EXPECT_EQ(call(*rt, {Any(2)}), Any(int64_t{5}));
  // Assigned without ever being read: the assignment alone ends the unloaded state.
  EXPECT_FALSE(unloaded("moment"));
}

TEST(ScriptLibraries, AssignmentsByTheScriptWin) {
  // A library with two names loads once for both; a name the script assigned keeps the
  // script's value, whichever name loads the library.
  const LibraryCase cases[] = {
      {"name, then alias", "lodash = 5; return [typeof _.chunk, lodash, typeof _.chunk]",
       Any(Any::List{Any("function"), Any(int64_t{5}), Any("function")})},
      {"alias, then name", "_ = 5; return [typeof lodash.chunk, _]", Any(Any::List{Any("function"), Any(int64_t{5})})},
      {"after loading", "var l = lodash; _ = 5; return [lodash === l, _]", Any(Any::List{Any(true), Any(int64_t{5})})},
      {"undefined counts too", "CryptoJS = undefined; return [typeof cryptoJs.MD5, typeof CryptoJS]",
       strings({"function", "undefined"})},
      {"one load for all names", "iconv.marked = 1; return iconvLite.marked", Any(int64_t{1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime for each row, unlike the test of each library: what is checked is the first
    // load, which happens once per runtime, and the assignments would stay for the rows after.
    auto rt = newVm(std::string("function handler() { ") + c.body + " }");
    EXPECT_EQ(call(*rt), c.want);
  }
}

TEST(ScriptGlobals, StateIsPrivateAndPersists) {
  // With an argument the handler stores it, without one it only reads. A missing value is turned
  // into null, which arrives as an empty Any.
  const char* src =
      "function handler(v) { if (v !== undefined) _state.v = v; return _state.v === undefined ? null : _state.v }";
  auto a = newVm(src);
  auto b = newVm(src);
  EXPECT_EQ(call(*a, {Any("x")}), Any("x"));
  EXPECT_EQ(call(*a), Any("x"));
  // Called after a has stored its value, so a state shared between runtimes would show "x" here.
  EXPECT_EQ(call(*b), Any());
}

TEST(ScriptGlobals, RequireResolvesInTheScriptDirectory) {
  // The files cover a JSON module, a script module, and a package that exists only in
  // lib/node_modules. helper is therefore found from the directory of lib/mod.js, the module that
  // requires it, and not from the top of the script directory.
  gTop->Write("app/conf.json", R"({"scale": 2})");
  gTop->Write("app/lib/node_modules/helper/index.js", "exports.twice = function (x) { return 2 * x }");
  gTop->Write("app/lib/mod.js", "var h = require('helper'); module.exports = function (x) { return h.twice(x) + 1 }");
  auto rt = newVm(R"(
    function handler() {
      var conf = require('./conf.json');
      var mod = require('./lib/mod');
      try { require('./missing') } catch (e) { var missing = e.message }
      return [conf.scale, mod(conf.scale), require('./conf') === conf, missing];
    })");
  Any got = call(*rt);
  // With scale 2, mod gives twice(2) + 1 = 5. The third value shows that './conf' finds conf.json
  // without its extension, and that a second require returns the same object instead of parsing
  // the file again.
  EXPECT_EQ(got, Any(Any::List{Any(int64_t{2}), Any(int64_t{5}), Any(true), Any("Invalid module './missing'")}));
}

// Nothing outside the script directory loads, whatever the path or link leading there, and
// inside it only script and JSON files do.
TEST(ScriptGlobals, RequireLoadsOnlyScriptAndJsonFilesOfTheScriptDirectory) {
  // The engine's messages name resolved paths. The temporary directory may itself be reached
  // through a link, so the expected texts are built from canonical paths as well.
  const std::string top = std::filesystem::canonical(gTop->path()), app = std::filesystem::canonical(scriptDir());
  // The files outside the script directory are valid modules that would export 'outside'. A load
  // that is wrongly let through thus shows as that text instead of failing for some other reason.
  gTop->Write("evil.js", "module.exports = 'outside'");
  gTop->Write("node_modules/escapee/index.js", "module.exports = 'outside'");
  gTop->Write("app/ok.js", "module.exports = 'ok'");
  gTop->Write("app/big.json", "[1, 2, 3]");
  gTop->Write("app/notes.txt", "module.exports = 'text'");
  gTop->Write("app/sub/up.js", "module.exports = require('../../evil')");
  gTop->Write("app/sub/pkg/package.json", R"({"main": "../../../evil.js"})");
  // link.js and top lead out of the directory, while alias.js is a link that stays inside. The
  // rule under test goes by where a link ends, so the first two must be refused and the third must
  // load.
  std::filesystem::create_symlink(top + "/evil.js", app + "/link.js");
  std::filesystem::create_directory_symlink(top, app + "/top");
  std::filesystem::create_symlink(app + "/ok.js", app + "/alias.js");
  // Gives every outcome as one string: an exported string as it is, any other value as JSON, and a
  // thrown error with the prefix "error: ".
  auto rt = newVm(R"(function handler(name) {
    try {
      var m = require(name);
      return typeof m === "string" ? m : JSON.stringify(m);
    } catch (e) {
      return "error: " + e.message;
    }
  })");
  const std::string outside = "is outside the script directory " + app;
  // want is a part of the expected text. A row that gives only the shared outside message leaves
  // open which path is named before it, as with a module that fails through another one it
  // requires.
  struct Case {
    const char* name;
    std::string module, want;
  };
  const Case cases[] = {
      {"a script file", "./ok", "ok"},
      {"a JSON file", "./big.json", "[1,2,3]"},
      {"an absolute path inside", app + "/ok.js", "ok"},
      {"a link to a file inside", "./alias.js", "ok"},
      {"the parent directory", "../evil.js", "error: Cannot load module '../evil.js': " + top + "/evil.js " + outside},
      {"dots inside the name", "./sub/../../evil", outside},
      {"an absolute path elsewhere", top + "/evil.js", outside},
      {"a system file", "/etc/passwd", outside},
      {"a link to a file outside", "./link.js",
       "error: Cannot load module './link.js': " + app + "/link.js " + outside},
      {"a link to a directory outside", "./top/evil.js", outside},
      {"a module requiring outside", "./sub/up", outside},
      {"a package whose main is outside", "./sub/pkg", outside},
      {"node_modules above the directory", "escapee", "error: Invalid module 'escapee'"},
      {"a file of another kind", "./notes.txt",
       "error: Cannot load module './notes.txt': only .js and .json files are loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Any got = call(*rt, {Any(c.module)});
    // Fatal, because get<std::string>() below needs a string.
    ASSERT_EQ(got.kind(), Any::Kind::String);
    const auto& text = got.get<std::string>();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // The search above is not enough by itself: an error about './ok' would also contain "ok". So
    // the result must carry the error prefix exactly when the row expects a refusal, either
    // through the outside text or through its own "error: " start.
    EXPECT_EQ(text.starts_with("error: "), c.want.find(outside) != std::string::npos || c.want.starts_with("error: "))
        << text;
  }
}

// Captures what is written to fd while fn runs.
template <class F>
std::string captureFd(int fd, F fn) {
  // Works on the descriptor and not on a stream, so it catches output however it is written, and
  // from any thread of the process while fn runs. Flushing first sends text buffered earlier to
  // its real destination instead of into the capture. fn has to return normally, since the
  // descriptor is put back only after it.
  std::fflush(nullptr);
  char path[] = "/tmp/script-capture-XXXXXX";
  int tmp = mkstemp(path);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  // Must come before the descriptor is restored: standard output to a file is fully buffered, so
  // text still in the buffer would otherwise go to the real output and be missing here.
  std::fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  close(tmp);
  // Reads the whole file by its name, NUL bytes included, which the string test depends on.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  return ss.str();
}

TEST(ScriptGlobals, ConsoleWritesDatedLines) {
  auto rt = newVm("function handler(w) { if (w) console.warn('careful', 7); else console.log('n=%d', 42, {a: [1]}) }");
  std::string out = captureFd(1, [&] { call(*rt); });
  EXPECT_TRUE(out.ends_with(" n=42 { a: [ 1 ] }\n")) << out;
  // The sample timestamp stands only for its length. The real one changes with each run, but its
  // width does not, so an equal size shows that nothing else was put before the message.
  EXPECT_EQ(out.size(), std::string("2006/01/02 15:04:05 n=42 { a: [ 1 ] }\n").size()) << out;
  // console.warn goes to standard error, while console.log above went to standard output.
  std::string err = captureFd(2, [&] { call(*rt, {Any(true)}); });
  EXPECT_NE(err.find("careful 7"), std::string::npos) << err;
}

TEST(ScriptGlobals, ScriptLoggerCarriesContext) {
  // Here the options are set in the callback, before the script is loaded; below, late gets its
  // key only after its script has run.
  auto rt = script::GetVmCallback([](script::Runtime& r) {
    return script::SetVM(r, {script::SetKey("table-1"), script::SetModule("数据处理脚本"), script::SetGroup("g1")});
  });
  ASSERT_TRUE(rt.Ok());
  ASSERT_FALSE(
      (*rt)->RunScript("function handler() { logger.Info('reading', 3, {k: 'v'}); logger.Info() }", "handler"));
  auto plain = newVm("function handler() { logger.Warn('plain') }");
  // Options set after the script looked at its logger still reach it.
  auto late = newVm("var early = logger; function handler() { logger.Warn('late') }");
  ASSERT_FALSE(script::SetVM(*late, {script::SetKey("table-2")}));
  // The three calls run in this order, and the cut between "plain" and "late" further down depends
  // on it.
  std::string err = captureFd(2, [&] {
    call(**rt);
    call(*plain);
    call(*late);
  });
  EXPECT_NE(err.find("table=table-2"), std::string::npos) << err;
  EXPECT_NE(err.find("reading 3 map[k:v]"), std::string::npos) << err;
  EXPECT_NE(err.find("table=table-1"), std::string::npos) << err;
  EXPECT_NE(err.find("group=g1"), std::string::npos) << err;
  // The value given to SetKey is logged under the name table, as the checks above show, and must
  // not appear a second time as key.
  EXPECT_EQ(err.find("key="), std::string::npos) << err;
  // Takes the text from the plain message up to the late one, which holds whatever context the
  // logger put after the plain message. No table was set on that runtime, so one appearing here
  // would have leaked from another.
  auto plainLine = err.substr(err.find("plain"), err.find("late") - err.find("plain"));
  EXPECT_EQ(plainLine.find("table="), std::string::npos) << err;
}

TEST(ScriptStrings, NulCharactersSurviveTheWayOut) {
  using namespace std::string_literals;
  auto rt = newVm(R"(
    function handler(what) {
      switch (what) {
        case 'value': return ['a\u0000b', {'k\u0000': 'v\u0000'}];
        case 'error': throw new Error('e\u0000f');
        case 'thrown': throw 'g\u0000h';
        case 'console': console.log('i\u0000j'); console.warn('k\u0000l'); logger.Warn('m\u0000n'); return;
      }
    })");
  // The s suffix matters: it builds a std::string of the literal's full length, where a plain
  // character pointer would end at the NUL and make the comparison pass on cut text.
  EXPECT_EQ(call(*rt, {Any("value")}), Any(Any::List{Any("a\0b"s), Any(Any::Map{{"k\0"s, Any("v\0"s)}})}));
  struct Case {
    const char* what;
    std::string want;  // start of the error's text
  };
  const Case cases[] = {{"error", "Error: e\0f at handler:"s}, {"thrown", "uncaught exception: g\0h at handler:"s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = rt->Call("handler", {Any(c.what)});
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Message().starts_with(c.want)) << r.Err().Message();
  }
  std::string err;
  // Nested captures let a single call be checked on both descriptors. The inner one fills err, the
  // outer one gives out.
  std::string out = captureFd(1, [&] { err = captureFd(2, [&] { call(*rt, {Any("console")}); }); });
  EXPECT_NE(out.find(" i\0j\n"s), std::string::npos) << out;
  EXPECT_NE(err.find("k\0l"s), std::string::npos) << err;
  EXPECT_NE(err.find("m\0n"s), std::string::npos) << err;
}

// Null when the error is of another type, which the callers check before they use it.
const script::ResponseError* responseOf(const core::Error& e) { return e.As<script::ResponseError>(); }

// Buffer's text is the same whoever decodes it: well-formed UTF-8 goes through the host,
// anything else through the library, which gives U+FFFD for each byte it cannot place.
TEST(ScriptBuffers, TextOfBytesWellFormedOrNot) {
  // Each input is decoded in three ways: whole, by a range given to toString, and through a
  // subarray of the same range. The results are compared as UTF-16 code units, so a character
  // above U+FFFF counts as two numbers and a replacement character cannot be mistaken for other
  // text.
  auto rt = newVm(R"(
    function units(s) { var out = []; for (var i = 0; i < s.length; i++) out.push(s.charCodeAt(i)); return out; }
    function handler(data, start, end) {
      return [units(data.toString()), units(data.toString('utf8', start, end)),
              units(data.subarray(start, end).toString())];
    }
  )");
  ASSERT_TRUE(rt);
  constexpr int R = 0xFFFD;
  struct Case {
    const char* name;
    core::Bytes bytes;
    int start, end;
    std::vector<int> whole, range;
  };
  // In the row of two, three and four bytes, the range starts at 2, just after C3 A9, so E9 drops
  // out and 20AC and the pair D83D DE00 (U+1F600) remain. A sequence cut short gives one
  // replacement per byte: E2 82 becomes two, where the decoder of the Encoding Standard would give
  // one. A range can also break text that is well-formed as a whole: 61 C3 A9 up to 2 leaves a
  // lone C3.
  const Case cases[] = {
      {"ascii", {'a', 'b', 'c'}, 1, 3, {'a', 'b', 'c'}, {'b', 'c'}},
      {"two, three and four bytes",
       {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
       2,
       9,
       {0xE9, 0x20AC, 0xD83D, 0xDE00},
       {0x20AC, 0xD83D, 0xDE00}},
      {"a NUL", {'a', 0, 'b'}, 0, 2, {'a', 0, 'b'}, {'a', 0}},
      {"a range that cuts a sequence", {'a', 0xC3, 0xA9}, 0, 2, {'a', 0xE9}, {'a', R}},
      {"overlong", {0xC0, 0x80}, 0, 2, {R, R}, {R, R}},
      {"a surrogate", {0xED, 0xA0, 0x80}, 0, 3, {R, R, R}, {R, R, R}},
      {"cut short at the end", {'x', 0xE2, 0x82}, 1, 3, {'x', R, R}, {R, R}},
      {"a lone continuation byte", {0x80, 'y'}, 0, 2, {R, 'y'}, {R, 'y'}},
      {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, 0, 4, {R, R, R, R}, {R, R, R, R}},
      {"no lead byte of any length", {'a', 0xFF, 0xF8, 'b'}, 1, 4, {'a', R, R, 'b'}, {R, R, 'b'}},
      {"empty", {}, 0, 0, {}, {}},
  };
  auto list = [](const std::vector<int>& v) {
    Any::List out;
    for (int x : v) out.push_back(Any(static_cast<int64_t>(x)));
    return Any(std::move(out));
  };
  for (const auto& c : cases) {
    Any got = call(*rt, {Any(c.bytes), Any(static_cast<int64_t>(c.start)), Any(static_cast<int64_t>(c.end))});
    // The range is expected twice because toString with bounds and subarray must agree.
    EXPECT_EQ(got, Any(Any::List{list(c.whole), list(c.range), list(c.range)})) << c.name;
  }
}

// Bytes reach a script as what Buffer.from(arrayBuffer) gives, whether the library makes
// the Buffer or the host does; a script's own Buffer.from, or Buffer.prototype, is used.
TEST(ScriptBuffers, BytesArriveAsTheLibrarysBuffer) {
  // Besides the type and the content, this looks at the memory behind the Buffer: offset 0 and a
  // backing length of 3 mean that it has an ArrayBuffer of its own and is not a slice of a larger
  // pool.
  const char* shape =
      "return [Buffer.isBuffer(data), data instanceof Buffer, data instanceof Uint8Array, data.length, "
      "data.byteOffset, data.buffer.byteLength, data.toString('hex'), data.readUInt16BE(0), "
      "Object.getPrototypeOf(data) === Buffer.prototype]";
  const Any asFrom = Any(Any::List{Any(true), Any(true), Any(true), Any(int64_t{3}), Any(int64_t{0}),
                                   Any(int64_t{3}), Any("01ff7f"), Any(int64_t{0x01ff}), Any(true)});
  const LibraryCase cases[] = {
      {"as Buffer.from makes it", shape, asFrom},
      {"an empty message", "return [Buffer.isBuffer(data), data.length, data.buffer.byteLength]",
       Any(Any::List{Any(true), Any(int64_t{0}), Any(int64_t{0})})},
      {"the prototype the script extended", "return data.twice()", Any(int64_t{2})},
      {"the script's Buffer.from", "return data", Any("from the script: 3")},
  };
  // Matched to the rows by index, and run at the script's top level, so the changes to Buffer are
  // in place before any bytes arrive. The replaced Buffer.from returns its third argument, which
  // shows that it is called with the buffer, an offset and the length, here 3.
  const char* setups[] = {"", "", "Buffer.prototype.twice = function () { return 2 * this[0]; };",
                          "Buffer.from = function (ab, off, len) { return 'from the script: ' + len; };"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto rt = newVm(std::string(setups[i]) + "function handler(data) { " + cases[i].body + " }");
    ASSERT_TRUE(rt);
    // Only the second row gets an empty message. The others get 01 ff 7f, so twice() returns 2 *
    // 1.
    const core::Bytes data = i == 1 ? core::Bytes{} : bytes({0x01, 0xff, 0x7f});
    EXPECT_EQ(call(*rt, {Any(data)}), cases[i].want);
  }
}

TEST(ScriptBuffers, BufferToBytesErrorsAndViews) {
  auto rt = newVm(R"(
    var big = Buffer.alloc(256);
    for (var i = 0; i < 256; i++) big[i] = i;
    var values = [5, {}, {buffer: undefined}, Buffer.alloc(0), big.slice(10, 14), 'text', big];
    function handler(i) { return values[i] }
    function poke() { big[0] = 0xAA }
  )");
  // index picks an element of values. The two checks differ on purpose: {buffer: undefined} counts
  // as a buffer for IsBuffer but fails the conversion, since what it holds is not an ArrayBuffer,
  // and an empty Buffer passes the first yet is refused as out of range.
  struct Case {
    int index;
    bool isBuffer;
    int64_t code;  // 0: success
  };
  const Case cases[] = {{0, false, script::CodeNotObject},
                        {1, false, script::CodeNoBuffer},
                        {2, true, script::CodeNotArrayBuffer},
                        {3, true, script::CodeOutOfRange},
                        {4, true, 0},
                        {5, false, script::CodeNotObject}};
  // The function returns a core::Error, so the ASSERT macros, which return nothing, cannot be used
  // inside it. That is why each EXPECT that later lines depend on is followed by its own continue
  // or return.
  ASSERT_FALSE(rt->Do([&](script::Scope& s) -> core::Error {
    auto values = s.Global("values");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.index);
      auto v = s.Get(values, std::to_string(c.index));
      EXPECT_EQ(s.IsBuffer(v), c.isBuffer);
      auto b = s.BufferToBytes(v);
      if (c.code == 0) {
        EXPECT_TRUE(b.Ok());
        if (b.Ok()) {
          // slice(10, 14) starts 10 bytes into its memory and big[i] is i, so 10 to 13 come back
          // only if the view's offset is added.
          EXPECT_EQ(core::Bytes(b->begin(), b->end()), bytes({10, 11, 12, 13}));
        }
        continue;
      }
      EXPECT_FALSE(b.Ok());
      if (b.Ok()) continue;
      auto* re = responseOf(b.Err());
      EXPECT_NE(re, nullptr);
      if (!re) continue;
      EXPECT_EQ(re->Code, c.code);
      EXPECT_EQ(re->StatusCode, 400);
      if (c.code == script::CodeOutOfRange) {
        EXPECT_EQ(b.Err().Message(), "offset 0 或 length 0 超出 buffer 大小");
        EXPECT_EQ(re->Data, Any(Any::Map{{"length", Any(int64_t{0})}, {"offset", Any(int64_t{0})}}));
      }
    }
    // The result is a view: a later write by the script shows through.
    auto view = s.BufferToBytes(s.Get(values, "6"));
    if (!view.Ok()) return view.Err();
    EXPECT_EQ((*view)[0], 0);
    auto r = s.Call(s.Global("poke"), {});
    if (!r.Ok()) return r.Err();
    // Read through the span taken before poke ran, without converting again.
    EXPECT_EQ((*view)[0], 0xAA);
    return {};
  }));
}

TEST(ScriptBuffers, RangesThatOverflowAreOutOfRange) {
  // offset + length does not fit in 64 bits for these lengths.
  const char* lengths[] = {"Infinity", "2 ** 63 - 1", "1e19", "2 ** 62 * 3"};
  // JavaScript numbers are doubles, so 2 ** 63 - 1 is really 2 ** 63, and all four lengths lie
  // above the largest signed 64-bit integer. They are expected back as INT64_MAX; adding the
  // offset 1 to that in 64 bits would wrap to a negative end, which a plain comparison with the
  // size 4 would let through.
  for (const char* length : lengths) {
    SCOPED_TRACE(length);
    auto rt = newVm(std::string("var v = {buffer: new ArrayBuffer(4), offset: 1, length: ") + length +
                    "}; function handler() { return crc.checksumModbus(v) }");
    // 0xFFFF is the starting value of the Modbus checksum, what remains when no byte is fed in.
    EXPECT_EQ(call(*rt), Any(int64_t{0xFFFF}));  // no bytes, as for any invalid range
    ASSERT_FALSE(rt->Do([&](script::Scope& s) -> core::Error {
      auto b = s.BufferToBytes(s.Global("v"));
      EXPECT_FALSE(b.Ok());
      if (b.Ok()) return {};
      auto* re = responseOf(b.Err());
      EXPECT_NE(re, nullptr);
      if (!re) return {};
      EXPECT_EQ(re->Code, script::CodeOutOfRange);
      EXPECT_EQ(re->Data, Any(Any::Map{{"length", Any(INT64_MAX)}, {"offset", Any(int64_t{1})}}));
      return {};
    }));
  }
}

TEST(ScriptBuffers, BytesStayValidWhileTheScopeLives) {
  // Small buffers keep their bytes inside the object, which a compacting collection moves;
  // a buffer the script lets go of is freed. Neither may pull the bytes from under a view.
  // The padding around the viewed buffers is dropped so that their part of the heap is
  // nearly empty and gets compacted into the half-full part that `keep` holds.
  auto rt = newVm(R"(
    var values, pad = [], keep = [];
    for (var i = 0; i < 2000; i++) (i % 2 ? keep : pad).push(Buffer.from([9]).buffer, new ArrayBuffer(4));
    function make() {
      var big = new Uint8Array(300);
      for (var i = 0; i < 300; i++) big[i] = i & 0x7f;
      for (i = 0; i < 1000; i++) pad.push(Buffer.from([9]).buffer, new ArrayBuffer(4));
      values = [Buffer.from([1, 2, 3, 4]), {buffer: new Uint8Array([5, 6, 7]).buffer, offset: 1, length: 2},
                {buffer: big.buffer, offset: 290, length: 10}];
      for (i = 0; i < 1000; i++) pad.push(Buffer.from([9]).buffer, new ArrayBuffer(4));
      return values;
    }
    function drop() { values[2].buffer = null; values = null; pad = null }
    function churn() {
      var junk = [];
      for (var i = 0; i < 5000; i++) junk.push(new ArrayBuffer(4), new ArrayBuffer(300), {i: i});
      return junk.length;
    }
  )");
  // Everything happens inside one Do, because the promise under test lasts as long as its Scope:
  // views are taken, the script drops the buffers, the heap is compacted and reused, and only then
  // are the bytes compared.
  ASSERT_FALSE(rt->Do([&](script::Scope& s) -> core::Error {
    auto values = s.Call(s.Global("make"), {});
    if (!values.Ok()) return values.Err();
    // Spans hold addresses and no copy, so a moved or freed buffer would show as wrong bytes in
    // the comparisons at the end.
    std::vector<std::span<uint8_t>> views;
    for (const char* i : {"0", "1", "2"}) {
      auto b = s.BufferToBytes(s.Get(*values, i));
      if (!b.Ok()) return b.Err();
      views.push_back(*b);
    }
    // The scope still holds the array through values, so drop() also sets the buffer of its third
    // element to null; otherwise that element would keep the large ArrayBuffer reachable from the
    // script side.
    if (auto r = s.Call(s.Global("drop"), {}); !r.Ok()) return r.Err();
    script::Collect();                       // compacts; runs inline on this executor
    script::Collect();                       // waits for the first one's background sweeping
    // Allocates in the same sizes, 4 and 300 bytes, so that memory given up by mistake is likely
    // to be overwritten before the check.
    auto r = s.Call(s.Global("churn"), {});  // reuses the memory given up
    if (!r.Ok()) return r.Err();
    EXPECT_EQ(core::Bytes(views[0].begin(), views[0].end()), bytes({1, 2, 3, 4}));
    EXPECT_EQ(core::Bytes(views[1].begin(), views[1].end()), bytes({6, 7}));
    // The bytes are i & 0x7f, and the view starts at 290: 290 - 256 = 34, so ten bytes give 34 to
    // 43.
    EXPECT_EQ(core::Bytes(views[2].begin(), views[2].end()), bytes({34, 35, 36, 37, 38, 39, 40, 41, 42, 43}));
    return {};
  }));
}

TEST(ScriptCrc, AbortsCannotBeCaughtAndEndWithTheCall) {
  struct Case {
    const char* body;
    const char* want;  // prefix of the error
  };
  const Case cases[] = {
      {"crc.checksum16(Buffer.from('a'))", "无效的二项式"},
      {"crc.checksum16()", "无效的二项式"},
      {"crc.checksum32(Buffer.from('a'), NaN)", "无效的二项式"},
      {"crc.checksumModbus('abc')", "data 参数不是有效的 Buffer 对象, abc"},
      {"crc.checksum64([1, 2], 7)", "data 参数不是有效的 Buffer 对象, [1 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each way the script could go on after the abort leaves its own mark in _state: the statement
    // after it, the catch and the finally.
    auto rt = newVm(std::string("function handler(ok) { if (ok) return 1; try { ") + c.body +
                    "; _state.after = 1 } catch (e) { _state.caught = 1 } finally { _state.fin = 1 } return 2 }");
    auto r = rt->Call("handler", {});
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().Message().starts_with(c.want)) << r.Err().Message();
    EXPECT_EQ(call(*rt, {Any(true)}), Any(int64_t{1}));  // the next call is not affected
    // eval is called like any other global function, which reads the state without a second
    // handler. An empty object proves that none of the three marks was set.
    auto st = rt->Call("eval", {Any("JSON.stringify(_state)")});
    ASSERT_TRUE(st.Ok());
    EXPECT_EQ(*st, Any("{}"));
  }
}

TEST(ScriptCrc, TablesAreBuiltOncePerPolynomial) {
  // A separate instance with its own cache, so the counts below start from zero whatever
  // polynomials the scripts of other tests have used.
  script::Crc16 c16;
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  uint16_t first = c16.Checksum(digits, 0x1021);
  EXPECT_EQ(c16.Checksum(digits, 0x1021), first);
  EXPECT_EQ(c16.Cache().Builds(), 1u);
  c16.Checksum(digits, 0x8005);
  EXPECT_EQ(c16.Cache().Builds(), 2u);
  // Going back to the first polynomial after another one must still find its table, which a cache
  // of only the last one would not.
  EXPECT_EQ(c16.Checksum(digits, 0x1021), first);
  EXPECT_EQ(c16.Cache().Size(), 2u);
  EXPECT_EQ(script::CrcModbus::Table()[1], 0xC0C1);
  EXPECT_EQ(script::CrcModbus::Table()[7], 0xC241);
  // Values beyond 64 bits are held at the limit, and fractions are cut towards zero: -3.9 gives
  // -3, where rounding down would give -4.
  EXPECT_EQ(script::PolynomialFromDouble(1e300), INT64_MAX);
  EXPECT_EQ(script::PolynomialFromDouble(-3.9), -3);
}

TEST(ScriptLimits, RunawayScriptsAreInterrupted) {
  auto rt = newVm(R"(
    function spin() { try { while (true) {} } finally { _state.cleaned = true } }
    function sleepy() { for (;;) apilib.SleepMill(20) }
    function handler() { return _state.cleaned === true }
  )");
  // spin uses processor time and sleepy spends nearly all of its time asleep, so the limit has to
  // cover both. They share a runtime, which means the second also starts on one that was
  // interrupted before.
  for (const char* fn : {"spin", "sleepy"}) {
    SCOPED_TRACE(fn);
    auto r = rt->Call(fn, {});
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(script::IsTimeout(r.Err())) << r.Err().Message();
    EXPECT_EQ(call(*rt), Any(false));  // finally did not run, and the runtime still works
  }
  // A loop at the top level of a script is interrupted the same way.
  auto top = script::GetVm();
  ASSERT_TRUE(top.Ok());
  auto err = (*top)->RunScript("for (;;) {}", "handler");
  EXPECT_TRUE(script::IsTimeout(err)) << err.Message();
}

// A thread that runs an attached executor of its own, as a table's loop thread does.
class OwnerThread {
 public:
  // The new thread uses the mutex, the queue and executor_ at once. This works because thread_ is
  // declared last, so all the other members are constructed before it starts.
  explicit OwnerThread(script::ExecutorLimits limits) : thread_([this, limits] { loop(limits); }) {}
  // The order matters: the runtimes go first, on their own thread and while their executor still
  // exists; then the loop is told to stop, and join waits until it has released the executor.
  // Pointers from Load end here.
  ~OwnerThread() {
    Run([this] { runtimes_.clear(); });
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs fn on the thread and waits for it.
  void Run(std::function<void()> fn) {
    // The job refers to locals of this call, which is sound because the call waits for it to
    // finish. Calling Run from the thread itself would wait forever, as the job could not start.
    // An ASSERT inside fn returns from fn only, so the promise is still fulfilled.
    std::promise<void> done;
    push([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  // A runtime on this thread's executor that ran src; its error, if any, in err.
  script::Runtime* Load(const std::string& src, core::Error* err) {
    // Stays null when no runtime could be made. Otherwise the runtime is kept in runtimes_ and the
    // caller gets a plain pointer, valid until the OwnerThread is destroyed and meant to be used
    // inside Run. A script that fails to load still gives a runtime, with the failure in err.
    script::Runtime* made = nullptr;
    Run([&] {
      auto rt = script::GetVmCallback(nullptr, *executor_);
      ASSERT_TRUE(rt.Ok()) << rt.Err().Message();
      *err = (*rt)->RunScript(src, "handler");
      made = rt->get();
      runtimes_.push_back(std::move(*rt));
    });
    return made;
  }

 private:
  void push(std::function<void()> job) {
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  void loop(script::ExecutorLimits limits) {
    // Attach is called on the thread that will run the jobs. The function passed to it only puts
    // work in the queue, which has no bound, so it accepts each job.
    auto ex = script::Executor::Attach(
        [this](std::function<void()> job) {
          push(std::move(job));
          return true;
        },
        limits);
    ASSERT_TRUE(ex.Ok()) << ex.Err().Message();
    executor_ = std::move(*ex);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
        // Leaves only when the queue is empty, so jobs pushed before the stop still run.
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so a job can push further ones and other threads can queue
      // meanwhile.
      job();
    }
    // Released here and not by the destructor of OwnerThread, which runs on another thread.
    executor_.reset();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::unique_ptr<script::Executor> executor_;              // the thread only
  std::vector<std::unique_ptr<script::Runtime>> runtimes_;  // the thread only
  // Keep this the last member: the thread starts during construction and uses the ones above.
  std::thread thread_;
};

// On an executor with a call limit and a hard one (the tables' shared threads), a call
// that runs past the first completes and counts as an overrun; past the second it is
// interrupted. Loading a script is bounded the same way.
TEST(ScriptLimits, CallsRunPastTheCallLimitUpToTheHardOne) {
  // A call limit of 40 ms and a hard limit of 250 ms. The wall bound is then 4 * 40 = 160 ms, so
  // 200 ms of work or sleep lies above it and still 50 ms short of the interruption.
  OwnerThread owner({std::chrono::milliseconds(40), std::chrono::milliseconds(250), false});
  // Busy for 200 ms of wall time: past the call limit in CPU time, or past its wall bound
  // (four times it) on a machine that holds the thread back; short of the hard limit.
  const std::string busy = "var end = Date.now() + 200; while (Date.now() < end) {}";
  // overruns covers loading and calling together, as each row has its own runtime. A runaway call
  // counts once too: it passes the call limit on its way to the hard one.
  struct Case {
    const char* name;
    std::string top, body;  // the script's top level and handler body
    bool ok;
    uint64_t overruns;
  };
  const Case cases[] = {
      {"quick", "", "return 1", true, 0},
      {"busy call", "", busy + "; return 1", true, 1},
      {"sleeping call", "", "apilib.SleepMill(200); return 1", true, 1},
      {"runaway call", "", "for (;;) {}", false, 1},
      {"busy loading", busy, "return 1", true, 1},
      {"runaway loading", "for (;;) {}", "return 1", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error loadErr;
    script::Runtime* rt = owner.Load(c.top + "\nfunction handler() {" + c.body + "}", &loadErr);
    ASSERT_NE(rt, nullptr);
    core::Error err = loadErr;
    owner.Run([&] {
      // A script that failed to load is not called, so err keeps the loading error and the checks
      // below serve both kinds of failure.
      if (!err) {
        auto r = rt->Call("handler", {});
        if (!r.Ok())
          err = r.Err();
        else
          EXPECT_EQ(*r, Any(int64_t{1}));
      }
      EXPECT_EQ(rt->Overruns(), c.overruns);
    });
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (!c.ok) {
      EXPECT_TRUE(script::IsTimeout(err)) << err.Message();
      EXPECT_NE(err.Message().find("运行超过 250ms 被中断"), std::string::npos) << err.Message();
    }
  }
}

// The watchdog looks at calls only while some run: idle, it does not wake at all, and a
// runaway call that begins then is still interrupted.
TEST(ScriptLimits, TheWatchdogSleepsWhileNoCallRuns) {
  OwnerThread owner({std::chrono::milliseconds(40), std::chrono::milliseconds(100), false});
  core::Error err;
  script::Runtime* rt = owner.Load("function handler(n) { if (n) for (;;) {} return 1 }", &err);
  ASSERT_FALSE(err) << err.Message();
  // A short call first, so that the watchdog has had something to watch and the wait below sees it
  // go back to idle.
  owner.Run([&] { EXPECT_TRUE(rt->Call("handler", {Any(false)}).Ok()); });
  // The watchdog becomes idle some time after the call has returned, so the count is taken only
  // once it reports so.
  ASSERT_TRUE(testsupport::WaitUntil([] { return script::Watchdog().idle; }, std::chrono::seconds(10)));
  const uint64_t asleep = script::Watchdog().wakeups;
  // Fifty of its periods (2 ms with a 40 ms limit) while nothing runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(script::Watchdog().wakeups, asleep);
  EXPECT_TRUE(script::Watchdog().idle);
  owner.Run([&] {
    auto r = rt->Call("handler", {Any(true)});
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(script::IsTimeout(r.Err())) << r.Err().Message();
  });
  // Shows that the counter does move when a call runs, without which the equality above would
  // prove nothing.
  EXPECT_GT(script::Watchdog().wakeups, asleep);
}

TEST(ScriptPromises, JobsRunBeforeTheCallReturns) {
  struct Case {
    const char* name;
    const char* body;  // body of handler(); the script records what ran in log
    Any result;
    Any log;  // log once the call has returned
  };
  // Promise reactions run after the handler's own code, so "sync" comes before "then 1". The
  // handler's result is fixed before they run, and log, read by a second call, tells what ran up
  // to the return.
  const Case cases[] = {
      {"then", "Promise.resolve(1).then(function (v) { log.push('then ' + v) }); log.push('sync'); return 1",
       Any(int64_t{1}), strings({"sync", "then 1"})},
      {"await", "async function f() { log.push('before'); await 1; log.push('after') } f(); return 2", Any(int64_t{2}),
       strings({"before", "after"})},
      {"jobs queue jobs",
       "Promise.resolve().then(function () { return Promise.resolve('inner') })"
       ".then(function (v) { log.push(v) }); return 3",
       Any(int64_t{3}), strings({"inner"})},
      {"handled rejections stay in the script",
       "Promise.reject(new Error('caught')).catch(function (e) { log.push(e.message) }); "
       "Promise.resolve().then(function () { throw new Error('late') })"
       ".catch(function (e) { log.push(e.message) }); return 4",
       Any(int64_t{4}), strings({"caught", "late"})},
      // A returned promise is not awaited: the result is the promise object itself.
      {"async result", "return (async function () { log.push('ran'); await null; log.push('resumed'); return 5 })()",
       Any(Any::Map{}), strings({"ran", "resumed"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = newVm(std::string("var log = []; function handler() { ") + c.body + " }");
    EXPECT_EQ(call(*rt), c.result);
    auto log = rt->Call("eval", {Any("log")});
    ASSERT_TRUE(log.Ok()) << log.Err().Message();
    EXPECT_EQ(*log, c.log);
  }
  // Jobs queued by the top level of a script run before RunScript returns.
  auto top = newVm(
      "var done = false; Promise.resolve().then(function () { done = true }); "
      "function handler() { return done }");
  EXPECT_EQ(call(*top), Any(true));
}

// A rejection that nothing handles by the end of the call fails the call, as the exception
// would have, with its message and position; one handled later in the call does not.
TEST(ScriptPromises, UnhandledRejectionsFailTheCall) {
  struct Case {
    const char* name;
    const char* body;   // body of handler()
    const char* error;  // empty: the call returns 1
  };
  const Case cases[] = {
      {"rejected", "Promise.reject(new Error('boom')); return 1", "未处理的 Promise 拒绝: Error: boom at handler:3:27"},
      {"thrown in a reaction", "Promise.resolve().then(function () { throw new TypeError('late') }); return 1",
       "未处理的 Promise 拒绝: TypeError: late at handler:3:55"},
      {"an async function", "(async function () { await null; throw new Error('after await') })(); return 1",
       "未处理的 Promise 拒绝: Error: after await at handler:3:51"},
      {"not an error", "Promise.reject('plain'); return 1", "未处理的 Promise 拒绝: uncaught exception: plain"},
      {"the first of two", "Promise.reject(new Error('one')); Promise.reject(new Error('two')); return 1",
       "Error: one"},
      {"handled later in the call", "var p = Promise.reject(new Error('x')); p.catch(function () {}); return 1", ""},
      {"handled by a later reaction",
       "var p = Promise.reject(new Error('x')); Promise.resolve().then(function () { p.catch(function () {}) }); "
       "return 1",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rt = newVm(std::string("var calls = 0;\nfunction handler() {\n  calls++; ") + c.body + "\n}");
    auto r = rt->Call("handler", {});
    // An empty text marks the rows in which the rejection is handled in time.
    if (!*c.error) {
      EXPECT_TRUE(r.Ok()) << r.Err().Message();
      continue;
    }
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(script::IsUnhandledRejection(r.Err()));
    EXPECT_NE(r.Err().Message().find(c.error), std::string::npos) << r.Err().Message();
    // The next call starts clean, and the runtime kept its state.
    auto calls = rt->Call("eval", {Any("calls")});
    ASSERT_TRUE(calls.Ok()) << calls.Err().Message();
    // The count is 1 although the call failed: what the handler did before the rejection is kept,
    // and reading the variable does not raise the failure again.
    EXPECT_EQ(*calls, Any(int64_t{1}));
  }
  // A rejection left by a script's top level fails loading it.
  auto rt = script::GetVm();
  ASSERT_TRUE(rt.Ok());
  auto err = (*rt)->RunScript("Promise.reject(new Error('at load')); function handler() {}", "handler");
  EXPECT_TRUE(script::IsUnhandledRejection(err)) << err.Message();
}

TEST(ScriptPromises, StoppedCallsDropTheirJobs) {
  struct Case {
    const char* stop;  // what stops the call, between two queued jobs
    bool timeout;
    Any ran;  // the jobs that ran
  };
  const Case cases[] = {
      // The limit stops a job: the jobs before it ran, the ones after it never do.
      {"Promise.resolve().then(function () { for (;;) {} })", true, strings({"first"})},
      // An abort stops the handler itself: none of its jobs runs.
      {"crc.checksumModbus('x')", false, strings({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    // The statement that stops the call is placed between two jobs. With the endless job, the
    // handler itself returns and the queue runs 'first' and then gets stuck; with the abort, the
    // handler ends early, so even 'first', queued before it, is dropped.
    auto rt = newVm(std::string(R"(
      var ran = [];
      function handler(stop) {
        if (!stop) return ran;
        Promise.resolve().then(function () { ran.push('first') });
        )") + c.stop +
                    R"(;
        Promise.resolve().then(function () { ran.push('last') });
      })");
    auto r = rt->Call("handler", {Any(true)});
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(script::IsTimeout(r.Err()), c.timeout) << r.Err().Message();
    // The next call returns the same array, so a job that ran after the failure was reported would
    // be seen here.
    EXPECT_EQ(call(*rt, {Any(false)}), c.ran);
  }
}

TEST(ScriptErrors, ScriptFailuresCarryPositions) {
  auto rt = script::GetVm();
  ASSERT_TRUE(rt.Ok());
  auto err = (*rt)->RunScript("var a = 1;\nfunction handler( {", "handler");
  EXPECT_TRUE(err.Message().starts_with("SyntaxError")) << err.Message();
  EXPECT_NE(err.Message().find("handler:2:"), std::string::npos) << err.Message();
  // The same runtime takes a correct script after the one that did not parse.
  ASSERT_FALSE((*rt)->RunScript("function handler() {\n  throw new TypeError('bad input')\n}", "handler"));
  auto r = (*rt)->Call("handler", {});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "TypeError: bad input at handler:2:9");
  EXPECT_FALSE((*rt)->HasFunction("nothing"));
  EXPECT_TRUE((*rt)->HasFunction("handler"));
}

// Tables' runtimes on one executor, each called now and then with a device message, as
// on a shared loop thread: many tables on one thread, or a few on each of many threads.
// The collector's heap must stay bounded however many calls come: a collection starts
// well before the garbage is many times what is live (a floor paid per thread adds up
// over a dozen threads), it also ends, and it frees the garbage of the calls.
TEST(ScriptMemory, SteadyCallsOnASharedExecutorKeepItsHeapBounded) {
  struct Case {
    int executor, tables;
    int64_t calls;
    uint64_t growth;  // bound on the heap's growth over the calls
  };
  // Each table gets every 50th or every 3rd sequence number. In the ring of 1024, steps of 50
  // reach 512 slots and steps of 3 reach all 1024, so a message lives for 512 * 50 = 25,600 calls
  // in the first case and 1024 * 3 = 3,072 in the second. Both runs are long enough to fill the
  // rings several times, so old messages become garbage throughout.
  for (const Case& c : {Case{0, 50, 200'000, 16u << 20}, Case{1, 3, 40'000, 3u << 20}}) {
    SCOPED_TRACE(std::to_string(c.tables) + " tables");
    std::vector<std::unique_ptr<script::Runtime>> tables;
    for (int i = 0; i < c.tables; ++i) {
      // Each message is kept for a while, long enough to outlive the young generation:
      // garbage that only a full collection frees.
      tables.push_back(newVm(R"(
        var recent = [];
        function handler(data) {
          var m = JSON.parse(data.toString());
          recent[m.seq % 1024] = {m: m, text: data.toString()};
          return [{id: m.id, time: Date.now(), values: {seq: m.seq, t: m.t}}];
        })",
                             c.executor));
      ASSERT_TRUE(tables.back());
    }
    // Taken with the scripts loaded but the rings empty, so the permitted growth has to hold the
    // kept messages as well as garbage not yet collected.
    const script::HeapStats before = script::Heaps();
    for (int64_t i = 0; i < c.calls; ++i) {
      const std::string message =
          "{\"id\":\"c" + std::to_string(i % c.tables) + "\",\"seq\":" + std::to_string(i) + ",\"t\":12.5}";
      auto r = tables[static_cast<size_t>(i % c.tables)]->Call("handler",
                                                               {Any(core::Bytes(message.begin(), message.end()))});
      ASSERT_TRUE(r.Ok()) << r.Err().Message();
    }
    const script::HeapStats after = script::Heaps();
    // Without this, a heap that merely stayed under the bound would pass although no full
    // collection took place.
    EXPECT_GT(after.majorGCs, before.majorGCs);
    EXPECT_LT(after.heapBytes, before.heapBytes + c.growth)
        << "heap grew from " << before.heapBytes << " to " << after.heapBytes << " bytes";
  }
}

TEST(ScriptConcurrency, ManyThreadsCallRuntimesOnDifferentExecutors) {
  const int kThreads = 8;
  std::vector<std::unique_ptr<script::Runtime>> vms;
  // There are more runtimes than executors, so some share one: with three executors, runtimes 0, 3
  // and 6 are together on the first. All are created before any thread starts, and the vector does
  // not change after that.
  for (int i = 0; i < kThreads; ++i)
    vms.push_back(
        newVm("function handler(d, k) { _state.n = (_state.n || 0) + 1; "
              "return {k: k, crc: crc.checksumModbus(d), n: _state.n} }",
              i % script::ExecutorCount()));
  // The threads count mismatches in an atomic, and the main thread checks the sum after joining
  // them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 50; ++i) {
        auto r = vms[t]->Call("handler", {Any(core::Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), Any(t)});
        // Each runtime is called by one thread only, so its counter must equal the loop's i. A
        // gap, or another thread's k, would mean that calls on a shared executor got mixed up.
        Any want(Any::Map{{"crc", Any(int64_t{0x4B37})}, {"k", Any(int64_t{t})}, {"n", Any(int64_t{i})}});
        if (!r.Ok() || *r != want) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ScriptErrors, ResponseErrorText) {
  auto plain = script::New400Response(script::CodeNoBuffer, "未找到buffer");
  EXPECT_EQ(plain.Message(), "未找到buffer");
  auto wrapped = script::WrapResponseWithField(core::Error::New("cause"), 400, "f", 7, Any(), "msg %d", 1);
  auto* re = wrapped.As<script::ResponseError>();
  ASSERT_NE(re, nullptr);
  // The wrapped error has two texts: Message() gives that of the cause, while the formatted text
  // is kept in the Message field.
  EXPECT_EQ(wrapped.Message(), "cause");
  EXPECT_EQ(re->Message, "msg 1");
  EXPECT_EQ(re->Field, "f");
  EXPECT_NE(wrapped.Detailed(), "cause");  // the stack of the wrapping point
}

}  // namespace

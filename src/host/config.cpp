/*
 * Builds one Config out of command-line flags, environment variables, a YAML file and built-in
 * defaults, and offers checks and printable forms of the result. LoadConfig parses the flags,
 * flattens the YAML into lower-case dotted keys inside a Merged, then lets decodeRecord walk the
 * fields of Config and look each one up by its key. Passwords leave that path and go through
 * decodeSecret, which can also read them from files. Failures come back as a LoadStop with an exit
 * status and a text, so the caller decides how to end. The loader never writes the global Cfg. The
 * checks, Masked and Describe work on whatever Config they are handed.
 */
#include "host/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/format.h"
#include "core/json.h"
#include "core/mask.h"

namespace host {

// The process-wide configuration. LoadConfig returns its result instead of storing it here. Only
// GroupID has a lock, so the other fields must be settled before other threads read them.
Config Cfg;

namespace {
std::mutex groupMu;  // guards Cfg.GroupID after start-up
}

// Returns a copy made while the lock is held, so the caller's text stays valid when SetGroupID
// replaces the original.
std::string GroupID() {
  std::lock_guard lk(groupMu);
  return Cfg.GroupID;
}

// Pairs with GroupID(): code that reads Cfg.GroupID directly while this runs bypasses the lock and
// races with the assignment.
void SetGroupID(std::string id) {
  std::lock_guard lk(groupMu);
  Cfg.GroupID = std::move(id);
}

// An unset variable and an empty one both give "", which is why the lookups below treat an empty
// value as not set. The null test matters because a std::string cannot be built from a null
// pointer.
std::string OsEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

namespace {

// One setting: text, or a list of texts for a YAML sequence.
struct Setting {
  // The scalar as written; convertLeaf turns it into a number, bool or duration once the type of
  // the field is known.
  std::string text;
  std::vector<std::string> list;
  // Says which of text and list counts. Without it an empty list and an empty text would look the
  // same.
  bool isList = false;
  bool isNull = false;  // a key without a value ("log:"), which may also head an empty section
};

// The unsigned char parameter keeps bytes above 0x7F, as in UTF-8 text, from reaching std::tolower
// as negative values, which is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The built-in defaults. The host names are those of the deployment network.
const std::map<std::string, Setting>& defaults() {
  // Built on the first call and shared afterwards; the initialisation of a local static is
  // thread-safe and does not depend on the order in which globals are set up.
  static const std::map<std::string, Setting> d = [] {
    std::map<std::string, Setting> m;
    // Keys are stored in lower case because flatten and decodeRecord look them up that way; an
    // entry added with capitals would never be found.
    auto set = [&](const char* k, const char* v) { m[lower(k)] = Setting{v}; };
    set("driverGrpc.host", "driver-service");
    set("driverGrpc.port", "9224");
    set("driverGrpc.health.requestTime", "10s");
    set("driverGrpc.health.retry", "3");
    set("driverGrpc.waitTime", "5s");
    set("driverGrpc.timeout", "600s");
    set("driverGrpc.limit", "100");
    set("log.level", "4");
    set("log.format", "json");
    set("log.output", "stdout");
    set("mq.type", "mqtt");
    set("mq.timeout", "60s");
    set("mq.deadLetterTopic", "");
    set("mq.mqtt.host", "mqtt");
    set("mq.mqtt.port", "1883");
    set("mq.mqtt.username", "admin");
    set("mq.mqtt.password", "tamrix");
    set("mq.mqtt.keepAlive", "60");
    set("mq.mqtt.connectTimeout", "20");
    set("mq.mqtt.protocolVersion", "4");
    set("mq.mqtt.qos", "0");
    // A list default still lets the environment override the key. The variable arrives as plain
    // text, and convertLeaf splits it at commas for a list field, so "a,b" gives two entries.
    m[lower("mq.mqtt.hosts")] = Setting{"", {}, true};
    set("mq.mqtt.primaryRecheck", "30s");
    set("mq.rabbit.host", "rabbitmq");
    set("mq.rabbit.port", "5672");
    set("mq.rabbit.username", "admin");
    set("mq.rabbit.password", "tamrix");
    m[lower("mq.rabbit.hosts")] = Setting{"", {}, true};
    set("mq.rabbit.quorumQueue", "false");
    // Every link's TLS settings, off by default; listed so that the environment reaches them.
    for (const char* link : {"mq.mqtt.tls", "mq.rabbit.tls", "driverGrpc.tls"}) {
      const std::string p = link;
      set((p + ".enable").c_str(), "false");
      set((p + ".caFile").c_str(), "");
      set((p + ".certFile").c_str(), "");
      set((p + ".keyFile").c_str(), "");
      set((p + ".keyPassword").c_str(), "");
      set((p + ".insecureSkipVerify").c_str(), "false");
    }
    m["mq.kafka.brokers"] = Setting{"", {"kafka:9092"}, true};
    set("pprof.enable", "false");
    set("pprof.host", "127.0.0.1");
    set("metrics.enable", "false");
    set("metrics.host", "127.0.0.1");
    set("metrics.port", "9102");
    set("script.timeout", "10s");
    set("script.executors", "0");
    set("script.heapLimit", "16");
    set("script.dir", "");
    set("websocket.maxMessageSize", "67108864");
    set("websocket.idleTimeout", "20s");
    set("websocket.handshakeTimeout", "20s");
    set("websocket.maxBackoff", "60s");
    set("websocket.maxConcurrentDials", "64");
    set("websocket.sharedThreads", "0");
    set("websocket.sharedCallLimit", "50ms");
    set("websocket.sharedHardLimit", "500ms");
    set("websocket.sharedMessageSize", "4194304");
    set("websocket.threadPerTable", "false");
    set("websocket.tls.caFile", "");
    set("websocket.tls.certFile", "");
    set("websocket.tls.keyFile", "");
    set("spool.maxBytes", "67108864");
    set("spool.replayRate", "20000");
    set("spool.drainTimeout", "5s");
    set("spool.dir", "");
    set("spool.maxDiskBytes", "1073741824");
    set("spool.sync", "batch");
    m[lower("websocket.record.tables")] = Setting{"", {}, true};
    set("websocket.record.dir", "");
    set("websocket.record.maxBytes", "16777216");
    set("websocket.record.keep", "3");
    return m;
  }();
  return d;
}

// Recurses through maps and stores one entry per leaf: mq: {mqtt: {port: 1883}} becomes
// "mq.mqtt.port" with the text "1883". Sequences are kept whole under their key, and an empty map
// leaves no entry. Keys that differ only in case fall together, and the one visited last wins.
void flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, Setting>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      std::string key = lower(kv.first.as<std::string>());
      flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
    return;
  }
  // A root that is not a map has no key to be stored under. LoadConfig lets an empty document
  // through, which ends here and leaves the map empty.
  if (prefix.empty()) return;
  Setting s;
  if (node.IsSequence()) {
    s.isList = true;
    // An item that is itself a map or list is kept as YAML text, since reading it as a string
    // would throw.
    for (const auto& item : node) s.list.push_back(item.IsScalar() ? item.as<std::string>() : YAML::Dump(item));
  } else if (node.IsScalar()) {
    s.text = node.as<std::string>();
  } else {
    // The key is kept although it has no value, so that decodeRecord can accept a bare "log:" as
    // an empty section.
    s.isNull = true;
  }
  out[prefix] = std::move(s);
}

// Expands $VAR and ${VAR} in a path.
std::string expandEnv(const std::string& in, const EnvLookup& env) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // A '$' as the last character has no name after it and stays as it is.
    if (in[i] != '$' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (in[start] == '{') {
      end = in.find('}', start);
      // Without a closing brace the rest of the input is copied unchanged, from the '$' on.
      if (end == std::string::npos) {
        out += in.substr(i);
        break;
      }
      name = in.substr(start + 1, end - start - 1);
      i = end;
    } else {
      end = start;
      while (end < in.size() && (std::isalnum(static_cast<unsigned char>(in[end])) || in[end] == '_')) ++end;
      name = in.substr(start, end - start);
      // Steps back by one because the loop adds one. With "$HOME/etc" the name ends at index 5, i
      // becomes 4, and the next round copies the '/'.
      i = end - 1;
    }
    out += env(name);
  }
  return out;
}

// Keeps the sources apart so that precedence is decided at each lookup and not by the order of
// loading. The keys of every map are in lower case. env is dereferenced without a check, so it
// must be set before envValue or get is called.
class Merged {
 public:
  // flags holds only the options present on the command line; flagDefaults holds the values they
  // fall back to. Were the two mixed, the default of --project would outrank the environment and
  // the file.
  std::map<std::string, Setting> file, flags, flagDefaults;
  const EnvLookup* env = nullptr;

  // get asks the environment only for keys that pass this test, so a setting without a default
  // that the file does not mention cannot be set by a variable. It also keeps the lookup of a
  // section such as "log" from picking up an unrelated LOG variable, unless the file has a bare
  // "log:". Passwords do not depend on it, as decodeSecret calls envValue directly.
  bool known(const std::string& key) const {
    return defaults().count(key) || flags.count(key) || flagDefaults.count(key) || file.count(key);
  }
  // A key's variable: its dotted path in upper case, or the same with '_' for '.', the form
  // shells and systemd can set. The dotted one wins.
  std::string envValue(const std::string& key) const {
    // For "mq.mqtt.keepalive" this tries MQ.MQTT.KEEPALIVE and then MQ_MQTT_KEEPALIVE; the words
    // inside one part are not separated. An empty dotted variable falls through to the second
    // form.
    std::string name = upper(key);
    if (std::string v = (*env)(name); !v.empty()) return v;
    std::replace(name.begin(), name.end(), '.', '_');
    return (*env)(name);
  }
  // Flag, environment, file, default, the flag's own default.
  std::optional<Setting> get(const std::string& key) const {
    // A flag wins even when its value is empty, whereas an empty variable counts as not set.
    if (auto it = flags.find(key); it != flags.end()) return it->second;
    if (known(key)) {
      std::string v = envValue(key);
      if (!v.empty()) return Setting{v};
    }
    // A key present in the file ends the search even without a value. Its text is then empty and
    // the default is not used: a string field becomes "", and an integer field fails to convert.
    if (auto it = file.find(key); it != file.end()) return it->second;
    if (auto it = defaults().find(key); it != defaults().end()) return it->second;
    if (auto it = flagDefaults.find(key); it != flagDefaults.end()) return it->second;
    return std::nullopt;
  }
};

// Lets convertLeaf and describeValue recognise an optional field at compile time and recurse on
// the type it holds.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

core::Error convertError(const std::string& key, const char* type, const std::string& text) {
  return core::Errorf("cannot parse '%s' as %s: invalid syntax \"%s\"", key, type, text);
}

// Converts one setting to the type of its field, with the branch picked at compile time. The key
// serves only for the error text. An empty Error means success.
template <class T>
core::Error convertLeaf(const std::string& key, const Setting& s, T& out) {
  const std::string& t = s.text;
  if constexpr (IsOptional<T>::value) {
    // Converts into a temporary first, so a failed conversion leaves the optional as it was. A
    // setting absent from every source never gets here, and the field keeps its initial value.
    typename T::value_type v{};
    if (core::Error err = convertLeaf(key, s, v)) return err;
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = s.isList ? "" : t;
    if (s.isList) return core::Errorf("'%s' expected type 'string', got a list", key);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Only these exact spellings are accepted; "yes" and "on" are errors. Empty text means false,
    // so a bare "enable:" in the file reads as false.
    static const std::map<std::string, bool> words = {
        {"1", true},  {"t", true},  {"T", true},      {"TRUE", true},   {"true", true},   {"True", true}, {"0", false},
        {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}, {"", false}};
    auto it = words.find(t);
    if (it == words.end()) return convertError(key, "bool", t);
    out = it->second;
  } else if constexpr (std::is_integral_v<T>) {
    T v{};
    std::string_view sv = t;
    // "0x1F" loses its prefix and is read in base 16 as 31. A leading zero alone does not change
    // the base: "010" is 10. A bare "0x" is too short for the test, stays in base 10 and fails at
    // the 'x'.
    int base = 10;
    if (sv.size() > 2 && sv[0] == '0' && (sv[1] == 'x' || sv[1] == 'X')) {
      base = 16;
      sv.remove_prefix(2);
    }
    auto r = std::from_chars(sv.data(), sv.data() + sv.size(), v, base);
    // The first test catches text without digits and values out of range for T, the second catches
    // leftovers: "10s" stops at the 's', short of the end. Both are reported as invalid syntax,
    // and out is left untouched.
    if (r.ec != std::errc() || r.ptr != sv.data() + sv.size())
      return convertError(key, std::is_signed_v<T> ? "int" : "uint", t);
    out = v;
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    auto d = core::ParseDuration(t);
    if (!d) return core::Errorf("cannot parse '%s' as duration: %v", key, d.Err());
    out = *d;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (s.isList) {
      out = s.list;
    } else {
      out.clear();
      // Empty text gives an empty list without reaching the split.
      if (!t.empty()) out = mq::SplitN(t, ",", -1);
    }
  } else {
    // The condition depends on T, so it fires only when a field of an unhandled type is decoded.
    // Such a type needs a branch here before it can be used in Config.
    static_assert(sizeof(T) == 0, "unsupported configuration type");
  }
  return {};
}

// A setting that holds a password: its last part ends with "password".
bool isSecret(std::string_view key) {
  auto dot = key.rfind('.');
  // Lowered here because callers pass both lower-case keys and names as declared.
  // "tls.keyPassword" matches; "passwordFile" does not, as it ends in "file".
  std::string last = lower(std::string(dot == std::string_view::npos ? key : key.substr(dot + 1)));
  return last.size() >= 8 && last.compare(last.size() - 8, 8, "password") == 0;
}

// A password kept in a file: the whole file less its trailing line break. Bounded, and
// only a regular file, so that a wrong path (a device, a pipe) fails at once.
// `what` names the source in errors: "'mq.mqtt.passwordFile'", "credential 'mq.mqtt.password'".
core::Error readSecret(const std::string& what, const std::string& path, std::string& out) {
  constexpr off_t kMax = 64 << 10;
  auto fail = [&](const std::string& why) { return core::Errorf("%s: %s: %s", what, path, why); };
  struct stat st {};
  // The type is checked before the open because opening a pipe for reading can block until a
  // writer appears. stat follows links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > kMax) return fail("larger than 64 KiB, not a password");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  // One byte more than the limit, so that a file which grew after the stat is noticed: reading
  // 65537 bytes proves it is over 65536.
  std::string text(static_cast<size_t>(kMax) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the cause of the failed read is saved first.
      int e = errno;
      ::close(fd);
      return fail(std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > static_cast<size_t>(kMax)) return fail("larger than 64 KiB, not a password");
  // The loop after this removes every line feed and carriage return at the end, not just one, but
  // leaves spaces alone.
  text.resize(got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A file that holds nothing but line breaks is an error, not an empty password.
  if (text.empty()) return fail("empty");
  out = std::move(text);
  return {};
}

// A password from, in order: the environment (KEY, or KEY_FILE naming a file), a systemd
// credential named after the setting in $CREDENTIALS_DIRECTORY, the file (key, or keyFile
// naming a file), the default. One source giving both the value and a file is refused.
core::Error decodeSecret(const Merged& m, const std::string& key, const std::string& name, std::string& out) {
  // key is in lower case for lookups, name keeps the declared spelling for messages and for the
  // credential's file name. For "mq.mqtt.password" the file variable is MQ.MQTT.PASSWORDFILE or
  // MQ_MQTT_PASSWORDFILE, with no underscore before FILE.
  const std::string fileKey = key + "file", fileName = name + "File";
  std::string value = m.envValue(key), file = m.envValue(fileKey);
  // The conflict test covers one source at a time. A password in the environment next to a
  // passwordFile in the configuration file is no conflict; the environment simply wins.
  if (!value.empty() && !file.empty())
    return core::Errorf("'%s' and '%s' are both set in the environment: keep one", name, fileName);
  if (!value.empty()) {
    out = value;
    return {};
  }
  if (!file.empty()) return readSecret("'" + fileName + "'", file, out);
  if (std::string creds = (*m.env)("CREDENTIALS_DIRECTORY"); !creds.empty()) {
    std::string path = (std::filesystem::path(creds) / name).string();
    struct stat st {};
    // lstat asks only whether an entry of that name exists. Once it does, the credential is
    // binding: a dangling link or an unreadable file is reported by readSecret instead of falling
    // through to the configuration file.
    if (::lstat(path.c_str(), &st) == 0) return readSecret("credential '" + name + "'", path, out);
  }
  auto v = m.file.find(key), f = m.file.find(fileKey);
  // A bare "password:" does not count as a value, so it may stand beside passwordFile, while an
  // explicit empty string does count. An empty passwordFile is treated as absent.
  const bool hasValue = v != m.file.end() && !v->second.isNull;
  const bool hasFile = f != m.file.end() && (f->second.isList || !f->second.text.empty());
  if (hasValue && hasFile)
    return core::Errorf("'%s' and '%s' are both set in the configuration file: keep one", name, fileName);
  if (hasFile) {
    if (f->second.isList) return core::Errorf("'%s' expected type 'string', got a list", fileName);
    return readSecret("'" + fileName + "'", f->second.text, out);
  }
  // A password key present in the file is final: left empty, it gives an empty password and not
  // the default.
  if (v != m.file.end()) return convertLeaf(key, v->second, out);
  if (auto d = defaults().find(key); d != defaults().end()) out = d->second.text;
  return {};
}

// A map of texts: every key of the file under prefix, whatever its depth ("ssl.ca.location"
// or ssl: {ca: {location: ...}}). The environment overrides a key the file has, as for any
// other key; it cannot add one, since its variables cannot be listed.
core::Error decodeMap(const Merged& m, const std::string& prefix, std::map<std::string, std::string>& out) {
  out.clear();
  const std::string head = prefix + ".";
  // The map is sorted, so all keys that begin with head are adjacent and the loop can stop at the
  // first one that does not. The trailing dot in head keeps out a sibling whose name merely starts
  // with the prefix.
  for (auto it = m.file.lower_bound(head); it != m.file.end() && it->first.compare(0, head.size(), head) == 0; ++it) {
    auto s = m.get(it->first);
    if (!s || s->isNull) continue;
    if (s->isList) return core::Errorf("'%s' expected type 'string', got a list", it->first);
    out[it->first.substr(head.size())] = s->text;
  }
  return {};
}

// Fills a record field by field and recurses into nested records. prefix is the lower-case path
// for lookups, namePrefix the same path as declared, for messages and credential names. A field
// that no source mentions keeps its initial value.
template <class R>
core::Error decodeRecord(const Merged& m, const std::string& prefix, const std::string& namePrefix, R& rec) {
  core::Error result;
  core::ForEachField(rec, [&](const auto& decl, auto& field) {
    // The walk over the fields is not broken off here, so after the first error the remaining
    // calls return at once and that error is kept.
    if (result) return;
    using F = std::remove_cvref_t<decltype(field)>;
    std::string key = lower(std::string(decl.key));
    if (!prefix.empty()) key = prefix + "." + key;
    const std::string name = namePrefix.empty() ? std::string(decl.key) : namePrefix + "." + std::string(decl.key);
    if constexpr (std::is_same_v<F, std::string>) {
      // Tested before the general lookup, which knows nothing of password files or credentials.
      if (isSecret(key)) {
        result = decodeSecret(m, key, name, field);
        return;
      }
    }
    if constexpr (core::IsRecord<F> || std::is_same_v<F, std::map<std::string, std::string>>) {
      // A value where a section belongs would otherwise be dropped without a word.
      if (auto s = m.get(key); s && !s->isNull) {
        result = s->isList ? core::Errorf("'%s' expected a map, got a list", key)
                           : core::Errorf("'%s' expected a map, got a string \"%s\"", key, s->text);
        return;
      }
      if constexpr (core::IsRecord<F>)
        result = decodeRecord(m, key, name, field);
      else
        result = decodeMap(m, key, field);
    } else {
      // An absent key is not an error at this point; required settings are checked later, by
      // CheckIdentity for example.
      if (auto s = m.get(key)) result = convertLeaf(key, *s, field);
    }
  });
  return result;
}

// The profiling port is text in the record, but only a port number can be served: anything
// else would be read as port 0, a random one.
core::Error checkPort(const std::string& key, const std::string& text) {
  // An empty port passes, as text that was never set. "80a" fails because parsing stops early,
  // "-1" because v is unsigned, and "70000" because it exceeds 65535.
  if (text.empty()) return {};
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 65535) return convertError(key, "port", text);
  return {};
}

// A recording needs a place, and a file bound that holds a frame's line.
core::Error checkRecord(const WebsocketRecordConfig& r) {
  // Without tables nothing is recorded, so the other recording settings are not looked at.
  if (r.Tables.empty()) return {};
  if (r.Dir.empty())
    return core::Error::New("'websocket.record.dir' is required when 'websocket.record.tables' is set");
  if (r.MaxBytes < 1024) return core::Errorf("'websocket.record.maxBytes' must be at least 1024, got %d", r.MaxBytes);
  if (r.Keep < 0 || r.Keep > 1000)
    return core::Errorf("'websocket.record.keep' must be between 0 and 1000, got %d", r.Keep);
  return {};
}

std::string fatalLine(const std::string& text) { return logger::PlainTimestamp() + " " + text + "\n"; }

}  // namespace

// Runs in a fixed order: flags first, since --config tells where the file is, then the file, then
// the decoding. The stop status is 0 for help, 2 for a bad command line and 1 for a missing,
// unreadable or invalid configuration. Identity and queue settings are not checked here; that is
// left to CheckStart.
std::variant<Config, LoadStop> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env, LoadInfo* info) {
  CLI::App cli("wsdriver", "wsdriver");
  std::string project = "default", serviceId, groupId, configDir = "./etc/";
  auto* oProject = cli.add_option("--project", project, "项目id")->capture_default_str();
  auto* oService = cli.add_option("--serviceId", serviceId, "服务id");
  auto* oGroup = cli.add_option("--groupId", groupId, "组id");
  cli.add_option("--config", configDir, "配置文件")->capture_default_str();
  bool checkOnly = false;
  cli.add_flag("--check-config", checkOnly, "检查配置: 打印生效的配置(密码已遮盖)后退出");
  // CLI11's parse over a vector takes the arguments from the back, so they are handed over in
  // reverse. The program name must not be among them.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    cli.parse(rev);
  } catch (const CLI::CallForHelp&) {
    return LoadStop{0, cli.help(), true};
  } catch (const CLI::ParseError& e) {
    return LoadStop{2, std::string(e.what()) + "\n" + cli.help()};
  }

  Merged m;
  // Borrowed from the caller's reference; m does not outlive this call.
  m.env = &env;
  m.flagDefaults["project"] = Setting{"default"};
  m.flagDefaults["serviceid"] = Setting{""};
  m.flagDefaults["groupid"] = Setting{""};
  // count() tells an option that was given from one that merely holds its default. Only a given
  // one may outrank the environment and the file.
  if (oProject->count()) m.flags["project"] = Setting{project};
  if (oService->count()) m.flags["serviceid"] = Setting{serviceId};
  if (oGroup->count()) m.flags["groupid"] = Setting{groupId};

  // The file: config.<ext> in the configuration directory, always read as YAML.
  std::string dir = expandEnv(configDir, env);
  std::string found;
  // The order decides when several files exist: config.json is taken before config.yaml, and a
  // plain "config" comes last. The extension does not select a parser.
  static const char* exts[] = {".json", ".toml",   ".yaml",   ".yml", ".properties", ".props", ".prop",
                               ".hcl",  ".tfvars", ".dotenv", ".env", ".ini",        ""};
  for (const char* ext : exts) {
    std::filesystem::path p = std::filesystem::path(dir) / (std::string("config") + ext);
    std::error_code ec;
    // The overload with an error code answers false for a missing or inaccessible path instead of
    // throwing.
    if (std::filesystem::is_regular_file(p, ec)) {
      found = p.string();
      break;
    }
  }
  if (found.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    return LoadStop{1, fatalLine("读取配置错误, Config File \"config\" Not Found in \"[" + abs.string() + "]\"")};
  }
  try {
    std::ifstream in(found, std::ios::binary);
    if (!in) return LoadStop{1, fatalLine("读取配置错误, open " + found + ": cannot read")};
    std::stringstream text;
    text << in.rdbuf();
    YAML::Node root = YAML::Load(text.str());
    // An empty file parses as null and is accepted, which leaves the other sources to supply the
    // settings.
    if (!root.IsNull() && !root.IsMap())
      return LoadStop{1, fatalLine("读取配置错误, While parsing config: the document is not a mapping")};
    // Stays inside the try block because a mapping key that is not a scalar makes yaml-cpp throw
    // here, after the parse itself has succeeded.
    flatten(root, "", m.file);
  } catch (const YAML::Exception& e) {
    return LoadStop{1, fatalLine(std::string("读取配置错误, While parsing config: ") + e.what())};
  }

  Config cfg;
  core::Error err = decodeRecord(m, "", "", cfg);
  if (!err) err = checkPort("pprof.port", cfg.Pprof.Port);
  if (!err) err = checkRecord(cfg.Websocket.Record);
  if (err) return LoadStop{1, fatalLine("配置解析错误:  " + err.Message())};
  // Filled only on success; a caller that gets a LoadStop must not rely on it. A null info is
  // allowed.
  if (info) *info = LoadInfo{checkOnly, found};
  return cfg;
}

namespace {

// Calls f(name, value) for every password setting of rec.
template <class R, class F>
void forEachSecret(R& rec, const std::string& prefix, F&& f) {
  // Hands over the field itself by reference, which is how Masked overwrites it. Text maps are not
  // visited, so Masked treats the Kafka properties separately.
  core::ForEachField(rec, [&](const auto& decl, auto& field) {
    using T = std::remove_cvref_t<decltype(field)>;
    std::string name = prefix.empty() ? std::string(decl.key) : prefix + "." + std::string(decl.key);
    if constexpr (core::IsRecord<T>) {
      forEachSecret(field, name, f);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (isSecret(name)) f(name, field);
    }
  });
}

}  // namespace

Config Masked(const Config& cfg) {
  // Works on a copy, so the configuration in use keeps its real passwords.
  Config c = cfg;
  forEachSecret(c, "", [](const std::string&, std::string& v) {
    // The fixed mask does not show the length of the password. An empty one stays empty, so the
    // output still tells that none is set.
    if (!v.empty()) v = "******";
  });
  // Kafka properties under a secret's name: sasl.password, ssl.key.password...
  for (auto& [k, v] : c.MQ.Kafka.Properties)
    if (core::IsSecretName(k) && !v.empty()) v = "******";
  return c;
}

// Returns the names of the settings, not their values. Only the queue type in use is examined, and
// for MQTT an empty user name skips the test.
std::vector<std::string> FactoryPasswordsInUse(const Config& cfg) {
  std::vector<std::string> out;
  const std::string kind = upper(cfg.MQ.Type);
  const std::string& factory = defaults().at("mq.mqtt.password").text;
  if (kind == "MQTT" && !cfg.MQ.MQTT.Username.empty() && cfg.MQ.MQTT.Password == factory)
    out.emplace_back("mq.mqtt.password");
  if (kind == "RABBIT" && cfg.MQ.Rabbit.Password == defaults().at("mq.rabbit.password").text)
    out.emplace_back("mq.rabbit.password");
  return out;
}

core::Error CheckIdentity(const Config& cfg) {
  if (cfg.ServiceID.empty()) return core::Error::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return core::Error::New("驱动id或name不能为空");
  return {};
}

// Copies the values as they stand, so it has to run after the project, service id and driver id
// are final. Project "default", service "s1" and driver "d1" give "default-s1-d1".
void SetLogIdentity(Config& cfg) {
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = core::Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
}

// The identity comes first, so a missing service id is reported ahead of any queue problem.
core::Error CheckStart(const Config& cfg) {
  if (core::Error err = CheckIdentity(cfg)) return err;
  return CheckQueueSettings(cfg);
}

core::Error CheckQueueSettings(const Config& cfg) {
  // The queue factory's own check, without its connection attempt.
  std::string kind = upper(cfg.MQ.Type);
  if (kind != "MQTT" && kind != "RABBIT" && kind != "KAFKA") return core::Error::New("初始化消息队列错误,未知mq类型");
  // Tested whatever the queue type, so a bad MQTT QoS is refused even when Kafka or RabbitMQ is
  // selected.
  if (cfg.MQ.MQTT.QoS < 0 || cfg.MQ.MQTT.QoS > 1)
    return core::Errorf("初始化消息队列错误,mq.mqtt.qos: %d is not 0 or 1", cfg.MQ.MQTT.QoS);
  if (core::Error err = mq::CheckSettings(cfg.MQ)) return core::Errorf("初始化消息队列错误,%v", err);
  if (core::Error err = tls::Check(cfg.DriverGrpc.Tls, "driverGrpc.tls"))
    return core::Errorf("初始化平台连接错误,%v", err);
  const std::string& sync = cfg.Spool.Sync;
  // Empty text is accepted alongside the three words, and the comparison is case-sensitive.
  if (!sync.empty() && sync != "none" && sync != "batch" && sync != "always")
    return core::Errorf("初始化缓存错误,spool.sync: %q is not none, batch or always", sync);
  // The disk bound matters only when a spool directory is set. Exactly 1048576 bytes passes.
  if (!cfg.Spool.Dir.empty() && cfg.Spool.MaxDiskBytes < (1 << 20))
    return core::Errorf("初始化缓存错误,spool.maxDiskBytes: %d is under 1 MiB", cfg.Spool.MaxDiskBytes);
  return {};
}

namespace {

// Strings are written as JSON strings, so an empty one shows as "" and a line break inside a value
// cannot split the output line. An unset optional prints as null.
template <class T>
std::string describeValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? describeValue(*v) : "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string out;
    core::json::AppendString(out, v);
    return out;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + describeValue(v[i]);
    return out + "]";
  } else {
    return core::Sprintf("%v", v);
  }
}

// Writes one "key: value" line per leaf, with the full dotted path in the declared spelling. An
// empty text map produces no line at all.
template <class R>
void describeRecord(const R& rec, const std::string& prefix, std::string& out) {
  core::ForEachField(rec, [&](const auto& decl, const auto& field) {
    std::string key = prefix.empty() ? std::string(decl.key) : prefix + "." + std::string(decl.key);
    if constexpr (core::IsRecord<decltype(field)>) {
      describeRecord(field, key, out);
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, std::map<std::string, std::string>>) {
      for (const auto& [k, v] : field) out += key + "." + k + ": " + describeValue(v) + "\n";
    } else {
      out += key + ": " + describeValue(field) + "\n";
    }
  });
}

}  // namespace

// Prints the values it is given, passwords included; pass it the result of Masked when the text is
// to be shown or logged.
std::string Describe(const Config& cfg) {
  std::string out;
  describeRecord(cfg, "", out);
  return out;
}

}  // namespace host

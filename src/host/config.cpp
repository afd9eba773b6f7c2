#include "host/config.h"

#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/format.h"
#include "core/json.h"

namespace host {

Config Cfg;

namespace {
std::mutex groupMu;  // guards Cfg.GroupID after start-up
}

std::string GroupID() {
  std::lock_guard lk(groupMu);
  return Cfg.GroupID;
}

void SetGroupID(std::string id) {
  std::lock_guard lk(groupMu);
  Cfg.GroupID = std::move(id);
}

std::string OsEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

namespace {

// One setting: text, or a list of texts for a YAML sequence.
struct Setting {
  std::string text;
  std::vector<std::string> list;
  bool isList = false;
  bool isNull = false;  // a key without a value ("log:"), which may also head an empty section
};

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
  static const std::map<std::string, Setting> d = [] {
    std::map<std::string, Setting> m;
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
    set("mq.rabbit.host", "rabbitmq");
    set("mq.rabbit.port", "5672");
    set("mq.rabbit.username", "admin");
    set("mq.rabbit.password", "tamrix");
    m["mq.kafka.brokers"] = Setting{"", {"kafka:9092"}, true};
    set("pprof.enable", "false");
    set("pprof.host", "127.0.0.1");
    set("metrics.enable", "false");
    set("metrics.host", "127.0.0.1");
    set("metrics.port", "9102");
    set("script.timeout", "10s");
    set("script.executors", "0");
    set("script.heapLimit", "16");
    set("websocket.maxMessageSize", "67108864");
    set("websocket.idleTimeout", "20s");
    set("websocket.handshakeTimeout", "20s");
    set("websocket.maxBackoff", "60s");
    set("websocket.maxConcurrentDials", "64");
    set("websocket.sharedThreads", "0");
    set("websocket.sharedCallLimit", "50ms");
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

void flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, Setting>& out) {
  if (node.IsMap()) {
    for (const auto& kv : node) {
      std::string key = lower(kv.first.as<std::string>());
      flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
    return;
  }
  if (prefix.empty()) return;
  Setting s;
  if (node.IsSequence()) {
    s.isList = true;
    for (const auto& item : node) s.list.push_back(item.IsScalar() ? item.as<std::string>() : YAML::Dump(item));
  } else if (node.IsScalar()) {
    s.text = node.as<std::string>();
  } else {
    s.isNull = true;
  }
  out[prefix] = std::move(s);
}

// Expands $VAR and ${VAR} in a path.
std::string expandEnv(const std::string& in, const EnvLookup& env) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '$' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    size_t start = i + 1, end;
    std::string name;
    if (in[start] == '{') {
      end = in.find('}', start);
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
      i = end - 1;
    }
    out += env(name);
  }
  return out;
}

class Merged {
 public:
  std::map<std::string, Setting> file, flags, flagDefaults;
  const EnvLookup* env = nullptr;

  bool known(const std::string& key) const {
    return defaults().count(key) || flags.count(key) || flagDefaults.count(key) || file.count(key);
  }
  // Flag, environment, file, default, the flag's own default.
  std::optional<Setting> get(const std::string& key) const {
    if (auto it = flags.find(key); it != flags.end()) return it->second;
    if (known(key)) {
      std::string v = (*env)(upper(key));
      if (!v.empty()) return Setting{v};
    }
    if (auto it = file.find(key); it != file.end()) return it->second;
    if (auto it = defaults().find(key); it != defaults().end()) return it->second;
    if (auto it = flagDefaults.find(key); it != flagDefaults.end()) return it->second;
    return std::nullopt;
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

core::Error convertError(const std::string& key, const char* type, const std::string& text) {
  return core::Errorf("cannot parse '%s' as %s: invalid syntax \"%s\"", key, type, text);
}

template <class T>
core::Error convertLeaf(const std::string& key, const Setting& s, T& out) {
  const std::string& t = s.text;
  if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (core::Error err = convertLeaf(key, s, v)) return err;
    out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = s.isList ? "" : t;
    if (s.isList) return core::Errorf("'%s' expected type 'string', got a list", key);
  } else if constexpr (std::is_same_v<T, bool>) {
    static const std::map<std::string, bool> words = {
        {"1", true},  {"t", true},  {"T", true},      {"TRUE", true},   {"true", true},   {"True", true}, {"0", false},
        {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}, {"", false}};
    auto it = words.find(t);
    if (it == words.end()) return convertError(key, "bool", t);
    out = it->second;
  } else if constexpr (std::is_integral_v<T>) {
    T v{};
    std::string_view sv = t;
    int base = 10;
    if (sv.size() > 2 && sv[0] == '0' && (sv[1] == 'x' || sv[1] == 'X')) {
      base = 16;
      sv.remove_prefix(2);
    }
    auto r = std::from_chars(sv.data(), sv.data() + sv.size(), v, base);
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
      if (!t.empty()) out = mq::SplitN(t, ",", -1);
    }
  } else {
    static_assert(sizeof(T) == 0, "unsupported configuration type");
  }
  return {};
}

template <class R>
core::Error decodeRecord(const Merged& m, const std::string& prefix, R& rec) {
  core::Error result;
  core::ForEachField(rec, [&](const auto& decl, auto& field) {
    if (result) return;
    using F = std::remove_cvref_t<decltype(field)>;
    std::string key = lower(std::string(decl.key));
    if (!prefix.empty()) key = prefix + "." + key;
    if constexpr (core::IsRecord<F>) {
      // A value where a section belongs would otherwise be dropped without a word.
      if (auto s = m.get(key); s && !s->isNull) {
        result = s->isList ? core::Errorf("'%s' expected a map, got a list", key)
                           : core::Errorf("'%s' expected a map, got a string \"%s\"", key, s->text);
        return;
      }
      result = decodeRecord(m, key, field);
    } else {
      if (auto s = m.get(key)) result = convertLeaf(key, *s, field);
    }
  });
  return result;
}

// The profiling port is text in the record, but only a port number can be served: anything
// else would be read as port 0, a random one.
core::Error checkPort(const std::string& key, const std::string& text) {
  if (text.empty()) return {};
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 65535) return convertError(key, "port", text);
  return {};
}

// A recording needs a place, and a file bound that holds a frame's line.
core::Error checkRecord(const WebsocketRecordConfig& r) {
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

std::variant<Config, LoadStop> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env, LoadInfo* info) {
  CLI::App cli("wsdriver", "wsdriver");
  std::string project = "default", serviceId, groupId, configDir = "./etc/";
  auto* oProject = cli.add_option("--project", project, "项目id")->capture_default_str();
  auto* oService = cli.add_option("--serviceId", serviceId, "服务id");
  auto* oGroup = cli.add_option("--groupId", groupId, "组id");
  cli.add_option("--config", configDir, "配置文件")->capture_default_str();
  bool checkOnly = false;
  cli.add_flag("--check-config", checkOnly, "检查配置: 打印生效的配置(密码已遮盖)后退出");
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    cli.parse(rev);
  } catch (const CLI::CallForHelp&) {
    return LoadStop{0, cli.help(), true};
  } catch (const CLI::ParseError& e) {
    return LoadStop{2, std::string(e.what()) + "\n" + cli.help()};
  }

  Merged m;
  m.env = &env;
  m.flagDefaults["project"] = Setting{"default"};
  m.flagDefaults["serviceid"] = Setting{""};
  m.flagDefaults["groupid"] = Setting{""};
  if (oProject->count()) m.flags["project"] = Setting{project};
  if (oService->count()) m.flags["serviceid"] = Setting{serviceId};
  if (oGroup->count()) m.flags["groupid"] = Setting{groupId};

  // The file: config.<ext> in the configuration directory, always read as YAML.
  std::string dir = expandEnv(configDir, env);
  std::string found;
  static const char* exts[] = {".json", ".toml",   ".yaml",   ".yml", ".properties", ".props", ".prop",
                               ".hcl",  ".tfvars", ".dotenv", ".env", ".ini",        ""};
  for (const char* ext : exts) {
    std::filesystem::path p = std::filesystem::path(dir) / (std::string("config") + ext);
    std::error_code ec;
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
    if (!root.IsNull() && !root.IsMap())
      return LoadStop{1, fatalLine("读取配置错误, While parsing config: the document is not a mapping")};
    flatten(root, "", m.file);
  } catch (const YAML::Exception& e) {
    return LoadStop{1, fatalLine(std::string("读取配置错误, While parsing config: ") + e.what())};
  }

  Config cfg;
  core::Error err = decodeRecord(m, "", cfg);
  if (!err) err = checkPort("pprof.port", cfg.Pprof.Port);
  if (!err) err = checkRecord(cfg.Websocket.Record);
  if (err) return LoadStop{1, fatalLine("配置解析错误:  " + err.Message())};
  if (info) *info = LoadInfo{checkOnly, found};
  return cfg;
}

Config Masked(const Config& cfg) {
  Config c = cfg;
  const char* mask = "******";
  if (!c.MQ.MQTT.Password.empty()) c.MQ.MQTT.Password = mask;
  if (!c.MQ.Rabbit.Password.empty()) c.MQ.Rabbit.Password = mask;
  return c;
}

core::Error CheckIdentity(const Config& cfg) {
  if (cfg.ServiceID.empty()) return core::Error::New("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return core::Error::New("驱动id或name不能为空");
  return {};
}

void SetLogIdentity(Config& cfg) {
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = core::Sprintf("%s-%s-%s", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
}

core::Error CheckStart(const Config& cfg) {
  if (core::Error err = CheckIdentity(cfg)) return err;
  return CheckQueueSettings(cfg);
}

core::Error CheckQueueSettings(const Config& cfg) {
  // The queue factory's own check, without its connection attempt.
  std::string kind = upper(cfg.MQ.Type);
  if (kind != "MQTT" && kind != "RABBIT" && kind != "KAFKA") return core::Error::New("初始化消息队列错误,未知mq类型");
  if (cfg.MQ.MQTT.QoS < 0 || cfg.MQ.MQTT.QoS > 1)
    return core::Errorf("初始化消息队列错误,mq.mqtt.qos: %d is not 0 or 1", cfg.MQ.MQTT.QoS);
  const std::string& sync = cfg.Spool.Sync;
  if (!sync.empty() && sync != "none" && sync != "batch" && sync != "always")
    return core::Errorf("初始化缓存错误,spool.sync: %q is not none, batch or always", sync);
  if (!cfg.Spool.Dir.empty() && cfg.Spool.MaxDiskBytes < (1 << 20))
    return core::Errorf("初始化缓存错误,spool.maxDiskBytes: %d is under 1 MiB", cfg.Spool.MaxDiskBytes);
  return {};
}

namespace {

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

template <class R>
void describeRecord(const R& rec, const std::string& prefix, std::string& out) {
  core::ForEachField(rec, [&](const auto& decl, const auto& field) {
    std::string key = prefix.empty() ? std::string(decl.key) : prefix + "." + std::string(decl.key);
    if constexpr (core::IsRecord<decltype(field)>) {
      describeRecord(field, key, out);
    } else {
      out += key + ": " + describeValue(field) + "\n";
    }
  });
}

}  // namespace

std::string Describe(const Config& cfg) {
  std::string out;
  describeRecord(cfg, "", out);
  return out;
}

}  // namespace host

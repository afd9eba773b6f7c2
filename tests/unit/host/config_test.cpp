/*
 * Checks how the host turns a YAML file, command-line options, environment variables and systemd
 * credentials into one host::Config, and which inputs stop the start instead. Most tests write a
 * file into a temporary directory, fill a map that stands in for the environment, and load through
 * the fixture, so each load sees the current file and map. The result is a variant: a Config on
 * success, or a LoadStop carrying the text, exit code and output stream. Later tests build a
 * Config by hand to check the steps after loading: the factory-password warning, the queue and TLS
 * checks, and the masking of secrets in dumps.
 */
#include "host/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// Ends with a newline so that tests can append further top-level sections; appended text has to
// start in column zero or it would land inside driver.
const char* kMinimal = "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n";

// GoogleTest builds a new fixture for each test, so the directory and the environment map start
// out empty every time.
class ConfigTest : public ::testing::Test {
 protected:
  // Takes the arguments by value, so adding --config leaves the caller's list alone. The lookup
  // answers from env_, not from the process environment, and gives an empty string for a missing
  // name, which the loader treats as unset.
  std::variant<host::Config, host::LoadStop> Load(std::vector<std::string> args = {}) {
    args.push_back("--config=" + dir_.path());
    return host::LoadConfig(args, [this](const std::string& name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    });
  }
  // For tests that expect success. A stop is recorded as a failure with its text, and a default
  // Config is returned so that the test runs on; ASSERT macros can't be used here because they
  // need a function returning void.
  host::Config MustLoad(std::vector<std::string> args = {}) {
    auto r = Load(std::move(args));
    if (auto* stop = std::get_if<host::LoadStop>(&r)) {
      ADD_FAILURE() << stop->Text;
      return {};
    }
    return std::get<host::Config>(r);
  }

  // Tests write config.yaml several times and count on the new content replacing the old; the next
  // load reads it afresh.
  testsupport::TempDir dir_;
  // Consulted during each load, so entries added or erased between two loads affect only the later
  // one.
  std::map<std::string, std::string> env_;
};

TEST_F(ConfigTest, MinimalFileTakesEveryDefault) {
  dir_.Write("config.yaml", kMinimal);
  host::Config c = MustLoad();
  EXPECT_EQ(c.ServiceID, "s1");
  EXPECT_EQ(c.Driver.ID, "d1");
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_TRUE(c.MQ.MQTT.Hosts.empty());
  EXPECT_EQ(c.MQ.MQTT.PrimaryRecheck, 30s);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  // ASSERT rather than EXPECT, because the next line indexes the first element and must not run on
  // an empty list.
  ASSERT_EQ(c.MQ.Kafka.Brokers.size(), 1u);
  // Pins only the default port; the host part of the default broker is left open.
  EXPECT_NE(c.MQ.Kafka.Brokers[0].find(":9092"), std::string::npos);
  // Unset stays distinguishable from partition 0, which is a valid Kafka partition.
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.Pprof.Enable);
}

// serviceId is set in all three places (s1, env, flag) and the option wins; the port is set in two
// (file 1, environment 2) and the environment wins.
TEST_F(ConfigTest, OptionBeatsEnvironmentBeatsFile) {
  dir_.Write("config.yaml", std::string(kMinimal) + "project: fromfile\ndriverGrpc:\n  port: 1\n");
  env_["SERVICEID"] = "env";
  env_["DRIVERGRPC.PORT"] = "2";
  env_["PROJECT"] = "";  // empty counts as unset
  host::Config c = MustLoad({"--serviceId", "flag"});
  EXPECT_EQ(c.ServiceID, "flag");
  EXPECT_EQ(c.DriverGrpc.Port, 2);
  EXPECT_EQ(c.Project, "fromfile");
  env_.erase("PROJECT");
  // The same file and environment without the option: nothing from the previous load's arguments
  // is carried over.
  EXPECT_EQ(MustLoad().ServiceID, "env");
  EXPECT_EQ(MustLoad({"--project=p2"}).Project, "p2");
}

TEST_F(ConfigTest, EnvironmentOnlyReachesKnownKeys) {
  dir_.Write("config.yaml", kMinimal);
  env_["PPROF.PORT"] = "6060";
  // List keys take a comma-separated variable, so this one becomes two brokers and replaces the
  // default list.
  env_["MQ.KAFKA.BROKERS"] = "a:1,b:2";
  // Entries are kept as written: r1 gets no port added at load time, although mq.rabbit.port has a
  // default.
  env_["MQ_RABBIT_HOSTS"] = "r1,r2:5673";
  env_["MQ_MQTT_HOSTS"] = "primary,fallback:1884";
  host::Config c = MustLoad();
  EXPECT_EQ(c.Pprof.Port, "");  // no default, no option, not in the file
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(c.MQ.Rabbit.Hosts, (std::vector<std::string>{"r1", "r2:5673"}));
  EXPECT_EQ(c.MQ.MQTT.Hosts, (std::vector<std::string>{"primary", "fallback:1884"}));
  // Once the file names the key, the loader knows it and the variable applies, so 6060 replaces
  // the file's 1.
  dir_.Write("config.yaml", std::string(kMinimal) + "pprof:\n  port: \"1\"\n");
  EXPECT_EQ(MustLoad().Pprof.Port, "6060");
}

// Section and key names are matched without regard to case: DriverGRPC fills driverGrpc, and
// OutputFile under log is found as well.
TEST_F(ConfigTest, ConversionsAndCaseInsensitiveKeys) {
  dir_.Write("config.yaml", std::string(kMinimal) +
                                "DriverGRPC:\n  waitTime: 5\n  health:\n    requestTime: 1m30s\n"
                                "mq:\n  kafka:\n    brokers: [x:1, y:2]\n    partition: 3\n    autoCommit: true\n"
                                "  rabbit:\n    hosts: [r1, \"r2:5673\"]\n    quorumQueue: true\n"
                                "log:\n  OutputFile: /tmp/x.log\n  RotationCount: 7\npprof:\n  enable: \"true\"\n");
  host::Config c = MustLoad();
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5ns);  // a bare number is nanoseconds
  // Durations may combine units: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 90s);
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"x:1", "y:2"}));
  EXPECT_EQ(c.MQ.Kafka.Partition, 3);
  EXPECT_EQ(c.MQ.Kafka.AutoCommit, true);
  EXPECT_EQ(c.MQ.Rabbit.Hosts, (std::vector<std::string>{"r1", "r2:5673"}));
  EXPECT_TRUE(c.MQ.Rabbit.QuorumQueue);
  EXPECT_EQ(c.Log.OutputFile, "/tmp/x.log");
  EXPECT_EQ(c.Log.RotationCount, 7u);
  // The file has the quoted text "true", so a boolean is accepted as a string as well as in plain
  // YAML form.
  EXPECT_TRUE(c.Pprof.Enable);
}

TEST_F(ConfigTest, EmptySectionsAndPortNumbersAreAccepted) {
  // script: and log: have no value, which YAML reads as null; the loader has to treat that as an
  // empty section and keep the defaults instead of failing on a non-map.
  dir_.Write("config.yaml", std::string(kMinimal) + "script:\nlog:\npprof:\n  port: 6060\n");
  host::Config c = MustLoad();
  EXPECT_EQ(c.Script.Timeout, 10s);
  EXPECT_EQ(c.Log.Format, "json");
  // Pprof.Port is text, so the unquoted YAML number 6060 has to be converted to a string.
  EXPECT_EQ(c.Pprof.Port, "6060");
  dir_.Write("config.yaml", std::string(kMinimal) + "pprof:\n  port: \"0\"\n");
  EXPECT_EQ(MustLoad().Pprof.Port, "0");  // any free port, asked for explicitly
}

TEST_F(ConfigTest, FileSearchOrderAlwaysParsesYaml) {
  dir_.Write("config.yaml", "serviceId: from-yaml\n");
  dir_.Write("config.json", "serviceId: from-json\n");  // YAML text in a .json file
  // Both files are present and config.json is taken before config.yaml. Neither has a driver
  // section, so its absence alone does not stop a load.
  EXPECT_EQ(MustLoad().ServiceID, "from-json");
  // A separate directory, because the config.json already in dir_ would compete with the file that
  // has no extension.
  testsupport::TempDir bare;
  bare.Write("config", "serviceId: bare\n");
  // Calls the loader directly because Load would add dir_ as the configuration path; this also
  // covers --config and its value as two arguments.
  auto r = host::LoadConfig({"--config", bare.path()}, [](const std::string&) { return std::string(); });
  ASSERT_TRUE(std::holds_alternative<host::Config>(r));
  EXPECT_EQ(std::get<host::Config>(r).ServiceID, "bare");
}

// Each row is one bad input and the way it must stop. Trailing text is refused, so 9224x is not
// read as 9224, and 65536 is refused as one above the highest port.
TEST_F(ConfigTest, FailuresStopWithTheirStatus) {
  struct Case {
    const char* file;  // nullptr: no file
    std::vector<std::string> args;
    // 1 for a file that can't be read, converted or validated, 2 for a bad command line, 0 for
    // --help, which ends the start without being an error.
    int code;
    // A part of the message, not the whole, so wording from the YAML parser or the system can vary
    // around it.
    const char* text;
  } cases[] = {
      {nullptr, {}, 1, "读取配置错误, "},
      {"a: [unclosed\n", {}, 1, "读取配置错误, "},
      {"driverGrpc:\n  port: abc\n", {}, 1, "配置解析错误: "},
      {"driverGrpc:\n  port: 9224x\n", {}, 1, "配置解析错误:  cannot parse 'drivergrpc.port' as int"},
      {"pprof:\n  enable: 1x\n", {}, 1, "配置解析错误:  cannot parse 'pprof.enable' as bool"},
      {"driverGrpc:\n  waitTime: 10x\n", {}, 1, "配置解析错误: "},
      {"pprof:\n  port: abc\n", {}, 1, "配置解析错误:  cannot parse 'pprof.port'"},
      {"pprof:\n  port: 6060x\n", {}, 1, "配置解析错误:  cannot parse 'pprof.port'"},
      {"pprof:\n  port: 65536\n", {}, 1, "配置解析错误:  cannot parse 'pprof.port'"},
      {"pprof:\n  port: \"-1\"\n", {}, 1, "配置解析错误:  cannot parse 'pprof.port'"},
      {"serviceId: s\ndriver: x\n", {}, 1, "配置解析错误:  'driver' expected a map"},
      {"driver: [a, b]\n", {}, 1, "配置解析错误:  'driver' expected a map"},
      {"driverGrpc:\n  health: 5\n", {}, 1, "配置解析错误:  'drivergrpc.health' expected a map"},
      {"websocket:\n  record:\n    tables: [t1]\n", {}, 1, "'websocket.record.dir' is required"},
      {"websocket:\n  record:\n    tables: [t1]\n    dir: /tmp\n    maxBytes: 100\n",
       {},
       1,
       "'websocket.record.maxBytes' must be at least 1024, got 100"},
      {"websocket:\n  record:\n    tables: [t1]\n    dir: /tmp\n    keep: -1\n",
       {},
       1,
       "'websocket.record.keep' must be between 0 and 1000"},
      {"serviceId: s\n", {"--unknown"}, 2, "--unknown"},
      {"serviceId: s\n", {"--help"}, 0, "服务id"},
  };
  // A new directory per row keeps an earlier row's file from being found by the row that has none;
  // config.yml is also covered as a file name here.
  for (const auto& c : cases) {
    testsupport::TempDir d;
    if (c.file) d.Write("config.yml", c.file);
    std::vector<std::string> args = c.args;
    args.push_back("--config=" + d.path());
    auto r = host::LoadConfig(args, [](const std::string&) { return std::string(); });
    auto* stop = std::get_if<host::LoadStop>(&r);
    // ASSERT, because stop is dereferenced below; if the load succeeded, get_if returns null.
    ASSERT_NE(stop, nullptr) << (c.file ? c.file : "no file");
    EXPECT_EQ(stop->ExitCode, c.code);
    EXPECT_NE(stop->Text.find(c.text), std::string::npos) << stop->Text;
    // Help goes to standard output, errors do not.
    EXPECT_EQ(stop->ToStdout, c.code == 0);
  }
}

TEST_F(ConfigTest, RecordingIsOffUnlessTablesAreNamed) {
  dir_.Write("config.yaml", kMinimal);
  host::Config off = MustLoad();
  EXPECT_TRUE(off.Websocket.Record.Tables.empty());
  // 16 << 20 is 16 × 1,048,576 = 16,777,216 bytes, or 16 MiB.
  EXPECT_EQ(off.Websocket.Record.MaxBytes, 16 << 20);
  EXPECT_EQ(off.Websocket.Record.Keep, 3);

  // The file has no websocket section, yet both variables apply, so these keys are known to the
  // loader without it, unlike pprof.port. The directory has to come with the tables, since tables
  // without one stop the load.
  env_["WEBSOCKET.RECORD.TABLES"] = "meters,boilers";
  env_["WEBSOCKET.RECORD.DIR"] = "/var/lib/wsdriver/frames";
  host::Config on = MustLoad();
  EXPECT_EQ(on.Websocket.Record.Tables, (std::vector<std::string>{"meters", "boilers"}));
  EXPECT_EQ(on.Websocket.Record.Dir, "/var/lib/wsdriver/frames");
}

// systemd and shells cannot carry dots in a variable's name.
TEST_F(ConfigTest, UnderscoreNamesStandForDots) {
  // The file's port 1 is the lowest of three candidates: the dotted variable gives 3, then the
  // underscore one gives 2 once the dotted one is erased.
  dir_.Write("config.yaml", std::string(kMinimal) + "driverGrpc:\n  port: 1\n");
  env_["MQ_MQTT_PORT"] = "1884";
  env_["DRIVERGRPC_HEALTH_REQUESTTIME"] = "3s";
  env_["DRIVERGRPC_PORT"] = "2";
  env_["DRIVERGRPC.PORT"] = "3";  // both set: the dotted one wins
  // The underscore form follows the same rule as the dotted one: it can't introduce a key the
  // loader doesn't know.
  env_["PPROF_PORT"] = "6060";    // no default, no option, not in the file
  host::Config c = MustLoad();
  EXPECT_EQ(c.MQ.MQTT.Port, 1884);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 3s);
  EXPECT_EQ(c.DriverGrpc.Port, 3);
  EXPECT_EQ(c.Pprof.Port, "");
  env_.erase("DRIVERGRPC.PORT");
  EXPECT_EQ(MustLoad().DriverGrpc.Port, 2);
  EXPECT_EQ(MustLoad({"--serviceId", "flag"}).ServiceID, "flag");
  env_["SERVICEID"] = "env";
  EXPECT_EQ(MustLoad().ServiceID, "env");
}

TEST_F(ConfigTest, EndpointsListenOnLoopbackUnlessTold) {
  dir_.Write("config.yaml", kMinimal);
  host::Config c = MustLoad();
  EXPECT_EQ(c.Metrics.Host, "127.0.0.1");
  EXPECT_EQ(c.Pprof.Host, "127.0.0.1");
  // An empty string in the file is a real value and replaces the loopback default, whereas an
  // empty environment variable counts as unset.
  dir_.Write("config.yaml", std::string(kMinimal) + "metrics:\n  host: \"\"\npprof:\n  host: \"::1\"\n");
  c = MustLoad();
  EXPECT_EQ(c.Metrics.Host, "");  // every interface, asked for
  EXPECT_EQ(c.Pprof.Host, "::1");
}

// Where a password comes from: environment (the value or a file), a systemd credential,
// the configuration file (the value or a file), the built-in default, in that order.
TEST_F(ConfigTest, PasswordsComeFromTheFirstSourceThatHasOne) {
  // Kept apart from the credentials directory so that it can also serve as a credentials directory
  // lacking the wanted name.
  testsupport::TempDir secrets;
  // Write returns the file's path. The two files end in LF and CRLF, so line endings must be
  // stripped whichever source names the file.
  const std::string envFile = secrets.Write("env.pw", "from-env-file\n");
  const std::string cfgFile = secrets.Write("cfg.pw", "from-cfg-file\r\n");
  testsupport::TempDir creds;
  // A credential is a file named after the dotted configuration key, inside the directory that
  // CREDENTIALS_DIRECTORY gives.
  creds.Write("mq.mqtt.password", "from-credential\n");
  creds.Write("mq.rabbit.password", "rabbit-credential");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Needs four spaces of indentation, since it is appended directly below the mqtt line; when
    // empty, mqtt is a null section and the defaults apply.
    std::string file;  // under mq.mqtt
    const char* mqtt;
  } cases[] = {
      {"default", {}, "", "tamrix"},
      {"file value", {}, "    password: from-cfg\n", "from-cfg"},
      {"file path", {}, "    passwordFile: " + cfgFile + "\n", "from-cfg-file"},
      {"credential over the file",
       {{"CREDENTIALS_DIRECTORY", creds.path()}},
       "    password: from-cfg\n",
       "from-credential"},
      {"environment over the credential",
       {{"CREDENTIALS_DIRECTORY", creds.path()}, {"MQ_MQTT_PASSWORD", "from-env"}},
       "",
       "from-env"},
      {"dotted variable", {{"MQ.MQTT.PASSWORD", "dotted"}}, "    password: from-cfg\n", "dotted"},
      {"environment file", {{"MQ_MQTT_PASSWORDFILE", envFile}}, "    password: from-cfg\n", "from-env-file"},
      {"no credential of that name", {{"CREDENTIALS_DIRECTORY", secrets.path()}}, "", "tamrix"},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so no variable from the previous row can outrank the source this row
    // is about.
    env_ = c.env;
    dir_.Write("config.yaml", std::string(kMinimal) + "mq:\n  mqtt:\n" + c.file);
    host::Config cfg = MustLoad();
    EXPECT_EQ(cfg.MQ.MQTT.Password, c.mqtt) << c.name;
  }
  env_ = {{"CREDENTIALS_DIRECTORY", creds.path()}};
  dir_.Write("config.yaml", kMinimal);
  EXPECT_EQ(MustLoad().MQ.Rabbit.Password, "rabbit-credential");
}

// Only line endings at the end of the file are removed. Spaces can belong to a password, so " p w
// " keeps its own, and a line break in the middle stays too.
TEST_F(ConfigTest, PasswordFilesAreTrimmedAndBadOnesStopTheStart) {
  testsupport::TempDir secrets;
  struct Good {
    const char* content;
    const char* password;
  } good[] = {{"pw\n", "pw"}, {"pw\r\n", "pw"}, {"pw\n\n", "pw"}, {" p w \n", " p w "}, {"a\nb\n", "a\nb"}};
  for (const auto& g : good) {
    dir_.Write("config.yaml",
               std::string(kMinimal) + "mq:\n  rabbit:\n    passwordFile: " + secrets.Write("pw", g.content) + "\n");
    EXPECT_EQ(MustLoad().MQ.Rabbit.Password, g.password) << g.content;
  }

  // Nothing remains once the newline is stripped, which must stop the start rather than give an
  // empty password.
  const std::string empty = secrets.Write("empty", "\n");
  // 65 << 10 is 66,560 bytes, just over the limit of 64 KiB (65,536).
  const std::string large = secrets.Write("large", std::string(65 << 10, 'x'));
  // The content holds a marker that the loop below searches for, to show that an error message
  // never quotes a password file.
  const std::string pw = secrets.Write("ok", "s3cret-in-file\n");
  // Covers files that are missing, empty, too large or not regular, and a value and a file given
  // together in one source. /dev/zero has no end, so it must be refused before it is read through.
  struct Bad {
    std::string file;  // under mq.mqtt
    std::map<std::string, std::string> env;
    const char* text;
  } bad[] = {
      {"    passwordFile: " + secrets.path() + "/missing\n", {}, "'mq.mqtt.passwordFile': "},
      {"    passwordFile: " + secrets.path() + "\n", {}, "not a regular file"},
      {"    passwordFile: " + empty + "\n", {}, "empty"},
      {"    passwordFile: " + large + "\n", {}, "larger than 64 KiB"},
      {"    passwordFile: /dev/zero\n", {}, "not a regular file"},
      {"    password: a\n    passwordFile: " + pw + "\n", {}, "both set in the configuration file"},
      {"", {{"MQ_MQTT_PASSWORD", "a"}, {"MQ_MQTT_PASSWORDFILE", pw}}, "both set in the environment"},
      {"", {{"MQ_MQTT_PASSWORDFILE", secrets.path() + "/missing"}}, "No such file or directory"},
      {"", {{"CREDENTIALS_DIRECTORY", secrets.path()}}, "credential 'mq.mqtt.password'"},
  };
  // Has to exist before the loop, because the last row points CREDENTIALS_DIRECTORY at this
  // directory. A credential that is present but empty stops the start; it does not fall through to
  // the next source.
  secrets.Write("mq.mqtt.password", "");  // an empty credential
  for (const auto& b : bad) {
    env_ = b.env;
    dir_.Write("config.yaml", std::string(kMinimal) + "mq:\n  mqtt:\n" + b.file);
    auto r = Load();
    auto* stop = std::get_if<host::LoadStop>(&r);
    ASSERT_NE(stop, nullptr) << b.text;
    EXPECT_EQ(stop->ExitCode, 1);
    EXPECT_NE(stop->Text.find("配置解析错误: "), std::string::npos) << stop->Text;
    EXPECT_NE(stop->Text.find(b.text), std::string::npos) << stop->Text;
    EXPECT_EQ(stop->Text.find("s3cret"), std::string::npos) << stop->Text;
  }
}

// The answer names the key whose built-in password would be sent by the selected queue. With
// rabbit selected and its own password set, the list is empty even though MQTT still has the
// default.
TEST(ConfigFactoryPassword, WarnedOnlyForTheLinkInUse) {
  struct Case {
    const char* type;
    const char* mqttUser;
    const char* mqttPassword;
    const char* rabbitPassword;
    std::vector<std::string> inUse;
  } cases[] = {
      {"mqtt", "admin", "tamrix", "tamrix", {"mq.mqtt.password"}},
      {"MQTT", "admin", "own", "tamrix", {}},
      {"mqtt", "", "tamrix", "tamrix", {}},  // no user: no password goes to the broker
      {"rabbit", "admin", "tamrix", "tamrix", {"mq.rabbit.password"}},
      {"rabbit", "admin", "tamrix", "own", {}},
      {"kafka", "admin", "tamrix", "tamrix", {}},
  };
  for (const auto& c : cases) {
    host::Config cfg;
    cfg.MQ.Type = c.type;
    cfg.MQ.MQTT.Username = c.mqttUser;
    cfg.MQ.MQTT.Password = c.mqttPassword;
    cfg.MQ.Rabbit.Password = c.rabbitPassword;
    EXPECT_EQ(host::FactoryPasswordsInUse(cfg), c.inUse) << c.type << " " << c.mqttPassword;
  }
}

// Every link's TLS settings are off by default, and reach the record from the file and from
// the environment alike (each has a default, so its variable always applies).
TEST_F(ConfigTest, TlsSettingsPerLink) {
  dir_.Write("config.yaml", kMinimal);
  host::Config off = MustLoad();
  // On() must be false with nothing set; further down it becomes true for RabbitMQ with
  // insecureSkipVerify alone.
  for (const tls::Settings* t : {&off.MQ.MQTT.Tls, &off.MQ.Rabbit.Tls, &off.DriverGrpc.Tls}) EXPECT_FALSE(t->On());

  dir_.Write("config.yaml", std::string(kMinimal) +
                                "mq:\n  mqtt:\n    tls:\n      caFile: /etc/ca.pem\n      certFile: /etc/c.pem\n"
                                "      keyFile: /etc/c.key\n      keyPassword: pw\n"
                                "  rabbit:\n    tls:\n      insecureSkipVerify: true\n");
  env_["DRIVERGRPC.TLS.ENABLE"] = "true";
  // The file also sets caFile for this link, so the variable has to win for that one field while
  // the certificate and key still come from the file.
  env_["MQ.MQTT.TLS.CAFILE"] = "/etc/other-ca.pem";
  host::Config c = MustLoad();
  EXPECT_EQ(c.MQ.MQTT.Tls.CaFile, "/etc/other-ca.pem");
  EXPECT_EQ(c.MQ.MQTT.Tls.CertFile, "/etc/c.pem");
  EXPECT_EQ(c.MQ.MQTT.Tls.KeyFile, "/etc/c.key");
  EXPECT_EQ(c.MQ.MQTT.Tls.KeyPassword, "pw");
  EXPECT_FALSE(c.MQ.MQTT.Tls.InsecureSkipVerify);
  EXPECT_TRUE(c.MQ.Rabbit.Tls.InsecureSkipVerify);
  EXPECT_TRUE(c.MQ.Rabbit.Tls.On());
  EXPECT_TRUE(c.DriverGrpc.Tls.Enable);
  EXPECT_TRUE(c.DriverGrpc.Tls.CaFile.empty());

  // A key's passphrase comes from where passwords come from: a file named beside it, the
  // environment (a variable or a file), a systemd credential.
  testsupport::TempDir secrets;
  // Rewriting the file also drops the earlier keyPassword; a password and a password file given
  // together in one source stop the load.
  dir_.Write("config.yaml", std::string(kMinimal) + "mq:\n  mqtt:\n    tls:\n      keyPasswordFile: " +
                                secrets.Write("mqtt.pw", "from-file\n") + "\n");
  env_["MQ_RABBIT_TLS_KEYPASSWORD"] = "from-env";
  env_["DRIVERGRPC_TLS_KEYPASSWORDFILE"] = secrets.Write("grpc.pw", "from-env-file\n");
  c = MustLoad();
  EXPECT_EQ(c.MQ.MQTT.Tls.KeyPassword, "from-file");
  EXPECT_EQ(c.MQ.Rabbit.Tls.KeyPassword, "from-env");
  EXPECT_EQ(c.DriverGrpc.Tls.KeyPassword, "from-env-file");
}

// Kafka properties: dotted or nested keys alike; the environment overrides one the file has.
TEST_F(ConfigTest, KafkaPropertiesAreAMapOfTexts) {
  dir_.Write("config.yaml", std::string(kMinimal) +
                                "mq:\n  kafka:\n    properties:\n      security.protocol: SASL_SSL\n"
                                "      sasl:\n        mechanisms: PLAIN\n        password: from-file\n"
                                "      message.max.bytes: 2000\n");
  env_["MQ_KAFKA_PROPERTIES_SASL_PASSWORD"] = "from-env";
  env_["MQ_KAFKA_PROPERTIES_SASL_USERNAME"] = "ignored";  // not in the file
  host::Config c = MustLoad();
  // The whole map is compared, so the ignored sasl.username would fail the test if it slipped in.
  const std::map<std::string, std::string> want = {{"security.protocol", "SASL_SSL"},
                                                   {"sasl.mechanisms", "PLAIN"},
                                                   {"sasl.password", "from-env"},
                                                   {"message.max.bytes", "2000"}};
  EXPECT_EQ(c.MQ.Kafka.Properties, want);

  dir_.Write("config.yaml", std::string(kMinimal) + "mq:\n  kafka:\n    properties:\n      ssl.ca.location: [a, b]\n");
  auto r = Load();
  auto* stop = std::get_if<host::LoadStop>(&r);
  ASSERT_NE(stop, nullptr);
  EXPECT_NE(stop->Text.find("'mq.kafka.properties.ssl.ca.location' expected type 'string', got a list"),
            std::string::npos)
      << stop->Text;
  dir_.Write("config.yaml", std::string(kMinimal) + "mq:\n  kafka:\n    properties: x\n");
  r = Load();
  // Fetched again because the assignment to r replaced the value that the old pointer referred to.
  stop = std::get_if<host::LoadStop>(&r);
  ASSERT_NE(stop, nullptr);
  EXPECT_NE(stop->Text.find("'mq.kafka.properties' expected a map"), std::string::npos) << stop->Text;
}

// What a start refuses before it connects anywhere.
TEST(ConfigCheck, TlsPairsAndKafkaPropertiesAreCheckedAtStart) {
  struct Case {
    const char* name;
    std::function<void(host::Config&)> change;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"defaults", [](host::Config&) {}, ""},
      {"mqtt certificate without key", [](host::Config& c) { c.MQ.MQTT.Tls.CertFile = "/c.pem"; },
       "初始化消息队列错误,tls: mq.mqtt.tls.certFile 与 mq.mqtt.tls.keyFile 需要同时设置"},
      {"rabbit key without certificate",
       [](host::Config& c) {
         // Selects the queue, because only the selected one's settings are checked: the row with a
         // lone RabbitMQ key file under type mqtt passes.
         c.MQ.Type = "rabbit";
         c.MQ.Rabbit.Tls.KeyFile = "/c.key";
       },
       "初始化消息队列错误,tls: mq.rabbit.tls.certFile 与 mq.rabbit.tls.keyFile 需要同时设置"},
      {"another queue's settings", [](host::Config& c) { c.MQ.Rabbit.Tls.KeyFile = "/c.key"; }, ""},
      {"rabbit node without a port",
       [](host::Config& c) {
         c.MQ.Type = "rabbit";
         // r1:5672 is well formed; r2: has a colon with nothing after it and is refused instead of
         // being given a default port.
         c.MQ.Rabbit.Hosts = {"r1:5672", "r2:"};
       },
       "初始化消息队列错误,mq.rabbit.hosts: broker address \"r2:\": no port after the colon"},
      {"mqtt fall-back without its port",
       [](host::Config& c) {
         c.MQ.MQTT.Port = 1883;
         // Even with mq.mqtt.port set, a trailing colon is an error; the entry primary, with no
         // colon at all, is accepted.
         c.MQ.MQTT.Hosts = {"primary", "fallback:"};
       },

       "初始化消息队列错误,mq.mqtt.hosts: broker address \"fallback:\": no port after the colon"},
      {"platform certificate without key", [](host::Config& c) { c.DriverGrpc.Tls.CertFile = "/c.pem"; },
       "初始化平台连接错误,tls: driverGrpc.tls.certFile 与 driverGrpc.tls.keyFile 需要同时设置"},
      {"kafka property the adapter sets",
       [](host::Config& c) {
         c.MQ.Type = "kafka";
         // The driver fills this property from mq.kafka.brokers, so a second value given here is
         // refused with a pointer to that key.
         c.MQ.Kafka.Properties = {{"bootstrap.servers", "x:1"}};
       },
       "初始化消息队列错误,创建kafka客户端错误:mq.kafka.properties.bootstrap.servers: 该属性由驱动设置, 请使用 "
       "mq.kafka.brokers"},
      {"kafka property librdkafka refuses",
       [](host::Config& c) {
         c.MQ.Type = "kafka";
         // The property name is valid but the value is not, so the error comes from librdkafka,
         // prefixed with the full configuration key.
         c.MQ.Kafka.Properties = {{"compression.codec", "zip"}};
       },
       "mq.kafka.properties.compression.codec: Invalid value \"zip\""},
  };
  for (const auto& c : cases) {
    host::Config cfg;
    // Set before the row's change runs, so that a row can select another queue.
    cfg.MQ.Type = "mqtt";
    c.change(cfg);
    core::Error err = host::CheckQueueSettings(cfg);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
    }
  }
}

// Every secret here contains the same marker, so one search per dump finds a leak from any of
// them. Kafka properties are free-form and must be masked by name, while harmless ones such as
// security.protocol stay readable.
TEST(ConfigMask, PasswordsNeverShow) {
  host::Config c;
  c.MQ.MQTT.Password = "tamrix-s3cr3t";
  c.MQ.Rabbit.Password = "rabbit-s3cr3t";
  c.MQ.MQTT.Tls.KeyPassword = "mqtt-key-s3cr3t";
  c.MQ.Rabbit.Tls.KeyPassword = "rabbit-key-s3cr3t";
  c.DriverGrpc.Tls.KeyPassword = "grpc-key-s3cr3t";
  c.MQ.Kafka.Properties = {{"sasl.password", "kafka-s3cr3t"},
                           {"ssl.key.password", "kafka-key-s3cr3t"},
                           {"sasl.oauthbearer.client.secret", "kafka-oauth-s3cr3t"},
                           {"security.protocol", "SASL_SSL"}};
  const host::Config masked = host::Masked(c);
  // Both ways of printing are checked, since masking the record itself has to hold whichever
  // formatter is used.
  for (const std::string& dump : {core::Sprintf("%+v", masked), host::Describe(masked)}) {
    EXPECT_EQ(dump.find("s3cr3t"), std::string::npos) << dump;
    EXPECT_NE(dump.find("SASL_SSL"), std::string::npos) << dump;
  }
  EXPECT_NE(core::Sprintf("%+v", masked).find("Password:******"), std::string::npos);
  const std::string described = host::Describe(masked);
  EXPECT_NE(described.find("mq.mqtt.tls.keyPassword: \"******\"\n"), std::string::npos) << described;
  EXPECT_NE(described.find("mq.kafka.properties.sasl.password: \"******\"\n"), std::string::npos) << described;
  EXPECT_NE(described.find("mq.kafka.properties.security.protocol: \"SASL_SSL\"\n"), std::string::npos) << described;
}

// The group id is reached through free functions and not through a Config, so the value set here
// remains for whatever runs later in the same process.
TEST(GroupID, ReplacedAtomically) {
  host::SetGroupID("g2");
  EXPECT_EQ(host::GroupID(), "g2");
}

}  // namespace

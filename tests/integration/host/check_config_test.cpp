// `wsdriver --check-config` on the real executable: the settings a start would use, with
// passwords masked, and the start's own verdict and exit status, without connecting.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole file in one go. A path that can't be opened gives an empty string, so a missing
// file reads the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the executable and what it must give. The rows are filled by position, so a field
// added or moved here shifts the values of every row.
struct Case {
  const char* name;
  const char* file;  // config.yaml; nullptr: no file
  // Placed after --check-config and --config on the command line.
  std::vector<std::string> args;
  // A setting's variable is its dotted path in upper case: MQ.MQTT.PORT stands for mq.mqtt.port.
  std::map<std::string, std::string> env;
  // Exit status: 0 when the settings are accepted, 1 when they can't be loaded, 2 when they load
  // but a start would refuse them.
  int code;
  // Substrings, looked for in no particular order. The closing newline in an entry pins the end of
  // the value: without it, "mq.mqtt.port: 1" would also match a port of 1884.
  std::vector<std::string> out;     // in stdout
  std::vector<std::string> err;     // in stderr
  std::vector<std::string> absent;  // in neither
};

// The broker's port is one nothing listens on: a check that tried to connect would fail.
const char* kValid =
    "serviceId: s1\n"
    "driver:\n  id: d1\n  name: n1\n"
    "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: 1\n    password: file-secret\n"
    "  rabbit:\n    password: rabbit-secret\n"
    "driverGrpc:\n  waitTime: 2s\n";

TEST(CheckConfig, ReportsTheResolvedSettingsAndTheStartsVerdict) {
  // The second row shows the precedence: serviceId is s1 in the file, from-env in the environment
  // and from-flag as an option, and from-flag must be printed; the port is 1 in the file and 1884
  // in the environment, and 1884 must be printed.
  const Case cases[] = {
      {"valid",
       kValid,
       {"--project", "p1"},
       {},
       0,
       {"serviceId: \"s1\"\n", "project: \"p1\"\n", "driverGrpc.port: 9224\n", "driverGrpc.waitTime: 2s\n",
        "mq.mqtt.port: 1\n", "mq.mqtt.password: \"******\"\n", "mq.rabbit.password: \"******\"\n",
        "mq.kafka.brokers: [\"kafka:9092\"]\n", "mq.kafka.partition: null\n", "log.syslog.serviceName: \"p1-s1-d1\"\n",
        "/etc/config.yaml\n"},
       {},
       {"file-secret", "rabbit-secret"}},
      {"option over environment over file",
       kValid,
       {"--serviceId", "from-flag"},
       {{"SERVICEID", "from-env"}, {"MQ.MQTT.PORT", "1884"}, {"MQ.MQTT.PASSWORD", "env-secret"}},
       0,
       {"serviceId: \"from-flag\"\n", "mq.mqtt.port: 1884\n", "mq.mqtt.password: \"******\"\n"},
       {},
       {"env-secret", "file-secret", "from-env"}},
      {"invalid value", "serviceId: s1\ndriverGrpc:\n  port: abc\n", {}, {}, 1, {}, {"配置解析错误", "abc"}, {}},
      {"not YAML", "serviceId: [s1\n", {}, {}, 1, {}, {"读取配置错误"}, {}},
      {"missing file", nullptr, {}, {}, 1, {}, {"读取配置错误", "Not Found"}, {}},
      {"no service id", "driver:\n  id: d1\n  name: n1\n", {}, {}, 2, {"serviceId: \"\"\n"}, {"服务id不能为空"}, {}},
      {"no driver name", "serviceId: s1\ndriver:\n  id: d1\n", {}, {}, 2, {}, {"驱动id或name不能为空"}, {}},
      {"tls and kafka properties",
       "serviceId: s1\ndriver:\n  id: d1\n  name: n1\nmq:\n  type: kafka\n  kafka:\n    properties:\n"
       "      security.protocol: SASL_SSL\n      sasl.password: kafka-secret\n"
       "  mqtt:\n    tls:\n      caFile: /etc/ca.pem\n      keyPassword: key-secret\n",
       {},
       {{"DRIVERGRPC.TLS.ENABLE", "true"}},
       0,
       {"mq.kafka.properties.security.protocol: \"SASL_SSL\"\n", "mq.kafka.properties.sasl.password: \"******\"\n",
        "mq.mqtt.tls.caFile: \"/etc/ca.pem\"\n", "mq.mqtt.tls.keyPassword: \"******\"\n",
        "driverGrpc.tls.enable: true\n", "mq.rabbit.tls.insecureSkipVerify: false\n"},
       {},
       {"kafka-secret", "key-secret"}},
      {"kafka property the adapter sets",
       "serviceId: s1\ndriver:\n  id: d1\n  name: n1\nmq:\n  type: kafka\n  kafka:\n    properties:\n      acks: all\n",
       {},
       {},
       2,
       {},
       {"初始化消息队列错误,创建kafka客户端错误:mq.kafka.properties.acks: 该属性由驱动设置, 不能指定"},
       {}},
      {"platform certificate without its key",
       "serviceId: s1\ndriver:\n  id: d1\n  name: n1\ndriverGrpc:\n  tls:\n    certFile: /etc/c.pem\n",
       {},
       {},
       2,
       {},
       {"初始化平台连接错误,tls: driverGrpc.tls.certFile 与 driverGrpc.tls.keyFile 需要同时设置"},
       {}},
      {"unknown queue kind",
       "serviceId: s1\ndriver:\n  id: d1\n  name: n1\nmq:\n  type: nats\n",
       {},
       {},
       2,
       {"mq.type: \"nats\"\n"},
       {"初始化消息队列错误,未知mq类型"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no configuration is left over from the row before; the
    // "missing file" row depends on this.
    testsupport::TempDir dir;
    if (c.file) dir.Write("etc/config.yaml", c.file);
    // --config takes the directory that holds config.yaml, not the file itself.
    std::vector<std::string> args = {WSDRIVER_BIN, "--check-config", "--config", dir.path() + "/etc"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string outPath = dir.path() + "/out.txt", errPath = dir.path() + "/err.txt";
    testsupport::Process p;
    ASSERT_TRUE(p.Start(args, c.env, outPath, errPath));
    // The output is read only after this wait, once the process has finished writing it.
    int code = p.Wait(20s);
    std::string out = slurp(outPath), err = slurp(errPath);
    EXPECT_EQ(code, c.code) << out << err;
    for (const auto& s : c.out) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    for (const auto& s : c.err) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    // Both streams are searched, so a password can't slip out through an error message either.
    for (const auto& s : c.absent) EXPECT_EQ((out + err).find(s), std::string::npos) << s;
    // A failed load prints no settings; a check never starts anything that logs.
    if (c.code == 1) {
      // Status 2 is not held to this: its settings did load, and the "no service id" row expects
      // them on stdout.
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ((out + err).find("版本"), std::string::npos);
  }
}

// Needs no configuration: none is written, and --help must still exit with 0 and name the option
// on stdout.
TEST(CheckConfig, IsListedInTheHelp) {
  testsupport::TempDir dir;
  testsupport::Process p;
  ASSERT_TRUE(p.Start({WSDRIVER_BIN, "--help"}, {}, dir.path() + "/out.txt"));
  EXPECT_EQ(p.Wait(20s), 0);
  EXPECT_NE(slurp(dir.path() + "/out.txt").find("--check-config"), std::string::npos);
}

}  // namespace

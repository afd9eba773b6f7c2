#pragma once
// Start-up configuration: command-line options, environment variables and a YAML file,
// merged over built-in defaults into the process-wide record Cfg.
//
// Cfg is written once before the host starts and only read afterwards, except the group
// id, which a start request may replace: read and write it through GroupID()/SetGroupID().
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/record.h"
#include "logger/logger.h"
#include "mq/mq.h"
#include "tls/tls.h"

namespace host {

inline constexpr const char* VERSION = "v4.0.8";

struct DriverInfo {
  std::string ID;
  std::string Name;
};

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{0};
  int64_t Retry = 0;
};

struct DriverGrpcConfig {
  std::string Host;
  int64_t Port = 0;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
  int64_t Limit = 0;  // MiB
  tls::Settings Tls;  // plaintext unless on
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// The metrics and health endpoint: /metrics, /healthz, /readyz.
struct MetricsConfig {
  bool Enable = false;
  std::string Host;  // empty: every interface
  int64_t Port = 0;
};

// Handler scripts.
struct ScriptConfig {
  std::chrono::nanoseconds Timeout{0};  // longest a single script call may run
  int64_t Executors = 0;                // executor threads; 0: one per hardware thread
  int64_t HeapLimit = 0;                // MiB of script heap of a table with a thread of its own
  std::string Dir;                      // where require loads files from; empty: the working directory
};

// wss:// beyond the system store: a CA bundle, and a client certificate with its key (PEM).
struct WebsocketTlsConfig {
  std::string CaFile;
  std::string CertFile;
  std::string KeyFile;
};

// Recording of the frames some tables receive, for replay by the dry run.
struct WebsocketRecordConfig {
  std::vector<std::string> Tables;  // table ids; empty: no recording
  std::string Dir;
  int64_t MaxBytes = 0;  // of one file
  int64_t Keep = 0;      // older files kept per table
};

// The device tables' WebSocket connections.
struct WebsocketConfig {
  int64_t MaxMessageSize = 0;                    // bytes of one received message
  std::chrono::nanoseconds IdleTimeout{0};       // silence before a connection counts as lost; 0: off
  std::chrono::nanoseconds HandshakeTimeout{0};  // TCP connect, TLS and upgrade, each
  std::chrono::nanoseconds MaxBackoff{0};        // longest wait after peers that drop at once
  int64_t MaxConcurrentDials = 0;                // dials of all tables at one time
  int64_t SharedThreads = 0;                     // threads the tables share; 0: one per core
  std::chrono::nanoseconds SharedCallLimit{0};   // one handler call on a shared thread
  std::chrono::nanoseconds SharedHardLimit{0};   // where such a call is interrupted
  int64_t SharedMessageSize = 0;                 // bytes of a message handed to a script there
  bool ThreadPerTable = false;                   // every table on a thread of its own
  WebsocketTlsConfig Tls;
  WebsocketRecordConfig Record;
};

// The backlog of points the message queue could not take yet.
struct SpoolConfig {
  int64_t MaxBytes = 0;                      // 0: no backlog, a failed publish is lost
  int64_t ReplayRate = 0;                    // points per second sent from the backlog
  std::chrono::nanoseconds DrainTimeout{0};  // wait for the backlog at shutdown
  std::string Dir;                           // also on disk, across restarts; empty: memory only
  int64_t MaxDiskBytes = 0;                  // bound on the directory's files
  std::string Sync;                          // none, batch or always: when disk writes are synced
};

struct Config {
  std::string ServiceID;
  std::string GroupID;
  std::string Project;
  DriverInfo Driver;
  DriverGrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  ScriptConfig Script;
  WebsocketConfig Websocket;
  SpoolConfig Spool;
};

// The process-wide configuration.
extern Config Cfg;
std::string GroupID();
void SetGroupID(std::string id);

// Reads one environment variable; empty or absent counts as unset.
using EnvLookup = std::function<std::string(const std::string& name)>;
std::string OsEnv(const std::string& name);

// Why loading stopped: an exit status and the text for the user (help goes to stdout,
// everything else to stderr).
struct LoadStop {
  int ExitCode = 0;
  std::string Text;
  bool ToStdout = false;
};

// What loading learnt besides the settings.
struct LoadInfo {
  bool CheckOnly = false;  // --check-config: report the settings and exit
  std::string File;        // the configuration file read
};

// Parses args (without the program name), reads the environment and the configuration
// file, and converts the merged settings.
std::variant<Config, LoadStop> LoadConfig(const std::vector<std::string>& args, const EnvLookup& env = OsEnv,
                                          LoadInfo* info = nullptr);

// A copy of cfg with every password (key passphrases and secret Kafka properties too)
// replaced by a mask, for logging.
Config Masked(const Config& cfg);

// The password settings of the links cfg makes that still hold the built-in password.
std::vector<std::string> FactoryPasswordsInUse(const Config& cfg);

// The identity NewApp requires: the service id, the driver's id and name.
core::Error CheckIdentity(const Config& cfg);
// What NewApp derives from the identity: the log's service name and project id.
void SetLogIdentity(Config& cfg);
// Every check a start makes before it connects anywhere: the identity and the queue kind.
// The error text is the one the start would print; a start ends with status 2 on it.
core::Error CheckStart(const Config& cfg);
// The part of CheckStart after the identity: the queue's kind, its QoS, its TLS settings and
// Kafka properties, the platform link's TLS settings and the spool.
core::Error CheckQueueSettings(const Config& cfg);

// The settings as one "dotted.key: value" line each, in record order, strings and lists
// in JSON form, so that the text is also valid YAML. Mask cfg first.
std::string Describe(const Config& cfg);

}  // namespace host

CORE_RECORD(host::DriverInfo, CORE_FIELD(ID, "id"), CORE_FIELD(Name, "name"));
CORE_RECORD(host::HealthConfig, CORE_FIELD(RequestTime, "requestTime"), CORE_FIELD(Retry, "retry"));
CORE_RECORD(host::DriverGrpcConfig, CORE_FIELD(Host, "host"), CORE_FIELD(Port, "port"), CORE_FIELD(Health, "health"),
            CORE_FIELD(WaitTime, "waitTime"), CORE_FIELD(Timeout, "timeout"), CORE_FIELD(Limit, "limit"),
            CORE_FIELD(Tls, "tls"));
CORE_RECORD(host::PprofConfig, CORE_FIELD(Enable, "enable"), CORE_FIELD(Host, "host"), CORE_FIELD(Port, "port"));
CORE_RECORD(host::MetricsConfig, CORE_FIELD(Enable, "enable"), CORE_FIELD(Host, "host"), CORE_FIELD(Port, "port"));
CORE_RECORD(host::ScriptConfig, CORE_FIELD(Timeout, "timeout"), CORE_FIELD(Executors, "executors"),
            CORE_FIELD(HeapLimit, "heapLimit"), CORE_FIELD(Dir, "dir"));
CORE_RECORD(host::WebsocketTlsConfig, CORE_FIELD(CaFile, "caFile"), CORE_FIELD(CertFile, "certFile"),
            CORE_FIELD(KeyFile, "keyFile"));
CORE_RECORD(host::WebsocketRecordConfig, CORE_FIELD(Tables, "tables"), CORE_FIELD(Dir, "dir"),
            CORE_FIELD(MaxBytes, "maxBytes"), CORE_FIELD(Keep, "keep"));
CORE_RECORD(host::WebsocketConfig, CORE_FIELD(MaxMessageSize, "maxMessageSize"), CORE_FIELD(IdleTimeout, "idleTimeout"),
            CORE_FIELD(HandshakeTimeout, "handshakeTimeout"), CORE_FIELD(MaxBackoff, "maxBackoff"),
            CORE_FIELD(MaxConcurrentDials, "maxConcurrentDials"), CORE_FIELD(SharedThreads, "sharedThreads"),
            CORE_FIELD(SharedCallLimit, "sharedCallLimit"), CORE_FIELD(SharedHardLimit, "sharedHardLimit"),
            CORE_FIELD(SharedMessageSize, "sharedMessageSize"), CORE_FIELD(ThreadPerTable, "threadPerTable"),
            CORE_FIELD(Tls, "tls"), CORE_FIELD(Record, "record"));
CORE_RECORD(host::SpoolConfig, CORE_FIELD(MaxBytes, "maxBytes"), CORE_FIELD(ReplayRate, "replayRate"),
            CORE_FIELD(DrainTimeout, "drainTimeout"), CORE_FIELD(Dir, "dir"), CORE_FIELD(Sync, "sync"),
            CORE_FIELD(MaxDiskBytes, "maxDiskBytes"));
CORE_RECORD(host::Config, CORE_FIELD(ServiceID, "serviceId"), CORE_FIELD(GroupID, "groupId"),
            CORE_FIELD(Project, "project"), CORE_FIELD(Driver, "driver"), CORE_FIELD(DriverGrpc, "driverGrpc"),
            CORE_FIELD(Log, "log"), CORE_FIELD(MQ, "mq"), CORE_FIELD(Pprof, "pprof"), CORE_FIELD(Metrics, "metrics"),
            CORE_FIELD(Script, "script"), CORE_FIELD(Websocket, "websocket"), CORE_FIELD(Spool, "spool"));

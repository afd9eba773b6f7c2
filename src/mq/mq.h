#pragma once
// The message queue interface: one publish/subscribe contract over MQTT, AMQP 0-9-1 and
// Kafka. A topic is always passed as a list of parts; each adapter maps the parts onto
// its broker (MQTT joins them with "/", AMQP with "." into a routing key, Kafka uses the
// first part as the topic and the rest, joined with "/", as the message key).
//
// Thread-safety: every MQ operation may be called from any thread at once.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "tls/tls.h"

namespace mq {

class MQ;

// Observes connection events. Both methods run on the adapter's own threads, one at a
// time; an error returned from either ends the process (the adapter logs it fatally).
class Callback {
 public:
  virtual ~Callback() = default;
  virtual core::Error Connect(MQ& q) = 0;
  virtual core::Error Lost(MQ& q) = 0;
};

// Receives one delivered message: the whole topic, the topic split by splitN, the payload.
// Handlers may run concurrently with each other.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload)>;

using Topic = std::vector<std::string>;

// The outcome of a publish made without waiting. Runs once, on an adapter thread or inline
// when the publish fails at once; it must not block.
using Done = std::function<void(core::Error)>;

class MQ {
 public:
  virtual ~MQ() = default;
  // Registers an observer; it hears of the next connection event on.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual core::Error Consume(const core::Context& ctx, const Topic& parts, int splitN, Handler handler) = 0;
  virtual core::Error Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) = 0;
  // Publish without waiting for the outcome. Callers bound how many they keep in flight.
  // Adapters whose client has no asynchronous publish wait here and call done inline.
  virtual void PublishAsync(const core::Context& ctx, const Topic& parts, std::string_view payload, Done done) {
    done(Publish(ctx, parts, payload));
  }
  virtual core::Error UnSubscription(const core::Context& ctx, const Topic& parts) = 0;
};

// Closes the queue; called once at shutdown.
using Closer = std::function<void()>;

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;
  // 0: a publish is done once written to the connection; 1: once the broker acknowledged it.
  int64_t QoS = 0;
  tls::Settings Tls;
  // A primary and its fall-backs, "host[:port]" (Port by default), tried in order after a
  // loss; empty: Host and Port alone.
  std::vector<std::string> Hosts;
  // While on a fall-back, how often the primary is tried again (0: 30 s).
  std::chrono::nanoseconds PrimaryRecheck{0};
  // "tcp://host:port", or "ssl://host:port" with TLS
  std::string DNS() const;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  // The nodes of a cluster, "host[:port]" (Port when none); empty: Host and Port alone.
  std::vector<std::string> Hosts;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // The queues the subscriptions declare are quorum queues (replicated, kept until deleted).
  bool QuorumQueue = false;
  tls::Settings Tls;
  // "amqp://user:password@host:port/vhost", unescaped. It holds the password: never log it.
  std::string DNS() const;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
  // Handed to librdkafka as they are (security.protocol, ssl.*, sasl.*...), for the producer
  // and every consumer. Keys the adapter sets itself are refused.
  std::map<std::string, std::string> Properties;
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  // Points refused for themselves go there too, with the reason and their topic (spool only).
  std::string DeadLetterTopic;
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

struct Queue {
  std::shared_ptr<MQ> mq;
  Closer closer;
};

// Context values read by the AMQP adapter: the exchange a publish or subscription uses and
// the queue a subscription declares. Values of another type count as missing.
inline constexpr core::ContextKey<std::string> ExchangeKey{"exchange"};
inline constexpr core::ContextKey<std::string> QueueKey{"queue"};

// Builds the adapter that cfg.Type names (any letter case): mqtt, rabbit or kafka.
core::Result<Queue> NewMQ(const Config& cfg);

// What a start checks of cfg before it connects: the TLS settings of the queue cfg.Type
// names and, for Kafka, that librdkafka takes every property.
core::Error CheckSettings(const Config& cfg);

// The adapters; each returns a connected queue or the reason it could not connect.
core::Result<Queue> NewMQTTClient(const MQTTConfig& cfg);
core::Result<Queue> NewRabbitClient(const RabbitMQConfig& cfg);
core::Result<Queue> NewKafkaClient(const KafkaConfig& cfg);

// While one is alive on a thread, adapters that hand publishes to a thread of their own
// hold the hand-off of those made on this thread back until the outermost one ends, so
// that a burst costs one wake-up. Open one around a burst of PublishAsync calls.
class PublishBatch {
 public:
  PublishBatch();
  ~PublishBatch();
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // For adapters: false outside a batch (hand off now); otherwise handOff runs when the
  // outermost batch ends.
  static bool Defer(std::function<void()> handOff);
  // Runs the hand-offs held back on this thread now.
  static void HandOffNow();
};

// A publish refused for the message itself (a topic the protocol forbids, a payload over a
// limit, a per-message refusal of the broker): sending it again cannot succeed, so it is a
// dead letter, not an outage. reason is a short word for the metric label and the log:
// "topic", "size" or "refused".
struct RefusedError : core::ErrorData {
  std::string reason;
};
core::Error Refused(std::string reason, std::string message);
// The refusal's reason; empty when err is not a refusal.
std::string RefusalReason(const core::Error& err);

// Publishes through q.PublishAsync and waits for the outcome, at most limit. Not from a
// thread the outcome needs (a publish callback).
core::Error AwaitPublish(MQ& q, const core::Context& ctx, const Topic& parts, std::string_view payload,
                         std::chrono::nanoseconds limit);

// The wait before dialling a broker again: kFirstRetryWait after a success (last <= 0),
// then doubling up to kMaxRetryWait; jitter in [0, 1) takes up to a quarter off. The cap
// is short so that a returning broker is back in use within a second; a refused dial to
// it costs next to nothing.
inline constexpr std::chrono::milliseconds kFirstRetryWait{250};
inline constexpr std::chrono::milliseconds kMaxRetryWait{1000};
std::chrono::milliseconds NextRetryWait(std::chrono::milliseconds last, double jitter);

// Splits s at sep: n > 0 yields at most n parts (the last holds the rest), n < 0 splits
// at every separator, n == 0 yields nothing.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const Topic& parts, std::string_view sep);

}  // namespace mq

CORE_RECORD(mq::MQTTConfig, CORE_FIELD(Host, "host"), CORE_FIELD(Port, "port"), CORE_FIELD(Username, "username"),
            CORE_FIELD(Password, "password"), CORE_FIELD(KeepAlive, "keepAlive"),
            CORE_FIELD(ConnectTimeout, "connectTimeout"), CORE_FIELD(ProtocolVersion, "protocolVersion"),
            CORE_FIELD(QoS, "qos"), CORE_FIELD(Tls, "tls"), CORE_FIELD(Hosts, "hosts"),
            CORE_FIELD(PrimaryRecheck, "primaryRecheck"));
CORE_RECORD(mq::RabbitMQConfig, CORE_FIELD(Host, "host"), CORE_FIELD(Port, "port"), CORE_FIELD(Username, "username"),
            CORE_FIELD(Password, "password"), CORE_FIELD(VHost, "vHost"), CORE_FIELD(Exchange, "exchange"),
            CORE_FIELD(Queue, "queue"), CORE_FIELD(Hosts, "hosts"), CORE_FIELD(QuorumQueue, "quorumQueue"),
            CORE_FIELD(Tls, "tls"));
CORE_RECORD(mq::KafkaConfig, CORE_FIELD(Brokers, "brokers"), CORE_FIELD(Version, "version"),
            CORE_FIELD(GroupID, "groupId"), CORE_FIELD(ClientID, "clientId"),
            CORE_FIELD(MaxOpenRequests, "maxOpenRequests"), CORE_FIELD(Balancer, "balancer"),
            CORE_FIELD(Partition, "partition"), CORE_FIELD(AutoCommit, "autoCommit"),
            CORE_FIELD(Properties, "properties"));
CORE_RECORD(mq::Config, CORE_FIELD(Type, "type"), CORE_FIELD(Timeout, "timeout"),
            CORE_FIELD(DeadLetterTopic, "deadLetterTopic"), CORE_FIELD(MQTT, "mqtt"), CORE_FIELD(Rabbit, "rabbit"),
            CORE_FIELD(Kafka, "kafka"));

// The Kafka adapter over librdkafka.
#include "mq/kafka/kafka.h"

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <thread>

#include "core/format.h"
#include "core/mask.h"
#include "logger/logger.h"
#include "mq/kafka/match.h"
#include "mq/mq.h"

namespace mq {

core::Error parseKafkaVersion(const std::string& v) {
  std::vector<std::string> parts = SplitN(v, ".", -1);
  bool ok = parts.size() == 3 || (parts.size() == 4 && parts[0] == "0");
  for (const auto& p : parts)  // numbers of at most 5 digits
    ok = ok && !p.empty() && p.size() < 6 &&
         std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!ok) return core::Errorf("invalid version `%s`", v);
  return {};
}

namespace {

constexpr int64_t kMaxIdempotentInFlight = 5;  // librdkafka's bound with enable.idempotence

// Empty: the client asks the broker.
core::Error checkVersion(const KafkaConfig& cfg) {
  if (cfg.Version.empty()) return {};
  if (core::Error err = parseKafkaVersion(cfg.Version)) return core::Errorf("解析kafka的version错误:%w", err);
  return {};
}

// The producer's guarantees need brokers from 0.11 on and few enough requests in flight:
// a setting that rules them out stops the start rather than weakening them.
core::Error checkKafkaProducer(const KafkaConfig& cfg) {
  if (core::Error err = checkVersion(cfg)) return err;
  std::vector<std::string> parts = SplitN(cfg.Version, ".", -1);
  if (parts.size() > 1 && parts[0] == "0" && std::stoi(parts[1]) < 11)
    return core::Errorf("mq.kafka.version %s: 驱动以acks=all和幂等方式发送, 需要kafka 0.11.0及以上", cfg.Version);
  if (cfg.MaxOpenRequests > kMaxIdempotentInFlight)
    return core::Errorf("mq.kafka.maxOpenRequests %d: 幂等发送每个连接最多%d个未完成请求", cfg.MaxOpenRequests,
                        kMaxIdempotentInFlight);
  return {};
}

constexpr int kMetadataTimeoutMs = 10000;
constexpr int kFlushTimeoutMs = 5000;
constexpr auto kRenotifyDelay = std::chrono::seconds(1);

core::Error kafkaError(RdKafka::ErrorCode code) { return core::Error::New(RdKafka::err2str(code)); }

// A refusal of the message itself (no retry can help), or an outage's error.
core::Error publishError(RdKafka::ErrorCode code) {
  core::Error err = core::Errorf("发送消息错误:%w", kafkaError(code));
  switch (code) {
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:
    case RdKafka::ERR_INVALID_MSG_SIZE: return mq::Refused("size", err.Message());
    case RdKafka::ERR_TOPIC_EXCEPTION:
    case RdKafka::ERR__INVALID_ARG: return mq::Refused("topic", err.Message());
    case RdKafka::ERR_INVALID_MSG:
    case RdKafka::ERR_INVALID_RECORD: return mq::Refused("refused", err.Message());
    default: return err;
  }
}

// The adapter whose thread this is (its poller or one of its subscriptions): handlers,
// callbacks and delivery reports run there.
thread_local const void* adapterThread = nullptr;

// "Murmur2Balancer" spreads messages over the partitions in turn, whatever their key.
// Thread-safety: called on librdkafka's threads; the counter is atomic.
class roundRobin : public RdKafka::PartitionerCb {
 public:
  int32_t partitioner_cb(const RdKafka::Topic*, const std::string*, int32_t count, void*) override {
    return count > 0 ? static_cast<int32_t>(next_.fetch_add(1) % static_cast<uint32_t>(count)) : -1;
  }

 private:
  std::atomic<uint32_t> next_{0};
};

// Where a delivery report goes: the message's opaque.
struct delivery {
  virtual ~delivery() = default;
  virtual void report(RdKafka::ErrorCode err) = 0;
};

// A publisher waiting for its delivery report.
struct waiter final : delivery {
  std::binary_semaphore done{0};
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  void report(RdKafka::ErrorCode e) override {
    err = e;
    done.release();
  }
};

// A publish that did not wait: the report goes to its callback, then it is freed.
struct pending final : delivery {
  explicit pending(Done d) : done(std::move(d)) {}
  Done done;
  void report(RdKafka::ErrorCode e) override {
    done(e == RdKafka::ERR_NO_ERROR ? core::Error() : publishError(e));
    delete this;
  }
};

// Thread-safety: dr_cb runs on the poller; producer is set before the poller starts.
class deliveryReports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    if (m.err() == RdKafka::ERR__FATAL && !saidFatal_.exchange(true)) sayFatal();
    if (auto* d = static_cast<delivery*>(m.msg_opaque())) d->report(m.err());
  }
  RdKafka::Producer* producer = nullptr;

 private:
  // A fatal producer (an idempotence it can no longer keep, a broker without it) fails
  // every later point: said once, with librdkafka's reason.
  void sayFatal() {
    std::string reason;
    if (producer) producer->fatal_error(reason);
    logger::Default().Errorf("kafka生产者出现致命错误, 之后的点都不能发送, 需重启驱动:%s", reason);
  }
  std::atomic<bool> saidFatal_{false};
};

struct settings {
  std::unique_ptr<RdKafka::Conf> global;
  bool roundRobin = false;
  std::string partitioner;  // librdkafka's name; empty: its default
};

bool set(RdKafka::Conf& c, const std::string& k, const std::string& v, std::string& errstr) {
  return c.set(k, v, errstr) == RdKafka::Conf::CONF_OK;
}

// Properties the adapter sets itself, with the setting that stands for them where there is
// one: given in mq.kafka.properties they would change what a publish or a subscription
// means behind the adapter's back.
const std::map<std::string, std::string>& ownProperties() {
  static const std::map<std::string, std::string> own = {
      {"bootstrap.servers", "mq.kafka.brokers"},
      {"metadata.broker.list", "mq.kafka.brokers"},
      {"api.version.request", "mq.kafka.version"},
      {"broker.version.fallback", "mq.kafka.version"},
      {"client.id", "mq.kafka.clientId"},
      {"group.id", "mq.kafka.groupId"},
      {"max.in.flight.requests.per.connection", "mq.kafka.maxOpenRequests"},
      {"max.in.flight", "mq.kafka.maxOpenRequests"},
      {"enable.auto.commit", "mq.kafka.autoCommit"},
      {"partitioner", "mq.kafka.balancer"},
      {"linger.ms", ""},
      {"queue.buffering.max.ms", ""},
      {"acks", ""},
      {"request.required.acks", ""},
      {"enable.idempotence", ""},
      {"enable.auto.offset.store", ""},
  };
  return own;
}

// librdkafka's text names the value: a secret's must not reach the log.
std::string maskValue(std::string text, const std::string& key, const std::string& value) {
  if (value.empty() || !core::IsSecretName(key)) return text;
  for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + core::SecretMask.size()))
    text.replace(at, value.size(), core::SecretMask);
  return text;
}

core::Error setProperties(RdKafka::Conf& c, const KafkaConfig& cfg) {
  for (const auto& [k, v] : cfg.Properties) {
    if (auto it = ownProperties().find(k); it != ownProperties().end()) {
      if (it->second.empty()) return core::Errorf("mq.kafka.properties.%s: 该属性由驱动设置, 不能指定", k);
      return core::Errorf("mq.kafka.properties.%s: 该属性由驱动设置, 请使用 %s", k, it->second);
    }
    std::string e;
    if (c.set(k, v, e) != RdKafka::Conf::CONF_OK)
      return core::Errorf("mq.kafka.properties.%s: %s", k, maskValue(e, k, v));
  }
  return {};
}

// The client settings shared by the producer and every consumer; each kind only gets the
// properties it understands.
core::Result<settings> getConfig(const KafkaConfig& cfg, bool consumer) {
  if (cfg.Brokers.empty()) return core::Error::New("kafka地址为空");
  if (core::Error err = consumer ? checkVersion(cfg) : checkKafkaProducer(cfg)) return err;

  settings s;
  s.global.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string e;
  bool ok = set(*s.global, "bootstrap.servers", Join(cfg.Brokers, ","), e);
  // Speak the configured protocol version instead of asking the broker; without one, ask.
  if (ok && !cfg.Version.empty())
    ok = set(*s.global, "api.version.request", "false", e) && set(*s.global, "broker.version.fallback", cfg.Version, e);
  if (ok && !consumer)
    // Hand each message over at once. A point counts once every in-sync replica has it,
    // and the producer's sequence numbers keep a retry from reordering or repeating a
    // partition's messages.
    ok = set(*s.global, "linger.ms", "0", e) && set(*s.global, "acks", "all", e) &&
         set(*s.global, "enable.idempotence", "true", e);
  if (ok && consumer)
    // Offsets are stored once a message was handled (or skipped), then committed.
    ok = set(*s.global, "enable.auto.offset.store", "false", e);
  if (ok && cfg.MaxOpenRequests != 0)
    ok = set(*s.global, "max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests), e);
  if (ok && consumer && cfg.AutoCommit)
    ok = set(*s.global, "enable.auto.commit", *cfg.AutoCommit ? "true" : "false", e);
  if (ok && !cfg.ClientID.empty()) ok = set(*s.global, "client.id", cfg.ClientID, e);
  static const std::map<std::string, std::string> hashes = {
      {"Hash", "fnv1a_random"}, {"CRC32Balancer", "consistent_random"}, {"ReferenceHash", "murmur2_random"}};
  if (ok && !consumer) {
    if (auto it = hashes.find(cfg.Balancer); it != hashes.end()) {
      s.partitioner = it->second;
      ok = set(*s.global, "partitioner", it->second, e);
    }
    s.roundRobin = cfg.Balancer == "Murmur2Balancer";
  }
  if (!ok) return core::Errorf("创建kafka客户端错误:%w", core::Error::New(e));
  if (core::Error err = setProperties(*s.global, cfg)) return core::Errorf("创建kafka客户端错误:%w", err);
  return s;
}

}  // namespace

core::Error checkKafkaProperties(const KafkaConfig& cfg) {
  if (core::Error err = checkKafkaProducer(cfg)) return err;
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (core::Error err = setProperties(*c, cfg)) return core::Errorf("创建kafka客户端错误:%w", err);
  return {};
}

class kafka;

// One subscription: a consumer in the group for one generation, on a thread of its own.
// Thread-safety: the consumer and generation state belong to the subscription's thread
// (librdkafka calls the rebalance callback from consume()); finished_ is atomic.
class kafkaHandler : public RdKafka::RebalanceCb {
 public:
  kafkaHandler(kafka* k, Topic parts, int splitN, Handler handler, core::Context ctx, core::CancelFunc cancel)
      : splitN_(splitN),
        handler_(std::move(handler)),
        k_(k),
        topicParams_(std::move(parts)),
        topicString_(Join(topicParams_, "/")),
        pattern_(topicString_),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}
  ~kafkaHandler() override {
    if (thread_.joinable()) thread_.join();
  }

  core::Error consume(const KafkaConfig& cfg);
  bool finished() const { return finished_; }
  void stop() { cancel_(); }

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  void run();
  void handlerMessage(RdKafka::Message& m);

  int splitN_;
  Handler handler_;
  kafka* k_;
  Topic topicParams_;
  std::string topicString_;
  TopicPattern pattern_;
  core::Context ctx_;
  core::CancelFunc cancel_;

  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  int generation_ = 0;
  bool assigned_ = false;
  bool cleaned_ = false;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

// Thread-safety: the MQ operations may run on any thread at once. lock_ guards callbacks_
// (held while callbacks run) and settings_ while connect fills it; clientMu_ guards client_
// and topics_: shared across every use of the producer, exclusive to add a topic handle and
// to destroy the producer; subsMu_ guards subs_; stopMu_ guards the shutdown state. The
// destructor must not run on the adapter's own threads.
class kafka final : public MQ {
 public:
  explicit kafka(KafkaConfig cfg) : config_(std::move(cfg)) {}
  ~kafka() override {
    shutdown();
    if (closer_.joinable()) closer_.join();
  }

  core::Error connect() {
    std::unique_lock lk(lock_);
    auto s = getConfig(config_, false);
    if (!s.Ok()) return s.Err();
    settings_ = std::move(*s);
    if (settings_.roundRobin)
      logger::Default().Warnf("mq.kafka.balancer %s: 消息轮流分到各分区, 同一设备的点不再保证顺序", config_.Balancer);
    std::string e;
    if (settings_.global->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&reports_), e) != RdKafka::Conf::CONF_OK)
      return core::Errorf("创建kafka客户端错误:%w", core::Error::New(e));
    std::unique_ptr<RdKafka::Producer> client(RdKafka::Producer::create(settings_.global.get(), e));
    if (!client) return core::Errorf("创建kafka客户端错误:%w", core::Error::New(e));
    // Reach the cluster now, so that a wrong address fails at start-up.
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode err = client->metadata(true, nullptr, &md, kMetadataTimeoutMs);
    delete md;
    if (err != RdKafka::ERR_NO_ERROR) return core::Errorf("创建kafka客户端错误:%w", kafkaError(err));
    reports_.producer = client.get();
    // The poller is joined before the producer is destroyed.
    poller_ = std::thread([this, p = client.get()] {
      adapterThread = this;
      while (!stopping_) p->poll(100);
    });
    std::unique_lock clk(clientMu_);
    client_ = std::move(client);
    return {};
  }

  // The closer. From a handler, a callback or a delivery report, the queue stops taking
  // work at once and the rest of the close (which joins that very thread) is finished on a
  // thread of its own, which the destructor joins.
  void close() {
    logger::Default().Infof("关闭kafka客户端");
    if (adapterThread == this) return closeLater();
    if (core::Error err = shutdown()) logger::Default().Errorf("关闭kafka客户端错误:%v", err);
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  core::Error Publish(const core::Context&, const Topic& parts, std::string_view payload) override {
    if (parts.empty()) return core::Error::New("topic为空");
    waiter w;
    if (core::Error err = produce(parts, payload, &w)) return err;
    // Every produced message gets its report, at the latest when shutdown purges it.
    w.done.acquire();
    if (w.err != RdKafka::ERR_NO_ERROR) return core::Errorf("发送消息错误:%w", kafkaError(w.err));
    return {};
  }

  void PublishAsync(const core::Context&, const Topic& parts, std::string_view payload, Done done) override {
    if (parts.empty()) return done(mq::Refused("topic", "topic为空"));
    auto* p = new pending(std::move(done));
    if (core::Error err = produce(parts, payload, p)) {
      Done d = std::move(p->done);
      delete p;
      d(err);
    }
  }

  core::Error Consume(const core::Context& ctx, const Topic& parts, int splitN, Handler handler) override {
    if (parts.empty()) return core::Error::New("topic为空");
    if (stopping_) return core::Error::New("客户端为空");
    auto [subCtx, cancel] = core::WithCancel(ctx);
    auto h = std::make_shared<kafkaHandler>(this, parts, splitN, std::move(handler), subCtx, cancel);
    if (core::Error err = h->consume(config_)) {
      cancel();
      return err;
    }
    std::lock_guard lk(subsMu_);
    subs_.remove_if([](const auto& s) { return s->finished(); });  // joins the finished ones
    subs_.push_back(std::move(h));
    return {};
  }

  core::Error UnSubscription(const core::Context&, const Topic& parts) override {
    // A subscription ends with its context or its generation, not on request.
    if (parts.empty()) return core::Error::New("topic为空");
    return {};
  }

  // After a subscription ended: wait a moment, then ask the callbacks to subscribe again.
  void clean() {
    {
      std::unique_lock lk(stopMu_);
      if (stopCv_.wait_for(lk, kRenotifyDelay, [&] { return stopping_.load(); })) return;
    }
    lost();
    connect_();
  }

  bool stopping() const { return stopping_; }

 private:
  // Hands the message to the producer; d gets its delivery report unless this fails. The
  // shared lock keeps the producer and the topic handle alive until produce has returned.
  core::Error produce(const Topic& parts, std::string_view payload, delivery* d) {
    std::string key = parts.size() == 1 ? parts[0] : Join(Topic(parts.begin() + 1, parts.end()), "/");
    int32_t partition = config_.Partition ? *config_.Partition : RdKafka::Topic::PARTITION_UA;
    while (true) {
      {
        std::shared_lock lk(clientMu_);
        if (!client_ || stopping_) return core::Error::New("客户端为空");
        if (auto it = topics_.find(parts[0]); it != topics_.end()) {
          RdKafka::ErrorCode err = client_->produce(it->second.get(), partition, RdKafka::Producer::RK_MSG_COPY,
                                                    const_cast<char*>(payload.data()), payload.size(), &key, d);
          if (err != RdKafka::ERR_NO_ERROR) return publishError(err);
          return {};
        }
      }
      if (core::Error err = addTopic(parts[0])) return err;
    }
  }

  // Each topic gets a handle carrying the partitioner, made on first use.
  core::Error addTopic(const std::string& topic) {
    std::unique_lock lk(clientMu_);
    if (!client_ || stopping_) return core::Error::New("客户端为空");
    if (topics_.count(topic) != 0) return {};
    std::unique_ptr<RdKafka::Conf> tconf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
    std::string e;
    // A handle made with a configuration of its own leaves out the topic properties of the
    // global one: they are given again (a global property is unknown here and skipped).
    for (const auto& [k, v] : config_.Properties) tconf->set(k, v, e);
    if (!settings_.partitioner.empty() && tconf->set("partitioner", settings_.partitioner, e) != RdKafka::Conf::CONF_OK)
      return core::Errorf("创建生产者错误:%w", core::Error::New(e));
    if (settings_.roundRobin && tconf->set("partitioner_cb", &roundRobin_, e) != RdKafka::Conf::CONF_OK)
      return core::Errorf("创建生产者错误:%w", core::Error::New(e));
    std::unique_ptr<RdKafka::Topic> t(RdKafka::Topic::create(client_.get(), topic, tconf.get(), e));
    if (!t) return core::Errorf("创建生产者错误:%w", core::Error::New(e));
    topics_[topic] = std::move(t);
    return {};
  }

  void notify(bool connected) {
    std::unique_lock lk(lock_);
    logger::Default().Infof(connected ? "connect callback" : "lost callback");
    for (const auto& cb : callbacks_) {
      core::Error err = connected ? cb->Connect(*this) : cb->Lost(*this);
      if (err) logger::Fatalf(connected ? "connect callback err, %s" : "lost callback err, %s", err);
    }
  }
  void lost() { notify(false); }
  void connect_() { notify(true); }

  void closeLater() {
    {
      std::lock_guard lk(stopMu_);
      if (shutdownStarted_ || closer_.joinable()) return;
      stopping_ = true;
      closer_ = std::thread([this] {
        if (core::Error err = shutdown()) logger::Default().Errorf("关闭kafka客户端错误:%v", err);
      });
    }
    stopCv_.notify_all();
  }

  // Runs once; a later call waits until the first has finished, unless it comes from one of
  // the adapter's own threads, which that first call may be waiting for.
  core::Error shutdown() {
    {
      std::unique_lock lk(stopMu_);
      if (shutdownStarted_) {
        if (adapterThread != this) stopCv_.wait(lk, [&] { return shutdownDone_; });
        return {};
      }
      shutdownStarted_ = true;
      stopping_ = true;
    }
    stopCv_.notify_all();
    core::Error err = stopAll();
    {
      std::lock_guard lk(stopMu_);
      shutdownDone_ = true;
    }
    stopCv_.notify_all();
    return err;
  }

  core::Error stopAll() {
    std::list<std::shared_ptr<kafkaHandler>> subs;
    {
      std::lock_guard lk(subsMu_);
      subs.swap(subs_);
    }
    for (auto& s : subs) s->stop();
    subs.clear();  // joins: each closes its consumer
    if (poller_.joinable()) poller_.join();
    // Publishes fail from here on; the exclusive lock waits for those still producing. The
    // producer is then flushed outside the lock, so that a delivery callback that publishes
    // again gets its error instead of a deadlock.
    std::unique_ptr<RdKafka::Producer> client;
    std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics;
    {
      std::unique_lock lk(clientMu_);
      client = std::move(client_);
      topics = std::move(topics_);
    }
    core::Error err;
    if (client) {
      if (RdKafka::ErrorCode rc = client->flush(kFlushTimeoutMs); rc != RdKafka::ERR_NO_ERROR) {
        err = kafkaError(rc);
        // What could not be delivered is reported as failed, so that no publisher is left
        // waiting for a report that would never come.
        client->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
        client->flush(kFlushTimeoutMs);
      }
    }
    topics.clear();  // the handles go before their producer
    client.reset();
    return err;
  }

  std::shared_mutex lock_;
  std::shared_mutex clientMu_;
  KafkaConfig config_;
  settings settings_;
  deliveryReports reports_;
  roundRobin roundRobin_;
  std::unique_ptr<RdKafka::Producer> client_;
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;  // the producer's topic handles
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::thread poller_;  // serves delivery reports

  std::mutex subsMu_;
  std::list<std::shared_ptr<kafkaHandler>> subs_;
  std::atomic<bool> stopping_{false};  // publishes and subscriptions are refused
  std::mutex stopMu_;
  std::condition_variable stopCv_;  // stopping_ set, or the shutdown finished
  bool shutdownStarted_ = false;
  bool shutdownDone_ = false;
  std::thread closer_;  // finishes a close that one of our own threads asked for
};

core::Error kafkaHandler::consume(const KafkaConfig& cfg) {
  auto s = getConfig(cfg, true);
  if (!s.Ok()) return core::Errorf("创建消费者错误:%w", s.Err());
  RdKafka::Conf* conf = s->global.get();
  std::string e;
  if (conf->set("group.id", cfg.GroupID, e) != RdKafka::Conf::CONF_OK ||
      conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(this), e) != RdKafka::Conf::CONF_OK)
    return core::Errorf("创建消费者错误:%w", core::Error::New(e));
  consumer_.reset(RdKafka::KafkaConsumer::create(conf, e));
  if (!consumer_) return core::Errorf("创建消费者错误:%w", core::Error::New(e));
  if (RdKafka::ErrorCode err = consumer_->subscribe({topicParams_[0]}); err != RdKafka::ERR_NO_ERROR) {
    consumer_->close();
    consumer_.reset();
    return core::Errorf("创建消费者错误:%w", kafkaError(err));
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void kafkaHandler::run() {
  adapterThread = k_;
  const std::string& topic = topicParams_[0];
  logger::Default().Infof("订阅数据,topic:%s", topic);
  core::Error failure;
  while (!ctx_.Done()) {
    std::unique_ptr<RdKafka::Message> m(consumer_->consume(100));
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR: handlerMessage(*m); break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF: break;
      default:
        failure = kafkaError(m->err());
        logger::Default().Errorf("订阅数据,收到错误,topic:%s,错误:%v", topic, failure);
        cancel_();
        break;
    }
  }
  if (!failure) logger::Default().Infof("订阅数据,上下文消费错误停止,topic:%s", topic);
  // Leaving the group commits what was marked and frees the consumer.
  consumer_->close();
  consumer_.reset();
  if (failure) {
    logger::Default().Errorf("订阅数据错误,收到管道信息,topic:%+v,错误:%v", topicParams_, failure);
  } else {
    logger::Default().Infof("订阅数据,发起停止,topic:%+v", topicParams_);
  }
  if (!k_->stopping()) k_->clean();
  finished_ = true;
}

void kafkaHandler::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    if (!cleaned_) {
      ++generation_;
      assigned_ = true;
      logger::Default().Infof("kafka handler setup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams_,
                              consumer->memberid(), generation_);
      consumer->assign(partitions);
    }
    return;
  }
  // Any end of a generation, a rebalance included, ends the subscription.
  if (assigned_ && !cleaned_) {
    cleaned_ = true;
    logger::Default().Infof("kafka handler cleanup,topic:%+v,MemberID:%s,GenerationID:%d", topicParams_,
                            consumer->memberid(), generation_);
    cancel_();
  }
  consumer->unassign();
}

void kafkaHandler::handlerMessage(RdKafka::Message& m) {
  std::string t = m.topic_name() + "/" + (m.key() ? *m.key() : std::string());
  if (pattern_.Match(t)) {
    handler_(t, SplitN(t, "/", splitN_), std::string_view(static_cast<const char*>(m.payload()), m.len()));
  }
  // Marked in every case, so that skipped messages are committed too.
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(m.topic_name(), m.partition(), m.offset() + 1));
  std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
  consumer_->offsets_store(offsets);
}

core::Result<Queue> NewKafkaClient(const KafkaConfig& cfg) {
  auto q = std::make_shared<kafka>(cfg);
  if (core::Error err = q->connect()) return err;
  return Queue{q, [q] { q->close(); }};
}

}  // namespace mq

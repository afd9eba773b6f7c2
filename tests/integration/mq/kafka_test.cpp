// The Kafka adapter against librdkafka's in-process mock cluster.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
// after rdkafka.h
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "process.h"
#include "recorder.h"

namespace {

using namespace std::chrono_literals;
using mqtest::EventLog;
using mqtest::Recorder;
using Parts = std::vector<std::string>;

// Exercises the Kafka adapter against an in-process, one-broker mock cluster that the fixture
// builds for each test. Tests publish and subscribe through queues made by open, while plain
// librdkafka clients produce, read records and query offsets around the adapter, so its effect on
// the cluster is checked independently. A subscription starts at the newest offset, so tests that
// expect deliveries first call awaitAssignment and later filter out its marker messages. The last
// tests cover a close during publishing, a broker outage behind the spool, and refused
// configurations.
std::unique_ptr<RdKafka::Conf> conf(const std::map<std::string, std::string>& kv) {
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string e;
  for (const auto& [k, v] : kv) EXPECT_EQ(c->set(k, v, e), RdKafka::Conf::CONF_OK) << k << ": " << e;
  return c;
}

// A null key is kept as nullopt, distinct from an empty string.
struct Record {
  int32_t partition;
  std::optional<std::string> key;
  std::string value;
};

// A one-broker mock cluster, with plain clients to produce and read around the adapter.
class KafkaTest : public ::testing::Test {
 protected:
  virtual int brokers() const { return 1; }
  void SetUp() override {
    char err[256];
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
    ASSERT_NE(rk_, nullptr) << err;
    mc_ = rd_kafka_mock_cluster_new(rk_, brokers());
    ASSERT_NE(mc_, nullptr);
    brokers_ = rd_kafka_mock_cluster_bootstraps(mc_);
  }
  void TearDown() override {
    for (auto& q : queues_) q.closer();
    queues_.clear();
    rd_kafka_mock_cluster_destroy(mc_);
    rd_kafka_destroy(rk_);
  }

  void createTopic(const std::string& name, int partitions) {
    // Replicated on every broker.
    ASSERT_EQ(rd_kafka_mock_topic_create(mc_, name.c_str(), partitions, brokers()), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  mq::KafkaConfig config(const std::string& group = "wsd") {
    mq::KafkaConfig cfg;
    cfg.Brokers = {brokers_};
    cfg.GroupID = group;
    return cfg;
  }
  mq::MQ& open(const mq::KafkaConfig& cfg) {
    auto q = mq::NewKafkaClient(cfg);
    EXPECT_TRUE(q.Ok()) << q.Err().Message();
    queues_.push_back(std::move(q.Value()));
    // The reference is to the object behind the pointer, so it stays valid when later open calls
    // make the vector grow. The queue belongs to the fixture, and TearDown closes it.
    return *queues_.back().mq;
  }

  // Produces a message without going through the adapter (a null key when key is empty).
  void produceRaw(const std::string& topic, const std::optional<std::string>& key, const std::string& value) {
    std::string e;
    auto c = conf({{"bootstrap.servers", brokers_}});
    std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(c.get(), e));
    ASSERT_TRUE(p) << e;
    // RK_MSG_COPY makes librdkafka copy the payload, so the const_cast does not lead to a write
    // into value. An absent key is passed as a null pointer.
    ASSERT_EQ(
        p->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(value.data()),
                   value.size(), key ? key->data() : nullptr, key ? key->size() : 0, 0, nullptr),
        RdKafka::ERR_NO_ERROR);
    // Producing just queues the message; the flush waits up to 10s for it to be delivered.
    ASSERT_EQ(p->flush(10000), RdKafka::ERR_NO_ERROR);
  }

  // Reads n records of every partition of a topic from the start.
  std::vector<Record> readAll(const std::string& topic, int partitions, size_t n) {
    std::string e;
    auto c = conf({{"bootstrap.servers", brokers_}, {"group.id", "reader"}, {"enable.auto.commit", "false"}});
    std::unique_ptr<RdKafka::KafkaConsumer> k(RdKafka::KafkaConsumer::create(c.get(), e));
    std::vector<RdKafka::TopicPartition*> tps;
    for (int p = 0; p < partitions; ++p)
      tps.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
    // Partitions are assigned directly instead of subscribed to, so no group rebalance is involved
    // and reading starts at the first record. The consumer copies the list, which can be freed
    // right after.
    k->assign(tps);
    RdKafka::TopicPartition::destroy(tps);
    std::vector<Record> got;
    auto end = std::chrono::steady_clock::now() + 20s;
    // May return fewer than n records when the 20s run out, so callers have to check what they
    // got.
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      std::unique_ptr<RdKafka::Message> m(k->consume(100));
      // An expired poll also returns a message object, one that carries an error code instead of a
      // record.
      if (m->err() != RdKafka::ERR_NO_ERROR) continue;
      Record r{m->partition(), std::nullopt, std::string(static_cast<const char*>(m->payload()), m->len())};
      if (m->key()) r.key = *m->key();
      got.push_back(r);
    }
    k->close();
    return got;
  }

  // The group's committed offset of partition 0.
  int64_t committed(const std::string& group, const std::string& topic) {
    std::string e;
    auto c = conf({{"bootstrap.servers", brokers_}, {"group.id", group}});
    std::unique_ptr<RdKafka::KafkaConsumer> k(RdKafka::KafkaConsumer::create(c.get(), e));
    std::vector<RdKafka::TopicPartition*> tps{RdKafka::TopicPartition::create(topic, 0)};
    // Stays -1 when the lookup fails. A group without a commit gives librdkafka's invalid offset,
    // which is negative as well, so neither can equal a real total.
    int64_t off = -1;
    if (k->committed(tps, 5000) == RdKafka::ERR_NO_ERROR && tps[0]->err() == RdKafka::ERR_NO_ERROR)
      off = tps[0]->offset();
    RdKafka::TopicPartition::destroy(tps);
    k->close();
    return off;
  }

  // A new subscription reads from the newest offset once the group assigned it a
  // partition: publish a marker until it arrives.
  void awaitAssignment(mq::MQ& q, Recorder& rec, const Parts& marker) {
    // Markers published before the assignment are not delivered, and several may arrive after it.
    // The marker must match the subscription's filter, or this would wait the full 30s.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          EXPECT_FALSE(q.Publish(core::Background(), marker, "ready"));
          return rec.WaitFor(1, 200ms);
        },
        30s));
  }

  // The deliveries that are not assignment markers.
  static std::vector<mqtest::Delivery> payloadsOtherThanReady(Recorder& rec) {
    std::vector<mqtest::Delivery> out;
    for (auto& d : rec.Got())
      if (d.payload != "ready") out.push_back(d);
    return out;
  }

  int64_t highWatermark(const std::string& topic, int32_t partition = 0) {
    std::string e;
    auto c = conf({{"bootstrap.servers", brokers_}, {"group.id", "wm"}});
    std::unique_ptr<RdKafka::KafkaConsumer> k(RdKafka::KafkaConsumer::create(c.get(), e));
    int64_t lo = 0, hi = -1;
    EXPECT_EQ(k->query_watermark_offsets(topic, partition, &lo, &hi, 5000), RdKafka::ERR_NO_ERROR);
    k->close();
    return hi;
  }

  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* mc_ = nullptr;
  std::string brokers_;
  std::vector<mq::Queue> queues_;
};

TEST_F(KafkaTest, FirstPartIsTheTopicAndTheRestTheKey) {
  createTopic("data", 1);
  mq::MQ& q = open(config());
  ASSERT_FALSE(q.Publish(core::Background(), {"data", "p1", "t1", "d1"}, "v1"));
  ASSERT_FALSE(q.Publish(core::Background(), {"data"}, "v2"));
  // With a single partition the records come back in publish order, so the indexes below are
  // fixed.
  auto got = readAll("data", 1, 2);
  ASSERT_EQ(got.size(), 2u);
  // The parts after the topic are joined with slashes to make the key.
  EXPECT_EQ(got[0].key, "p1/t1/d1");
  EXPECT_EQ(got[0].value, "v1");
  // With no further parts, the topic name itself serves as the key.
  EXPECT_EQ(got[1].key, "data");
  EXPECT_EQ(got[1].value, "v2");
}

TEST_F(KafkaTest, EmptyTopicIsRefused) {
  mq::MQ& q = open(config());
  Recorder rec;
  EXPECT_EQ(q.Publish(core::Background(), {}, "x").Message(), "topic为空");
  EXPECT_EQ(q.Consume(core::Background(), {}, -1, rec.Handler()).Message(), "topic为空");
  EXPECT_EQ(q.UnSubscription(core::Background(), {}).Message(), "topic为空");
  // Unsubscribing from a topic that was not subscribed to is not an error.
  EXPECT_FALSE(q.UnSubscription(core::Background(), {"data"}));
}

TEST_F(KafkaTest, SubscriptionDeliversMatchingTopicsOnly) {
  createTopic("data", 1);  // one partition: deliveries come in publish order
  mq::MQ& q = open(config());
  Recorder rec;
  ASSERT_FALSE(q.Consume(core::Background(), {"data", "p1", "+", "+"}, 2, rec.Handler()));
  // The marker has four parts with p1 in second place, so it passes the filter.
  awaitAssignment(q, rec, {"data", "p1", "ready", "x"});

  const Parts sent[] = {
      {"data", "p1", "t1", "d1"},  // delivered
      {"data", "p2", "t1", "d1"},  // other project
      {"data", "p1", "t1"},        // too short
      {"data", "p1", "", "d1"},    // "+" needs a character
      {"data", "p1", "t9", "d9"},  // delivered, last
  };
  for (const auto& p : sent) ASSERT_FALSE(q.Publish(core::Background(), p, mq::Join(p, "/")));
  // The last message sent is one that matches. In a single partition its arrival means the
  // unwanted ones before it have already been passed over, so exactly two deliveries is a firm
  // result.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return payloadsOtherThanReady(rec).size() >= 2; }, 10s));
  auto got = payloadsOtherThanReady(rec);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  // The handler gets two parts, the topic and the whole key; the key is not split at its slashes.
  EXPECT_EQ(got[0].parts, (Parts{"data", "p1/t1/d1"}));
  EXPECT_EQ(got[0].payload, "data/p1/t1/d1");
  EXPECT_EQ(got[1].topic, "data/p1/t9/d9");
}

TEST_F(KafkaTest, HashSubscriptionDeliversMessagesWithoutKey) {
  createTopic("data", 1);
  mq::MQ& q = open(config());
  Recorder rec;
  ASSERT_FALSE(q.Consume(core::Background(), {"data", "#"}, -1, rec.Handler()));
  awaitAssignment(q, rec, {"data", "ready"});
  // The adapter itself sends a key with each publish, as the first test shows, so a message
  // without one has to come from a plain producer.
  produceRaw("data", std::nullopt, "no key");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !payloadsOtherThanReady(rec).empty(); }, 10s));
  auto got = payloadsOtherThanReady(rec)[0];
  EXPECT_EQ(got.topic, "data/");
  // A missing key reaches the handler as an empty second part, and the joined topic keeps its
  // trailing slash.
  EXPECT_EQ(got.parts, (Parts{"data", ""}));
  EXPECT_EQ(got.payload, "no key");
}

TEST_F(KafkaTest, SkippedMessagesAreCommittedToo) {
  createTopic("commit", 1);
  auto cfg = config("g-commit");
  mq::MQ& q = open(cfg);
  Recorder rec;
  ASSERT_FALSE(q.Consume(core::Background(), {"commit", "yes"}, -1, rec.Handler()));
  awaitAssignment(q, rec, {"commit", "yes"});
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q.Publish(core::Background(), {"commit", "no"}, "skip"));
  // Taken after the last publish, so total covers the markers as well as the three skipped
  // messages.
  const int64_t total = highWatermark("commit");
  // The last messages match nothing, yet the group's offset moves past them.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return committed("g-commit", "commit") == total; }, 30s))
      << committed("g-commit", "commit") << " of " << total;
}

TEST_F(KafkaTest, EndOfGenerationNotifiesLostThenConnect) {
  createTopic("gen", 1);
  mq::MQ& q = open(config("g-gen"));
  Recorder rec;
  ASSERT_FALSE(q.Consume(core::Background(), {"gen", "#"}, -1, rec.Handler()));
  awaitAssignment(q, rec, {"gen", "ready"});
  auto events = std::make_shared<EventLog>();
  // Registered after the assignment, so the log starts with a settled subscription.
  q.Callback(events);

  // Another member joins the group: the rebalance ends our generation.
  std::string e;
  auto c = conf({{"bootstrap.servers", brokers_}, {"group.id", "g-gen"}});
  std::unique_ptr<RdKafka::KafkaConsumer> other(RdKafka::KafkaConsumer::create(c.get(), e));
  ASSERT_EQ(other->subscribe({"gen"}), RdKafka::ERR_NO_ERROR);
  std::atomic<bool> done{false};
  // A consumer takes part in the rebalance just while it is being polled, so a thread keeps doing
  // that until the events have arrived. Each poll returns a message the caller must delete.
  std::thread poll([&] {
    while (!done) delete other->consume(100);
  });
  bool notified = events->WaitFor(2, 60s);
  done = true;
  poll.join();
  other->close();
  // Asserted after the join, because leaving the test with a joinable thread would terminate the
  // process.
  ASSERT_TRUE(notified);
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"lost", "connect"}));
}

TEST_F(KafkaTest, EndingTheCallersContextNotifiesLostThenConnect) {
  createTopic("ctx", 1);
  mq::MQ& q = open(config("g-ctx"));
  auto events = std::make_shared<EventLog>();
  // Registered before the subscription, since the context is cancelled straight after Consume
  // returns.
  q.Callback(events);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  Recorder rec;
  ASSERT_FALSE(q.Consume(ctx, {"ctx"}, -1, rec.Handler()));
  cancel();
  ASSERT_TRUE(events->WaitFor(2));
  EXPECT_EQ(events->Events(), (std::vector<std::string>{"lost", "connect"}));
}

TEST_F(KafkaTest, PartitionChoice) {
  struct Case {
    const char* name;
    std::string balancer;
    std::optional<int32_t> partition;
    // An empty list means that one partition, no matter which, must hold all the messages.
    std::vector<int> want;  // messages per partition
  };
  const Case cases[] = {
      {"roundrobin", "Murmur2Balancer", std::nullopt, {2, 2, 2}},  // one key, every partition in turn
      {"fixed", "", 2, {0, 0, 6}},
      {"hash", "Hash", std::nullopt, {}},  // one key: one partition, whichever
  };
  for (const auto& c : cases) {
    // Each case has a topic of its own, named after it, so the counts do not mix.
    createTopic(c.name, 3);
    auto cfg = config();
    cfg.Balancer = c.balancer;
    cfg.Partition = c.partition;
    mq::MQ& q = open(cfg);
    // All six messages share the key p1/t1/d1, so a spread over partitions cannot come from
    // differing keys.
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(q.Publish(core::Background(), {c.name, "p1", "t1", "d1"}, "x"));
    std::vector<int> per(3, 0);
    for (const auto& r : readAll(c.name, 3, 6)) per[r.partition]++;
    if (c.want.empty()) {
      // Exactly one partition holding 6 means the other two hold none.
      EXPECT_EQ(std::count(per.begin(), per.end(), 6), 1) << c.name;
    } else {
      EXPECT_EQ(per, c.want) << c.name;
    }
  }
}

// The hash balancers are librdkafka's partitioners: each key lands where a plain producer
// with that partitioner puts it.
TEST_F(KafkaTest, HashBalancersUseTheirPartitioner) {
  const std::map<std::string, std::string> partitioners = {
      {"Hash", "fnv1a_random"}, {"CRC32Balancer", "consistent_random"}, {"ReferenceHash", "murmur2_random"}};
  constexpr int kPartitions = 5, kKeys = 10;
  std::map<std::string, std::map<std::string, int32_t>> placed;  // partitioner -> key -> partition
  for (const auto& [balancer, partitioner] : partitioners) {
    const std::string ours = "bal-" + partitioner, theirs = "ref-" + partitioner;
    createTopic(ours, kPartitions);
    createTopic(theirs, kPartitions);
    auto cfg = config();
    cfg.Balancer = balancer;
    mq::MQ& q = open(cfg);
    std::string e;
    auto c = conf({{"bootstrap.servers", brokers_}, {"partitioner", partitioner}});
    std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(c.get(), e));
    ASSERT_TRUE(p) << e;
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_FALSE(q.Publish(core::Background(), {ours, "p1", "d" + std::to_string(i)}, "x"));
      const std::string key = "p1/d" + std::to_string(i);
      ASSERT_EQ(p->produce(theirs, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>("x"),
                           1, key.data(), key.size(), 0, nullptr),
                RdKafka::ERR_NO_ERROR);
    }
    ASSERT_EQ(p->flush(10000), RdKafka::ERR_NO_ERROR);
    std::map<std::string, int32_t> want, got;
    for (const auto& r : readAll(theirs, kPartitions, kKeys)) want[*r.key] = r.partition;
    for (const auto& r : readAll(ours, kPartitions, kKeys)) got[*r.key] = r.partition;
    EXPECT_EQ(got, want) << balancer;
    placed[partitioner] = want;
  }
  // The partitioners differ on these keys, so the comparison tells them apart.
  EXPECT_NE(placed["fnv1a_random"], placed["consistent_random"]);
}

// mq.kafka.properties reach librdkafka: a smaller message limit refuses a larger point for
// itself, while the rest of the traffic goes on.
TEST_F(KafkaTest, PropertiesReachLibrdkafka) {
  createTopic("props", 1);
  auto cfg = config();
  cfg.Properties = {{"message.max.bytes", "2000"}, {"compression.type", "none"}};
  mq::MQ& q = open(cfg);
  auto refused = std::make_shared<std::promise<core::Error>>();
  q.PublishAsync(core::Background(), {"props", "d1"}, std::string(4000, 'x'),
                 [refused](core::Error err) { refused->set_value(std::move(err)); });
  auto outcome = refused->get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(mq::RefusalReason(outcome.get()), "size");
  ASSERT_FALSE(q.Publish(core::Background(), {"props", "d1"}, "small"));
  auto got = readAll("props", 1, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, "small");
}

// A property the adapter sets itself, or one librdkafka refuses, stops the start with the
// property named; the same check runs before the start connects anywhere.
TEST_F(KafkaTest, PropertiesThatCannotApplyStopTheStart) {
  struct Case {
    std::map<std::string, std::string> properties;
    std::string error;
    bool checkedBeforeConnecting = true;
  };
  const Case cases[] = {
      {{{"acks", "all"}}, "mq.kafka.properties.acks: 该属性由驱动设置, 不能指定"},
      {{{"enable.idempotence", "false"}}, "mq.kafka.properties.enable.idempotence: 该属性由驱动设置, 不能指定"},
      {{{"client.id", "x"}}, "mq.kafka.properties.client.id: 该属性由驱动设置, 请使用 mq.kafka.clientId"},
      {{{"metadata.broker.list", "x:1"}},
       "mq.kafka.properties.metadata.broker.list: 该属性由驱动设置, 请使用 mq.kafka.brokers"},
      {{{"security.protocol", "bogus"}},
       "mq.kafka.properties.security.protocol: Invalid value \"bogus\" for configuration property "
       "\"security.protocol\""},
      {{{"no.such.property", "1"}}, "mq.kafka.properties.no.such.property: No such configuration property"},
      // Files are read when the producer is made.
      {{{"security.protocol", "ssl"}, {"ssl.ca.location", "/nonexistent/ca.pem"}}, "ssl.ca.location", false},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.Properties = c.properties;
    auto q = mq::NewKafkaClient(cfg);
    ASSERT_FALSE(q.Ok()) << c.error;
    EXPECT_EQ(q.Err().Message().rfind("创建kafka客户端错误:", 0), 0u) << q.Err().Message();
    EXPECT_NE(q.Err().Message().find(c.error), std::string::npos) << q.Err().Message();
    core::Error checked = mq::CheckSettings({.Type = "kafka", .Kafka = cfg});
    if (c.checkedBeforeConnecting) {
      EXPECT_EQ(checked.Message(), q.Err().Message());
    }
  }
}

// Publishes from several threads race the close: none may use the producer once it is
// freed, none is left waiting for a report, and every publish after the close fails.
TEST_F(KafkaTest, PublishesRacingTheCloseFailCleanly) {
  createTopic("race", 1);
  // Not opened through the fixture, because the test closes this queue itself and keeps using it
  // afterwards.
  auto opened = mq::NewKafkaClient(config());
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  mq::Queue q = std::move(opened.Value());
  constexpr int kThreads = 4;
  std::atomic<bool> closed{false};
  std::atomic<int> published{0}, issued{0}, reported{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has a topic of its own too, so handles are also being made during the close.
      const Parts mine = {"race-" + std::to_string(i), "p1"};
      for (int n = 0; !closed; ++n) {
        // Even rounds go to the topic all threads share, odd rounds to the thread's own.
        const Parts& parts = n % 2 == 0 ? Parts{"race", "p1", "t1"} : mine;
        // Threads 0 and 2 publish and wait for the result; threads 1 and 3 publish with a
        // callback, holding back at about 1000 open reports between them.
        if (i % 2 == 0) {
          if (!q.mq->Publish(core::Background(), parts, "x")) ++published;
        } else if (issued - reported < 1000) {
          // Counted before the call, since the callback may run before PublishAsync returns;
          // reported therefore does not get ahead of issued.
          ++issued;
          q.mq->PublishAsync(core::Background(), parts, "x", [&](core::Error) { ++reported; });
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // Twenty successful publishes show that the producer is really in use before the close begins.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return published >= 20; }, 30s));
  q.closer();
  // Set after the close has returned, so the threads go on publishing into a closing and then a
  // closed queue.
  closed = true;
  for (auto& t : threads) t.join();
  // Callbacks outstanding at the close still have to be called, with an error or without; a lost
  // one would keep the two counts apart.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return reported == issued; }, 30s)) << reported << " of " << issued;

  EXPECT_EQ(q.mq->Publish(core::Background(), {"race", "p1"}, "late").Message(), "客户端为空");
  std::optional<core::Error> late;
  q.mq->PublishAsync(core::Background(), {"race", "p1"}, "late", [&](core::Error err) { late = err; });
  // Checked without waiting: on a closed queue the callback has to run before PublishAsync
  // returns.
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->Message(), "客户端为空");
}

// The broker goes away for two seconds under a stream of numbered points sent through
// the spool: every point is in the topic afterwards, in order.
TEST_F(KafkaTest, BrokerAwayUnderAStreamLosesNothingThroughTheSpool) {
  createTopic("outage", 1);
  open(config());
  auto spool = mq::Spool::New(queues_.back().mq, mq::SpoolOptions{});
  ASSERT_TRUE(spool.Ok()) << spool.Err().Message();
  // At 1ms or more between points the stream lasts at least 3s, so the outage, from roughly 0.5s
  // to 2.5s, falls within it.
  constexpr int kPoints = 3000;
  std::atomic<int> failed{0};
  std::thread publisher([&] {
    for (int i = 0; i < kPoints; ++i) {
      (*spool)->PublishAsync(core::Background(), {"outage", "d1"}, std::to_string(i), [&](core::Error err) {
        // A spooled result means the point was kept for later delivery, so it does not count as a
        // failure.
        if (err && !mq::IsSpooled(err)) failed++;
      });
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(rd_kafka_mock_broker_set_down(mc_, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(rd_kafka_mock_broker_set_up(mc_, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  publisher.join();
  // Points held back during the outage have to be sent before the topic is read; zero means that
  // none remained.
  EXPECT_EQ((*spool)->Drain(30s), 0u);
  EXPECT_EQ(failed.load(), 0);

  auto records = readAll("outage", 1, kPoints);
  auto check = [&](std::vector<bool>& seen) {
    int outOfOrder = 0, highest = -1;
    for (const auto& r : records) {
      int n = std::stoi(r.value);
      if (n < 0 || n >= kPoints || seen[n]) continue;  // a repeat: at least once
      seen[n] = true;
      // Compares first appearances: 0, 1, 2, 1, 3 gives no disorder because the second 1 is
      // skipped, while 0, 2, 1 gives one.
      outOfOrder += n < highest;
      highest = std::max(highest, n);
    }
    return outOfOrder;
  };
  std::vector<bool> seen(kPoints, false);
  // This pass just finds which numbers are missing; its order count is not used, as the record
  // list may still be incomplete.
  check(seen);
  // Repeats took the place of later records: read as many more.
  if (auto missing = std::count(seen.begin(), seen.end(), false); missing > 0)
    records = readAll("outage", 1, records.size() + static_cast<size_t>(missing));
  // The marks are cleared because records may have been read again from the start; old marks would
  // make them all look like repeats.
  seen.assign(kPoints, false);
  EXPECT_EQ(check(seen), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

// Three brokers, each topic replicated on all of them.
class KafkaClusterTest : public KafkaTest {
 protected:
  int brokers() const override { return 3; }
};

// Devices stream numbered points through the spool while the broker leading two of the
// partitions goes down; their leadership moves to another broker, as the controller would
// move it, and back once the broker returns. Every point is then in the topic once, each
// device's in one partition and in order. The mock keeps one log per partition whatever
// broker leads it, so this shows the producer's side (what waited for a leader goes to the
// new one, in order), not the replication between brokers or the ISR; and this mock
// (librdkafka 2.0) takes the retry of a write the old leader made but never answered as a
// new write, which a broker's sequence check would drop, so that case is not played here.
TEST_F(KafkaClusterTest, LeaderLostMidStreamKeepsEachDevicesPointsOnceAndInOrder) {
  constexpr int kPartitions = 4, kDevices = 8, kPerDevice = 400;
  createTopic("cluster", kPartitions);
  auto lead = [&](int32_t partition, int32_t broker) {
    ASSERT_EQ(rd_kafka_mock_partition_set_leader(mc_, "cluster", partition, broker), RD_KAFKA_RESP_ERR_NO_ERROR);
  };
  for (int p = 0; p < kPartitions; ++p) lead(p, p % 3 + 1);  // broker 1 leads partitions 0 and 3
  open(config());
  auto spool = mq::Spool::New(queues_.back().mq, mq::SpoolOptions{});
  ASSERT_TRUE(spool.Ok()) << spool.Err().Message();
  std::atomic<int> failed{0};
  std::thread publisher([&] {
    for (int i = 0; i < kPerDevice; ++i) {
      for (int d = 0; d < kDevices; ++d) {
        const std::string device = "d" + std::to_string(d);
        (*spool)->PublishAsync(core::Background(), {"cluster", "p1", "t1", device}, device + " " + std::to_string(i),
                               [&](core::Error err) {
                                 if (err && !mq::IsSpooled(err)) failed++;
                               });
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(rd_kafka_mock_broker_set_down(mc_, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  lead(0, 2);
  lead(3, 3);
  std::this_thread::sleep_for(800ms);
  ASSERT_EQ(rd_kafka_mock_broker_set_up(mc_, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  lead(0, 1);
  publisher.join();
  EXPECT_EQ((*spool)->Drain(30s), 0u);
  EXPECT_EQ(failed.load(), 0);

  constexpr int kTotal = kDevices * kPerDevice;
  int64_t stored = 0;
  for (int p = 0; p < kPartitions; ++p) stored += highWatermark("cluster", p);
  EXPECT_EQ(stored, kTotal) << "records in the topic";
  std::map<std::string, std::vector<int>> numbers;  // by key, in partition order
  std::map<std::string, std::set<int32_t>> partitions;
  for (const auto& r : readAll("cluster", kPartitions, kTotal)) {
    ASSERT_TRUE(r.key);
    const std::string device = r.key->substr(r.key->rfind('/') + 1);
    ASSERT_EQ(r.value.rfind(device + " ", 0), 0u) << *r.key << ": " << r.value;
    numbers[*r.key].push_back(std::stoi(r.value.substr(device.size() + 1)));
    partitions[*r.key].insert(r.partition);
  }
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kDevices));
  bool onTheLostLeader = false;
  for (const auto& [key, got] : numbers) {
    // 0, 1, 2...: the first number out of place, if any.
    auto wrong = std::find_if(got.begin(), got.end(), [&](const int& n) { return n != &n - got.data(); });
    EXPECT_TRUE(wrong == got.end() && got.size() == kPerDevice)
        << key << ": " << got.size() << " points, at " << (wrong - got.begin()) << ": "
        << (wrong == got.end() ? std::string("-") : std::to_string(*wrong));
    EXPECT_EQ(partitions[key].size(), 1u) << key;
    const int32_t p = *partitions[key].begin();
    onTheLostLeader = onTheLostLeader || p == 0 || p == 3;
  }
  EXPECT_TRUE(onTheLostLeader) << "no device's partition was led by the broker that went down";
}

// A setting that rules out acks=all with idempotence stops the start, and --check-config,
// rather than weakening what a published point means.
TEST_F(KafkaTest, ConstructionErrors) {
  auto cfg = config();
  cfg.Brokers.clear();
  EXPECT_EQ(mq::NewKafkaClient(cfg).Err().Message(), "kafka地址为空");
  createTopic("versions", 1);
  struct Case {
    std::string version;
    int64_t maxOpenRequests;
    std::string error;  // empty: it starts
  };
  const Case cases[] = {
      {"2.x", 0, "解析kafka的version错误:invalid version `2.x`"},
      {"0.10.2.0", 0, "mq.kafka.version 0.10.2.0: 驱动以acks=all和幂等方式发送, 需要kafka 0.11.0及以上"},
      {"0.8.2", 0, "mq.kafka.version 0.8.2: 驱动以acks=all和幂等方式发送, 需要kafka 0.11.0及以上"},
      {"0.11.0.0", 0, ""},
      {"2.8.1", 0, ""},
      {"", 5, ""},
      {"", 6, "mq.kafka.maxOpenRequests 6: 幂等发送每个连接最多5个未完成请求"},
  };
  for (const auto& c : cases) {
    cfg = config();
    cfg.Version = c.version;
    cfg.MaxOpenRequests = c.maxOpenRequests;
    auto q = mq::NewKafkaClient(cfg);
    EXPECT_EQ(q.Ok() ? "" : q.Err().Message(), c.error) << c.version << " " << c.maxOpenRequests;
    EXPECT_EQ(mq::CheckSettings({.Type = "kafka", .Kafka = cfg}).Message(), c.error);
    if (q.Ok()) {
      // It publishes too: the brokers speak what the settings say.
      EXPECT_FALSE(q.Value().mq->Publish(core::Background(), {"versions", "d1"}, "x")) << c.version;
      q.Value().closer();
    }
  }
}

}  // namespace

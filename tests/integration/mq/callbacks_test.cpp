// Handlers and callbacks that close or unsubscribe their own queue, for every adapter
// against its real broker: the call returns, the queue refuses work after a close, and
// the rest of the close finishes; nothing hangs or aborts.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
// after rdkafka.h
#include <librdkafka/rdkafka_mock.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "mq/mq.h"
#include "process.h"
#include "rabbit.h"

namespace {

using namespace std::chrono_literals;

// A hang shows as a failure after this long (a call that never returns is left behind).
constexpr auto kBound = 60s;
const char* kKafkaTopic = "callbacks";

struct Brokers {
  testsupport::Mosquitto mosquitto;
  testsupport::RabbitServer rabbit;
  rd_kafka_t* rk = nullptr;
  rd_kafka_mock_cluster_t* kafka = nullptr;
};
Brokers* brokers = nullptr;

class BrokersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    brokers = new Brokers();
    ASSERT_TRUE(brokers->mosquitto.Start());
    ASSERT_TRUE(brokers->rabbit.Start()) << brokers->rabbit.why();
    char err[256];
    brokers->rk = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
    ASSERT_NE(brokers->rk, nullptr) << err;
    brokers->kafka = rd_kafka_mock_cluster_new(brokers->rk, 1);
    ASSERT_NE(brokers->kafka, nullptr);
    ASSERT_EQ(rd_kafka_mock_topic_create(brokers->kafka, kKafkaTopic, 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  void TearDown() override {
    if (brokers->kafka) rd_kafka_mock_cluster_destroy(brokers->kafka);
    if (brokers->rk) rd_kafka_destroy(brokers->rk);
    delete brokers;
    brokers = nullptr;
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new BrokersEnvironment);

enum class Kind { MQTT, Rabbit, Kafka };
enum class Act { CloseInHandler, UnsubscribeInHandler, CloseInPublishCallback, CloseInLostCallback };

const char* name(Kind k) { return k == Kind::MQTT ? "mqtt" : k == Kind::Rabbit ? "rabbit" : "kafka"; }
// What a closed queue answers a publish with.
const char* closedError(Kind k) {
  return k == Kind::MQTT ? "MQTT client closed" : k == Kind::Rabbit ? "connection closed" : "客户端为空";
}
const char* name(Act a) {
  switch (a) {
    case Act::CloseInHandler: return "close in a handler";
    case Act::UnsubscribeInHandler: return "unsubscribe in a handler";
    case Act::CloseInPublishCallback: return "close in a publish callback";
    case Act::CloseInLostCallback: return "close in a lost callback";
  }
  return "";
}

// Where one case subscribes and publishes; names are fresh per case.
struct Target {
  core::Context ctx;
  mq::Topic filter, topic;
};

Target target(Kind k, int n) {
  const std::string id = std::to_string(n);
  switch (k) {
    case Kind::MQTT: return {core::Background(), {"callbacks", id, "#"}, {"callbacks", id, "x"}};
    case Kind::Rabbit:
      return {core::Background()
                  .WithValue(mq::ExchangeKey, "wsd.callbacks" + id)
                  .WithValue(mq::QueueKey, "q.callbacks" + id),
              {"callbacks", "#"},
              {"callbacks", "x"}};
    case Kind::Kafka: return {core::Background(), {kKafkaTopic, "#"}, {kKafkaTopic, id}};
  }
  return {};
}

core::Result<mq::Queue> open(Kind k, int n) {
  switch (k) {
    case Kind::MQTT: {
      mq::MQTTConfig cfg;
      cfg.Host = "127.0.0.1";
      cfg.Port = brokers->mosquitto.port();
      return mq::NewMQTTClient(cfg);
    }
    case Kind::Rabbit: {
      mq::RabbitMQConfig cfg;
      cfg.Host = "127.0.0.1";
      cfg.Port = brokers->rabbit.port();
      cfg.Username = testsupport::RabbitServer::kUser;
      cfg.Password = testsupport::RabbitServer::kPassword;
      cfg.Exchange = "wsd.callbacks" + std::to_string(n);  // declared, so that publishes are taken
      return mq::NewRabbitClient(cfg);
    }
    case Kind::Kafka: {
      mq::KafkaConfig cfg;
      cfg.Brokers = {rd_kafka_mock_cluster_bootstraps(brokers->kafka)};
      cfg.GroupID = "callbacks" + std::to_string(n);
      return mq::NewKafkaClient(cfg);
    }
  }
  return core::Error::New("unknown kind");
}

// The queue and what its callback did. Allocated per case and freed only once the queue is
// gone, so that a call left hanging never touches freed memory.
struct Scene {
  mq::Queue q;
  Target t;
  std::atomic<bool> started{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Error> acted;  // the outcome of the call made from the callback

  // Runs the close or the unsubscription, once.
  void act(Act a) {
    if (started.exchange(true)) return;
    core::Error err;
    if (a == Act::UnsubscribeInHandler) {
      err = q.mq->UnSubscription(t.ctx, t.filter);
    } else {
      q.closer();
    }
    std::lock_guard lk(mu);
    acted = err;
    cv.notify_all();
  }
  std::optional<core::Error> waitActed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, timeout, [&] { return acted.has_value(); });
    return acted;
  }
};

class LostCloser : public mq::Callback {
 public:
  explicit LostCloser(Scene* s) : s_(s) {}
  core::Error Connect(mq::MQ&) override { return {}; }
  core::Error Lost(mq::MQ&) override {
    s_->act(Act::CloseInLostCallback);
    return {};
  }

 private:
  Scene* s_;
};

// Sets the case up and makes the adapter call back until the callback has acted.
void provoke(Scene* s, Act a) {
  switch (a) {
    case Act::CloseInHandler:
    case Act::UnsubscribeInHandler: {
      auto handler = [s, a](const std::string&, const std::vector<std::string>&, std::string_view) { s->act(a); };
      ASSERT_FALSE(s->q.mq->Consume(s->t.ctx, s->t.filter, -1, handler));
      // A new Kafka subscription reads from the newest offset once it is assigned: publish
      // until a delivery came.
      testsupport::WaitUntil(
          [&] {
            (void)s->q.mq->Publish(s->t.ctx, s->t.topic, "x");
            return s->waitActed(200ms).has_value();
          },
          kBound);
      break;
    }
    case Act::CloseInPublishCallback:
      s->q.mq->PublishAsync(s->t.ctx, s->t.topic, "x", [s, a](core::Error) { s->act(a); });
      break;
    case Act::CloseInLostCallback: {
      // Ending a subscription's context ends the subscription, which the adapter reports.
      s->q.mq->Callback(std::make_shared<LostCloser>(s));
      auto [ctx, cancel] = core::WithCancel(s->t.ctx);
      ASSERT_FALSE(s->q.mq->Consume(ctx, s->t.filter, -1, [](auto&&...) {}));
      cancel();
      break;
    }
  }
}

TEST(CallbacksThatCloseTheirQueue, ReturnAndLeaveTheQueueClosedCleanly) {
  struct Row {
    Kind kind;
    Act act;
  };
  const Row rows[] = {
      {Kind::MQTT, Act::CloseInHandler},
      {Kind::MQTT, Act::UnsubscribeInHandler},
      {Kind::MQTT, Act::CloseInPublishCallback},
      {Kind::Rabbit, Act::CloseInHandler},
      {Kind::Rabbit, Act::UnsubscribeInHandler},
      {Kind::Rabbit, Act::CloseInPublishCallback},
      {Kind::Kafka, Act::CloseInHandler},
      {Kind::Kafka, Act::UnsubscribeInHandler},
      {Kind::Kafka, Act::CloseInPublishCallback},
      {Kind::Kafka, Act::CloseInLostCallback},  // the only adapter that reports a lost subscription
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(name(row.kind)) + ": " + name(row.act));
    auto* s = new Scene();
    auto opened = open(row.kind, ++n);
    ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
    s->q = std::move(opened.Value());
    s->t = target(row.kind, n);

    provoke(s, row.act);
    std::optional<core::Error> acted = s->waitActed(kBound);
    if (!acted) {
      ADD_FAILURE() << "the call made from the callback did not return";
      continue;  // s stays allocated: the hanging thread still uses it
    }
    if (row.act == Act::UnsubscribeInHandler) {
      EXPECT_FALSE(*acted) << acted->Message();
    } else {
      EXPECT_EQ(s->q.mq->Publish(s->t.ctx, s->t.topic, "after").Message(), closedError(row.kind));
    }

    // Closing again and dropping the queue finish whatever the callback's close left.
    auto gone = std::make_shared<std::promise<void>>();
    auto finished = gone->get_future();
    std::thread([s, gone] {
      s->q.closer();
      s->q = {};
      gone->set_value();
    }).detach();
    if (finished.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "closing the queue hung";
      continue;
    }
    delete s;
  }
}

}  // namespace

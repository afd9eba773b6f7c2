// Points and alarms published through the real MQTT adapter to a real mosquitto, read back
// by an independent subscriber.
#include <gtest/gtest.h>
#include <mqtt/client.h>

#include <map>

#include "mq/mq.h"
#include "process.h"
#include "publish/writer.h"

namespace {

using core::Any;

// Stands in for the table cache so lookups need no backing store. It knows one device: d1 maps to
// t1 with a count of 1. Other ids give nullopt and 0, which is what makes d9 unresolvable in the
// rejection test.
class OneTable : public publish::TableCache {
 public:
  std::optional<std::string> TableOf(std::string_view device) const override {
    if (device == "d1") return std::string("t1");
    return std::nullopt;
  }
  size_t TableCount(std::string_view device) const override { return device == "d1" ? 1 : 0; }
};

struct Received {
  std::string topic, payload;
};

// Each test gets its own broker, reader and writer. The reader has its own connection, so
// assertions see the topic and bytes that crossed the broker.
class PublishMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    std::string uri = "tcp://127.0.0.1:" + std::to_string(broker_.port());
    sub_ = std::make_unique<mqtt::client>(uri, "publish-it-reader");
    auto opts = mqtt::connect_options_builder().clean_session(true).connect_timeout(std::chrono::seconds(5)).finalize();
    // Consuming starts before connecting so that the message queue is in place when the first
    // delivery arrives.
    sub_->start_consuming();
    sub_->connect(opts);
    // The subscription must exist before a test publishes, because the broker forwards live
    // messages only to current subscribers. The two vectors run in parallel, giving each filter
    // QoS 0.
    sub_->subscribe(std::vector<std::string>{"data/#", "warningStorage/#", "warningUpdate/#"},
                    std::vector<int>{0, 0, 0});

    mq::Config cfg;
    cfg.Type = "mqtt";
    cfg.Timeout = std::chrono::seconds(5);
    cfg.MQTT.Host = "127.0.0.1";
    cfg.MQTT.Port = broker_.port();
    auto q = mq::NewMQ(cfg);
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    queue_ = *q;

    publish::Options o;
    o.project = "p1";
    o.timeout = cfg.Timeout;
    writer_ = std::make_unique<publish::PointWriter>(queue_.mq, std::make_shared<OneTable>(), o);
  }

  // Runs even when an assertion in SetUp failed, hence the checks on the closer and the reader.
  // The writer goes before the queue it publishes through, and the broker stops last so that the
  // disconnect still has a peer.
  void TearDown() override {
    writer_.reset();
    if (queue_.closer) queue_.closer();
    if (sub_ && sub_->is_connected()) sub_->disconnect();
    broker_.Stop();
  }

  std::optional<Received> next() {
    mqtt::const_message_ptr msg;
    // Waits up to 10 seconds. A timeout and a null message, which the client queues when the
    // connection is lost, both become nullopt, so callers assert before dereferencing.
    if (!sub_->try_consume_message_for(&msg, std::chrono::seconds(10)) || !msg) return std::nullopt;
    return Received{msg->get_topic(), msg->get_payload_str()};
  }

  testsupport::Mosquitto broker_;
  std::unique_ptr<mqtt::client> sub_;
  mq::Queue queue_;
  std::unique_ptr<publish::PointWriter> writer_;
};

TEST_F(PublishMqtt, PointsAndAlarmsArriveAsPublished) {
  entity::Tag scaled;
  scaled.ID = "temp";
  // Maps the raw range 4..20 onto 0..100: raw 12 gives (12 - 4) / (20 - 4) * 100 = 50, the temp
  // value expected in the payload.
  scaled.TagValue = entity::TagValue{0, 100, 4, 20};
  scaled.Fixed = 2;
  entity::Tag plain;
  plain.ID = "state";

  entity::Point p;
  p.ID = "d1";  // table resolved from the caches
  p.Fields = {{scaled, Any(int64_t{12})}, {plain, Any("running")}};
  p.UnixTime = 1714523400123;
  p.FieldTypes = std::map<std::string, std::string>{};
  ASSERT_FALSE(writer_->WritePoints(core::Background(), p));

  entity::Warn w;
  w.ID = "w1";
  // No table is given here, so the t1 in the topic and payload comes from looking up d1.
  w.TableDataId = "d1";
  w.Level = "high";
  w.Time = entity::Time::UTC(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1));
  ASSERT_FALSE(writer_->WriteWarning(core::Background(), w));

  entity::WarnRecovery r;
  r.ID = {"w1"};
  // The same instant as the warning's time but with an offset of 8 hours, so midnight UTC is
  // written as 08:00:00+08:00.
  r.Data.Time = entity::Time{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1), 8 * 3600};
  r.Data.Fields = std::vector<entity::WarnTag>{{plain, Any(int64_t{0})}};
  ASSERT_FALSE(writer_->WriteWarningRecovery(core::Background(), "t1", "d1", r));

  // QoS 0 from one client over one connection keeps its order.
  auto m1 = next();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->topic, "data/p1/t1/d1");
  // The payload is compared as exact text, so key order matters: state comes before temp although
  // the point listed temp first.
  EXPECT_EQ(m1->payload, R"({"id":"d1","cid":"","source":"device","fields":{"state":"running","temp":50},)"
                         R"("time":1714523400123,"fieldTypes":{}})");
  auto m2 = next();
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->topic, "warningStorage/p1/t1/d1");
  EXPECT_EQ(m2->payload, R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
                         R"("level":"high","ruleid":"","fields":null,"type":null,"processed":"",)"
                         R"("time":"2024-05-01T00:00:00Z","alert":false,"status":"","handle":false,"desc":""})");
  auto m3 = next();
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->topic, "warningUpdate/p1/t1/d1");
  EXPECT_EQ(m3->payload, R"({"id":["w1"],"data":{"recoveryTime":"2024-05-01T08:00:00+08:00","recoveryFields":)"
                         R"([{"id":"state","name":"","tagValue":null,"fixed":null,"mod":null,"range":null,)"
                         R"("value":0}]}})");
}

TEST_F(PublishMqtt, RejectedPointsPublishNothing) {
  entity::Point bad;
  bad.ID = "d9";  // unknown to the caches
  bad.Fields = {{entity::Tag{"x"}, Any(int64_t{1})}};
  auto err = writer_->WritePoints(core::Background(), bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "传入表id为空且未在配置中找到");

  // A marker sent afterwards is the first thing the reader sees.
  entity::Point marker;
  marker.Table = "t1";
  marker.ID = "d1";
  marker.Fields = {{entity::Tag{"m"}, Any(int64_t{1})}};
  marker.UnixTime = 1;
  ASSERT_FALSE(writer_->WritePoints(core::Background(), marker));
  // Reading a marker proves absence without waiting out the 10-second timeout. A leaked d9 message
  // under a subscribed prefix would arrive first and fail the topic check.
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/p1/t1/d1");
  EXPECT_NE(m->payload.find(R"("fields":{"m":1})"), std::string::npos) << m->payload;
}

}  // namespace

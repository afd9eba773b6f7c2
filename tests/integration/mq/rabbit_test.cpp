// The AMQP adapter against a real RabbitMQ node, started once for this test binary.
#include "rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <thread>

#include "mq/mq.h"
#include "mq/spool/spool.h"
#include "recorder.h"
#include "test_ca.h"

namespace {

using namespace std::chrono_literals;
using mqtest::Recorder;
using Parts = std::vector<std::string>;

testsupport::RabbitServer* server = nullptr;
// The node's TLS listener demands a client certificate signed by this CA.
testsupport::TestCa* ca = nullptr;

class RabbitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ca = new testsupport::TestCa();
    ASSERT_TRUE(ca->ok() && ca->Issue("server", testsupport::TestCa::kLoopback) && ca->Issue("client"));
    server = new testsupport::RabbitServer();
    server->EnableTls(ca->Ca(), ca->Cert("server"), ca->Key("server"), true);
    ASSERT_TRUE(server->Start()) << server->why();
  }
  void TearDown() override {
    delete server;
    server = nullptr;
    delete ca;
    ca = nullptr;
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new RabbitEnvironment);

mq::RabbitMQConfig config() {
  mq::RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = server->port();
  cfg.Username = testsupport::RabbitServer::kUser;
  cfg.Password = testsupport::RabbitServer::kPassword;
  return cfg;
}

core::Context route(const std::string& exchange, const std::string& queue = "") {
  core::Context ctx = core::Background().WithValue(mq::ExchangeKey, exchange);
  return queue.empty() ? ctx : ctx.WithValue(mq::QueueKey, queue);
}

// A plain rabbitmq-c connection that inspects what the adapter sent.
class Probe {
 public:
  Probe() {
    conn_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    ok_ = amqp_socket_open(s, "127.0.0.1", server->port()) == 0 &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, testsupport::RabbitServer::kUser,
                     testsupport::RabbitServer::kPassword)
                  .reply_type == AMQP_RESPONSE_NORMAL;
    amqp_channel_open(conn_, 1);
    ok_ = ok_ && amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~Probe() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // A fresh queue bound to a topic exchange (declared like the adapter declares it). A
  // queue that refuses publishes beyond its capacity takes maxLength.
  bool Bind(const std::string& queue, const std::string& exchange, const std::string& key,
            std::optional<int> maxLength = std::nullopt) {
    amqp_table_entry_t limits[2];
    limits[0].key = amqp_cstring_bytes("x-max-length");
    limits[0].value.kind = AMQP_FIELD_KIND_I32;
    limits[0].value.value.i32 = maxLength.value_or(0);
    limits[1].key = amqp_cstring_bytes("x-overflow");
    limits[1].value.kind = AMQP_FIELD_KIND_UTF8;
    limits[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    return declareBound(queue, exchange, key, false, maxLength ? amqp_table_t{2, limits} : amqp_empty_table);
  }

  // A queue that keeps every message it took across a broker restart (a quorum queue keeps
  // even transient ones), bound like Bind binds.
  bool BindDurable(const std::string& queue, const std::string& exchange, const std::string& key) {
    amqp_table_entry_t type;
    type.key = amqp_cstring_bytes("x-queue-type");
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    return declareBound(queue, exchange, key, true, amqp_table_t{1, &type});
  }

  struct Message {
    std::string routingKey, body, contentType;
    int deliveryMode = -1;
  };
  // Polls the queue until a message is there (bounded).
  std::optional<Message> Get(const std::string& queue, std::chrono::milliseconds timeout = 10s) {
    std::optional<Message> got;
    testsupport::WaitUntil(
        [&] {
          amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
          if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return false;
          auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
          Message m;
          m.routingKey.assign(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len);
          amqp_message_t msg;
          if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return false;
          m.body.assign(static_cast<char*>(msg.body.bytes), msg.body.len);
          if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
            m.contentType.assign(static_cast<char*>(msg.properties.content_type.bytes),
                                 msg.properties.content_type.len);
          if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) m.deliveryMode = msg.properties.delivery_mode;
          amqp_destroy_message(&msg);
          got = m;
          return true;
        },
        timeout);
    return got;
  }

  // The bodies of every message in the queue, taken off it.
  std::vector<std::string> Drain(const std::string& queue) {
    std::vector<std::string> got;
    amqp_channel_t ch = ++lastChannel_;
    amqp_channel_open(conn_, ch);
    amqp_basic_consume(conn_, ch, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return got;
    while (true) {
      amqp_envelope_t env;
      timeval quiet{0, 500000};  // everything confirmed is in the queue already
      if (amqp_consume_message(conn_, &env, &quiet, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      got.emplace_back(static_cast<char*>(env.message.body.bytes), env.message.body.len);
      amqp_destroy_envelope(&env);
    }
    amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    return got;
  }

  // Whether a queue exists (a passive declare on a channel of its own).
  bool QueueExists(const std::string& queue) {
    amqp_channel_t ch = ++lastChannel_;
    amqp_channel_open(conn_, ch);
    amqp_queue_declare(conn_, ch, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    bool exists = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    if (exists) {
      amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    } else {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    return exists;
  }

 private:
  bool declareBound(const std::string& queue, const std::string& exchange, const std::string& key, bool durable,
                    amqp_table_t args) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, durable, 0, !durable, args);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  amqp_connection_state_t conn_;
  amqp_channel_t lastChannel_ = 1;
  bool ok_ = false;
};

class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override { open(config()); }
  void TearDown() override {
    if (q_.closer) q_.closer();
  }
  void open(const mq::RabbitMQConfig& cfg) {
    auto q = mq::NewRabbitClient(cfg);
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    q_ = std::move(q.Value());
  }
  mq::Queue q_;
};

TEST_F(RabbitTest, RoundTripWithRoutingKeysAndSplitN) {
  struct Case {
    Parts binding;
    int splitN;
    Parts want;
  };
  const Case cases[] = {
      {{"data", "p1", "t1", "d1"}, 2, {"data", "p1.t1.d1"}},
      {{"data", "p1", "*", "#"}, -1, {"data", "p1", "t1", "d1"}},
      {{"data", "#"}, 0, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string exchange = "wsd.roundtrip" + std::to_string(n), queue = "q.roundtrip" + std::to_string(n);
    ++n;
    Recorder rec;
    ASSERT_FALSE(q_.mq->Consume(route(exchange, queue), c.binding, c.splitN, rec.Handler()));
    // One that the binding does not cover first: deliveries come in order, so once the
    // second arrived the first would have too.
    if (c.binding[1] == "p1") {
      ASSERT_FALSE(q_.mq->Publish(route(exchange), {"data", "p2", "t1", "d1"}, "no"));
    }
    ASSERT_FALSE(q_.mq->Publish(route(exchange), {"data", "p1", "t1", "d1"}, "{\"v\":1}"));
    ASSERT_TRUE(rec.WaitFor(1));
    auto got = rec.Got();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "data.p1.t1.d1");
    EXPECT_EQ(got[0].parts, c.want) << c.splitN;
    EXPECT_EQ(got[0].payload, "{\"v\":1}");
  }
}

TEST_F(RabbitTest, PublishedMessagesAreTransientPlainText) {
  Probe probe;
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(probe.Bind("q.props", "wsd.props", "#"));
  std::string body("\0\x01\xffpayload", 10);
  ASSERT_FALSE(q_.mq->Publish(route("wsd.props"), {"data", "p1", "t1", "d1"}, body));
  auto m = probe.Get("q.props");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->routingKey, "data.p1.t1.d1");
  EXPECT_EQ(m->body, body);
  EXPECT_EQ(m->contentType, "text/plain");
  EXPECT_EQ(m->deliveryMode, 1);
}

TEST_F(RabbitTest, MissingExchangeOrQueueInTheContext) {
  core::Context none;
  core::Context wrongType = none.WithAny(&mq::ExchangeKey, std::any(42));
  Recorder rec;
  EXPECT_EQ(q_.mq->Publish(none, {"data"}, "x").Message(), "context exchange not found");
  EXPECT_EQ(q_.mq->Publish(wrongType, {"data"}, "x").Message(), "context exchange not found");
  EXPECT_EQ(q_.mq->Consume(none, {"data"}, -1, rec.Handler()).Message(), "context queue not found");
  EXPECT_EQ(q_.mq->Consume(none.WithValue(mq::QueueKey, std::string("q.x")), {"data"}, -1, rec.Handler()).Message(),
            "context exchange not found");
  EXPECT_EQ(
      q_.mq->Consume(wrongType.WithValue(mq::QueueKey, std::string("q.x")), {"data"}, -1, rec.Handler()).Message(),
      "context exchange not found");
}

TEST_F(RabbitTest, ConfiguredExchangeAndQueueServeAsDefaults) {
  auto cfg = config();
  cfg.Exchange = "wsd.default";
  cfg.Queue = "q.default";
  q_.closer();
  open(cfg);
  Probe probe;
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(probe.Bind("q.default.probe", "wsd.default", "data.#"));
  // The system's own publishes carry no exchange in their context.
  ASSERT_FALSE(q_.mq->Publish(core::Background(), {"data", "p1", "t1", "d1"}, "point"));
  auto m = probe.Get("q.default.probe");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, "point");

  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(core::Background(), {"logs", "#"}, -1, rec.Handler()));
  EXPECT_TRUE(probe.QueueExists("q.default"));
  ASSERT_FALSE(q_.mq->Publish(core::Background(), {"logs", "p1", "info"}, "line"));
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_EQ(rec.Got()[0].topic, "logs.p1.info");
}

TEST_F(RabbitTest, UnSubscriptionCancelsTheConsumer) {
  Probe probe;
  ASSERT_TRUE(probe.ok());
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(route("wsd.unsub", "q.unsub"), {"data", "p1"}, -1, rec.Handler()));
  ASSERT_TRUE(probe.QueueExists("q.unsub"));
  ASSERT_FALSE(q_.mq->UnSubscription(core::Background(), {"data", "p1"}));
  // The queue is deleted with its last consumer: proof the cancel reached the right channel.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !probe.QueueExists("q.unsub"); }, 10s));
  // Cancelling what is not subscribed is harmless, and the adapter stays usable.
  EXPECT_FALSE(q_.mq->UnSubscription(core::Background(), {"data", "p1"}));
  Recorder again;
  ASSERT_FALSE(q_.mq->Consume(route("wsd.unsub", "q.unsub"), {"data", "p1"}, -1, again.Handler()));
  ASSERT_FALSE(q_.mq->Publish(route("wsd.unsub"), {"data", "p1"}, "x"));
  EXPECT_TRUE(again.WaitFor(1));
  EXPECT_EQ(rec.Count(), 0u);
}

// With quorumQueue a subscription declares a quorum queue, which stays after its last
// consumer; a queue of the other kind under the same name is a clear error, in both
// directions, and the adapter stays usable.
TEST_F(RabbitTest, QuorumQueueSetting) {
  auto quorum = config();
  quorum.QuorumQueue = true;
  q_.closer();
  open(quorum);
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(route("wsd.quorum", "q.quorum"), {"data", "#"}, -1, rec.Handler()));
  std::string listed;
  ASSERT_TRUE(server->Ctl({"list_queues", "--quiet", "--no-table-headers", "name", "type"}, &listed));
  EXPECT_NE(listed.find("q.quorum\tquorum"), std::string::npos) << listed;
  ASSERT_FALSE(q_.mq->Publish(route("wsd.quorum"), {"data", "p1"}, "replicated"));
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_FALSE(q_.mq->UnSubscription(core::Background(), {"data", "#"}));

  mq::Queue classic;
  {
    auto made = mq::NewRabbitClient(config());
    ASSERT_TRUE(made.Ok()) << made.Err().Message();
    classic = std::move(*made);
  }
  Recorder other;
  ASSERT_FALSE(classic.mq->Consume(route("wsd.quorum", "q.classic"), {"logs", "#"}, -1, other.Handler()));
  struct Case {
    const char* name;
    mq::MQ* adapter;
    const char* queue;  // declared by the other setting
    const char* setting;
  };
  const Case cases[] = {{"quorum over a classic queue", q_.mq.get(), "q.classic", "mq.rabbit.quorumQueue=true"},
                        {"classic over a quorum queue", classic.mq.get(), "q.quorum", "mq.rabbit.quorumQueue=false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder none;
    const std::string err = c.adapter->Consume(route("wsd.quorum", c.queue), {"x"}, -1, none.Handler()).Message();
    EXPECT_NE(err.find(std::string("rabbitmq 声明队列 ") + c.queue + " 失败"), std::string::npos) << err;
    EXPECT_NE(err.find(c.setting), std::string::npos) << err;
    EXPECT_NE(err.find("PRECONDITION_FAILED"), std::string::npos) << err;
    EXPECT_FALSE(c.adapter->Publish(route("wsd.quorum"), {"logs", "p1"}, "still usable"));
  }
  EXPECT_TRUE(other.WaitFor(2));
  classic.closer();
}

TEST_F(RabbitTest, ChannelsDoNotAccumulate) {
  Recorder rec;  // outlives the subscriptions: a cancel does not wait for the broker
  for (int i = 0; i < 40; ++i) {
    core::Error err = q_.mq->Consume(route("wsd.churn", "q.churn"), {"c", std::to_string(i)}, -1, rec.Handler());
    ASSERT_FALSE(err) << i << ": " << err.Message();
    err = q_.mq->Publish(route("wsd.churn"), {"c", std::to_string(i)}, "x");
    ASSERT_FALSE(err) << i << ": " << err.Message();
    err = q_.mq->UnSubscription(core::Background(), {"c", std::to_string(i)});
    ASSERT_FALSE(err) << i << ": " << err.Message();
  }
  std::string out;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        return server->Ctl({"list_connections", "--no-table-headers", "--quiet", "channels"}, &out) && !out.empty() &&
               std::stoi(out) <= 2;
      },
      30s))
      << out;
  q_.closer();  // every subscription thread has ended before rec goes
}

// Waits for the outcome of a publish made without waiting.
core::Error publishAsync(mq::MQ& q, const core::Context& ctx, const Parts& parts, const std::string& payload) {
  auto outcome = std::make_shared<std::promise<core::Error>>();
  q.PublishAsync(ctx, parts, payload, [outcome](core::Error err) { outcome->set_value(err); });
  auto got = outcome->get_future();
  if (got.wait_for(30s) != std::future_status::ready) return core::Error::New("no outcome within 30s");
  return got.get();
}

// A publish succeeds only once the broker has taken it; a refusal of any kind is an error
// that says why, and the adapter stays usable after it.
TEST_F(RabbitTest, PublishSucceedsOnlyOnceTheBrokerConfirmedIt) {
  Probe probe;
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(probe.Bind("q.confirm", "wsd.confirm", "#"));
  ASSERT_TRUE(probe.Bind("q.confirm.full", "wsd.confirm.full", "#", 0));
  struct Case {
    const char* name;
    std::string exchange;
    std::string want;  // part of the error; empty for success
  };
  const Case cases[] = {
      {"taken", "wsd.confirm", ""},
      // The broker closes the shared channel over it; the next publish gets a fresh one.
      {"missing exchange", "wsd.confirm.none", "NOT_FOUND - no exchange 'wsd.confirm.none'"},
      {"taken after a closed channel", "wsd.confirm", ""},
      {"queue refuses it", "wsd.confirm.full", "rejected by the broker"},
  };
  std::vector<std::string> taken;
  for (const auto& c : cases) {
    for (bool wait : {true, false}) {
      const std::string body = std::string(c.name) + (wait ? " (waited)" : " (callback)");
      core::Error err = wait ? q_.mq->Publish(route(c.exchange), {"data"}, body)
                             : publishAsync(*q_.mq, route(c.exchange), {"data"}, body);
      if (c.want.empty()) {
        EXPECT_FALSE(err) << body << ": " << err.Message();
        taken.push_back(body);
      } else {
        ASSERT_TRUE(err) << body;
        EXPECT_NE(err.Message().find(c.want), std::string::npos) << body << ": " << err.Message();
      }
    }
  }
  EXPECT_EQ(probe.Drain("q.confirm"), taken);
}

// Many publishers share the channel while the broker drops publishes: every publish that
// returned success is in the queue.
TEST_F(RabbitTest, NoPublishReportedAsSentIsLost) {
  struct Case {
    const char* name;
    bool closeConnection;  // else a refused publish closes the channel now and then
  };
  const Case cases[] = {{"channel closed by a refused publish", false}, {"connection closed by the broker", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Probe probe;
      ASSERT_TRUE(probe.ok());
      ASSERT_TRUE(probe.Bind("q.kept", "wsd.kept", "#"));
    }
    q_.closer();
    open(config());
    constexpr int kThreads = 4, kEach = 2000;
    std::mutex mu;
    std::set<std::string> sent;
    std::atomic<int> refusedButSent{0}, successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!c.closeConnection && t == 0 && i % 50 == 25) {
            if (!q_.mq->Publish(route("wsd.kept.none"), {"data"}, "refused")) refusedButSent++;
            continue;
          }
          std::string body = std::to_string(t) + "-" + std::to_string(i);
          if (q_.mq->Publish(route("wsd.kept"), {"data"}, body)) {
            if (c.closeConnection) return;  // all later ones fail too
            continue;
          }
          successes++;
          std::lock_guard lk(mu);
          sent.insert(body);
        }
      });
    if (c.closeConnection) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return successes >= 500; }, 30s));
      ASSERT_TRUE(server->Ctl({"close_all_connections", "test"}));
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(refusedButSent.load(), 0);
    Probe probe;  // after the connections were closed
    ASSERT_TRUE(probe.ok());
    std::vector<std::string> got = probe.Drain("q.kept");
    std::set<std::string> arrived(got.begin(), got.end());
    size_t lost = 0;
    for (const auto& body : sent) lost += arrived.count(body) == 0;
    EXPECT_EQ(lost, 0u) << "of " << sent.size() << " reported as sent";
  }
}

// With the broker refusing to take publishes (its memory alarm blocks publishers), a publish
// gives up at its context's deadline, and one made without waiting is settled once the
// broker takes publishes again.
TEST_F(RabbitTest, PublishWaitsForItsConfirmUntilTheDeadline) {
  Probe probe;
  ASSERT_TRUE(probe.ok());
  ASSERT_TRUE(probe.Bind("q.blocked", "wsd.blocked", "#"));
  struct Restore {
    ~Restore() { EXPECT_TRUE(server->Ctl({"set_vm_memory_high_watermark", "0.4"})); }
  } restore;
  ASSERT_TRUE(server->Ctl({"set_vm_memory_high_watermark", "0"}));
  // The alarm reaches the connection a moment later; publish until it has.
  core::Error err;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto [ctx, cancel] = core::WithTimeout(route("wsd.blocked"), 500ms);
        err = q_.mq->Publish(ctx, {"data"}, "blocked");
        cancel();
        return static_cast<bool>(err);
      },
      30s));
  EXPECT_EQ(err.Message(), "rabbitmq publish not confirmed: context deadline exceeded");
  auto outcome = std::make_shared<std::promise<core::Error>>();
  q_.mq->PublishAsync(route("wsd.blocked"), {"data"}, "later", [outcome](core::Error e) { outcome->set_value(e); });
  auto later = outcome->get_future();
  EXPECT_EQ(later.wait_for(1s), std::future_status::timeout) << "settled while the broker blocks publishers";

  ASSERT_TRUE(server->Ctl({"set_vm_memory_high_watermark", "0.4"}));
  ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(later.get());
  EXPECT_FALSE(q_.mq->Publish(route("wsd.blocked"), {"data"}, "after"));
  std::vector<std::string> got = probe.Drain("q.blocked");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "after");
}

TEST_F(RabbitTest, ConcurrentPublishersLoseNothing) {
  Recorder rec;
  ASSERT_FALSE(q_.mq->Consume(route("wsd.load", "q.load"), {"load", "#"}, -1, rec.Handler()));
  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (q_.mq->Publish(route("wsd.load"), {"load", std::to_string(t)}, std::string(200, 'x'))) failures++;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(rec.WaitFor(kThreads * kEach, 30s)) << rec.Count();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The broker drops the connection, or stops and starts again: the callbacks hear Lost and
// then Connect, requests made in between fail at once, and afterwards publishing works
// and the subscription made before receives again.
TEST_F(RabbitTest, ComesBackAfterALoss) {
  struct Case {
    const char* name;
    bool restart;  // else the broker closes the connection and stays up
  };
  const Case cases[] = {{"connection closed by the broker", false}, {"broker restarted", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exchange = "wsd.back" + std::to_string(n), queue = "q.back" + std::to_string(n);
    ++n;
    auto events = std::make_shared<mqtest::EventLog>();
    q_.mq->Callback(events);
    Recorder rec;
    ASSERT_FALSE(q_.mq->Consume(route(exchange, queue), {"data", "#"}, -1, rec.Handler()));
    ASSERT_FALSE(q_.mq->Publish(route(exchange), {"data", "p1"}, "before"));
    ASSERT_TRUE(rec.WaitFor(1));
    if (c.restart) {
      auto idle = mq::NewRabbitClient(config());  // closed while it dials a broker that is away
      ASSERT_TRUE(idle.Ok()) << idle.Err().Message();
      server->Stop();
      ASSERT_TRUE(events->WaitFor(1));
      const std::string publish = q_.mq->Publish(route(exchange), {"data", "p1"}, "away").Message();
      EXPECT_TRUE(startsWith(publish, "rabbitmq not connected: ")) << publish;
      const std::string consume = q_.mq->Consume(route(exchange, queue + "x"), {"x"}, -1, rec.Handler()).Message();
      EXPECT_TRUE(startsWith(consume, "rabbitmq not connected: ")) << consume;
      idle->closer();
      ASSERT_TRUE(server->Start()) << server->why();
    } else {
      ASSERT_TRUE(server->Ctl({"close_all_connections", "test"}));
    }
    ASSERT_TRUE(events->WaitFor(2));
    EXPECT_EQ(events->Events(), (std::vector<std::string>{"lost", "connect"}));
    ASSERT_FALSE(q_.mq->Publish(route(exchange), {"data", "p1"}, "after"));
    ASSERT_TRUE(rec.WaitFor(2));
    EXPECT_EQ(rec.Got().back().payload, "after");
  }
}

// Numbered points published through the spool at a steady rate while the broker restarts
// all arrive, in order of first arrival; repeats come only from points in flight at the
// loss. The queue they go to keeps what the broker took across the restart, so what it
// holds at the end is what the driver delivered.
TEST_F(RabbitTest, SpoolCarriesAStreamAcrossARestart) {
  const std::string exchange = "wsd.spool";
  {
    Probe probe;
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.BindDurable("q.spool", exchange, "#"));
  }
  auto cfg = config();
  cfg.Exchange = exchange;  // the spool's publishes name none
  q_.closer();
  open(cfg);
  auto events = std::make_shared<mqtest::EventLog>();
  q_.mq->Callback(events);
  auto made = mq::Spool::New(q_.mq, mq::SpoolOptions{});
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  std::shared_ptr<mq::Spool> spool = *made;

  std::atomic<int> published{0}, failed{0};
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop; ++i) {
      spool->PublishAsync({}, {"data", "d1"}, std::to_string(i), [&](core::Error err) {
        if (err && !mq::IsSpooled(err)) failed++;
      });
      published = i + 1;
      next += 2ms;  // about 500 points a second
      std::this_thread::sleep_until(next);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, publisher};

  ASSERT_TRUE(testsupport::WaitUntil([&] { return published >= 500; }, 30s));
  server->Stop();
  ASSERT_TRUE(events->WaitFor(1));
  ASSERT_TRUE(server->Start()) << server->why();
  ASSERT_TRUE(events->WaitFor(2));
  const int atConnect = published;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return published >= atConnect + 500; }, 30s));
  stop = true;
  publisher.join();
  const int count = published;

  EXPECT_EQ(spool->Drain(30s), 0u);
  EXPECT_EQ(failed.load(), 0);
  const mq::SpoolStats stats = spool->Stats();
  EXPECT_GT(stats.spooled, 0u) << "the restart went unnoticed";
  EXPECT_EQ(stats.dropped, 0u);

  Probe probe;
  ASSERT_TRUE(probe.ok());
  std::vector<bool> seen(count, false);
  int highest = -1, outOfOrder = 0, duplicates = 0, missing = 0;
  for (const std::string& body : probe.Drain("q.spool")) {
    const int i = std::stoi(body);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, count);
    if (seen[i]) {
      ++duplicates;
      continue;
    }
    seen[i] = true;
    outOfOrder += i < highest;
    highest = std::max(highest, i);
  }
  for (int i = 0; i < count; ++i) missing += !seen[i];
  EXPECT_EQ(missing, 0) << "of " << count;
  EXPECT_EQ(outOfOrder, 0);
  // Repeats come only from what was in flight at the loss: a fraction of a second's worth.
  EXPECT_LE(duplicates, 500);
}

TEST(RabbitConnect, CredentialsWithUrlSpecialCharacters) {
  const std::string user = "us:er@x/", pass = "p@ss:w/rd%?#&";
  ASSERT_TRUE(server->Ctl({"add_user", user, pass}));
  ASSERT_TRUE(server->Ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}));
  auto cfg = config();
  cfg.Username = user;
  cfg.Password = pass;
  cfg.Exchange = "wsd.special";  // declared by the adapter, so that the publish is taken
  auto q = mq::NewRabbitClient(cfg);
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  EXPECT_FALSE(q->mq->Publish(core::Background(), {"data"}, "x"));
  q->closer();

  cfg.Password = "wrong-" + pass;
  auto bad = mq::NewRabbitClient(cfg);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message().rfind("创建AMQP客户端错误: ", 0), 0u) << bad.Err().Message();
  EXPECT_EQ(bad.Err().Message().find(pass), std::string::npos) << "the password must not leak into errors";
}

// Over the node's TLS listener: refused with the verification result or the broker's
// alert, or accepted with a client certificate, and then a round trip.
TEST(RabbitConnect, TlsWithClientCertificates) {
  struct Case {
    const char* name;
    tls::Settings tls;
    std::string refusal;  // a part of the error; empty: accepted
  };
  const Case cases[] = {
      // The broker sends its CA along: an unknown root.
      {"system store alone",
       {.Enable = true},
       "tls: certificate verify failed (self-signed certificate in certificate chain)"},
      {"no client certificate", {.CaFile = ca->Ca()}, "(alert from the server: certificate required)"},
      {"client certificate", {.CaFile = ca->Ca(), .CertFile = ca->Cert("client"), .KeyFile = ca->Key("client")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    cfg.Port = server->tlsPort();
    cfg.Tls = c.tls;
    auto q = mq::NewRabbitClient(cfg);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(q.Ok());
      const std::string want = "创建AMQP客户端错误: dial tls 127.0.0.1:" + std::to_string(server->tlsPort()) + ": ";
      EXPECT_EQ(q.Err().Message().rfind(want, 0), 0u) << q.Err().Message();
      EXPECT_NE(q.Err().Message().find(c.refusal), std::string::npos) << q.Err().Message();
      continue;
    }
    ASSERT_TRUE(q.Ok()) << q.Err().Message();
    Recorder rec;
    ASSERT_FALSE(q->mq->Consume(route("wsd.tls", "q.tls"), {"data", "#"}, -1, rec.Handler()));
    ASSERT_FALSE(q->mq->Publish(route("wsd.tls"), {"data", "p1", "t1", "d1"}, "{\"v\":1}"));
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.Got()[0].payload, "{\"v\":1}");
    q->closer();
  }
}

TEST(RabbitConnect, UnreachableBrokerFailsConstruction) {
  auto cfg = config();
  cfg.Port = testsupport::FreePort();
  auto q = mq::NewMQ({.Type = "Rabbit", .Rabbit = cfg});
  ASSERT_FALSE(q.Ok());
  EXPECT_EQ(q.Err().Message().rfind("创建AMQP客户端错误: ", 0), 0u) << q.Err().Message();
}

}  // namespace

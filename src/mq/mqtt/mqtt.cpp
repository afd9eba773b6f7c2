// The MQTT adapter over the Paho C++ asynchronous client.
#include "mq/mqtt/mqtt.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/format.h"
#include "logger/logger.h"
#include "mq/mq.h"
#include "mq/pool.h"

namespace mq {

bool MatchFilter(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (flevel == "#") return true;  // also covers the parent level ("a/#" matches "a")
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool fLast = fe == std::string_view::npos, tLast = te == std::string_view::npos;
    if (fLast || tLast) {
      if (fLast && tLast) return true;
      // The topic ends one level early: only a trailing "/#" still matches.
      return tLast && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

namespace {

// Publishes allowed in the client at once. The client refuses commands beyond its
// buffered-message cap even while connected, so the cap sits above this window.
constexpr int kPublishWindow = 4096;
// Publishes that do not wait are bounded by their callers' windows instead (one per table
// connection), so the cap leaves room for many of them.
constexpr int kMaxBuffered = 1 << 17;
// Messages waiting for a handler thread; beyond this they are dropped with an error log.
constexpr size_t kDeliveryQueue = 65536;
// Bound on a single publish, subscribe or unsubscribe: the client fails pending work when
// the connection drops, so this only guards against a client that never answers.
constexpr auto kCompletionLimit = std::chrono::seconds(60);

core::Error clientError(const ::mqtt::exception& e) { return core::Error::New(e.what()); }

// Set while a publish callback runs on the client's own thread, which then cannot wait for
// the client.
thread_local bool inClientThread = false;

core::Error waitToken(const ::mqtt::token_ptr& tok) {
  if (!tok->wait_for(kCompletionLimit)) return core::Error::New("MQTT operation not completed within 60s");
  return {};
}

// The listener of one publish that does not wait; frees itself after reporting.
class publishListener final : public ::mqtt::iaction_listener {
 public:
  explicit publishListener(Done done) : done_(std::move(done)) {}
  void on_failure(const ::mqtt::token& tok) override {
    int rc = tok.get_return_code();
    finish(core::Error::New(core::Sprintf("MQTT publish failed: %s", ::mqtt::exception::error_str(rc))));
  }
  void on_success(const ::mqtt::token&) override { finish({}); }
  void finish(core::Error err) {
    Done d = std::move(done_);
    delete this;
    const bool outer = !inClientThread;
    inClientThread = true;
    d(std::move(err));
    if (outer) inClientThread = false;
  }

 private:
  Done done_;
};

struct route {
  std::string filter;
  int splitN;
  Handler handler;
};

}  // namespace

// Thread-safety: the MQ operations may run on any thread; callbacks_ is guarded by lock_,
// routes_ by routesMu_. Paho calls us on its own threads; we only queue work there:
// connection events run on events_ (one thread, in order), message handlers on handlers_.
class mqtt final : public MQ {
 public:
  mqtt()
      : handlers_(std::make_unique<TaskPool>(std::max(2u, std::thread::hardware_concurrency()), kDeliveryQueue)),
        events_(std::make_unique<TaskPool>(1, 1024)),
        inflight_(kPublishWindow) {}

  ~mqtt() override {
    if (client_) client_->disable_callbacks();
    // Work already queued may still use the client: finish it first.
    events_.reset();
    handlers_.reset();
    client_.reset();
  }

  core::Error connect(const MQTTConfig& cfg) {
    try {
      ::mqtt::create_options create(MQTTVERSION_3_1_1);
      create.set_max_buffered_messages(kMaxBuffered);
      client_ = std::make_unique<::mqtt::async_client>(cfg.DNS(), "", create);
      client_->set_connection_lost_handler([this](const std::string& cause) {
        // The client gives no reason for most losses; a loss is still a loss.
        postEvent(false, cause.empty() ? "connection lost" : cause);
      });
      client_->set_connected_handler([this](const std::string&) { postEvent(true, ""); });
      client_->set_message_callback([this](::mqtt::const_message_ptr msg) { deliver(msg); });

      auto opts = ::mqtt::connect_options_builder()
                      .clean_session(true)
                      .automatic_reconnect(true)
                      .connect_timeout(std::chrono::seconds(20))
                      .keep_alive_interval(std::chrono::seconds(60))
                      .mqtt_version(MQTTVERSION_3_1_1)
                      .finalize();
      if (!cfg.Username.empty()) opts.set_user_name(cfg.Username);
      if (!cfg.Password.empty()) opts.set_password(cfg.Password);
      client_->connect(opts)->wait();
    } catch (const ::mqtt::exception& e) {
      if (client_) client_->disable_callbacks();
      client_.reset();
      return clientError(e);
    }
    // The first connected event is handled before the queue is handed out, so a callback
    // registered afterwards first hears of the next event.
    firstConnect_.get_future().wait_for(std::chrono::seconds(5));
    return {};
  }

  // From a publish callback the disconnect is not awaited: the client completes it on the
  // very thread that runs the callback.
  void close() {
    if (closed_.exchange(true)) return;
    try {
      auto tok = client_->disconnect(std::chrono::milliseconds(250));
      if (!inClientThread) tok->wait_for(std::chrono::seconds(5));
    } catch (const ::mqtt::exception&) {
      // Already disconnected: nothing left to close.
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  core::Error Consume(const core::Context&, const Topic& parts, int splitN, Handler handler) override {
    std::string filter = Join(parts, "/");
    auto r = std::make_shared<const route>(route{filter, splitN, std::move(handler)});
    {
      std::unique_lock lk(routesMu_);
      std::erase_if(routes_, [&](const auto& x) { return x->filter == filter; });
      routes_.push_back(r);
    }
    core::Error err;
    try {
      err = waitToken(client_->subscribe(filter, 0));
    } catch (const ::mqtt::exception& e) {
      err = clientError(e);
    }
    if (err) {
      std::unique_lock lk(routesMu_);
      std::erase_if(routes_, [&](const auto& x) { return x == r; });
    }
    return err;
  }

  core::Error Publish(const core::Context&, const Topic& parts, std::string_view payload) override {
    // Refused here: a client still disconnecting may take the publish and never settle it.
    if (closed_) return errClosed();
    std::string topic = Join(parts, "/");
    inflight_.acquire();
    core::Error err;
    try {
      auto tok = client_->publish(topic, payload.data(), payload.size(), 0, false);
      err = waitToken(tok);
    } catch (const ::mqtt::exception& e) {
      err = clientError(e);
    }
    inflight_.release();
    return err;
  }

  void PublishAsync(const core::Context&, const Topic& parts, std::string_view payload, Done done) override {
    if (closed_) return done(errClosed());
    auto* listener = new publishListener(std::move(done));
    try {
      client_->publish(Join(parts, "/"), payload.data(), payload.size(), 0, false, nullptr, *listener);
    } catch (const ::mqtt::exception& e) {
      listener->finish(clientError(e));
    }
  }

  core::Error UnSubscription(const core::Context&, const Topic& parts) override {
    std::string filter = Join(parts, "/");
    {
      std::unique_lock lk(routesMu_);
      std::erase_if(routes_, [&](const auto& x) { return x->filter == filter; });
    }
    try {
      return waitToken(client_->unsubscribe(filter));
    } catch (const ::mqtt::exception& e) {
      return clientError(e);
    }
  }

 private:
  static core::Error errClosed() { return core::Error::New("MQTT client closed"); }

  void postEvent(bool connected, std::string cause) {
    events_->Post([this, connected, cause = std::move(cause)] {
      if (connected) {
        logger::Default().Infof("MQTT 已连接");
        notify(true);
        if (!connectedOnce_.exchange(true)) firstConnect_.set_value();
      } else {
        logger::Default().Errorf("MQTT Lost错误: %s", cause);
        notify(false);
      }
    });
  }

  void notify(bool connected) {
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      core::Error err = connected ? cb->Connect(*this) : cb->Lost(*this);
      if (err) logger::Fatalf(connected ? "connect callback err, %s" : "lost callback err, %s", err);
    }
  }

  void deliver(const ::mqtt::const_message_ptr& msg) {
    const std::string& topic = msg->get_topic();
    std::vector<std::shared_ptr<const route>> matched;
    {
      std::shared_lock lk(routesMu_);
      for (const auto& r : routes_)
        if (MatchFilter(r->filter, topic)) matched.push_back(r);
    }
    for (auto& r : matched) {
      bool queued = handlers_->Post([r, msg] {
        const std::string& t = msg->get_topic();
        r->handler(t, SplitN(t, "/", r->splitN), std::string_view(msg->get_payload_str()));
      });
      if (!queued) {
        // Never block the client's thread: shed the message and say so.
        if (dropped_.fetch_add(1) % 1000 == 0)
          logger::Default().Errorf("MQTT 消息处理队列已满,丢弃消息,topic:%s", topic);
      }
    }
  }

  std::shared_mutex lock_;  // guards callbacks_; held while they run
  std::unique_ptr<::mqtt::async_client> client_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::shared_mutex routesMu_;  // guards routes_
  std::vector<std::shared_ptr<const route>> routes_;
  std::unique_ptr<TaskPool> handlers_;
  std::unique_ptr<TaskPool> events_;
  std::counting_semaphore<> inflight_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> connectedOnce_{false};
  std::promise<void> firstConnect_;
  std::atomic<uint64_t> dropped_{0};
};

core::Result<Queue> NewMQTTClient(const MQTTConfig& cfg) {
  auto q = std::make_shared<mqtt>();
  if (core::Error err = q->connect(cfg)) return err;
  return Queue{q, [q] { q->close(); }};
}

}  // namespace mq

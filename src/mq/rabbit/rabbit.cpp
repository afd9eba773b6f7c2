// The AMQP 0-9-1 adapter over rabbitmq-c.
//
// A rabbitmq-c connection is not thread-safe, so one owner thread does all its I/O: it
// runs the callers' requests (publishes in batches, subscription set-up, cancels), reads
// deliveries, confirms and control frames, and keeps the heartbeat. Callers queue a
// request and wait for its outcome. Deliveries go to one thread per subscription, in order.
//
// The pieces: link (one connection: dial, login, RPC outcomes), login (socket, TLS and
// credentials), publisher and confirms (the publish channel in confirm mode), consumers
// and subscription (one channel and one delivery thread per subscription), inbound (what
// the broker sends, to whom it goes), reconnect (the way back after a loss, node by node).
//
// A lost connection (socket error, the broker's connection.close, missed heartbeats) fails
// everything in flight at once and is reported to the callbacks; the owner thread then
// dials the next node of the list (the same one when there is one), with a short, growing,
// jittered wait once every node failed, sets the publish channel, the configured exchange
// and every subscription up as at the start, and reports the connection. Requests made
// meanwhile fail at once.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/format.h"
#include "core/thread_name.h"
#include "logger/logger.h"
#include "mq/hosts.h"
#include "mq/mq.h"
#include "mq/pool.h"
#include "mq/rabbit/consumers.h"
#include "mq/rabbit/inbound.h"
#include "mq/rabbit/link.h"
#include "mq/rabbit/publisher.h"
#include "mq/rabbit/reconnect.h"
#include "mq/rabbit/request.h"
#include "mq/rabbit/subscription.h"

namespace mq {
namespace {

using namespace rabbit;

// How long a publish waits for its confirm when its context has no deadline.
constexpr auto kConfirmLimit = std::chrono::seconds(60);
// At close, how long publishes already sent may still be confirmed before the connection goes.
constexpr auto kCloseGrace = std::chrono::seconds(5);

// Reads the exchange or queue a request names: the context's text value, else the
// configured default. A value of another type, or nothing at all, is missing.
core::Result<std::string> contextName(const core::Context& ctx, const core::ContextKey<std::string>& key,
                                      const std::string& fallback, const char* missing) {
  if (const std::any* v = ctx.Find(&key)) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
    return core::Error::New(missing);
  }
  if (!fallback.empty()) return fallback;
  return core::Error::New(missing);
}

// The adapter whose owner thread this is.
thread_local const void* ownerThreadOf = nullptr;

core::Error notConnected(const core::Error& why) { return core::Errorf("rabbitmq not connected: %w", why); }
core::Error errClosed() { return core::Error::New("connection closed"); }

// Thread-safety: the MQ operations may be called from any thread at once. link_, hosts_,
// publisher_ and consumers_ are used only by the owner thread (and by connect before it
// starts); requests_, connected_/lostErr_ writes and the close request are guarded by mu_;
// callbacks_ by callbacksMu_ (held while they run). Publish callbacks run on the owner
// thread: there, operations that wait for the owner thread fail at once, and a close is
// finished once the callback returns. Connection events run on events_, so that a
// callback never holds up the owner thread.
class adapter final : public MQ {
 public:
  explicit adapter(const RabbitMQConfig& cfg) : cfg_(cfg), consumers_(link_, cfg.QuorumQueue) {
    link_.onLost = [this](const core::Error& why) { lost(why); };
    link_.onChannelClosed = [this](amqp_channel_t ch, const core::Error& why) {
      if (ch == kPublishChannel) publisher_.ChannelClosed(why);
    };
  }
  ~adapter() override {
    shutdown(false);
    events_.reset();  // events already posted still run; they use this adapter
    if (wake_ >= 0) ::close(wake_);
  }

  core::Error connect() {
    auto nodes = ParseHosts(cfg_.Hosts, cfg_.Host, cfg_.Port);
    if (!nodes) return nodes.Err();
    hosts_.emplace(std::move(*nodes), false, std::chrono::milliseconds(0));
    if (core::Error err = dialFirst()) return err;
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return core::Error::New("cannot create an eventfd");
    connected_ = true;
    owner_ = std::thread([this] {
      core::NameThisThread("wsd-rabbit");
      run();
    });
    return {};
  }

  // The closer: lets the broker confirm what was sent, closes the connection (or ends the
  // dialling), ends the subscriptions, stops the owner thread. From a handler, it waits for
  // every subscription thread but the handler's own; from a publish callback, the owner
  // thread finishes it.
  void close() { shutdown(true); }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(callbacksMu_);
    callbacks_.push_back(std::move(cb));
  }

  // Waits for the broker's confirm until the context's deadline (or kConfirmLimit).
  core::Error Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) override {
    if (ownerThreadOf == this) return errOwnerThread();
    auto w = std::make_shared<Waiter>();
    Request r;
    if (core::Error err = makePublish(ctx, parts, payload, r)) return err;
    r.done.w = w;
    if (core::Error err = enqueue(r)) return err;
    auto got = w->Wait(ctx.Deadline().value_or(core::Clock::now() + kConfirmLimit));
    if (!got) return NotConfirmed(core::ErrDeadlineExceeded());
    return *got;
  }

  // done runs on the owner thread once the broker confirmed or refused the publish.
  void PublishAsync(const core::Context& ctx, const Topic& parts, std::string_view payload, Done done) override {
    Request r;
    if (core::Error err = makePublish(ctx, parts, payload, r)) return done(err);
    r.done.done = std::move(done);
    if (core::Error err = enqueue(r)) r.done(err);
  }

  core::Error Consume(const core::Context& ctx, const Topic& parts, int splitN, Handler handler) override {
    auto queue = contextName(ctx, QueueKey, cfg_.Queue, "context queue not found");
    if (!queue.Ok()) return queue.Err();
    auto exchange = contextName(ctx, ExchangeKey, cfg_.Exchange, "context exchange not found");
    if (!exchange.Ok()) return exchange.Err();
    auto sub = std::make_shared<Subscription>();
    sub->tag = Join(parts, ".");
    sub->queueName = std::move(*queue);
    sub->exchangeName = std::move(*exchange);
    sub->splitN = splitN;
    sub->handler = std::move(handler);
    return control([&] {
      core::Error err = consumers_.Subscribe(sub);
      if (!err) StartDelivering(sub, group_);
      return err;
    });
  }

  core::Error UnSubscription(const core::Context&, const Topic& parts) override {
    std::string tag = Join(parts, ".");
    return control([&] { return consumers_.Cancel(tag); });
  }

 private:
  // ---- callers' side ----

  static core::Error errOwnerThread() {
    return core::Error::New("rabbitmq: a publish callback cannot wait for its own connection");
  }

  core::Error makePublish(const core::Context& ctx, const Topic& parts, std::string_view payload, Request& r) {
    auto exchange = contextName(ctx, ExchangeKey, cfg_.Exchange, "context exchange not found");
    if (!exchange.Ok()) return exchange.Err();
    r.exchange = std::move(*exchange);
    r.routingKey = Join(parts, ".");
    // A short string on the wire: a longer key would cost the connection.
    if (r.routingKey.size() > 255)
      return Refused("topic", core::Sprintf("rabbitmq: routing key of %d bytes, over 255", r.routingKey.size()));
    r.body.assign(payload);
    return {};
  }

  // Runs call on the owner thread and waits for it; call may use the caller's locals.
  core::Error control(std::function<core::Error()> call) {
    if (ownerThreadOf == this) return errOwnerThread();
    auto w = std::make_shared<Waiter>();
    Request r;
    r.call = std::move(call);
    r.done.w = w;
    if (core::Error err = enqueue(r)) return err;
    return *w->Wait(std::nullopt);  // the owner thread settles every request it took
  }

  // Hands r to the owner thread; on failure r is left to the caller. Without a connection
  // it fails at once rather than wait for the next one.
  core::Error enqueue(Request& r) {
    bool first;
    {
      std::lock_guard lk(mu_);
      if (closeRequested_) return errClosed();
      if (!connected_) return notConnected(lostErr_);
      first = requests_.empty();
      requests_.push_back(std::move(r));
    }
    if (first) wake();
    return {};
  }

  void wake() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

  void shutdown(bool report) {
    const bool first = !closing_.exchange(true);
    if (first) {
      {
        std::lock_guard lk(mu_);
        closeRequested_ = true;
        reportClose_ = report;
        closeBy_ = core::Clock::now() + kCloseGrace;
      }
      wake();
    }
    // A publish callback closing the queue: the owner thread closes the connection once
    // the callback returns, and the destructor joins it.
    if (ownerThreadOf == this) return;
    // A handler closing the queue while another close is at work: that one waits for this
    // thread to end, so this one must not wait in turn.
    if (!first && ThreadGroup::current == group_.get()) return;
    std::lock_guard once(shutdownMu_);
    if (owner_.joinable()) owner_.join();
    dropConnection();
    // Handlers may still be draining their queues; none outlives the close, except the one
    // whose handler is closing the queue.
    group_->WaitOthers();
  }

  bool closeRequested() {
    std::lock_guard lk(mu_);
    return closeRequested_;
  }

  // ---- connection events ----

  // Tells the callbacks on events_; an error from one ends the process, as in every adapter.
  void postEvent(bool connected) {
    events_->Post([this, connected] {
      std::lock_guard lk(callbacksMu_);
      for (const auto& cb : callbacks_) {
        core::Error err = connected ? cb->Connect(*this) : cb->Lost(*this);
        if (err) logger::Fatalf(connected ? "connect callback err, %s" : "lost callback err, %s", err);
      }
    });
  }

  // The link is lost: every publish still waiting for its confirm fails with why, and
  // requests fail at once until the owner thread has dialled again. A loss while dialling
  // or renewing is not news: callers already hear "not connected".
  void lost(const core::Error& why) {
    bool news;
    {
      std::lock_guard lk(mu_);
      news = connected_;
      if (news) {
        connected_ = false;
        lostErr_ = why;
      }
    }
    if (news) logger::Default().Errorf("rabbitmq connection lost, reconnecting: %s", why);
    publisher_.FailAll(why);
  }

  // ---- owner thread ----

  // Serves each connection until it is lost, then dials the next; ends with a close.
  void run() {
    ownerThreadOf = this;
    while (serve() && !closeRequested()) {
      suspend();
      postEvent(false);
      if (!redial()) break;
      postEvent(true);
    }
    finish();
  }

  // Runs requests and reads the broker until the connection is lost (true) or a close
  // is due (false).
  bool serve() {
    pollfd fds[2] = {{amqp_get_sockfd(link_.Conn()), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (true) {
      uint64_t count;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
      runRequests();
      if (!link_.Alive() || !ReadInbound(link_, publisher_, consumers_)) return true;
      amqp_maybe_release_buffers(link_.Conn());
      int waitMs = 1000;  // wake at least every second to keep the heartbeat going
      {
        std::lock_guard lk(mu_);
        if (!requests_.empty()) continue;
        if (closeRequested_) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(closeBy_ - core::Clock::now()).count();
          if (!publisher_.Waiting() || left <= 0) return false;
          waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
        }
      }
      poll(fds, 2, waitMs);
    }
  }

  // After a loss: the requests queued before it was known fail with its reason, and the
  // subscriptions wait for the next connection (those being cancelled just end).
  void suspend() {
    std::deque<Request> left;
    {
      std::lock_guard lk(mu_);
      left.swap(requests_);
    }
    for (auto& r : left) r.done(lostErr_);
    consumers_.Suspend();
    dropConnection();
  }

  // At the start: the first node of the list that answers; the error names every node
  // that did not.
  core::Error dialFirst() {
    std::string why;
    for (size_t i = 0; i < hosts_->Size(); ++i) {
      core::Error err = dial();
      if (!err) {
        hosts_->Connected();
        return {};
      }
      if (hosts_->Size() == 1) return err;
      why += core::Sprintf("%s%s: %v", why.empty() ? "" : "; ", hosts_->Node().String(), err);
      hosts_->Failed();
    }
    return core::Error::New("no node answered: " + why);
  }

  // Dials node after node until one is set up as at the start, subscriptions included;
  // false once a close came instead.
  bool redial() {
    const HostPort gone = hosts_->Node();
    ReconnectSteps steps;
    steps.attempt = [this] {
      if (dial()) return false;
      consumers_.Renew();
      if (link_.Alive()) return true;
      consumers_.Suspend();  // lost again while renewing
      dropConnection();
      return false;
    };
    steps.pause = [this](std::chrono::milliseconds wait) { return pause(wait); };
    if (!Reconnect(*hosts_, steps)) return false;
    {
      std::lock_guard lk(mu_);
      connected_ = true;
    }
    if (hosts_->Node() == gone)
      logger::Default().Infof("rabbitmq connection restored: %s", gone.String());
    else
      logger::Default().Warnf("rabbitmq 已切换到集群节点 %s (节点 %s 连接已断开)", hosts_->Node().String(),
                              gone.String());
    return true;
  }

  // Waits for wait unless a close comes first (false).
  bool pause(std::chrono::milliseconds wait) {
    const auto until = core::Clock::now() + wait;
    while (!closeRequested()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - core::Clock::now()).count();
      if (left <= 0) return true;
      pollfd fd{wake_, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
      uint64_t count;
      [[maybe_unused]] auto n = read(wake_, &count, sizeof count);
    }
    return false;
  }

  // Opens a connection to the current node: login, the publish channel in confirm mode,
  // the configured exchange. On failure nothing is left open.
  core::Error dial() {
    core::Error err = open();
    if (err) dropConnection();
    return err;
  }

  core::Error open() {
    if (core::Error err = link_.Open(cfg_, hosts_->Node())) return err;
    if (core::Error err = publisher_.Open()) return err;
    if (!cfg_.Exchange.empty()) {
      // Declared as subscriptions declare it, so that our own publishes have somewhere to go.
      if (core::Error err = publisher_.DeclareExchange(cfg_.Exchange)) {
        if (!link_.Alive()) return err;
        logger::Default().Errorf("rabbitmq declare exchange %s error: %s", cfg_.Exchange, err);
      }
    }
    return {};
  }

  // Lets go of the connection and of everything tied to its channels.
  void dropConnection() {
    link_.Drop();
    publisher_.Dropped();
    consumers_.Dropped();
  }

  // The owner thread's last act: close the connection if it is still open and fail what is
  // left. Publish callbacks may still queue requests until the close request: those fail too.
  void finish() {
    if (link_.Alive()) {
      core::Error err = Describe(amqp_connection_close(link_.Conn(), AMQP_REPLY_SUCCESS)).err;
      if (err && reportClose_) logger::Default().Errorf("rabbitmq close error: %s", err);
    }
    {
      std::lock_guard lk(mu_);
      connected_ = false;
    }
    publisher_.FailAll(errClosed());
    std::deque<Request> left;
    {
      std::lock_guard lk(mu_);
      left.swap(requests_);
    }
    for (auto& r : left) r.done(errClosed());
    consumers_.EndAll();
  }

  void runRequests() {
    std::deque<Request> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(requests_);
    }
    for (auto& r : batch) {
      if (!link_.Alive()) {
        r.done(lostErr_);
      } else if (r.call) {
        r.done(r.call());
      } else {
        publisher_.Publish(r);
      }
    }
  }

  const RabbitMQConfig cfg_;  // its exchange and queue are the defaults
  std::thread owner_;
  int wake_ = -1;  // eventfd that wakes the owner thread for new requests and the close

  std::mutex mu_;  // guards requests_, connected_/lostErr_ writes and the close request
  std::deque<Request> requests_;
  std::atomic<bool> connected_{false};  // set up and serving; requests fail at once otherwise
  core::Error lostErr_;                 // why the last connection was lost
  bool closeRequested_ = false;
  bool reportClose_ = false;
  core::Clock::time_point closeBy_;  // outstanding confirms are awaited until then

  std::atomic<bool> closing_{false};  // set by the first close
  std::mutex shutdownMu_;             // serialises the part of a close that waits
  std::shared_ptr<ThreadGroup> group_ = std::make_shared<ThreadGroup>();

  std::mutex callbacksMu_;  // guards callbacks_; held while they run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::unique_ptr<TaskPool> events_ = std::make_unique<TaskPool>(1, 1024);

  // Owner thread only (and connect, before it starts).
  Link link_;
  Publisher publisher_{link_};
  Consumers consumers_;
  std::optional<Redial> hosts_;
};

}  // namespace

core::Result<Queue> NewRabbitClient(const RabbitMQConfig& cfg) {
  if (core::Error err = tls::Check(cfg.Tls, "mq.rabbit.tls")) return core::Errorf("创建AMQP客户端错误: %v", err);
  if (cfg.Tls.InsecureSkipVerify)
    logger::Default().Warnf("mq.rabbit.tls.insecureSkipVerify: 不校验 RabbitMQ 服务器 %s:%d 的证书和主机名", cfg.Host,
                            cfg.Port);
  auto q = std::make_shared<adapter>(cfg);
  if (core::Error err = q->connect()) return core::Errorf("创建AMQP客户端错误: %+v", err);
  return Queue{q, [q] { q->close(); }};
}

}  // namespace mq

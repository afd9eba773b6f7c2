// The queue's life: its loop thread, the first connection's outcome, the connection
// events its callbacks hear, its close; and the factory.
#include "mq/mqtt/client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/format.h"
#include "core/thread_name.h"
#include "logger/logger.h"
#include "mq/mqtt/mqtt.h"

namespace mq::mqtt {

namespace {

// Messages waiting for a handler thread; beyond this they are dropped with an error log.
constexpr size_t kDeliveryQueue = 65536;

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

Client::Client(const MQTTConfig& cfg, int qos, std::vector<HostPort> hosts, std::chrono::milliseconds recheck,
               std::vector<std::unique_ptr<tls::Client>> tls)
    : cfg_(cfg),
      qos_(qos),
      tls_(std::move(tls)),
      redial_(std::move(hosts), true, recheck),
      v5_(protocolOf(cfg.ProtocolVersion) == MQTT_PROTOCOL_V5),
      // The client takes 5 to 65535 seconds.
      keepAlive_(cfg.KeepAlive > 0 ? static_cast<int>(std::clamp<uint64_t>(cfg.KeepAlive, 5, 65535)) : 60),
      connectTimeout_(std::chrono::seconds(cfg.ConnectTimeout > 0 ? cfg.ConnectTimeout : 20)),
      work_(asio::make_work_guard(io_)),
      resolver_(io_),
      sock_(io_),
      tick_(io_),
      retry_(io_),
      dialDeadline_(io_),
      probeResolver_(io_),
      probeSock_(io_),
      probeTimer_(io_),
      handlers_(std::make_unique<TaskPool>(std::max(2u, std::thread::hardware_concurrency()), kDeliveryQueue)),
      events_(std::make_unique<TaskPool>(1, 1024)) {}

Client::~Client() {
  close();
  if (thread_.joinable()) {
    // Dropped from inside its own callback: the loop has stopped and returns right after.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
  events_.reset();
  handlers_.reset();
}

// Dials once and waits for the broker's answer; the loop then keeps the connection.
core::Error Client::connect() {
  initLibrary();
  auto first = firstResult_.get_future();
  thread_ = std::thread([this] {
    core::NameThisThread("wsd-mqtt");
    onLoopThread = true;
    io_.run();
  });
  asio::post(io_, [this] { dial(); });
  // The first dial tries every node once before it gives up.
  const auto bound = connectTimeout_ * static_cast<int64_t>(redial_.Size()) + std::chrono::seconds(5);
  core::Error err = first.wait_for(bound) == std::future_status::ready
                        ? first.get()
                        : core::Error::New("MQTT connect: no answer from the broker");
  if (err) close();
  return err;
}

void Client::close() {
  if (closed_.exchange(true)) return;
  shutdown();
}

void Client::Callback(std::shared_ptr<mq::Callback> cb) {
  std::unique_lock lk(lock_);
  callbacks_.push_back(std::move(cb));
}

// Says goodbye to the broker, fails what is left and stops the loop. From the loop's own
// thread (a publish callback, maybe inside the client) the loop finishes after it returns.
void Client::shutdown() {
  auto stop = [this] {
    if (client_ && connected_.exchange(false)) {
      mosquitto_disconnect(client_);
      flush();
    }
    dropClient();
    failAll(errClosed());
    resolver_.cancel();
    retry_.cancel();
    tick_.cancel();
    dialDeadline_.cancel();
    work_.reset();
    std::vector<outgoing> rest;
    framedBatch framed;
    {
      std::lock_guard lk(queueMu_);
      stopped_ = true;
      rest.swap(queue_);
      std::swap(framed, framed_);
    }
    for (auto& o : rest) o.done(errClosed());
    failFramed(framed, errClosed());
  };
  connected_ = false;
  asio::post(io_, stop);
  if (onLoopThread) return;
  if (thread_.joinable()) thread_.join();
}

// The first connection's outcome is given once its event has been heard, so a callback
// registered after the queue is handed out first hears of the next event.
// A planned loss (the move back to the primary) is no error.
void Client::postEvent(bool connected, std::string cause, bool first, bool planned) {
  events_->Post([this, connected, first, planned, cause = std::move(cause)] {
    if (connected)
      logger::Default().Infof("MQTT 已连接");
    else if (planned)
      logger::Default().Infof("MQTT 连接关闭: %s", cause);
    else
      logger::Default().Errorf("MQTT Lost错误: %s", cause);
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      core::Error err = connected ? cb->Connect(*this) : cb->Lost(*this);
      if (err) logger::Fatalf(connected ? "connect callback err, %s" : "lost callback err, %s", err);
    }
    if (first) firstResult_.set_value({});
  });
}

}  // namespace mq::mqtt

namespace mq {

core::Result<std::vector<HostPort>> MQTTHosts(const MQTTConfig& cfg) {
  auto hosts = ParseHosts(cfg.Hosts, cfg.Host, cfg.Port);
  if (!hosts) return core::Errorf("mq.mqtt.hosts: %v", hosts.Err());
  return hosts;
}

core::Result<Queue> NewMQTTClient(const MQTTConfig& cfg) {
  if (cfg.QoS < 0 || cfg.QoS > 1) return core::Error::New(core::Sprintf("mq.mqtt.qos: %d is not 0 or 1", cfg.QoS));
  auto hosts = MQTTHosts(cfg);
  if (!hosts) return hosts.Err();
  std::vector<std::unique_ptr<tls::Client>> tls;
  if (cfg.Tls.On()) {
    for (const auto& node : *hosts) {
      auto made = tls::Client::New(cfg.Tls, "mq.mqtt.tls", node.host);
      if (!made) return made.Err();
      // Our batches are written a record at a time, and given again from a grown buffer.
      SSL_CTX_set_mode((*made)->Native(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      tls.push_back(std::move(*made));
    }
    if (cfg.Tls.InsecureSkipVerify)
      logger::Default().Warnf("mq.mqtt.tls.insecureSkipVerify: 不校验 MQTT 服务器 %s 的证书和主机名", cfg.DNS());
  }
  using std::chrono::milliseconds;
  const milliseconds recheck =
      cfg.PrimaryRecheck > std::chrono::nanoseconds::zero()
          ? std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(cfg.PrimaryRecheck))
          : kPrimaryRecheck;
  auto q = std::make_shared<mqtt::Client>(cfg, static_cast<int>(cfg.QoS), std::move(*hosts), recheck, std::move(tls));
  if (core::Error err = q->connect()) return err;
  return Queue{q, [q] { q->close(); }};
}

}  // namespace mq

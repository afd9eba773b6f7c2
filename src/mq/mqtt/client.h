#pragma once
// The MQTT adapter: libmosquitto driven from an Asio loop on one thread of its own. Each
// concern has a file: the queue's life (client.cpp), dialling, reading and recovery
// (connection.cpp), the move back to a primary (failover.cpp), the TLS session
// (tls_session.cpp), publishing (publish.cpp) and subscriptions (subscribe.cpp). Which node
// is dialled next, and after what wait, is mq::Redial's.
//
// Internal to src/mq/mqtt/.
#include <mosquitto.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "mq/hosts.h"
#include "mq/mq.h"
#include "mq/pool.h"
#include "mq/redial.h"
#include "tls/tls.h"

namespace mq::mqtt {

namespace asio = boost::asio;

// Bound on a waiting publish, subscribe or unsubscribe: a loss fails them at once, so this
// only guards against a broker that never answers.
inline constexpr auto kCompletionLimit = std::chrono::seconds(60);

inline core::Error errClosed() { return core::Error::New("MQTT client closed"); }
inline core::Error errNotConnected() { return core::Error::New("MQTT not connected"); }
inline core::Error errLost(const std::string& why) { return core::Error::New("MQTT connection lost: " + why); }

// The client's reason for a failed call; for a system call, the system's.
inline std::string whyOf(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

// "tcp://host:port", or "ssl://host:port" with TLS
inline std::string urlOf(const HostPort& node, bool tls) { return (tls ? "ssl://" : "tcp://") + node.String(); }

// The client's protocol option for mq.mqtt.protocolVersion (3, 4 or 5; 3.1.1 otherwise).
inline int protocolOf(uint64_t version) {
  switch (version) {
    case 3: return MQTT_PROTOCOL_V31;
    case 5: return MQTT_PROTOCOL_V5;
    default: return MQTT_PROTOCOL_V311;
  }
}

// Set on the loop's thread, which must never wait for the loop.
inline thread_local bool onLoopThread = false;

struct route {
  std::string filter;
  int splitN;
  Handler handler;
};

struct outgoing {
  std::string topic;
  std::string payload;
  Done done;
};

// QoS 0 packets framed back to back, and the end offset of each with its completion.
struct framedBatch {
  std::string bytes;
  std::vector<std::pair<size_t, Done>> ends;
};

// Thread-safety: the MQ operations may run on any thread. The loop's thread alone touches
// client_, sock_, the timers, pending_ and waiters_. queue_ is guarded by queueMu_,
// routes_ by routesMu_, callbacks_ by lock_ (held while they run). Connection events run
// on events_ (one thread, in order) and message handlers on handlers_, so that neither
// can hold up the loop.
class Client final : public MQ, public std::enable_shared_from_this<Client> {
 public:
  // The queue and its life (client.cpp)
  Client(const MQTTConfig& cfg, int qos, std::vector<HostPort> hosts, std::chrono::milliseconds recheck,
         std::vector<std::unique_ptr<tls::Client>> tls);
  ~Client() override;
  core::Error connect();
  void close();
  void Callback(std::shared_ptr<mq::Callback> cb) override;

  // Publishing and completions (publish.cpp)
  core::Error Publish(const core::Context& ctx, const Topic& parts, std::string_view payload) override;
  void PublishAsync(const core::Context&, const Topic& parts, std::string_view payload, Done done) override;

  // Subscriptions and deliveries (subscribe.cpp)
  core::Error Consume(const core::Context&, const Topic& parts, int splitN, Handler handler) override;
  core::Error UnSubscription(const core::Context&, const Topic& parts) override;

 private:
  // The queue and its life (client.cpp)
  void shutdown();
  void postEvent(bool connected, std::string cause, bool first, bool planned = false);

  // Dialling, reading and recovery (connection.cpp)
  void dial();
  void start(const std::string& ip);
  void onConnect(int rc);
  void onDisconnect(int rc);
  void waitReadable();
  void readSome(mosquitto* c);
  void tickSoon();
  void lost(const std::string& why);
  void dialFailed(std::string why);
  void redialAfter(std::chrono::milliseconds wait);
  void dropClient();

  // Back to the primary (failover.cpp)
  void noteNode();
  void probeLater();
  void moveToPrimary();

  // The TLS session (tls_session.cpp)
  tls::Client* tls() const;
  void handshake(mosquitto* c);
  static std::string socketError(mosquitto* c);
  bool buffered(mosquitto* c) const;
  bool writeSession(mosquitto* c, bool& waitRead);

  // Publishing and completions (publish.cpp)
  bool writeHere();
  bool takeWire();
  void lendWire();
  void drain();
  void flush();
  bool writeClient(mosquitto* c);
  bool writeOurs(mosquitto* c);
  void recycleOut();
  void waitWritable(mosquitto* c);
  static void failFramed(framedBatch& batch, const core::Error& err);
  static void cork(int fd, bool on);
  void settle(int mid, core::Error err);
  void failAll(const core::Error& err);

  // Subscriptions and deliveries (subscribe.cpp)
  void resubscribe();
  core::Error request(std::function<int(mosquitto*, int*)> call);
  void answer(int mid, core::Error err);
  void deliver(const mosquitto_message* m);

  const MQTTConfig cfg_;
  const int qos_;
  // With TLS, one context per node (its host name checked and sent); each is shared by
  // every connection to its node.
  const std::vector<std::unique_ptr<tls::Client>> tls_;
  Redial redial_;  // the loop's thread only
  const bool v5_;
  const int keepAlive_;
  const std::chrono::seconds connectTimeout_;

  asio::io_context io_{1};  // run by one thread
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::resolver resolver_;
  asio::posix::stream_descriptor sock_;
  asio::steady_timer tick_, retry_, dialDeadline_;
  asio::ip::tcp::resolver probeResolver_;
  asio::ip::tcp::socket probeSock_;
  asio::steady_timer probeTimer_;
  std::thread thread_;

  // The loop's thread only.
  mosquitto* client_ = nullptr;
  bool writing_ = false;          // waiting for the socket to take more
  bool handshaking_ = false;      // TLS: the handshake is under way, nothing is written
  bool clientMidPacket_ = false;  // the client's last write stopped, maybe inside a packet
  framedBatch out_;               // QoS 0 packets being written; ends are offsets in it
  size_t sent_ = 0;               // bytes of out_ written
  size_t settled_ = 0;            // packets of out_ written and done
  static constexpr size_t kNoNode = SIZE_MAX;
  size_t lastNode_ = kNoNode;                                   // the node of the last connection
  std::string firstErrors_;                                     // each node's reason the first dial failed
  std::unordered_map<int, Done> pending_;                       // publishes by packet id
  std::unordered_map<int, std::promise<core::Error>> waiters_;  // subscribes and unsubscribes

  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> answered_{false};  // the first dial's outcome is known
  std::promise<core::Error> firstResult_;

  // The socket's write side, lent by the loop while it has nothing to write (plain TCP,
  // QoS 0), so that a point leaves from the thread that made it without waking the loop.
  // Taken before queueMu_, never while holding it.
  std::mutex wireMu_;      // guards wireIdle_, wireFd_ and wireLeft_
  bool wireIdle_ = false;  // publishing threads may write to wireFd_
  int wireFd_ = -1;
  framedBatch wireLeft_;  // what a publishing thread could not write; ends are offsets in it

  std::mutex queueMu_;           // guards queue_, framed_, spare_, drainPosted_ and stopped_
  std::vector<outgoing> queue_;  // QoS 1
  framedBatch framed_;           // QoS 0
  std::string spare_;
  bool drainPosted_ = false;
  bool stopped_ = false;  // the loop takes no more publishes

  std::shared_mutex routesMu_;  // guards routes_
  std::vector<std::shared_ptr<const route>> routes_;

  std::shared_mutex lock_;  // guards callbacks_; held while they run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  std::unique_ptr<TaskPool> handlers_;
  std::unique_ptr<TaskPool> events_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace mq::mqtt

#include "mq/mq.h"

#include <algorithm>
#include <cctype>
#include <future>

#include "core/format.h"
#include "mq/hosts.h"
#include "mq/kafka/kafka.h"
#include "mq/mqtt/mqtt.h"

namespace mq {

std::string MQTTConfig::DNS() const { return core::Sprintf("%s://%s:%d", Tls.On() ? "ssl" : "tcp", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return core::Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

core::Result<Queue> NewMQ(const Config& cfg) {
  std::string kind = cfg.Type;
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::toupper(c); });
  if (kind == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (kind == "RABBIT") return NewRabbitClient(cfg.Rabbit);
  if (kind == "KAFKA") return NewKafkaClient(cfg.Kafka);
  return core::Error::New("未知mq类型");
}

core::Error CheckSettings(const Config& cfg) {
  std::string kind = cfg.Type;
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::toupper(c); });
  if (kind == "MQTT") {
    if (auto hosts = MQTTHosts(cfg.MQTT); !hosts) return hosts.Err();
    return tls::Check(cfg.MQTT.Tls, "mq.mqtt.tls");
  }
  if (kind == "RABBIT") {
    if (!cfg.Rabbit.Hosts.empty())
      if (auto hosts = ParseHosts(cfg.Rabbit.Hosts, cfg.Rabbit.Host, cfg.Rabbit.Port); !hosts)
        return core::Errorf("mq.rabbit.hosts: %v", hosts.Err());
    return tls::Check(cfg.Rabbit.Tls, "mq.rabbit.tls");
  }
  if (kind == "KAFKA") return checkKafkaProperties(cfg.Kafka);
  return {};
}

namespace {
thread_local int batchDepth = 0;
thread_local std::vector<std::function<void()>> deferredHandOffs;
}  // namespace

PublishBatch::PublishBatch() { ++batchDepth; }

PublishBatch::~PublishBatch() {
  if (--batchDepth == 0) HandOffNow();
}

void PublishBatch::HandOffNow() {
  auto handOffs = std::move(deferredHandOffs);
  deferredHandOffs.clear();
  for (auto& h : handOffs) h();
}

bool PublishBatch::Defer(std::function<void()> handOff) {
  if (batchDepth == 0) return false;
  deferredHandOffs.push_back(std::move(handOff));
  return true;
}

core::Error Refused(std::string reason, std::string message) {
  auto d = std::make_shared<RefusedError>();
  d->reason = std::move(reason);
  d->message = std::move(message);
  return core::Error(std::move(d));
}

std::string RefusalReason(const core::Error& err) {
  const auto* r = err.As<RefusedError>();
  return r ? r->reason : std::string();
}

core::Error AwaitPublish(MQ& q, const core::Context& ctx, const Topic& parts, std::string_view payload,
                         std::chrono::nanoseconds limit) {
  auto result = std::make_shared<std::promise<core::Error>>();
  auto outcome = result->get_future();
  q.PublishAsync(ctx, parts, payload, [result](core::Error err) { result->set_value(std::move(err)); });
  PublishBatch::HandOffNow();  // inside a batch, the wait would hold its own publish back
  if (outcome.wait_for(limit) != std::future_status::ready)
    return core::Errorf("publish not completed within %v", limit);
  return outcome.get();
}

std::chrono::milliseconds NextRetryWait(std::chrono::milliseconds last, double jitter) {
  using std::chrono::milliseconds;
  milliseconds base = last.count() <= 0 ? kFirstRetryWait : std::min(last * 2, kMaxRetryWait);
  // jitter in [0, 1) takes up to a quarter off, so that many clients do not dial in step.
  auto wait = milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * (1.0 - 0.25 * jitter)));
  return std::max(wait, milliseconds(1));
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // Like splitting at every character boundary; topics never use an empty separator.
    for (size_t i = 0; i < s.size(); ++i) {
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      out.emplace_back(s.substr(i, 1));
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const Topic& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace mq

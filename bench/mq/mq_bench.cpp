// Publishes per second through each adapter from concurrent callers, 200-byte payloads,
// against brokers started here: a local mosquitto for MQTT.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "mq/mq.h"
#include "process.h"

namespace {

const std::string kPayload(200, 'x');

// The broker and queue live for the whole run; the first benchmark thread creates them.
mq::MQ* mqttQueue() {
  static std::once_flag once;
  static std::unique_ptr<testsupport::Mosquitto> broker;
  static mq::Queue queue;
  std::call_once(once, [] {
    broker = std::make_unique<testsupport::Mosquitto>();
    if (!broker->Start()) {
      std::fprintf(stderr, "mosquitto did not start\n");
      std::exit(1);
    }
    mq::MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker->port();
    auto q = mq::NewMQTTClient(cfg);
    if (!q.Ok()) {
      std::fprintf(stderr, "mqtt: %s\n", q.Err().Message().c_str());
      std::exit(1);
    }
    queue = std::move(q.Value());
  });
  return queue.mq.get();
}

void BM_MQTTPublish(benchmark::State& state) {
  mq::MQ* q = mqttQueue();
  core::Context ctx;
  const mq::Topic topic{"data", "p1", "t1", "d" + std::to_string(state.thread_index())};
  for (auto _ : state) {
    if (auto err = q->Publish(ctx, topic, kPayload)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MQTTPublish)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);

}  // namespace

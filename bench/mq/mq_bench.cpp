// Publishes per second through each adapter, 200-byte payloads: concurrent callers that
// each wait for their publish, and one caller that keeps a window of publishes in flight
// without waiting (as a table connection does). The brokers are started here: a local
// mosquitto for MQTT (and one with a TLS listener), a local RabbitMQ node for AMQP, librdkafka's mock cluster for
// Kafka. The RabbitMQ exchange has no queue bound, except for the RabbitQueue and
// RabbitCluster benchmarks, which publish to a classic or a quorum queue (on one node, or
// on a three-node cluster started when one of them first runs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "bench_queues.h"
#include "mq/mq.h"
#include "process.h"
#include "test_ca.h"

namespace {

const std::string kPayload(200, 'x');

// A connected MQTT queue, or the run ends with the reason.
mq::Queue connectMqtt(const mq::MQTTConfig& cfg) {
  auto q = mq::NewMQTTClient(cfg);
  if (!q.Ok()) {
    std::fprintf(stderr, "mqtt: %s\n", q.Err().Message().c_str());
    std::exit(1);
  }
  return std::move(q.Value());
}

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
    queue = connectMqtt(cfg);
  });
  return queue.mq.get();
}

// The same over TLS: a mosquitto TLS listener with a CA made for the run.
mq::MQ* mqttTlsQueue() {
  static std::once_flag once;
  static std::unique_ptr<testsupport::TestCa> ca;
  static std::unique_ptr<testsupport::Mosquitto> broker;
  static mq::Queue queue;
  std::call_once(once, [] {
    ca = std::make_unique<testsupport::TestCa>();
    if (!ca->ok() || !ca->Issue("server", testsupport::TestCa::kLoopback)) {
      std::fprintf(stderr, "openssl could not make the certificates\n");
      std::exit(1);
    }
    broker = std::make_unique<testsupport::Mosquitto>(
        testsupport::MosquittoTls{ca->Cert("server"), ca->Key("server"), "", false});
    if (!broker->Start()) {
      std::fprintf(stderr, "mosquitto did not start\n");
      std::exit(1);
    }
    mq::MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = broker->port();
    cfg.Tls.CaFile = ca->Ca();
    queue = connectMqtt(cfg);
  });
  return queue.mq.get();
}

mq::MQ* rabbitQueue() { return benchq::RabbitQueue().mq.get(); }
mq::MQ* kafkaQueue() { return benchq::KafkaQueue().mq.get(); }
mq::MQ* kafkaClusterQueue() { return benchq::KafkaClusterQueue().mq.get(); }

void publishLoop(benchmark::State& state, mq::MQ* q) {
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

double processCpuNs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// One caller, at most state.range(0) publishes in flight, to the topics in turn; every
// outcome is awaited before the figures are taken.
void publishAsyncLoop(benchmark::State& state, mq::MQ* q, std::vector<mq::Topic> topics) {
  core::Context ctx;
  size_t next = 0;
  const int64_t window = state.range(0);
  const double cpuBefore = processCpuNs();
  std::mutex mu;
  std::condition_variable cv;
  int64_t inflight = 0;
  std::string failure;
  auto done = [&](core::Error err) {
    std::lock_guard lk(mu);
    if (err && failure.empty()) failure = err.Message();
    if (--inflight < window) cv.notify_one();
  };
  for (auto _ : state) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return inflight < window; });
      ++inflight;
    }
    q->PublishAsync(ctx, topics[next], kPayload, done);
    next = next + 1 == topics.size() ? 0 : next + 1;
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return inflight == 0; });
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.SetItemsProcessed(state.iterations());
  // The adapter's own threads included, which the CPU column leaves out.
  state.counters["process_cpu_ns_per_item"] =
      (processCpuNs() - cpuBefore) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

// The points of one device, or of several in turn.
void publishAsyncLoop(benchmark::State& state, mq::MQ* q, int devices = 1) {
  std::vector<mq::Topic> topics;
  for (int d = 0; d < devices; ++d)
    topics.push_back({"data", "p1", "t1", devices == 1 ? "async" : "d" + std::to_string(d)});
  publishAsyncLoop(state, q, std::move(topics));
}

void BM_MQTTPublish(benchmark::State& state) { publishLoop(state, mqttQueue()); }
void BM_RabbitPublish(benchmark::State& state) { publishLoop(state, rabbitQueue()); }
void BM_KafkaPublish(benchmark::State& state) { publishLoop(state, kafkaQueue()); }
void BM_MQTTPublishAsync(benchmark::State& state) { publishAsyncLoop(state, mqttQueue()); }
void BM_MQTTTlsPublish(benchmark::State& state) { publishLoop(state, mqttTlsQueue()); }
void BM_MQTTTlsPublishAsync(benchmark::State& state) { publishAsyncLoop(state, mqttTlsQueue()); }
void BM_RabbitPublishAsync(benchmark::State& state) { publishAsyncLoop(state, rabbitQueue()); }
void BM_KafkaPublishAsync(benchmark::State& state) { publishAsyncLoop(state, kafkaQueue()); }
// Three brokers, replication factor 3; range(1) devices, each keyed to its partition.
void BM_KafkaClusterPublish(benchmark::State& state) { publishLoop(state, kafkaClusterQueue()); }
void BM_KafkaClusterPublishAsync(benchmark::State& state) {
  publishAsyncLoop(state, kafkaClusterQueue(), static_cast<int>(state.range(1)));
}

// Through a queue that keeps every point: range(0) the window, range(1) 1 for a quorum
// queue, 0 for a classic one; on one node, or on the first node of a three-node cluster
// (the quorum queue's members on all three). Nothing reads the queue.
void rabbitToQueue(benchmark::State& state, bool cluster) {
  const bool quorum = state.range(1) == 1;
  const std::string key = std::string(cluster ? "cluster." : "node.") + (quorum ? "quorum" : "classic");
  static std::once_flag bound[2][2];
  std::call_once(bound[cluster][quorum], [&] { benchq::RabbitBindQueue(cluster, "bench." + key, key, quorum); });
  mq::MQ* q = cluster ? benchq::RabbitClusterQueue().mq.get() : rabbitQueue();
  publishAsyncLoop(state, q, std::vector<mq::Topic>{{key}});
}
void BM_RabbitQueuePublishAsync(benchmark::State& state) { rabbitToQueue(state, false); }
void BM_RabbitClusterPublishAsync(benchmark::State& state) { rabbitToQueue(state, true); }

BENCHMARK(BM_MQTTPublish)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RabbitPublish)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KafkaPublish)->Threads(1)->Threads(16)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MQTTPublishAsync)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MQTTTlsPublish)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MQTTTlsPublishAsync)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RabbitPublishAsync)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KafkaPublishAsync)->Arg(1000)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KafkaClusterPublish)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_KafkaClusterPublishAsync)->Args({1000, 1})->Args({1000, 16})->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RabbitQueuePublishAsync)
    ->ArgNames({"window", "quorum"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RabbitClusterPublishAsync)
    ->ArgNames({"window", "quorum"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

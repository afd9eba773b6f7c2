#include "bench_queues.h"

#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "rabbit.h"
// after rdkafka.h
#include <librdkafka/rdkafka_mock.h>

namespace benchq {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::unique_ptr<testsupport::RabbitServer> rabbitServer;

}  // namespace

const mq::Queue& RabbitQueue() {
  static std::once_flag once;
  static mq::Queue queue;
  std::call_once(once, [] {
    rabbitServer = std::make_unique<testsupport::RabbitServer>();
    if (!rabbitServer->Start()) fail(rabbitServer->why());
    mq::RabbitMQConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = rabbitServer->port();
    cfg.Username = testsupport::RabbitServer::kUser;
    cfg.Password = testsupport::RabbitServer::kPassword;
    cfg.Exchange = "wsd.bench";
    auto q = mq::NewRabbitClient(cfg);
    if (!q.Ok()) fail("rabbit: " + q.Err().Message());
    queue = std::move(q.Value());
    std::atexit([] {
      queue.closer();
      queue = {};
      rabbitServer.reset();
    });
  });
  return queue;
}

namespace {

// A mock cluster with topic "data" of 4 partitions on every broker, and a queue to it; both
// live until the process ends.
mq::Queue kafkaOn(int brokers) {
  char err[256];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
  if (!rk) fail(std::string("kafka: ") + err);
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
  if (!mc) fail("kafka: no mock cluster");
  rd_kafka_mock_topic_create(mc, "data", 4, brokers);
  mq::KafkaConfig cfg;
  cfg.Brokers = {rd_kafka_mock_cluster_bootstraps(mc)};
  auto q = mq::NewKafkaClient(cfg);
  if (!q.Ok()) fail("kafka: " + q.Err().Message());
  return std::move(q.Value());
}

}  // namespace

const mq::Queue& KafkaQueue() {
  static const mq::Queue queue = kafkaOn(1);
  return queue;
}

const mq::Queue& KafkaClusterQueue() {
  static const mq::Queue queue = kafkaOn(3);
  return queue;
}

}  // namespace benchq

/*
 * Gives the benches lazily started message brokers and connected queues. The first call to an
 * accessor starts its broker, connects a client and stores the queue in a function-local static;
 * later calls return that same object. The RabbitMQ servers sit at namespace scope because
 * RabbitBindQueue also needs their ports and the exit handlers release them. A setup step whose
 * failure is detected goes through fail, so callers get no error to handle.
 */
#include "bench_queues.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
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
std::unique_ptr<testsupport::RabbitCluster> rabbitCluster;
constexpr const char* kRabbitExchange = "wsd.bench";

// Both the single node and the cluster connect through here, so their publishes go to the same
// exchange name that RabbitBindQueue binds to.
core::Result<mq::Queue> rabbitOn(int port) {
  mq::RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Username = testsupport::RabbitServer::kUser;
  cfg.Password = testsupport::RabbitServer::kPassword;
  cfg.Exchange = kRabbitExchange;
  return mq::NewRabbitClient(cfg);
}

}  // namespace

const mq::Queue& RabbitQueue() {
  static std::once_flag once;
  static mq::Queue queue;
  std::call_once(once, [] {
    rabbitServer = std::make_unique<testsupport::RabbitServer>();
    if (!rabbitServer->Start()) fail(rabbitServer->why());
    auto q = rabbitOn(rabbitServer->port());
    if (!q.Ok()) fail("rabbit: " + q.Err().Message());
    queue = std::move(q.Value());
    // Registered after the static queue is constructed, so it runs before that queue's destructor.
    // The client is closed and dropped first, while its broker still exists.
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
  // On success librdkafka takes ownership of the conf. This handle only hosts the mock cluster,
  // and the adapter makes its own connection through the bootstrap address.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
  if (!rk) fail(std::string("kafka: ") + err);
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
  if (!mc) fail("kafka: no mock cluster");
  // The replication factor equals the broker count: 1 for KafkaQueue, 3 for KafkaClusterQueue.
  rd_kafka_mock_topic_create(mc, "data", 4, brokers);
  mq::KafkaConfig cfg;
  cfg.Brokers = {rd_kafka_mock_cluster_bootstraps(mc)};
  auto q = mq::NewKafkaClient(cfg);
  if (!q.Ok()) fail("kafka: " + q.Err().Message());
  return std::move(q.Value());
}

}  // namespace
// Has its own once flag, so it starts independently of the single node.
const mq::Queue& RabbitClusterQueue() {
  static std::once_flag once;
  static mq::Queue queue;
  std::call_once(once, [] {
    rabbitCluster = std::make_unique<testsupport::RabbitCluster>(3);
    if (!rabbitCluster->Start()) fail(rabbitCluster->why());
    auto q = rabbitOn((*rabbitCluster)[0].port());
    if (!q.Ok()) fail("rabbit cluster: " + q.Err().Message());
    queue = std::move(q.Value());
    std::atexit([] {
      queue.closer();
      queue = {};
      rabbitCluster.reset();
    });
  });
  return queue;
}

void RabbitBindQueue(bool cluster, const std::string& queue, const std::string& key, bool quorum) {
  // The comma operator calls the accessor first: until it has run, the server pointer is null and
  // has no port.
  const int port = cluster ? (RabbitClusterQueue(), (*rabbitCluster)[0].port()) : (RabbitQueue(), rabbitServer->port());
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(s, "127.0.0.1", port) != 0 ||
      amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, testsupport::RabbitServer::kUser,
                 testsupport::RabbitServer::kPassword)
              .reply_type != AMQP_RESPONSE_NORMAL)
    fail("rabbit: cannot log in to bind " + queue);
  amqp_channel_open(conn, 1);
  amqp_table_entry_t type;
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes(quorum ? "quorum" : "classic");
  // The flags are passive 0, durable 1, exclusive 0, auto-delete 0. Quorum queues must be durable,
  // and a non-exclusive queue outlives this short connection.
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, amqp_table_t{1, &type});
  amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(kRabbitExchange),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) fail("rabbit: cannot bind " + queue);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

const mq::Queue& KafkaQueue() {
  static const mq::Queue queue = kafkaOn(1);
  return queue;
}

const mq::Queue& KafkaClusterQueue() {
  // A second mock cluster, separate from the one behind KafkaQueue.
  static const mq::Queue queue = kafkaOn(3);
  return queue;
}

}  // namespace benchq

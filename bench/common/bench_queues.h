#pragma once
// Brokers for the benches, started on loopback once per run and kept until it ends: a
// RabbitMQ node and librdkafka's mock cluster, each with a queue of the driver's adapter
// connected to it. A broker that does not start ends the process with its reason.
#include "mq/mq.h"

namespace benchq {

const mq::Queue& RabbitQueue();
// The same adapter on the first node of a three-node cluster started for the run.
const mq::Queue& RabbitClusterQueue();
// A queue of the node RabbitQueue uses (cluster: of the cluster) that takes the
// adapter's publishes with this routing key and keeps them: classic, or quorum (its
// members on every node of the cluster). Nothing consumes it.
void RabbitBindQueue(bool cluster, const std::string& queue, const std::string& key, bool quorum);
// The mock cluster runs inside this process, on librdkafka's threads.
const mq::Queue& KafkaQueue();
// Three brokers, the topic replicated on all three.
const mq::Queue& KafkaClusterQueue();

}  // namespace benchq

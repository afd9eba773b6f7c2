#pragma once
// The outage bench's Kafka case: a leader lost under load on librdkafka's mock cluster.

namespace outage {

struct ClusterRun {
  int rate = 1000;   // points per second, over all devices
  int seconds = 20;  // of sending
  int downAt = 5;    // seconds in, the leader of two partitions goes down
  int downFor = 5;   // seconds until it is back
  int devices = 10;
  int electAfterMs = 0;  // from the loss until another broker leads its partitions
};

// Three brokers, topic "outage" of 4 partitions replicated on all three; the points go
// through the spool and the Kafka adapter. Prints the figures; returns the exit status.
int RunKafkaCluster(const ClusterRun& r);

}  // namespace outage

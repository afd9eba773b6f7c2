// Devices stream numbered points through the spool to a three-broker mock cluster; the
// broker leading two of the four partitions goes down, and their leadership moves to
// another broker --elect-after ms later (the mock elects no leader by itself; a real
// cluster's controller takes its own time). Afterwards the whole topic is read back.
//
// Prints, per the run: points lost, duplicated and out of order (per device), devices found
// in more than one partition; the time from the leader's loss to the first point of the
// lost partitions handed over after it and confirmed (by the new leader), and to the last
// confirmed of those handed over before that one (the drain); what the spool kept and
// sent again.
#include "kafka_cluster.h"

#include <librdkafka/rdkafka.h>
// after rdkafka.h
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mq/mq.h"
#include "mq/spool/spool.h"

namespace outage {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPartitions = 4;
constexpr int32_t kLost = 1;  // the broker that goes down: leads partitions 0 and 3

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
double msBetween(int64_t from, int64_t to) { return static_cast<double>(to - from) / 1e6; }

// "d<device> <seq>": the point's index, seq * devices + device; -1 when it is no such point.
int64_t pointIndex(std::string_view p, int devices, int64_t perDevice) {
  int device = -1;
  int64_t seq = -1;
  if (p.size() < 2 || p[0] != 'd') return -1;
  const char* end = p.data() + p.size();
  const auto d = std::from_chars(p.data() + 1, end, device);
  if (d.ec != std::errc{} || d.ptr == end || *d.ptr != ' ') return -1;
  if (std::from_chars(d.ptr + 1, end, seq).ec != std::errc{}) return -1;
  if (device < 0 || device >= devices || seq < 0 || seq >= perDevice) return -1;
  return seq * devices + device;
}

// Between the spool and the adapter: stamps each point's first confirmation.
class Stamped final : public mq::MQ {
 public:
  Stamped(std::shared_ptr<mq::MQ> inner, int devices, int64_t perDevice)
      : inner_(std::move(inner)), devices_(devices), perDevice_(perDevice), confirmed_(devices * perDevice) {}
  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  core::Error Consume(const core::Context& ctx, const mq::Topic& t, int n, mq::Handler h) override {
    return inner_->Consume(ctx, t, n, std::move(h));
  }
  core::Error UnSubscription(const core::Context& ctx, const mq::Topic& t) override {
    return inner_->UnSubscription(ctx, t);
  }
  core::Error Publish(const core::Context& ctx, const mq::Topic& t, std::string_view p) override {
    core::Error err = inner_->Publish(ctx, t, p);
    if (!err) stamp(p);
    return err;
  }
  void PublishAsync(const core::Context& ctx, const mq::Topic& t, std::string_view p, mq::Done done) override {
    inner_->PublishAsync(ctx, t, p, [this, index = pointIndex(p, devices_, perDevice_), done](core::Error err) {
      if (!err && index >= 0) stampIndex(index);
      done(std::move(err));
    });
  }
  int64_t ConfirmedAt(int64_t index) const { return confirmed_[static_cast<size_t>(index)].load(); }

 private:
  void stamp(std::string_view p) {
    if (int64_t i = pointIndex(p, devices_, perDevice_); i >= 0) stampIndex(i);
  }
  void stampIndex(int64_t i) {
    int64_t none = 0;
    confirmed_[static_cast<size_t>(i)].compare_exchange_strong(none, nowNs());
  }
  std::shared_ptr<mq::MQ> inner_;
  int devices_;
  int64_t perDevice_;
  std::vector<std::atomic<int64_t>> confirmed_;  // ns; 0 until confirmed
};

struct Tally {
  int64_t lost = 0, duplicates = 0, outOfOrder = 0, records = 0, foreign = 0;
  std::vector<std::set<int32_t>> partitions;  // by device
};

// Reads every partition from the start up to its high watermark.
Tally readBack(const std::string& brokers, int devices, int64_t perDevice) {
  Tally t;
  t.partitions.resize(static_cast<size_t>(devices));
  std::string e;
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  c->set("bootstrap.servers", brokers, e);
  c->set("group.id", "outage-bench", e);
  c->set("enable.auto.commit", "false", e);
  std::unique_ptr<RdKafka::KafkaConsumer> k(RdKafka::KafkaConsumer::create(c.get(), e));
  int64_t total = 0;
  std::vector<RdKafka::TopicPartition*> tps;
  for (int p = 0; p < kPartitions; ++p) {
    int64_t lo = 0, hi = 0;
    k->query_watermark_offsets("outage", p, &lo, &hi, 5000);
    total += hi - lo;
    tps.push_back(RdKafka::TopicPartition::create("outage", p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  k->assign(tps);
  RdKafka::TopicPartition::destroy(tps);
  std::vector<uint8_t> seen(static_cast<size_t>(devices * perDevice), 0);
  std::vector<int64_t> highest(static_cast<size_t>(devices), -1);
  for (auto end = Clock::now() + 60s; t.records < total && Clock::now() < end;) {
    std::unique_ptr<RdKafka::Message> m(k->consume(100));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    ++t.records;
    const int64_t i =
        pointIndex(std::string_view(static_cast<const char*>(m->payload()), m->len()), devices, perDevice);
    if (i < 0) {
      ++t.foreign;
      continue;
    }
    const auto device = static_cast<size_t>(i % devices);
    const int64_t seq = i / devices;
    t.partitions[device].insert(m->partition());
    if (seen[static_cast<size_t>(i)]) {
      ++t.duplicates;
      continue;
    }
    seen[static_cast<size_t>(i)] = 1;
    if (seq < highest[device]) ++t.outOfOrder;
    highest[device] = std::max(highest[device], seq);
  }
  k->close();
  t.lost = std::count(seen.begin(), seen.end(), 0);
  return t;
}

}  // namespace

int RunKafkaCluster(const ClusterRun& r) {
  char err[256];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, rd_kafka_conf_new(), err, sizeof err);
  if (!rk) return std::fprintf(stderr, "kafka: %s\n", err), 1;
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, 3);
  if (!mc) return std::fprintf(stderr, "kafka: no mock cluster\n"), 1;
  rd_kafka_mock_topic_create(mc, "outage", kPartitions, 3);
  for (int p = 0; p < kPartitions; ++p) rd_kafka_mock_partition_set_leader(mc, "outage", p, p % 3 + 1);
  const std::string brokers = rd_kafka_mock_cluster_bootstraps(mc);

  mq::KafkaConfig cfg;
  cfg.Brokers = {brokers};
  auto q = mq::NewKafkaClient(cfg);
  if (!q) return std::fprintf(stderr, "%s\n", q.Err().Message().c_str()), 1;
  const int64_t total = static_cast<int64_t>(r.rate) * r.seconds;
  const int64_t perDevice = (total + r.devices - 1) / r.devices;
  auto stamped = std::make_shared<Stamped>(q->mq, r.devices, perDevice);
  auto spool = mq::Spool::New(stamped, mq::SpoolOptions{});
  if (!spool) return std::fprintf(stderr, "%s\n", spool.Err().Message().c_str()), 1;

  std::atomic<int64_t> downNs{0};
  std::thread outage([&] {
    std::this_thread::sleep_for(std::chrono::seconds(r.downAt));
    downNs = nowNs();
    rd_kafka_mock_broker_set_down(mc, kLost);
    std::this_thread::sleep_for(std::chrono::milliseconds(r.electAfterMs));
    for (int p = 0; p < kPartitions; ++p)
      if (p % 3 + 1 == kLost) rd_kafka_mock_partition_set_leader(mc, "outage", p, kLost % 3 + 1);
    std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(r.downFor) -
                                  std::chrono::milliseconds(r.electAfterMs));
    rd_kafka_mock_broker_set_up(mc, kLost);
  });
  std::vector<int64_t> handed(static_cast<size_t>(total));
  const auto start = Clock::now();
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / r.rate);
  for (int64_t i = 0; i < total; ++i) {
    const int device = static_cast<int>(i % r.devices);
    const std::string name = "d" + std::to_string(device);
    handed[static_cast<size_t>(i)] = nowNs();
    (*spool)->PublishAsync({}, {"outage", "p1", "t1", name}, name + " " + std::to_string(i / r.devices),
                           [](core::Error) {});
    std::this_thread::sleep_until(start + gap * (i + 1));
  }
  outage.join();
  const uint64_t left = (*spool)->Drain(60s);
  const mq::SpoolStats stats = (*spool)->Stats();
  const Tally t = readBack(brokers, r.devices, perDevice);

  // The lost leader's devices: their first point confirmed after the loss, and the last
  // confirmation of the points handed over before that one.
  const int64_t down = downNs.load();
  int64_t firstElsewhere = INT64_MAX;
  std::vector<bool> affected(static_cast<size_t>(r.devices), false);
  int spread = 0;
  for (int d = 0; d < r.devices; ++d) {
    const auto& ps = t.partitions[static_cast<size_t>(d)];
    spread += ps.size() > 1;
    affected[static_cast<size_t>(d)] = std::any_of(ps.begin(), ps.end(), [](int32_t p) { return p % 3 + 1 == kLost; });
  }
  // Handed over after the loss, a point can only go to the new leader.
  for (int64_t i = 0; i < total; ++i) {
    const int64_t at = stamped->ConfirmedAt(i);
    if (affected[static_cast<size_t>(i % r.devices)] && handed[static_cast<size_t>(i)] > down)
      firstElsewhere = std::min(firstElsewhere, at);
  }
  int64_t drained = 0, waited = 0;
  for (int64_t i = 0; i < total; ++i) {
    const int64_t at = stamped->ConfirmedAt(i);
    if (!affected[static_cast<size_t>(i % r.devices)] || at <= down || handed[static_cast<size_t>(i)] > firstElsewhere)
      continue;
    ++waited;
    drained = std::max(drained, at);
  }
  const int lostDevices = static_cast<int>(std::count(affected.begin(), affected.end(), true));

  std::printf("kafka mock cluster: 3 brokers, %d partitions replicated 3 times, acks=all, idempotent\n", kPartitions);
  std::printf(
      "rate %d/s over %d devices, %d s, broker %d (leader of 2 partitions, %d devices) down at %d s for %d s, "
      "new leader after %d ms\n",
      r.rate, r.devices, r.seconds, kLost, lostDevices, r.downAt, r.downFor, r.electAfterMs);
  std::printf("sent %lld, records %lld, lost %lld, duplicates %lld, out of order %lld, devices in >1 partition %d\n",
              static_cast<long long>(total), static_cast<long long>(t.records), static_cast<long long>(t.lost),
              static_cast<long long>(t.duplicates), static_cast<long long>(t.outOfOrder), spread);
  if (firstElsewhere == INT64_MAX) {
    std::printf("no point of the lost leader's partitions was confirmed after the loss\n");
  } else {
    std::printf("leader lost -> first point confirmed by the new leader: %.0f ms\n", msBetween(down, firstElsewhere));
    std::printf("leader lost -> the %lld points that waited confirmed (drain): %.0f ms\n",
                static_cast<long long>(waited), msBetween(down, drained));
  }
  std::printf("spool: spooled %llu, replayed %llu, dropped %llu, left %llu\n",
              static_cast<unsigned long long>(stats.spooled), static_cast<unsigned long long>(stats.replayed),
              static_cast<unsigned long long>(stats.dropped), static_cast<unsigned long long>(left));
  spool->reset();
  stamped.reset();
  q->closer();  // the producer goes before its cluster
  rd_kafka_mock_cluster_destroy(mc);
  rd_kafka_destroy(rk);
  return t.lost == 0 && t.duplicates == 0 && t.outOfOrder == 0 ? 0 : 3;
}

}  // namespace outage

#pragma once
// Which node of a broker cluster an adapter dials. An adapter holds a list of nodes (one
// when only host and port are set) and walks it: the first that answers is used; after a
// loss or a refused dial the next is tried at once, and only a whole round of failures
// waits (NextRetryWait) before the list is walked again. With a preferred first node (an
// MQTT primary), a connection to a fall-back is given up for the primary once it answers
// again; the adapter probes it every `recheck`.
//
// Not thread-safe: each adapter uses its list on its own connection thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace mq {

struct HostPort {
  std::string host;
  int64_t port = 0;
  // "host:port", with brackets around an IPv6 address
  std::string String() const;
  bool operator==(const HostPort&) const = default;
};

// Reads "host", "host:port", "[v6]" or "[v6]:port"; a missing port takes defaultPort. An
// empty list gives {fallbackHost, defaultPort}, so that single host and port settings
// keep working. An empty host or a port outside 1..65535 is an error naming the entry.
core::Result<std::vector<HostPort>> ParseHosts(const std::vector<std::string>& entries, const std::string& fallbackHost,
                                               int64_t defaultPort);

class HostList {
 public:
  using Clock = std::chrono::steady_clock;

  // hosts must not be empty.
  explicit HostList(std::vector<HostPort> hosts, bool preferFirst = false,
                    std::chrono::milliseconds recheck = std::chrono::seconds(30));

  const HostPort& Current() const { return hosts_[index_]; }
  size_t Index() const { return index_; }
  size_t Size() const { return hosts_.size(); }
  bool OnPreferred() const { return index_ == 0; }

  // The current node is up.
  void Connected(Clock::time_point now = Clock::now());
  // The current node refused a dial or its connection was lost: moves on to the next.
  // True when every node has failed since the last connection, so the caller waits
  // before the next dial; false when the next node should be dialled at once.
  bool Failed();

  // With preferFirst, while connected to a fall-back: true once recheck has passed since
  // the connection (or the last probe), the time to see whether the primary answers.
  bool PrimaryDue(Clock::time_point now = Clock::now()) const;
  // A probe of the primary was made (whatever its outcome): the next is due recheck later.
  void Probed(Clock::time_point now = Clock::now()) { lastProbe_ = now; }
  // The primary answered a probe: the adapter moves to it.
  void MoveToPrimary() { index_ = 0; }
  const HostPort& Primary() const { return hosts_.front(); }

 private:
  std::vector<HostPort> hosts_;
  bool preferFirst_;
  std::chrono::milliseconds recheck_;
  size_t index_ = 0;
  size_t failedInRound_ = 0;  // nodes that failed since the last connection
  Clock::time_point lastProbe_{};
};

}  // namespace mq

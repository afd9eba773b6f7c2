/*
 * Parses broker addresses and picks which broker to try next. ParseHosts yields the ordered list
 * that a HostList can walk: Failed moves index_ on, Connected starts a fresh round and restarts
 * the recheck interval, and PrimaryDue tells when to go back to the first host. These methods take
 * no lock.
 */
#include "mq/hosts.h"

#include <charconv>

#include "core/format.h"

namespace mq {

std::string HostPort::String() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

namespace {

// "[::1]:1884" gives host ::1 and port 1884, "broker" keeps defaultPort, and a bare "::1" is
// refused because its first and last colons differ. The range check at the end covers defaultPort
// too.
core::Result<HostPort> parseOne(const std::string& entry, int64_t defaultPort) {
  auto bad = [&](const char* why) { return core::Errorf("broker address \"%s\": %s", entry, why); };
  HostPort hp{entry, defaultPort};
  std::string_view portText;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return bad("no closing bracket");
    hp.host = entry.substr(1, close - 1);
    std::string_view rest = std::string_view(entry).substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("text after the bracket");
      portText = rest.substr(1);
      if (portText.empty()) return bad("no port after the colon");
    }
  } else if (auto colon = entry.rfind(':'); colon != std::string::npos) {
    if (entry.find(':') != colon) return bad("an IPv6 address goes in brackets");
    hp.host = entry.substr(0, colon);
    portText = std::string_view(entry).substr(colon + 1);
    if (portText.empty()) return bad("no port after the colon");
  }
  if (hp.host.empty()) return bad("no host");
  if (!portText.empty()) {
    int64_t port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Parsing must consume the whole text, so "18x" fails here, as does a number too large for
    // int64_t.
    if (ec != std::errc() || end != portText.data() + portText.size()) return bad("the port is not a number");
    hp.port = port;
  }
  if (hp.port < 1 || hp.port > 65535) return bad("the port is outside 1-65535");
  return hp;
}

}  // namespace

core::Result<std::vector<HostPort>> ParseHosts(const std::vector<std::string>& entries, const std::string& fallbackHost,
                                               int64_t defaultPort) {
  std::vector<HostPort> out;
  // The single host setting is taken as it is, as before there were lists: a bare IPv6
  // address there has never needed brackets.
  if (entries.empty()) return std::vector<HostPort>{{fallbackHost, defaultPort}};
  for (const auto& e : entries) {
    auto one = parseOne(e, defaultPort);
    if (!one) return one.Err();
    out.push_back(std::move(*one));
  }
  return out;
}

HostList::HostList(std::vector<HostPort> hosts, bool preferFirst, std::chrono::milliseconds recheck)
    : hosts_(std::move(hosts)), preferFirst_(preferFirst && hosts_.size() > 1), recheck_(recheck) {}

void HostList::Connected(Clock::time_point now) {
  failedInRound_ = 0;
  lastProbe_ = now;
}

// Returns true once every host has failed since the last connection or full round. The list must
// not be empty, or the modulo divides by zero. With three hosts and a lost connection to host 1,
// failures lead to 2, then 0; the third ends the round, and preferFirst_ sends it to 0 instead of
// 1.
bool HostList::Failed() {
  ++failedInRound_;
  index_ = (index_ + 1) % hosts_.size();
  if (failedInRound_ < hosts_.size()) return false;
  failedInRound_ = 0;
  // A new round starts from the primary when there is one.
  if (preferFirst_) index_ = 0;
  return true;
}

bool HostList::PrimaryDue(Clock::time_point now) const {
  return preferFirst_ && index_ != 0 && now - lastProbe_ >= recheck_;
}

}  // namespace mq

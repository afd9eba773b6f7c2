#pragma once
// The optional profiling endpoint: /debug/pprof/ (cmdline, profile, symbol, heap) and the
// lists of the most recent platform requests and events at /debug/requests and /debug/events.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class HttpServer;

// The longest CPU profile /debug/pprof/profile takes; a longer one is refused.
inline constexpr int kMaxProfileSeconds = 60;

// "host:port", with an IPv6 host enclosed in brackets.
std::string PprofAddress(const std::string& host, const std::string& port);
// Serves on a thread of its own until the result is destroyed; failures are logged, give
// null, and the process goes on. Without a port the system picks one, and the start line
// names it.
std::unique_ptr<HttpServer> StartPprof(const std::string& host, const std::string& port);

// True for a host that only this machine reaches: localhost, 127.0.0.0/8, ::1. An empty
// host means every interface.
bool IsLoopbackHost(std::string_view host);
// Warns that the debug endpoint `what` ("pprof启动") at addr, bound to host, can be reached
// from other machines; nothing for a loopback host.
void WarnIfReachable(std::string_view what, const std::string& addr, const std::string& host);

// The recent platform traffic shown by the endpoint. Thread-safe; keeps the newest entries.
void RecordRequest(std::string line);
void RecordEvent(std::string line);
std::vector<std::string> RecentRequests();
std::vector<std::string> RecentEvents();

}  // namespace host

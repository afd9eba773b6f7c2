#pragma once
// The optional profiling endpoint: /debug/pprof/ (cmdline, profile, symbol, heap) and the
// lists of the most recent platform requests and events at /debug/requests and /debug/events.
#include <string>
#include <vector>

namespace host {

// "host:port", with an IPv6 host enclosed in brackets.
std::string PprofAddress(const std::string& host, const std::string& port);
// Serves on a thread of its own; failures are logged and the process goes on.
void StartPprof(const std::string& host, const std::string& port);

// The recent platform traffic shown by the endpoint. Thread-safe; keeps the newest entries.
void RecordRequest(std::string line);
void RecordEvent(std::string line);
std::vector<std::string> RecentRequests();
std::vector<std::string> RecentEvents();

}  // namespace host

// Prints what the driver publishes on an MQTT broker, one readable line per message:
// points, alarms and driver logs.
//
//   wsdriver-demo-watch PORT [--raw]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "core/json.h"
#include "mq/mq.h"

namespace {

std::mutex outMu;  // one line at a time

// Formats epoch milliseconds as local time of day, dropping the date; the remainder after whole
// seconds becomes the last field, so 1700000000123 ends in ".123".
std::string clock(int64_t ms) {
  std::time_t s = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string text(const core::Any& v) {
  // A string is returned bare because marshalling would put JSON quotes around it; other values
  // print as JSON.
  if (const auto* s = v.getIf<std::string>()) return *s;
  auto j = core::json::Marshal(v);
  return j.Ok() ? *j : "?";
}

// "data/project/table/device" -> "12:00:01.000 table/device a=1 b=2"
std::string describe(const std::vector<std::string>& parts, std::string_view payload) {
  // A payload that does not parse, or is not a JSON object, is shown unchanged, so no message is
  // lost.
  auto doc = core::json::Parse(payload);
  if (!doc.Ok()) return std::string(payload);
  auto any = core::json::ToAny(*doc);
  if (!any.Ok() || !any->getIf<core::Any::Map>()) return std::string(payload);
  const auto& m = any->get<core::Any::Map>();
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? core::Any() : it->second;
  };
  // The topic levels must not be empty, since the first one selects the format.
  const std::string& kind = parts[0];
  std::string where = parts.size() >= 4 ? parts[2] + "/" + parts[3] : "";
  if (kind == "data") {
    std::string line = clock(static_cast<int64_t>(get("time").AsDouble())) + "  " + where;
    core::Any fields = get("fields");
    if (const auto* f = fields.getIf<core::Any::Map>())
      for (const auto& [k, v] : *f) line += "  " + k + "=" + text(v);
    return line;
  }
  if (kind == "logs" && parts.size() >= 5)
    return "LOG " + parts[2] + " " + parts[3] + "/" + parts[4] + " " + text(get("message"));
  // Both warning topics end here and keep their whole payload.
  return "ALARM " + where + " " + std::string(payload);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [--raw]\n", argv[0]);
    return 2;
  }
  bool raw = argc > 2 && std::string(argv[2]) == "--raw";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the client is created, because new threads inherit the mask; otherwise a signal
  // could end the process instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  mq::MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::atoi(argv[1]);
  auto q = mq::NewMQTTClient(cfg);
  if (!q.Ok()) {
    std::fprintf(stderr, "watch: cannot connect to 127.0.0.1:%s: %s\n", argv[1], q.Err().Message().c_str());
    return 1;
  }
  auto print = [raw](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
    // The line is built before locking, so the mutex covers only the output.
    std::string line = raw ? topic + " " + std::string(payload) : describe(parts, payload);
    std::lock_guard l(outMu);
    std::printf("%s\n", line.c_str());
    // Without the flush, lines would sit in the buffer when stdout is a pipe or file.
    std::fflush(stdout);
  };
  // In MQTT "#" matches all levels below the first.
  for (const char* topic : {"data", "warningStorage", "warningUpdate", "logs"}) {
    if (auto err = q->mq->Consume(core::Background(), {topic, "#"}, -1, print)) {
      std::fprintf(stderr, "watch: cannot subscribe to %s: %s\n", topic, err.Message().c_str());
      return 1;
    }
  }
  int sig = 0;
  // The main thread sleeps here while the callback prints; either signal leads to the orderly
  // close.
  sigwait(&stop, &sig);
  q->closer();
  return 0;
}

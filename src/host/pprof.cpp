/*
 * Serves debugging data about the running process over HTTP: its command line, CPU profiles,
 * symbol lookups, allocator reports and the latest platform traffic. StartPprof builds the server,
 * registers the handlers through routes and hands ownership to the caller. Most handlers answer at
 * once, but a CPU profile replies later from a timer, guarded by the process-wide profiling flag.
 * RecordRequest and RecordEvent feed two bounded, locked lists whether or not the endpoint runs.
 * The address helpers at the end also serve the metrics server.
 */
#include "host/pprof.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/format.h"
#include "host/http_server.h"
#include "logger/logger.h"

// tcmalloc's report, when the process runs on it (the driver's executable links it). Weak,
// so that programs on the C library's allocator link too; those get its report instead.
extern "C" {
// A weak function that nothing defines has a null address, which heapReport tests before calling
// it.
void MallocExtension_GetStats(char* buffer, int length) __attribute__((weak));
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
}

namespace host {

namespace {

// The limit applies to each list separately and is printed in the page heading.
constexpr size_t kRecent = 100;

class Recent {
 public:
  // The timestamp is taken under the lock, so lines are stamped in the order in which they are
  // stored. Each call adds one line, so dropping one is enough: the 101st pushes out the first.
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(logger::PlainTimestamp() + " " + std::move(line));
    if (lines_.size() > kRecent) lines_.pop_front();
  }
  // Returns a copy in reverse order, newest first, so the caller can format it without holding the
  // lock.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return {lines_.rbegin(), lines_.rend()};
  }

 private:
  std::mutex mu_;                  // guards lines_
  std::deque<std::string> lines_;  // oldest first
};

// A local static is built on first use, and the language makes that safe between threads, so
// recording works before any server exists.
Recent& requests() {
  static Recent r;
  return r;
}
Recent& events() {
  static Recent r;
  return r;
}

std::atomic<bool> profiling{false};  // one CPU profile at a time

// Reads until end of file instead of asking for a size, which suits /proc files, whose reported
// size is 0. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the order it is given; the heading is true because Recent::Get puts the newest first.
std::string listPage(const std::string& title, const std::vector<std::string>& lines) {
  std::string out = title + " (newest first, at most " + std::to_string(kRecent) + ")\n\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

HttpResponse text(std::string body, const char* type = "text/plain") { return {200, type, std::move(body), {}}; }

// The links are relative and resolve below /debug/pprof/ only because the route ends in a slash.
HttpResponse indexPage(const HttpRequest&) {
  return text(
      "<html><body><h1>/debug/pprof/</h1><ul>"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of this process</li>"
      "<li><a href=\"profile?seconds=30\">profile?seconds=N</a>: a CPU profile (gperftools format), N from 1 to " +
          std::to_string(kMaxProfileSeconds) +
          "</li>"
          "<li><a href=\"symbol\">symbol</a>: address to symbol lookup (POST addresses joined with '+')</li>"
          "<li><a href=\"heap\">heap</a>: the allocator's report</li>"
          "<li><a href=\"trace\">trace</a>: not available (answers 501)</li>"
          "</ul><p><a href=\"/debug/requests\">/debug/requests</a> <a href=\"/debug/events\">/debug/events</a></p>"
          "</body></html>",
      "text/html; charset=utf-8");
}

// Sampling runs while the server goes on serving; the answer follows after `seconds`.
void cpuProfile(HttpServer& srv, const HttpRequest& req, HttpReply reply) {
  // Used when the request names no duration.
  int seconds = 30;
  if (auto v = req.Param("seconds")) {
    // The whole value must be a number: "10s" stops early and is refused, as are an empty value,
    // one too large for int, and 61. 0 and -5 parse and are raised to 1 below.
    auto r = std::from_chars(v->data(), v->data() + v->size(), seconds);
    if (r.ec != std::errc() || r.ptr != v->data() + v->size() || seconds > kMaxProfileSeconds) {
      reply({400,
             "text/plain",
             "seconds must be a whole number of at most " + std::to_string(kMaxProfileSeconds) + "\n",
             {}});
      return;
    }
    seconds = std::max(1, seconds);
  }
  // Tests and sets in one step, so of two simultaneous requests only one goes on. The refused one
  // must leave the flag alone, since it belongs to the running profile. Parameters are checked
  // first, so a bad request never takes the flag.
  if (profiling.exchange(true)) {
    reply({409, "text/plain", "a profile is already being taken\n", {}});
    return;
  }
  // The process id keeps two processes on one machine from writing to the same file.
  std::string path = "/tmp/wsdriver-cpu-" + std::to_string(getpid()) + ".prof";
  if (!ProfilerStart(path.c_str())) {
    // Without this reset, every later request would get 409.
    profiling = false;
    reply({500, "text/plain", "could not start the CPU profiler\n", {}});
    return;
  }
  // This function returns before the profile is done, so the callback holds copies of the path and
  // the reply. ProfilerStop must come before readFile, because it writes out the remaining
  // samples.
  srv.After(std::chrono::seconds(seconds), [path, reply] {
    ProfilerStop();
    profiling = false;
    HttpResponse res{
        200, "application/octet-stream", readFile(path), {{"Content-Disposition", "attachment; filename=\"profile\""}}};
    // The response already holds the contents, so the file can go before the reply is sent.
    unlink(path.c_str());
    reply(std::move(res));
  });
}

// For anything but POST, a nonzero count tells the pprof tool that lookups are available. A POST
// body such as "0x401000+0x402000" is split at the plus signs and gives one line per address
// found.
HttpResponse symbols(const HttpRequest& req) {
  if (req.method != "POST") return text("num_symbols: 1\n");
  std::string out;
  std::stringstream in(req.body);
  std::string tok;
  while (std::getline(in, tok, '+')) {
    // Base 0 accepts the 0x prefix; digits without a prefix are read as decimal, or as octal after
    // a leading 0.
    void* p = reinterpret_cast<void*>(std::strtoull(tok.c_str(), nullptr, 0));
    Dl_info info{};
    // dladdr can find the containing object but no symbol, leaving dli_sname null; such addresses
    // are left out of the answer.
    if (dladdr(p, &info) && info.dli_sname) out += tok + " " + info.dli_sname + "\n";
  }
  return text(out);
}

HttpResponse heapReport(const HttpRequest&) {
  if (MallocExtension_GetStats && MallocExtension_GetNumericProperty) {
    size_t inUse = 0, total = 0;
    // The totals start at 0, and that is what shows if the allocator does not know a property.
    MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &inUse);
    MallocExtension_GetNumericProperty("generic.heap_size", &total);
    std::string stats(64 * 1024, '\0');
    MallocExtension_GetStats(stats.data(), static_cast<int>(stats.size()));
    // Cuts the buffer at the terminator; otherwise the body would carry the unused part of the 64
    // KiB as zero bytes.
    stats.resize(std::strlen(stats.c_str()));
    return text(core::Sprintf("heap in use: %d bytes\nheap total: %d bytes\n\n", static_cast<uint64_t>(inUse),
                              static_cast<uint64_t>(total)) +
                stats);
  }
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  malloc_info(0, f);
  // buf and len are dependable only after the stream is closed, so this comes before the copy. The
  // buffer then belongs to the caller and needs the free below.
  std::fclose(f);
  std::string body(buf, len);
  std::free(buf);
  // arena does not count blocks that malloc mapped individually, hence the separate mmapped
  // figure.
  struct mallinfo2 mi = mallinfo2();
  return text(core::Sprintf("heap in use: %d bytes\nheap total: %d bytes\nmmapped: %d bytes\n\n",
                            static_cast<uint64_t>(mi.uordblks), static_cast<uint64_t>(mi.arena),
                            static_cast<uint64_t>(mi.hblkhd)) +
              body);
}

void routes(HttpServer& srv) {
  srv.Get("/debug/pprof/", indexPage);
  // The kernel separates the arguments with zero bytes, and they are sent unchanged.
  srv.Get("/debug/pprof/cmdline",
          [](const HttpRequest&) { return text(readFile("/proc/self/cmdline"), "text/plain; charset=utf-8"); });
  // Uses Handle, which passes a reply object, because the answer comes after the handler returns.
  // The captured reference stays valid when StartPprof returns: the server lives on the heap and
  // only its pointer moves.
  srv.Handle("GET", "/debug/pprof/profile",
             [&srv](const HttpRequest& req, HttpReply reply) { cpuProfile(srv, req, std::move(reply)); });
  srv.Get("/debug/pprof/symbol", symbols);
  srv.Post("/debug/pprof/symbol", symbols);
  srv.Get("/debug/pprof/heap", heapReport);
  srv.Get("/debug/pprof/trace", [](const HttpRequest&) {
    // Execution traces are a feature of other runtimes; say so instead of a bare 404.
    return HttpResponse{501,
                        "text/plain; charset=utf-8",
                        "execution traces are not available in this process; use /debug/pprof/profile\n",
                        {}};
  });
  srv.Get("/debug/requests", [](const HttpRequest&) {
    return text(listPage("Recent platform requests", RecentRequests()), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/events", [](const HttpRequest&) {
    return text(listPage("Recent platform events", RecentEvents()), "text/plain; charset=utf-8");
  });
}

}  // namespace

std::string PprofAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8, written out in full.
  in_addr a{};
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

void WarnIfReachable(std::string_view what, const std::string& addr, const std::string& host) {
  // Decides by host alone; addr appears only in the message. An empty host is not loopback, so it
  // warns.
  if (IsLoopbackHost(host)) return;
  logger::Warnf(
      "%s: 地址=%s. 调试端点在本机回环接口以外监听, 其他主机可以访问; 请只在可信网络中使用, 或把 host 设为 127.0.0.1",
      what, addr);
}

std::unique_ptr<HttpServer> StartPprof(const std::string& host, const std::string& port) {
  auto srv = std::make_unique<HttpServer>();
  routes(*srv);
  // Without a port the system picks one; the line names the one it picked.
  auto bound = srv->Listen(host, port.empty() ? 0 : std::atoi(port.c_str()));
  // Returning null also destroys the server built above, together with its routes.
  if (!bound) {
    logger::Errorf("pprof启动: 地址=%s. %v", PprofAddress(host, port), bound.Err());
    return nullptr;
  }
  std::string addr = PprofAddress(host, std::to_string(*bound));
  logger::Infof("pprof启动: 地址=%s", addr);
  WarnIfReachable("pprof启动", addr, host);
  return srv;
}

void RecordRequest(std::string line) { requests().Add(std::move(line)); }
void RecordEvent(std::string line) { events().Add(std::move(line)); }
std::vector<std::string> RecentRequests() { return requests().Get(); }
std::vector<std::string> RecentEvents() { return events().Get(); }

}  // namespace host

/*
 * Serves profiling and diagnostic pages over HTTP from a detached thread, and keeps two bounded
 * in-memory lists of recent platform traffic. StartPprof passes host and port to serve, which
 * registers the routes, binds, logs the final address and then blocks while serving. RecordRequest
 * and RecordEvent fill the lists whether or not the endpoint runs, and the pages print copies
 * taken under each list's lock. The CPU profiler is shared by the whole process, so one mutex
 * admits a single run at a time.
 */
#include "host/pprof.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "logger/logger.h"

// tcmalloc's report, when the process runs on it (the driver's executable links it). Weak,
// so that programs on the C library's allocator link too; those get its report instead.
extern "C" {
// An unresolved weak function has a null address, so it must be tested before it is called, as
// heapReport does.
void MallocExtension_GetStats(char* buffer, int length) __attribute__((weak));
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
}

namespace host {

namespace {

// Applies to each list separately; listPage prints it in the heading.
constexpr size_t kRecent = 100;

// A bounded list that drops its oldest line when full. Lines are stored oldest first and handed
// out newest first.
class Recent {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    // The timestamp is taken under the lock, so lines are stored in the order in which they were
    // stamped.
    lines_.push_back(logger::PlainTimestamp() + " " + std::move(line));
    // Each call adds one line, so removing one is enough: the 101st line pushes out the first.
    if (lines_.size() > kRecent) lines_.pop_front();
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu_);
    return {lines_.rbegin(), lines_.rend()};
  }

 private:
  std::mutex mu_;                  // guards lines_
  std::deque<std::string> lines_;  // oldest first
};

Recent& requests() {
  // Built on first use, which C++ makes thread-safe, so recording needs no set-up and works before
  // the endpoint starts.
  static Recent r;
  return r;
}
Recent& events() {
  static Recent r;
  return r;
}

std::mutex profileMu;  // one CPU profile at a time

// Reads to the end of the stream and does not ask for the size first, since files under /proc
// report a size of 0. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string listPage(const std::string& title, const std::vector<std::string>& lines) {
  std::string out = title + " (newest first, at most " + std::to_string(kRecent) + ")\n\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void indexPage(const httplib::Request&, httplib::Response& res) {
  res.set_content(
      "<html><body><h1>/debug/pprof/</h1><ul>"
      "<li><a href=\"cmdline\">cmdline</a>: the command line of this process</li>"
      "<li><a href=\"profile?seconds=30\">profile?seconds=N</a>: a CPU profile (gperftools format)</li>"
      "<li><a href=\"symbol\">symbol</a>: address to symbol lookup (POST addresses joined with '+')</li>"
      "<li><a href=\"heap\">heap</a>: the allocator's report</li>"
      "<li><a href=\"trace\">trace</a>: not available (answers 501)</li>"
      "</ul><p><a href=\"/debug/requests\">/debug/requests</a> <a href=\"/debug/events\">/debug/events</a></p>"
      "</body></html>",
      "text/html; charset=utf-8");
}

void cpuProfile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 30;
  // atoi turns text that is no number into 0, and the lower bound lifts that to 1: "abc" and "-5"
  // both give one second, a missing parameter gives 30.
  if (req.has_param("seconds")) seconds = std::max(1, std::atoi(req.get_param_value("seconds").c_str()));
  // A second request gets 409 at once and does not wait for the first. The lock is held until the
  // function returns, because all runs of this process use the same file name: released earlier,
  // the next run could overwrite the file before it is read and removed.
  std::unique_lock lk(profileMu, std::try_to_lock);
  if (!lk) {
    res.status = 409;
    res.set_content("a profile is already being taken\n", "text/plain");
    return;
  }
  std::string path = "/tmp/wsdriver-cpu-" + std::to_string(getpid()) + ".prof";
  if (!ProfilerStart(path.c_str())) {
    res.status = 500;
    res.set_content("could not start the CPU profiler\n", "text/plain");
    return;
  }
  // Blocks this server thread for the whole run while the profiler samples the process.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Writes the remaining samples out and closes the file, so it must come before readFile.
  ProfilerStop();
  res.set_content(readFile(path), "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  unlink(path.c_str());
}

void symbols(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "GET") {
    // Profiling tools ask this first; a count other than 0 tells them that addresses can be looked
    // up here.
    res.set_content("num_symbols: 1\n", "text/plain");
    return;
  }
  std::string out;
  std::stringstream in(req.body);
  std::string tok;
  while (std::getline(in, tok, '+')) {
    // Base 0 accepts the 0x prefix: the body "0x4005d0+0x4006a0" is looked up as two hexadecimal
    // addresses.
    void* p = reinterpret_cast<void*>(std::strtoull(tok.c_str(), nullptr, 0));
    Dl_info info{};
    // dladdr can find the library but no symbol in it, so the name is tested as well. Unknown
    // addresses get no line; the others repeat the token as it was sent, so the client can match
    // them.
    if (dladdr(p, &info) && info.dli_sname) out += tok + " " + info.dli_sname + "\n";
  }
  res.set_content(out, "text/plain");
}

void heapReport(const httplib::Request&, httplib::Response& res) {
  if (MallocExtension_GetStats && MallocExtension_GetNumericProperty) {
    size_t inUse = 0, total = 0;
    MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &inUse);
    MallocExtension_GetNumericProperty("generic.heap_size", &total);
    std::string stats(64 * 1024, '\0');
    MallocExtension_GetStats(stats.data(), static_cast<int>(stats.size()));
    // Cuts the buffer at the terminating zero; otherwise the answer would carry the unused rest of
    // the 64 KiB.
    stats.resize(std::strlen(stats.c_str()));
    res.set_content(core::Sprintf("heap in use: %d bytes\nheap total: %d bytes\n\n", static_cast<uint64_t>(inUse),
                                  static_cast<uint64_t>(total)) +
                        stats,
                    "text/plain");
    return;
  }
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  malloc_info(0, f);
  // buf and len are valid only once the stream is flushed or closed, so the copy is made after
  // this line. The buffer then belongs to the caller and is released with free.
  std::fclose(f);
  std::string body(buf, len);
  std::free(buf);
  struct mallinfo2 mi = mallinfo2();
  body = core::Sprintf("heap in use: %d bytes\nheap total: %d bytes\nmmapped: %d bytes\n\n",
                       static_cast<uint64_t>(mi.uordblks), static_cast<uint64_t>(mi.arena),
                       static_cast<uint64_t>(mi.hblkhd)) +
         body;
  res.set_content(body, "text/plain");
}

void routes(httplib::Server& srv) {
  srv.Get("/debug/pprof/", indexPage);
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    // The kernel separates the arguments with zero bytes, and they are passed on unchanged.
    res.set_content(readFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", cpuProfile);
  srv.Get("/debug/pprof/symbol", symbols);
  // Address lists come in the body of a POST; symbols tells the two uses apart by the method.
  srv.Post("/debug/pprof/symbol", symbols);
  srv.Get("/debug/pprof/heap", heapReport);
  srv.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    // Execution traces are a feature of other runtimes; say so instead of a bare 404.
    res.status = 501;
    res.set_content("execution traces are not available in this process; use /debug/pprof/profile\n",
                    "text/plain; charset=utf-8");
  });
  srv.Get("/debug/requests", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(listPage("Recent platform requests", RecentRequests()), "text/plain; charset=utf-8");
  });
  srv.Get("/debug/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(listPage("Recent platform events", RecentEvents()), "text/plain; charset=utf-8");
  });
}

// Takes its arguments by value because the thread outlives the call that started it. The server
// lives on this thread's stack for as long as it listens.
void serve(std::string addr, std::string host, int port) {
  httplib::Server srv;
  routes(srv);
  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  // Without a port the system picks one; the line names the one it picked.
  int bound = port > 0 ? (srv.bind_to_port(bindHost, port) ? port : -1) : srv.bind_to_any_port(bindHost);
  if (bound <= 0) {
    logger::Errorf("pprof启动: 地址=%s. %v", addr, core::Error::New("listen tcp " + addr + ": bind failed"));
    return;
  }
  addr = PprofAddress(host, std::to_string(bound));
  logger::Infof("pprof启动: 地址=%s", addr);
  WarnIfReachable("pprof启动", addr, host);
  if (!srv.listen_after_bind()) logger::Errorf("pprof启动: 地址=%s. %v", addr, core::Error::New("server stopped"));
}

}  // namespace

std::string PprofAddress(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 address: "::1" and "6060" give "[::1]:6060".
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
  if (IsLoopbackHost(host)) return;
  logger::Warnf(
      "%s: 地址=%s. 调试端点在本机回环接口以外监听, 其他主机可以访问; 请只在可信网络中使用, 或把 host 设为 127.0.0.1",
      what, addr);
}

void StartPprof(const std::string& host, const std::string& port) {
  // An empty or non-numeric port becomes 0, which makes serve let the system choose.
  int p = std::atoi(port.c_str());
  // Detached, so it runs until the process ends and the caller keeps no handle to it.
  std::thread(serve, PprofAddress(host, port), host, p).detach();
}

void RecordRequest(std::string line) { requests().Add(std::move(line)); }
void RecordEvent(std::string line) { events().Add(std::move(line)); }
std::vector<std::string> RecentRequests() { return requests().Get(); }
std::vector<std::string> RecentEvents() { return events().Get(); }

}  // namespace host

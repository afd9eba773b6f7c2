// Process figures read from /proc/self.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/metrics.h"

namespace metrics {

namespace {

// When ok is false the figures are meaningless zeros, and CollectProcess leaves their families
// out.
struct Stat {
  double cpuSeconds = 0;
  double startSeconds = 0;  // since boot
  double threads = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
  bool ok = false;
};

// Fields after the parenthesised command name, which may itself hold blanks.
Stat readStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return s;
  // The last ')' is taken because the name may contain one too: in "7 (a) b) S 1" the name is "a)
  // b".
  auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  // f[i] is field i + 3, so utime, field 14, is f[11], and rss, field 24, is f[21]; hence at least
  // 22 entries are needed.
  for (std::string x; rest >> x;) f.push_back(x);
  // f[0] is field 3 (state): utime 14, stime 15, num_threads 20, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return s;
  // CPU and start times come in clock ticks: 250 ticks at 100 per second are 2.5 s. rss comes in
  // pages, whereas vsize is already in bytes.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  s.threads = std::stod(f[17]);
  s.startSeconds = std::stod(f[19]) / tick;
  s.virtualBytes = std::stod(f[20]);
  s.residentBytes = std::stod(f[21]) * page;
  s.ok = true;
  return s;
}

// Boot time in seconds since the Unix epoch, or 0 when no btime line is found.
double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

double openFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // Reading the directory opens a descriptor that is listed as well: 5 entries mean 4 others.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void CollectProcess(Writer& w) {
  Stat s = readStat();
  if (s.ok) {
    w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.Sample("process_cpu_seconds_total", {}, s.cpuSeconds);
    w.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.Sample("process_resident_memory_bytes", {}, s.residentBytes);
    w.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    w.Sample("process_virtual_memory_bytes", {}, s.virtualBytes);
    w.Family("process_threads", "gauge", "Number of OS threads in the process.");
    w.Sample("process_threads", {}, s.threads);
    w.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    // The kernel gives the start relative to boot, so the boot time is added to get an epoch time.
    w.Sample("process_start_time_seconds", {}, bootTime() + s.startSeconds);
  }
  w.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.Sample("process_open_fds", {}, openFds());
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    w.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // The soft limit, the one that opening files runs into; main tries to raise it to the hard
    // limit at start.
    w.Sample("process_max_fds", {}, static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace metrics

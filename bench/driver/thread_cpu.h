#pragma once
// CPU and wake-ups of this process's threads, by thread name, from /proc/self/task: the
// driver names its threads "wsd-*", so what a bench's own device server and pacer spend
// can be left out, and a profile of a low-rate run says which thread pays for a message.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace benchthreads {

struct ThreadTotals {
  double cpu = 0;       // s on a CPU
  uint64_t slices = 0;  // times scheduled onto a CPU: one per wake-up, plus preemptions
  int threads = 0;
};

// Per thread id: its name and its totals so far.
struct Sample {
  std::map<int, std::pair<std::string, ThreadTotals>> byTid;
};

inline Sample Take() {
  Sample s;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return s;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
    std::string name;
    uint64_t runNs = 0, waitNs = 0, slices = 0;
    if (!std::getline(comm, name) || !(sched >> runNs >> waitNs >> slices)) continue;
    s.byTid[std::stoi(e->d_name)] = {name, ThreadTotals{static_cast<double>(runNs) / 1e9, slices, 1}};
  }
  closedir(dir);
  return s;
}

// What each thread name spent between two samples; threads born in between count whole,
// threads gone in between are lost (start a measurement after the set-up).
inline std::map<std::string, ThreadTotals> Between(const Sample& before, const Sample& after) {
  std::map<std::string, ThreadTotals> out;
  for (const auto& [tid, entry] : after.byTid) {
    ThreadTotals d = entry.second;
    if (auto it = before.byTid.find(tid); it != before.byTid.end() && it->second.first == entry.first) {
      d.cpu -= it->second.second.cpu;
      d.slices -= it->second.second.slices;
    }
    auto& t = out[entry.first];
    t.cpu += d.cpu;
    t.slices += d.slices;
    t.threads += 1;
  }
  return out;
}

inline bool IsDriverThread(const std::string& name) { return name.rfind("wsd-", 0) == 0; }

// The driver's threads together.
inline ThreadTotals DriverTotal(const std::map<std::string, ThreadTotals>& byName) {
  ThreadTotals sum;
  for (const auto& [name, t] : byName) {
    if (!IsDriverThread(name)) continue;
    sum.cpu += t.cpu;
    sum.slices += t.slices;
    sum.threads += t.threads;
  }
  return sum;
}

// One line per driver thread name that ran: CPU and wake-ups per unit (a message, or a
// second of an idle run).
inline void Print(const std::map<std::string, ThreadTotals>& byName, double units, const char* unit) {
  for (const auto& [name, t] : byName) {
    if (!IsDriverThread(name) || t.slices == 0) continue;
    std::printf("    %-14s x%-3d CPU %8.2f us/%s  wake-ups %7.3f /%s\n", name.c_str(), t.threads, t.cpu * 1e6 / units,
                unit, static_cast<double>(t.slices) / units, unit);
  }
}

}  // namespace benchthreads

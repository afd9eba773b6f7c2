// The libraries' first use: runtimes on several executors that load every library at the
// same moment must not crash the engine. Only a fresh engine has libraries never used, and
// an engine cannot be started twice in a process, so each try is a process of its own: this
// program run with --first-use.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "script/script.h"

namespace {

using namespace std::chrono_literals;

constexpr int kExecutors = 4;  // a few threads meet at the first use more often than many

// Every executor's runtime touches every library at once, then each heap is collected
// (which runs the engine's work queued by the first use). Exit status 0 when all is well.
int firstUse() {
  script::Options o;
  o.executors = kExecutors;
  if (script::Start(o)) return 2;
  std::vector<std::unique_ptr<script::Runtime>> runtimes;
  for (int i = 0; i < kExecutors; ++i) {
    auto rt = script::GetVm(i);
    if (!rt.Ok()) return 3;
    runtimes.push_back(std::move(*rt));
  }
  std::atomic<int> ready{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (auto& rt : runtimes)
    threads.emplace_back([&, r = rt.get()] {
      ++ready;
      while (ready.load() < kExecutors) {
      }
      // The libraries' functions compile on first call, each runtime its own, from the
      // source they share.
      if (r->RunScript("bcd; Buffer.from('a').readUInt16LE(0, true); Buffer.alloc(4).writeFloatBE(1.5);"
                       "_.chunk(_.map([1, 2, 3], String), 2); _.merge({}, {a: [1]}); moment(0).add(1, 'd').format();"
                       "CryptoJS.SHA256(CryptoJS.MD5('a')).toString(); xmlJs.xml2js('<a b=\"1\">t</a>');"
                       "formulajs.SUM([1, 2]); iconv.decode(iconv.encode('ab', 'gbk'), 'gbk'); console.log;",
                       "first"))
        failed = true;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) script::Collect();
  runtimes.clear();
  script::Stop();
  return failed ? 4 : 0;
}

TEST(ScriptFirstUse, RuntimesLoadingTheLibrariesAtOnceCrashNothing) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // Without the engine's guard about every second try crashed.
  for (int i = 0; i < 12; ++i) {
    testsupport::Process p;
    ASSERT_TRUE(p.Start({self, "--first-use"}));
    EXPECT_EQ(p.Wait(30s), 0) << "try " << i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--first-use") return firstUse();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

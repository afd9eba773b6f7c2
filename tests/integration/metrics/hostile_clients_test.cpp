// The real executable's metrics endpoint among slow and hostile clients: a normal scrape
// stays prompt while hundreds of idle and slow-header connections are open, and requests
// far over the caps are refused without the process's memory growing.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "http_client.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;

constexpr int kIdle = 200, kSlow = 16;

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    port_ = testsupport::FreePort();
    // metrics.host is left to its default, loopback. No platform listens: the driver keeps
    // dialling it, which the endpoint does not mind.
    dir_.Write("etc/config.yaml",
               "serviceId: s1\ndriver:\n  id: d1\n  name: n1\ndriverGrpc:\n  host: 127.0.0.1\n"
               "  port: " +
                   std::to_string(testsupport::FreePort()) +
                   "\nmq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) +
                   "\nmetrics:\n  enable: true\n  port: " + std::to_string(port_) + "\n");
    out_ = dir_.path() + "/out.txt";
    ASSERT_TRUE(proc_.Start({WSDRIVER_BIN, "--config=" + dir_.path() + "/etc"}, {}, out_, dir_.path() + "/err.txt"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::HttpGet(port_, "/healthz", 1s).status == 200; }, 20s))
        << testsupport::ReadFile(out_);
    EXPECT_NE(testsupport::ReadFile(out_).find("指标服务启动: 地址=127.0.0.1:" + std::to_string(port_)),
              std::string::npos);
    // What the first scrapes allocate once is not what this test is about.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(testsupport::HttpGet(port_, "/metrics").status, 200);
  }
  void TearDown() override {
    proc_.Signal(SIGTERM);
    EXPECT_EQ(proc_.Wait(30s), 0) << testsupport::ReadFile(out_);
  }

  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(proc_.pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  int openFiles() const {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(proc_.pid()) + "/fd").c_str())) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  }

  testsupport::Mosquitto broker_;
  testsupport::TempDir dir_;
  testsupport::Process proc_;
  std::string out_;
  int port_ = 0;
};

TEST_F(HostileClients, ScrapesStayPromptAmongIdleAndSlowHeaderClients) {
  std::atomic<bool> stop{false};
  // 200 connections that never send a byte, reopened whenever the server drops them.
  std::thread idle([&] {
    std::vector<std::unique_ptr<RawConnection>> conns(kIdle);
    while (!stop) {
      for (auto& c : conns)
        if (!c || !c->connected() || c->WaitClosed(0ms)) c = std::make_unique<RawConnection>(port_);
      std::this_thread::sleep_for(100ms);
    }
  });
  // 16 that send one header line every 3 s, likewise.
  std::thread slow([&] {
    struct Slow {
      std::unique_ptr<RawConnection> conn;
      std::chrono::steady_clock::time_point next;
    };
    std::vector<Slow> conns(kSlow);
    while (!stop) {
      auto now = std::chrono::steady_clock::now();
      for (auto& s : conns) {
        if (!s.conn || s.conn->WaitClosed(0ms)) {
          s.conn = std::make_unique<RawConnection>(port_);
          s.conn->Send("GET /metrics HTTP/1.1\r\n");
          s.next = now + 3s;
        } else if (now >= s.next) {
          s.conn->Send("X-Slow: 1\r\n");
          s.next = now + 3s;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // Long enough for the header deadline to drop and the clients to reopen everything.
  std::this_thread::sleep_for(1s);
  int mostFiles = 0;
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 12; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto a = testsupport::HttpGet(port_, "/metrics", 5s);
    EXPECT_EQ(a.status, 200) << "scrape " << i;
    EXPECT_LT(a.took, 1s) << "scrape " << i;
    EXPECT_NE(a.body.find("process_resident_memory_bytes"), std::string::npos);
    mostFiles = std::max(mostFiles, openFiles());
    slowest = std::max(slowest, a.took);
    std::this_thread::sleep_until(start + 1s);
  }
  stop = true;
  idle.join();
  slow.join();
  // The clients really were there: a socket each on the driver's side.
  EXPECT_GE(mostFiles, kIdle + kSlow);
  RecordProperty("slowest_scrape_ms", static_cast<int>(slowest.count()));
  RecordProperty("most_open_files", mostFiles);
}

TEST_F(HostileClients, OversizedRequestsAreRefusedAndCostNoMemory) {
  const long before = rssKiB();
  struct Case {
    const char* what;
    std::string head;
    size_t bodyBytes;  // sent after the head, as fast as the server takes them
    const char* status;
  } cases[] = {
      {"100 MB body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", 100 << 20,
       "HTTP/1.1 413"},
      {"100 MB body for no route", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", 100 << 20,
       "HTTP/1.1 405"},
      {"1 MiB header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: ", 1 << 20, "HTTP/1.1 431"},
      {"1 MiB request line", "GET /metrics?", 1 << 20, "HTTP/1.1 414"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      if (!conn.Send(c.head)) return;
      const std::string chunk(64 << 10, 'x');
      while (sent < c.bodyBytes && conn.Send(chunk)) sent += chunk.size();
    });
    std::string answer = conn.Receive(10s, "\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer;
    EXPECT_TRUE(conn.WaitClosed(10s)) << c.what;
    sender.join();
    EXPECT_LT(sent, 16u << 20) << c.what << ": the server read on";
    if (c.what == std::string("100 MB body")) RecordProperty("body_sent_kib", static_cast<int>(sent / 1024));
  }
  EXPECT_EQ(testsupport::HttpGet(port_, "/metrics").status, 200);
  const long after = rssKiB();
  RecordProperty("rss_before_kib", static_cast<int>(before));
  RecordProperty("rss_after_kib", static_cast<int>(after));
  EXPECT_LT(after - before, 4 << 10) << "RSS " << before << " KiB before, " << after << " KiB after";
}

}  // namespace

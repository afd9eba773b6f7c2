// The endpoints' HTTP server against real sockets: routing and answers, and what it does
// with slow, oversized and surplus clients, with limits small enough to test quickly.
#include "host/http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "http_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpCall;
using testsupport::HttpGet;
using testsupport::RawConnection;

host::HttpLimits smallLimits() {
  host::HttpLimits l;
  l.headerTimeout = 500ms;
  l.bodyTimeout = 500ms;
  l.writeTimeout = 1s;
  l.maxRequestLine = 256;
  l.maxHeader = 1024;
  l.maxBody = 4096;
  l.maxConnections = 4;
  return l;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(smallLimits()); }

  void Start(host::HttpLimits limits) {
    srv_ = std::make_unique<host::HttpServer>(limits);
    srv_->Get("/hello", [](const host::HttpRequest& r) {
      return host::HttpResponse{200, "text/plain; charset=utf-8", "hello " + r.Param("name").value_or("-"), {}};
    });
    srv_->Post("/echo", [](const host::HttpRequest& r) {
      return host::HttpResponse{201, "application/octet-stream", r.body, {{"X-Length", std::to_string(r.body.size())}}};
    });
    srv_->Handle("GET", "/later", [this](const host::HttpRequest&, host::HttpReply reply) {
      srv_->After(300ms, [reply] { reply({200, "text/plain", "late", {}}); });
    });
    auto port = srv_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.Ok()) << port.Err().Message();
    port_ = *port;
  }

  std::unique_ptr<host::HttpServer> srv_;
  int port_ = 0;
};

TEST_F(HttpServerTest, RoutesAnswerWithTheirStatusTypeAndBody) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* type;
    std::string answer;
  } cases[] = {
      {"GET", "/hello", "", 200, "text/plain; charset=utf-8", "hello -"},
      {"GET", "/hello?x=1&name=a%20b+c", "", 200, "text/plain; charset=utf-8", "hello a b c"},
      {"POST", "/echo", "payload", 201, "application/octet-stream", "payload"},
      {"GET", "/nothing", "", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"POST", "/hello", "", 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto a = HttpCall(port_, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.header["content-type"], c.type) << c.path;
    EXPECT_EQ(a.body, c.answer) << c.path;
  }
  // HEAD tells the length of what GET would send.
  RawConnection head(port_);
  ASSERT_TRUE(head.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got = head.Receive(2s);
  EXPECT_NE(got.find("Content-Length: 7\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "") << got;
  EXPECT_EQ(HttpCall(port_, "POST", "/hello").header["allow"], "GET");
}

TEST_F(HttpServerTest, AConnectionCarriesRequestsOneAfterAnother) {
  RawConnection c(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /hello?name=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c.Receive(2s, "hello " + std::to_string(i));
    EXPECT_NE(got.find("hello " + std::to_string(i)), std::string::npos) << got;
  }
  // An answer that waits holds up no one else.
  auto start = std::chrono::steady_clock::now();
  std::thread later([&] { EXPECT_EQ(HttpGet(port_, "/later").body, "late"); });
  std::this_thread::sleep_for(50ms);
  auto quick = HttpGet(port_, "/hello");
  EXPECT_EQ(quick.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  later.join();
}

// Each too-large part of a request, and a body no route takes, has its own status, is
// answered before the client sends the rest, and ends the connection.
TEST_F(HttpServerTest, OversizedRequestsAreRefusedBeforeTheyAreRead) {
  struct Case {
    const char* what;
    std::string head;  // sent; the rest of the request never is
    const char* status;
  } cases[] = {
      {"request line", "GET /" + std::string(300, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414"},
      {"unfinished request line", "GET /" + std::string(2000, 'a'), "HTTP/1.1 414"},
      {"header", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b'), "HTTP/1.1 431"},
      {"declared body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413"},
      {"body of a GET", "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", "HTTP/1.1 413"},
      {"body nobody takes", "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 404"},
      {"body for the wrong method", "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 405"},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(0x2000, 'c'),
       "HTTP/1.1 413"},
      {"garbage", "\x16\x03\x01 not http\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.Send(c.head)) << c.what;
    std::string got = conn.Receive(2s, "\r\n\r\n");
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.what << ": " << got;
    EXPECT_TRUE(conn.WaitClosed(3s)) << c.what;
  }
  // Within the caps all is well, and a client that waits for "100 Continue" gets it.
  RawConnection conn(port_);
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4096\r\n\r\n"));
  EXPECT_EQ(conn.Receive(2s, "\r\n\r\n").rfind("HTTP/1.1 100 Continue", 0), 0u);
  ASSERT_TRUE(conn.Send(std::string(4096, 'd')));
  EXPECT_NE(conn.Receive(2s, "X-Length: 4096").find("X-Length: 4096"), std::string::npos);
}

TEST_F(HttpServerTest, AClientTooSlowWithItsRequestIsClosed) {
  RawConnection silent(port_);
  RawConnection dribbling(port_);
  ASSERT_TRUE(dribbling.Send("GET /hello HTTP/1.1\r\n"));
  auto start = std::chrono::steady_clock::now();
  std::thread drip([&] {
    for (int i = 0; i < 20 && dribbling.Send("X-Drip: 1\r\n"); ++i) std::this_thread::sleep_for(100ms);
  });
  EXPECT_TRUE(silent.WaitClosed(3s));
  EXPECT_TRUE(dribbling.WaitClosed(3s));
  drip.join();
  // The deadline is for the whole head (500 ms here), however the bytes trickle in.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // A body that stops coming is cut off too.
  RawConnection stalled(port_);
  ASSERT_TRUE(stalled.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(stalled.WaitClosed(3s));
  EXPECT_EQ(HttpGet(port_, "/hello").status, 200);
}

// At the cap a newcomer closes the connection that has waited longest for a request.
TEST_F(HttpServerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    std::this_thread::sleep_for(20ms);  // so that they are accepted in this order
  }
  auto a = HttpGet(port_, "/hello");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(idle[0]->WaitClosed(1s));
  // The others still hold their place and can still send a request.
  ASSERT_TRUE(idle[3]->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(idle[3]->Receive(2s, "hello -").find("hello -"), std::string::npos);
}

// Destroyed with an answer pending, a request half sent and a connection idle, the server
// closes them all and goes.
TEST_F(HttpServerTest, GoesWithRequestsInFlight) {
  RawConnection waiting(port_), half(port_), idle(port_);
  ASSERT_TRUE(waiting.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(half.Send("GET /hel"));
  std::this_thread::sleep_for(50ms);
  srv_.reset();
  for (auto* c : {&waiting, &half, &idle}) EXPECT_TRUE(c->WaitClosed(1s));
}

TEST(HttpServerListen, ABadAddressIsAnErrorNotACrash) {
  host::HttpServer taken;
  auto port = taken.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port.Ok());
  struct Case {
    std::string host;
    int64_t port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", *port, "bind: "},
      {"127.0.0.1", 70000, "invalid port"},
      {"no-such-host.invalid", 0, "lookup no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    host::HttpServer srv;
    auto r = srv.Listen(c.host, c.port);
    ASSERT_FALSE(r.Ok()) << c.host;
    EXPECT_NE(r.Err().Message().find(c.text), std::string::npos) << r.Err().Message();
  }
}

}  // namespace

// Checks the WebSocket test server against a plain Beast client, so that driver tests can
// trust what it records and sends.
#include "ws_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"
#include "test_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testsupport::WsServer;
using testsupport::WsServerOptions;
using wstest::Client;

// One handshake with a query, a repeated header and a lower-case name shows that the record keeps
// order, duplicates and spelling.
TEST(WsServer, RecordsTheUpgradeRequestWithHeadersAsSent) {
  WsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  EXPECT_EQ(server.Url("/data"), "ws://127.0.0.1:" + std::to_string(server.Port()) + "/data");

  Client c;
  ASSERT_FALSE(c.Connect(server.Port(), "/data?token=abc&x=1",
                         {{"Authorization", "Bearer t1"}, {"X-Tag", "a"}, {"X-Tag", "b"}, {"x-lower-case", "v"}}));
  ASSERT_TRUE(server.WaitConnections(1, 2s));
  EXPECT_EQ(server.Attempts(), 1);
  EXPECT_EQ(server.OpenConnections(), 1);

  auto hs = server.LastHandshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->status, 101);
  EXPECT_EQ(hs->connection, 1);
  EXPECT_EQ(hs->target, "/data?token=abc&x=1");
  // Lookup ignores case: the client sent "Authorization" and "X-Tag", and both are asked for in
  // lower case here.
  EXPECT_EQ(hs->Header("authorization"), "Bearer t1");
  EXPECT_EQ(hs->Headers("x-tag"), (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> names;
  // The raw names are compared exactly, which the lookups above cannot show.
  for (const auto& h : hs->headers) names.push_back(h.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "x-lower-case"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Tag"), names.end());
  EXPECT_EQ(hs->Header("Sec-WebSocket-Version"), "13");
}

TEST(WsServer, RefusedUpgradeReachesTheClientWithStatusAndBody) {
  // The refusal is set through the options, so it applies from the first client on.
  WsServer server({.refuseStatus = 401, .refuseBody = "bad token", .responseHeaders = {{"X-Reason", "auth"}}});
  ASSERT_TRUE(server.Start()) << server.Error();

  Client refused;
  websocket::response_type res;
  EXPECT_EQ(refused.Connect(server.Port(), "/x", {}, &res), websocket::error::upgrade_declined);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), "bad token");
  EXPECT_EQ(res["X-Reason"], "auth");
  // Attempts include refused upgrades while Connections does not, so one attempt here goes with
  // zero connections.
  ASSERT_TRUE(server.WaitAttempts(1, 2s));
  EXPECT_EQ(server.Connections(), 0);
  auto hs = server.LastHandshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->status, 401);
  EXPECT_EQ(hs->target, "/x");

  // Zero turns the refusal off while the server runs; the next client gets through without a
  // restart.
  server.Refuse(0);
  Client accepted;
  EXPECT_FALSE(accepted.Connect(server.Port()));
  EXPECT_TRUE(server.WaitConnections(1, 2s));
}

TEST(WsServer, MessagesGoBothWaysWithTypeBytesAndOrder) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  // Sending reports false when there is no connection to send on, so tests have to wait for the
  // connection before they send.
  EXPECT_FALSE(server.SendText("nobody"));  // nothing connected yet
  Client c;
  ASSERT_FALSE(c.Connect(server.Port()));
  ASSERT_TRUE(server.WaitConnections(1, 2s));

  // The explicit length keeps the leading zero byte, which would otherwise end the literal as an
  // empty string. The bytes 0xFE and 0xFF are never valid UTF-8, so this content could not travel
  // as a text message.
  const std::string bytes("\x00\x01\xfe\xff", 4);
  ASSERT_TRUE(server.SendText("hello"));
  ASSERT_TRUE(server.SendBinary(bytes));
  auto f1 = c.Read();
  ASSERT_FALSE(f1.ec) << f1.ec.message();
  EXPECT_FALSE(f1.binary);
  EXPECT_EQ(f1.data, "hello");
  auto f2 = c.Read();
  ASSERT_FALSE(f2.ec) << f2.ec.message();
  EXPECT_TRUE(f2.binary);
  EXPECT_EQ(f2.data, bytes);
  EXPECT_TRUE(server.WaitWritten(1s));

  c.Write("up");
  c.Write(bytes, true);
  // WaitMessage hands out each message once, in order of arrival. After these two a third wait
  // runs out, yet Received still lists both.
  auto m1 = server.WaitMessage(2s);
  auto m2 = server.WaitMessage(2s);
  ASSERT_TRUE(m1 && m2);
  EXPECT_FALSE(m1->binary);
  EXPECT_EQ(m1->data, "up");
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, bytes);
  EXPECT_EQ(m2->connection, 1);
  // A short limit is enough, since nothing more was sent and the wait is expected to run its full
  // length.
  EXPECT_FALSE(server.WaitMessage(50ms));
  EXPECT_EQ(server.Received().size(), 2u);
}

// Covers both directions of ping and pong. Beast handles control frames only inside a read, so the
// client has to call Read for either to work.
TEST(WsServer, CountsThePongsAClientSendsAndAnswersItsPings) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Client c;
  ASSERT_FALSE(c.Connect(server.Port()));
  ASSERT_TRUE(server.WaitConnections(1, 2s));

  // The ping is sent before the text, so the client meets it first and answers it within the
  // single Read below.
  ASSERT_TRUE(server.Ping("hb-1"));
  ASSERT_TRUE(server.SendText("after"));
  auto f = c.Read();  // answers the ping on its way to the text
  ASSERT_FALSE(f.ec);
  EXPECT_EQ(f.data, "after");
  EXPECT_EQ(server.WaitPong(2s), "hb-1");
  // The pong was taken by the wait above, so a second wait finds none, while the running count
  // stays at 1.
  EXPECT_FALSE(server.WaitPong(50ms));
  EXPECT_EQ(server.Pongs(), 1);

  bool gotPong = false;
  // Called from within a read when a control frame arrives; the ping itself only sends and does
  // not wait for the pong.
  c.ws().control_callback([&gotPong](websocket::frame_type kind, beast::string_view payload) {
    gotPong = kind == websocket::frame_type::pong && payload == "c-1";
  });
  c.ws().ping("c-1");
  // The server writes its pong as it reads the ping, so text sent after that comes after it.
  ASSERT_TRUE(testsupport::WaitUntil([&server] { return server.PingsReceived() == 1; }, 2s));
  ASSERT_TRUE(server.SendText("after2"));
  // This read is what delivers the pong to the callback, so gotPong may be checked only after it.
  EXPECT_EQ(c.Read().data, "after2");
  EXPECT_TRUE(gotPong);
}

TEST(WsServer, CloseSendsCodeAndReasonAndClientClosesAreRecorded) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Client a;
  ASSERT_FALSE(a.Connect(server.Port()));
  ASSERT_TRUE(server.WaitConnections(1, 2s));
  ASSERT_TRUE(server.SendText("last"));
  ASSERT_TRUE(server.Close(4001, "maintenance"));
  EXPECT_EQ(a.Read().data, "last");  // queued before the close, so delivered first
  // Once the close frame has been read, the read ends with closed and reason() holds the code and
  // text the server sent.
  auto f = a.Read();
  EXPECT_EQ(f.ec, websocket::error::closed);
  EXPECT_EQ(a.ws().reason().code, 4001);
  EXPECT_EQ(a.ws().reason().reason, "maintenance");
  // Waits until the server has noticed the end; only then is the failed send below certain to meet
  // no open connection.
  EXPECT_TRUE(server.WaitDisconnections(1, 2s));
  EXPECT_FALSE(server.SendText("gone"));

  Client b;
  ASSERT_FALSE(b.Connect(server.Port()));
  // The counts are totals since the server was created, not open connections: b is the second
  // although a has gone.
  ASSERT_TRUE(server.WaitConnections(2, 2s));
  b.ws().close(websocket::close_reason(websocket::close_code::normal, "bye"));
  ASSERT_TRUE(server.WaitDisconnections(2, 2s));
  auto closes = server.Closes();
  ASSERT_FALSE(closes.empty());
  // The last entry is taken because the list may also hold the end of the first connection.
  EXPECT_EQ(closes.back().connection, 2);
  EXPECT_EQ(closes.back().code, 1000);
  EXPECT_EQ(closes.back().reason, "bye");
  EXPECT_EQ(server.OpenConnections(), 0);
}

// Ends one connection with Drop and another with Stop, then starts the same server object again to
// see what survives.
TEST(WsServer, DropAndStopEndConnectionsWithoutCloseFrameAndRestartKeepsThePort) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  const uint16_t port = server.Port();
  Client a;
  ASSERT_FALSE(a.Connect(port));
  ASSERT_TRUE(server.WaitConnections(1, 2s));
  ASSERT_TRUE(server.Drop());
  auto f = a.Read();
  EXPECT_TRUE(f.ec);
  // The error closed would mean that a close frame arrived, and timeout that the socket was left
  // open. Ruling out both leaves an abrupt end of the connection.
  EXPECT_NE(f.ec, websocket::error::closed);
  EXPECT_NE(f.ec, beast::error::timeout);

  Client b;
  ASSERT_FALSE(b.Connect(port));
  ASSERT_TRUE(server.WaitConnections(2, 2s));
  server.Stop();
  EXPECT_FALSE(server.Running());
  // Stop has to end connections that are still open, not just the listening socket; b would
  // otherwise run into its time-out.
  auto g = b.Read();
  EXPECT_TRUE(g.ec);
  EXPECT_NE(g.ec, websocket::error::closed);
  EXPECT_NE(g.ec, beast::error::timeout);
  Client refused;
  EXPECT_TRUE(refused.Connect(port));

  // Clients that reconnect to a fixed address depend on the port staying the same after a restart.
  ASSERT_TRUE(server.Start()) << server.Error();
  EXPECT_EQ(server.Port(), port);
  Client c;
  ASSERT_FALSE(c.Connect(port, "/again"));
  // The totals go on across the restart: c is the third connection, and the two disconnections are
  // those of a and b.
  ASSERT_TRUE(server.WaitConnections(3, 2s));
  EXPECT_EQ(server.LastHandshake()->target, "/again");
  EXPECT_EQ(server.Disconnections(), 2);
}

TEST(WsServer, SilentServerAcceptsTcpButNeverAnswersTheUpgrade) {
  WsServer server({.silent = true});
  ASSERT_TRUE(server.Start());
  Client c;
  // The upgrade is meant to time out, so the shorter limit saves waiting the default five seconds.
  c.SetTimeout(500ms);
  EXPECT_EQ(c.Connect(server.Port()), beast::error::timeout);
  // The attempt is counted although no upgrade was answered, and no handshake is recorded for it.
  EXPECT_EQ(server.Attempts(), 1);
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_TRUE(server.Handshakes().empty());
}

// The whole flood is requested before the client reads its first message, so the server must hold
// back or queue what the client has not yet taken, without loss.
TEST(WsServer, FloodDeliversEveryMessageInOrderAtTheReadersPace) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Client c;
  ASSERT_FALSE(c.Connect(server.Port()));
  ASSERT_TRUE(server.WaitConnections(1, 2s));
  const uint64_t n = 20000;
  // The function makes the text from the index, which runs from 0 to n - 1: "m0" up to "m19999".
  ASSERT_TRUE(server.Flood([](uint64_t i) { return "m" + std::to_string(i); }, n));
  // Follows the flood as an end mark: a surplus message would be read in its place.
  ASSERT_TRUE(server.SendText("end"));
  for (uint64_t i = 0; i < n; ++i) {
    auto f = c.Read();
    ASSERT_FALSE(f.ec) << "message " << i << ": " << f.ec.message();
    ASSERT_EQ(f.data, "m" + std::to_string(i));
  }
  EXPECT_EQ(c.Read().data, "end");
  EXPECT_TRUE(server.WaitWritten(1s));
}

// Uses a throwaway key pair to check three cases: a client that trusts the certificate, one that
// does not, and a server whose certificate file is missing.
TEST(WsServer, ServesWssWithTheGivenCertificate) {
  testsupport::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
      "subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  // Needs the openssl command on the machine; without it the test fails here and not later in the
  // server.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  WsServer server({.certFile = cert, .keyFile = key});
  ASSERT_TRUE(server.Start()) << server.Error();
  EXPECT_EQ(server.Url(), "wss://127.0.0.1:" + std::to_string(server.Port()) + "/");

  asio::ssl::context trusting(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it is its own root, and loading it as trusted lets
  // verification succeed.
  trusting.load_verify_file(cert);
  trusting.set_verify_mode(asio::ssl::verify_peer);
  Client<true> c(trusting);
  ASSERT_FALSE(c.Connect(server.Port(), "/secure"));
  ASSERT_TRUE(server.SendText("over tls"));
  EXPECT_EQ(c.Read().data, "over tls");
  c.Write("back");
  auto m = server.WaitMessage(2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "back");

  asio::ssl::context strict(asio::ssl::context::tls_client);  // trusts nothing
  strict.set_verify_mode(asio::ssl::verify_peer);
  Client<true> untrusting(strict);
  // The TLS handshake fails in the client, so Connect returns its error before any upgrade request
  // is sent.
  EXPECT_TRUE(untrusting.Connect(server.Port()));

  // The key file does exist, so the missing certificate alone makes Start fail, and Error then has
  // to hold a message.
  WsServer missing({.certFile = dir.path() + "/none.pem", .keyFile = key});
  EXPECT_FALSE(missing.Start());
  EXPECT_FALSE(missing.Error().empty());
}

}  // namespace

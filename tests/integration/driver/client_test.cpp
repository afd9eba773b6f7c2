// A table's client against real WebSocket servers: connection, handshake, parse pipeline,
// script sends, close frames, reconnection, isolation between tables, timers, commands
// and close. Points go to a recording App; the end-to-end test covers the real broker.
#include <sys/resource.h>

#include "client_fixture.h"
#include "driver/client/client_options.h"
#include "driver/client/publish_window.h"
#include "metrics/metrics.h"
#include "ws_server.h"

namespace {

using namespace clienttest;

// Three messages go in and two points come out: the id of the middle one belongs to no device, so
// it leaves a log line in place of a point. That is why the wait is for 2 and pts[1] holds the
// third message's 22.
TEST_F(ClientTest, MessagesBecomePointsOfTheNamedDevice) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url("/data"));
  // The target checked below shows the encoding: the space in "a b&c" becomes +, the ampersand
  // %26, and the parameters keep the order given here.
  m.Config.Settings.Params = {{"name", "a b&c"}, {"k", "v"}};
  // Two names that differ only in case have to arrive as two headers, in this order; neither
  // replaces the other.
  m.Config.Settings.Headers = {{"x-token", "one"}, {"X-TOKEN", "two"}};
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  auto hs = server.LastHandshake();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->target, "/data?name=a+b%26c&k=v");
  EXPECT_EQ(hs->Headers("X-Token"), (std::vector<std::string>{"one", "two"}));
  // The server can count the connection before the client has changed its own state, so the state
  // is waited for separately before the address is read.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connected; }, kWait));
  EXPECT_EQ(c->getRemoteAddr(), "127.0.0.1:" + std::to_string(server.Port()));

  // The spaces around c1 are part of the test: the id must still match the device whose CustomId
  // is "c1", and the point carries that device's Id, dev-1.
  server.SendText(R"({"id": " c1 ", "t": 21.5})");
  server.SendText(R"({"id": "unknown", "t": 1})");
  server.SendText(R"({"id": "c1", "t": 22})");
  ASSERT_TRUE(app_.WaitPoints(2));
  auto pts = app_.Points();
  EXPECT_EQ(pts[0].Table, "tb1");
  EXPECT_EQ(pts[0].ID, "dev-1");
  EXPECT_EQ(pts[0].UnixTime, 1700000000000);
  ASSERT_EQ(pts[0].Fields.size(), 1u);
  EXPECT_EQ(pts[0].Fields[0].Tag.ID, "t");
  EXPECT_EQ(pts[0].Fields[0].Value, core::Any(21.5));
  EXPECT_EQ(pts[1].Fields[0].Value, core::Any(22.0));
  EXPECT_TRUE(waitLog("未在表中找到自定义标识为 'unknown' 的设备"));
}

// Each text message picks one way for the handler to go wrong. A failure may cost its own message
// and nothing more: the last frame still has to become a point on the same, first connection.
TEST_F(ClientTest, BadHandlerResultsAreLoggedAndTheConnectionStays) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  // A host name, resolved on the shared resolver thread.
  Model m = table("tb1", "ws://localhost:" + std::to_string(server.Port()) + "/");
  // A message that matches none of the names reaches the last return and yields its length as the
  // value, which is how the binary frame at the end gets its point.
  m.Config.Settings.ParseScript = R"(function handler(client, data) {
    var s = data.toString();
    if (s === "throw") throw new Error("boom");
    if (s === "loop") for (;;) {}
    if (s === "object") return {"id": "c1"};
    if (s === "nan") return NaN;
    if (s === "frac") return [{"id": "c1", "time": 1.5, "values": {"t": 1}}];
    if (s === "bigint") return 10n;
    if (s === "symbol") return Symbol("x");
    if (s === "cycle") { var o = {"id": "c1"}; o.self = o; return [o]; }
    if (s === "empty") return [];
    if (s === "nodata") return [{"id": "c1", "values": {"other": 1}}];
    return [{"id": "c1", "values": {"t": s.length}}];
  })";
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  // "loop" ends only when the engine's time limit (2 s from RunTests) cuts it off, so the wait for
  // the point below gets 20 s in place of kWait.
  for (const char* msg : {"throw", "loop", "object", "nan", "frac", "bigint", "symbol", "cycle", "empty", "nodata"})
    server.SendText(msg);
  // The length is passed explicitly because the first byte is zero; built from the pointer alone,
  // the string would be empty.
  server.SendBinary(std::string("\x00\xff\x10", 3));
  // The binary frame was sent last, so its point also marks the ten messages before it as handled.
  // The log is then read once, without waiting for single lines.
  ASSERT_TRUE(app_.WaitPoints(1, 20s));
  ASSERT_EQ(app_.Points().size(), 1u);
  EXPECT_EQ(app_.Points()[0].Fields[0].Value, core::Any(3.0));  // the binary frame's length
  std::string l = log();
  for (const char* line : {"执行数据处理脚本失败", "boom", "脚本执行超时", "数据处理脚本返回结果不是个有效的对象",
                           "数据处理脚本返回结果不是有效的值", "数据处理脚本返回结果为空",
                           "未从 values 字段中解析出有效的数据点", "脚本处理数据包失败"})
    EXPECT_NE(l.find(line), std::string::npos) << line;
  EXPECT_EQ(c->State(), driver::Connected);
  // The count includes connections that have ended, so 1 means the client never had to dial again.
  EXPECT_EQ(server.Connections(), 1);
}

// Lines of the log file that contain text.
std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(log);
  // A final line without its newline is examined too, so text that has just been written can
  // already match.
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// A result the handler returns but that cannot be read is the result check's failure, not
// the handler's.
TEST_F(ClientTest, UnreadableResultsFailTheResultCheck) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  // "cycle" returns an object that contains itself. "deep" wraps an empty array 500 times, which
  // makes 501 levels with no cycle in it, yet it is expected to be reported with the same text.
  m.Config.Settings.ParseScript = R"(function handler(client, data) {
    var s = data.toString();
    if (s === "cycle") { var o = {"id": "c1"}; o.self = o; return [o]; }
    if (s === "deep") { var d = []; for (var i = 0; i < 500; i++) d = [d]; return d; }
    return [{"id": "c1", "values": {"t": 1}}];
  })";
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  server.SendText("cycle");
  server.SendText("deep");
  // The good message goes last: its point shows that the table still parses after both refusals.
  server.SendText("ok");
  ASSERT_TRUE(app_.WaitPoints(1));
  ASSERT_TRUE(waitLog("脚本处理数据包失败"));
  std::string l = log();
  auto lines = linesWith(l, "循环引用");
  EXPECT_GE(lines.size(), 4u) << l;  // a warning and an error line for each message
  // Each line found has to carry the result check's text and must not carry the one for a handler
  // that threw, so the two causes stay distinguishable in the log.
  for (const auto& line : lines) {
    EXPECT_NE(line.find("数据处理脚本返回结果不是个有效的对象"), std::string::npos) << line;
    EXPECT_EQ(line.find("执行数据处理脚本失败"), std::string::npos) << line;
  }
}

// One message of many bad elements logs a few of them and a count, and its error line stays
// short, however many elements there are.
TEST_F(ClientTest, ManyRejectedElementsAreCountedNotEachLogged) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  // The message is the number of elements to return. None of the ids belongs to a device, so every
  // element is rejected, and the 50-character values would make an uncut error line very long.
  m.Config.Settings.ParseScript = R"(function handler(client, data) {
    var n = Number(data.toString()), out = [];
    for (var i = 0; i < n; i++) out.push({"id": "nobody" + i, "values": {"t": "x".repeat(50)}});
    return out;
  })";
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  server.SendText("5000");
  // The log is read once after this line shows, so the lines counted below must already be in the
  // file by then.
  ASSERT_TRUE(waitLog("返回结果全部解析失败"));
  std::string l = log();
  // Ten elements are logged singly and the others only counted: 5000 - 10 = 4990, the number in
  // the next line looked for.
  EXPECT_EQ(linesWith(l, "未在表中找到自定义标识为").size(), 10u);
  auto rest = linesWith(l, "另有 4990 个返回结果未能解析");
  EXPECT_EQ(rest.size(), 1u) << l.substr(0, 2000);
  auto failed = linesWith(l, "返回结果全部解析失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_LT(failed[0].size(), 8192u);
  EXPECT_NE(failed[0].find(" bytes in all"), std::string::npos) << failed[0];

  // Few elements: each is logged, and no count.
  server.SendText("3");
  // The log still holds the first message's lines, so the second failure is recognised by the
  // count reaching 2, not by the text being there.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return linesWith(log(), "返回结果全部解析失败").size() == 2; }, kWait));
  l = log();
  // The counts are cumulative: 10 lines from the first message plus 3 from this one. The summary
  // line stays at 1 because three rejections are few enough to be logged singly.
  EXPECT_EQ(linesWith(l, "未在表中找到自定义标识为").size(), 13u);
  EXPECT_EQ(linesWith(l, "个返回结果未能解析").size(), 1u);
}

// Megabytes of device or script data make lines of a few KiB: the data's first 4 KiB and
// its size. The fixture logs at debug level, so the received frame's own lines count too.
TEST_F(ClientTest, LinesOfLargeFramesSendsAndRecordsAreCut) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("big", server.Url());
  // Sends 1 MiB of the byte 65 as soon as the connection is up. The lines for this send are
  // recognised by their "65 65" below.
  m.Config.Settings.ConnectionScript = R"(function handler(client, up) {
    if (up) client.send(Buffer.alloc(1 << 20, 65));
  })";
  // Makes two long lines from one frame: the script's own 1 MiB log record, and the failure line
  // that quotes the received data.
  m.Config.Settings.ParseScript = R"(function handler(client, data) {
    logger.Info("frame", "x".repeat(1 << 20));
    throw new Error("not a reading");
  })";
  // Returns the operation's value as it is, so the command below writes 1 MiB too.
  m.Config.Settings.CommandScript =
      "function handler(c, s, t, d, command) { return Buffer.from(command.ops[0].value); }";
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  auto sent = server.WaitMessage(kWait);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data.size(), size_t{1} << 20);
  driver::model::Command cmd;
  cmd.Name = "n";
  // The character 7 is byte 55, which tells the command's lines from those of the connection
  // script's send.
  cmd.Ops = {{"p", 1, std::string(1 << 20, '7')}};
  EXPECT_FALSE(c->sendCommand(core::Background(), "sn1", "big", "dev-1", cmd));
  // 4 MiB of the byte 0xc8, which is 200 in decimal: hence "200 200 200" and the size 4194304 in
  // the failure line.
  server.SendBinary(std::string(4 << 20, '\xc8'));
  ASSERT_TRUE(waitLog("脚本处理数据包失败")) << log().substr(0, 4096);
  ASSERT_TRUE(waitLog("数据已发送"));
  const std::string l = log();
  auto failed = linesWith(l, "脚本处理数据包失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("data = [200 200 200 "), std::string::npos) << failed[0].substr(0, 200);
  EXPECT_NE(failed[0].find("… 4194304 bytes in all, "), std::string::npos);
  // 5 << 10 is 5120 bytes: 4096 for the quoted data and 1024 for the text around it.
  EXPECT_LT(failed[0].size(), 5u << 10);
  // One line each for the connection script's send, the command's send and the command's script
  // call. Every one must be unique and must state the full size it was cut from.
  for (const char* text :
       {"发送数据: 消息类型 1, 发送内容 [65 65 ", "消息类型 1, 发送内容 [55 55 ", "执行指令脚本, {"}) {
    auto lines = linesWith(l, text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find(" bytes in all"), std::string::npos) << text;
  }
  EXPECT_EQ(linesWith(l, "… 1048576 bytes in all").size(), 3u);  // two for the send, one for the command
  auto record = linesWith(l, "frame xxxx");
  ASSERT_EQ(record.size(), 1u);
  // The size counts the whole record: "frame" and a space are 6 bytes, and 6 + 1048576 = 1048582.
  EXPECT_NE(record[0].find("… 1048582 bytes in all"), std::string::npos);
  // The sweep over the whole file catches long lines the checks above do not name, such as those
  // for the received frame.
  std::stringstream in(l);
  for (std::string line; std::getline(in, line);) EXPECT_LT(line.size(), 5u << 10) << line.substr(0, 200);
}

// A rejected promise that the handler leaves unhandled fails its frame or its command with
// the rejection's line, as a thrown exception does; the table carries on.
TEST_F(ClientTest, AnUnhandledRejectionFailsItsFrameOrCommand) {
  // The table's name is used by no other test here, which lets the failure counter below be
  // compared with an exact number.
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("rejects", server.Url());
  // The handler goes on to return a good element after the rejection. Were the rejection ignored,
  // "reject" would give a point with the value 6.
  m.Config.Settings.ParseScript = R"(function handler(client, data) {
    var s = data.toString();
    if (s === "reject") Promise.reject(new Error("no reading"));
    return [{"id": "c1", "values": {"t": s.length}}];
  })";
  // The async function's exception only rejects its promise; the handler itself returns a valid
  // buffer, so nothing but the check for unhandled rejections can make this command fail.
  m.Config.Settings.CommandScript = R"(function handler(client, serialNo, table, deviceId, command) {
    (async function () { throw new Error("refused by the script"); })();
    return Buffer.from("cmd");
  })";
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  server.SendText("reject");
  server.SendText("ok!");
  ASSERT_TRUE(app_.WaitPoints(1));
  ASSERT_TRUE(waitLog("脚本处理数据包失败"));
  // Exactly one point, with the length of "ok!": the result returned beside the rejection was
  // dropped.
  EXPECT_EQ(app_.Points().size(), 1u);
  EXPECT_EQ(app_.Points()[0].Fields[0].Value, core::Any(3.0));
  // The parse step's warning and the read task's error line.
  auto lines = linesWith(log(), "执行数据处理脚本失败, 未处理的 Promise 拒绝: Error: no reading at handler:3:");
  ASSERT_EQ(lines.size(), 2u) << log();
  EXPECT_NE(lines[1].find("脚本处理数据包失败"), std::string::npos) << lines[1];
  // One failure for two messages: the rejected frame counts as a failed parse although its handler
  // returned normally.
  EXPECT_EQ(metrics::Default().Table("rejects")->Of(metrics::Handler::Parse).failures.Value(), 1u);

  driver::model::Command cmd;
  cmd.Name = "n";
  cmd.Ops = {{"p", 1, std::string("v")}};
  core::Error err = c->sendCommand(core::Background(), "sn1", "rejects", "dev-1", cmd);
  EXPECT_NE(err.Message().find("未处理的 Promise 拒绝: Error: refused by the script"), std::string::npos)
      << err.Message();
  // That nothing arrives can only be shown by waiting a while. 200 ms keeps the test short.
  EXPECT_FALSE(server.WaitMessage(200ms));  // nothing was written
}

// One message gives two points and the host refuses the first. The refusal must be logged with its
// reason and must not take the second point with it.
TEST_F(ClientTest, AFailedWriteIsLoggedAndTheNextPointStillGoes) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  m.Config.Settings.ParseScript = R"(function handler(client, data) {
    return [{"id": "c1", "values": {"t": 1}}, {"id": "c1", "values": {"t": 2}}];
  })";
  // Set before the client starts, because WritePoints reads fail without taking the mutex.
  app_.fail = [](const entity::Point& p) {
    return p.Fields[0].Value == core::Any(1.0) ? core::Error::New("broker down") : core::Error();
  };
  startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  server.SendText("x");
  ASSERT_TRUE(app_.WaitPoints(1));
  // A refused point is never recorded, since WritePoints returns before storing it, so the first
  // recorded one is the message's second element.
  EXPECT_EQ(app_.Points()[0].Fields[0].Value, core::Any(2.0));
  EXPECT_TRUE(waitLog("发送实时数据失败"));
  EXPECT_TRUE(waitLog("broker down"));
}

// The script collects what each send returned and then sends the collection as JSON, so the server
// sees both the frames written and the results the script got.
TEST_F(ClientTest, ScriptSendsReturnWhatHappened) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  // A send that worked shows up as null and one that was refused as its error text. JSON writes an
  // undefined array element as null as well, so the two are not told apart here. The last element
  // checks that the handler's client is the same object as the global one.
  m.Config.Settings.ConnectionScript = R"(function handler(client, up) {
    if (!up) return;
    var r = [
      client.send(Buffer.from("a")),
      client.send({"messageType": 2, "data": Buffer.from([1, 2])}),
      client.send({"data": Buffer.from("b")}),
      client.send({"messageType": 3, "data": Buffer.from("a")}),
      client.send({"messageType": 1}),
      client.send({"messageType": 1, "data": Buffer.alloc(0)}),
      client.send(null),
      client.send(),
      client.send("abc"),
      client === globalThis.client,
    ];
    client.send(Buffer.from(JSON.stringify(r)));
  })";
  startClient(std::move(m));
  struct Want {
    bool binary;
    std::string data;
  };
  // Five frames in the order of the calls. The refused calls write nothing. The empty text frame
  // comes from client.send("abc"), whose result is null, while Buffer.alloc(0) is refused for
  // having no data.
  const Want want[] = {
      {false, "a"},
      {true, std::string("\x01\x02", 2)},
      {false, "b"},
      {false, ""},
      {false,
       R"x([null,null,null,"不支持的消息类型 3, 仅支持 TextMessage(1) 和 BinaryMessage(2)",)x"
       R"x("未提供要发送的数据, 请检查是否携带了 data 字段或者是否提供了有效值",)x"
       R"x("未提供要发送的数据, 请检查是否携带了 data 字段或者是否提供了有效值","无效的内容","无效的内容",null,true])x"},
  };
  for (const auto& w : want) {
    auto msg = server.WaitMessage(kWait);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->binary, w.binary) << msg->data;
    EXPECT_EQ(msg->data, w.data);
  }
}

// The connection is lost three ways: by a close frame, by a drop and by a server that stops. After
// each the client has to dial again by itself, and after the first two the handler's new "up" is
// read as well.
TEST_F(ClientTest, ConnectionHandlerSeesLossAndReconnection) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  // Each connection produces one "up" message and each loss one log line, so both directions of
  // the state change can be seen from outside.
  m.Config.Settings.ConnectionScript =
      R"(function handler(client, up) { if (up) client.send(Buffer.from("up")); else logger.Info("state-false"); })";
  m.Config.Settings.ReconnectInterval = 1;
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  ASSERT_TRUE(server.WaitMessage(kWait));
  EXPECT_TRUE(server.Ping("hb"));
  // The pong must bring back the ping's payload, so an answer to something else would not pass.
  EXPECT_EQ(server.WaitPong(kWait), "hb");

  server.Close(1000, "bye");
  EXPECT_TRUE(waitLog("与服务器的连接已断开, 1000,  bye"));
  // The count runs from the server's first start, so 2 means one reconnection; the later waits for
  // 3 and 4 continue it, across Stop and Start too.
  ASSERT_TRUE(server.WaitConnections(2, kWait));
  EXPECT_EQ(server.WaitMessage(kWait)->data, "up");
  EXPECT_TRUE(waitLog("state-false"));

  server.Drop();
  ASSERT_TRUE(server.WaitConnections(3, kWait));
  EXPECT_EQ(server.WaitMessage(kWait)->data, "up");

  // A server that goes away and comes back on the same port.
  server.Stop();
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitConnections(4, 40s));
}

// A refusal during the handshake is logged with its status and body, and the attempt number rises
// with each dial. A dial that finds no listener is logged under its table and address.
TEST_F(ClientTest, RefusedAndFailedDialsAreRetriedWithTheirLines) {
  WsServer server({.refuseStatus = 401, .refuseBody = "bad token"});
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  m.Config.Settings.ReconnectInterval = 1;
  startClient(std::move(m));
  EXPECT_TRUE(waitLog("第 1 次连接服务器失败, code = 401, message = bad token"));
  EXPECT_TRUE(waitLog("第 2 次连接服务器失败, code = 401"));
  // Zero lifts the refusal. The client was not told anything, so the connection that follows comes
  // from its own retrying.
  server.Refuse(0);
  ASSERT_TRUE(server.WaitConnections(1, kWait));

  Model gone = table("tb2", "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
  startClient(std::move(gone));
  EXPECT_TRUE(waitLog("设备表=tb2,地址=ws://127.0.0.1"));
  EXPECT_TRUE(waitLog("第 1 次连接服务器失败, "));
}

// Two clients are caught at the points where closing could hang: one in a handshake that gets no
// answer, one in a long pause between dials.
TEST_F(ClientTest, CloseEndsADialThatNeverCompletesAndAWait) {
  WsServer silent({.silent = true});
  ASSERT_TRUE(silent.Start());
  auto hanging = startClient(table("tb1", silent.Url()));
  // Attempts are waited for, not connections, since this server never completes a handshake.
  ASSERT_TRUE(silent.WaitAttempts(1, kWait));
  Model refused = table("tb2", "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
  // With so long an interval the client is still in its pause when close comes, and only close can
  // end it in time.
  refused.Config.Settings.ReconnectInterval = 3600;
  auto waiting = startClient(std::move(refused));
  ASSERT_TRUE(waitLog("设备表=tb2,地址=ws://127.0.0.1:"));
  // A second start is refused while the client is still retrying, not only once it is connected.
  EXPECT_EQ(waiting->start().Message(), "客户端已启动, 不能重复启动");
  auto t0 = std::chrono::steady_clock::now();
  // Both are closed before either is joined, so the 5 s bound covers the two shutting down side by
  // side.
  hanging->close();
  waiting->close();
  hanging->join();
  waiting->join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(hanging->State(), driver::Stopped);
}

TEST_F(ClientTest, OneTablesSleepingScriptDoesNotHoldUpAnother) {
  WsServer slow, fast;
  ASSERT_TRUE(slow.Start());
  ASSERT_TRUE(fast.Start());
  Model sleeper = table("slow", slow.Url());
  sleeper.Config.Settings.ConnectionScript = "function handler(c, up) { if (up) apilib.SleepMill(3000); }";
  startClient(std::move(sleeper));
  ASSERT_TRUE(slow.WaitConnections(1, kWait));
  // The second table starts only once the first is connected, so that the first one's script is
  // already in the way.
  startClient(table("fast", fast.Url()));
  ASSERT_TRUE(fast.WaitConnections(1, kWait));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) fast.SendText(R"({"id": "c1", "t": 1})");
  ASSERT_TRUE(app_.WaitPoints(5));
  // Well inside the other table's three-second sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A bare buffer goes out with the type of the command's operation, an object with its own type.
// Every failure must come back as the command's error and leave the connection without a frame.
TEST_F(ClientTest, CommandsRunTheHandlerAndWriteOnTheConnection) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  // The operation's value selects the branch, so one table covers all the cases; a value without a
  // branch is sent back as it is.
  m.Config.Settings.CommandScript = R"(function handler(client, serialNo, table, deviceId, command) {
    var v = command.ops[0].value;
    if (v === "buffer") return Buffer.from(serialNo + "/" + table + "/" + deviceId + "/" + (command.params === null));
    if (v === "binary") return {"messageType": 2, "data": Buffer.from("bin")};
    if (v === "five") return {"messageType": 5, "data": Buffer.from("five")};
    if (v === "string") return "nope";
    if (v === "throw") throw new Error("bad command");
    return Buffer.from(v);
  })";
  auto c = startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connected; }, kWait));
  // Sends one command with a single operation. The type and the device have defaults, so a case
  // names only what it changes.
  auto run = [&](const std::string& value, int64_t type = 1, const std::string& device = "dev-1") {
    driver::model::Command cmd;
    cmd.Name = "n";
    cmd.Ops = {{"p", type, value}};
    return c->sendCommand(core::Background(), "sn1", "tb1", device, cmd);
  };
  struct Case {
    std::string value;
    int64_t type;
    bool binary;
    std::string sent;
  };
  // "hello" follows the operation's type, 1 for text and 2 for binary. "buffer" shows the
  // arguments: the device comes as its custom id c1, not dev-1, and absent params as null. In
  // "binary" the returned type 2 overrides the operation's 1, and in "five" an unknown returned
  // type still goes out as text.
  const Case ok[] = {{"hello", 1, false, "hello"},
                     {"hello", 2, true, "hello"},
                     {"buffer", 1, false, "sn1/tb1/c1/true"},
                     {"binary", 1, true, "bin"},
                     {"five", 1, false, "five"}};
  for (const auto& k : ok) {
    core::Error err = run(k.value, k.type);
    EXPECT_FALSE(err) << k.value << ": " << err.Message();
    auto msg = server.WaitMessage(kWait);
    ASSERT_TRUE(msg) << k.value;
    EXPECT_EQ(msg->binary, k.binary) << k.value;
    EXPECT_EQ(msg->data, k.sent);
  }
  EXPECT_NE(run("string").Message().find("指令脚本返回结果不正确"), std::string::npos);
  EXPECT_NE(run("throw").Message().find("执行指令脚本失败"), std::string::npos);
  // The operation's type is checked as well: 3 is refused even though the script returned a good
  // buffer for "x".
  EXPECT_EQ(run("x", 3).Message(), "不支持的消息类型, 只支持发送 '文本消息(值: 1)' 和 '二进制消息(值: 2)'");
  EXPECT_EQ(run("x", 1, "nobody").Message(), "未找到设备 'nobody' 的自定义标识");
  // A command without operations must be reported as the command's own fault, a class that
  // IsCommandFault recognises.
  driver::model::Command none;
  EXPECT_TRUE(driver::IsCommandFault(c->sendCommand(core::Background(), "sn", "tb1", "dev-1", none)));
  EXPECT_FALSE(server.WaitMessage(200ms));  // none of the failures wrote anything
}

TEST_F(ClientTest, ConcurrentCommandsEachGetTheirOwnResult) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  auto c = startClient(table("tb1", server.Url()));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connected; }, kWait));
  std::vector<std::thread> callers;
  // Sized before the threads start and never resized. Each thread writes only its own element, so
  // no lock is needed, and join makes the results readable here.
  std::vector<core::Error> results(8);
  // The index is captured by value, because the loop changes it while the threads already run.
  for (size_t i = 0; i < results.size(); ++i)
    callers.emplace_back([&, i] {
      driver::model::Command cmd;
      cmd.Ops = {{"p", 1, "cmd-" + std::to_string(i)}};
      results[i] = c->sendCommand(core::Background(), "sn", "tb1", "dev-1", cmd);
    });
  for (auto& t : callers) t.join();
  // The commands reach the server in any order, so the texts are gathered in a set. Eight
  // different ones mean that none was lost and none sent twice in another's place.
  std::set<std::string> got;
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i]) << results[i].Message();
    auto msg = server.WaitMessage(kWait);
    ASSERT_TRUE(msg);
    got.insert(msg->data);
  }
  EXPECT_EQ(got.size(), results.size());
}

TEST_F(ClientTest, FailingAndMisconfiguredTimersAreLoggedAndKeepTicking) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  // The first timer throws on each tick; the second has the interval 0, which is replaced by the
  // default and logged. Timers are numbered from 0 in the log.
  m.Config.Settings.Timers = {
      {true, 0, 1, 0, "function handler(c, ids) { throw new Error('tick failed'); }"},
      {true, 0, 0, 0, "function handler(c, ids) {}"},
  };
  startClient(std::move(m));
  EXPECT_TRUE(waitLog("定时器[1]的执行间隔 0 无效, 使用默认值 30s"));
  // The second failure is the point of the test: a tick that threw did not end its timer.
  EXPECT_TRUE(waitLog("第 2 次执行定时器[0]失败"));
  EXPECT_TRUE(waitLog("tick failed"));
}

TEST_F(ClientTest, TimersTickOnTheirConnectionOnly) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  Model m = table("tb1", server.Url());
  m.Config.Settings.ReconnectInterval = 0;
  // Timer 0 stops after two ticks, timer 1 is switched off, and timer 2 has no limit and sends the
  // ids it is given. Their different messages show which one ticked.
  m.Config.Settings.Timers = {
      {true, 0, 1, 2, std::string(driver::model::DefaultTimerScript())},
      {false, 0, 1, 0, "function handler(c, ids) {}"},
      {true, 0, 1, 0, "function handler(c, ids) { c.send(Buffer.from(JSON.stringify(ids))); }"},
  };
  driver::model::Device second;
  second.Id = "dev-2";
  // A blank custom id: this device must be left out of the ids the timers get, which is why the
  // list expected below is c1 and c3 only.
  second.Config.Settings.CustomId = " ";
  driver::model::Device third;
  third.Id = "dev-3";
  third.Config.Settings.CustomId = "c3";
  m.Devices.push_back(second);
  m.Devices.push_back(third);
  startClient(std::move(m));
  ASSERT_TRUE(server.WaitConnections(1, kWait));
  std::vector<std::string> got;
  // Both active timers have the same interval: two ticks give two messages each, and two more
  // ticks of timer 2 complete the six.
  for (int i = 0; i < 6; ++i) {
    auto msg = server.WaitMessage(kWait);
    ASSERT_TRUE(msg);
    got.push_back(msg->data);
  }
  EXPECT_EQ(std::count(got.begin(), got.end(), "ping"), 2);            // Times 2, then it ends
  EXPECT_EQ(std::count(got.begin(), got.end(), R"(["c1","c3"])"), 4);  // Times 0: for ever
  EXPECT_TRUE(waitLog("定时器[0]已执行 2 次, 达到设定的执行次数 2, 结束执行"));
  EXPECT_TRUE(waitLog("定时器 1 未启用"));

  // After a reconnection the old connection's timers are gone: one fresh timer per config.
  // Timer 0 runs twice per connection, so a second copy of it would send four pings.
  server.Drop();
  ASSERT_TRUE(server.WaitConnections(2, kWait));
  EXPECT_TRUE(waitLog("连接已断开"));
  // Counts the lines that report timer 0's end. There has to be one for each connection, so the
  // log is searched from one match to the next.
  auto finished = [&] {
    std::string l = log();
    const std::string line = "定时器[0]已执行 2 次, 达到设定的执行次数 2, 结束执行";
    size_t n = 0;
    for (size_t pos = l.find(line); pos != std::string::npos; pos = l.find(line, pos + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return finished() >= 2; }, kWait));
  while (auto msg = server.WaitMessage(100ms)) got.push_back(std::to_string(msg->connection) + msg->data);
  // Messages read after the drop are stored with the number of their connection in front, so
  // "2ping" counts the new connection's pings alone; late ones from the old connection begin with
  // 1.
  EXPECT_EQ(std::count(got.begin(), got.end(), "2ping"), 2);
  EXPECT_EQ(finished(), 2u);
}

TEST_F(ClientTest, ASlowQueueStopsReadingAtTheWindowAndReadingResumes) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  // Held before the client starts, so that no publish is answered and the window can only fill.
  app_.Hold(true);
  auto c = startClient(table("window", server.Url()));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connected; }, kWait));
  auto stats = metrics::Default().Table("window");
  // The count is taken as a difference, which keeps the check independent of what this table's
  // counter held before.
  uint64_t before = stats->messages.Value();
  // Must be larger than kPublishWindow, or the second send below would have nothing left to put
  // beyond the window.
  const int n = 300;
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) server.SendText(R"({"id": "c1", "t": )" + std::to_string(i) + "}");
  };
  // Exactly as many messages as the window has places, one point each, so the wait below ends with
  // the window full.
  send(0, driver::kPublishWindow);
  ASSERT_TRUE(app_.WaitHeld(driver::kPublishWindow));
  // Paused with a read pending: a ping is still answered.
  EXPECT_TRUE(server.Ping("still there"));
  EXPECT_EQ(server.WaitPong(kWait), "still there");
  send(driver::kPublishWindow, n);
  // Going past the window would be an event that must not happen, so there is nothing to wait for;
  // the pause gives it time to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_.Held(), static_cast<size_t>(driver::kPublishWindow));  // no publish beyond the window
  // The window's messages and the one read ahead; the rest wait in the server.
  EXPECT_LE(stats->messages.Value() - before, static_cast<uint64_t>(driver::kPublishWindow) + 1);

  // Answers the held publishes on this thread and lets later ones straight through. Each answer
  // makes room in the window, and reading goes on until all 300 are in.
  app_.Release();
  ASSERT_TRUE(app_.WaitPoints(n));
  // HandedOver, not Points: Release writes the held points on this thread while the client may
  // already write new ones, so the order of recording can differ from the order in which the
  // client handed them over.
  auto points = app_.HandedOver();
  ASSERT_EQ(points.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(points[i].Fields.at(0).Value, core::Any(static_cast<double>(i))) << i;
}

// A burst's points go to the queue together once the burst is read; a connection that ends
// right after it still hands every one over, in order.
TEST_F(ClientTest, ABurstCutOffByTheConnectionsEndIsPublishedWholeAndInOrder) {
  WsServer server;
  ASSERT_TRUE(server.Start());
  auto c = startClient(table("burst", server.Url()));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return c->State() == driver::Connected; }, kWait));
  const int n = 2000;
  for (int i = 0; i < n; ++i) server.SendText(R"({"id": "c1", "t": )" + std::to_string(i) + "}");
  // The drop follows the last message at once, so the connection can end while points of the burst
  // are still waiting to be handed over.
  server.Drop();
  ASSERT_TRUE(app_.WaitPoints(n)) << app_.Points().size();
  auto points = app_.Points();
  // WaitPoints is content with n or more; the exact size excludes points published twice.
  ASSERT_EQ(points.size(), static_cast<size_t>(n));
  // ASSERT ends the test at the first point out of place, where EXPECT could report up to 2000.
  for (int i = 0; i < n; ++i) ASSERT_EQ(points[i].Fields.at(0).Value, core::Any(static_cast<double>(i))) << i;
}

TEST_F(ClientTest, ASelfSignedServerIsRefusedWithTheTlsError) {
  testsupport::TempDir certs;
  std::string key = certs.path() + "/key.pem", cert = certs.path() + "/cert.pem";
  // Makes a throwaway key and certificate with the openssl command, which therefore has to be on
  // the PATH. The certificate is its own issuer and is not in the trust store.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key + " -out " +
                    cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  WsServer server({.certFile = cert, .keyFile = key});
  ASSERT_TRUE(server.Start());
  startClient(table("tb1", server.Url()));
  EXPECT_TRUE(waitLog("第 1 次连接服务器失败, tls: "));
  // The client gave up during the TLS handshake, so the server never got as far as a WebSocket
  // connection.
  EXPECT_EQ(server.Connections(), 0);
}

// A refused certificate says why: an unknown issuer and a name mismatch read differently.
TEST_F(ClientTest, TlsRefusalsNameTheVerificationResult) {
  testsupport::TempDir certs;
  // Makes a self-signed certificate whose subjectAltName is san and returns the paths of the
  // certificate and its key.
  auto make = [&](const std::string& name, const std::string& san) {
    std::string key = certs.path() + "/" + name + ".key", cert = certs.path() + "/" + name + ".pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + name +
                      " -addext subjectAltName=" + san + " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return std::pair{cert, key};
  };
  // Each of the first two has one thing wrong: "unknown" names the right address but is missing
  // from the bundle, "elsewhere" is in the bundle but names 127.0.0.2. "right" has neither problem
  // and must connect.
  auto unknown = make("unknown", "IP:127.0.0.1");
  auto elsewhere = make("elsewhere", "IP:127.0.0.2");
  auto right = make("right", "IP:127.0.0.1");
  // Trusted besides the system store: only the last two.
  std::string bundle =
      certs.Write("bundle.pem", testsupport::ReadFile(elsewhere.first) + testsupport::ReadFile(right.first));
  driver::ClientOptions trusting;
  trusting.tlsCaFile = bundle;
  // Set before any client of this test starts, so that their first dial already uses the bundle;
  // the defaults are put back at the end.
  driver::SetClientOptions(trusting);

  struct Case {
    std::pair<std::string, std::string> cert;
    std::string id, line;
  };
  const Case cases[] = {
      {unknown, "unknown", "设备表=unknown,地址=wss://127.0.0.1"},
      {elsewhere, "elsewhere", "设备表=elsewhere,地址=wss://127.0.0.1"},
  };
  // Held by pointer so that the servers stay where they are when the vector grows, since clients
  // are already dialling the earlier ones.
  std::vector<std::unique_ptr<WsServer>> servers;
  for (const auto& c : cases) {
    servers.push_back(
        std::make_unique<WsServer>(testsupport::WsServerOptions{.certFile = c.cert.first, .keyFile = c.cert.second}));
    ASSERT_TRUE(servers.back()->Start());
    startClient(table(c.id, servers.back()->Url()));
  }
  EXPECT_TRUE(
      waitLog("第 1 次连接服务器失败, tls: certificate verify failed (SSL routines) (self-signed certificate)"));
  EXPECT_TRUE(waitLog("第 1 次连接服务器失败, tls: certificate verify failed (SSL routines) (IP address mismatch)"));
  WsServer good({.certFile = right.first, .keyFile = right.second});
  ASSERT_TRUE(good.Start());
  startClient(table("right", good.Url()));
  EXPECT_TRUE(good.WaitConnections(1, kWait)) << log();
  driver::SetClientOptions({});
}

// Builds one table of a start request. Only url and the scripts are quoted here; id is pasted in
// as it is and must need no escaping, and devices must already be JSON.
std::string tableJson(const std::string& id, const std::string& url, const std::string& parse = kJsonParse,
                      const std::string& devices = R"([{"id": "dev-1", "device": {"settings": {"customID": "c1"}}}])") {
  // Scripts contain quotes and line breaks, which would break the JSON if they were pasted in
  // without escaping.
  auto q = [](const std::string& s) {
    std::string out;
    core::json::AppendString(out, s);
    return out;
  };
  return R"({"id": ")" + id + R"(", "device": {"tags": [{"id": "t", "name": "t"}], "settings": {"address": )" + q(url) +
         R"(, "parseHandler": )" + q(parse) + R"(, "connectionHandler": )" + q(kQuietConnection) +
         R"(, "commandHandler": "function handler() {}"}}, "devices": )" + devices + "}";
}

core::Bytes bytes(const std::string& s) { return core::Bytes(s.begin(), s.end()); }

// Follows one driver through its life: a request that cannot be parsed, one without tables, one
// that mixes good and bad tables, then Stop and a late Start.
TEST_F(ClientTest, StartSkipsBadTablesAndServesTheRest) {
  driver::TcpClientDriver drv([] { return std::string("g1"); });
  core::Context ctx;
  // Finding the text at position 0 makes this a test for a prefix; what the parser adds after it
  // is left open.
  core::Error bad = drv.Start(ctx, app_, bytes("{not json"));
  EXPECT_EQ(bad.Message().rfind("解析驱动配置失败, ", 0), 0u) << bad.Message();
  EXPECT_FALSE(drv.Start(ctx, app_, bytes(R"({"tables": []})")));
  EXPECT_TRUE(waitLog("启动驱动: 该驱动未关联任何设备表"));
  EXPECT_EQ(drv.Run(ctx, app_, entity::Command{"tb", "dev-1", "sn", bytes(R"({"ops": []})")}).Err().Message(),
            "当前驱动未连接服务器");

  WsServer first, second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  // One table for each reason to be skipped: an address of spaces, a script without handler, no
  // devices. "dup" comes twice with different servers, and "good" stands between the two.
  std::string tables = tableJson("blank", "  ") + "," + tableJson("nohandler", first.Url(), "var x = 1;") + "," +
                       tableJson("empty", first.Url(), kJsonParse, "[]") + "," + tableJson("dup", first.Url()) + "," +
                       tableJson("good", first.Url()) + "," + tableJson("dup", second.Url());
  // The start succeeds as a whole although tables were skipped; what was wrong with them is only
  // in the log.
  ASSERT_FALSE(drv.Start(ctx, app_, bytes(R"({"tables": [)" + tables + "]}")));
  EXPECT_TRUE(waitLog("启动驱动: 设备表=blank. 设备表的配置不正确, 未定义服务器地址"));
  EXPECT_TRUE(waitLog("启动驱动: 设备表=nohandler. 创建客户端失败, 解析数据处理脚本失败: 未找到 handler 函数"));
  EXPECT_TRUE(waitLog("启动驱动: 设备表=empty. 设备表内没有设备"));
  EXPECT_TRUE(waitLog("启动驱动: 设备表=good. 客户端已创建"));
  EXPECT_TRUE(waitLog("启动驱动: 设备表=dup. 配置中设备表重复"));
  EXPECT_EQ(drv.Client("nohandler"), nullptr);
  EXPECT_EQ(drv.Client("empty"), nullptr);
  ASSERT_NE(drv.Client("dup"), nullptr);
  // The later of two entries with the same id wins, so the client points to the second server.
  EXPECT_EQ(drv.Client("dup")->Config().Config.Settings.Address, second.Url());
  // The earlier "dup" client is closed, not left running out of reach.
  ASSERT_TRUE(second.WaitConnections(1, kWait));
  // The only connection left on the first server is that of "good"; until the replaced client's
  // has gone there may be two.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return first.OpenConnections() == 1; }, kWait));

  // A run request for a table without client, then the stop that closes everything.
  EXPECT_EQ(drv.Run(ctx, app_, entity::Command{"nohandler", "dev-1", "sn", bytes(R"({"ops": []})")}).Err().Message(),
            "未找到设备对应的客户端连接");
  EXPECT_EQ(
      drv.Run(ctx, app_, entity::Command{"good", "dev-1", "sn", bytes("x")}).Err().Message().rfind("解析命令失败, ", 0),
      0u);
  EXPECT_FALSE(drv.Stop(ctx, app_));
  EXPECT_TRUE(waitLog("停止驱动: 所有客户端连接已关闭"));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return first.OpenConnections() + second.OpenConnections() == 0; }, kWait));
  EXPECT_EQ(drv.Client("good"), nullptr);

  // A start request still queued behind the stop sequence's Stop starts nothing.
  EXPECT_EQ(drv.Start(ctx, app_, bytes(R"({"tables": [)" + tableJson("late", first.Url()) + "]}")).Message(),
            "驱动已停止");
  EXPECT_EQ(drv.Client("late"), nullptr);
}

// Client options for one test, back to the defaults after it.
struct ScopedOptions {
  // Starts from the defaults, not from the options now in force, so a test states just what it
  // changes.
  explicit ScopedOptions(const std::function<void(driver::ClientOptions&)>& change) {
    driver::ClientOptions o;
    change(o);
    driver::SetClientOptions(o);
  }
  // As a destructor it also runs when a failed ASSERT leaves the test early, so the changed
  // options do not reach the next test.
  ~ScopedOptions() { driver::SetClientOptions({}); }
};

// A fault while a table hands its points over ends that table's connection, with its line;
// the table dials again, and a table on the same thread goes on. A message's points go in a
// job of the table's, or, when they fill the publish window, inside the read's completion,
// which is no job of the loop's.
TEST_F(ClientTest, AFaultWhileHandingPointsOverEndsThatConnectionOnly) {
  // One shared thread puts both tables on it for certain; otherwise the second table's survival
  // would show little.
  ScopedOptions scoped([](auto& o) { o.sharedThreads = 1; });
  for (int points : {1, driver::kPublishWindow + 6}) {
    SCOPED_TRACE(std::to_string(points) + " points a message");
    WsServer faulty, other;
    ASSERT_TRUE(faulty.Start());
    ASSERT_TRUE(other.Start());
    // An App for each round, so that the points of the first round cannot satisfy the wait in the
    // second.
    RecordingApp app;
    // Throws where the other tests return an error: a returned error is only logged for its point,
    // an exception has to end the connection. Only the value 1 does it, so the later message with
    // 2 gets through.
    app.fail = [](const entity::Point& p) -> core::Error {
      if (p.Table == "faulty" && p.Fields.at(0).Value == core::Any(1.0)) throw std::runtime_error("writer broke");
      return {};
    };
    Model m = table("faulty", faulty.Url());
    m.Config.Settings.ParseScript =
        "function handler(client, data) { var m = JSON.parse(data.toString()), r = [];"
        "  for (var i = 0; i < " +
        std::to_string(points) +
        "; i++)"
        "    r.push({id: m.id, time: 1700000000000, values: {t: m.t}});"
        "  return r; }";
    // Launched directly because the fixture's helper would hand the points to app_.
    auto first = WsClient::Launch(app, std::move(m), "g1");
    auto second = WsClient::Launch(app, table("other", other.Url()), "g1");
    for (auto* c : {&first, &second}) {
      ASSERT_FALSE((*c)->WaitCreated());
      ASSERT_FALSE((*c)->start());
    }
    ASSERT_TRUE(faulty.WaitConnections(1, kWait));
    ASSERT_TRUE(other.WaitConnections(1, kWait));
    faulty.SendText(R"({"id": "c1", "t": 1})");
    EXPECT_TRUE(waitLog("writer broke"));
    ASSERT_TRUE(faulty.WaitConnections(2, 10s)) << "the faulty table's connection did not end";
    EXPECT_TRUE(waitLog(
        R"("level":"ERROR","msg":"panic: 读取数据异常, writer broke","module":"WebSocket接收数据","table":"faulty")"))
        << log();
    other.SendText(R"({"id": "c1", "t": 3})");
    faulty.SendText(R"({"id": "c1", "t": 2})");
    // Both tables must have delivered: the other one past its neighbour's exception, the faulty
    // one over its new connection.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          std::set<std::string> from;
          for (const auto& p : app.Points()) from.insert(p.Table);
          return from == std::set<std::string>{"faulty", "other"};
        },
        kWait));
    // These clients are not in the fixture's list, so TearDown does not close them; it is done
    // here, while the App and the servers still exist.
    first->close();
    second->close();
  }
}

// Tables share a thread; a handler call that runs past the shared thread's limit moves its
// table to a thread of its own, where the same call then gets the whole script limit.
TEST_F(ClientTest, ACallPastTheSharedLimitMovesItsTableToAThreadOfItsOwn) {
  // The 300 ms call below lies between this limit and the script limit of 2 s: too long for the
  // shared thread, well within the limit on a thread of its own.
  ScopedOptions scoped([](auto& o) {
    o.sharedThreads = 1;
    o.sharedCallLimit = 100ms;
  });
  driver::TcpClientDriver drv([] { return std::string("g1"); });
  WsServer slow, fast;
  ASSERT_TRUE(slow.Start());
  ASSERT_TRUE(fast.Start());
  // Busy for as many milliseconds as the message says, then one point.
  const std::string busy = R"(function handler(client, data) {
    var ms = Number(data.toString()), end = Date.now() + ms;
    while (Date.now() < end) {}
    return [{"id": "c1", "time": 1700000000000, "values": {"t": ms}}];
  })";
  std::string tables = tableJson("slow", slow.Url(), busy) + "," + tableJson("fast", fast.Url());
  ASSERT_FALSE(drv.Start(core::Context(), app_, bytes(R"({"tables": [)" + tables + "]}")));
  ASSERT_TRUE(slow.WaitConnections(1, kWait));
  ASSERT_TRUE(fast.WaitConnections(1, kWait));
  EXPECT_FALSE(drv.Client("slow")->OwnThread());

  // This call is cut off and yields no point. The same text sent again after the move yields one,
  // so the two points awaited below are one from each table.
  slow.SendText("300");
  EXPECT_TRUE(waitLog("设备表=slow. 脚本调用超过共享线程的时间限制 100ms, 该设备表改在独立线程中运行")) << log();
  ASSERT_TRUE(slow.WaitConnections(2, kWait)) << log();  // connected again, from its own thread
  ASSERT_TRUE(testsupport::WaitUntil([&] { return drv.Client("slow")->State() == driver::Connected; }, kWait));
  EXPECT_TRUE(drv.Client("slow")->OwnThread());
  EXPECT_FALSE(drv.Client("fast")->OwnThread());
  slow.SendText("300");
  fast.SendText(R"({"id": "c1", "t": 7})");
  ASSERT_TRUE(app_.WaitPoints(2)) << log();
  std::set<std::string> from;
  for (const auto& p : app_.Points()) from.insert(p.Table);
  EXPECT_EQ(from, (std::set<std::string>{"slow", "fast"}));
  EXPECT_FALSE(drv.Stop(core::Context(), app_));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return slow.OpenConnections() + fast.OpenConnections() == 0; }, kWait));
}

// A thousand tables from one start request on the shared threads: each delivers while one
// table sleeps in every call and another loops in every call.
TEST_F(ClientTest, AThousandTablesKeepDeliveringBesideASleepingAndALoopingTable) {
  // Both ends of about a thousand connections live in this process, over 2000 descriptors. The
  // soft limit is raised to 4096 if it is lower, and the test is skipped where the hard limit
  // forbids that.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 4096) GTEST_SKIP() << "needs 4096 open files, the hard limit is " << files.rlim_max;
  if (files.rlim_cur < 4096) {
    files.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // A limit well above what a busy machine stretches an ordinary call to, well below the
  // sleeper's eight seconds.
  ScopedOptions scoped([](auto& o) {
    o.maxConcurrentDials = 256;
    o.sharedCallLimit = 500ms;
  });
  driver::TcpClientDriver drv([] { return std::string("g1"); });
  WsServer server, hostile;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(hostile.Start());
  constexpr int kTables = 1000;
  // The two badly behaved tables have a server to themselves, so that connection numbers 1 and 2
  // there are theirs and the count on the other server is that of the ordinary tables.
  std::string tables = tableJson("sleeper", hostile.Url(), "function handler(c, d) { apilib.SleepMill(8000); }") + "," +
                       tableJson("looper", hostile.Url(), "function handler(c, d) { for (;;) {} }");
  for (int i = 0; i < kTables; ++i) tables += "," + tableJson("t" + std::to_string(i), server.Url());
  ASSERT_FALSE(drv.Start(core::Context(), app_, bytes(R"({"tables": [)" + tables + "]}")));
  ASSERT_TRUE(server.WaitConnections(kTables, 30s));
  ASSERT_TRUE(hostile.WaitConnections(2, kWait));
  // Expected before any message has been sent to the table.
  EXPECT_TRUE(drv.Client("sleeper")->OwnThread());
  EXPECT_FALSE(drv.Client("t0")->OwnThread());

  // Each of the sleeper's calls sleeps to the 2 s script limit, six in a row (12 s); the
  // looper runs to its limit in every call: a table held up by either would miss the wait
  // below, which leaves a loaded machine some seconds of margin all the same.
  for (int i = 0; i < 6; ++i)
    for (int c = 1; c <= 2; ++c) hostile.SendText("go", c);
  // Connections are numbered in the order of arrival, not of the tables, so the check below goes
  // by each point's table and not by its value.
  for (int c = 1; c <= kTables; ++c) server.SendText(R"({"id": "c1", "t": )" + std::to_string(c) + "}", c);
  // The result is kept and not asserted at once, so that the tables that delivered nothing can be
  // listed with their log lines first.
  bool all = app_.WaitPoints(kTables, 9s);
  std::set<std::string> from;
  for (const auto& p : app_.Points()) from.insert(p.Table);
  for (int i = 0; i < kTables && !all; ++i)
    if (!from.count("t" + std::to_string(i)))
      ADD_FAILURE() << "t" << i << " delivered nothing; its lines:\n"
                    << ::testing::PrintToString(linesWith(log(), "设备表=t" + std::to_string(i) + "."));
  // The sleeping and the looping handler return no points, so the set has to consist of exactly
  // the thousand ordinary tables.
  EXPECT_EQ(from.size(), static_cast<size_t>(kTables));
  EXPECT_FALSE(drv.Stop(core::Context(), app_));
}

// Runs without the fixture and without a start: these requests are refused whatever the
// configuration, so the driver needs neither clients nor a function to construct it with.
TEST(TcpClientDriver, RefusesWhatItDoesNotSupport) {
  driver::TcpClientDriver drv(nullptr);
  RecordingApp app;
  core::Context ctx;
  EXPECT_EQ(drv.BatchRun(ctx, app, {}).Err().Message(), "不支持批量执行指令");
  EXPECT_EQ(drv.WriteTag(ctx, app, {}).Err().Message(), "不支持数据点写入");
  EXPECT_EQ(drv.Debug(ctx, app, {}).Err().Message(), "不支持 debug");
  EXPECT_EQ(drv.HttpProxy(ctx, app, "", {}, {}).Err().Message(), "不支持 http proxy 功能");
  auto schema = drv.Schema(ctx, app);
  ASSERT_TRUE(schema.Ok());
  EXPECT_EQ(*schema, driver::model::Schema());
}

}  // namespace

// The file has its own main because the script engine must be running before the first test; if it
// does not start, RunTests returns 1 without running any.
int main(int argc, char** argv) { return clienttest::RunTests(argc, argv); }

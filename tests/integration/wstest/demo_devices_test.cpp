// Runs the demo device server and checks the frames the demo's handler scripts rely on.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "process.h"
#include "script/crc.h"
#include "test_client.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using wstest::Client;

// Covers only the first n bytes, so a caller can leave out the two CRC bytes at the end of a
// frame; n must not exceed the length of the string.
uint16_t Crc16(const std::string& bytes, size_t n) {
  return script::CrcModbus::Checksum({reinterpret_cast<const uint8_t*>(bytes.data()), n});
}

// The CRC of a frame travels low byte first. Frames under three bytes are refused before the
// subtraction, which would wrap for an empty or one-byte string. The casts matter because char may
// be signed: a byte such as 0x9A would otherwise compare as a negative number.
bool CrcOk(const std::string& f) {
  if (f.size() < 3) return false;
  uint16_t crc = Crc16(f, f.size() - 2);
  return static_cast<uint8_t>(f[f.size() - 2]) == (crc & 0xFF) && static_cast<uint8_t>(f.back()) == (crc >> 8);
}

// Builds a complete frame by appending the CRC, low byte first as CrcOk expects it, so tests list
// only the unit, the function and the data.
std::string Modbus(std::initializer_list<uint8_t> bytes) {
  std::string f(bytes.begin(), bytes.end());
  uint16_t crc = Crc16(f, f.size());
  f.push_back(static_cast<char>(crc & 0xFF));
  f.push_back(static_cast<char>(crc >> 8));
  return f;
}

// Here r counts from the first register in the frame, not from the device's register 0. The values
// start after unit, function and byte count, high byte first: r = 3 reads bytes 9 and 10, and 0x02
// 0x8A gives 650. The frame must hold at least 5 + 2 * r bytes; nothing here checks that.
int Reg(const std::string& frame, int r) {
  return static_cast<uint8_t>(frame[3 + 2 * r]) << 8 | static_cast<uint8_t>(frame[4 + 2 * r]);
}

// Gives the first unquoted number after the key. A missing key or a quoted value gives nullopt, so
// testing the result for truth asks whether the field is there: a reading of 0.0 still counts as
// present.
std::optional<double> Number(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9.]+)"))) return std::nullopt;
  return std::stod(m[1]);
}

class DemoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = static_cast<uint16_t>(testsupport::FreePort());
    log_ = dir_.path() + "/out.log";
    ASSERT_TRUE(proc_.Start({WSD_DEMO_DEVICES, "--port", std::to_string(port_)}, {}, log_));
    // The process needs a moment before it listens; a client connecting earlier would be refused.
    ASSERT_TRUE(testsupport::WaitForPort(port_, 5s));
  }

  // Reads until a frame matches, skipping the periodic ones; a frame with an error when
  // none matched within n frames.
  template <class Pred>
  Client<>::Frame ReadUntil(Client<>& c, Pred pred, int n = 20) {
    // The bound is a number of frames, not a time; each Read has its own time limit. A failed read
    // ends the search at once, so callers see the real error.
    for (int i = 0; i < n; ++i) {
      auto f = c.Read();
      if (f.ec || pred(f)) return f;
    }
    return {beast::error::timeout, false, {}};
  }

  // Declared before proc_, so it is destroyed after it and the log's directory outlives the
  // process object.
  testsupport::TempDir dir_;
  testsupport::Process proc_;
  uint16_t port_ = 0;
  std::string log_;
};

TEST_F(DemoDevices, MetersReportEverySecondAndFollowCommands) {
  Client c;
  ASSERT_FALSE(c.Connect(port_, "/meter?token=x"));
  auto start = std::chrono::steady_clock::now();
  auto m1 = ReadUntil(c, [](auto& f) { return f.data.find("\"id\":\"meter-1\"") != std::string::npos; });
  // Read directly, without skipping: the meter-2 reading has to be the very next frame after that
  // of meter-1.
  auto m2 = c.Read();
  ASSERT_FALSE(m1.ec || m2.ec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_FALSE(m1.binary);
  EXPECT_NE(m2.data.find("\"id\":\"meter-2\""), std::string::npos) << m2.data;
  for (const auto& f : {m1.data, m2.data}) {
    auto v = Number(f, "voltage"), i = Number(f, "current"), p = Number(f, "power");
    ASSERT_TRUE(v && i && p && Number(f, "ts") && Number(f, "energy")) << f;
    EXPECT_GT(*v, 200);
    EXPECT_LT(*v, 260);
    EXPECT_GT(*i, 0);
    EXPECT_NEAR(*p, *v * *i, 0.06) << f;
    EXPECT_NE(f.find("\"relay\":\"on\""), std::string::npos) << f;
  }

  c.Write(R"({"id":"meter-1","set":"relay","value":"off"})");
  auto reply = ReadUntil(c, [](auto& f) { return f.data.find("\"reply\"") != std::string::npos; });
  EXPECT_EQ(reply.data, R"({"id":"meter-1","reply":"ok"})");
  // Frames arrive in order, so this reading was sent after the reply and must already show the
  // relay off.
  auto off = ReadUntil(c, [](auto& f) { return f.data.find("\"id\":\"meter-1\"") != std::string::npos; });
  EXPECT_EQ(Number(off.data, "current"), 0.0) << off.data;
  EXPECT_EQ(Number(off.data, "power"), 0.0) << off.data;
  EXPECT_NE(off.data.find("\"relay\":\"off\""), std::string::npos) << off.data;

  c.Write(R"({"id":"meter-9","set":"relay","value":"off"})");
  reply = ReadUntil(c, [](auto& f) { return f.data.find("\"reply\"") != std::string::npos; });
  EXPECT_EQ(reply.data, R"({"id":"meter-9","reply":"error","error":"unknown meter"})");

  // The readings are JSON and contain a brace, which is how the plain text answer is told from
  // them.
  c.Write("ping");
  EXPECT_EQ(ReadUntil(c, [](auto& f) { return f.data.find('{') == std::string::npos; }).data, "pong");
}

TEST_F(DemoDevices, BoilerSendsModbusFramesAndTakesRegisterWrites) {
  Client c;
  ASSERT_FALSE(c.Connect(port_, "/boiler"));
  auto f = c.Read();
  ASSERT_FALSE(f.ec);
  ASSERT_TRUE(f.binary);
  // 3 header bytes, 5 registers of 2 bytes and 2 CRC bytes make 15.
  ASSERT_EQ(f.data.size(), 15u);
  EXPECT_TRUE(CrcOk(f.data));
  EXPECT_EQ(f.data[0], 1);
  EXPECT_EQ(f.data[1], 3);
  EXPECT_EQ(f.data[2], 10);
  EXPECT_GT(Reg(f.data, 0), 150);  // °C x 10
  EXPECT_LT(Reg(f.data, 0), 1000);
  EXPECT_GT(Reg(f.data, 1), 100);  // bar x 100
  EXPECT_LT(Reg(f.data, 1), 250);
  // Only bit 1 is checked; the other bits of this register may have any value.
  EXPECT_EQ(Reg(f.data, 2) & 2, 2);  // heating enabled
  EXPECT_EQ(Reg(f.data, 3), 650);
  EXPECT_EQ(Reg(f.data, 4), 1);
  auto u2 = c.Read();
  ASSERT_EQ(u2.data.size(), 15u);
  EXPECT_EQ(u2.data[0], 2);
  EXPECT_TRUE(CrcOk(u2.data));

  // Function 6 writes one register, here register 3 of unit 2: 0x0226 is 550, in tenths of a
  // degree.
  const auto write = Modbus({2, 0x06, 0, 3, 0x02, 0x26});  // setpoint 55.0 °C
  c.Write(write, true);
  // Periodic reports are 15 bytes and the echo is 8, so the length alone picks out the answer.
  auto echo = ReadUntil(c, [](auto& f) { return f.data.size() != 15; });
  EXPECT_EQ(echo.data, write);
  auto next = ReadUntil(c, [](auto& f) { return f.data.size() == 15 && f.data[0] == 2; });
  EXPECT_EQ(Reg(next.data, 3), 550);

  c.Write(Modbus({1, 0x06, 0, 3, 0x03, 0x84}), true);  // 90.0 °C: out of range
  auto refused = ReadUntil(c, [](auto& f) { return f.data.size() != 15; });
  // A Modbus refusal repeats the function code with its top bit set, 0x06 becoming 0x86, then
  // gives exception code 3, illegal data value.
  EXPECT_EQ(refused.data, Modbus({1, 0x86, 0x03}));

  auto bad = Modbus({1, 0x06, 0, 3, 0x02, 0x58});
  // XOR with a non-zero value always changes the byte, so the CRC cannot match.
  bad.back() ^= 0x55;
  c.Write(bad, true);  // not answered
  // A valid read of two registers follows. Its answer is 3 + 4 + 2 = 9 bytes, while an answer to
  // the bad frame would come first and be 8 bytes as an echo or 5 as a refusal.
  c.Write(Modbus({1, 0x03, 0, 3, 0, 2}), true);
  auto read = ReadUntil(c, [](auto& f) { return f.data.size() != 15; });
  ASSERT_EQ(read.data.size(), 9u) << "the bad frame was answered";
  EXPECT_TRUE(CrcOk(read.data));
  EXPECT_EQ(Reg(read.data, 0), 650);  // register 3: the bad write changed nothing
  EXPECT_EQ(Reg(read.data, 1), 1);

  c.Write("ping");
  EXPECT_EQ(ReadUntil(c, [](auto& f) { return !f.binary; }).data, "pong");
}

TEST_F(DemoDevices, TerminationClosesConnectionsAndExitsZero) {
  Client c;
  ASSERT_FALSE(c.Connect(port_, "/meter"));
  ASSERT_FALSE(c.Read().ec);
  proc_.Signal(SIGTERM);
  // The predicate never matches, so this reads past readings already under way until the close
  // arrives as an error.
  auto f = ReadUntil(c, [](auto&) { return false; });
  EXPECT_EQ(f.ec, websocket::error::closed);
  EXPECT_EQ(c.ws().reason().code, websocket::close_code::going_away);
  EXPECT_EQ(proc_.Wait(3s), 0);

  Client refused;
  EXPECT_TRUE(refused.Connect(port_, "/meter"));
}

TEST(DemoDevicesPath, UnknownPathIsRefused) {
  testsupport::Process proc;
  auto port = static_cast<uint16_t>(testsupport::FreePort());
  ASSERT_TRUE(proc.Start({WSD_DEMO_DEVICES, "--port", std::to_string(port)}));
  ASSERT_TRUE(testsupport::WaitForPort(port, 5s));
  Client c;
  websocket::response_type res;
  EXPECT_EQ(c.Connect(port, "/nothing", {}, &res), websocket::error::upgrade_declined);
  EXPECT_EQ(res.result_int(), 404);
}

}  // namespace

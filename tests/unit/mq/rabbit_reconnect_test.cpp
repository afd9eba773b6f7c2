// The RabbitMQ adapter's way back after a loss, and its book of publishes waiting for
// their confirms.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mq/rabbit/confirms.h"
#include "mq/rabbit/reconnect.h"

namespace {

using namespace std::chrono_literals;
using mq::HostPort;

std::vector<HostPort> nodes(int n) {
  std::vector<HostPort> out;
  for (int i = 0; i < n; ++i) out.push_back({"n" + std::to_string(i), 5672});
  return out;
}

// Each attempt is recorded with the wait before it; nodes in `down` refuse the first
// `refusals` attempts they get, then answer.
TEST(RabbitReconnect, NextNodeAtOnceAndAWaitOnlyAfterAWholeRound) {
  struct Case {
    const char* name;
    int nodes;
    size_t lost;                       // the node the connection was on
    std::set<size_t> down;             // nodes that refuse...
    int refusals;                      // ...this many times each
    std::vector<std::string> dialled;  // node and the wait before it, "n1+0"
  };
  const Case cases[] = {
      {"the next node answers", 3, 0, {}, 0, {"n1+0"}},
      {"the last node of the list wraps to the first", 3, 2, {}, 0, {"n0+0"}},
      {"the others refuse: the lost node again after a wait", 3, 0, {1, 2}, 1, {"n1+0", "n2+0", "n0+250"}},
      {"every node down for a round", 3, 1, {0, 1, 2}, 1, {"n2+0", "n0+0", "n1+250", "n2+0"}},
      {"every node down for two rounds", 2, 0, {0, 1}, 2, {"n1+0", "n0+250", "n1+0", "n0+500", "n1+0"}},
      {"one node: a growing wait before each dial", 1, 0, {0}, 3, {"n0+250", "n0+500", "n0+1000", "n0+1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mq::Redial hosts(nodes(c.nodes), false, 0ms, [] { return 0.0; });
    for (size_t i = 0; i < c.lost; ++i) hosts.Failed();
    hosts.Connected();
    std::vector<int> refused(c.nodes, 0);
    std::vector<std::string> dialled;
    std::chrono::milliseconds waited{0};
    mq::rabbit::ReconnectSteps steps;
    steps.pause = [&](std::chrono::milliseconds wait) {
      waited = wait;
      return true;
    };
    steps.attempt = [&] {
      const size_t i = hosts.Index();
      dialled.push_back(hosts.Node().host + "+" + std::to_string(waited.count()));
      return !(c.down.count(i) && refused[i]++ < c.refusals);
    };
    ASSERT_TRUE(mq::rabbit::Reconnect(hosts, steps));
    EXPECT_EQ(dialled, c.dialled);
    EXPECT_EQ(hosts.Node().host, dialled.back().substr(0, dialled.back().find('+')));
  }
}

TEST(RabbitReconnect, ACloseEndsTheDialling) {
  mq::Redial hosts(nodes(2), false, 0ms, [] { return 0.5; });
  int attempts = 0, pauses = 0;
  mq::rabbit::ReconnectSteps steps;
  steps.pause = [&](std::chrono::milliseconds) { return ++pauses < 4; };
  steps.attempt = [&] {
    ++attempts;
    return false;
  };
  EXPECT_FALSE(mq::rabbit::Reconnect(hosts, steps));
  EXPECT_EQ(attempts, 3);  // no dial after the close
}

// Outcomes by tag: what each publish heard, or nothing yet.
struct Book {
  mq::rabbit::Confirms confirms;
  std::vector<std::string> heard;
  void send(int n) {
    for (int i = 0; i < n; ++i) {
      const size_t slot = heard.size();
      heard.push_back("");
      mq::rabbit::Outcome o;
      o.done = [this, slot](core::Error err) { heard[slot] = err ? err.Message() : "ok"; };
      confirms.Sent(std::move(o));
    }
  }
};

TEST(RabbitConfirms, EachPublishHearsItsOwnConfirmOnce) {
  Book b;
  b.send(5);
  b.confirms.Settle(2, false, {});                            // out of order
  b.confirms.Settle(2, false, core::Error::New("repeated"));  // a repeat is ignored
  EXPECT_EQ(b.heard, (std::vector<std::string>{"", "ok", "", "", ""}));
  b.confirms.Settle(3, true, core::Error::New("nack"));  // 1 and 3; 2 was settled
  EXPECT_EQ(b.heard, (std::vector<std::string>{"nack", "ok", "nack", "", ""}));
  b.confirms.Settle(9, false, {});  // an unknown tag
  b.confirms.Settle(5, false, {});
  EXPECT_FALSE(b.confirms.Empty());
  b.confirms.FailAll(core::Error::New("lost"));
  EXPECT_EQ(b.heard, (std::vector<std::string>{"nack", "ok", "nack", "lost", "ok"}));
  EXPECT_TRUE(b.confirms.Empty());

  // A reopened channel counts from 1 again; multiple with tag 0 settles everything.
  b.confirms.Restart();
  b.send(3);
  b.confirms.Settle(1, false, {});
  b.confirms.Settle(0, true, {});
  EXPECT_EQ(b.heard, (std::vector<std::string>{"nack", "ok", "nack", "lost", "ok", "ok", "ok", "ok"}));
  EXPECT_TRUE(b.confirms.Empty());
}

}  // namespace

#include "mq/redial.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

Redial noJitter(std::vector<HostPort> hosts, bool preferFirst = false) {
  return Redial(std::move(hosts), preferFirst, 10s, [] { return 0.0; });
}

// Each step: the node fails, then the wait and the node dialled next.
struct Step {
  ms wait;
  const char* next;
};

void walk(Redial& r, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(r.Failed(), steps[i].wait) << "step " << i;
    EXPECT_EQ(r.Node().host, steps[i].next) << "step " << i;
  }
}

TEST(Redial, OneNodeWaitsLongerEachTimeUpToTheCapAndStartsOverOnAConnection) {
  Redial r = noJitter({{"a", 1}});
  walk(r, {{250ms, "a"}, {500ms, "a"}, {1000ms, "a"}, {1000ms, "a"}});
  r.Connected();
  walk(r, {{250ms, "a"}});
}

TEST(Redial, AFallBackIsDialledAtOnceAndOnlyAFailedRoundWaits) {
  Redial r = noJitter({{"primary", 1}, {"fallback", 2}}, true);
  r.Connected();
  walk(r, {{0ms, "fallback"},     // the primary is lost: the fall-back at once
           {250ms, "primary"},    // the fall-back refuses too: a round failed, wait
           {0ms, "fallback"},     // the primary still refuses
           {500ms, "primary"}});  // and the wait grows with each failed round
  walk(r, {{0ms, "fallback"}});
  auto t0 = Redial::Clock::now();
  r.Connected(t0);  // on the fall-back
  EXPECT_FALSE(r.OnPrimary());
  EXPECT_FALSE(r.PrimaryDue(t0 + 9s));
  EXPECT_TRUE(r.PrimaryDue(t0 + 10s));
  r.Probed(t0 + 10s);
  EXPECT_FALSE(r.PrimaryDue(t0 + 19s));
  // Losing the fall-back goes back to the primary at once, with the waits started over.
  walk(r, {{0ms, "primary"}, {250ms, "primary"}});
}

TEST(Redial, APrimaryThatAnswersAProbeIsDialledNext) {
  Redial r = noJitter({{"primary", 1}, {"fallback", 2}}, true);
  walk(r, {{0ms, "fallback"}});
  r.Connected();
  r.MoveToPrimary();
  EXPECT_TRUE(r.OnPrimary());
  EXPECT_EQ(r.Node().host, "primary");
  EXPECT_FALSE(r.PrimaryDue(Redial::Clock::now() + 1h));
}

}  // namespace
}  // namespace mq

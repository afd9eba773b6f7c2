#include "mq/hosts.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

TEST(ParseHosts, ReadsEntriesAndRefusesBadOnes) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<HostPort> want;  // empty: an error
  };
  const Case cases[] = {
      {{}, {{"fallback", 5672}}},
      {{"a", "b:5673"}, {{"a", 5672}, {"b", 5673}}},
      {{"[::1]", "[::1]:1883"}, {{"::1", 5672}, {"::1", 1883}}},
      {{"a:"}, {}},
      {{":5672"}, {}},
      {{"a:x"}, {}},
      {{"a:0"}, {}},
      {{"a:65536"}, {}},
      {{"::1"}, {}},
      {{"[::1"}, {}},
      {{"[::1]x"}, {}},
      {{"a", ""}, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseHosts(c.entries, "fallback", 5672);
    std::string label = c.entries.empty() ? "(none)" : c.entries.back();
    if (c.want.empty()) {
      EXPECT_FALSE(got) << label;
    } else {
      ASSERT_TRUE(got) << label << ": " << got.Err().Message();
      EXPECT_EQ(*got, c.want) << label;
    }
  }
  // The single host setting is taken as it is: a bare IPv6 address there needs no brackets.
  auto single = ParseHosts({}, "::1", 1883);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (std::vector<HostPort>{{"::1", 1883}}));
  EXPECT_EQ((HostPort{"::1", 1883}.String()), "[::1]:1883");
  EXPECT_EQ((HostPort{"a", 1883}.String()), "a:1883");
}

TEST(HostList, WalksTheNodesAndWaitsOnlyAfterAWholeRound) {
  HostList list({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_EQ(list.Current().host, "a");
  EXPECT_FALSE(list.Failed());  // b next, at once
  EXPECT_FALSE(list.Failed());  // c next, at once
  EXPECT_TRUE(list.Failed());   // all three refused: wait, then a again
  EXPECT_EQ(list.Current().host, "a");
  EXPECT_FALSE(list.Failed());
  list.Connected();  // b answers
  EXPECT_EQ(list.Current().host, "b");
  EXPECT_FALSE(list.Failed());  // b lost: c at once
  EXPECT_EQ(list.Current().host, "c");
  EXPECT_FALSE(list.PrimaryDue(HostList::Clock::now() + std::chrono::hours(1)));  // no primary preferred

  HostList one({{"a", 1}});
  EXPECT_TRUE(one.Failed());
  EXPECT_EQ(one.Current().host, "a");
}

TEST(HostList, GoesBackToThePrimaryOnlyWhenItsProbeIsDue) {
  using namespace std::chrono_literals;
  auto t0 = HostList::Clock::now();
  HostList list({{"primary", 1}, {"fallback", 2}}, true, 10s);
  list.Connected(t0);
  EXPECT_FALSE(list.PrimaryDue(t0 + 1h));  // on the primary
  EXPECT_FALSE(list.Failed());             // primary lost: the fall-back at once
  list.Connected(t0 + 1s);
  EXPECT_FALSE(list.PrimaryDue(t0 + 5s));
  EXPECT_TRUE(list.PrimaryDue(t0 + 11s));
  list.Probed(t0 + 11s);  // the primary did not answer
  EXPECT_FALSE(list.PrimaryDue(t0 + 12s));
  EXPECT_TRUE(list.PrimaryDue(t0 + 21s));
  list.MoveToPrimary();
  EXPECT_TRUE(list.OnPreferred());
  // Both down: a round ends on the primary, so the wait is followed by the primary first.
  EXPECT_FALSE(list.Failed());
  EXPECT_TRUE(list.Failed());
  EXPECT_EQ(list.Current().host, "primary");
}

}  // namespace
}  // namespace mq

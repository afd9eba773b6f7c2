/*
 * Exercises the values, cancellation and deadlines of core::Context through chains derived from a
 * root. Each derivation gives a new context beside its parent, so the tests act on one and then
 * look at both. Cancellation and deadlines travel from parent to child and not back, and cancel
 * functions are still called after the parent has ended the child.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

const core::ContextKey<std::string> kName{"name"};
const core::ContextKey<int> kCount{"count"};

TEST(Context, ValuesAreTypedAndDerivingLeavesTheParent) {
  core::Context root;
  core::Context a = root.WithValue(kName, std::string("a"));
  // The context between the two WithValue calls is a temporary, so b must keep alive whatever it
  // still needs from it.
  core::Context b = a.WithValue(kName, std::string("b")).WithValue(kCount, 3);
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(*b.Value(kCount), 3);
  EXPECT_EQ(a.Value(kCount), nullptr);
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = core::WithCancel(core::Background());
  auto [child, cancelChild] = core::WithCancel(parent.WithValue(kCount, 1));
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [other, cancelOther] = core::WithCancel(parent);
  cancelParent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err().Is(core::ErrCanceled()));
  // A child of a cancelled parent starts cancelled.
  auto [late, cancelLate] = core::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancelOther();
  cancelLate();
}

TEST(Context, DeadlineNeverLaterThanParentAndWaitWakesOnCancel) {
  auto [outer, c1] = core::WithTimeout(core::Background(), std::chrono::milliseconds(20));
  auto [inner, c2] = core::WithTimeout(outer, std::chrono::hours(1));
  // Asked for an hour, inner is held to outer's 20 ms, so the wait below ends by expiry long
  // before its five seconds.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  EXPECT_TRUE(inner.WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(inner.Err().Is(core::ErrDeadlineExceeded()));

  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::thread t([cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  t.join();
  c1();
  c2();
}

}  // namespace

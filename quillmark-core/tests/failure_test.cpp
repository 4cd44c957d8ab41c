// The failure hook slot: what taking and setting leave in it. Failures that
// end the process are exercised in the crash reporter's child-process tests.
#include "quillmark/core/failure.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillmark {
namespace {

bool is_default(const FailureHook& hook) {
  const auto* target = hook.target<void (*)(const FailureRecord&)>();
  return target != nullptr && *target == &default_failure_hook;
}

class FailureHookSlot : public ::testing::Test {
 protected:
  void TearDown() override { set_failure_hook(default_failure_hook); }
};

TEST_F(FailureHookSlot, StartsWithTheDefaultHook) { EXPECT_TRUE(is_default(take_failure_hook())); }

TEST_F(FailureHookSlot, TakeReturnsTheHookInPlaceAndLeavesTheDefault) {
  auto calls = std::make_shared<int>(0);
  set_failure_hook([calls](const FailureRecord&) { ++*calls; });
  FailureHook taken = take_failure_hook();
  ASSERT_TRUE(taken);
  taken(FailureRecord{"message", std::nullopt});
  EXPECT_EQ(*calls, 1);
  EXPECT_TRUE(is_default(take_failure_hook()));
}

TEST_F(FailureHookSlot, SetDestroysTheReplacedHook) {
  auto owned = std::make_shared<int>(0);
  set_failure_hook([owned](const FailureRecord&) {});
  EXPECT_EQ(owned.use_count(), 2);
  set_failure_hook([](const FailureRecord&) {});
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_FALSE(is_default(take_failure_hook()));
}

}  // namespace
}  // namespace quillmark

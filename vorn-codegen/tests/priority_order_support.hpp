#pragma once
// Test support for the scheduler's priority orders, each written as a
// choose() function that returns which entry goes first and which rule
// decided (greedy queue, repair, critical tile).

#include <gtest/gtest.h>

namespace vorn::codegen::test_support {

// `first` goes before `other` because of `reason`; asked the other way
// round, the same rule decides against it. (choose is found by argument-
// dependent lookup beside the entry type.)
template <typename Entry, typename Reason>
void expect_chosen_first(const Entry& first, const Entry& other, Reason reason) {
    const auto forward = choose(first, other);
    EXPECT_TRUE(forward.first_wins);
    EXPECT_EQ(forward.reason, reason);
    const auto backward = choose(other, first);
    EXPECT_FALSE(backward.first_wins);
    EXPECT_EQ(backward.reason, reason);
}

}  // namespace vorn::codegen::test_support

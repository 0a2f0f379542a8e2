// Grouping by signature: equal lists share a group, numbered by first member.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "exchange/signature_groups.hpp"

namespace vorn::codegen::detail {
namespace {

// Each case feeds its signatures to a fresh pool, opening each one with start() and filling it
// with add(), then expects one group number per signature. Numbers follow the order of first
// appearance, not sorted order: in the second case {9}, {3}, {5, 1} get 0, 1, 2.
TEST(SignaturePoolTest, EqualSignaturesShareTheGroupOfTheirFirstMember) {
    using Signatures = std::vector<std::vector<std::uint32_t>>;
    const struct {
        std::string_view name;
        Signatures signatures;
        std::vector<std::uint32_t> numbers;
    } cases[] = {
        {"none", {}, {}},
        {"all distinct, numbered in order though sorted otherwise", {{9}, {3}, {5, 1}}, {0, 1, 2}},
        {"repeats take the first member's number", {{7, 1}, {2}, {7, 1}, {2}, {4}, {7, 1}}, {0, 1, 0, 1, 2, 0}},
        {"a prefix is another signature", {{1, 2, 3}, {1, 2}, {1, 2, 3, 0}, {1, 2}}, {0, 1, 2, 1}},
        {"empty signatures are equal", {{}, {0}, {}}, {0, 1, 0}},
        // Many equal signatures are grouped by sorting rather than pairwise.
        {"many alike",
         {{4, 4}, {5}, {4, 4}, {4, 4}, {5}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}, {5}, {4, 4}, {4}},
         {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
    };
    for (const auto& c : cases) {
        SignaturePool pool;
        for (const std::vector<std::uint32_t>& signature : c.signatures) {
            // start() opens a new signature even when no add() follows, so an empty list still
            // counts as a member, as the "empty signatures are equal" case shows.
            pool.start();
            for (const std::uint32_t value : signature) {
                pool.add(value);
            }
        }
        EXPECT_EQ(pool.size(), c.signatures.size()) << c.name;
        EXPECT_EQ(pool.group_numbers(), c.numbers) << c.name;
    }
}

TEST(SignaturePoolTest, SortingTheTailOfASignatureMakesOrderIrrelevantThere) {
    SignaturePool pool;
    for (const std::vector<std::uint32_t>& destinations :
         {std::vector<std::uint32_t>{5, 3, 9}, std::vector<std::uint32_t>{9, 5, 3}, std::vector<std::uint32_t>{3, 9}}) {
        pool.start();
        pool.add(9);  // kept in front, not sorted
        for (const std::uint32_t tile : destinations) {
            pool.add(tile);
        }
        // Sorting from index 1 turns both 9,5,3,9 and 9,9,5,3 into 9,3,5,9, so they share group 0;
        // 9,3,9 is shorter and gets group 1.
        pool.sort_current_from(1);
    }
    EXPECT_EQ(pool.group_numbers(), (std::vector<std::uint32_t>{0, 0, 1}));
}

}  // namespace
}  // namespace vorn::codegen::detail

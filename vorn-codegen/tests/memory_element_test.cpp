/*
 * Checks how exchange memory addresses map to memory elements, and how spans of 4-byte words
 * become element lists and sharing tests. The cases fix a lower region below 0x80000 of 32
 * elements, each 0x4000 bytes, and an upper region from 0x80000 up made of 0x8000-byte elements.
 * Elements order by region before index. The span functions take a start address and a word count
 * and saturate the end at 0xFFFFFFFF. They are checked on fixed examples and against brute-force
 * work on span_elements lists, so span_elements is the reference that the range-based functions
 * must agree with.
 */
#include "vorn/codegen/exchange/memory_element.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::codegen {

// Readable failure output; internal linkage, found by argument lookup.
static void PrintTo(const ExchangeMemoryElement& element, std::ostream* out) {
    *out << (element.upper_region ? "upper " : "lower ") << element.element_index;
}

namespace {

// Shorthands for the two regions; the braces fill upper_region first, then element_index.
constexpr ExchangeMemoryElement lower(std::uint32_t index) { return {false, index}; }
constexpr ExchangeMemoryElement upper(std::uint32_t index) { return {true, index}; }

// Each pair of cases straddles a boundary: the last byte of one element, then the first byte of
// the next. 0xFFFFFFFF lands in upper((0xFFFFFFFF - 0x80000) / 0x8000) = upper(0x1FFEF), the last
// element of memory.
TEST(ExchangeMemoryElementTest, MapsAddressesToElements) {
    const struct {
        std::uint32_t address;
        ExchangeMemoryElement element;
    } cases[] = {
        {0x0, lower(0)},     {0x3FFF, lower(0)},  {0x4000, lower(1)},  {0x7FFFF, lower(31)},
        {0x80000, upper(0)}, {0x87FFF, upper(0)}, {0x88000, upper(1)}, {0xFFFFFFFF, upper(0x1FFEF)},
    };
    for (const auto& c : cases) {
        // One loop covers all cases, so the trace names the failing address in hex.
        SCOPED_TRACE(fmt::format("address {:#x}", c.address));
        EXPECT_EQ(ExchangeMemoryElement::of(c.address), c.element);
    }
}

// Ordering compares the region first and the index second; equality needs both fields to match.
TEST(ExchangeMemoryElementTest, OrdersByRegionThenIndex) {
    EXPECT_LT(lower(31), upper(0));
    EXPECT_LT(lower(100), upper(0));  // region first, whatever the index
    EXPECT_LT(upper(0), upper(1));
    EXPECT_EQ(upper(3), upper(3));
    EXPECT_NE(lower(3), upper(3));
}

// A span covers 4 * words bytes from start, and its elements are those holding its first through
// last byte, in ascending order. For {0x4000, 0x2001} the span ends at 0x4000 + 0x8004 = 0xC004,
// so its last byte, 0xC003, falls in lower(3). A word count of zero gives no elements.
TEST(SpanElementsTest, ListsEveryElementTheSpanTouches) {
    const struct {
        std::uint32_t start;
        std::uint32_t words;
        std::vector<ExchangeMemoryElement> elements;
    } cases[] = {
        {0x0, 1, {lower(0)}},
        {0x3FFC, 1, {lower(0)}},
        {0x3FFC, 2, {lower(0), lower(1)}},
        {0x7FFFC, 2, {lower(31), upper(0)}},  // across the region border
        {0x4000, 0x2000, {lower(1), lower(2)}},
        {0x4000, 0x2001, {lower(1), lower(2), lower(3)}},
        {0x87FF8, 4, {upper(0), upper(1)}},
        {0x100, 0, {}},
        // The end saturates at 0xFFFFFFFF: the span still ends in the last element.
        {0xFFFFFFF0, 8, {upper(0x1FFEF)}},
        // Start 0xFFFFFFFF is not below the saturated end: no elements.
        {0xFFFFFFFF, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("start {:#x} words {}", c.start, c.words));
        EXPECT_EQ(span_elements(c.start, c.words), c.elements);
    }
}

// saturating_span_end returns start + 4 * words clamped to 0xFFFFFFFF, whether the product or the
// sum overflows; an exact 0xFFFFFFFF is not treated as overflow.
TEST(SpanElementsTest, WordCountsBeyondThe32BitRangeSaturate) {
    EXPECT_EQ(saturating_span_end(0, 0x3FFFFFFF), 0xFFFFFFFC);
    EXPECT_EQ(saturating_span_end(0, 0x40000000), 0xFFFFFFFF);  // 4 * words does not fit
    EXPECT_EQ(saturating_span_end(4, 0x3FFFFFFF), 0xFFFFFFFF);  // the sum does not fit
    EXPECT_EQ(saturating_span_end(3, 0x3FFFFFFF), 0xFFFFFFFF);  // exactly 2^32 - 1
    EXPECT_EQ(saturating_span_end(0xFFFFFFFC, 1), 0xFFFFFFFF);  // would end at 2^32

    // Saturation lets a span from 0 cover all of memory: 32 lower elements plus 0xFFF80000 /
    // 0x8000 = 0x1FFF0 upper ones, all in ascending order.
    const std::vector<ExchangeMemoryElement> all = span_elements(0, 0xFFFFFFFF);
    ASSERT_EQ(all.size(), 32U + 0x1FFF0U);
    EXPECT_EQ(all.front(), lower(0));
    EXPECT_EQ(all[31], lower(31));
    EXPECT_EQ(all[32], upper(0));
    EXPECT_EQ(all.back(), upper(0x1FFEF));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

// Sharing is decided per element, not per byte, and a zero-word span shares nothing, even with a
// span at the same address.
TEST(SpansShareEffectiveMemoryElementTest, Examples) {
    EXPECT_FALSE(spans_share_effective_memory_element(0x0, 1, 0x4000, 1));
    EXPECT_TRUE(spans_share_effective_memory_element(0x0, 1, 0x100, 1));      // disjoint bytes, one element
    EXPECT_TRUE(spans_share_effective_memory_element(0x3FFC, 2, 0x4000, 1));  // the first spills over
    EXPECT_TRUE(spans_share_effective_memory_element(0x7FFFC, 2, 0x80000, 1));
    // One word at 0x7FFFC stays inside lower(31), so it misses upper(0).
    EXPECT_FALSE(spans_share_effective_memory_element(0x7FFFC, 1, 0x80000, 1));
    EXPECT_FALSE(spans_share_effective_memory_element(0x100, 0, 0x100, 4));  // an empty span has no element
    EXPECT_FALSE(spans_share_effective_memory_element(0x100, 4, 0x100, 0));
}

// The sharing test works on element ranges; it must agree with intersecting
// the element lists, including around region borders and saturated ends.
TEST(SpansShareEffectiveMemoryElementTest, AgreesWithIntersectingTheElementLists) {
    // Each span carries its element list as the reference answer for the pairwise check.
    struct Span {
        std::uint32_t start;
        std::uint32_t words;
        std::vector<ExchangeMemoryElement> elements;
    };
    std::vector<Span> spans;
    // Starts sit just before, on and just after element and region borders, and near the top of
    // memory where ends saturate; 0x1000 words fill exactly one lower element.
    for (const std::uint32_t start : {0x0U, 0x3FFCU, 0x4000U, 0x7C000U, 0x7FFFCU, 0x80000U, 0x87FFCU, 0x88000U,
                                      0x90004U, 0xFFFF7FF8U, 0xFFFFFFF0U, 0xFFFFFFFCU}) {
        for (const std::uint32_t words : {0U, 1U, 2U, 0x1000U, 0x1001U, 0x2001U}) {
            spans.push_back({start, words, span_elements(start, words)});
        }
    }
    // Saturated spans near the top of memory, where the element lists stay short.
    for (const std::uint32_t start : {0xFFFF0000U, 0xFFFF7FF8U, 0xFFFFFFF0U}) {
        // 4 * 0x40000000 is 2^32, so these spans always saturate to 0xFFFFFFFF; high starts keep
        // each list to a few upper elements.
        spans.push_back({start, 0x40000000U, span_elements(start, 0x40000000U)});
    }
    // Every ordered pair is tried, each span with itself included, so symmetric and empty-span
    // cases are covered.
    for (const Span& a : spans) {
        for (const Span& b : spans) {
            std::vector<ExchangeMemoryElement> common;
            // set_intersection needs sorted inputs, which span_elements lists are, as the
            // is_sorted check above shows for the whole of memory.
            std::set_intersection(a.elements.begin(), a.elements.end(), b.elements.begin(), b.elements.end(),
                                  std::back_inserter(common));
            SCOPED_TRACE(fmt::format("({:#x}, {}) and ({:#x}, {})", a.start, a.words, b.start, b.words));
            EXPECT_EQ(spans_share_effective_memory_element(a.start, a.words, b.start, b.words), !common.empty());
        }
    }
}

// span_meets_elements must report whether any element of the span is in the set; the expected
// value searches for the span's elements in the set one at a time.
TEST(SpanMeetsElementsTest, AgreesWithSearchingTheSpansElements) {
    // Element sets: empty, one lower element, scattered lower and upper ones.
    const std::vector<std::vector<ExchangeMemoryElement>> sets = {
        {}, {lower(1)}, {lower(0), lower(2), upper(0)}, {lower(31), upper(1), upper(3)}};
    for (const std::uint32_t start : {0x0U, 0x3FFCU, 0x4000U, 0x7FFFCU, 0x80000U, 0x87FFCU, 0x88000U, 0x90004U}) {
        for (const std::uint32_t words : {0U, 1U, 2U, 0x1000U, 0x1001U, 0x2001U}) {
            const std::vector<ExchangeMemoryElement> span = span_elements(start, words);
            for (const auto& set : sets) {
                // binary_search is valid because each set above is written in ascending order:
                // lower before upper, with indices rising.
                const bool expected = std::any_of(span.begin(), span.end(), [&](const ExchangeMemoryElement& e) {
                    return std::binary_search(set.begin(), set.end(), e);
                });
                SCOPED_TRACE(fmt::format("({:#x}, {}) against {} elements", start, words, set.size()));
                EXPECT_EQ(span_meets_elements(start, words, set), expected);
            }
        }
    }
}

// append_spans_elements takes several starts that share one word count and appends the sorted,
// duplicate-free union of their elements, leaving earlier entries of out in place and unmerged.
TEST(AppendSpansElementsTest, AppendsTheSortedUnionAfterWhatIsThere) {
    std::vector<ExchangeMemoryElement> out = {upper(5)};
    const std::uint32_t starts[] = {0x8000, 0x0, 0x4000};
    // Starts 0x8000, 0x0 and 0x4000 give lower(2), lower(0) and lower(1), which are appended
    // sorted after upper(5).
    append_spans_elements(starts, 1, out);
    EXPECT_EQ(out, (std::vector<ExchangeMemoryElement>{upper(5), lower(0), lower(1), lower(2)}));
    const std::uint32_t one[] = {0x3FFC};
    // lower(0) and lower(1) are appended again: duplicates against what out already holds are
    // kept.
    append_spans_elements(one, 2, out);
    EXPECT_EQ(out, (std::vector<ExchangeMemoryElement>{upper(5), lower(0), lower(1), lower(2), lower(0), lower(1)}));
}

}  // namespace
}  // namespace vorn::codegen

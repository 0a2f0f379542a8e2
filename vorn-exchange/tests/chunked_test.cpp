/*
 * Tests Chunked<T>, a sequence stored in fixed-size chunks that copies share until one side
 * writes. Every value is built by pushing, through iota_chunked, and checked against a std::vector
 * built the same way. well_formed checks the chunk layout, and holds adds a check of the contents
 * through both iteration and to_vector. Sharing is observed through shares_chunk, chunk_holders
 * and the chunked_chunk_allocations counter. The counter is read before and after an operation, so
 * only the allocations made in between count. The file ends with seeded random operation sequences
 * mirrored by vectors, and with death tests for the preconditions.
 */
#include "vorn/exchange/chunked.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn/exchange/words.hpp"

namespace vorn::exchange {
namespace {

// The literals 128, 129, 255 and 256 below assume this is 128, which the first layout test checks
// by expecting a second chunk at the 129th push.
constexpr std::size_t chunk = Chunked<std::uint32_t>::chunk_size;

// Holds first, first + 1, ..., first + n - 1, built by push alone, so the layout is the one push
// produces; n = 0 gives an empty value with no chunks.
Chunked<std::uint32_t> iota_chunked(std::size_t n, std::uint32_t first = 0) {
    Chunked<std::uint32_t> c;
    for (std::size_t i = 0; i < n; ++i) {
        c.push(first + static_cast<std::uint32_t>(i));
    }
    return c;
}

// The plain-vector twin of iota_chunked, used as the expected contents.
std::vector<std::uint32_t> iota_vector(std::size_t n, std::uint32_t first = 0) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// The layout invariants: ceil(len / chunk_size) chunks, all full but the
// last, which holds 1..chunk_size elements.
template <typename T>
::testing::AssertionResult well_formed(const Chunked<T>& c) {
    constexpr std::size_t size = Chunked<T>::chunk_size;
    // Ceiling division, for example (300 + 127) / 128 = 3 chunks for 300 elements, and 0 chunks
    // for an empty value.
    const std::size_t expected_chunks = (c.size() + size - 1) / size;
    if (c.chunk_count() != expected_chunks) {
        return ::testing::AssertionFailure() << "len " << c.size() << " in " << c.chunk_count() << " chunks";
    }
    for (std::size_t i = 0; i < c.chunk_count(); ++i) {
        // Every chunk but the last must be full, and the last holds the remainder; for 300
        // elements chunk 2 must hold 300 - 2 * 128 = 44.
        const std::size_t want = i + 1 < c.chunk_count() ? size : c.size() - i * size;
        if (c.chunk(i).size() != want) {
            return ::testing::AssertionFailure() << "chunk " << i << " holds " << c.chunk(i).size();
        }
    }
    return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult holds(const Chunked<T>& c, const std::vector<T>& expected) {
    // The layout is checked first, so a broken layout is reported before any content difference it
    // would cause.
    if (auto ok = well_formed(c); !ok) {
        return ok;
    }
    if (c.size() != expected.size()) {
        return ::testing::AssertionFailure() << "len " << c.size() << ", expected " << expected.size();
    }
    // The lengths were already compared, so expected is long enough for std::mismatch; index()
    // turns the failing iterator back into a position.
    const auto mismatch = std::mismatch(c.begin(), c.end(), expected.begin());
    if (mismatch.first != c.end()) {
        return ::testing::AssertionFailure() << "first difference at index " << mismatch.first.index();
    }
    // Compares to_vector separately so that the bulk copy and the iterator are both held to the
    // same contents.
    if (c.to_vector() != expected) {
        return ::testing::AssertionFailure() << "to_vector differs from iteration";
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Layout of push, truncate, insert and remove.

TEST(ChunkedLayout, PushFillsChunksOf128) {
    Chunked<std::uint32_t> c = iota_chunked(chunk);
    EXPECT_EQ(c.chunk_count(), 1U);
    // The 129th element cannot fit in the full first chunk, so it opens a second chunk holding
    // just that element.
    c.push(128);
    EXPECT_EQ(c.chunk_count(), 2U);
    EXPECT_TRUE(holds(c, iota_vector(129)));
    EXPECT_EQ(c[128], 128U);
    EXPECT_EQ(c.back(), 128U);
    // Unlike operator[], which aborts past the end (see the death test), get reports an index
    // equal to size() or beyond with a null pointer.
    EXPECT_EQ(c.get(129), nullptr);
}

TEST(ChunkedLayout, TruncateKeepsTheFirstChunks) {
    struct Case {
        std::size_t len;
        std::size_t to;
    };
    // The cases cut at a chunk boundary (128), change nothing (300), clear everything (0), leave
    // one element in the second chunk (129), shorten a full last chunk (256 to 255) and shorten
    // inside one chunk (5 to 1).
    for (const Case t : {Case{300, 128}, Case{300, 300}, Case{300, 0}, Case{300, 129}, Case{256, 255}, Case{5, 1}}) {
        SCOPED_TRACE(fmt::format("{} -> {}", t.len, t.to));
        Chunked<std::uint32_t> c = iota_chunked(t.len);
        // A copy that shares every chunk with c; it is checked below both for unchanged contents
        // and for which chunks c still shares with it.
        const Chunked<std::uint32_t> before = c;
        c.truncate(t.to);
        EXPECT_TRUE(holds(c, iota_vector(t.to)));
        EXPECT_TRUE(holds(before, iota_vector(t.len)));
        // Whole chunks that are kept are still shared with the old value;
        // only a cut chunk was copied.
        for (std::size_t i = 0; i < c.chunk_count(); ++i) {
            // Only the last kept chunk can be cut, and only when the new length ends inside it:
            // 300 to 129 leaves chunk 1 with one element (cut), 300 to 128 ends on a boundary (not
            // cut), and 300 to 300 removes nothing even though 300 % 128 = 44.
            const bool cut = i + 1 == c.chunk_count() && t.to % chunk != 0 && t.to != t.len;
            EXPECT_EQ(c.shares_chunk(before, i), !cut) << "chunk " << i;
        }
    }
}

TEST(ChunkedLayout, InsertCarriesThroughFullChunks) {
    // Three full chunks; inserting into the second moves the last element of
    // the second and third chunk on, and appends a fourth chunk.
    Chunked<std::uint32_t> c = iota_chunked(3 * chunk);
    const Chunked<std::uint32_t> before = c;
    std::vector<std::uint32_t> expected = iota_vector(3 * chunk);
    // Index 130 is offset 2 of chunk 1; element 255 is pushed out into chunk 2, whose own last
    // element 383 is pushed into a new chunk 3.
    c.insert(130, 9999);
    expected.insert(expected.begin() + 130, 9999);
    EXPECT_TRUE(holds(c, expected));
    EXPECT_EQ(c.chunk_count(), 4U);
    EXPECT_EQ(c.chunk(3).size(), 1U);
    EXPECT_EQ(c[2 * chunk], 255U);  // carried from the end of chunk 1
    EXPECT_TRUE(c.shares_chunk(before, 0));
    // Chunk 1 was written by the insert and so had to be copied; chunk 0 lies before the insert
    // and is left shared.
    EXPECT_FALSE(c.shares_chunk(before, 1));
    EXPECT_TRUE(holds(before, iota_vector(3 * chunk)));

    // A chunk with room absorbs the carry and the rest stays shared.
    Chunked<std::uint32_t> partial = iota_chunked(2 * chunk + 10);
    // 266 elements in chunks of 128, 128 and 10: element 127 moves to the front of chunk 1,
    // element 255 moves into chunk 2, and chunk 2 grows from 10 to 11 without a new chunk.
    partial.insert(0, 7);
    EXPECT_EQ(partial.chunk_count(), 3U);
    EXPECT_EQ(partial.chunk(2).size(), 11U);
    EXPECT_EQ(partial[0], 7U);
    EXPECT_EQ(partial[chunk], 127U);

    // Inserting at len is a push.
    Chunked<std::uint32_t> at_end = iota_chunked(chunk);
    // 128 is both the length and the next value, so the result must equal iota_vector(129).
    at_end.insert(chunk, 128);
    EXPECT_TRUE(holds(at_end, iota_vector(chunk + 1)));
}

TEST(ChunkedLayout, RemovePullsBackFromLaterChunks) {
    Chunked<std::uint32_t> c = iota_chunked(2 * chunk + 44);
    const Chunked<std::uint32_t> before = c;
    std::vector<std::uint32_t> expected = iota_vector(2 * chunk + 44);
    // remove returns the removed element, here the value 5, since the contents are 0..299.
    EXPECT_EQ(c.remove(5), 5U);
    expected.erase(expected.begin() + 5);
    EXPECT_TRUE(holds(c, expected));
    // Chunk 0 closed its gap by taking the first element of chunk 1 (128) as its last, and chunk 1
    // then took 256 from chunk 2, which drops to 43 elements.
    EXPECT_EQ(c[chunk - 1], 128U);      // pulled from chunk 1
    EXPECT_EQ(c[2 * chunk - 1], 256U);  // pulled from chunk 2
    EXPECT_TRUE(holds(before, iota_vector(2 * chunk + 44)));

    // Removing the only element of the last chunk releases that chunk.
    Chunked<std::uint32_t> one_over = iota_chunked(2 * chunk + 1);
    // 257 elements: the element at index 256 is alone in chunk 2, so removing it leaves exactly
    // two chunks.
    EXPECT_EQ(one_over.remove(2 * chunk), 256U);
    EXPECT_EQ(one_over.chunk_count(), 2U);
    EXPECT_EQ(one_over.remove(0), 0U);
    // After dropping the 0 at the front, the 255 elements 1..255 remain, which is 2 * chunk - 1
    // elements starting at 1.
    EXPECT_TRUE(holds(one_over, iota_vector(2 * chunk - 1, 1)));

    // Built from a brace list, this value holds the one element 42.
    Chunked<std::uint32_t> single{42};
    EXPECT_EQ(single.remove(0), 42U);
    EXPECT_TRUE(single.empty());
    // An empty value holds no chunks, matching well_formed's ceil(0 / 128) = 0.
    EXPECT_EQ(single.chunk_count(), 0U);
}

// ---------------------------------------------------------------------------
// Copies and copy on write.

TEST(ChunkedCopies, CopySharesEveryChunk) {
    // 387 elements, so four chunks, the last one holding 3.
    const Chunked<std::uint32_t> source = iota_chunked(3 * chunk + 3);
    const std::uint64_t allocations = chunked_chunk_allocations();
    const Chunked<std::uint32_t> copy = source;
    // Copying allocates no chunk, so the counter must not move.
    EXPECT_EQ(chunked_chunk_allocations(), allocations);
    for (std::size_t i = 0; i < source.chunk_count(); ++i) {
        EXPECT_TRUE(copy.shares_chunk(source, i));
        // Each chunk is now held by the source and by the copy.
        EXPECT_EQ(source.chunk_holders(i), 2U);
    }
    EXPECT_EQ(copy, source);
}

// The chunk pointers of short sequences live inside the value and those of
// long ones on the heap: moves, swaps and assignments between every pair of
// the two layouts (and growing and shrinking across the boundary) keep the
// elements and each chunk's holders.
TEST(ChunkedCopies, MovesAndSwapsKeepElementsAcrossPointerLayouts) {
    // Lengths from empty to six chunks, on both sides of chunk boundaries, so that every pair of
    // the two pointer layouts meets in swap, move and assignment.
    const std::size_t sizes[] = {0, 1, chunk, 2 * chunk, 2 * chunk + 1, 5 * chunk + 7};
    for (const std::size_t a : sizes) {
        for (const std::size_t b : sizes) {
            const auto what = fmt::format("{} and {} elements", a, b);
            Chunked<std::uint32_t> x = iota_chunked(a);
            // The second value starts at 7, so swapped contents cannot be mistaken for unswapped
            // ones.
            Chunked<std::uint32_t> y = iota_chunked(b, 7);
            x.swap(y);
            EXPECT_TRUE(holds(x, iota_vector(b, 7))) << what;
            EXPECT_TRUE(holds(y, iota_vector(a))) << what;

            Chunked<std::uint32_t> moved(std::move(x));
            EXPECT_TRUE(holds(moved, iota_vector(b, 7))) << what;
            EXPECT_TRUE(x.empty()) << what;  // NOLINT(bugprone-use-after-move): a moved-from value is empty
            x = std::move(y);
            EXPECT_TRUE(holds(x, iota_vector(a))) << what;
            // A copy assignment, after which every chunk of moved is held by both moved and y.
            y = moved;
            for (std::size_t c = 0; c < moved.chunk_count(); ++c) {
                EXPECT_EQ(moved.chunk_holders(c), 2U) << what;
            }
            // Moving x into moved drops moved's holds on the chunks it shared with y, so each of
            // y's chunks goes back to a single holder.
            moved = std::move(x);
            EXPECT_TRUE(holds(moved, iota_vector(a))) << what;
            EXPECT_TRUE(holds(y, iota_vector(b, 7))) << what;
            for (std::size_t c = 0; c < y.chunk_count(); ++c) {
                EXPECT_EQ(y.chunk_holders(c), 1U) << what;
            }

            // Grown past the inline pointers and cut back below them.
            for (std::uint32_t i = 0; i < 3 * chunk; ++i) {
                moved.push(static_cast<std::uint32_t>(a) + i);
            }
            EXPECT_TRUE(holds(moved, iota_vector(a + 3 * chunk))) << what;
            // Cuts back to at most 129 elements.
            moved.truncate(std::min<std::size_t>(a, chunk + 1));
            EXPECT_TRUE(holds(moved, iota_vector(std::min<std::size_t>(a, chunk + 1)))) << what;
            // A push after growing and cutting back must still land at the end.
            moved.push(0);
            EXPECT_EQ(moved.back(), 0U) << what;
        }
    }
}

TEST(ChunkedCopies, PushToACopyDuplicatesOnlyTheSharedLastChunk) {
    // 261 elements: two full chunks and a last chunk of 5 that the copy shares.
    const Chunked<std::uint32_t> source = iota_chunked(2 * chunk + 5);
    Chunked<std::uint32_t> copy = source;
    const std::uint64_t allocations = chunked_chunk_allocations();
    // The copy may not write into the shared last chunk, so it copies that chunk (one allocation)
    // and appends to its own copy.
    copy.push(1000);
    EXPECT_EQ(chunked_chunk_allocations(), allocations + 1);
    EXPECT_TRUE(copy.shares_chunk(source, 0));
    EXPECT_TRUE(copy.shares_chunk(source, 1));
    EXPECT_FALSE(copy.shares_chunk(source, 2));
    // The source's old last chunk is now held by the source alone.
    EXPECT_EQ(source.chunk_holders(2), 1U);
    EXPECT_TRUE(holds(source, iota_vector(2 * chunk + 5)));
    EXPECT_EQ(copy.size(), 2 * chunk + 6);
    EXPECT_EQ(copy.back(), 1000U);

    // With a full last chunk the push starts a new chunk and copies nothing.
    const Chunked<std::uint32_t> full = iota_chunked(2 * chunk);
    Chunked<std::uint32_t> full_copy = full;
    const std::uint64_t before_full = chunked_chunk_allocations();
    // Here the one allocation is the new chunk for the pushed element; neither full chunk is
    // copied, so both stay shared.
    full_copy.push(1);
    EXPECT_EQ(chunked_chunk_allocations(), before_full + 1);
    EXPECT_TRUE(full_copy.shares_chunk(full, 0));
    EXPECT_TRUE(full_copy.shares_chunk(full, 1));
    EXPECT_EQ(full.size(), 2 * chunk);
}

TEST(ChunkedCopies, AppendingToAPrivateLastChunkAllocatesNothing) {
    // 129 elements; the second chunk holds one element and belongs to c alone.
    Chunked<std::uint32_t> c = iota_chunked(chunk + 1);
    const std::uint32_t* last = c.chunk(1).data();
    const std::uint64_t allocations = chunked_chunk_allocations();
    // Fills the private chunk from 1 to 128 elements in place; the unchanged data pointer shows
    // that chunk storage did not move.
    for (std::uint32_t i = 0; i < chunk - 1; ++i) {
        c.push(i);
    }
    EXPECT_EQ(chunked_chunk_allocations(), allocations);
    EXPECT_EQ(c.chunk(1).data(), last);
    EXPECT_EQ(c.chunk(1).size(), chunk);
    // The chunk is full, so this push allocates a third chunk.
    c.push(0);
    EXPECT_EQ(chunked_chunk_allocations(), allocations + 1);

    // Once the copy has its own last chunk, further pushes allocate nothing.
    Chunked<std::uint32_t> copy = c;
    // c holds 257 elements; cutting the copy to 254 drops chunk 2 and cuts chunk 1 to 126, so the
    // copy gets its own chunk 1.
    copy.truncate(c.size() - 3);
    // Read after the truncate, so the copy of the cut chunk is not counted.
    const std::uint64_t after_cut = chunked_chunk_allocations();
    // Both elements fit in the private chunk 1 (126 to 128 elements), so nothing is allocated.
    copy.push(5);
    copy.push(6);
    EXPECT_EQ(chunked_chunk_allocations(), after_cut);
}

TEST(ChunkedCopies, WritesToEitherSideStayLocal) {
    Chunked<std::uint32_t> a = iota_chunked(3 * chunk);
    Chunked<std::uint32_t> b = a;
    // a's set at 10 copies a's chunk 0, and b's set at 200 copies b's chunk 1.
    a.set(10, 1);
    b.set(200, 2);
    b.insert(0, 3);
    (void)a.remove(300);
    std::vector<std::uint32_t> va = iota_vector(3 * chunk);
    std::vector<std::uint32_t> vb = va;
    va[10] = 1;
    vb[200] = 2;
    vb.insert(vb.begin(), 3);
    va.erase(va.begin() + 300);
    EXPECT_TRUE(holds(a, va));
    EXPECT_TRUE(holds(b, vb));
    // a's set copied chunk 0 and its remove chunk 2; chunk 1 is still shared.
    // b's insert at 0 made all of b's chunks private.
    EXPECT_FALSE(a.shares_chunk(b, 1));
    Chunked<std::uint32_t> c = a;
    // A set at index 0 copies only c's chunk 0, so c still shares chunks 1 and 2 with a.
    c.set(0, 9);
    EXPECT_TRUE(c.shares_chunk(a, 1));
    EXPECT_TRUE(c.shares_chunk(a, 2));
    // a[0] keeps its value 0, since a's own set was at index 10.
    EXPECT_EQ(a[0], 0U);
}

// ---------------------------------------------------------------------------
// Slices, word pairs and iteration.

TEST(ChunkedSlices, ViewInsideAChunkCopyAcrossChunks) {
    Chunked<std::uint32_t> c = iota_chunked(3 * chunk);

    // Indexes 130..139 lie inside chunk 1, so the slice points into that chunk at offset 130 - 128
    // = 2 instead of copying.
    const ChunkedSlice<std::uint32_t> inside = c.slice(130, 140);
    EXPECT_TRUE(inside.is_view());
    EXPECT_EQ(inside.span().data(), c.chunk(1).data() + 2);
    EXPECT_EQ(inside.to_vector(), iota_vector(10, 130));

    // A slice covering exactly one chunk is still a view: its last index, 255, lies in the same
    // chunk as its first.
    const ChunkedSlice<std::uint32_t> whole_chunk = c.slice(chunk, 2 * chunk);
    EXPECT_TRUE(whole_chunk.is_view());
    EXPECT_EQ(whole_chunk.size(), chunk);

    // Indexes 120..259 span chunks 0, 1 and 2, so the slice is an owned copy of 140 elements.
    ChunkedSlice<std::uint32_t> across = c.slice(120, 260);
    EXPECT_TRUE(across.is_owned());
    EXPECT_EQ(across.to_vector(), iota_vector(140, 120));
    c.set(125, 0);
    c.truncate(0);
    // The set and the truncate on c come after the copy, so the owned slice keeps the old value
    // 125 at offset 5 (index 125).
    EXPECT_EQ(across[5], 125U);

    // Empty slices at the start, in the middle and at a chunk boundary equal to the length: each
    // is an empty view.
    for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{128}}) {
        const Chunked<std::uint32_t> d = iota_chunked(at);
        const ChunkedSlice<std::uint32_t> empty = d.slice(at, at);
        EXPECT_TRUE(empty.is_view());
        EXPECT_TRUE(empty.empty());
    }
}

TEST(ChunkedSlices, TwoWordsLowWordFirst) {
    Chunked<std::uint32_t> c = iota_chunked(chunk - 1);
    // The low 32 bits are pushed first; with 127 elements already present, the two halves land on
    // both sides of the chunk boundary.
    c.extend_u64(0x1111222233334444ULL);
    // The two words are pushed in argument order.
    c.extend_two_words(7, 8);
    EXPECT_EQ(c.size(), chunk + 3);
    EXPECT_EQ(c[chunk - 1], 0x33334444U);
    EXPECT_EQ(c[chunk], 0x11112222U);
    EXPECT_EQ(c[chunk + 1], 7U);
    EXPECT_EQ(c[chunk + 2], 8U);
    // Pushing across the boundary must still leave a well-formed layout of two chunks, 128
    // elements and 3.
    EXPECT_TRUE(well_formed(c));
}

TEST(ChunkedSlices, BinarySearchOverRecords) {
    Chunked<ScheduledSenderRow> rows;
    for (std::uint32_t i = 0; i < 300; ++i) {
        // Row i has payload_start 10 * i and payload_end 10 * i + 5.
        rows.push(ScheduledSenderRow{RowWords{sync_entry, return_word}, 10 * i, 10 * i + 5});
    }
    // Starts 0..1280 (rows 0..128) are below 1283, so the first row failing the predicate is 129,
    // with start 1290.
    auto at = std::partition_point(rows.begin(), rows.end(),
                                   [](const ScheduledSenderRow& r) { return r.payload_start < 1283; });
    EXPECT_EQ(at.index(), 129U);
    EXPECT_EQ(at->payload_start, 1290U);
    // The iterators are random access: distance and end() - 1 work across chunks.
    EXPECT_EQ(std::distance(rows.begin(), rows.end()), 300);
    EXPECT_EQ((rows.end() - 1)->payload_end, 2995U);
}

// Chunk by chunk, the same index as std::partition_point over the whole
// sequence: for every length around the chunk boundaries, after inserts and
// removals, with the split before every element, between equal elements and
// past the end.
TEST(ChunkedSlices, PartitionPointIsTheStandardOne) {
    // A fixed seed keeps every run the same.
    std::mt19937_64 rng(5);
    for (const std::size_t length : {0U, 1U, 2U, 127U, 128U, 129U, 255U, 256U, 257U, 300U, 640U}) {
        std::vector<std::uint32_t> values;
        for (std::size_t i = 0; i < length; ++i) {
            // Values are drawn from 0..length, so sorting leaves many runs of equal values, which
            // the splits below must handle.
            values.push_back(static_cast<std::uint32_t>(rng() % (length + 1)));
        }
        std::sort(values.begin(), values.end());
        Chunked<std::uint32_t> sorted;
        for (const std::uint32_t value : values) {
            sorted.push(value);
        }
        // Some chunks rebuilt by an insert and a removal near the front.
        if (length > 2) {
            // Inserting a copy of the smallest value after it and then removing the front leaves
            // the contents unchanged but moves an element through every full chunk and back.
            sorted.insert(1, values[0]);
            sorted.remove(0);
        }
        ASSERT_EQ(sorted.to_vector(), values);
        // Every value is at most length, so split = length + 1 makes below true everywhere and
        // puts the point at the end.
        for (std::uint32_t split = 0; split <= length + 1; ++split) {
            const auto below = [split](std::uint32_t value) { return value < split; };
            const auto at_most = [split](std::uint32_t value) { return value <= split; };
            // std::partition_point over the sequence's iterators gives the reference index.
            const std::size_t point = std::partition_point(sorted.begin(), sorted.end(), below).index();
            EXPECT_EQ(sorted.partition_point(below), point) << length << " below " << split;
            EXPECT_EQ(sorted.partition_point(at_most),
                      std::partition_point(sorted.begin(), sorted.end(), at_most).index())
                << length << " at most " << split;
            // From any index at or before the point: the same point, however
            // many chunks lie between.
            for (std::size_t first = 0; first <= point; first += 1 + first / 8) {
                EXPECT_EQ(sorted.partition_point_from(first, below), point)
                    << length << " below " << split << " from " << first;
            }
            // Starting exactly at the point must return the point itself.
            EXPECT_EQ(sorted.partition_point_from(point, below), point) << length << " below " << split;
        }
    }
}

// ---------------------------------------------------------------------------
// Random operation sequences against std::vector.

// Indexes near a chunk boundary half of the time, anywhere otherwise.
std::size_t pick_index(std::mt19937_64& rng, std::size_t bound) {
    // No index exists in an empty range; 0 is returned so that insert and truncate can still use
    // it as the only position.
    if (bound == 0) {
        return 0;
    }
    if (rng() % 2 == 0) {
        // A random multiple of chunk no greater than bound; for bound 300, bound / 128 + 1 = 3
        // gives 0, 128 or 256.
        const std::size_t boundary = (rng() % (bound / chunk + 1)) * chunk;
        // One before, at or one after the boundary; at boundary 0 the minus one wraps to a huge
        // value that fails the check below and falls through to a uniform pick.
        const std::size_t at = boundary + (rng() % 3) - 1;
        if (at < bound) {
            return at;
        }
    }
    // Uniform over 0..bound - 1.
    return rng() % bound;
}

// Runs `ops` random operations on a few values at once, each mirrored by a
// vector. Values are copied into each other often, so that most writes hit
// shared chunks; after every write the written value, and regularly all
// values, must equal their mirrors.
template <typename T, typename Make>
void run_random(std::uint64_t seed, int ops, Make make) {
    constexpr std::size_t slots = 4;
    // Pushes and inserts start only below 768 elements; a burst may still end up to 39 elements
    // past it.
    constexpr std::size_t max_len = 6 * chunk;
    std::mt19937_64 rng(seed);
    std::array<Chunked<T>, slots> values;
    std::array<std::vector<T>, slots> mirrors;
    // Each made element takes the next number, so elements stay distinct and a misplaced one shows
    // up.
    std::uint64_t next = 0;

    for (int op = 0; op < ops; ++op) {
        const std::size_t s = rng() % slots;
        Chunked<T>& c = values[s];
        std::vector<T>& v = mirrors[s];
        // Out of 100: 30 push bursts, 20 inserts, 18 removals, 6 truncations, 6 sets, 12 copies
        // and 8 slices.
        const unsigned what = static_cast<unsigned>(rng() % 100);
        SCOPED_TRACE(fmt::format("seed {} op {} kind {} slot {} len {}", seed, op, what, s, v.size()));
        if (what < 30) {
            if (v.size() < max_len) {
                const std::size_t burst = 1 + rng() % 40;
                for (std::size_t i = 0; i < burst; ++i) {
                    T x = make(next++);
                    c.push(x);
                    v.push_back(x);
                }
            }
        } else if (what < 50) {
            if (v.size() < max_len) {
                // Positions 0..size are all valid for insert, size being an append.
                const std::size_t at = pick_index(rng, v.size() + 1);
                T x = make(next++);
                c.insert(at, x);
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), x);
            }
        } else if (what < 68) {
            if (!v.empty()) {
                const std::size_t at = pick_index(rng, v.size());
                const T removed = c.remove(at);
                // The returned element must be the one the mirror holds at that index before it is
                // erased.
                ASSERT_EQ(removed, v[at]);
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
            }
        } else if (what < 74) {
            // Mostly short cuts off the end, sometimes anywhere.
            const std::size_t to = rng() % 3 == 0 ? pick_index(rng, v.size() + 1)
                                                  : v.size() - std::min<std::size_t>(v.size(), rng() % 150);
            c.truncate(to);
            v.resize(to);
        } else if (what < 80) {
            if (!v.empty()) {
                const std::size_t at = rng() % v.size();
                T x = make(next++);
                c.set(at, x);
                v[at] = x;
            }
        } else if (what < 92) {
            // Copy another value over this one (sometimes by move).
            const std::size_t from = rng() % slots;
            // The move path first copies the source into a temporary, so values[from] keeps its
            // contents whichever path is taken.
            if (rng() % 4 == 0 && from != s) {
                Chunked<T> moved = values[from];
                c = std::move(moved);
            } else {
                c = values[from];
            }
            v = mirrors[from];
            // Right after the assignment, every chunk of the target must be the source's own.
            for (std::size_t i = 0; i < c.chunk_count(); ++i) {
                ASSERT_TRUE(c.shares_chunk(values[from], i));
            }
        } else {
            const std::size_t a = pick_index(rng, v.size() + 1);
            const std::size_t b = pick_index(rng, v.size() + 1);
            const std::size_t lo = std::min(a, b);
            const std::size_t hi = std::max(a, b);
            const ChunkedSlice<T> slice = c.slice(lo, hi);
            // A slice is a view exactly when it is empty or its first and last indexes fall in one
            // chunk.
            ASSERT_EQ(slice.is_view(), lo == hi || lo / Chunked<T>::chunk_size == (hi - 1) / Chunked<T>::chunk_size);
            ASSERT_EQ(slice.to_vector(), std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(lo),
                                                        v.begin() + static_cast<std::ptrdiff_t>(hi)));
        }
        // The touched slot is checked after every operation and all slots every 16 operations,
        // which catches a write that leaked into a chunk shared with another value.
        ASSERT_TRUE(holds(c, v));
        if (op % 16 == 0) {
            for (std::size_t i = 0; i < slots; ++i) {
                ASSERT_TRUE(holds(values[i], mirrors[i])) << "slot " << i;
            }
        }
    }
    for (std::size_t i = 0; i < slots; ++i) {
        ASSERT_TRUE(holds(values[i], mirrors[i])) << "slot " << i;
    }
}

TEST(ChunkedRandom, WordsAgainstVector) {
    // Four seeds of 5000 operations each, on plain words.
    for (std::uint64_t seed : {1ULL, 2ULL, 3ULL, 4ULL}) {
        run_random<std::uint32_t>(seed, 5000, [](std::uint64_t n) { return static_cast<std::uint32_t>(n); });
    }
}

TEST(ChunkedRandom, RecordsAgainstVector) {
    // Record elements: the first field is the running number, and the kind cycles through every
    // ReceiveEventKind.
    run_random<ReceiveEvent>(11, 3000, [](std::uint64_t n) {
        return ReceiveEvent{static_cast<std::uint32_t>(n), xpic_word(static_cast<std::uint32_t>(n % 0x3FFF)),
                            static_cast<ReceiveEventKind>(n % receive_event_kind_count)};
    });
}

// Elements that own memory: element lifetimes in the chunks must be exact
// (checked by the sanitizer builds).
TEST(ChunkedRandom, OwningElementsAgainstVector) {
    // Strings own heap memory, so a missed or doubled destruction in a chunk shows up under the
    // sanitizer builds; n is right-aligned in 20 characters.
    run_random<std::string>(21, 2000, [](std::uint64_t n) { return fmt::format("element number {:>20}", n); });
}

// ---------------------------------------------------------------------------
// Preconditions.

struct Violation {
    // Shown in the trace when a case fails.
    const char* name;
    // A lambda without captures, stored as a plain function pointer.
    void (*call)();
    // A regular expression that the dying call's error output must match.
    const char* message;
};

TEST(ChunkedDeathTest, PreconditionsAbortWithTheirAssertion) {
    // Each call breaks one precondition by a single step: one past the length, an empty value, a
    // reversed range, or indexing one past a full chunk.
    const Violation cases[] = {
        {"truncate", [] { iota_chunked(3).truncate(4); }, "assertion failed: len <= self.len"},
        {"insert", [] { iota_chunked(3).insert(4, 0); }, "assertion failed: index <= self.len"},
        {"remove", [] { (void)iota_chunked(3).remove(3); }, "assertion failed: index < self.len"},
        {"remove empty", [] { (void)iota_chunked(0).remove(0); }, "assertion failed: index < self.len"},
        {"slice end", [] { (void)iota_chunked(3).slice(0, 4); },
         "assertion failed: range.start <= range.end && range.end <= self.len"},
        {"slice order", [] { (void)iota_chunked(3).slice(2, 1); },
         "assertion failed: range.start <= range.end && range.end <= self.len"},
        {"index", [] { (void)iota_chunked(128)[128]; }, "assertion failed: index < self.len"},
    };
    for (const Violation& c : cases) {
        SCOPED_TRACE(c.name);
        // The call runs in a child process, which must die with output matching the assertion
        // text.
        EXPECT_DEATH(c.call(), c.message);
    }
}

}  // namespace
}  // namespace vorn::exchange

/*
 * Unit tests for the driver's startup helpers. They cover how a Failure renders its chain of
 * contexts, how --phase identifiers map to positions in the snapshot, how selected positions are
 * split into shards, how transfers are cut to their first address, and which fields the header
 * line carries. Each test builds a small snapshot in memory with snapshot_with_phases and compares
 * exact results.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vorn/driver/arguments.hpp"
#include "vorn/driver/failure.hpp"
#include "vorn/driver/startup.hpp"

namespace vorn::driver {
namespace {

using codegen::ExchangeScheduleProblem;
using codegen::ExchangeScheduleSnapshot;
using codegen::ExchangeScheduleTransfer;

// Each context() wraps the message before it. A single cause is indented by four spaces and has no
// number. Two or more causes are numbered from 0, starting with the cause just below the outermost
// message. A cause that spans several lines keeps each of its lines indented.
TEST(FailureRender, CausesFollowTheMessage) {
    EXPECT_EQ(Failure("--iterations must be nonzero").render(), "--iterations must be nonzero");
    EXPECT_EQ(Failure("No such file or directory").context("open x.json").render(),
              "open x.json\n\nCaused by:\n    No such file or directory");
    EXPECT_EQ(Failure("inner").context("middle").context("outer").render(),
              "outer\n\nCaused by:\n    0: middle\n    1: inner");
    EXPECT_EQ(Failure("first line\nsecond line").context("parse y").render(),
              "parse y\n\nCaused by:\n    first line\n    second line");
}

// The loop runs i from 10 down to 0, so c0 is outermost, c1 becomes cause 0 and c11 becomes cause
// 10. Each number is right-aligned in five columns before its colon: four spaces plus "0", and
// three spaces plus "10".
TEST(FailureRender, NumbersAreRightAlignedInFiveColumns) {
    Failure failure("c11");
    for (int i = 10; i >= 0; --i) {
        failure = std::move(failure).context(fmt::format("c{}", i));
    }
    const auto text = failure.render();
    EXPECT_NE(text.find("\n    0: c1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n   10: c11"), std::string::npos) << text;
}

// The phases carry the given identifiers in the given order and have no transfers. The second
// field, 1472, is what the header test shows as tiles=1472.
ExchangeScheduleSnapshot snapshot_with_phases(std::vector<std::uint32_t> ids) {
    ExchangeScheduleSnapshot snapshot{3, 1472, {}};
    for (const auto id : ids) {
        snapshot.phases.push_back(ExchangeScheduleProblem{id, {}});
    }
    return snapshot;
}

// Results are positions in snapshot order, whatever the order of the requested ids. With phases 5,
// 3, 1, 9, the ids {1, 5} and {5, 1} both give positions 0 and 2, and an empty request selects all
// four.
TEST(SelectPhases, SnapshotOrderAndSmallestMissingIdentifier) {
    const auto snapshot = snapshot_with_phases({5, 3, 1, 9});
    EXPECT_EQ(select_phases(snapshot, {}), (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(select_phases(snapshot, {1, 5}), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(select_phases(snapshot, {5, 1}), (std::vector<std::size_t>{0, 2}));

    EXPECT_EQ(select_phases(snapshot, {3, 3}).error().render(), "--phase contains a duplicate phase ID");
    // Duplicates are reported before any identifier is looked up.
    EXPECT_EQ(select_phases(snapshot, {4, 4}).error().render(), "--phase contains a duplicate phase ID");
    // Both 7 and 2 are missing, and the error names 2, the smaller one.
    EXPECT_EQ(select_phases(snapshot, {9, 7, 2}).error().render(), "snapshot does not contain phase 2");
    EXPECT_EQ(select_phases(snapshot_with_phases({}), {}), std::vector<std::size_t>{});
}

// Position i of the selection goes to shard i mod count. With a count of 2, shard 0 takes
// positions 0, 2 and 4, which hold 0, 3 and 8.
TEST(ShardPhases, KeepsEveryCountthPositionFromTheIndex) {
    const std::vector<std::size_t> selected = {0, 2, 3, 5, 8};
    EXPECT_EQ(shard_phases(selected, Shard{0, 1}), selected);
    EXPECT_EQ(shard_phases(selected, Shard{0, 2}), (std::vector<std::size_t>{0, 3, 8}));
    EXPECT_EQ(shard_phases(selected, Shard{1, 2}), (std::vector<std::size_t>{2, 5}));
    EXPECT_EQ(shard_phases(selected, Shard{4, 5}), std::vector<std::size_t>{8});
    // More shards than phases leaves some shards empty.
    EXPECT_EQ(shard_phases(selected, Shard{6, 7}), std::vector<std::size_t>{});
    EXPECT_EQ(shard_phases({}, Shard{0, 3}), std::vector<std::size_t>{});
}

// Only the first source address of each transfer in each phase survives. A transfer that has no
// addresses stays empty.
TEST(KeepFirstIterationOnly, ShortensEveryTransferWithAnAddress) {
    auto snapshot = snapshot_with_phases({1, 2});
    ExchangeScheduleTransfer three{0, {16, 32, 48}, {{1, 64}}, 4, codegen::ExchangeItemWidth::Word32};
    ExchangeScheduleTransfer none{1, {}, {{0, 64}}, 4, codegen::ExchangeItemWidth::Word32};
    snapshot.phases[0].transfers = {three, none};
    snapshot.phases[1].transfers = {three};
    keep_first_iteration_only(snapshot);
    EXPECT_EQ(snapshot.phases[0].transfers[0].source_addresses, std::vector<std::uint32_t>{16});
    EXPECT_TRUE(snapshot.phases[0].transfers[1].source_addresses.empty());
    EXPECT_EQ(snapshot.phases[1].transfers[0].source_addresses, std::vector<std::uint32_t>{16});
}

// phases= shows the count passed in (2, then 0), not the snapshot's three phases. repeatAware
// turns false once first_iteration_only is set.
TEST(HeaderLine, FieldsInOrder) {
    Arguments arguments;
    arguments.snapshot = "snap\xFF.json";
    arguments.warmup = 2;
    arguments.iterations = 10;
    const auto snapshot = snapshot_with_phases({1, 2, 3});
    EXPECT_EQ(header_line(arguments, snapshot, 2),
              "snapshot=snap\xEF\xBF\xBD.json tiles=1472 phases=2 warmup=2 iterations=10 repeatAware=true");
    arguments.first_iteration_only = true;
    EXPECT_EQ(header_line(arguments, snapshot, 0),
              "snapshot=snap\xEF\xBF\xBD.json tiles=1472 phases=0 warmup=2 iterations=10 repeatAware=false");
}

}  // namespace
}  // namespace vorn::driver

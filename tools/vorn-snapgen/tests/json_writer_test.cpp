/*
 * Checks that snapshot_json renders an exchange schedule snapshot in two layouts. It also checks
 * that the text parses back into an equal snapshot through simdjson, and that write_snapshot_json
 * puts the same bytes into a FILE and reports a failed write. The small fixed snapshot `tiny` pins
 * exact text. Snapshots built with resolve_options and generate_snapshot cover round trips and
 * outputs of several megabytes.
 */
#include "vorn/snapgen/json_writer.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "vorn/snapgen/families.hpp"
#include "vorn/testing/snapshot_dom.hpp"

namespace vorn::snapgen {
namespace {

using codegen::ExchangeItemWidth;
using codegen::ExchangeScheduleProblem;
using codegen::ExchangeScheduleSnapshot;
using codegen::ExchangeScheduleTransfer;

// Two phases, 7 and 8; the second holds a Paired64 transfer with two sources and two destinations.
// It also holds a transfer at the limits: the last tile 1471, the address 4294967292 (2^32 minus
// 4) and 4148 words, so unsigned values must print in full.
const ExchangeScheduleSnapshot tiny{
    3,
    1472,
    {ExchangeScheduleProblem{7, {ExchangeScheduleTransfer{0, {4096}, {{1, 8192}}, 4, ExchangeItemWidth::Word32}}},
     ExchangeScheduleProblem{
         8,
         {ExchangeScheduleTransfer{2, {65536, 65600}, {{4, 524288}, {5, 524296}}, 8, ExchangeItemWidth::Paired64},
          ExchangeScheduleTransfer{1471, {4294967292U}, {{0, 0}}, 4148, ExchangeItemWidth::Word32}}}}};

TEST(SnapshotJson, CompactIsOneLineInDeclarationOrder) {
    // The compact layout puts the whole object on one line, with keys in the order of the struct
    // members and exactly one trailing newline.
    EXPECT_EQ(
        snapshot_json(tiny, JsonLayout::Compact),
        R"({"schema_version":3,"tile_count":1472,"phases":[)"
        R"({"phase":7,"transfers":[{"source":0,"source_addresses":[4096],"destinations":[{"tile":1,"address":8192}],"words":4,"width":"Word32"}]},)"
        R"({"phase":8,"transfers":[{"source":2,"source_addresses":[65536,65600],"destinations":[{"tile":4,"address":524288},{"tile":5,"address":524296}],"words":8,"width":"Paired64"},)"
        R"({"source":1471,"source_addresses":[4294967292],"destinations":[{"tile":0,"address":0}],"words":4148,"width":"Word32"}]}]})"
        "\n");
}

TEST(SnapshotJson, PhaseLinesPutsEachPhaseOnItsOwnLine) {
    const std::string text = snapshot_json(tiny, JsonLayout::PhaseLines);
    // The four newlines come after the header, after each of the two phase lines and after the
    // closing "]}".
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(text.substr(0, text.find('\n')), R"({"schema_version":3,"tile_count":1472,"phases":[)");
    EXPECT_NE(text.find("\n{\"phase\":7,"), std::string::npos);
    // Every phase line but the last ends with the separating comma.
    EXPECT_NE(text.find("]},\n{\"phase\":8,"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\n]}\n");
}

// With no phases, both layouts give the same single line, so phase-lines adds no header break for
// an empty array.
TEST(SnapshotJson, NoPhasesIsAnEmptyArray) {
    const ExchangeScheduleSnapshot empty{3, 2, {}};
    EXPECT_EQ(snapshot_json(empty, JsonLayout::Compact), "{\"schema_version\":3,\"tile_count\":2,\"phases\":[]}\n");
    EXPECT_EQ(snapshot_json(empty, JsonLayout::PhaseLines), "{\"schema_version\":3,\"tile_count\":2,\"phases\":[]}\n");
}

// Reads a document back with an independent JSON parser.
ExchangeScheduleSnapshot parse(const std::string& text) {
    simdjson::dom::parser parser;
    const simdjson::dom::element root = parser.parse(simdjson::padded_string(text));
    const auto snapshot = vorn::testing::snapshot_from_dom(root);
    // On failure the default snapshot is returned, so the caller's equality check fails as well,
    // after this message shows the first 200 characters.
    EXPECT_TRUE(snapshot.has_value()) << "not a snapshot: " << text.substr(0, 200);
    return snapshot.value_or(ExchangeScheduleSnapshot{});
}

// Equality of the whole snapshot shows that no field is lost or reordered in either layout; tiny
// adds the extreme values.
TEST(SnapshotJson, RoundTripsAGeneratedSnapshotInBothLayouts) {
    GeneratorOptions options;
    options.family = Family::Mixed;
    options.transfers = 400;
    const auto snapshot = generate_snapshot(resolve_options(options).value());
    EXPECT_EQ(parse(snapshot_json(snapshot, JsonLayout::Compact)), snapshot);
    EXPECT_EQ(parse(snapshot_json(snapshot, JsonLayout::PhaseLines)), snapshot);
    EXPECT_EQ(parse(snapshot_json(tiny, JsonLayout::Compact)), tiny);
}

TEST(SnapshotJson, FileOutputMatchesTheTextAcrossManyBlocks) {
    GeneratorOptions options;
    options.family = Family::AllToAll;
    options.phases = 3;
    options.repeats = CountRange{1, 4};
    const auto snapshot = generate_snapshot(resolve_options(options).value());
    const std::string expected = snapshot_json(snapshot, JsonLayout::PhaseLines);
    // 3 << 20 is 3145728 bytes.
    ASSERT_GT(expected.size(), std::size_t{3} << 20);  // several blocks

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const auto written = write_snapshot_json(snapshot, JsonLayout::PhaseLines, file);
    ASSERT_TRUE(written.has_value()) << written.error();
    std::rewind(file);
    // One spare byte lets a file longer than the text show up as a mismatch instead of being cut
    // off.
    std::string actual(expected.size() + 1, '\0');
    actual.resize(std::fread(actual.data(), 1, actual.size(), file));
    std::fclose(file);
    EXPECT_EQ(actual, expected);
}

TEST(SnapshotJson, ReportsAFailedWrite) {
    // On Linux, writes to /dev/full fail for lack of space; where it cannot be opened, the test is
    // skipped.
    std::FILE* file = std::fopen("/dev/full", "wb");
    if (file == nullptr) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    // The result is taken before fclose, so write_snapshot_json itself must notice the failure
    // rather than leaving it to the close.
    const auto written = write_snapshot_json(tiny, JsonLayout::Compact, file);
    std::fclose(file);
    ASSERT_FALSE(written.has_value());
    // rfind with start 0 tests for the prefix only.
    EXPECT_EQ(written.error().rfind("write failed: ", 0), 0U) << written.error();
}

}  // namespace
}  // namespace vorn::snapgen

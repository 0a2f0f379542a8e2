// The JSON report's document: its statistics, its layout (checked against
// what Google Benchmark itself writes), and that it stays strict JSON
// whatever text and numbers go in. Every document is read back with
// simdjson's DOM parser, which validates all of it.

#include "vorn/driver/json_report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "json_document.hpp"

#if VORN_HAVE_GOOGLE_BENCHMARK
#include <benchmark/benchmark.h>
#endif

namespace vorn::driver {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The expected values follow the nearest-rank rule, taking the sorted value at rank ceil(p·n): the
// median of two is rank 1 (the smaller), p95 of three is rank 3, and the median and p95 of twenty
// are ranks 10 and 19. Results are in milliseconds, and the spread is the sample deviation,
// dividing by n−1: for 1, 2, 3 the squares sum to 2, divided by 2 gives 1. The cv is stddev/mean,
// so 1/2 = 0.5.
TEST(AggregateValue, NearestRankPercentilesAndSampleSpread) {
    struct Case {
        std::string name;
        std::vector<RunDuration> durations;
        Aggregate aggregate;
        double expected;
    };
    // The runs are pushed from 20 down to 1, so the rank cases pass only if aggregate_value orders
    // the durations itself.
    std::vector<RunDuration> twenty;
    for (int ms = 20; ms >= 1; --ms) {
        twenty.push_back(milliseconds(ms));
    }
    const std::vector<RunDuration> three = {milliseconds(2), milliseconds(1), milliseconds(3)};
    const std::vector<Case> cases = {
        {"mean", three, Aggregate::Mean, 2.0},
        {"median of three", three, Aggregate::Median, 2.0},
        {"sample standard deviation", three, Aggregate::Stddev, 1.0},
        {"cv is a fraction", three, Aggregate::Cv, 0.5},
        {"min", three, Aggregate::Min, 1.0},
        {"max", three, Aggregate::Max, 3.0},
        {"p95 of three is the maximum", three, Aggregate::P95, 3.0},
        {"median of two is the smaller", {milliseconds(4), milliseconds(2)}, Aggregate::Median, 2.0},
        {"one run: no spread", {milliseconds(5)}, Aggregate::Stddev, 0.0},
        {"one run: cv 0", {milliseconds(5)}, Aggregate::Cv, 0.0},
        {"one run: p95", {milliseconds(5)}, Aggregate::P95, 5.0},
        {"median of twenty is the tenth", twenty, Aggregate::Median, 10.0},
        {"p95 of twenty is the nineteenth", twenty, Aggregate::P95, 19.0},
        {"the line's millisecond conversion", {nanoseconds(2'500)}, Aggregate::Median, 0.0025},
        // Close runs keep their spread (a one-pass sum of squares loses it).
        {"spread of close runs",
         {milliseconds(100'000) + microseconds(1), milliseconds(100'000) + microseconds(3)},
         Aggregate::Stddev,
         std::sqrt(2.0) * 1e-3},
    };
    for (const auto& c : cases) {
        // The tolerance is relative, plus 1e-12, so that cases expecting exactly 0 still have a
        // nonzero margin.
        EXPECT_NEAR(aggregate_value(c.aggregate, c.durations), c.expected, std::abs(c.expected) * 1e-6 + 1e-12)
            << c.name;
    }
    // Nothing to divide by.
    EXPECT_TRUE(std::isnan(aggregate_value(Aggregate::Cv, std::vector<RunDuration>{nanoseconds(0), nanoseconds(0)})));
}

// What goes in: two phases, the first with three timed runs, the second
// with one run under width selection.
ReportContext sample_context() {
    // The host, argument and snapshot facts are read back under context and context.options in the
    // tests below.
    ReportContext context;
    context.host.date = "2026-12-12T23:50:01+01:00";
    context.host.host_name = "builder";
    context.host.num_cpus = 2;
    context.host.mhz_per_cpu = 2600;
    context.host.caches = {CacheFacts{"Data", 1, 32768, 1}};
    context.host.load_avg = {0.5, 0.25, 2.0};
    context.executable = "build/bin/vorn-tests";
    // Text the document must escape: a quote, a control character and a
    // byte that is not UTF-8.
    context.arguments.snapshot = "snap \"odd\"\t\xFF.json";
    // There are two phases here, so options.phases is an array of size 2.
    context.arguments.phases = {9, 7};
    context.arguments.iterations = 3;
    context.arguments.dump_tile = 12;
    // Shard{1, 3} is written as the text "1/3".
    context.arguments.shard = Shard{1, 3};
    // The fingerprint comes back as 16 zero-padded lowercase hex digits. When it is unset it
    // becomes null instead.
    context.snapshot_file = SnapshotFileFacts{.bytes = 1514, .fingerprint = 0x0123456789abcdefULL};
    context.tile_count = 16;
    return context;
}

// Only the times and the initial horizon vary between runs. A horizon of 196 under a bound of 200
// makes lower_bound_gap_cycles 0, and a width of nullopt leaves the width key out of the entry.
TimedRunFacts run(RunDuration schedule, RunDuration cpu, RunDuration validation, std::uint32_t initial) {
    return TimedRunFacts{.schedule = schedule,
                         .schedule_cpu = cpu,
                         .validation = validation,
                         .transfers = 5,
                         .destinations = 9,
                         .initial_horizon_cycles = initial,
                         .horizon_cycles = 196,
                         .endpoint_lower_bound_cycles = 200,
                         .neighborhood_improvements = 2,
                         .reused = false,
                         .strategy = "critical-neighborhood",
                         .width = std::nullopt};
}

// Phase 7 has three runs, which give three iteration entries and seven aggregates at indices 0–9.
// Phase 9 has one run, which gives one entry at 10 and aggregates at 11–17.
RunRecord sample_record() {
    RunRecord record;
    record.footprints = {FootprintFacts{7, 40, microseconds(6)}, FootprintFacts{9, 48, microseconds(3)}};
    // Its real times are 2, 1 and 3 ms, so the median is 2, the stddev is 1, the cv is 0.5 and p95
    // is 3.
    PhaseFacts seven{.position = 4,
                     .phase = 7,
                     .estimated_maximum_row_bytes = 40,
                     .row_words = RowWordCounts{66, 10},
                     .row_fingerprint = 0x0f1e699e6c7e0b39ULL,
                     .runs = {run(milliseconds(2), milliseconds(1), microseconds(30), 210),
                              run(milliseconds(1), milliseconds(1), microseconds(10), 220),
                              run(milliseconds(3), milliseconds(2), microseconds(20), 230)}};
    PhaseFacts nine{.position = 7,
                    .phase = 9,
                    .estimated_maximum_row_bytes = 48,
                    .row_words = RowWordCounts{67, 9},
                    .row_fingerprint = 0x00000000000000ffULL,
                    .runs = {run(microseconds(1500), microseconds(1400), microseconds(8), 196)}};
    // The reuse, strategy and width set on the single run appear on phase 9's iteration entry and
    // on its aggregates as well.
    nine.runs[0].reused = true;
    nine.runs[0].strategy = "reused";
    nine.runs[0].width = TransferWidth::Paired;
    record.phases = {seven, nine};
    // The second value is read back as storage.unshared_maximum_table_bytes.
    record.storage = StorageFacts{80, 88};
    record.total = microseconds(938);
    return record;
}

using testing::keys_of;
using testing::text;
using Parsed = testing::ParsedJson;

TEST(JsonReport, CompletedRunHasEveryEntryInRunOrder) {
    // With no failure given, the document has storage and total_ms and no error key.
    const std::string document = json_report(sample_context(), sample_record(), std::nullopt);
    const Parsed parsed(document);
    const auto root = simdjson::dom::object(parsed.root());
    // Key order is checked too, not just presence, because the layout follows Google Benchmark's
    // order.
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"context", "benchmarks", "footprints", "storage", "total_ms"}));

    const auto context = simdjson::dom::object(root["context"]);
    // The quote and the tab come back unchanged after escaping, while the byte that is not UTF-8
    // is replaced, so the document still parses.
    EXPECT_EQ(text(context["snapshot"]), "snap \"odd\"\t\xEF\xBF\xBD.json");
    EXPECT_EQ(text(context["snapshot_fingerprint"]), "0123456789abcdef");
    EXPECT_EQ(std::uint64_t(context["snapshot_bytes"]), 1514u);
    EXPECT_EQ(std::uint64_t(context["tile_count"]), 16u);
    EXPECT_EQ(double(simdjson::dom::array(context["load_avg"]).at(2)), 2.0);
    const auto options = simdjson::dom::object(context["options"]);
    EXPECT_EQ(keys_of(options),
              (std::vector<std::string>{"phases", "footprint_only", "warmup", "iterations", "first_iteration_only",
                                        "select_widths", "replay_cache", "relocate_by", "dump_tile", "shard", "trace",
                                        "plot", "explain"}));
    EXPECT_EQ(simdjson::dom::array(options["phases"]).size(), 2u);
    EXPECT_EQ(std::uint64_t(options["dump_tile"]), 12u);
    EXPECT_EQ(text(options["shard"]), "1/3");

    const auto benchmarks = simdjson::dom::array(root["benchmarks"]);
    // That is three runs plus seven aggregates for phase 7, then one run plus seven aggregates for
    // phase 9.
    ASSERT_EQ(benchmarks.size(), 3u + 7u + 1u + 7u);
    std::vector<std::string> names;
    for (const auto entry : benchmarks) {
        names.push_back(text(entry["name"]));
    }
    const std::vector<std::string> aggregates = {"_mean", "_median", "_stddev", "_cv", "_min", "_max", "_p95"};
    std::vector<std::string> expected_names = {"phase/7", "phase/7", "phase/7"};
    for (const auto& suffix : aggregates) {
        expected_names.push_back("phase/7" + suffix);
    }
    expected_names.push_back("phase/9");
    for (const auto& suffix : aggregates) {
        expected_names.push_back("phase/9" + suffix);
    }
    EXPECT_EQ(names, expected_names);

    // The second timed run of phase 7: its own times and figures.
    const auto second = benchmarks.at(1);
    EXPECT_EQ(text(second["run_type"]), "iteration");
    // family_index is the phase's position (4), not its phase number (7).
    EXPECT_EQ(std::uint64_t(second["family_index"]), 4u);
    // repetitions is the phase's run count, and repetition_index counts from zero, so the second
    // run has index 1.
    EXPECT_EQ(std::uint64_t(second["repetitions"]), 3u);
    EXPECT_EQ(std::uint64_t(second["repetition_index"]), 1u);
    EXPECT_EQ(std::uint64_t(second["iterations"]), 1u);
    // Times are in milliseconds: this run's 1 ms schedule time gives 1.0.
    EXPECT_EQ(double(second["real_time"]), 1.0);
    EXPECT_EQ(double(second["cpu_time"]), 1.0);
    EXPECT_EQ(double(second["validation_ms"]), duration_milliseconds(microseconds(10)));
    EXPECT_EQ(std::uint64_t(second["initial_horizon_cycles"]), 220u);
    // A horizon below the bound has no gap, as on the report line.
    EXPECT_EQ(std::uint64_t(second["lower_bound_gap_cycles"]), 0u);
    EXPECT_EQ(text(second["row_fingerprint"]), "0f1e699e6c7e0b39");
    EXPECT_EQ(text(second["strategy"]), "critical-neighborhood");
    // reused is written as the text "false", not as a JSON boolean.
    EXPECT_EQ(text(second["reused"]), "false");
    // With no width on the run, the key is absent rather than null.
    EXPECT_EQ(second["width"].error(), simdjson::NO_SUCH_FIELD);

    // Aggregates: nearest-rank median and p95, last run's figures.
    const auto median = benchmarks.at(4);
    EXPECT_EQ(text(median["run_type"]), "aggregate");
    EXPECT_EQ(text(median["aggregate_name"]), "median");
    EXPECT_EQ(text(median["aggregate_unit"]), "time");
    EXPECT_EQ(std::uint64_t(median["iterations"]), 3u);
    EXPECT_EQ(double(median["real_time"]), 2.0);
    // 20 µs is both the third run's validation time and the median of 30, 10 and 20, so this line
    // alone cannot tell which of the two rules is used.
    EXPECT_EQ(double(median["validation_ms"]), duration_milliseconds(microseconds(20)));
    // 230 belongs to the third run only: aggregates carry the last run's figures, not aggregated
    // ones.
    EXPECT_EQ(std::uint64_t(median["initial_horizon_cycles"]), 230u);
    // Index 6 is the cv (mean 3, median 4, stddev 5). Its unit is percentage, yet the value is the
    // fraction 0.5.
    const auto cv = benchmarks.at(6);
    EXPECT_EQ(text(cv["aggregate_unit"]), "percentage");
    EXPECT_DOUBLE_EQ(double(cv["real_time"]), 0.5);
    EXPECT_EQ(double(benchmarks.at(9)["real_time"]), 3.0);  // p95 of three runs

    // Phase 9 ran once under width selection.
    const auto nine = benchmarks.at(10);
    EXPECT_EQ(double(nine["real_time"]), duration_milliseconds(microseconds(1500)));
    EXPECT_EQ(text(nine["width"]), "paired");
    EXPECT_EQ(text(nine["reused"]), "true");
    EXPECT_EQ(text(nine["strategy"]), "reused");
    EXPECT_EQ(text(nine["row_fingerprint"]), "00000000000000ff");
    EXPECT_EQ(double(benchmarks.at(17)["real_time"]), duration_milliseconds(microseconds(1500)));  // p95 of one run
    EXPECT_EQ(text(benchmarks.at(17)["width"]), "paired");

    const auto footprints = simdjson::dom::array(root["footprints"]);
    ASSERT_EQ(footprints.size(), 2u);
    EXPECT_EQ(std::uint64_t(footprints.at(1)["phase"]), 9u);
    EXPECT_EQ(std::uint64_t(footprints.at(1)["estimated_maximum_row_bytes"]), 48u);
    EXPECT_EQ(double(footprints.at(1)["footprint_ms"]), duration_milliseconds(microseconds(3)));
    EXPECT_EQ(std::uint64_t(root["storage"]["unshared_maximum_table_bytes"]), 88u);
    EXPECT_EQ(double(root["total_ms"]), duration_milliseconds(microseconds(938)));

    // Whole-number times stay floating-point numbers, as in Google Benchmark.
    EXPECT_NE(document.find("\"real_time\": 2.0,"), std::string::npos) << document;
    EXPECT_EQ(simdjson::dom::element(second["real_time"]).type(), simdjson::dom::element_type::DOUBLE);
}

TEST(JsonReport, FailedRunKeepsItsCompletedPhasesAndTheError) {
    RunRecord record = sample_record();
    // Dropping phase 9, the storage and the total leaves only phase 7's 3 + 7 entries. The
    // document then leaves out storage and total_ms and ends with error.
    record.phases.pop_back();
    record.storage.reset();
    record.total.reset();
    // The message holds newlines and backticks, which must come back unchanged after escaping.
    const std::string message = "parse x.json\n\nCaused by:\n    missing field `words` at line 1 column 188";
    const Parsed parsed(json_report(sample_context(), record, ReportedFailure{message, 1}));
    const auto root = simdjson::dom::object(parsed.root());
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"context", "benchmarks", "footprints", "error"}));
    EXPECT_EQ(simdjson::dom::array(root["benchmarks"]).size(), 10u);
    EXPECT_EQ(text(root["error"]["message"]), message);
    EXPECT_EQ(std::int64_t(root["error"]["status"]), 1);
}

TEST(JsonReport, NumbersJsonCannotHoldAreNull) {
    RunRecord record;
    PhaseFacts phase;
    phase.phase = 1;
    // Both runs are zero, so the mean is 0 and the cv, being 0/0, is NaN.
    phase.runs = {run(nanoseconds(0), nanoseconds(0), nanoseconds(0), 1),
                  run(nanoseconds(0), nanoseconds(0), nanoseconds(0), 1)};
    record.phases = {phase};
    ReportContext context = sample_context();
    context.host.load_avg = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    context.snapshot_file.fingerprint.reset();
    const Parsed parsed(json_report(context, record, std::nullopt));
    // Index 5 is the cv: two runs, then mean, median, stddev.
    const auto cv = simdjson::dom::array(parsed.root()["benchmarks"]).at(5);
    ASSERT_EQ(text(cv["aggregate_name"]), "cv");
    // A NaN has no JSON form, so the value is written as null instead of making the document
    // invalid.
    EXPECT_TRUE(cv["real_time"].is_null());
    EXPECT_TRUE(cv["validation_ms"].is_null());
    // Index 1 holds the infinity, which is also written as null.
    EXPECT_TRUE(simdjson::dom::array(parsed.root()["context"]["load_avg"]).at(1).is_null());
    EXPECT_TRUE(parsed.root()["context"]["snapshot_fingerprint"].is_null());
}

#if VORN_HAVE_GOOGLE_BENCHMARK

// What the installed Google Benchmark writes for one benchmark of two
// repetitions in milliseconds.
std::string google_benchmark_document() {
    // Only the program name is passed, so Initialize sees no benchmark flags and the settings
    // below decide the run.
    int argc = 1;
    char name[] = "vorn-tests-tests";
    char* argv[] = {name, nullptr};
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("probe",
                                 [](benchmark::State& state) {
                                     for (auto _ : state) {
                                         benchmark::DoNotOptimize(state.iterations());
                                     }
                                 })
        ->Repetitions(2)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    std::ostringstream out;
    // Error output is kept in its own stream so it stays out of the JSON text.
    std::ostringstream err;
    benchmark::JSONReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&err);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Clearing stops a later call from running the probe a second time.
    benchmark::ClearRegisteredBenchmarks();
    return out.str();
}

// Integer and Number are kept apart because simdjson types 2.0 as DOUBLE and 2 as INT64. A time
// written without its fraction would then count as a different kind.
enum class Kind { Number, Integer, Text, Boolean, Array, Object, Null };

Kind kind_of(simdjson::dom::element element) {
    switch (element.type()) {
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
        return Kind::Integer;
    case simdjson::dom::element_type::DOUBLE:
        return Kind::Number;
    case simdjson::dom::element_type::STRING:
        return Kind::Text;
    case simdjson::dom::element_type::BOOL:
        return Kind::Boolean;
    case simdjson::dom::element_type::ARRAY:
        return Kind::Array;
    case simdjson::dom::element_type::OBJECT:
        return Kind::Object;
    case simdjson::dom::element_type::NULL_VALUE:
        return Kind::Null;
    }
    // This is reached only for a type value outside the listed enumerators.
    return Kind::Null;
}

// Every key of Google Benchmark's object is in ours, with a value of the
// same kind, and the keys come in the same order.
void expect_same_keys(simdjson::dom::object theirs, simdjson::dom::object ours, const std::string& where) {
    std::vector<std::string> ours_in_their_order;
    const auto our_keys = keys_of(ours);
    for (const auto field : theirs) {
        const std::string key(field.key);
        simdjson::dom::element mine;
        // A missing key is reported and not recorded, so it does not also fail the order check
        // below.
        if (ours[key].get(mine) != simdjson::SUCCESS) {
            ADD_FAILURE() << where << ": no " << key;
            continue;
        }
        EXPECT_EQ(kind_of(mine), kind_of(field.value)) << where << ": " << key;
        ours_in_their_order.push_back(key);
    }
    // Our keys are kept in our own order, but only those theirs also has. Extra keys of ours may
    // then sit anywhere, while the shared ones must follow their order.
    std::vector<std::string> ours_filtered;
    for (const auto& key : our_keys) {
        if (std::find(ours_in_their_order.begin(), ours_in_their_order.end(), key) != ours_in_their_order.end()) {
            ours_filtered.push_back(key);
        }
    }
    EXPECT_EQ(ours_filtered, ours_in_their_order) << where;
}

TEST(JsonReport, HasGoogleBenchmarksKeysWithTheirKinds) {
    const Parsed theirs(google_benchmark_document());
    const Parsed ours(json_report(sample_context(), sample_record(), std::nullopt));
    expect_same_keys(simdjson::dom::object(theirs.root()), simdjson::dom::object(ours.root()), "top level");
    expect_same_keys(simdjson::dom::object(theirs.root()["context"]), simdjson::dom::object(ours.root()["context"]),
                     "context");
    // Both documents must list at least one cache; sample_context gives ours exactly one.
    expect_same_keys(simdjson::dom::object(theirs.root()["context"]["caches"].at(0)),
                     simdjson::dom::object(ours.root()["context"]["caches"].at(0)), "cache");

    const auto their_entries = simdjson::dom::array(theirs.root()["benchmarks"]);
    const auto our_entries = simdjson::dom::array(ours.root()["benchmarks"]);
    bool saw_iteration = false;
    bool saw_aggregate = false;
    // Each of their entries is checked against the first of ours with the same run type.
    for (const auto entry : their_entries) {
        const std::string type = text(entry["run_type"]);
        // Our entry of the same run type (and aggregate, when it has one).
        for (const auto mine : our_entries) {
            if (text(mine["run_type"]) != type) {
                continue;
            }
            // Aggregates are paired by name, so a median is compared with a median.
            if (type == "aggregate" && text(mine["aggregate_name"]) != text(entry["aggregate_name"])) {
                continue;
            }
            expect_same_keys(simdjson::dom::object(entry), simdjson::dom::object(mine), text(entry["name"]));
            EXPECT_EQ(text(mine["time_unit"]), text(entry["time_unit"]));
            saw_iteration = saw_iteration || type == "iteration";
            saw_aggregate = saw_aggregate || type == "aggregate";
            break;
        }
    }
    // Both must hold, or a document with no matching entries would pass with nothing checked.
    EXPECT_TRUE(saw_iteration);
    EXPECT_TRUE(saw_aggregate);
}

#endif

}  // namespace
}  // namespace vorn::driver

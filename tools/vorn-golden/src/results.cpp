/*
 * Produces a case's golden lines and compares them with a stored golden file. `case_lines`
 * installs one process-wide event subscriber, loads or generates the snapshot, then schedules
 * every phase in each listed mode, either directly (`plain_line`) or through a per-phase cached
 * scheduler (`cached_line`). Every resulting line, including an error line, ends by draining the
 * captured events through `take_events`, so each line counts only the events logged since the
 * previous line. On the file side, `line_key` reduces a line to its case, mode and phase fields.
 * `compare_lines` matches expected and computed lines by that key, and `describe` renders each
 * difference.
 */
#include "vorn/golden/results.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vorn/codegen/exchange/optimize.hpp"
#include "vorn/codegen/exchange/physical_phase.hpp"
#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/codegen/exchange/snapshot_validation.hpp"
#include "vorn/codegen/exchange/validation.hpp"
#include "vorn/driver/cache_mode.hpp"
#include "vorn/driver/report.hpp"
#include "vorn/driver/run_loop.hpp"
#include "vorn/driver/startup.hpp"
#include "vorn/runtime/logging.hpp"
#include "vorn/runtime/siphash.hpp"
#include "vorn/snapgen/families.hpp"

namespace vorn::golden {
namespace {

using codegen::ExchangeScheduleProblem;
using codegen::ExchangeScheduleSnapshot;
using codegen::PhysicalExchangePhase;

// The events logged while a phase is scheduled, every target and level: the
// process's logging sink while the golden results are computed.
std::string& captured_events() {
    // Function-local static shared by the subscriber's callback, which appends to it, and by
    // `take_events`, which reads and clears it.
    static std::string lines;
    return lines;
}

// Installs the capturing subscriber once; false when another subscriber was
// installed first.
bool capture_events() {
    // The initializer runs once. Later calls return the stored result, so an install that failed
    // the first time keeps failing.
    static const bool installed = [] {
        auto filter = runtime::EventFilter::parse("trace");
        // If "trace" does not parse, `&&` skips the install and the result is false.
        return filter && runtime::install_subscriber(std::make_unique<runtime::Subscriber>(
                             runtime::LogConfig{*filter, runtime::LogFormat::Plain, false},
                             [](std::string_view line) { captured_events().append(line); }));
    }();
    return installed;
}

// "COUNT:FINGERPRINT" of the captured lines, each without its timestamp and
// without the one field that measures time (elapsed_ms); then forgets them.
std::string take_events() {
    runtime::SipHasher13 hasher;
    std::size_t count = 0;
    std::string_view rest = captured_events();
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Drops the first space-separated field, e.g. "T level msg" becomes "level msg". A line
        // with no space gives npos + 1 = 0, so nothing is removed.
        line.remove_prefix(std::min(line.size(), line.find(' ') + 1));
        std::string kept(line);
        // Removes only the first " elapsed_ms=..." up to the next space, e.g. "a elapsed_ms=3.2 b"
        // becomes "a b". When it is the last field, find gives npos and `erase` clamps to the end
        // of the string.
        if (const std::size_t timed = kept.find(" elapsed_ms="); timed != std::string::npos) {
            kept.erase(timed, kept.find(' ', timed + 1) - timed);
        }
        hasher.write(std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
        // A separator after each line, so "ab" then "c" hashes differently from "a" then "bc".
        hasher.write_u8('\n');
        ++count;
    }
    // Cleared so the next line's count starts from zero.
    captured_events().clear();
    return fmt::format("{}:{:016x}", count, hasher.finish());
}

// The snapshot of a case: generated in memory, or read as the command reads it.
tl::expected<ExchangeScheduleSnapshot, std::string> case_snapshot(const GoldenCase& golden,
                                                                  const std::filesystem::path& source_dir) {
    // Generated cases can fail only while their options are resolved, and the error is prefixed
    // with the case name.
    if (const auto* options = std::get_if<snapgen::GeneratorOptions>(&golden.source)) {
        const auto plan = snapgen::resolve_options(*options);
        if (!plan) {
            return tl::make_unexpected(fmt::format("case {}: {}", golden.name, plan.error()));
        }
        return snapgen::generate_snapshot(*plan);
    }
    const auto& example = std::get<ExampleFile>(golden.source);
    // Example paths are relative to `source_dir`.
    auto snapshot = driver::load_snapshot((source_dir / example.path).string());
    if (!snapshot) {
        return tl::make_unexpected(fmt::format("case {}: {}", golden.name, snapshot.error().render()));
    }
    return std::move(snapshot->snapshot);
}

// What the command's repeat check compares besides the rows and the phase
// figures, as one number.
std::uint64_t activity_fingerprint(const PhysicalExchangePhase& phase) {
    // Each sequence's length is hashed before its elements, so moving an element between
    // neighbouring tiles changes the fingerprint, e.g. tiles [1 2][3] against [1][2 3].
    runtime::SipHasher13 hasher;
    hasher.write_u64_le(phase.active.size());
    for (const bool active : phase.active) {
        hasher.write_u8(active ? 1 : 0);
    }
    hasher.write_u64_le(phase.incoming_bases.size());
    for (const std::uint32_t base : phase.incoming_bases) {
        hasher.write_u32_le(base);
    }
    hasher.write_u64_le(phase.tile_horizons.size());
    for (const std::uint32_t horizon : phase.tile_horizons) {
        hasher.write_u32_le(horizon);
    }
    hasher.write_u64_le(phase.activities.size());
    for (const auto& tile : phase.activities) {
        hasher.write_u64_le(tile.size());
        for (const codegen::ExchangeActivity& activity : tile) {
            hasher.write_u32_le(activity.transfer);
            hasher.write_u32_le(activity.start);
            hasher.write_u32_le(activity.completion);
            hasher.write_u32_le(activity.end);
            hasher.write_u32_le(activity.address);
            hasher.write_u32_le(activity.words);
            hasher.write_u16_le(activity.destination_count);
            hasher.write_u8(static_cast<std::uint8_t>(activity.kind));
            hasher.write_u8(activity.paired ? 1 : 0);
        }
    }
    hasher.write_u64_le(phase.repeat_patches.size());
    for (const auto& patches : phase.repeat_patches) {
        hasher.write_u64_le(patches.size());
        for (const codegen::ExchangeRowPatch& patch : patches) {
            hasher.write_u32_le(patch.position);
            hasher.write_u64_le(patch.words.size());
            for (const std::uint32_t word : patch.words) {
                hasher.write_u32_le(word);
            }
        }
    }
    return hasher.finish();
}

// How the kept schedule placed every transfer (what the critical chain and
// the repair order read), as one number.
std::uint64_t placement_fingerprint(const PhysicalExchangePhase& phase) {
    runtime::SipHasher13 hasher;
    hasher.write_u64_le(phase.placements.size());
    for (const std::optional<codegen::TransferPlacement>& placement : phase.placements) {
        // A missing placement adds only this zero byte.
        hasher.write_u8(placement ? 1 : 0);
        if (!placement) {
            continue;
        }
        // The presence byte keeps an absent predecessor apart from predecessor 0, since both then
        // write 0.
        hasher.write_u8(placement->critical_predecessor ? 1 : 0);
        hasher.write_u32_le(placement->critical_predecessor.value_or(0));
        hasher.write_u32_le(placement->start);
        hasher.write_u32_le(placement->completion);
        hasher.write_u16_le(placement->critical_tile);
        hasher.write_u8(static_cast<std::uint8_t>(placement->constraint));
        hasher.write_u32_le(placement->constraint_cycle);
        hasher.write_u32_le(placement->not_before);
        hasher.write_u32_le(placement->first_offset);
        hasher.write_u32_le(placement->offset);
    }
    return hasher.finish();
}

// The three key fields that `line_key` and `compare_lines` rely on, always first and separated by
// single spaces.
std::string line_prefix(const GoldenCase& golden, Mode mode, std::string_view phase) {
    return fmt::format("case={} mode={} phase={}", golden.name, mode_name(mode), phase);
}

// Error lines also drain the captured events, so a failed run's events are not counted on the next
// line.
std::string error_line(const GoldenCase& golden, Mode mode, std::string_view phase, std::string_view error) {
    return fmt::format("{} events={} error={}", line_prefix(golden, mode, phase), take_events(), error);
}

// The line of one scheduled phase; `valid` is the independent validation's
// verdict on it.
std::string result_line(const GoldenCase& golden, Mode mode, const ExchangeScheduleProblem& scheduled,
                        const PhysicalExchangePhase& phase,
                        const tl::expected<void, codegen::ExchangeLoweringError>& valid) {
    const driver::RowWordCounts words = driver::row_word_counts(phase.rows);
    return fmt::format(
        "{} transfers={} destinations={} horizon={} initialHorizon={} lowerBound={} strategy={} improvements={} "
        "rowWords={} maximumRowWords={} rowFingerprint={:016x} activities={:016x} placements={:016x} reused={} "
        "events={} "
        "invariants={}",
        line_prefix(golden, mode, fmt::to_string(scheduled.phase)), scheduled.transfers.size(),
        driver::destination_count(scheduled), phase.horizon_cycles, phase.initial_horizon_cycles,
        phase.endpoint_lower_bound_cycles, phase.strategy, phase.neighborhood_improvements, words.total, words.maximum,
        driver::row_fingerprint(phase.rows), activity_fingerprint(phase), placement_fingerprint(phase), phase.reused,
        take_events(), valid ? std::string("PASS") : valid.error().to_string());
}

// One phase scheduled as the run loop does without the recipe cache.
std::string plain_line(const GoldenCase& golden, Mode mode, std::uint16_t tile_count,
                       const ExchangeScheduleProblem& problem) {
    // Plain and first-iteration-only modes schedule the phase directly, without a cache.
    const auto phase = codegen::schedule_exchange_problem(tile_count, problem);
    if (!phase) {
        return error_line(golden, mode, fmt::to_string(problem.phase), phase.error().to_string());
    }
    return result_line(golden, mode, problem, *phase, codegen::validate_exchange_schedule(tile_count, problem, *phase));
}

// One phase scheduled as the run loop does in the recipe-cache modes: the
// phase's own cache, warmed (and then the phase relocated) when the mode
// asks for it, and one run through it.
std::string cached_line(const GoldenCase& golden, Mode mode, std::uint16_t tile_count,
                        const ExchangeScheduleProblem& selected) {
    const std::string phase_id = fmt::to_string(selected.phase);
    // Both modes that replay a warmed cache pass true, while SelectWidths passes false.
    const bool replay = mode == Mode::ReplayCache || mode == Mode::RelocateBy;
    auto scheduler = driver::CachedPhaseScheduler::prepare(tile_count, selected, replay);
    if (!scheduler) {
        return error_line(golden, mode, phase_id, scheduler.error().render());
    }
    std::optional<ExchangeScheduleProblem> relocated;
    if (mode == Mode::RelocateBy) {
        // The problem is relocated after the scheduler is prepared from the unmoved problem, so
        // the relocated phase runs through a cache built for the original addresses.
        auto moved = driver::relocate_problem(selected, golden_relocation);
        if (!moved) {
            return error_line(golden, mode, phase_id, moved.error().render());
        }
        relocated.emplace(std::move(*moved));
    }
    const ExchangeScheduleProblem& problem = relocated ? *relocated : selected;
    const auto result = scheduler->schedule(tile_count, problem);
    if (!result) {
        return error_line(golden, mode, phase_id, result.error().to_string());
    }
    // Uses the problem the scheduler returns, not the one passed in, because the transfers and
    // destinations it reports are the ones it actually scheduled.
    return result_line(golden, mode, result->problem, result->phase,
                       codegen::validate_exchange_schedule(tile_count, result->problem, result->phase));
}

}  // namespace

tl::expected<std::vector<std::string>, std::string> case_lines(const GoldenCase& golden,
                                                               const std::filesystem::path& source_dir) {
    // The subscriber must be installed before the snapshot is made, or no events can be captured.
    if (!capture_events()) {
        return tl::make_unexpected(std::string("cannot capture the logged events: a subscriber is already installed"));
    }
    auto snapshot = case_snapshot(golden, source_dir);
    if (!snapshot) {
        return tl::make_unexpected(std::move(snapshot.error()));
    }
    // Drops events logged while the snapshot was loaded or generated, so the first line counts
    // only its own phase.
    captured_events().clear();
    std::vector<std::string> lines;
    for (const Mode mode : golden.modes) {
        // The command checks the snapshot as written, before any option
        // changes it.
        if (const auto valid = codegen::validate_snapshot(*snapshot); !valid) {
            lines.push_back(error_line(golden, mode, "-", valid.error().to_string()));
            continue;
        }
        const std::uint16_t tile_count = snapshot->tile_count;
        if (mode == Mode::FirstIterationOnly) {
            // Shortens a copy, so later modes still see every phase.
            ExchangeScheduleSnapshot shortened = *snapshot;
            driver::keep_first_iteration_only(shortened);
            for (const ExchangeScheduleProblem& problem : shortened.phases) {
                lines.push_back(plain_line(golden, mode, tile_count, problem));
            }
            continue;
        }
        for (const ExchangeScheduleProblem& problem : snapshot->phases) {
            lines.push_back(mode == Mode::Plain ? plain_line(golden, mode, tile_count, problem)
                                                : cached_line(golden, mode, tile_count, problem));
        }
    }
    return lines;
}

// "case=a mode=plain phase=3 transfers=5" gives "case=a mode=plain phase=3". A line with fewer
// than three spaces is returned whole.
std::string_view line_key(std::string_view line) {
    std::size_t field_start = 0;
    for (int field = 0; field < 3; ++field) {
        const std::size_t space = line.find(' ', field_start);
        if (space == std::string_view::npos) {
            return line;
        }
        if (field == 2) {
            return line.substr(0, space);
        }
        field_start = space + 1;
    }
    return line;
}

// A last line without a newline is kept; npos ends the loop after it.
std::vector<std::string> result_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty() && line.front() != '#') {
            lines.emplace_back(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Both heading lines start with '#', so `result_lines` drops them when the file is read back.
std::string golden_text(SuiteKind suite, std::span<const std::string> lines) {
    std::string text = fmt::format(
        "# Golden results of the {} suite: one line per case, mode and phase (tools/vorn-golden/README.md).\n"
        "# Written by vorn-golden --suite {} --write; change it only when an issue asks for different results.\n",
        suite_name(suite), suite_name(suite));
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::vector<LineDifference> compare_lines(std::span<const std::string> expected, std::span<const std::string> got,
                                          std::span<const std::string> cases) {
    // The prefix ends with a space, so case "a" does not select lines of case "ab".
    const auto wanted = [&](std::string_view line) {
        if (cases.empty()) {
            return true;
        }
        return std::any_of(cases.begin(), cases.end(), [&](const std::string& name) {
            const std::string prefix = fmt::format("case={} ", name);
            return line.substr(0, prefix.size()) == prefix;
        });
    };
    // The views point into `got`'s strings. For a duplicate key, `emplace` keeps the first line.
    std::map<std::string_view, const std::string*> got_by_key;
    for (const std::string& line : got) {
        got_by_key.emplace(line_key(line), &line);
    }
    std::vector<LineDifference> differences;
    std::set<std::string_view> seen;
    for (const std::string& line : expected) {
        if (!wanted(line)) {
            continue;
        }
        const std::string_view key = line_key(line);
        // Keys seen here are never reported as unexpected, even if `got` holds the same key more
        // than once.
        seen.insert(key);
        const auto found = got_by_key.find(key);
        if (found == got_by_key.end()) {
            differences.push_back({std::string(key), line, std::nullopt});
        } else if (*found->second != line) {
            differences.push_back({std::string(key), line, *found->second});
        }
    }
    // Lines only in `got` are reported after all expected keys, in the order `got` lists them.
    for (const std::string& line : got) {
        if (wanted(line) && !seen.contains(line_key(line))) {
            differences.push_back({std::string(line_key(line)), std::nullopt, line});
        }
    }
    return differences;
}

std::string describe(const LineDifference& difference) {
    // A difference lacking `got` is a missing line, and one lacking `expected` is unexpected; only
    // when both are present is the key printed with both lines.
    if (!difference.got) {
        return fmt::format("missing: {}", *difference.expected);
    }
    if (!difference.expected) {
        return fmt::format("unexpected: {}", *difference.got);
    }
    return fmt::format("differs {}\n  expected: {}\n  got:      {}", difference.key, *difference.expected,
                       *difference.got);
}

}  // namespace vorn::golden

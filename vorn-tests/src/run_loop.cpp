#include "vorn/driver/run_loop.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vorn/codegen/estimate/exchange_storage.hpp"
#include "vorn/codegen/exchange/lowering_error.hpp"
#include "vorn/codegen/exchange/optimize.hpp"
#include "vorn/codegen/exchange/validation.hpp"
#include "vorn/driver/cache_mode.hpp"
#include "vorn/driver/critical_chain.hpp"
#include "vorn/driver/output.hpp"
#include "vorn/driver/report.hpp"
#include "vorn/driver/viewed_phase.hpp"
#include "vorn/exchange/diagnostic.hpp"
#include "vorn/runtime/check.hpp"

namespace vorn::driver {

RepeatBaseline::RepeatBaseline(const codegen::PhysicalExchangePhase& first)
    : active_(first.active),
      rows_(first.rows),
      incoming_bases_(first.incoming_bases),
      tile_horizons_(first.tile_horizons),
      activities_(first.activities),
      repeat_patches_(first.repeat_patches),
      phase_(first.phase),
      horizon_cycles_(first.horizon_cycles) {}

bool RepeatBaseline::matches(const codegen::PhysicalExchangePhase& later) const {
    return active_ == later.active && rows_ == later.rows && incoming_bases_ == later.incoming_bases &&
           tile_horizons_ == later.tile_horizons && activities_ == later.activities &&
           repeat_patches_ == later.repeat_patches && phase_ == later.phase && horizon_cycles_ == later.horizon_cycles;
}

tl::expected<codegen::ExchangeScheduleProblem, Failure> relocate_problem(
    const codegen::ExchangeScheduleProblem& problem, std::uint32_t offset) {
    // Moves one address; false when it would pass the 32-bit range.
    const auto move = [offset](std::uint32_t& address) {
        if (address > std::numeric_limits<std::uint32_t>::max() - offset) {
            return false;
        }
        address += offset;
        return true;
    };
    const auto overflow = [] { return tl::make_unexpected(Failure("relocated address overflow")); };
    codegen::ExchangeScheduleProblem relocated = problem;
    for (codegen::ExchangeScheduleTransfer& transfer : relocated.transfers) {
        for (std::uint32_t& address : transfer.source_addresses) {
            if (!move(address)) {
                return overflow();
            }
        }
        for (codegen::ExchangeScheduleDestination& destination : transfer.destinations) {
            if (!move(destination.address)) {
                return overflow();
            }
        }
    }
    return relocated;
}

namespace {

using Clock = std::chrono::steady_clock;

RunDuration elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<RunDuration>(Clock::now() - start);
}

// The CPU time this thread has used. The clock exists on every Linux, so a
// failure to read it is a broken platform, not a condition to handle.
RunDuration thread_cpu_time() {
    timespec now{};
    const int read = ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    VORN_CHECK(read == 0, "the thread CPU clock cannot be read");
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Every line the loop prints goes through here, to the checked standard
// output that the log lines share (output.hpp); each is flushed at once, and
// a failed write ends the run. The progress line is taken off the terminal
// first.
tl::expected<void, Failure> print_line(std::string_view line, ProgressLine& progress) {
    progress.erase();
    return write_line(line);
}

Failure lowering_failure(const codegen::ExchangeLoweringError& error) { return Failure(error.to_string()); }

// What one scheduling run produced: the phase and, in the recipe-cache modes,
// the problem as the cache actually scheduled it (with its chosen widths).
struct ScheduledRun {
    std::optional<codegen::ExchangeScheduleProblem> effective_problem;
    codegen::PhysicalExchangePhase phase;

    const codegen::ExchangeScheduleProblem& scheduled_problem(const codegen::ExchangeScheduleProblem& given) const {
        return effective_problem ? *effective_problem : given;
    }
};

// The scheduling call of one phase, chosen by the mode: the scheduler entry
// itself, or the phase's recipe cache.
class PhaseScheduling {
public:
    // Sets up the mode for one phase; the cache modes populate their cache
    // here when asked to.
    static tl::expected<PhaseScheduling, Failure> prepare(const Arguments& arguments, std::uint16_t tile_count,
                                                          const codegen::ExchangeScheduleProblem& problem) {
        PhaseScheduling scheduling;
        if (!arguments.select_widths) {
            return scheduling;
        }
        auto cache = CachedPhaseScheduler::prepare(tile_count, problem, arguments.replay_cache);
        if (!cache) {
            return tl::make_unexpected(std::move(cache.error()));
        }
        scheduling.cache_.emplace(std::move(*cache));
        return scheduling;
    }

    // One scheduling run; everything it does belongs to the run's timed
    // interval.
    tl::expected<ScheduledRun, codegen::ExchangeLoweringError> run(std::uint16_t tile_count,
                                                                   const codegen::ExchangeScheduleProblem& problem) {
        if (cache_) {
            auto cached = cache_->schedule(tile_count, problem);
            if (!cached) {
                return tl::make_unexpected(std::move(cached.error()));
            }
            return ScheduledRun{std::move(cached->problem), std::move(cached->phase)};
        }
        auto phase = codegen::schedule_exchange_problem(tile_count, problem);
        if (!phase) {
            return tl::make_unexpected(std::move(phase.error()));
        }
        return ScheduledRun{std::nullopt, std::move(*phase)};
    }

private:
    PhaseScheduling() = default;

    std::optional<CachedPhaseScheduler> cache_;  // only in the recipe-cache modes
};

// Prints the dumped tile's activities and its decoded program.
tl::expected<void, Failure> dump_tile(const codegen::PhysicalExchangePhase& phase, codegen::ExchangePhaseId phase_id,
                                      std::uint64_t tile, ProgressLine& progress) {
    if (tile >= phase.rows.size() || tile >= phase.activities.size()) {
        return tl::make_unexpected(Failure(fmt::format("logical tile {} is out of range", tile)));
    }
    const auto index = static_cast<std::size_t>(tile);
    for (const codegen::ExchangeActivity& activity : phase.activities[index]) {
        auto printed = print_line(activity_line(ActivityLineFigures{
                                      .phase = phase_id,
                                      .tile = tile,
                                      .transfer = activity.transfer,
                                      .kind = codegen::debug_name(activity.kind),
                                      .start = activity.start,
                                      .completion = activity.completion,
                                      .memory_end = activity.end,
                                      .address = activity.address,
                                      .words = activity.words,
                                  }),
                                  progress);
        if (!printed) {
            return printed;
        }
    }
    const auto diagnostic = vorn::exchange::diagnose_plan_program(phase.rows[index]);
    if (!diagnostic) {
        return tl::make_unexpected(Failure(diagnostic.error().to_string()));
    }
    return print_line(program_dump(phase_id, tile, diagnostic->render()), progress);
}

// The report line's figures: the last timed run's, with the statistics of
// every run's times.
PhaseReport phase_report(codegen::ExchangePhaseId phase, const TimedRunFacts& last,
                         const codegen::PhysicalExchangePhase& result, std::vector<RunDuration>& schedule_durations,
                         std::vector<RunDuration>& validation_durations) {
    return PhaseReport{
        .phase = phase,
        .transfers = last.transfers,
        .destinations = last.destinations,
        .initial_horizon_cycles = last.initial_horizon_cycles,
        .horizon_cycles = last.horizon_cycles,
        .endpoint_lower_bound_cycles = last.endpoint_lower_bound_cycles,
        .neighborhood_improvements = last.neighborhood_improvements,
        .row_words = row_word_counts(result.rows),
        .schedule = summarize_durations(schedule_durations),
        .validation_median = median_duration(validation_durations),
        .reused = last.reused,
        .row_fingerprint = row_fingerprint(result.rows),
    };
}

// The width the recipe cache chose: paired when any transfer of the problem
// it scheduled is paired (it takes only phases captured without them).
TransferWidth scheduled_width(const codegen::ExchangeScheduleProblem& scheduled) {
    const bool paired = std::any_of(scheduled.transfers.begin(), scheduled.transfers.end(),
                                    [](const codegen::ExchangeScheduleTransfer& transfer) {
                                        return transfer.width == codegen::ExchangeItemWidth::Paired64;
                                    });
    return paired ? TransferWidth::Paired : TransferWidth::Ordinary;
}

// What a timed run's scheduled phase reports, beside its times.
TimedRunFacts timed_run_facts(const ScheduledRun& run, const codegen::ExchangeScheduleProblem& scheduled) {
    const codegen::PhysicalExchangePhase& phase = run.phase;
    return TimedRunFacts{
        .transfers = scheduled.transfers.size(),
        .destinations = destination_count(scheduled),
        .initial_horizon_cycles = phase.initial_horizon_cycles,
        .horizon_cycles = phase.horizon_cycles,
        .endpoint_lower_bound_cycles = phase.endpoint_lower_bound_cycles,
        .neighborhood_improvements = phase.neighborhood_improvements,
        .reused = phase.reused,
        .strategy = phase.strategy,
        .width = run.effective_problem ? std::optional(scheduled_width(scheduled)) : std::nullopt,
    };
}

// The views of a completed phase from its first timed run: the --explain
// lines after its report line, its explanation in the record, its trace
// events and its picture.
tl::expected<void, Failure> view_phase(std::size_t number, std::uint16_t tile_count,
                                       const codegen::ExchangeScheduleProblem& scheduled,
                                       const codegen::PhysicalExchangePhase& first_run, RunRecord& record,
                                       ProgressLine& progress, ScheduleViews& views) {
    progress.start_step(ProgressStep::Views, 0, 0);
    auto explanation = views.explain(tile_count, scheduled, first_run);
    if (!explanation) {
        return tl::make_unexpected(std::move(explanation.error()));
    }
    if (views.explains()) {
        for (const std::string& line : explanation_lines(*explanation)) {
            if (auto printed = print_line(line, progress); !printed) {
                return printed;
            }
        }
        record.explanations.push_back(*explanation);
    }
    return views.draw(ViewedPhase{number, tile_count, scheduled, first_run, *explanation});
}

// Warm-up and timed runs of one phase, after its footprint line, and its
// views. The phase goes into `record` once its report line is printed.
tl::expected<void, Failure> run_phase(const Arguments& arguments, std::uint16_t tile_count,
                                      const codegen::ExchangeScheduleProblem& selected, PhaseFacts facts,
                                      std::size_t number, RunRecord& record, ProgressLine& progress,
                                      ScheduleViews& views) {
    if (arguments.select_widths && arguments.replay_cache) {
        progress.start_step(ProgressStep::CacheWarmup, 1, 1);
    }
    auto scheduling = PhaseScheduling::prepare(arguments, tile_count, selected);
    if (!scheduling) {
        return tl::make_unexpected(std::move(scheduling.error()));
    }
    // The relocation follows the cache warm-up, so that every run below
    // schedules the moved phase against the recipe of the original one.
    std::optional<codegen::ExchangeScheduleProblem> relocated;
    if (arguments.select_widths && arguments.relocate_by != 0) {
        auto moved = relocate_problem(selected, arguments.relocate_by);
        if (!moved) {
            return tl::make_unexpected(std::move(moved.error()));
        }
        relocated.emplace(std::move(*moved));
    }
    const codegen::ExchangeScheduleProblem& problem = relocated ? *relocated : selected;

    for (std::uint64_t run = 0; run < arguments.warmup; ++run) {
        progress.start_step(ProgressStep::Warmup, run + 1, arguments.warmup);
        const auto result = scheduling->run(tile_count, problem);
        if (!result) {
            return tl::make_unexpected(lowering_failure(result.error()));
        }
        const auto valid =
            codegen::validate_exchange_schedule(tile_count, result->scheduled_problem(problem), result->phase);
        if (!valid) {
            return tl::make_unexpected(lowering_failure(valid.error()));
        }
    }

    // Reserved up front so that no run pays for growing them. An iteration
    // count too large to reserve for (it could never complete anyway) gets
    // a large reservation instead of failing the allocation; growing beyond
    // it happens after a run's clock has stopped.
    constexpr std::uint64_t largest_reservation = std::uint64_t{1} << 20U;
    const auto reservation = static_cast<std::size_t>(std::min(arguments.iterations, largest_reservation));
    std::vector<RunDuration> schedule_durations;
    std::vector<RunDuration> validation_durations;
    schedule_durations.reserve(reservation);
    validation_durations.reserve(reservation);
    // The facts of a run are kept after its clock stopped, so growing them
    // costs no run anything; a modest reservation saves most regrowth.
    constexpr std::uint64_t facts_reservation = 4096;
    facts.runs.reserve(static_cast<std::size_t>(std::min(arguments.iterations, facts_reservation)));
    std::optional<RepeatBaseline> baseline;
    // The run the views are made from, kept only when a view is wanted.
    std::optional<ScheduledRun> first_run;

    for (std::uint64_t run = 0; run < arguments.iterations; ++run) {
        progress.start_step(ProgressStep::Timed, run + 1, arguments.iterations);
        // The CPU clock is read right outside the monotonic one, so that the
        // scheduling time keeps its interval to itself.
        const RunDuration cpu_start = thread_cpu_time();
        const Clock::time_point schedule_start = Clock::now();
        auto result = scheduling->run(tile_count, problem);
        schedule_durations.push_back(elapsed_since(schedule_start));
        const RunDuration cpu_time = thread_cpu_time() - cpu_start;
        if (!result) {
            return tl::make_unexpected(lowering_failure(result.error()));
        }
        const codegen::ExchangeScheduleProblem& scheduled = result->scheduled_problem(problem);

        const Clock::time_point validation_start = Clock::now();
        const auto valid = codegen::validate_exchange_schedule(tile_count, scheduled, result->phase);
        const RunDuration validation_time = elapsed_since(validation_start);
        if (!valid) {
            return tl::make_unexpected(lowering_failure(valid.error()));
        }
        validation_durations.push_back(validation_time);

        if (!baseline) {
            baseline.emplace(result->phase);
        } else if (!baseline->matches(result->phase)) {
            return tl::make_unexpected(Failure(
                fmt::format("phase {} scheduler/codegen output changed between identical runs", scheduled.phase)));
        }

        TimedRunFacts run_facts = timed_run_facts(*result, scheduled);
        run_facts.schedule = schedule_durations.back();
        run_facts.schedule_cpu = cpu_time;
        run_facts.validation = validation_time;
        facts.runs.push_back(run_facts);

        if (run == 0 && arguments.dump_tile) {
            if (auto dumped = dump_tile(result->phase, scheduled.phase, *arguments.dump_tile, progress); !dumped) {
                return dumped;
            }
        }

        if (run + 1 == arguments.iterations) {
            const PhaseReport report = phase_report(scheduled.phase, facts.runs.back(), result->phase,
                                                    schedule_durations, validation_durations);
            facts.phase = report.phase;
            facts.row_words = report.row_words;
            facts.row_fingerprint = report.row_fingerprint;
            if (auto printed = print_line(phase_report_line(report), progress); !printed) {
                return printed;
            }
        }
        if (run == 0 && views.wanted()) {
            first_run.emplace(std::move(*result));
        }
    }
    record.phases.push_back(std::move(facts));
    if (first_run) {
        return view_phase(number, tile_count, first_run->scheduled_problem(problem), first_run->phase, record, progress,
                          views);
    }
    return {};
}

// Scheduling runs per phase: the recipe warm-up, the warm-up and the timed
// runs (saturating; such counts never finish anyway).
std::uint64_t runs_per_phase(const Arguments& arguments) {
    if (arguments.footprint_only) {
        return 0;
    }
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cache = arguments.select_widths && arguments.replay_cache ? 1 : 0;
    const std::uint64_t warmup = std::min(arguments.warmup, most - cache);
    return cache + warmup + std::min(arguments.iterations, most - cache - warmup);
}

}  // namespace

tl::expected<void, Failure> run_phases(const Arguments& arguments, const codegen::ExchangeScheduleSnapshot& snapshot,
                                       std::span<const std::size_t> selected, RunRecord& record, ProgressLine& progress,
                                       ScheduleViews& views) {
    const Clock::time_point total_start = Clock::now();
    const std::uint16_t tile_count = snapshot.tile_count;
    std::vector<std::uint64_t> unshared_totals(tile_count, 0);
    auto estimator = codegen::ExchangeStorageEstimator::create(tile_count);

    if (progress.enabled()) {
        ProgressPlan plan{.phase_transfers = {}, .runs_per_phase = runs_per_phase(arguments)};
        for (const std::size_t index : selected) {
            plan.phase_transfers.push_back(snapshot.phases[index].transfers.size());
        }
        progress.plan(std::move(plan));
    }
    // Positions in the selection before sharding: the shard keeps every
    // count-th phase from its index on.
    const Shard shard = arguments.shard.value_or(Shard{});

    for (std::size_t number = 0; number < selected.size(); ++number) {
        const codegen::ExchangeScheduleProblem& problem = snapshot.phases[selected[number]];
        progress.start_phase(number, problem.phase);
        progress.start_step(ProgressStep::Footprint, 0, 0);

        const Clock::time_point footprint_start = Clock::now();
        const std::vector<std::uint64_t> row_bytes = estimator.add_phase(problem);
        const RunDuration footprint_time = elapsed_since(footprint_start);
        const std::size_t shared_tiles = std::min(row_bytes.size(), unshared_totals.size());
        for (std::size_t tile = 0; tile < shared_tiles; ++tile) {
            unshared_totals[tile] += row_bytes[tile];
        }
        if (auto printed = print_line(footprint_line(problem.phase, row_bytes, footprint_time), progress); !printed) {
            return printed;
        }
        const std::uint64_t maximum_row_bytes = largest_entry(row_bytes);
        record.footprints.push_back(FootprintFacts{problem.phase, maximum_row_bytes, footprint_time});

        if (arguments.footprint_only) {
            continue;
        }
        PhaseFacts facts{.position = shard.index + number * shard.count,
                         .phase = problem.phase,
                         .estimated_maximum_row_bytes = maximum_row_bytes,
                         .row_words = {},
                         .row_fingerprint = 0,
                         .runs = {}};
        if (auto ran = run_phase(arguments, tile_count, problem, std::move(facts), number, record, progress, views);
            !ran) {
            return ran;
        }
    }

    const std::uint64_t estimated = estimator.maximum_bytes();
    if (auto printed = print_line(storage_summary_line(estimated, unshared_totals), progress); !printed) {
        return printed;
    }
    const RunDuration total = elapsed_since(total_start);
    if (auto printed = print_line(total_time_line(total), progress); !printed) {
        return printed;
    }
    record.storage = StorageFacts{estimated, largest_entry(unshared_totals)};
    record.total = total;
    return {};
}

}  // namespace vorn::driver

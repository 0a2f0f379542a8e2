#pragma once
// What the phase run loop observed, as plain values: the figures of every
// footprint line, per completed phase the figures and times of each timed
// run (and, when asked for, the explanation of its horizon), and the run's
// closing figures. The loop fills the record as it goes;
// whatever shows the run afterwards (the JSON report) reads it. Nothing here
// measures, formats or writes.
//
// A phase enters the record only once its report line is printed, so after a
// failure the record holds exactly the phases that completed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/driver/critical_chain.hpp"
#include "vorn/driver/report.hpp"

namespace vorn::driver {

// Which transfer width the kept schedule used, under --select-widths.
enum class TransferWidth : std::uint8_t { Ordinary, Paired };

// "ordinary" or "paired".
std::string_view width_name(TransferWidth width) noexcept;

// One timed run of a phase and what its scheduled phase reports.
struct TimedRunFacts {
    RunDuration schedule{};      // the scheduling call on the monotonic clock
    RunDuration schedule_cpu{};  // the thread's CPU time over the same call
    RunDuration validation{};
    std::uint64_t transfers = 0;     // of the scheduled problem
    std::uint64_t destinations = 0;  // of the scheduled problem
    std::uint32_t initial_horizon_cycles = 0;
    std::uint32_t horizon_cycles = 0;
    std::uint32_t endpoint_lower_bound_cycles = 0;
    std::uint64_t neighborhood_improvements = 0;
    bool reused = false;
    // One of the scheduler's strategy names (static storage).
    std::string_view strategy;
    // Only in the recipe-cache modes, which choose the width.
    std::optional<TransferWidth> width;
};

struct PhaseFacts {
    // Position of the phase in the selection made by --phase, before any
    // --shard, from 0: the same phase has the same position in every shard.
    std::size_t position = 0;
    codegen::ExchangePhaseId phase = 0;
    std::uint64_t estimated_maximum_row_bytes = 0;  // of its footprint line
    // Of the last run; the repeat check makes every timed run's rows equal.
    RowWordCounts row_words;
    std::uint64_t row_fingerprint = 0;
    std::vector<TimedRunFacts> runs;  // in run order
};

struct FootprintFacts {
    codegen::ExchangePhaseId phase = 0;
    std::uint64_t estimated_maximum_row_bytes = 0;
    RunDuration time{};
};

struct StorageFacts {
    std::uint64_t estimated_maximum_table_bytes = 0;
    std::uint64_t unshared_maximum_table_bytes = 0;
};

struct RunRecord {
    std::vector<FootprintFacts> footprints;  // one per printed footprint line
    std::vector<PhaseFacts> phases;          // completed phases, in run order
    // With --explain: per completed phase, in run order, what its lines say.
    std::vector<PhaseExplanation> explanations;
    std::optional<StorageFacts> storage;  // once the run completed
    std::optional<RunDuration> total;     // once the run completed
};

}  // namespace vorn::driver

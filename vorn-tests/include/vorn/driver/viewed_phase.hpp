#pragma once
// What the views of a schedule (the trace, the picture, the explanation) are
// made from: the first timed run of a phase, the problem as the scheduler
// saw it, and the explanation of its horizon. The views are made after the
// phase's last timed run, outside every timed interval.

#include <cstddef>
#include <cstdint>

#include "vorn/codegen/exchange/physical_phase.hpp"
#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/driver/critical_chain.hpp"

namespace vorn::driver {

struct ViewedPhase {
    std::size_t number = 0;  // position of the phase in this run, from 0
    std::uint16_t tile_count = 0;
    const codegen::ExchangeScheduleProblem& problem;  // as scheduled (widths chosen, addresses moved)
    const codegen::PhysicalExchangePhase& phase;      // the first timed run
    const PhaseExplanation& explanation;
};

}  // namespace vorn::driver

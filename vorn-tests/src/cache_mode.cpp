/*
 * Wraps the recipe cache for timing. Without replay, each schedule call clears the cache first, so
 * every timed run schedules from scratch. With replay, prepare fills the cache once with the
 * phase's recipe and validates that result, so later timed calls measure replaying it.
 */
#include "vorn/driver/cache_mode.hpp"

#include "vorn/codegen/exchange/validation.hpp"

namespace vorn::driver {

tl::expected<CachedPhaseScheduler, Failure> CachedPhaseScheduler::prepare(
    std::uint16_t tile_count, const codegen::ExchangeScheduleProblem& problem, bool replay) {
    CachedPhaseScheduler scheduler(replay);
    if (replay) {
        // Stores the phase's recipe; the run itself is not measured or kept.
        auto populated = scheduler.cache_.schedule_problem(tile_count, problem);
        if (!populated) {
            return tl::make_unexpected(Failure(populated.error().to_string()));
        }
        // A recipe that fails validation ends the phase here, before any timed run would replay
        // it.
        const auto valid = codegen::validate_exchange_schedule(tile_count, populated->problem, populated->phase);
        if (!valid) {
            return tl::make_unexpected(Failure(valid.error().to_string()));
        }
    }
    return scheduler;
}

tl::expected<codegen::CachedScheduleResult, codegen::ExchangeLoweringError> CachedPhaseScheduler::schedule(
    std::uint16_t tile_count, const codegen::ExchangeScheduleProblem& problem) {
    if (!replay_) {
        // Clearing before every call keeps a recipe from one run out of the next, so each result
        // is a fresh schedule.
        cache_.clear();
    }
    return cache_.schedule_problem(tile_count, problem);
}

}  // namespace vorn::driver

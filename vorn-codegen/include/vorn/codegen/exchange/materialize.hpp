#pragma once
// Materialisation: turning a scheduling problem into a complete schedule by
// placing every transfer once, in an order that respects its dependencies.
//
// The greedy list scheduler always places the most urgent ready transfer
// next (the rule of greedy_queue.hpp: earliest ready cycle, then most
// endpoint load, most destinations, most items, lowest source tile, lowest
// position); the ordered form places the transfers in an order the caller
// gives and rejects an order that is not a topological permutation of the
// transfers. Both drive one PhasePlacer (schedule.hpp).
//
// The deferred offset search is the cheaper one but may leave a tile whose
// program only fails to encode when the phase is finished, with "SENDPICP
// instruction alignment"; with_alignment_retry is the one place that then
// places the phase once more with the validating search.

#include <cstdint>
#include <span>
#include <utility>

#include <tl/expected.hpp>

#include "vorn/codegen/exchange/lowering_error.hpp"
#include "vorn/codegen/exchange/schedule.hpp"

namespace vorn::codegen {

// The greedy run with the deferred search, checked to finish encoding, and
// with_alignment_retry: after "SENDPICP instruction alignment" the run is
// repeated once with the validating search (logged at info level under
// vorn_codegen::exchange) and that result is final, not checked again. The
// first error of a placement ends a run and is returned; any other finish
// failure is returned as Exchange.
tl::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(const PhaseInputs& inputs);

// Places the transfers in `order` with the given search and checks that the
// finished builder encodes. Overflow when the order's length is not the
// number of transfers; Invariant "exchange order is not a topological
// permutation" for a position out of range, repeated, or before one of its
// predecessors; Exchange when the finished builder cannot encode.
tl::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PhaseInputs& inputs, std::span<const std::uint32_t> order, OffsetSearch search);

// Whether `error` is Exchange carrying Schedule "SENDPICP instruction
// alignment", the one failure the validating search avoids.
bool is_sendpicp_alignment(const ExchangeLoweringError& error);

// The one place that retries after "SENDPICP instruction alignment": calls
// `place(OffsetSearch::Deferred)` and, when that fails with the alignment
// error, `place(OffsetSearch::Validating)`, whose result is final. `place`
// returns tl::expected<MaterializedSchedule, ExchangeLoweringError>.
template <typename Place>
tl::expected<MaterializedSchedule, ExchangeLoweringError> with_alignment_retry(Place&& place) {
    auto deferred = place(OffsetSearch::Deferred);
    if (deferred || !is_sendpicp_alignment(deferred.error())) {
        return deferred;
    }
    return std::forward<Place>(place)(OffsetSearch::Validating);
}

}  // namespace vorn::codegen

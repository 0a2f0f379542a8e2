/*
 * Stream operators that render activities, start constraints and placements as debug text. Both
 * enums print through debug_name. An activity is built in one fmt::format call. A placement is
 * written field by field, and its optional critical predecessor prints as Some(...) or None.
 */
#include "vorn/codegen/exchange/activity.hpp"

#include <ostream>

#include <fmt/format.h>

namespace vorn::codegen {

std::ostream& operator<<(std::ostream& out, ExchangeActivityKind kind) { return out << debug_name(kind); }

std::ostream& operator<<(std::ostream& out, const ExchangeActivity& activity) {
    // Doubled braces print literal braces; {:#x} writes the address in hex with a 0x prefix.
    return out << fmt::format(
               "ExchangeActivity {{ transfer: {}, start: {}, completion: {}, end: {}, address: {:#x}, words: {}, "
               "destination_count: {}, kind: {}, paired: {} }}",
               activity.transfer, activity.start, activity.completion, activity.end, activity.address, activity.words,
               activity.destination_count, activity.kind, activity.paired);
}

std::ostream& operator<<(std::ostream& out, StartConstraint constraint) { return out << debug_name(constraint); }

std::ostream& operator<<(std::ostream& out, const TransferPlacement& placement) {
    out << "TransferPlacement { critical_predecessor: ";
    // An empty critical_predecessor prints None rather than being dereferenced.
    if (placement.critical_predecessor) {
        out << "Some(" << *placement.critical_predecessor << ")";
    } else {
        out << "None";
    }
    return out << ", start: " << placement.start << ", completion: " << placement.completion
               << ", critical_tile: " << placement.critical_tile << ", constraint: " << placement.constraint
               << ", constraint_cycle: " << placement.constraint_cycle << ", not_before: " << placement.not_before
               << ", first_offset: " << placement.first_offset << ", offset: " << placement.offset << " }";
}

}  // namespace vorn::codegen

#include "vorn/codegen/exchange/materialize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "greedy_queue.hpp"
#include "signature_groups.hpp"
#include "vorn/exchange/invariant.hpp"
#include "vorn/runtime/logging.hpp"
#include "vorn/runtime/saturating.hpp"

namespace vorn::codegen {
namespace {

using detail::ReadyQueue;
using detail::ReadyTransfer;
using detail::SignaturePool;
using runtime::saturating_add;
using vorn::exchange::Topology;

constexpr std::string_view log_target = "vorn_codegen::exchange";

// The ready transfers of one greedy run and the loads they compete with.
class TransferScheduler {
public:
    TransferScheduler(const SchedulingProblem& problem, const MaterializedSchedule& schedule)
        : problem_(problem),
          schedule_(schedule),
          transfers_(problem.transfers()),
          remaining_load_(problem.endpoint_load().begin(), problem.endpoint_load().end()),
          remaining_predecessors_(transfers_.size()),
          ready_cycles_(transfers_.size(), 0),
          rank_of_(transfers_.size()) {
        const std::vector<std::uint32_t> by_rank = detail::greedy_static_order(transfers_);
        tiles_by_rank_.resize(transfers_.size());
        for (std::uint32_t rank = 0; rank < by_rank.size(); ++rank) {
            rank_of_[by_rank[rank]] = rank;
            tiles_by_rank_[rank].transfer = by_rank[rank];
        }
        for (std::uint32_t t = 0; t < transfers_.size(); ++t) {
            const PendingTransfer& pending = transfers_[t];
            remaining_predecessors_[t] = problem.predecessors(t).size();
            if (pending.destinations.size() >= 2) {
                multicast_ = true;
            }
            TransferTiles& tiles = tiles_by_rank_[rank_of_[t]];
            tiles.count =
                static_cast<std::uint32_t>(1U + (pending.paired_source ? 1U : 0U) + pending.destinations.size());
            tiles.senders = pending.paired_source ? 2U : 1U;
            std::uint16_t* list = tiles.inline_tiles.data();
            if (tiles.count > TransferTiles::inline_capacity) {
                tiles.begin = static_cast<std::uint32_t>(tile_list_.size());
                tile_list_.resize(tile_list_.size() + tiles.count);
                list = tile_list_.data() + tiles.begin;
            }
            *list++ = pending.source;
            if (pending.paired_source) {
                *list++ = *pending.paired_source;
            }
            for (const PendingDestination& destination : pending.destinations) {
                *list++ = destination.tile;
            }
        }
        group_initial_transfers();
    }

    bool empty() const noexcept { return heads_.empty(); }

    // The next transfer to place, after bringing stale entries at the top of
    // the queue up to date. The queue must not be empty.
    std::uint32_t take_next() {
        std::size_t stale = 0;
        for (;;) {
            const ReadyTransfer top = heads_.top();
            const ReadyTransfer updated = refreshed(top);
            if (updated == top) {
                remove_top(top);
                return tiles_by_rank_[top.rank()].transfer;
            }
            ++stale;
            const std::size_t size = heads_.size();
            const std::size_t log2 = static_cast<std::size_t>(std::bit_width(size)) - 1;
            if (size > 127 && 4 * stale * log2 >= size) {
                heads_.rewrite_all([this](std::span<ReadyTransfer> entries) { refresh_all(entries); });
            } else {
                heads_.replace_top(updated);
            }
        }
    }

    std::uint32_t ready_cycle(std::uint32_t transfer) const { return ready_cycles_[transfer]; }

    // The transfer take_next would look at first now: most often the next
    // one it returns, though placing a transfer may still change that.
    std::optional<std::uint32_t> likely_next() const {
        if (heads_.empty()) {
            return std::nullopt;
        }
        return tiles_by_rank_[heads_.top().rank()].transfer;
    }

    // Accounts for a placed transfer that completed at `completion`.
    void placed(std::uint32_t transfer, std::uint32_t completion) {
        if (multicast_) {
            const std::uint64_t items = transfers_[transfer].item_count();
            for (const std::uint16_t tile : tiles_of(tiles_by_rank_[rank_of_[transfer]])) {
                std::uint64_t& load = remaining_load_[tile];
                load = load > items ? load - items : 0;
            }
        }
        for (const std::uint32_t successor : problem_.successors(transfer)) {
            ready_cycles_[successor] = std::max(ready_cycles_[successor], completion);
            if (--remaining_predecessors_[successor] == 0) {
                heads_.push(make_entry(successor));
            }
        }
    }

private:
    // What the queue needs of a transfer, kept by rank in half a cache line,
    // so that handling a queue entry needs nothing else: the transfer, its
    // initial group, its dependency cycle (fixed once the transfer is ready)
    // and its tiles, `senders` send tiles (source, then paired source), then
    // the destination tiles in order. A point-to-point transfer's tiles are
    // kept inline; longer lists lie in tile_list_ from `begin`.
    struct alignas(32) TransferTiles {
        static constexpr std::uint32_t inline_capacity = 5;
        static constexpr std::uint32_t no_group = 0xFFFF'FFFFU;

        std::uint32_t transfer = 0;
        std::uint32_t group = no_group;
        std::uint32_t dependency_cycle = 0;
        std::uint32_t begin = 0;
        std::uint32_t count = 0;
        std::uint16_t senders = 0;
        std::array<std::uint16_t, inline_capacity> inline_tiles{};
    };
    static_assert(sizeof(TransferTiles) == 32);

    ReadyTransfer make_entry(std::uint32_t transfer) {
        const std::uint32_t rank = rank_of_[transfer];
        TransferTiles& tiles = tiles_by_rank_[rank];
        tiles.dependency_cycle = ready_cycles_[transfer];
        return ReadyTransfer::make(tiles.dependency_cycle, load_of(tiles_of(tiles)), rank);
    }

    std::span<const std::uint16_t> tiles_of(const TransferTiles& tiles) const {
        if (tiles.count <= TransferTiles::inline_capacity) {
            return std::span<const std::uint16_t>(tiles.inline_tiles.data(), tiles.count);
        }
        return std::span<const std::uint16_t>(tile_list_).subspan(tiles.begin, tiles.count);
    }

    // The sum of the remaining loads of these tiles.
    std::uint64_t load_of(std::span<const std::uint16_t> tiles) const {
        std::uint64_t load = 0;
        for (const std::uint16_t tile : tiles) {
            load = saturating_add(load, remaining_load_[tile]);
        }
        return load;
    }

    // The entry with its ready cycle (the dependency cycle and the marks of
    // the transfer's tiles: send marks on the send side, receive marks
    // elsewhere) and, in a phase with a multicast, its load recomputed.
    ReadyTransfer refreshed(const ReadyTransfer& entry) const {
        const TransferTiles& info = tiles_by_rank_[entry.rank()];
        const std::span<const std::uint16_t> tiles = tiles_of(info);
        const TileMarks* marks = schedule_.tile_marks.data();
        std::uint32_t cycle = info.dependency_cycle;
        for (std::size_t i = 0; i < info.senders; ++i) {
            cycle = std::max(cycle, marks[tiles[i]].send_mark);
        }
        for (std::size_t i = info.senders; i < tiles.size(); ++i) {
            cycle = std::max(cycle, marks[tiles[i]].receive_mark);
        }
        return multicast_ ? ReadyTransfer::make(cycle, load_of(tiles), entry.rank()) : entry.with_ready_cycle(cycle);
    }

    // Refreshes every entry. The entries name transfers in no useful order,
    // so each refresh would wait for its transfer's record, then, for a
    // long tile list, the list; fetching both some entries ahead lets those
    // reads overlap.
    void refresh_all(std::span<ReadyTransfer> entries) const {
        constexpr std::size_t where_ahead = 16;
        constexpr std::size_t list_ahead = 8;
        const std::size_t count = entries.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (i + where_ahead < count) {
                __builtin_prefetch(&tiles_by_rank_[entries[i + where_ahead].rank()]);
            }
            if (i + list_ahead < count) {
                const TransferTiles& ahead = tiles_by_rank_[entries[i + list_ahead].rank()];
                if (ahead.count > TransferTiles::inline_capacity) {
                    __builtin_prefetch(tile_list_.data() + ahead.begin);
                }
            }
            entries[i] = refreshed(entries[i]);
        }
    }

    // Groups the transfers ready from the start by endpoint signature (the
    // source, the paired source and the destination tiles in order),
    // numbered in the order of their first member; only each group's most
    // urgent member stands in the queue. A transfer alone with its
    // signature stands in the queue itself: a group of one would hand its
    // place to nobody.
    void group_initial_transfers() {
        std::vector<std::uint32_t> ready;
        SignaturePool signatures;
        for (std::uint32_t t = 0; t < transfers_.size(); ++t) {
            if (remaining_predecessors_[t] != 0) {
                continue;
            }
            const PendingTransfer& pending = transfers_[t];
            ready.push_back(t);
            signatures.start();
            signatures.add(pending.source);
            signatures.add(pending.paired_source ? 0x10000U + *pending.paired_source : 0U);
            for (const PendingDestination& destination : pending.destinations) {
                signatures.add(destination.tile);
            }
        }
        const std::vector<std::uint32_t> numbers = signatures.group_numbers();
        std::vector<std::uint32_t> sizes;
        for (const std::uint32_t number : numbers) {
            if (number == sizes.size()) {
                sizes.push_back(0);
            }
            ++sizes[number];
        }
        std::vector<std::uint32_t> group_of_number(sizes.size(), TransferTiles::no_group);
        for (std::size_t i = 0; i < ready.size(); ++i) {
            const std::uint32_t number = numbers[i];
            if (sizes[number] == 1) {
                heads_.push(make_entry(ready[i]));
                continue;
            }
            if (group_of_number[number] == TransferTiles::no_group) {
                group_of_number[number] = static_cast<std::uint32_t>(groups_.size());
                groups_.emplace_back();
            }
            tiles_by_rank_[rank_of_[ready[i]]].group = group_of_number[number];
            groups_[group_of_number[number]].push(make_entry(ready[i]));
        }
        for (const ReadyQueue& group : groups_) {
            heads_.push(group.top());
        }
    }

    // Takes the current top entry out of the queue; a grouped transfer hands
    // its place to the next member of its group, which inherits the entry's
    // ready cycle and is brought up to date when it reaches the top.
    void remove_top(const ReadyTransfer& top) {
        const std::uint32_t group = tiles_by_rank_[top.rank()].group;
        if (group == TransferTiles::no_group) {
            heads_.pop();
            return;
        }
        ReadyQueue& members = groups_[group];
        members.pop();
        if (members.empty()) {
            heads_.pop();
            return;
        }
        heads_.replace_top(members.top().with_ready_cycle(top.ready_cycle()));
    }

    const SchedulingProblem& problem_;
    const MaterializedSchedule& schedule_;
    std::span<const PendingTransfer> transfers_;
    std::vector<std::uint64_t> remaining_load_;
    std::vector<std::size_t> remaining_predecessors_;
    std::vector<std::uint32_t> ready_cycles_;
    ReadyQueue heads_;
    std::vector<ReadyQueue> groups_;
    std::vector<std::uint32_t> rank_of_;
    std::vector<TransferTiles> tiles_by_rank_;
    std::vector<std::uint16_t> tile_list_;
    bool multicast_ = false;
};

// One greedy run: every transfer placed once, the horizon set from the
// builder. The first error of a placement ends the run and is returned.
tl::expected<MaterializedSchedule, ExchangeLoweringError> greedy_run(const PhaseInputs& inputs, OffsetSearch search) {
    PhasePlacer placer(inputs, search);
    TransferScheduler scheduler(inputs.problem, placer.schedule());
    while (!scheduler.empty()) {
        const std::uint32_t transfer = scheduler.take_next();
        // A guess at the next placement, whose record and lists are asked
        // for while this one is placed (see materialize_schedule_order).
        const std::optional<std::uint32_t> guess = scheduler.likely_next();
        if (guess) {
            placer.prefetch(*guess, PhasePlacer::PrefetchStage::Record);
        }
        auto completion = placer.append(transfer, scheduler.ready_cycle(transfer));
        if (!completion) {
            return tl::unexpected(std::move(completion.error()));
        }
        if (guess) {
            placer.prefetch(*guess, PhasePlacer::PrefetchStage::Lists);
        }
        scheduler.placed(transfer, *completion);
    }
    return std::move(placer).finish();
}

// The greedy run repeated with the validating search, timed and logged.
tl::expected<MaterializedSchedule, ExchangeLoweringError> logged_validating_run(const PhaseInputs& inputs) {
    const std::size_t transfer_count = inputs.problem.transfer_count();
    VORN_EVENT(runtime::Level::Info, log_target,
               "retrying exchange schedule with incremental instruction-alignment validation",
               VORN_FIELD(transfers, transfer_count));
    const auto started = std::chrono::steady_clock::now();
    auto retried = greedy_run(inputs, OffsetSearch::Validating);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const bool success = retried.has_value();
    VORN_EVENT(runtime::Level::Info, log_target, "finished incremental instruction-alignment validation",
               VORN_FIELD(transfers, transfer_count), VORN_FIELD(elapsed_ms, elapsed_ms), VORN_FIELD(success, success));
    return retried;
}

}  // namespace

bool is_sendpicp_alignment(const ExchangeLoweringError& error) {
    const auto exchange = error.exchange_error();
    return exchange && exchange->is_schedule(vorn::exchange::invariant::sendpicp_instruction_alignment);
}

tl::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(const PhaseInputs& inputs) {
    return with_alignment_retry(
        [&inputs](OffsetSearch search) -> tl::expected<MaterializedSchedule, ExchangeLoweringError> {
            if (search == OffsetSearch::Validating) {
                // The validating search encoded every tile it changed; the
                // result is taken as it is.
                return logged_validating_run(inputs);
            }
            auto schedule = greedy_run(inputs, search);
            if (!schedule) {
                return schedule;
            }
            if (auto finished = schedule->keep_finished_programs(); !finished) {
                return tl::unexpected(ExchangeLoweringError::exchange(finished.error()));
            }
            return schedule;
        });
}

tl::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PhaseInputs& inputs, std::span<const std::uint32_t> order, OffsetSearch search) {
    const SchedulingProblem& problem = inputs.problem;
    const std::size_t transfer_count = problem.transfer_count();
    if (order.size() != transfer_count) {
        return tl::unexpected(ExchangeLoweringError::overflow());
    }
    PhasePlacer placer(inputs, search);
    std::vector<bool> placed(transfer_count, false);
    std::vector<std::uint32_t> completions(transfer_count, 0);
    for (std::size_t at = 0; at < order.size(); ++at) {
        const std::uint32_t transfer = order[at];
        // The order is known ahead: the records of the next transfers, then
        // their lists, are asked for a placement or two before they are read
        // (in a large phase they are rarely in cache).
        if (at + 2 < order.size()) {
            placer.prefetch(order[at + 2], PhasePlacer::PrefetchStage::Record);
        }
        if (at + 1 < order.size()) {
            placer.prefetch(order[at + 1], PhasePlacer::PrefetchStage::Lists);
        }
        bool ready = transfer < transfer_count && !placed[transfer];
        std::uint32_t not_before = 0;
        if (ready) {
            for (const std::uint32_t predecessor : problem.predecessors(transfer)) {
                if (!placed[predecessor]) {
                    ready = false;
                    break;
                }
                not_before = std::max(not_before, completions[predecessor]);
            }
        }
        if (!ready) {
            return tl::unexpected(ExchangeLoweringError::invariant("exchange order is not a topological permutation"));
        }
        auto completion = placer.append(transfer, not_before);
        if (!completion) {
            return tl::unexpected(std::move(completion.error()));
        }
        completions[transfer] = *completion;
        placed[transfer] = true;
    }
    MaterializedSchedule schedule = std::move(placer).finish();
    if (auto finished = schedule.keep_finished_programs(); !finished) {
        return tl::unexpected(ExchangeLoweringError::exchange(finished.error()));
    }
    return schedule;
}

}  // namespace vorn::codegen

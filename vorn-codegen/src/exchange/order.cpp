#include "vorn/codegen/exchange/order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "signature_groups.hpp"
#include "vorn/runtime/check.hpp"
#include "vorn/runtime/logging.hpp"

namespace vorn::codegen {
namespace {

using detail::RepairReady;
using detail::SignaturePool;

constexpr std::string_view log_target = "vorn_codegen::exchange::order";

constexpr std::uint32_t no_position = std::numeric_limits<std::uint32_t>::max();

std::uint64_t floor_sqrt(std::uint64_t value) noexcept {
    constexpr std::uint64_t largest_root = 0xFFFFFFFFU;
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(value)));
    root = std::min(root, largest_root);
    while (root > 0 && root * root > value) {
        --root;
    }
    while (root < largest_root && (root + 1) * (root + 1) <= value) {
        ++root;
    }
    return root;
}

// rank[t] = position of transfer t in the incumbent's placement order, which
// must hold every transfer exactly once.
std::vector<std::uint64_t> incumbent_ranks(const SchedulingProblem& problem, const MaterializedSchedule& incumbent) {
    const std::size_t n = problem.transfer_count();
    VORN_CHECK(n <= std::numeric_limits<std::uint32_t>::max(), "more transfers than 32-bit positions");
    VORN_CHECK(incumbent.order.size() == n,
               fmt::format("incumbent order holds {} positions for {} transfers", incumbent.order.size(), n));
    constexpr std::uint64_t unranked = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> rank(n, unranked);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t t = incumbent.order[i];
        VORN_CHECK(t < n && rank[t] == unranked,
                   fmt::format("incumbent order is not a permutation: position {} at {}", t, i));
        rank[t] = i;
    }
    return rank;
}

// ---------------------------------------------------------------------------
// Matching waves

constexpr std::uint32_t infinite_distance = std::numeric_limits<std::uint32_t>::max();

// The candidate transfers of one active sender: edges[begin, end).
struct SenderCandidates {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// One open call of the augmenting-path search: the sender and the index in
// `edges` of the candidate it is looking at.
struct AugmentFrame {
    std::uint32_t sender;
    std::uint32_t next;
};

// The augmenting-path search from `sender` along the BFS layers. It visits
// the candidates exactly as the recursive formulation does (for each
// candidate in list order: a free receiver ends the path; a receiver held by
// a sender one layer further down is searched from that sender first; a
// sender whose list runs out leaves the layers with an infinite distance),
// but keeps the open calls on an explicit stack: a path can pass through
// every sending tile, and there may be tens of thousands of those.
//
// On success every sender on the path, innermost first, takes its current
// candidate and the candidate's receiver takes the sender.
bool augment_ready_matching(std::uint32_t sender, std::span<const std::uint16_t> receiver_of,
                            std::span<const std::uint32_t> edges, std::span<const SenderCandidates> senders,
                            std::vector<std::uint32_t>& sender_match, std::vector<std::uint32_t>& receiver_match,
                            std::vector<std::uint32_t>& distances, std::vector<AugmentFrame>& stack) {
    stack.clear();
    stack.push_back({sender, senders[sender].begin});
    while (!stack.empty()) {
        AugmentFrame& frame = stack.back();
        if (frame.next == senders[frame.sender].end) {
            distances[frame.sender] = infinite_distance;
            stack.pop_back();
            if (!stack.empty()) {
                ++stack.back().next;
            }
            continue;
        }
        const std::uint32_t holder = receiver_match[receiver_of[edges[frame.next]]];
        if (holder == no_position) {
            for (auto open = stack.rbegin(); open != stack.rend(); ++open) {
                const std::uint32_t edge = edges[open->next];
                sender_match[open->sender] = edge;
                receiver_match[receiver_of[edge]] = open->sender;
            }
            return true;
        }
        // A sender on the stack has a finite distance: it got one in the
        // layering and only loses it when its own list runs out.
        if (distances[holder] == distances[frame.sender] + 1) {
            const std::uint32_t next_sender = holder;
            stack.push_back({next_sender, senders[next_sender].begin});
            continue;
        }
        ++frame.next;
    }
    return false;
}

// Hopcroft-Karp over the candidate edges, with buffers kept across waves.
class ReadyMatcher {
public:
    explicit ReadyMatcher(std::size_t receiver_count) : receiver_match_(receiver_count, no_position) {}

    // Matches the senders (in search order) to receivers; afterwards
    // sender_match()[s] is the transfer of sender s or no_position.
    void match(std::span<const std::uint16_t> receiver_of, std::span<const std::uint32_t> edges,
               std::span<const SenderCandidates> senders) {
        const auto count = static_cast<std::uint32_t>(senders.size());
        sender_match_.assign(count, no_position);
        distances_.assign(count, 0);
        for (;;) {
            queue_.clear();
            for (std::uint32_t s = 0; s < count; ++s) {
                if (sender_match_[s] == no_position) {
                    distances_[s] = 0;
                    queue_.push_back(s);
                } else {
                    distances_[s] = infinite_distance;
                }
            }
            bool free_receiver = false;
            for (std::size_t head = 0; head < queue_.size(); ++head) {
                const std::uint32_t s = queue_[head];
                for (std::uint32_t at = senders[s].begin; at < senders[s].end; ++at) {
                    const std::uint32_t holder = receiver_match_[receiver_of[edges[at]]];
                    if (holder == no_position) {
                        free_receiver = true;
                    } else if (distances_[holder] == infinite_distance) {
                        distances_[holder] = distances_[s] + 1;
                        queue_.push_back(holder);
                    }
                }
            }
            if (!free_receiver) {
                break;
            }
            bool augmented = false;
            for (std::uint32_t s = 0; s < count; ++s) {
                if (sender_match_[s] == no_position &&
                    augment_ready_matching(s, receiver_of, edges, senders, sender_match_, receiver_match_, distances_,
                                           stack_)) {
                    augmented = true;
                }
            }
            if (!augmented) {
                break;
            }
        }
        // Leave every receiver unmatched for the next wave; the matched ones
        // are exactly the receivers of the matched transfers.
        for (const std::uint32_t edge : sender_match_) {
            if (edge != no_position) {
                receiver_match_[receiver_of[edge]] = no_position;
            }
        }
    }

    std::span<const std::uint32_t> sender_match() const noexcept { return sender_match_; }

private:
    std::vector<std::uint32_t> sender_match_;
    std::vector<std::uint32_t> receiver_match_;
    std::vector<std::uint32_t> distances_;
    std::vector<std::uint32_t> queue_;
    std::vector<AugmentFrame> stack_;
};

// (rank, transfer position): the order of a ready set.
using RankedTransfer = std::pair<std::uint64_t, std::uint32_t>;

// The ready transfers per sending tile, per receiving tile, lowest rank
// first. A sender's receivers lie in one vector by tile, each with its
// lowest-rank transfer inline (what a wave reads) and the others in a heap
// beside it, so a wave walks contiguous memory and an insert or erase costs
// a binary search and a heap step, however many transfers are ready.
// Erasing a transfer that is not its receiver's lowest only marks it; it
// leaves the heap when it comes to the top.
class WaveReadySets {
public:
    WaveReadySets(std::uint16_t tile_count, std::size_t transfer_count)
        : per_sender_(tile_count), state_(transfer_count, State::Waiting) {}

    void insert(std::uint16_t sender, std::uint16_t receiver, RankedTransfer transfer) {
        VORN_CHECK(state_[transfer.second] == State::Waiting,
                   fmt::format("transfer {} is ready twice", transfer.second));
        state_[transfer.second] = State::Ready;
        std::vector<ReceiverRun>& runs = per_sender_[sender];
        if (runs.empty()) {
            senders_.insert(std::lower_bound(senders_.begin(), senders_.end(), sender), sender);
        }
        const auto at = find_run(runs, receiver);
        if (at == runs.end() || at->receiver != receiver) {
            runs.insert(at, ReceiverRun{receiver, transfer, {}});
            return;
        }
        if (transfer < at->first) {
            std::swap(transfer, at->first);
        }
        at->rest.push_back(transfer);
        std::push_heap(at->rest.begin(), at->rest.end(), std::greater<>{});
    }

    void erase(std::uint16_t sender, std::uint16_t receiver, RankedTransfer transfer) {
        std::vector<ReceiverRun>& runs = per_sender_[sender];
        const auto at = find_run(runs, receiver);
        VORN_CHECK(at != runs.end() && at->receiver == receiver && state_[transfer.second] == State::Ready,
                   fmt::format("transfer {} is not in its ready set", transfer.second));
        state_[transfer.second] = State::Erased;
        if (at->first != transfer) {
            return;
        }
        while (!at->rest.empty()) {
            std::pop_heap(at->rest.begin(), at->rest.end(), std::greater<>{});
            const RankedTransfer next = at->rest.back();
            at->rest.pop_back();
            if (state_[next.second] == State::Ready) {
                at->first = next;
                return;
            }
        }
        runs.erase(at);
        if (runs.empty()) {
            senders_.erase(std::lower_bound(senders_.begin(), senders_.end(), sender));
        }
    }

    // The tiles with at least one ready transfer, ascending.
    std::span<const std::uint16_t> senders() const noexcept { return senders_; }

    // Appends to `out` the lowest-rank ready transfer of `sender` to each of
    // its receivers, by receiver ascending.
    void first_per_receiver(std::uint16_t sender, std::vector<std::uint32_t>& out) const {
        for (const ReceiverRun& run : per_sender_[sender]) {
            out.push_back(run.first.second);
        }
    }

private:
    enum class State : std::uint8_t { Waiting, Ready, Erased };

    struct ReceiverRun {
        std::uint16_t receiver = 0;
        RankedTransfer first;              // the lowest-rank ready transfer
        std::vector<RankedTransfer> rest;  // a min-heap, with erased ones among them
    };

    static std::vector<ReceiverRun>::iterator find_run(std::vector<ReceiverRun>& runs, std::uint16_t receiver) {
        return std::lower_bound(runs.begin(), runs.end(), receiver,
                                [](const ReceiverRun& run, std::uint16_t tile) { return run.receiver < tile; });
    }

    std::vector<std::vector<ReceiverRun>> per_sender_;
    std::vector<std::uint16_t> senders_;
    std::vector<State> state_;  // per transfer
};

// The balance test: no tile may send or receive more than twice the even
// share ceil(n / m) of the m = max(1, min(senders, receivers)) tiles.
bool balanced_point_to_point(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
    std::vector<std::uint64_t> sends(tile_count, 0);
    std::vector<std::uint64_t> receives(tile_count, 0);
    for (const PendingTransfer& transfer : transfers) {
        ++sends[transfer.source];
        ++receives[transfer.destinations.front().tile];
    }
    std::uint64_t senders = 0;
    std::uint64_t receivers = 0;
    std::uint64_t largest = 0;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        senders += sends[tile] != 0 ? 1U : 0U;
        receivers += receives[tile] != 0 ? 1U : 0U;
        largest = std::max({largest, sends[tile], receives[tile]});
    }
    const std::uint64_t n = transfers.size();
    const std::uint64_t m = std::max<std::uint64_t>(1, std::min(senders, receivers));
    const std::uint64_t share = (n + m - 1) / m;
    return largest <= 2 * share;
}

// ---------------------------------------------------------------------------
// Critical-neighbourhood repair

// What the repair reads of one transfer, packed: it visits transfers in no
// useful order, and a transfer's rank, endpoints and destination list read
// from here cost one or two cache lines, where the pending transfer, its
// destination vector and the rank table cost three or four.
struct RepairTransfer {
    std::uint64_t rank = 0;
    std::uint32_t words = 0;
    std::uint32_t items = 0;
    std::uint32_t first_destination = 0;  // into RepairState::destinations
    std::uint32_t destination_count = 0;
    std::uint16_t source = 0;
    std::uint16_t paired_source = 0;
    bool paired = false;
    bool in_neighborhood = false;
};

// The per-call state of a repair: rankings, the timing model and the
// predecessor counts.
struct RepairState {
    std::vector<RepairTransfer> transfers;
    std::vector<PendingDestination> destinations;  // every transfer's, in transfer order
    std::uint64_t bucket_size = 1;
    std::vector<std::uint32_t> send_mark;                    // per tile
    std::vector<std::uint32_t> receive_mark;                 // per tile
    std::vector<std::optional<std::uint32_t>> next_address;  // per tile
    std::vector<std::uint64_t> remaining_load;               // per tile
    std::vector<std::uint32_t> unplaced_predecessors;        // per transfer

    std::span<const PendingDestination> destinations_of(const RepairTransfer& transfer) const {
        return std::span<const PendingDestination>(destinations)
            .subspan(transfer.first_destination, transfer.destination_count);
    }

    std::uint64_t bucket(std::uint32_t transfer) const { return transfers[transfer].rank / bucket_size; }

    // The key under which a ready transfer sits in its group: it orders by
    // bucket, then neighbourhood, then rank.
    RepairReady static_key(std::uint32_t t) const {
        const RepairTransfer& transfer = transfers[t];
        RepairReady key;
        key.window = bucket(t);
        key.bucket = key.window;
        key.in_neighborhood = transfer.in_neighborhood;
        key.rank = transfer.rank;
        key.transfer = t;
        return key;
    }
};

// The current entry of transfer t under the timing model; window is the
// bucket (the caller zeroes it in broader mode).
RepairReady repair_ready(std::uint32_t t, const RepairState& state) {
    const RepairTransfer& transfer = state.transfers[t];
    RepairReady entry = state.static_key(t);
    entry.ready_cycle = state.send_mark[transfer.source];
    entry.load = state.remaining_load[transfer.source];
    if (transfer.paired) {
        entry.ready_cycle = std::max(entry.ready_cycle, state.send_mark[transfer.paired_source]);
        entry.load += state.remaining_load[transfer.paired_source];
    }
    for (const PendingDestination& destination : state.destinations_of(transfer)) {
        entry.ready_cycle = std::max(entry.ready_cycle, state.receive_mark[destination.tile]);
        if (state.next_address[destination.tile] == destination.address) {
            ++entry.continuations;
        }
        entry.load += state.remaining_load[destination.tile];
    }
    return entry;
}

using WriteSite = std::pair<std::uint16_t, std::uint32_t>;  // (destination tile, destination address)

// The transfers sharing one endpoint signature: source, paired source and
// the sorted destination tiles.
//
// Both containers are sorted vectors: a group holds a handful of ready
// transfers, and the one placed is almost always its greatest entry, the
// last element, so a node-based tree would only add an allocation per entry.
struct RepairGroup {
    // The ready, unplaced transfers under their static keys, ascending.
    std::vector<RepairReady> ready;
    // The ready transfers of the group per write site, sorted by site, each
    // site's writers in the order they became ready. Only the ready writers
    // of a site can take part in choosing the group's best entry, so the
    // placed and the waiting ones are not kept; a long chain of overwrites
    // of one site then costs nothing per lookup.
    std::vector<std::pair<WriteSite, std::uint32_t>> writers;
    std::uint64_t generation = 0;

    static bool site_before(const std::pair<WriteSite, std::uint32_t>& entry, const WriteSite& site) noexcept {
        return entry.first < site;
    }
    static bool site_after(const WriteSite& site, const std::pair<WriteSite, std::uint32_t>& entry) noexcept {
        return site < entry.first;
    }

    void make_ready(std::uint32_t t, const RepairState& state) {
        const RepairReady key = state.static_key(t);
        const auto at = std::lower_bound(ready.begin(), ready.end(), key);
        VORN_CHECK(at == ready.end() || !(*at == key), fmt::format("transfer {} is ready twice in its group", t));
        ready.insert(at, key);
        for (const PendingDestination& destination : state.destinations_of(state.transfers[t])) {
            const WriteSite site{destination.tile, destination.address};
            writers.insert(std::upper_bound(writers.begin(), writers.end(), site, site_after), {site, t});
        }
    }

    void remove_ready(std::uint32_t t, const RepairState& state) {
        const RepairReady key = state.static_key(t);
        const auto at = std::lower_bound(ready.begin(), ready.end(), key);
        VORN_CHECK(at != ready.end() && *at == key, fmt::format("repaired transfer {} is not ready in its group", t));
        ready.erase(at);
        for (const PendingDestination& destination : state.destinations_of(state.transfers[t])) {
            const WriteSite site{destination.tile, destination.address};
            const auto first = std::lower_bound(writers.begin(), writers.end(), site, site_before);
            const auto listed = std::find_if(
                first, writers.end(), [&](const auto& entry) { return entry.first != site || entry.second == t; });
            VORN_CHECK(listed != writers.end() && listed->first == site,
                       fmt::format("repaired transfer {} is not a writer of its site", t));
            writers.erase(listed);
        }
    }

    // The group's best entry now: the transfer of its greatest static key,
    // unless a ready transfer of the same bucket that writes at a
    // destination tile's next address ranks higher under the current timing.
    std::optional<RepairReady> best(const RepairState& state, bool local) const {
        if (ready.empty()) {
            return std::nullopt;
        }
        const std::uint32_t first = ready.back().transfer;
        RepairReady chosen = repair_ready(first, state);
        if (!local) {
            chosen.window = 0;
        }
        for (const PendingDestination& destination : state.destinations_of(state.transfers[first])) {
            const std::optional<std::uint32_t> next = state.next_address[destination.tile];
            if (!next) {
                continue;
            }
            const WriteSite site{destination.tile, *next};
            for (auto entry = std::lower_bound(writers.begin(), writers.end(), site, site_before);
                 entry != writers.end() && entry->first == site; ++entry) {
                const std::uint32_t u = entry->second;
                if (state.bucket(u) != chosen.bucket) {
                    continue;
                }
                RepairReady candidate = repair_ready(u, state);
                if (!local) {
                    candidate.window = 0;
                }
                // The continuing writer takes over unless the best so far
                // still goes first.
                if (!detail::choose(chosen, candidate).first_wins) {
                    chosen = candidate;
                }
            }
        }
        return chosen;
    }
};

// An entry of the repair queue: a group's best entry as it was when pushed.
struct QueuedRepair {
    RepairReady entry;
    std::uint32_t group;
    std::uint64_t generation;
};

// Heap order of the repair queue, a < b when b is popped first: the entry
// placed first (choose), then the larger group number, then the larger
// generation.
struct QueuedRepairLess {
    bool operator()(const QueuedRepair& a, const QueuedRepair& b) const noexcept {
        const detail::RepairChoice entries = detail::choose(b.entry, a.entry);
        if (entries.first_wins) {
            return true;
        }
        const bool equal_entries =
            entries.reason == detail::RepairReason::Position && a.entry.transfer == b.entry.transfer;
        if (!equal_entries) {
            return false;
        }
        if (a.group != b.group) {
            return a.group < b.group;
        }
        return a.generation < b.generation;
    }
};

// The critical-neighbourhood membership of every transfer (see
// detail::critical_neighborhood), for an incumbent already checked.
std::vector<bool> neighborhood_members(const SchedulingProblem& problem, const MaterializedSchedule& incumbent) {
    const std::span<const PendingTransfer> transfers = problem.transfers();
    const std::size_t n = transfers.size();
    const std::uint16_t tile_count = problem.tile_count();
    VORN_CHECK(incumbent.placements.size() == n,
               fmt::format("incumbent holds {} placement slots for {} transfers", incumbent.placements.size(), n));

    // The critical chain: from the latest completion (the larger position
    // on a tie) back along the critical predecessors.
    std::vector<bool> critical(n, false);
    std::optional<std::uint32_t> last;
    for (std::uint32_t t = 0; t < n; ++t) {
        const std::optional<TransferPlacement>& placement = incumbent.placements[t];
        if (placement && (!last || placement->completion >= incumbent.placements[*last]->completion)) {
            last = t;
        }
    }
    for (std::optional<std::uint32_t> at = last; at && !critical[*at];) {
        critical[*at] = true;
        const std::optional<TransferPlacement>& placement = incumbent.placements[*at];
        at = placement ? placement->critical_predecessor : std::nullopt;
        VORN_CHECK(!at || *at < n, fmt::format("critical predecessor {} is outside the {} transfers", *at, n));
    }

    // Per tile, the transfers touching it in the incumbent's order, each
    // once even when it names the tile twice.
    std::vector<std::size_t> offsets(std::size_t{tile_count} + 1, 0);
    std::vector<std::uint32_t> stamp(tile_count, no_position);
    const auto for_each_tile = [&](std::uint32_t t, auto&& visit) {
        const PendingTransfer& transfer = transfers[t];
        const auto once = [&](std::uint16_t tile) {
            if (stamp[tile] != t) {
                stamp[tile] = t;
                visit(tile);
            }
        };
        once(transfer.source);
        if (transfer.paired_source) {
            once(*transfer.paired_source);
        }
        for (const PendingDestination& destination : transfer.destinations) {
            once(destination.tile);
        }
    };
    for (const std::uint32_t t : incumbent.order) {
        for_each_tile(t, [&](std::uint16_t tile) { ++offsets[std::size_t{tile} + 1]; });
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        offsets[tile + 1] += offsets[tile];
    }
    std::vector<std::uint32_t> lists(offsets[tile_count]);
    std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
    std::fill(stamp.begin(), stamp.end(), no_position);
    for (const std::uint32_t t : incumbent.order) {
        for_each_tile(t, [&](std::uint16_t tile) { lists[fill[tile]++] = t; });
    }

    std::vector<bool> members(n, false);
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        const std::span<const std::uint32_t> list(lists.data() + offsets[tile], offsets[tile + 1] - offsets[tile]);
        const std::size_t c = list.size();
        const auto w = static_cast<std::size_t>(floor_sqrt(c));
        std::size_t unmarked = 0;  // list positions below it are marked already
        for (std::size_t i = 0; i < c; ++i) {
            if (!critical[list[i]]) {
                continue;
            }
            const std::size_t to = std::min(c - 1, i + w);
            for (std::size_t at = std::max(unmarked, i >= w ? i - w : 0); at <= to; ++at) {
                members[list[at]] = true;
            }
            unmarked = std::max(unmarked, to + 1);
        }
    }
    return members;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(const SchedulingProblem& problem,
                                                                             const MaterializedSchedule& incumbent) {
    const std::span<const PendingTransfer> transfers = problem.transfers();
    const std::size_t n = transfers.size();
    for (const PendingTransfer& transfer : transfers) {
        if (transfer.destinations.size() != 1) {
            return std::nullopt;
        }
    }
    if (!balanced_point_to_point(transfers, problem.tile_count())) {
        return std::nullopt;
    }
    for (const PendingTransfer& transfer : transfers) {
        if (transfer.words == 0 || (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0)) {
            return std::nullopt;
        }
    }
    const std::vector<std::uint64_t> rank = incumbent_ranks(problem, incumbent);

    std::vector<std::uint16_t> receiver_of(n);
    std::vector<std::uint32_t> unplaced(n);
    WaveReadySets ready(problem.tile_count(), n);
    for (std::uint32_t t = 0; t < n; ++t) {
        receiver_of[t] = transfers[t].destinations.front().tile;
        unplaced[t] = static_cast<std::uint32_t>(problem.predecessors(t).size());
        if (unplaced[t] == 0) {
            ready.insert(transfers[t].source, receiver_of[t], {rank[t], t});
        }
    }

    std::vector<std::uint32_t> output;
    output.reserve(n);
    ReadyMatcher matcher(problem.tile_count());
    std::vector<std::uint32_t> edges;
    struct ActiveSender {
        std::uint64_t first_rank;
        SenderCandidates candidates;
    };
    std::vector<ActiveSender> active;
    std::vector<SenderCandidates> search_order;
    std::vector<std::uint32_t> wave;
    const auto by_rank = [&rank](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; };
    while (output.size() < n) {
        // Candidate lists: per sender the lowest-rank transfer to each of
        // its receivers, sorted by rank; senders by their first candidate.
        edges.clear();
        active.clear();
        for (const std::uint16_t sender : ready.senders()) {
            const auto begin = static_cast<std::uint32_t>(edges.size());
            ready.first_per_receiver(sender, edges);
            const auto end = static_cast<std::uint32_t>(edges.size());
            std::sort(edges.begin() + begin, edges.begin() + end, by_rank);
            active.push_back({rank[edges[begin]], {begin, end}});
        }
        std::sort(active.begin(), active.end(),
                  [](const ActiveSender& a, const ActiveSender& b) { return a.first_rank < b.first_rank; });
        search_order.clear();
        for (const ActiveSender& sender : active) {
            search_order.push_back(sender.candidates);
        }

        matcher.match(receiver_of, edges, search_order);
        wave.clear();
        for (const std::uint32_t transfer : matcher.sender_match()) {
            if (transfer != no_position) {
                wave.push_back(transfer);
            }
        }
        if (wave.empty()) {
            return std::nullopt;
        }
        // One transfer per sender, so ordering by sender tile first changes
        // nothing once the wave is sorted by rank.
        std::sort(wave.begin(), wave.end(), by_rank);
        for (const std::uint32_t t : wave) {
            ready.erase(transfers[t].source, receiver_of[t], {rank[t], t});
            output.push_back(t);
            for (const std::uint32_t successor : problem.successors(t)) {
                if (--unplaced[successor] == 0) {
                    ready.insert(transfers[successor].source, receiver_of[successor], {rank[successor], successor});
                }
            }
        }
    }
    return output;
}

std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                      const MaterializedSchedule& incumbent,
                                                                      bool local) {
    const std::span<const PendingTransfer> transfers = problem.transfers();
    const std::size_t n = transfers.size();
    std::vector<std::uint64_t> rank = incumbent_ranks(problem, incumbent);
    if (n < 2) {
        return incumbent.order;
    }
    std::vector<bool> neighborhood = neighborhood_members(problem, incumbent);
    if (std::count(neighborhood.begin(), neighborhood.end(), true) <= 1) {
        return incumbent.order;
    }

    const std::uint16_t tile_count = problem.tile_count();
    RepairState state;
    state.transfers.resize(n);
    state.destinations.reserve(n);
    state.bucket_size = floor_sqrt(n);
    state.send_mark.assign(tile_count, 0);
    state.receive_mark.assign(tile_count, 0);
    state.next_address.assign(tile_count, std::nullopt);
    state.remaining_load.assign(problem.endpoint_load().begin(), problem.endpoint_load().end());
    state.unplaced_predecessors.resize(n);

    std::vector<RepairGroup> groups;
    std::vector<std::uint32_t> group_of(n);
    {
        // A group's endpoint signature: source, paired-source flag and
        // tile, then the destination tiles ascending.
        SignaturePool signatures;
        for (std::uint32_t t = 0; t < n; ++t) {
            const PendingTransfer& transfer = transfers[t];
            RepairTransfer& packed = state.transfers[t];
            packed.rank = rank[t];
            packed.words = transfer.words;
            packed.items = transfer.item_count();
            packed.first_destination = static_cast<std::uint32_t>(state.destinations.size());
            packed.destination_count = static_cast<std::uint32_t>(transfer.destinations.size());
            packed.source = transfer.source;
            packed.paired_source = transfer.paired_source.value_or(0);
            packed.paired = transfer.paired_source.has_value();
            packed.in_neighborhood = neighborhood[t];
            state.destinations.insert(state.destinations.end(), transfer.destinations.begin(),
                                      transfer.destinations.end());

            signatures.start();
            signatures.add(transfer.source);
            signatures.add(transfer.paired_source ? 1U : 0U);
            signatures.add(transfer.paired_source.value_or(0));
            for (const PendingDestination& destination : transfer.destinations) {
                signatures.add(destination.tile);
            }
            signatures.sort_current_from(3);
        }
        const std::vector<std::uint32_t> numbers = signatures.group_numbers();
        for (std::uint32_t t = 0; t < n; ++t) {
            if (numbers[t] == groups.size()) {
                groups.emplace_back();
            }
            group_of[t] = numbers[t];
            state.unplaced_predecessors[t] = static_cast<std::uint32_t>(problem.predecessors(t).size());
            if (state.unplaced_predecessors[t] == 0) {
                groups[group_of[t]].make_ready(t, state);
            }
        }
    }

    std::priority_queue<QueuedRepair, std::vector<QueuedRepair>, QueuedRepairLess> queue;
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
        if (const std::optional<RepairReady> best = groups[g].best(state, local)) {
            queue.push({*best, g, 0});
        }
    }

    const std::uint64_t budget = detail::repair_visit_budget(n);
    std::uint64_t visits = 0;
    std::vector<std::uint32_t> output;
    output.reserve(n);
    std::vector<std::uint32_t> touched_groups;
    while (!queue.empty()) {
        const QueuedRepair popped = queue.top();
        queue.pop();
        // The next entry is most often the one popped next: its group and
        // transfer record are asked for while this one is handled.
        if (!queue.empty()) {
            __builtin_prefetch(&groups[queue.top().group]);
            __builtin_prefetch(&state.transfers[queue.top().entry.transfer]);
        }
        ++visits;
        if (!local && visits > budget) {
            VORN_EVENT(runtime::Level::Debug, log_target, "broader exchange repair reached its queue-work budget",
                       VORN_FIELD(transfers, n), VORN_FIELD(visits, visits));
            return std::nullopt;
        }
        RepairGroup& group = groups[popped.group];
        if (popped.generation != group.generation) {
            continue;
        }
        const std::optional<RepairReady> current = group.best(state, local);
        if (!current) {
            continue;
        }
        if (!(*current == popped.entry)) {
            queue.push({*current, popped.group, group.generation});
            continue;
        }

        const std::uint32_t t = current->transfer;
        const RepairTransfer& transfer = state.transfers[t];
        group.remove_ready(t, state);
        const std::uint64_t finish_wide = std::uint64_t{current->ready_cycle} + transfer.items;
        if (finish_wide > std::numeric_limits<std::uint32_t>::max()) {
            return incumbent.order;
        }
        const auto finish = static_cast<std::uint32_t>(finish_wide);
        state.send_mark[transfer.source] = finish;
        if (transfer.paired) {
            state.send_mark[transfer.paired_source] = finish;
        }
        const std::span<const PendingDestination> destinations = state.destinations_of(transfer);
        if (transfer.words <= 0x3FFFFFFFU) {
            for (const PendingDestination& destination : destinations) {
                state.receive_mark[destination.tile] = finish;
                const std::uint64_t next = std::uint64_t{destination.address} + 4U * std::uint64_t{transfer.words};
                state.next_address[destination.tile] =
                    next <= std::numeric_limits<std::uint32_t>::max()
                        ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(next))
                        : std::nullopt;
            }
        }
        const std::uint64_t items = transfer.items;
        const auto consume = [&state, items](std::uint16_t tile) {
            std::uint64_t& load = state.remaining_load[tile];
            load = load > items ? load - items : 0;
        };
        consume(transfer.source);
        if (transfer.paired) {
            consume(transfer.paired_source);
        }
        for (const PendingDestination& destination : destinations) {
            consume(destination.tile);
        }
        output.push_back(t);

        touched_groups.clear();
        touched_groups.push_back(popped.group);
        for (const std::uint32_t successor : problem.successors(t)) {
            if (--state.unplaced_predecessors[successor] == 0) {
                groups[group_of[successor]].make_ready(successor, state);
                touched_groups.push_back(group_of[successor]);
            }
        }
        std::sort(touched_groups.begin(), touched_groups.end());
        touched_groups.erase(std::unique(touched_groups.begin(), touched_groups.end()), touched_groups.end());
        for (const std::uint32_t g : touched_groups) {
            RepairGroup& changed = groups[g];
            ++changed.generation;
            if (const std::optional<RepairReady> best = changed.best(state, local)) {
                queue.push({*best, g, changed.generation});
            }
        }
    }

    VORN_EVENT(runtime::Level::Debug, log_target, "finished exchange repair ordering", VORN_FIELD(transfers, n),
               VORN_FIELD(visits, visits), VORN_FIELD(local, local));
    if (output.size() != n) {
        return incumbent.order;
    }
    return output;
}

namespace detail {

std::vector<bool> critical_neighborhood(const SchedulingProblem& problem, const MaterializedSchedule& incumbent) {
    // Checks the incumbent's order as the repair does before asking.
    (void)incumbent_ranks(problem, incumbent);
    return neighborhood_members(problem, incumbent);
}

std::vector<std::optional<std::uint32_t>> maximum_ready_matching(std::span<const std::vector<std::uint32_t>> candidates,
                                                                 std::span<const std::uint16_t> receiver_of,
                                                                 std::size_t receiver_count) {
    std::vector<std::uint32_t> edges;
    std::vector<SenderCandidates> senders;
    for (const std::vector<std::uint32_t>& list : candidates) {
        const auto begin = static_cast<std::uint32_t>(edges.size());
        for (const std::uint32_t edge : list) {
            VORN_CHECK(edge < receiver_of.size() && receiver_of[edge] < receiver_count,
                       fmt::format("candidate {} has no receiver below {}", edge, receiver_count));
            edges.push_back(edge);
        }
        senders.push_back({begin, static_cast<std::uint32_t>(edges.size())});
    }
    ReadyMatcher matcher(receiver_count);
    matcher.match(receiver_of, edges, senders);
    std::vector<std::optional<std::uint32_t>> result;
    result.reserve(senders.size());
    for (const std::uint32_t edge : matcher.sender_match()) {
        result.push_back(edge == no_position ? std::nullopt : std::optional<std::uint32_t>(edge));
    }
    return result;
}

}  // namespace detail
}  // namespace vorn::codegen

/*
 * Estimates how many bytes of exchange tables each tile needs across a run of phases.
 * captured_phase walks a problem's transfers once. It charges the source a send entry and each
 * destination a receive entry per destination, counts address patches, and folds per-tile entry
 * hashes into a fingerprint. ExchangeStorageEstimator::add then charges each tile its rounded row,
 * but a shareable row matching an earlier phase on that tile in fingerprint, size and patch count
 * costs only its patches. Per-tile totals accumulate over add calls, and maximum_bytes reports the
 * largest.
 */
#include "vorn/codegen/estimate/exchange_storage.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "vorn/runtime/check.hpp"
#include "vorn/runtime/siphash.hpp"

namespace vorn::codegen {
namespace {

// Entry kinds, the first byte of every hashed entry.
constexpr std::uint8_t send_entry = 0x00;
constexpr std::uint8_t receive_entry = 0x01;
constexpr std::uint8_t gap_entry = 0x02;

// Payloads longer than this need the wide (12-byte) send entry.
constexpr std::uint32_t short_send_words = 64;

// Fold factor of absorb: the running fingerprint is multiplied before each hash is added, so the
// same entries in another order generally give another fingerprint.
constexpr std::uint64_t fingerprint_multiplier = 0x9E3779B185EBCA87ULL;

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16, 0 stays 0.
constexpr std::uint64_t rounded(std::uint64_t bytes) noexcept { return (bytes + 7U) & ~std::uint64_t{7}; }

constexpr void absorb(std::uint64_t& fingerprint, std::uint64_t hash) noexcept {
    fingerprint = fingerprint * fingerprint_multiplier + hash;
}

// Hash of a send or receive entry: kind, the tile at the other end, the
// payload bytes, the item width and the transfer's destination count.
std::uint64_t transfer_entry_hash(std::uint8_t kind, std::uint16_t other_tile, std::uint32_t words,
                                  ExchangeItemWidth width, std::uint64_t destinations) noexcept {
    runtime::SipHasher13 hasher;
    hasher.write_u8(kind);
    hasher.write_u16_le(other_tile);
    // Widened to 64 bits before multiplying, so the byte count of any 32-bit word count is exact.
    hasher.write_u64_le(std::uint64_t{words} * 4U);
    hasher.write_u8(static_cast<std::uint8_t>(width));
    hasher.write_u64_le(destinations);
    return hasher.finish();
}

// Hash of the entry telling whether a receive continues the previous one.
std::uint64_t gap_entry_hash(std::uint8_t gap) noexcept {
    const std::uint8_t bytes[] = {gap_entry, gap};
    return runtime::siphash13(bytes);
}

// Stops the estimate through VORN_CHECK when a transfer names a tile at or beyond tile_count;
// callers run it before indexing any per-tile vector with that tile.
void check_tile(std::uint16_t tile, std::uint16_t tile_count, std::size_t transfer) {
    VORN_CHECK(tile < tile_count,
               fmt::format("storage estimate: transfer {} names tile {} outside {} tiles", transfer, tile, tile_count));
}

}  // namespace

ExchangeStoragePhase ExchangeStoragePhase::create(std::uint16_t tile_count) {
    ExchangeStoragePhase phase;
    // Each row starts at 8 bytes, so a tile with no traffic is still charged rounded(8) = 8.
    phase.row_bytes.assign(tile_count, 8);
    // With no receive yet, a tile's first receive never counts as contiguous and always costs a
    // patch.
    phase.receive_end.assign(tile_count, std::nullopt);
    phase.fingerprints.assign(tile_count, 0);
    phase.patch_entries.assign(tile_count, 0);
    phase.shareable.assign(tile_count, true);
    return phase;
}

ExchangeStoragePhase captured_phase(std::uint16_t tile_count, std::span<const ExchangeScheduleTransfer> transfers) {
    ExchangeStoragePhase phase = ExchangeStoragePhase::create(tile_count);
    for (std::size_t index = 0; index < transfers.size(); ++index) {
        const ExchangeScheduleTransfer& transfer = transfers[index];
        const std::uint16_t source = transfer.source;
        check_tile(source, tile_count, index);
        const std::uint64_t destinations = transfer.destinations.size();

        // The source gets one send entry per transfer, whatever its destination count: 12 bytes
        // above 64 words, else 8, and always one patch.
        phase.row_bytes[source] += transfer.words > short_send_words ? 12 : 8;
        phase.patch_entries[source] += 1;
        if (transfer.source_addresses.size() > 1) {
            // A table sending from several addresses is bound to its Repeat.
            phase.shareable[source] = false;
        }

        for (const ExchangeScheduleDestination& destination : transfer.destinations) {
            const std::uint16_t tile = destination.tile;
            check_tile(tile, tile_count, index);
            absorb(phase.fingerprints[source],
                   transfer_entry_hash(send_entry, tile, transfer.words, transfer.width, destinations));
            absorb(phase.fingerprints[tile],
                   transfer_entry_hash(receive_entry, source, transfer.words, transfer.width, destinations));

            // A receive that starts where the tile's previous one ended
            // continues it: no new address, so nothing to patch.
            const bool contiguous = phase.receive_end[tile] == std::uint64_t{destination.address};
            const std::uint8_t gap = contiguous ? 0 : 1;
            // Example: a 16-word receive at 0x100 ends at 0x140; a next receive at 0x140 adds 8
            // bytes and no patch, one at 0x200 adds 12 bytes and one patch.
            phase.row_bytes[tile] += 8U + 4U * gap;
            phase.patch_entries[tile] += gap;
            absorb(phase.fingerprints[tile], gap_entry_hash(gap));
            // Kept in 64 bits, so address plus 4 times words cannot wrap.
            phase.receive_end[tile] = std::uint64_t{destination.address} + 4U * std::uint64_t{transfer.words};
        }
    }
    return phase;
}

ExchangeStorageEstimator ExchangeStorageEstimator::create(std::uint16_t tile_count) {
    ExchangeStorageEstimator estimator;
    estimator.totals_.assign(tile_count, 0);
    estimator.tables_.resize(tile_count);
    return estimator;
}

// Returns this phase's full rounded row per tile, copied before the phase is moved into add; it
// ignores any smaller charge add makes for a repeated row.
std::vector<std::uint64_t> ExchangeStorageEstimator::add_phase(const ExchangeScheduleProblem& problem) {
    ExchangeStoragePhase phase = captured_phase(tile_count(), problem.transfers);
    std::vector<std::uint64_t> row_bytes(phase.row_bytes.size());
    std::transform(phase.row_bytes.begin(), phase.row_bytes.end(), row_bytes.begin(), rounded);
    add(std::move(phase));
    return row_bytes;
}

void ExchangeStorageEstimator::add(ExchangeStoragePhase phase) {
    const std::size_t tiles = totals_.size();
    VORN_CHECK(phase.row_bytes.size() == tiles && phase.fingerprints.size() == tiles &&
                   phase.patch_entries.size() == tiles && phase.shareable.size() == tiles,
               fmt::format("storage estimate: phase of {} tiles added to an estimator of {} tiles",
                           phase.row_bytes.size(), tiles));
    for (std::size_t tile = 0; tile < tiles; ++tile) {
        const std::uint64_t row = rounded(phase.row_bytes[tile]);
        const std::uint64_t patches = phase.patch_entries[tile];
        std::uint64_t charge = row;
        // Only shareable rows look for an earlier identical row on the same tile; the key also
        // holds row size and patch count, so equal fingerprints alone do not match.
        if (phase.shareable[tile]) {
            const auto [entry, inserted] =
                tables_[tile].try_emplace(TableKey{phase.fingerprints[tile], row, patches}, false);
            // With 3 patches, the first phase pays its full row, the first repeat rounded(36) =
            // 40, and every later repeat rounded(12) = 16.
            if (!inserted) {
                bool& reused = entry->second;
                charge = reused ? rounded(4U * patches) : rounded(12U * patches);
                reused = true;
            }
        }
        totals_[tile] += charge;
    }
}

std::uint64_t ExchangeStorageEstimator::maximum_bytes() const noexcept {
    // Returns 0 for an estimator of no tiles, where max_element would have nothing to dereference.
    return totals_.empty() ? 0 : *std::max_element(totals_.begin(), totals_.end());
}

}  // namespace vorn::codegen

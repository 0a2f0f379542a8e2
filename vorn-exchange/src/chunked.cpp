/*
 * Counts chunk allocations in one process-wide atomic counter: note_chunk_allocation adds one and
 * chunked_chunk_allocations reads it, both with relaxed ordering.
 */
#include "vorn/exchange/chunked.hpp"

namespace vorn::exchange {
namespace {

std::atomic<std::uint64_t> chunk_allocations{0};

}  // namespace

namespace chunked_detail {

void note_chunk_allocation() noexcept { chunk_allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace chunked_detail

std::uint64_t chunked_chunk_allocations() noexcept { return chunk_allocations.load(std::memory_order_relaxed); }

}  // namespace vorn::exchange

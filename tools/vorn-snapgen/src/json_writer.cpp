/*
 * Streams a schedule snapshot out as JSON text with a fixed key order: begin opens the top object
 * and its phases array, phase appends one phase (calling transfer for each of its transfers), and
 * finish closes the text and writes out the rest. Calls must come in that order. Text gathers in
 * buffer_ and goes to the file in blocks of about block_size bytes, so memory stays bounded for
 * large snapshots. With no file the buffer keeps the whole text, which snapshot_json then returns.
 * A write failure is only recorded in failed_ and is reported by finish.
 */
#include "vorn/snapgen/json_writer.hpp"

#include <cerrno>
#include <cstring>

namespace vorn::snapgen {
namespace {

// The buffer goes to the file once it holds this much.
constexpr std::size_t block_size = std::size_t{1} << 20;

}  // namespace

SnapshotJsonWriter::SnapshotJsonWriter(JsonLayout layout, std::FILE* file) : layout_(layout), file_(file) {}

void SnapshotJsonWriter::put_number(std::uint64_t value) {
    // fmt::format_int formats into its own internal buffer, so each number is appended without
    // building a temporary std::string.
    const fmt::format_int digits(value);
    put(fmt::string_view(digits.data(), digits.size()));
}

void SnapshotJsonWriter::begin(std::uint32_t schema_version, std::uint16_t tile_count) {
    put("{\"schema_version\":");
    put_number(schema_version);
    put(",\"tile_count\":");
    put_number(tile_count);
    put(",\"phases\":[");
}

// Key order is source, source_addresses, destinations (as tile/address objects), words, width.
void SnapshotJsonWriter::transfer(const codegen::ExchangeScheduleTransfer& transfer) {
    put("{\"source\":");
    put_number(transfer.source);
    put(",\"source_addresses\":[");
    for (std::size_t i = 0; i < transfer.source_addresses.size(); ++i) {
        if (i != 0) {
            put(',');
        }
        put_number(transfer.source_addresses[i]);
    }
    put("],\"destinations\":[");
    for (std::size_t i = 0; i < transfer.destinations.size(); ++i) {
        put(i == 0 ? "{\"tile\":" : ",{\"tile\":");
        put_number(transfer.destinations[i].tile);
        put(",\"address\":");
        put_number(transfer.destinations[i].address);
        put('}');
    }
    put("],\"words\":");
    put_number(transfer.words);
    // Any width other than Paired64 is written as "Word32".
    put(transfer.width == codegen::ExchangeItemWidth::Paired64 ? ",\"width\":\"Paired64\"}" : ",\"width\":\"Word32\"}");
}

// Every phase except the first is preceded by a comma. In the PhaseLines layout a newline follows
// that comma, so each phase starts its own line, e.g. "[\n{...},\n{...}".
void SnapshotJsonWriter::phase(const codegen::ExchangeScheduleProblem& problem) {
    if (!first_phase_) {
        put(',');
    }
    if (layout_ == JsonLayout::PhaseLines) {
        put('\n');
    }
    first_phase_ = false;
    put("{\"phase\":");
    put_number(problem.phase);
    put(",\"transfers\":[");
    for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
        if (i != 0) {
            put(',');
        }
        transfer(problem.transfers[i]);
        // The buffer is checked after each transfer rather than once per phase, so a phase with
        // many transfers cannot grow the buffer far past block_size before it is written out.
        if (buffer_.size() >= block_size) {
            drain(false);
        }
    }
    put("]}");
}

// drain(false) writes only a full block, while drain(true) writes whatever is left. After the
// first short write, later blocks are dropped rather than written. The buffer is still cleared
// each time, so memory stays bounded.
void SnapshotJsonWriter::drain(bool all) {
    if (file_ == nullptr || (!all && buffer_.size() < block_size)) {
        return;
    }
    if (!failed_ && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
        failed_ = true;
    }
    buffer_.clear();
}

// In PhaseLines the closing "]}" goes on its own line. Without a file, finish always succeeds and
// the text stays in the buffer.
tl::expected<void, std::string> SnapshotJsonWriter::finish() {
    if (layout_ == JsonLayout::PhaseLines && !first_phase_) {
        put('\n');
    }
    put("]}\n");
    if (file_ == nullptr) {
        return {};
    }
    drain(true);
    if (!failed_ && std::fflush(file_) != 0) {
        failed_ = true;
    }
    if (failed_ || std::ferror(file_) != 0) {
        return tl::make_unexpected(fmt::format("write failed: {}", std::strerror(errno)));
    }
    return {};
}

std::string snapshot_json(const codegen::ExchangeScheduleSnapshot& snapshot, JsonLayout layout) {
    SnapshotJsonWriter writer(layout);
    writer.begin(snapshot.schema_version, snapshot.tile_count);
    for (const auto& problem : snapshot.phases) {
        writer.phase(problem);
    }
    (void)writer.finish();
    return writer.text();
}

tl::expected<void, std::string> write_snapshot_json(const codegen::ExchangeScheduleSnapshot& snapshot,
                                                    JsonLayout layout, std::FILE* file) {
    SnapshotJsonWriter writer(layout, file);
    writer.begin(snapshot.schema_version, snapshot.tile_count);
    for (const auto& problem : snapshot.phases) {
        writer.phase(problem);
    }
    return writer.finish();
}

}  // namespace vorn::snapgen

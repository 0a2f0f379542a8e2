/*
 * Loads a schedule snapshot file and narrows it for a run. load_snapshot opens the file, reads its
 * bytes, optionally fingerprints them with SipHash-1-3, and parses them, tagging each failure with
 * the path's shown form. keep_first_iteration_only cuts each transfer to its first source address.
 * select_phases turns requested phase IDs into snapshot indices in snapshot order, refusing
 * duplicates and unknown IDs. shard_phases then keeps every count-th of those positions from the
 * shard's index on, and header_line prints the run's settings with the number of selected phases.
 */
#include "vorn/driver/startup.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <span>

#include <fmt/format.h>

#include "vorn/codegen/exchange/snapshot_reader.hpp"
#include "vorn/runtime/file_descriptor.hpp"
#include "vorn/runtime/siphash.hpp"
#include "vorn/runtime/utf8.hpp"

namespace vorn::driver {
namespace {

std::string os_error_text(int error) { return std::strerror(error); }

}  // namespace

tl::expected<LoadedSnapshot, Failure> load_snapshot(const std::string& path, bool fingerprint_bytes) {
    // The printable form is used only in messages; the raw path is what gets opened.
    const std::string shown = runtime::lossy_utf8(path);
    // O_CLOEXEC keeps the descriptor out of any child process started later.
    const runtime::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        // errno is read straight after the failed open, before another call can change it.
        return tl::make_unexpected(Failure(os_error_text(errno)).context(fmt::format("open {}", shown)));
    }
    const auto parse_failure = [&shown](const codegen::SnapshotReadError& error) {
        return tl::make_unexpected(Failure(error.render()).context(fmt::format("parse {}", shown)));
    };
    // The document's bytes are freed on return, before validation and the
    // run allocate anything.
    auto bytes = codegen::read_snapshot_bytes(file.get());
    if (!bytes) {
        return parse_failure(bytes.error());
    }
    // The fingerprint covers the raw file bytes before parsing, so files that parse alike but
    // differ in bytes get different fingerprints.
    SnapshotFileFacts facts{.bytes = bytes->size(), .fingerprint = std::nullopt};
    if (fingerprint_bytes) {
        facts.fingerprint =
            runtime::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    }
    auto snapshot = codegen::read_snapshot(*bytes);
    if (!snapshot) {
        return parse_failure(snapshot.error());
    }
    return LoadedSnapshot{std::move(*snapshot), facts};
}

void keep_first_iteration_only(codegen::ExchangeScheduleSnapshot& snapshot) {
    for (auto& problem : snapshot.phases) {
        for (auto& transfer : problem.transfers) {
            // Transfers with zero or one source address are left unchanged; longer lists keep only
            // their first address.
            if (transfer.source_addresses.size() > 1) {
                transfer.source_addresses.erase(transfer.source_addresses.begin() + 1, transfer.source_addresses.end());
            }
        }
    }
}

tl::expected<std::vector<std::size_t>, Failure> select_phases(const codegen::ExchangeScheduleSnapshot& snapshot,
                                                              const std::vector<std::uint32_t>& phases) {
    const std::set<std::uint32_t> wanted(phases.begin(), phases.end());
    // The set drops repeats, so a set smaller than the list means an ID was given twice; for
    // example, phases 3 and 3 give a set of one.
    if (wanted.size() < phases.size()) {
        return tl::make_unexpected(Failure("--phase contains a duplicate phase ID"));
    }
    std::set<std::uint32_t> present;
    for (const auto& problem : snapshot.phases) {
        present.insert(problem.phase);
    }
    // Every requested ID must name a phase of the snapshot, or the whole selection fails.
    for (const auto id : wanted) {
        if (!present.contains(id)) {
            return tl::make_unexpected(Failure(fmt::format("snapshot does not contain phase {}", id)));
        }
    }
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < snapshot.phases.size(); ++i) {
        // An empty request selects every phase, in snapshot order.
        if (wanted.empty() || wanted.contains(snapshot.phases[i].phase)) {
            selected.push_back(i);
        }
    }
    return selected;
}

std::vector<std::size_t> shard_phases(std::vector<std::size_t> selected, Shard shard) {
    std::vector<std::size_t> kept;
    for (std::size_t position = 0; position < selected.size(); ++position) {
        // For example, count 3 and index 1 over five selected positions keep positions 1 and 4.
        if (position % shard.count == shard.index) {
            kept.push_back(selected[position]);
        }
    }
    return kept;
}

std::string header_line(const Arguments& arguments, const codegen::ExchangeScheduleSnapshot& snapshot,
                        std::size_t selected) {
    // repeatAware is printed as the opposite of first_iteration_only.
    return fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}",
                       runtime::lossy_utf8(arguments.snapshot), snapshot.tile_count, selected, arguments.warmup,
                       arguments.iterations, arguments.first_iteration_only ? "false" : "true");
}

}  // namespace vorn::driver

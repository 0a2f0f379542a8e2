#pragma once
// Start-up of the benchmark command after the command line is parsed:
// reading the snapshot, the first-iteration-only option, phase selection and
// the header line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "vorn/codegen/exchange/snapshot.hpp"
#include "vorn/driver/arguments.hpp"
#include "vorn/driver/failure.hpp"

namespace vorn::driver {

// What the JSON report says about the snapshot file itself.
struct SnapshotFileFacts {
    std::uint64_t bytes = 0;
    // SipHash-1-3 (zero keys) of the file's bytes, when it was asked for.
    std::optional<std::uint64_t> fingerprint;
};

struct LoadedSnapshot {
    codegen::ExchangeScheduleSnapshot snapshot;
    SnapshotFileFacts file;
};

// Opens and reads the snapshot file; with `fingerprint_bytes` also hashes
// the bytes read. Failures carry the operating system's or the reader's
// message under "open {path}" or "parse {path}".
tl::expected<LoadedSnapshot, Failure> load_snapshot(const std::string& path, bool fingerprint_bytes = false);

// Keeps only the first source address of every transfer that has one.
void keep_first_iteration_only(codegen::ExchangeScheduleSnapshot& snapshot);

// Indices of the selected phases in snapshot order: all of them for an empty
// list, otherwise those whose phase identifier is listed.
tl::expected<std::vector<std::size_t>, Failure> select_phases(const codegen::ExchangeScheduleSnapshot& snapshot,
                                                              const std::vector<std::uint32_t>& phases);

// The selected phases (as select_phases gives them) that belong to the
// shard: those at positions index, index + count, index + 2 * count, ...
std::vector<std::size_t> shard_phases(std::vector<std::size_t> selected, Shard shard);

// "snapshot=... tiles=... phases=... warmup=... iterations=... repeatAware=..."
// without the line feed.
std::string header_line(const Arguments& arguments, const codegen::ExchangeScheduleSnapshot& snapshot,
                        std::size_t selected);

}  // namespace vorn::driver

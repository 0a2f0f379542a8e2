#pragma once
// The file the JSON report goes to. It is checked before the run starts, so
// that a path that cannot be written fails at once rather than after hours
// of scheduling, and written once at the end, whole: the text goes to a new
// temporary file in the same directory, which then replaces the target by
// rename. A reader of the target sees the old file or the complete new one,
// never a part; a run that is killed leaves the old file alone.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vorn/tests/failure.hpp"

namespace vorn::tests {

class ReportFile {
public:
    // Checks that `path` can be replaced: its directory exists and takes a
    // new file, and the path is not a directory, not something other than a
    // regular file, not a file without write permission, and not the file
    // `keep` (the snapshot). A symbolic link is followed, so its target is
    // replaced. Fails with "create {path}" over the reason.
    static tl::expected<ReportFile, Failure> prepare(const std::string& path, const std::string& keep);

    // Writes `text` to a temporary file beside the target, flushes it to
    // the disk and renames it over the target. Fails with "write {path}"
    // over the system's reason; the target is then left as it was.
    tl::expected<void, Failure> write(std::string_view text) const;

private:
    ReportFile(std::string target, std::string shown) : target_(std::move(target)), shown_(std::move(shown)) {}

    std::string target_;  // the path to replace, symbolic links followed
    std::string shown_;   // the path as given, as text, for messages
};

}  // namespace vorn::tests

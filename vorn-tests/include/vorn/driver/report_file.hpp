#pragma once
// A file the command writes beside its standard output: the JSON report, the
// trace, a phase's picture. It is checked before the run starts, so that a
// path that cannot be written fails at once rather than after hours of
// scheduling, and written whole: the text goes to a new temporary file in the
// same directory, which then replaces the target by rename. A reader of the
// target sees the old file or the complete new one, never a part; a run that
// is killed leaves the old file alone (and at most a hidden temporary beside
// it while a stream was open).
//
// The text is given at once (write) or streamed (open_stream): a stream
// keeps only a bounded buffer in memory, so a document far larger than the
// memory it would take as one string is written front to back.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vorn/driver/failure.hpp"

namespace vorn::driver {

class ReportStream;

// Makes sure `path` is a directory that takes new files: creates it (its
// parent must exist) when it does not exist yet. Fails with "create {path}"
// over the reason ("not a directory" for something else by that name).
tl::expected<void, Failure> prepare_directory(const std::string& path);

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

    // A new temporary file beside the target, to stream the text into; see
    // ReportStream. Fails with "write {path}" over the system's reason.
    tl::expected<ReportStream, Failure> open_stream() const;

    // The path as given, as text.
    const std::string& shown() const { return shown_; }
    // The path that will be replaced (symbolic links followed), for telling
    // whether two files are one.
    const std::string& target() const { return target_; }

private:
    ReportFile(std::string target, std::string shown) : target_(std::move(target)), shown_(std::move(shown)) {}

    std::string target_;  // the path to replace, symbolic links followed
    std::string shown_;   // the path as given, as text, for messages
};

// The text of one file on its way to the disk: appended piece by piece to a
// buffer that goes to the temporary file whenever it grows past a few tens
// of kilobytes, and put in place by commit. A stream that is dropped without
// a commit takes its temporary file away, leaving the target as it was. The
// first failure to write is kept and reported by commit; later text is
// dropped.
class ReportStream {
public:
    ReportStream(ReportStream&& other) noexcept;
    ReportStream& operator=(ReportStream&&) = delete;
    ReportStream(const ReportStream&) = delete;
    ReportStream& operator=(const ReportStream&) = delete;
    ~ReportStream();

    void write(std::string_view text);

    // The buffer itself, for formatting straight into it; call flush_if_full
    // after a piece is complete.
    std::string& buffer() { return buffer_; }
    void flush_if_full();

    // Writes what is buffered, flushes the file to the disk and renames it
    // over the target. Fails with "write {path}" over the system's reason
    // (also for any earlier failure to write); the target is then left as
    // it was and the temporary file is gone.
    tl::expected<void, Failure> commit() &&;

private:
    friend class ReportFile;
    ReportStream(int fd, std::string temporary, std::string target, std::string shown);

    void flush();
    void discard();

    int fd_ = -1;            // the temporary file; -1 once closed
    std::string temporary_;  // its path
    std::string target_;
    std::string shown_;
    std::string buffer_;
    int error_ = 0;  // the first errno of a failed write
};

}  // namespace vorn::driver

/*
 * Writes report files so that readers see either the old file or the whole new one: text goes into
 * a hidden temporary file beside the target, which is synced and then renamed over it.
 * ReportFile::prepare checks up front that the target can be replaced. It follows a symlink to its
 * final path, rejects directories, non-regular files and the file that keep names, and probes
 * whether the directory takes a new file. ReportStream buffers writes and records the first write
 * error. It then either commits by rename or, if dropped uncommitted, deletes its temporary.
 * prepare_directory makes and probes an output directory the same way.
 */
#include "vorn/driver/report_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorn/runtime/utf8.hpp"

namespace vorn::driver {
namespace {

// The outermost messages of the two failures, each followed by the path.
constexpr std::string_view create_context = "create";
constexpr std::string_view write_context = "write";
constexpr std::string_view not_regular_text = "not a regular file";
constexpr std::string_view snapshot_text = "it is the snapshot";
constexpr std::string_view not_directory_text = "not a directory";

// What a stream gathers before it writes to its file.
constexpr std::size_t stream_buffer_bytes = std::size_t{64} << 10U;

Failure system_failure(int error, std::string_view what, std::string_view shown) {
    // The text is the errno message, with context such as "create" and the shown path.
    return Failure(std::strerror(error)).context(fmt::format("{} {}", what, shown));
}

// The directory part of the path ("." for a bare name) and the name.
std::string directory_of(const std::string& path) {
    // E.g. "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new, empty, uniquely named file beside the target ("dir/.name.XXXXXX"),
// open for writing; its path is left in `temporary`. An errno value when it
// cannot be made.
tl::expected<int, int> create_temporary(const std::string& target, std::string& temporary) {
    temporary = directory_of(target) + "/." + name_of(target) + ".XXXXXX";
    // mkstemp rewrites the trailing Xs in place, so it needs a mutable, NUL-terminated copy. That
    // copy is read back into temporary afterwards so the caller learns the real name.
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return tl::make_unexpected(errno);
    }
    temporary.assign(pattern.data());
    return fd;
}

// The permission bits a new file gets: those of the file it replaces, or
// 0666 less the process's umask.
mode_t new_file_mode(const std::string& target) {
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        return status.st_mode & 07777;
    }
    // The umask can only be read by setting it, so it is set to 0 and restored straight away.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Returns 0, or the errno of the first failing write. It retries on EINTR and loops over short
// writes until all the text is out.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Creates and takes away a new file beside `target`: whether its directory
// takes one. An errno value when it does not.
int probe_directory(const std::string& target) {
    std::string temporary;
    const auto probe = create_temporary(target, temporary);
    if (!probe) {
        return probe.error();
    }
    ::close(*probe);
    ::unlink(temporary.c_str());
    return 0;
}

}  // namespace

// Creates a missing directory with 0777 less the umask, or fails if the path exists but is not a
// directory. Only the last component is made, so a missing parent fails with mkdir's errno. Either
// way, a probe then checks that files can be created inside.
tl::expected<void, Failure> prepare_directory(const std::string& path) {
    const std::string shown = runtime::lossy_utf8(path);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return tl::make_unexpected(system_failure(errno, create_context, shown));
        }
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::mkdir(path.c_str(), static_cast<mode_t>(0777 & ~mask)) != 0) {
            return tl::make_unexpected(system_failure(errno, create_context, shown));
        }
    } else if (!S_ISDIR(status.st_mode)) {
        return tl::make_unexpected(
            Failure(std::string(not_directory_text)).context(fmt::format("{} {}", create_context, shown)));
    }
    // The probe file is ".probe.XXXXXX" inside the directory, and it is removed at once.
    if (const int error = probe_directory(path + "/probe"); error != 0) {
        return tl::make_unexpected(system_failure(error, create_context, shown));
    }
    return {};
}

// A symlink is resolved so that the later rename replaces the file it points to, not the link. An
// existing target must be a writable regular file and must not be the file keep names; this is
// compared by device and inode, so other paths to the same file are caught too. A missing target
// passes as long as the directory probe succeeds.
tl::expected<ReportFile, Failure> ReportFile::prepare(const std::string& path, const std::string& keep) {
    const std::string shown = runtime::lossy_utf8(path);
    std::string target = path;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        std::error_code error;
        // weakly_canonical accepts a final part that does not exist, so a dangling link resolves
        // to where its file would be made.
        const auto resolved = std::filesystem::weakly_canonical(path, error);
        if (error) {
            return tl::make_unexpected(system_failure(error.value(), create_context, shown));
        }
        target = resolved.string();
    }
    if (::stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return tl::make_unexpected(system_failure(EISDIR, create_context, shown));
        }
        if (!S_ISREG(status.st_mode)) {
            return tl::make_unexpected(
                Failure(std::string(not_regular_text)).context(fmt::format("{} {}", create_context, shown)));
        }
        struct stat kept {};
        if (::stat(keep.c_str(), &kept) == 0 && kept.st_dev == status.st_dev && kept.st_ino == status.st_ino) {
            return tl::make_unexpected(
                Failure(std::string(snapshot_text)).context(fmt::format("{} {}", create_context, shown)));
        }
        if (::access(target.c_str(), W_OK) != 0) {
            return tl::make_unexpected(system_failure(errno, create_context, shown));
        }
    }
    // The directory must take a new file: make one and take it away again.
    if (const int error = probe_directory(target); error != 0) {
        return tl::make_unexpected(system_failure(error, create_context, shown));
    }
    return ReportFile(std::move(target), shown);
}

// A failure at any step leaves the old target in place, because only a successful commit renames
// over it.
tl::expected<void, Failure> ReportFile::write(std::string_view text) const {
    auto stream = open_stream();
    if (!stream) {
        return tl::make_unexpected(std::move(stream.error()));
    }
    stream->write(text);
    return std::move(*stream).commit();
}

tl::expected<ReportStream, Failure> ReportFile::open_stream() const {
    std::string temporary;
    // Each call makes a fresh temporary; nothing touches the target until commit.
    const auto fd = create_temporary(target_, temporary);
    if (!fd) {
        return tl::make_unexpected(system_failure(fd.error(), write_context, shown_));
    }
    return ReportStream(*fd, std::move(temporary), target_, shown_);
}

ReportStream::ReportStream(int fd, std::string temporary, std::string target, std::string shown)
    : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)), shown_(std::move(shown)) {
    buffer_.reserve(stream_buffer_bytes);
}

// The moved-from stream gets fd -1, so its destructor neither closes nor unlinks the temporary
// that the new stream now owns.
ReportStream::ReportStream(ReportStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      shown_(std::move(other.shown_)),
      buffer_(std::move(other.buffer_)),
      error_(other.error_) {}

// A stream destroyed without a successful commit closes and deletes its temporary. After commit,
// fd_ is -1 and this does nothing.
ReportStream::~ReportStream() { discard(); }

// Text that fits is only appended. Otherwise the buffer is flushed and the text is written
// straight through; e.g. 60 KiB buffered plus 8 KiB more flushes the 60 and then writes the 8
// directly. Once an error is recorded, later writes are dropped and the error surfaces at commit.
void ReportStream::write(std::string_view text) {
    if (buffer_.size() + text.size() <= stream_buffer_bytes) {
        buffer_.append(text);
        return;
    }
    flush();
    if (error_ == 0 && fd_ >= 0) {
        error_ = write_all(fd_, text);
    }
}

void ReportStream::flush_if_full() {
    // write never lets the buffer pass 64 KiB, so this fires only when it is exactly full.
    if (buffer_.size() >= stream_buffer_bytes) {
        flush();
    }
}

void ReportStream::flush() {
    if (error_ == 0 && fd_ >= 0) {
        error_ = write_all(fd_, buffer_);
    }
    // Cleared even when the write failed or was skipped, so the buffer does not grow after an
    // error.
    buffer_.clear();
}

void ReportStream::discard() {
    if (fd_ < 0) {
        return;
    }
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
}

// The order matters: flush, give the file the permissions of the one it replaces, then fsync so
// the data is on disk before the rename makes it visible. After that come close and the rename
// over the target. A failure before close goes through discard, while a failure at close or rename
// unlinks the temporary by hand because fd_ is already released.
tl::expected<void, Failure> ReportStream::commit() && {
    flush();
    int error = error_;
    if (error == 0 && ::fchmod(fd_, new_file_mode(target_)) != 0) {
        error = errno;
    }
    if (error == 0 && ::fsync(fd_) != 0) {
        error = errno;
    }
    if (error != 0) {
        discard();
        return tl::make_unexpected(system_failure(error, write_context, shown_));
    }
    // fd_ is cleared before close, so the destructor cannot close it a second time whatever close
    // returns.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary_.c_str());
        return tl::make_unexpected(system_failure(error, write_context, shown_));
    }
    return {};
}

}  // namespace vorn::driver

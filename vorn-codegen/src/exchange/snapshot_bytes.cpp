// The bytes the snapshot reader reads from: the padded byte buffer and
// reading a file or a stream into it.

#include "vorn/codegen/exchange/snapshot_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vorn::codegen {

SnapshotBytes::SnapshotBytes(std::string_view text) {
    resize(text.size());
    if (!text.empty()) {
        std::memcpy(buffer_.get(), text.data(), text.size());
    }
}

void SnapshotBytes::resize(std::size_t size) {
    const std::size_t needed = size + padding;
    if (needed > capacity_) {
        // Grow geometrically so that a caller appending block by block
        // copies every byte only a bounded number of times.
        const std::size_t capacity = std::max(needed, capacity_ + capacity_ / 2);
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (size_ != 0) {
            // Only the bytes the new size keeps are copied; the rest of the grown buffer stays
            // uninitialized until written.
            std::memcpy(grown.get(), buffer_.get(), std::min(size, size_));
        }
        buffer_ = std::move(grown);
        capacity_ = capacity;
    }
    size_ = size;
    // Rezeroed on every resize, shrinking too, since the bytes after the new end may be document
    // data.
    std::memset(buffer_.get() + size_, 0, padding);
}

namespace {

SnapshotReadError limit_at_start(std::string_view message) {
    return SnapshotReadError{std::string(message), 1, 1, SnapshotReadErrorKind::Limit};
}

}  // namespace

tl::expected<SnapshotBytes, SnapshotReadError> read_snapshot_bytes(int fd) {
    // Blocks in which a stream is read.
    constexpr std::size_t block = 8192;
    try {
        std::size_t expected = 0;
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            if (static_cast<std::uint64_t>(status.st_size) > max_snapshot_size) {
                return tl::make_unexpected(limit_at_start(document_too_large));
            }
            expected = static_cast<std::size_t>(status.st_size);
        }
        SnapshotBytes bytes;
        // One byte beyond the file size lets a completely read file end on a read of zero without
        // growing: a 100-byte file gets 8192 bytes, one read of 100, then zero.
        bytes.resize(std::max(expected + 1, block));
        std::size_t size = 0;
        while (true) {
            if (size == bytes.size()) {
                if (size > max_snapshot_size) {
                    return tl::make_unexpected(limit_at_start(document_too_large));
                }
                // The cap of max_snapshot_size + 1 lets a document one byte over the limit fill
                // the buffer, so the next pass reports it without reading further.
                bytes.resize(std::min(size + block, max_snapshot_size + 1));
            }
            const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return tl::make_unexpected(SnapshotReadError{std::strerror(errno), 0, 0, SnapshotReadErrorKind::Io});
            }
            if (got == 0) {
                break;
            }
            size += static_cast<std::size_t>(got);
        }
        bytes.resize(size);
        return bytes;
    } catch (const std::bad_alloc&) {
        return tl::make_unexpected(limit_at_start(out_of_memory_while_reading));
    }
}

}  // namespace vorn::codegen

#pragma once
// JSON reader for snapshots. A document is exactly one JSON value (with
// surrounding whitespace) mapping onto ExchangeScheduleSnapshot; every record
// may be an object or a positional array.
//
// The one-pass reader is src/exchange/snapshot_reader.cpp; the padded bytes
// it reads from, and reading a file into them, are snapshot_bytes.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vorn/codegen/exchange/snapshot.hpp"

namespace vorn::codegen {

// What kind of problem stopped reading.
enum class SnapshotReadErrorKind : std::uint8_t {
    Io,      // the bytes could not be obtained (no position)
    Syntax,  // the document is not valid JSON
    Data,    // valid JSON that does not map onto a snapshot: wrong type,
             // value out of range, wrong length, missing or duplicate field,
             // unknown variant
    Limit,   // beyond what the reader accepts: nesting deeper than
             // max_snapshot_nesting, a document of 4 GiB or more, or memory
             // exhausted
};

// Arrays and objects may nest at most this deep (the snapshot itself needs
// 7 levels; deeper values can only occur under unknown keys).
inline constexpr std::size_t max_snapshot_nesting = 1000;

// The largest document read, one byte short of 4 GiB. Larger documents, and
// streams that go on beyond it, are refused with document_too_large.
inline constexpr std::size_t max_snapshot_size = 0xFFFF'FFFF;

// The messages of the Limit errors other than nesting; these are reported
// at line 1 column 1 when they stop reading before the first byte was read.
inline constexpr std::string_view document_too_large = "document too large: 4 GiB or more";
inline constexpr std::string_view out_of_memory_while_reading = "out of memory while reading the document";

// A reader failure: the message and the 1-based line and column where
// reading stopped. A failure without a position (an I/O error while reading
// the bytes) has line 0 and renders as the bare message. Columns count bytes.
//
// The document is read front to back and reading stops at the first
// problem met, whatever its kind. Where it stops: a value of the wrong type,
// out of range or an unknown variant at the value's first byte (a string's
// whole text is read first, so a bad escape or bad UTF-8 in it comes first);
// a duplicate field or a width object's unknown variant at the key's opening
// quote, as soon as the key is read; a missing field or a width object with
// other than one key at the object's closing brace; a positional record with
// the wrong number of elements at the array's closing bracket; a syntax
// error at the offending byte (the end of the input when it ends too early);
// trailing content at its first byte; nesting beyond the limit at the first
// bracket too deep; memory exhausted where reading was.
struct SnapshotReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    SnapshotReadErrorKind kind = SnapshotReadErrorKind::Io;

    // "{message} at line {line} column {column}"
    std::string render() const;

    friend bool operator==(const SnapshotReadError&, const SnapshotReadError&) = default;
};

// Bytes of a document followed by zeroed padding, which lets the reader look
// a few bytes ahead without bounds checks. Reading a file straight into this
// avoids a second copy.
class SnapshotBytes {
public:
    static constexpr std::size_t padding = 64;

    SnapshotBytes() = default;
    explicit SnapshotBytes(std::string_view text);

    // Grows the buffer to hold `size` bytes (keeping the first
    // min(size, old size) bytes); the padding after them is zeroed.
    void resize(std::size_t size);
    char* data() { return buffer_.get(); }
    const char* data() const { return buffer_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::string_view view() const { return {buffer_.get(), size_}; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes allocated, at least size_ + padding
};

// Reads everything the file descriptor delivers into padded bytes: a regular
// file with one buffer of its size (one byte more shows where it ends),
// anything else block by block into a growing buffer. Fails with the
// system's error text (Io, without position), or with document_too_large or
// out_of_memory_while_reading (Limit, at line 1 column 1).
tl::expected<SnapshotBytes, SnapshotReadError> read_snapshot_bytes(int fd);

// Reads snapshot documents one after another, keeping the capacity of its
// scratch vectors (as long as the longest sequence of each element type read
// so far) from one read to the next. Besides the document and the snapshot,
// a read needs only those and a call stack as deep as the nesting.
class SnapshotReader {
public:
    SnapshotReader();
    ~SnapshotReader();
    SnapshotReader(SnapshotReader&&) noexcept;
    SnapshotReader& operator=(SnapshotReader&&) noexcept;

    // As read_snapshot.
    tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> read(const SnapshotBytes& bytes);
    tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> read(std::string_view text);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads a snapshot document. Stops at the first error; nothing of a partly
// read snapshot is returned.
tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(const SnapshotBytes& bytes);
tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::string_view text);

}  // namespace vorn::codegen

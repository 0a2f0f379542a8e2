// Snapshot reader: one pass over the document, front to back.
//
// The reader is a recursive-descent parser that maps the JSON text onto the
// snapshot records as it goes. It checks the grammar of everything it passes
// (commas, colons, brackets, strings with their escapes and UTF-8, numbers,
// literals), also under unknown keys and beyond a positional record's fields,
// and it stops at the first problem it meets, whatever its kind: a data error
// early in the document wins over a syntax error later on, and the other way
// round. Every error is located where it is detected; the messages of syntax
// errors are those of json_syntax::find_json_syntax_error, the checker the
// tests and the fuzz target compare the reader's syntax errors with. What the
// reader accepts, the fuzz target checks against simdjson, which shares no
// code with it.
//
// Memory: besides the document and the snapshot being built, only scratch
// vectors (one per element type, as long as the longest sequence of that
// type), the unescaped text of the current string and the call stack, whose
// depth is bounded by max_snapshot_nesting.
//
// The document lies in a SnapshotBytes buffer, whose zeroed padding lets the
// hot paths look a few bytes ahead without bounds checks: the zero after the
// last byte ends every scan of whitespace or of string bytes, and a number is
// read with a look at the byte after its eleventh digit. Whether a zero byte
// is that padding or part of the document is decided by comparing the
// position with the end, before any error is reported.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vorn/codegen/exchange/detail/json_syntax.hpp"
#include "vorn/codegen/exchange/snapshot_reader.hpp"
#include "vorn/runtime/utf8.hpp"

namespace vorn::codegen {

namespace {

using json_syntax::hex_value;
using json_syntax::is_whitespace;
using json_syntax::scan_literal;
using json_syntax::scan_number;

// The names a record has in messages and its fields in declaration order.
template <class R>
struct RecordInfo;

template <>
struct RecordInfo<ExchangeScheduleSnapshot> {
    static constexpr std::string_view name = "struct ExchangeScheduleSnapshot";
    static constexpr std::string_view with_elements = "struct ExchangeScheduleSnapshot with 3 elements";
    static constexpr std::array<std::string_view, 3> fields{"schema_version", "tile_count", "phases"};
};

template <>
struct RecordInfo<ExchangeScheduleProblem> {
    static constexpr std::string_view name = "struct ExchangeScheduleProblem";
    static constexpr std::string_view with_elements = "struct ExchangeScheduleProblem with 2 elements";
    static constexpr std::array<std::string_view, 2> fields{"phase", "transfers"};
};

template <>
struct RecordInfo<ExchangeScheduleTransfer> {
    static constexpr std::string_view name = "struct ExchangeScheduleTransfer";
    static constexpr std::string_view with_elements = "struct ExchangeScheduleTransfer with 5 elements";
    static constexpr std::array<std::string_view, 5> fields{"source", "source_addresses", "destinations", "words",
                                                            "width"};
};

template <>
struct RecordInfo<ExchangeScheduleDestination> {
    static constexpr std::string_view name = "struct ExchangeScheduleDestination";
    static constexpr std::string_view with_elements = "struct ExchangeScheduleDestination with 2 elements";
    static constexpr std::array<std::string_view, 2> fields{"tile", "address"};
};

template <class T>
constexpr std::string_view integer_name();
template <>
constexpr std::string_view integer_name<std::uint16_t>() {
    return "u16";
}
template <>
constexpr std::string_view integer_name<std::uint32_t>() {
    return "u32";
}

// json_syntax::is_token_delimiter as a table, for the integer fast path.
constexpr std::array<bool, 256> delimiters = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        table[byte] = json_syntax::is_token_delimiter(static_cast<unsigned char>(byte));
    }
    return table;
}();

// Bytes a string may contain as they are, without a closer look: printable
// ASCII except the quote and the backslash. The zero byte is not one, so a
// scan stops at the padding after the document.
constexpr std::array<bool, 256> plain_string_bytes = [] {
    std::array<bool, 256> table{};
    for (std::size_t byte = 0x20; byte < 0x80; ++byte) {
        table[byte] = byte != '"' && byte != '\\';
    }
    return table;
}();

// Sequences from this size on are not copied out of their scratch vector.
constexpr std::size_t long_sequence_bytes = std::size_t{1} << 20;

constexpr std::string_view sequence_expectation = "a sequence";
// A width is a variant name, as a string or as the single key of an object;
// a width of any other JSON type is a value where the variant identifier was
// expected. The value under the key of the object form is the unit value of
// a variant without data, null.
constexpr std::string_view width_expectation = "variant identifier";
constexpr std::string_view width_value_expectation = "unit";
constexpr std::string_view width_object_expectation = "map with a single key";

// Syntax errors, worded as the syntax checker words them.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view key_not_a_string = "key must be a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_separator = "expected `,` or `]`";
constexpr std::string_view expected_object_separator = "expected `,` or `}`";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view invalid_literal = "invalid literal";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view invalid_utf8 = "invalid UTF-8";
constexpr std::string_view control_character = "control character in string";

// A string as it appears in messages: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

struct Failure {
    SnapshotReadErrorKind kind = SnapshotReadErrorKind::Syntax;
    std::string_view message;  // a fixed text, or empty when `detail` holds it
    std::string detail;
    std::size_t offset = 0;
};

// What a SnapshotReader keeps from one document to the next: the capacity of
// the scratch vectors and of the unescaped text.
struct ReaderState {
    std::vector<ExchangeScheduleProblem> phases;
    std::vector<ExchangeScheduleTransfer> transfers;
    std::vector<std::uint32_t> addresses;
    std::vector<ExchangeScheduleDestination> destinations;
    std::string unescaped;

    void clear() {
        phases.clear();
        transfers.clear();
        addresses.clear();
        destinations.clear();
    }
};

// The key of an object member, read and checked.
struct Key {
    const char* quote;      // its opening quote
    std::string_view text;  // unescaped; valid until the next string is read
};

// One read of one document.
class Reader {
public:
    Reader(ReaderState& state, const SnapshotBytes& bytes) : state_(state) {
        // Bytes never resized have no buffer; they read as an empty one.
        static constexpr char empty[SnapshotBytes::padding] = {};
        begin_ = bytes.data() != nullptr ? bytes.data() : empty;
        end_ = begin_ + bytes.size();
        p_ = begin_;
    }

    tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> run() {
        try {
            ExchangeScheduleSnapshot snapshot;
            if (read_document(snapshot)) {
                return snapshot;
            }
        } catch (const std::bad_alloc&) {
            // The partial snapshot is gone with the try block; what the
            // scratch vectors hold goes too, before the error is built.
            state_.clear();
            state_.unescaped = std::string();
            failure_ = Failure{SnapshotReadErrorKind::Limit, out_of_memory_while_reading, {}, offset(p_)};
        }
        return tl::unexpected(finish());
    }

private:
    // Where a value is expected, for the message when there is none.
    enum class Place : std::uint8_t { Root, FirstElement, LaterElement, Member };

    bool read_document(ExchangeScheduleSnapshot& snapshot) {
        if (static_cast<std::size_t>(end_ - begin_) > max_snapshot_size) {
            return limit_error(begin_, document_too_large);
        }
        skip_whitespace();
        place_ = Place::Root;
        if (!read_record(snapshot, 1)) {
            return false;
        }
        skip_whitespace();
        return p_ == end_ || syntax_error(p_, trailing_characters);
    }

    // ---- records ----

    template <class R>
    bool read_record(R& out, std::size_t level) {
        if (!value_start()) {
            return false;
        }
        if (*p_ == '{') {
            return read_fields(out, level);
        }
        if (*p_ == '[') {
            return read_elements(out, level);
        }
        return unexpected_value(RecordInfo<R>::name);
    }

    // The object form: fields by name in any order, each exactly once.
    template <class R>
    bool read_fields(R& out, std::size_t level) {
        using Info = RecordInfo<R>;
        constexpr std::size_t count = Info::fields.size();
        constexpr unsigned all = (1u << count) - 1;
        unsigned seen = 0;
        const bool read = each_member([&](const Key& key) {
            const auto index = static_cast<std::size_t>(std::find(Info::fields.begin(), Info::fields.end(), key.text) -
                                                        Info::fields.begin());
            if (index == count) {
                return colon() && skip_value(level + 1);
            }
            const unsigned bit = 1u << index;
            if ((seen & bit) != 0) {
                return data_error(key.quote, fmt::format("duplicate field `{}`", Info::fields[index]));
            }
            seen |= bit;
            return colon() && read_field(out, index, level + 1);
        });
        if (!read) {
            return false;
        }
        if (seen != all) [[unlikely]] {
            for (std::size_t i = 0; i < count; ++i) {
                if ((seen & (1u << i)) == 0) {
                    return data_error(p_ - 1, fmt::format("missing field `{}`", Info::fields[i]));
                }
            }
        }
        return true;
    }

    // The positional form: exactly the fields' values in declaration order.
    template <class R>
    bool read_elements(R& out, std::size_t level) {
        using Info = RecordInfo<R>;
        constexpr std::size_t count = Info::fields.size();
        std::size_t seen = 0;
        const bool read = each_element([&] {
            // Elements beyond the fields are still checked, and counted for
            // the message.
            const bool element_read = seen < count ? read_field(out, seen, level + 1) : skip_value(level + 1);
            ++seen;
            return element_read;
        });
        if (!read) {
            return false;
        }
        if (seen != count) [[unlikely]] {
            return data_error(p_ - 1, fmt::format("invalid length {}, expected {}", seen, Info::with_elements));
        }
        return true;
    }

    bool read_field(ExchangeScheduleSnapshot& out, std::size_t index, std::size_t level) {
        switch (index) {
        case 0:
            return read_integer(out.schema_version);
        case 1:
            return read_integer(out.tile_count);
        default:
            return read_sequence(out.phases, state_.phases, [this, level](ExchangeScheduleProblem& problem) {
                return read_record(problem, level + 1);
            });
        }
    }

    bool read_field(ExchangeScheduleProblem& out, std::size_t index, std::size_t level) {
        if (index == 0) {
            return read_integer(out.phase);
        }
        return read_sequence(out.transfers, state_.transfers, [this, level](ExchangeScheduleTransfer& transfer) {
            return read_record(transfer, level + 1);
        });
    }

    bool read_field(ExchangeScheduleTransfer& out, std::size_t index, std::size_t level) {
        switch (index) {
        case 0:
            return read_integer(out.source);
        case 1:
            return read_sequence(out.source_addresses, state_.addresses,
                                 [this](std::uint32_t& address) { return read_integer(address); });
        case 2:
            return read_sequence(out.destinations, state_.destinations,
                                 [this, level](ExchangeScheduleDestination& destination) {
                                     return read_record(destination, level + 1);
                                 });
        case 3:
            return read_integer(out.words);
        default:
            return read_width(out.width, level);
        }
    }

    bool read_field(ExchangeScheduleDestination& out, std::size_t index, std::size_t) {
        return index == 0 ? read_integer(out.tile) : read_integer(out.address);
    }

    // ---- containers ----

    // Calls visit for every element of the array whose '[' is at p_, with
    // p_ at the element's first byte; visit reads the element, leaving p_
    // after it. Stops at the first failure.
    template <class Visit>
    bool each_element(Visit&& visit) {
        ++p_;
        skip_whitespace();
        if (*p_ == ']') {
            ++p_;
            return true;
        }
        place_ = Place::FirstElement;
        for (;;) {
            if (!visit()) {
                return false;
            }
            skip_whitespace();
            if (*p_ == ',') {
                ++p_;
                skip_whitespace();
                place_ = Place::LaterElement;
            } else if (*p_ == ']') {
                ++p_;
                return true;
            } else {
                return syntax_error(p_, p_ == end_ ? eof_list : expected_list_separator);
            }
        }
    }

    // Calls visit for every member of the object whose '{' is at p_, with
    // the member's key read and p_ right after it; visit reads the colon
    // (colon()) and the value, leaving p_ after it. Stops at the first
    // failure.
    template <class Visit>
    bool each_member(Visit&& visit) {
        ++p_;
        skip_whitespace();
        if (*p_ == '}') {
            ++p_;
            return true;
        }
        bool after_comma = false;
        for (;;) {
            if (*p_ != '"') {
                if (p_ == end_) {
                    return syntax_error(p_, eof_object);
                }
                return syntax_error(p_, *p_ == '}' && after_comma ? trailing_comma : key_not_a_string);
            }
            Key key{p_, {}};
            if (!read_string(&key.text) || !visit(key)) {
                return false;
            }
            skip_whitespace();
            if (*p_ == ',') {
                ++p_;
                skip_whitespace();
                after_comma = true;
            } else if (*p_ == '}') {
                ++p_;
                return true;
            } else {
                return syntax_error(p_, p_ == end_ ? eof_object : expected_object_separator);
            }
        }
    }

    // The colon after a key, and the whitespace around it.
    bool colon() {
        skip_whitespace();
        if (*p_ != ':') {
            return syntax_error(p_, p_ == end_ ? eof_object : expected_colon);
        }
        ++p_;
        skip_whitespace();
        place_ = Place::Member;
        return true;
    }

    // Whether a value starts at p_; fails as the grammar does where none
    // does. Every reading of a value starts here.
    bool value_start() {
        switch (*p_) {
        case '{':
        case '[':
        case '"':
        case 't':
        case 'f':
        case 'n':
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return true;
        default:
            break;
        }
        if (p_ == end_) {
            switch (place_) {
            case Place::Root:
                return syntax_error(p_, eof_value);
            case Place::Member:
                return syntax_error(p_, eof_object);
            default:
                return syntax_error(p_, eof_list);
            }
        }
        return syntax_error(p_, *p_ == ']' && place_ == Place::LaterElement ? trailing_comma : expected_value);
    }

    // ---- values ----

    template <class T>
    bool read_integer(T& out) {
        // The common case: at most ten digits without a leading zero,
        // followed by a delimiter, within range.
        const auto* p = reinterpret_cast<const unsigned char*>(p_);
        std::uint64_t number = 0;
        std::size_t length = 0;
        for (unsigned digit; length < 11 && (digit = p[length] - unsigned{'0'}) <= 9; ++length) {
            number = number * 10 + digit;
        }
        if (length != 0 && length <= 10 && delimiters[p[length]] && (length == 1 || p[0] != '0') &&
            number <= std::numeric_limits<T>::max()) [[likely]] {
            out = static_cast<T>(number);
            p_ += length;
            return true;
        }
        return read_integer_slowly(out);
    }

    template <class T>
    bool read_integer_slowly(T& out) {
        if (!value_start()) {
            return false;
        }
        const char* at = p_;
        if (*at == '-' || (*at >= '0' && *at <= '9')) {
            const json_syntax::NumberToken number = scan_number(at, end_);
            if (!number.valid) {
                return number_error(number);
            }
            if (number.integer) {
                const std::string_view text(at, static_cast<std::size_t>(number.stop - at));
                std::uint64_t parsed = 0;
                bool fits = !number.negative;
                for (const char c : text) {
                    if (!fits || parsed > std::numeric_limits<T>::max()) {
                        fits = false;
                        break;
                    }
                    parsed = parsed * 10 + static_cast<unsigned>(c - '0');
                }
                if (fits && parsed <= std::numeric_limits<T>::max()) {
                    out = static_cast<T>(parsed);
                    p_ = number.stop;
                    return true;
                }
                // Negative numbers, -0 included, are out of range too.
                return data_error(at, fmt::format("invalid value: integer `{}`, expected {}", text, integer_name<T>()));
            }
        }
        return unexpected_value(integer_name<T>());
    }

    // Reads the elements into `scratch` (whose capacity is kept from one
    // sequence to the next) and moves them into `out`, so that `out` is
    // allocated once with its exact size. A long sequence takes the scratch
    // vector itself instead: the copy would double its memory at the peak,
    // while the unused capacity it keeps is at most its size. No sequence
    // contains a sequence of its own type, so one scratch vector per element
    // type suffices.
    template <class T, class ReadElement>
    bool read_sequence(std::vector<T>& out, std::vector<T>& scratch, ReadElement read_element) {
        if (!value_start()) {
            return false;
        }
        if (*p_ != '[') {
            return unexpected_value(sequence_expectation);
        }
        const bool read = each_element([&] { return read_element(scratch.emplace_back()); });
        if (!read) {
            return false;
        }
        if (scratch.size() * sizeof(T) >= long_sequence_bytes) {
            out = std::move(scratch);
            scratch = std::vector<T>();
        } else {
            out.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
            scratch.clear();
        }
        return true;
    }

    bool read_width(ExchangeItemWidth& out, std::size_t level) {
        if (!value_start()) {
            return false;
        }
        const char* at = p_;
        if (*at == '"') {
            std::string_view name;
            return read_string(&name) && width_variant(name, at, out);
        }
        if (*at == '{') {
            return read_width_object(out, level);
        }
        return unexpected_value(width_expectation);
    }

    bool width_variant(std::string_view name, const char* at, ExchangeItemWidth& out) {
        if (name == "Word32") {
            out = ExchangeItemWidth::Word32;
            return true;
        }
        if (name == "Paired64") {
            out = ExchangeItemWidth::Paired64;
            return true;
        }
        return data_error(at, fmt::format("unknown variant `{}`, expected `Word32` or `Paired64`", name));
    }

    // {"Word32": null} or {"Paired64": null}.
    bool read_width_object(ExchangeItemWidth& out, std::size_t level) {
        std::size_t keys = 0;
        const bool read = each_member([&](const Key& key) {
            if (keys++ != 0) {
                return colon() && skip_value(level + 1);
            }
            if (!width_variant(key.text, key.quote, out) || !colon() || !value_start()) {
                return false;
            }
            if (scan_literal(p_, end_, "null")) {
                p_ += 4;
                return true;
            }
            return unexpected_value(width_value_expectation);
        });
        if (!read) {
            return false;
        }
        if (keys != 1) {
            return data_error(p_ - 1, fmt::format("invalid length {}, expected {}", keys, width_object_expectation));
        }
        return true;
    }

    // Checks a value nobody asked for, completely.
    bool skip_value(std::size_t level) {
        if (!value_start()) {
            return false;
        }
        switch (*p_) {
        case '[':
            if (level > max_snapshot_nesting) {
                return nesting_error(p_);
            }
            return each_element([&] { return skip_value(level + 1); });
        case '{':
            if (level > max_snapshot_nesting) {
                return nesting_error(p_);
            }
            return each_member([&](const Key&) { return colon() && skip_value(level + 1); });
        case '"':
            return read_string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default: {
            const json_syntax::NumberToken number = scan_number(p_, end_);
            if (!number.valid) {
                return number_error(number);
            }
            p_ = number.stop;
            return true;
        }
        }
    }

    // Fails for the value at p_, which is not what `expectation` names,
    // describing what was found; integers have been dealt with by the
    // caller when they are expected. A value that is not valid JSON is a
    // syntax error instead.
    bool unexpected_value(std::string_view expectation) {
        const char* at = p_;
        std::string found;
        switch (*at) {
        case '{':
            found = "map";
            break;
        case '[':
            found = "sequence";
            break;
        case '"': {
            std::string_view text;
            if (!read_string(&text)) {
                return false;
            }
            found = "string " + quoted(text);
            break;
        }
        case 't':
        case 'f':
            if (!literal(*at == 't' ? "true" : "false")) {
                return false;
            }
            found = *at == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case 'n':
            if (!literal("null")) {
                return false;
            }
            found = "null";
            break;
        default: {
            const json_syntax::NumberToken number = scan_number(at, end_);
            if (!number.valid) {
                return number_error(number);
            }
            const std::string_view text(at, static_cast<std::size_t>(number.stop - at));
            found = fmt::format("{} `{}`", number.integer ? "integer" : "floating point", text);
        }
        }
        return data_error(at, fmt::format("invalid type: {}, expected {}", found, expectation));
    }

    // The literal `word` at p_, whose first byte matches; p_ ends after it.
    bool literal(std::string_view word) {
        if (scan_literal(p_, end_, word)) [[likely]] {
            p_ += word.size();
            return true;
        }
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (p_ + i == end_) {
                return syntax_error(end_, eof_value);
            }
            if (p_[i] != word[i]) {
                return syntax_error(p_ + i, invalid_literal);
            }
        }
        return syntax_error(p_ + word.size(), invalid_literal);  // not followed by a delimiter
    }

    bool number_error(const json_syntax::NumberToken& number) {
        return syntax_error(number.stop, number.stop == end_ ? eof_value : invalid_number);
    }

    // ---- strings ----

    // Reads the string whose opening quote is at p_, checking its bytes and
    // escapes; p_ ends after the closing quote. With `text`, it receives the
    // unescaped content: a view of the document when the string has no
    // escapes and only ASCII, else of the reader's unescaped text, valid
    // until the next string is read.
    bool read_string(std::string_view* text) {
        const char* start = ++p_;
        while (plain_string_bytes[static_cast<unsigned char>(*p_)]) {
            ++p_;
        }
        if (*p_ == '"') [[likely]] {
            if (text != nullptr) {
                *text = std::string_view(start, static_cast<std::size_t>(p_ - start));
            }
            ++p_;
            return true;
        }
        std::string* out = nullptr;
        if (text != nullptr) {
            out = &state_.unescaped;
            out->assign(start, p_);
        }
        const std::string_view document(begin_, static_cast<std::size_t>(end_ - begin_));
        for (;;) {
            const auto byte = static_cast<unsigned char>(*p_);
            if (p_ == end_) {
                return syntax_error(end_, eof_string);
            }
            if (byte == '"') {
                ++p_;
                if (out != nullptr) {
                    *text = *out;
                }
                return true;
            }
            if (byte == '\\') {
                if (!unescape(out)) {
                    return false;
                }
                continue;
            }
            if (byte < 0x20) {
                return syntax_error(p_, control_character);
            }
            std::size_t length = 1;
            if (byte >= 0x80) {
                const runtime::Utf8Step step = runtime::utf8_step(document, static_cast<std::size_t>(p_ - begin_));
                if (!step.valid) {
                    return syntax_error(p_, invalid_utf8);
                }
                length = step.length;
            }
            if (out != nullptr) {
                out->append(p_, length);
            }
            p_ += length;
        }
    }

    // The four hex digits of the "\u" escape at `escape`: the value, -1 when
    // they are not hex digits or -2 when the document ends first.
    long unicode_escape(const char* escape) const {
        long value = 0;
        for (int i = 2; i < 6; ++i) {
            if (escape + i >= end_) {
                return -2;
            }
            const int digit = hex_value(escape[i]);
            if (digit < 0) {
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    // The escape sequence at p_ (its backslash); p_ ends after it, and its
    // character is appended to `out` when there is one.
    bool unescape(std::string* out) {
        const char* backslash = p_;
        if (p_ + 1 == end_) {
            return syntax_error(end_, eof_string);
        }
        char simple = 0;
        switch (p_[1]) {
        case '"':
        case '\\':
        case '/':
            simple = p_[1];
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u':
            break;
        default:
            return syntax_error(backslash, invalid_escape);
        }
        if (simple != 0) {
            if (out != nullptr) {
                *out += simple;
            }
            p_ += 2;
            return true;
        }
        const long first = unicode_escape(backslash);
        if (first < 0) {
            return first == -2 ? syntax_error(end_, eof_string) : syntax_error(backslash, invalid_escape);
        }
        p_ += 6;
        if (first >= 0xDC00 && first <= 0xDFFF) {
            return syntax_error(backslash, invalid_code_point);  // a low surrogate on its own
        }
        auto code_point = static_cast<std::uint32_t>(first);
        if (first >= 0xD800 && first <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low surrogate.
            if (end_ - p_ < 2) {
                return p_ == end_ || p_[0] == '\\' ? syntax_error(end_, eof_string)
                                                   : syntax_error(backslash, invalid_code_point);
            }
            if (p_[0] != '\\' || p_[1] != 'u') {
                return syntax_error(backslash, invalid_code_point);
            }
            const long second = unicode_escape(p_);
            if (second < 0) {
                return second == -2 ? syntax_error(end_, eof_string) : syntax_error(p_, invalid_escape);
            }
            if (second < 0xDC00 || second > 0xDFFF) {
                return syntax_error(backslash, invalid_code_point);
            }
            p_ += 6;
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
        }
        if (out != nullptr) {
            append_utf8(*out, code_point);
        }
        return true;
    }

    void skip_whitespace() {
        while (is_whitespace(static_cast<unsigned char>(*p_))) {
            ++p_;
        }
    }

    // ---- failures ----

    bool data_error(const char* at, std::string message) {
        failure_ = Failure{SnapshotReadErrorKind::Data, {}, std::move(message), offset(at)};
        return false;
    }

    bool limit_error(const char* at, std::string_view message) {
        failure_ = Failure{SnapshotReadErrorKind::Limit, message, {}, offset(at)};
        return false;
    }

    bool nesting_error(const char* at) {
        failure_ = Failure{SnapshotReadErrorKind::Limit,
                           {},
                           fmt::format("nesting deeper than {} arrays and objects", max_snapshot_nesting),
                           offset(at)};
        return false;
    }

    bool syntax_error(const char* at, std::string_view message) {
        failure_ = Failure{SnapshotReadErrorKind::Syntax, message, {}, offset(at)};
        return false;
    }

    std::size_t offset(const char* at) const { return static_cast<std::size_t>(std::min(at, end_) - begin_); }

    SnapshotReadError finish() {
        Failure failure = std::move(failure_);
        const std::string_view before(begin_, failure.offset);
        const std::size_t newline = before.rfind('\n');
        const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
        const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        std::string message = failure.message.empty() ? std::move(failure.detail) : std::string(failure.message);
        return SnapshotReadError{std::move(message), lines + 1, failure.offset - line_start + 1, failure.kind};
    }

    ReaderState& state_;
    const char* begin_ = nullptr;
    const char* end_ = nullptr;  // followed by the buffer's zeroed padding
    const char* p_ = nullptr;
    Place place_ = Place::Root;  // where the value at p_ stands
    Failure failure_;
};

}  // namespace

std::string SnapshotReadError::render() const {
    if (line == 0) {
        return message;
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

struct SnapshotReader::State : ReaderState {};

SnapshotReader::SnapshotReader() : state_(std::make_unique<State>()) {}
SnapshotReader::~SnapshotReader() = default;
SnapshotReader::SnapshotReader(SnapshotReader&&) noexcept = default;
SnapshotReader& SnapshotReader::operator=(SnapshotReader&&) noexcept = default;

tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> SnapshotReader::read(const SnapshotBytes& bytes) {
    if (!state_) {
        state_ = std::make_unique<State>();  // moved from
    }
    auto result = Reader(*state_, bytes).run();
    // A failed read may leave elements behind.
    state_->clear();
    return result;
}

tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> SnapshotReader::read(std::string_view text) {
    return read(SnapshotBytes(text));
}

tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(const SnapshotBytes& bytes) {
    return SnapshotReader().read(bytes);
}

tl::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::string_view text) {
    return read_snapshot(SnapshotBytes(text));
}

}  // namespace vorn::codegen

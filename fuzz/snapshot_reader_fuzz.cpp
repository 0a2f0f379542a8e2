// libFuzzer target for the snapshot reader.
//
// Besides running the reader under the sanitizers, it holds the reader to an
// oracle that shares no code with it: simdjson's DOM parser, which validates
// the whole document, and snapshot_from_dom, which maps the parsed value onto
// a snapshot by the format's rules.
// - a document the reader accepts is valid JSON, and the DOM mapping reads
//   the same snapshot from it;
// - valid JSON is read as the DOM mapping reads it: the same snapshot, or a
//   data error when it maps onto none; nested deeper than the reader's limit,
//   a limit error (or a data error met first);
// - invalid JSON is refused: with a syntax error, or with a data or limit
//   error met before the first syntax error (the secondary checks below hold
//   the reader to that).
// Secondary checks, against the package's own syntax checker (json_syntax),
// which shares its token scanners with the reader and so cannot decide
// acceptance, but knows where the first syntax error is:
// - the checker and simdjson agree on which documents are valid JSON;
// - a syntax error is the checker's first one, with its message at its
//   position;
// - a data or limit error lies no later than the first syntax error, and a
//   nesting error at the first bracket beyond the limit.
// And: every error has a position inside the document; an accepted snapshot,
// written back in the object and in the positional form, reads as the same
// snapshot.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <simdjson.h>

#include "vorn/codegen/exchange/detail/json_syntax.hpp"
#include "vorn/codegen/exchange/snapshot_reader.hpp"
#include "vorn/testing/snapshot_dom.hpp"

namespace {

using namespace vorn::codegen;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz-snapshot-reader: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

std::string write_snapshot(const ExchangeScheduleSnapshot& snapshot, bool positional) {
    std::string out;
    auto sink = std::back_inserter(out);
    const auto width = [](ExchangeItemWidth w) { return w == ExchangeItemWidth::Paired64 ? "Paired64" : "Word32"; };
    if (positional) {
        fmt::format_to(sink, "[{},{},[", snapshot.schema_version, snapshot.tile_count);
    } else {
        fmt::format_to(sink, R"({{"schema_version":{},"tile_count":{},"phases":[)", snapshot.schema_version,
                       snapshot.tile_count);
    }
    for (std::size_t p = 0; p < snapshot.phases.size(); ++p) {
        const ExchangeScheduleProblem& problem = snapshot.phases[p];
        out += p ? "," : "";
        fmt::format_to(sink, fmt::runtime(positional ? "[{},[" : R"({{"phase":{},"transfers":[)"), problem.phase);
        for (std::size_t t = 0; t < problem.transfers.size(); ++t) {
            const ExchangeScheduleTransfer& transfer = problem.transfers[t];
            out += t ? "," : "";
            fmt::format_to(
                sink,
                fmt::runtime(positional ? "[{},[{}],[" : R"({{"source":{},"source_addresses":[{}],"destinations":[)"),
                transfer.source, fmt::join(transfer.source_addresses, ","));
            for (std::size_t d = 0; d < transfer.destinations.size(); ++d) {
                out += d ? "," : "";
                fmt::format_to(sink, fmt::runtime(positional ? "[{},{}]" : R"({{"tile":{},"address":{}}})"),
                               transfer.destinations[d].tile, transfer.destinations[d].address);
            }
            fmt::format_to(sink, fmt::runtime(positional ? R"(],{},"{}"])" : R"(],"words":{},"width":"{}"}})"),
                           transfer.words, width(transfer.width));
        }
        out += positional ? "]]" : "]}";
    }
    out += positional ? "]]" : "]}";
    return out;
}

// Byte offset of a 1-based line and column.
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) {
        start = text.find('\n', start);
        if (start == std::string_view::npos) {
            fail("error line beyond the document");
        }
        ++start;
    }
    return start + column - 1;
}

// ---- the oracle's own view of the text ----

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `token` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t first = i;
        while (i < token.size() && is_digit(token[i])) {
            ++i;
        }
        return i - first;
    };
    if (i < token.size() && token[i] == '-') {
        ++i;
    }
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == token.size();
}

// `text` with every string, its quotes included, blanked out: what is left
// are the structural characters, literals and numbers, where they were. A
// string runs from a quote to the next quote that no backslash escapes.
std::string without_strings(std::string_view text) {
    std::string out(text);
    bool in_string = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!in_string && out[i] != '"') {
            continue;
        }
        if (in_string && out[i] == '\\' && i + 1 < out.size()) {
            out[i++] = ' ';
        } else if (out[i] == '"') {
            in_string = !in_string;
        }
        out[i] = ' ';
    }
    return out;
}

// Calls visit(begin, length) for every maximal run of number bytes outside
// strings (the runs that can be number tokens), front to back.
template <class Visit>
void each_number_run(std::string_view text, Visit visit) {
    const auto number_byte = [](char c) {
        return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    const std::string plain = without_strings(text);
    for (std::size_t i = 0; i < plain.size();) {
        if (!number_byte(plain[i])) {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        while (i < plain.size() && number_byte(plain[i])) {
            ++i;
        }
        visit(begin, i - begin);
    }
}

// A number token of the same kind as `token` that simdjson holds: for the
// reader, and for the DOM mapping, it is the same kind of value: an integer
// out of every field's range, a negative integer, or a fraction.
std::string_view stand_in(std::string_view token) {
    if (token.find_first_of(".eE") != std::string_view::npos) {
        return "0.5";
    }
    return token[0] == '-' ? "-1" : "4294967296";
}

// `text` with the valid number tokens that `replace` picks swapped for their
// stand-ins. A valid token for a valid token of the same kind: the JSON
// validity of the text and what it maps onto stay the same.
template <class Replace>
std::string with_stand_ins(std::string_view text, Replace replace) {
    std::string out;
    std::size_t copied = 0;
    each_number_run(text, [&](std::size_t begin, std::size_t length) {
        const std::string_view token = text.substr(begin, length);
        if (is_json_number(token) && replace(token)) {
            out.append(text.substr(copied, begin - copied));
            out.append(stand_in(token));
            copied = begin + length;
        }
    });
    out.append(text.substr(copied));
    return out;
}

// How deep arrays and objects nest in `text`, valid JSON or the start of it:
// the deepest and the nesting at its end.
struct Nesting {
    std::size_t deepest = 0;
    std::size_t at_end = 0;
};

Nesting nesting_of(std::string_view text) {
    Nesting nesting;
    for (const char c : without_strings(text)) {
        if (c == '[' || c == '{') {
            nesting.deepest = std::max(nesting.deepest, ++nesting.at_end);
        } else if (c == ']' || c == '}') {
            --nesting.at_end;
        }
    }
    return nesting;
}

struct JsonVerdict {
    bool valid = false;
    std::optional<ExchangeScheduleSnapshot> snapshot;  // what a valid document maps onto
};

// Whether `text` is valid JSON, by simdjson's DOM parser, and what it maps
// onto. simdjson reads the JSON grammar, with three differences handled here:
// - it refuses numbers it cannot hold (integers beyond 64 bits, doubles
//   beyond their range, such as 1e999), which are valid JSON: when it refuses
//   a number, every valid number token it refuses on its own is replaced by
//   a stand-in of the same kind, and the text parsed again;
// - it stores `-0` as the integer 0, so the mapping would take it for 0,
//   where the format counts it as negative: `-0` tokens are replaced by `-1`
//   before parsing;
// - it refuses nesting beyond a depth set when its buffers are allocated
//   (1024 by default): the limit is set to the text's length, beyond any
//   depth the text can reach.
// It needs its input padded; padded_string copies it.
JsonVerdict judge_with_simdjson(std::string_view text) {
    simdjson::dom::parser parser;
    const std::size_t capacity = std::max<std::size_t>(text.size(), 64);
    if (parser.allocate(capacity, capacity) != simdjson::SUCCESS) {
        fail("simdjson could not allocate its buffers");
    }
    std::string comparable = with_stand_ins(text, [](std::string_view token) { return token == "-0"; });
    simdjson::dom::element root;
    simdjson::error_code error = parser.parse(simdjson::padded_string(comparable)).get(root);
    if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) {
        simdjson::dom::parser token_parser;
        comparable = with_stand_ins(comparable, [&token_parser](std::string_view token) {
            simdjson::dom::element number;
            return token_parser.parse(simdjson::padded_string(token)).get(number) != simdjson::SUCCESS;
        });
        error = parser.parse(simdjson::padded_string(comparable)).get(root);
    }
    switch (error) {
    case simdjson::SUCCESS:
        return {true, vorn::testing::snapshot_from_dom(root)};
    case simdjson::TAPE_ERROR:
    case simdjson::STRING_ERROR:
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    case simdjson::NUMBER_ERROR:
    case simdjson::UTF8_ERROR:
    case simdjson::EMPTY:
    case simdjson::UNESCAPED_CHARS:
    case simdjson::UNCLOSED_STRING:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::TRAILING_CONTENT:
        return {false, std::nullopt};
    default:
        fail("simdjson could not judge the document:", simdjson::error_message(error));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = read_snapshot(text);
    const JsonVerdict json = judge_with_simdjson(text);
    const auto syntax = json_syntax::find_json_syntax_error(text);
    if (syntax.has_value() == json.valid) {
        fail(json.valid ? "the syntax checker refuses valid JSON:" : "the syntax checker accepts invalid JSON",
             syntax ? syntax->message : "");
    }
    const bool too_deep = json.valid && nesting_of(text).deepest > max_snapshot_nesting;

    if (result) {
        if (!json.valid) {
            fail("accepted invalid JSON");
        }
        if (too_deep) {
            fail("accepted JSON nested beyond the limit");
        }
        if (!json.snapshot || !(*json.snapshot == *result)) {
            fail(json.snapshot ? "the DOM mapping reads another snapshot" : "the DOM mapping reads no snapshot");
        }
        for (const bool positional : {false, true}) {
            const auto again = read_snapshot(write_snapshot(*result, positional));
            if (!again) {
                fail("could not read a written snapshot:", again.error().render());
            }
            if (!(*again == *result)) {
                fail("a written snapshot reads differently");
            }
        }
        return 0;
    }

    const SnapshotReadError& error = result.error();
    if (error.line == 0 || error.column == 0) {
        fail("error without a position:", error.render());
    }
    const std::size_t at = offset_of(text, error.line, error.column);
    if (at > size) {
        fail("error position beyond the document:", error.render());
    }
    switch (error.kind) {
    case SnapshotReadErrorKind::Syntax:
        if (json.valid) {
            fail("syntax error for valid JSON:", error.render());
        }
        if (at != syntax->offset || error.message != syntax->message) {
            fail("not the first syntax error:", error.render() + " / " + syntax->message);
        }
        break;
    case SnapshotReadErrorKind::Data:
        if (syntax && at > syntax->offset) {
            fail("an earlier syntax error went unnoticed:", error.render());
        }
        break;
    case SnapshotReadErrorKind::Limit:
        // No document here is large enough for the other limits.
        if (error.message != fmt::format("nesting deeper than {} arrays and objects", max_snapshot_nesting)) {
            fail("a limit other than nesting:", error.render());
        }
        if (syntax && at > syntax->offset) {
            fail("an earlier syntax error went unnoticed:", error.render());
        }
        if (at == size || (text[at] != '[' && text[at] != '{') ||
            nesting_of(text.substr(0, at)).at_end != max_snapshot_nesting) {
            fail("nesting error not at the first bracket beyond the limit:", error.render());
        }
        break;
    case SnapshotReadErrorKind::Io:
        fail("I/O error from reading bytes in memory");
    }
    // Valid JSON that maps onto a snapshot is refused only for its nesting.
    if (json.snapshot && !(too_deep && error.kind == SnapshotReadErrorKind::Limit)) {
        fail("refused JSON that maps onto a snapshot:", error.render());
    }
    return 0;
}

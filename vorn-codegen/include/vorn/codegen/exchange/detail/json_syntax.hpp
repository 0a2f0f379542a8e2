#pragma once
// Strict JSON syntax rules (RFC 8259, UTF-8 input) of snapshot documents.
//
// - scan_number and scan_literal check one scalar token exactly as the
//   grammar does; the snapshot reader reads its numbers and literals with
//   them;
// - find_json_syntax_error is a small checker with its own walk over the
//   whole text (it shares only those two scanners with the reader) that
//   reports the first syntax error with its byte offset. The reader words
//   its syntax errors as the checker does, and the tests and the fuzz target
//   hold the reader to it: the reader reports a syntax error exactly where
//   the checker finds the first one, unless it stopped earlier at a data
//   error.
//
// A detail of the snapshot reader, not an interface of the scheduler. It is
// a public header (under detail/) because the reader's fuzz target, which is
// built outside this package, checks error positions with the checker.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::codegen::json_syntax {

// Bytes that may end a number or a literal: JSON whitespace and the
// structural characters. Not a quote: a scalar glued to a string (`3"x"`)
// is one malformed token, reported at the quote as an invalid number or
// literal.
constexpr bool is_token_delimiter(unsigned char byte) {
    switch (byte) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
        return true;
    default:
        return false;
    }
}

constexpr bool is_whitespace(unsigned char byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

// The value of a hexadecimal digit of a "\u" escape, -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

struct NumberToken {
    bool valid = false;     // the grammar matched and a delimiter (or the end) follows
    bool negative = false;  // starts with '-'
    bool integer = false;   // no fraction and no exponent
    // End of the number when valid; otherwise the first offending byte
    // (`end` when the input stops inside the number).
    const char* stop = nullptr;
};

// Scans the number starting at `p` (a '-' or a digit), reading no further
// than `end`.
NumberToken scan_number(const char* p, const char* end);

// True when `p` starts exactly the literal `word` ("true", "false" or "null")
// followed by a delimiter or the end.
bool scan_literal(const char* p, const char* end, std::string_view word);

struct SyntaxError {
    std::string message;
    std::size_t offset = 0;  // byte offset of the offending byte (the text's size at a premature end)
};

// The first syntax error of `text` as one JSON document with surrounding
// whitespace, or nothing when the text is valid JSON.
std::optional<SyntaxError> find_json_syntax_error(std::string_view text);

}  // namespace vorn::codegen::json_syntax

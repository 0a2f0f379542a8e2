#pragma once
// JSON string literals, escaped exactly as the JSON log lines escape their
// values: the result is always valid UTF-8 and valid JSON, whatever bytes go
// in (quote and backslash escaped, control characters as \u00XX, every
// ill-formed UTF-8 sequence replaced by U+FFFD). Shared by the log format and
// the command's JSON report.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn::runtime {

// Appends `text` in double quotes, escaped.
void append_json_string(std::string& out, std::string_view text);
void append_json_string(fmt::memory_buffer& out, std::string_view text);

}  // namespace vorn::runtime

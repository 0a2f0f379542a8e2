#pragma once
// JSON string literals, shared by the JSON log lines and the tools that
// write JSON documents, so that every JSON text the project writes escapes
// strings the same way.

#include <string>
#include <string_view>

namespace vorn::runtime {

// Appends `text` as a JSON string: in double quotes, '"' and '\' escaped by
// a backslash, other control characters as \u00XX, every maximal ill-formed
// UTF-8 sequence replaced by U+FFFD. The result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vorn::runtime

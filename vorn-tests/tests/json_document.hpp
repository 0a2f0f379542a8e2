#pragma once
// Reading a JSON report back in the tests: simdjson's DOM parser validates
// the whole document (structure, numbers, strings, UTF-8), so a document it
// takes is strict JSON. A parse error fails the test that reads it.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

namespace vorn::driver::testing {

class ParsedJson {
public:
    explicit ParsedJson(const std::string& text) : text_(text) {
        const auto error = parser_.parse(text_).get(root_);
        valid_ = error == simdjson::SUCCESS;
        EXPECT_TRUE(valid_) << simdjson::error_message(error) << "\n" << text;
    }
    ParsedJson(const ParsedJson&) = delete;
    ParsedJson& operator=(const ParsedJson&) = delete;

    bool valid() const { return valid_; }
    simdjson::dom::element root() const { return root_; }

private:
    simdjson::padded_string text_;
    simdjson::dom::parser parser_;
    simdjson::dom::element root_;
    bool valid_ = false;
};

// The keys of an object in document order.
inline std::vector<std::string> keys_of(simdjson::dom::object object) {
    std::vector<std::string> keys;
    for (const auto field : object) {
        keys.emplace_back(field.key);
    }
    return keys;
}

inline std::string text(simdjson::dom::element element) { return std::string(std::string_view(element)); }

}  // namespace vorn::driver::testing

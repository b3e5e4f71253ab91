#pragma once
// Building JSON results as text. Command results travel to the page as JSON text, so a
// result is kept serialised from the start instead of going through a tree.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// One serialised JSON value (compact, no white space between tokens).
struct Json {
    std::string text;
};

Json json_null();
Json json_bool(bool value);
Json json_uint(std::uint64_t value);
Json json_string(std::string_view utf8);

// Appends `utf8` as a JSON string literal: quotes, backslash escapes for '"', '\\' and
// control characters; everything else copied byte for byte.
void append_json_string(std::string& out, std::string_view utf8);

// Writes one object with its members in the order they are added.
class JsonObjectWriter {
public:
    JsonObjectWriter& add_string(std::string_view key, std::string_view value);
    JsonObjectWriter& add_bool(std::string_view key, bool value);
    JsonObjectWriter& add_uint(std::string_view key, std::uint64_t value);
    // `json` must already be one serialised JSON value.
    JsonObjectWriter& add_raw(std::string_view key, std::string_view json);
    Json finish();

private:
    void key(std::string_view key);
    std::string text_ = "{";
};

} // namespace quorvel

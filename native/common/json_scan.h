#pragma once
// A strict RFC 8259 scanner for readers that need only the root object's members: the whole
// text is validated (UTF-8, grammar, nesting limit) and the root members come back as raw
// tokens, to be decoded by the helpers below as each reader needs.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct JsonScanOptions {
    // Arrays and objects deeper than this are refused (the root object is level 1).
    std::size_t max_depth = 127;
    // Refuse what a reader of values cannot represent: "\u" escapes that leave a UTF-16
    // surrogate unpaired (so every string decodes to valid UTF-8), and numbers beyond the
    // range of a double (too small ones read as zero).
    bool representable = false;
    // Decode root member string values that hold escapes while scanning them, into
    // `JsonMember::decoded_value`: one pass over long texts instead of two.
    bool decode_root_strings = false;
};

// One member of the root object, both tokens as written in the text.
struct JsonMember {
    std::string_view key;       // quotes included
    std::string_view value;     // a whole value: string with quotes, number, literal, array, object
    bool key_escaped = false;   // the key holds a backslash escape
    bool value_escaped = false; // the value is a string holding a backslash escape
    std::string decoded_value;  // see `decode_root_strings`; the receiver may move it out
};

struct JsonScan {
    bool root_is_object = false;
};

// Validates `text`; nullopt when it is not JSON by `options`. `on_member`, when given, sees each
// root object member in order (repeated keys included) as it is scanned, also when the text
// turns out invalid further on.
std::optional<JsonScan> json_scan(std::string_view text, const JsonScanOptions &options,
                                  const std::function<void(JsonMember &)> &on_member = {});

// Walking a value token that a scan has already validated, without validating it again. Each
// stops as soon as its callback answers false, and then answers false itself.

// Each element token of a valid array token, in order.
bool json_array_each(std::string_view array,
                     const std::function<bool(std::string_view element)> &on_element);

// Each member of a valid object token, in order (repeated keys included); `decoded_value` stays
// empty.
bool json_object_each(std::string_view object, const std::function<bool(JsonMember &)> &on_member);

enum class JsonKind { null, boolean, number, string, array, object };

// The kind of a valid value token, from its first byte.
JsonKind json_kind(std::string_view token);

// Appends the text of a valid string token (quotes included) to `out`. An unpaired surrogate
// escape, which a scan without `representable` lets through, becomes its three-byte form.
void json_decode_string(std::string_view token, std::string &out);

// A valid number token as JSON readers take it: integers that fit 64 bits exactly ("-0" is
// floating point), others as the nearest double; nullopt beyond the double range.
struct JsonNumber {
    enum class Kind { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_integer = 0;
    std::int64_t negative_integer = 0;
    double floating = 0;
};
std::optional<JsonNumber> json_number(std::string_view token);

} // namespace quorvel

#pragma once
// Strict JSON reading for the Drive service (one value, UTF-8 checked, 127 levels at most).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace quorvel {

inline constexpr std::size_t drive_json_max_depth = 127;

// A parser limited to drive_json_max_depth levels.
simdjson::dom::parser drive_json_parser();

// Parses `text` as exactly one JSON value with only white space around it. Copies the text
// when it lacks simdjson's padding; the result lives as long as `parser`'s next parse.
simdjson::simdjson_result<simdjson::dom::element> drive_json_parse(simdjson::dom::parser &parser,
                                                                   std::string_view text);

// The same without a copy when `text` has the padding in its spare capacity.
simdjson::simdjson_result<simdjson::dom::element> drive_json_parse(simdjson::dom::parser &parser,
                                                                   const std::string &text);

// `text` parsed as one JSON object; nullopt when it is not JSON or not an object. The object
// lives as long as `parser`'s next parse.
std::optional<simdjson::dom::object> drive_json_parse_object(simdjson::dom::parser &parser,
                                                             std::string_view text);

// True when a member name occurs twice in `object` (not looking deeper).
bool json_object_has_duplicate(simdjson::dom::object object);

// The value of the last member named `key`: with repeated names the last one counts, as
// when the value was rebuilt as a map.
std::optional<simdjson::dom::element> json_member_last(simdjson::dom::object object,
                                                       std::string_view key);

} // namespace quorvel

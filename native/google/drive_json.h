#pragma once
// Strict JSON reading for the Drive service (one value, UTF-8 checked, 127 levels at most).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_scan.h"

namespace quorvel {

inline constexpr std::size_t drive_json_max_depth = 127;

enum class DriveJsonValues {
    // Every text decodes to valid UTF-8 and every number fits a double: for values read here.
    representable,
    // Anything the JSON grammar allows: for texts handed on unread.
    any,
};

// Reads `text` as exactly one JSON value with only white space around it; nullopt when it is
// not. `on_member`, when given, sees each member of a root object as it is scanned, repeated
// names included, also when the text turns out invalid further on.
std::optional<JsonScan> drive_json_scan(std::string_view text, DriveJsonValues values,
                                        const std::function<void(JsonMember &)> &on_member = {});

// A member's name as text; `scratch` holds it when the name is written with escapes.
std::string_view json_member_name(const JsonMember &member, std::string &scratch);

// Whether a valid token is a string whose text is `text`, byte for byte.
bool json_token_text_is(std::string_view token, std::string_view text);

} // namespace quorvel

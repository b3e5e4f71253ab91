#pragma once
// The compact form with members in byte order, written from simdjson's document: the
// reference the program's one-pass canonical writer is checked against.

#include <string>
#include <string_view>

#include <simdjson.h>

namespace quorvel {

// Appends `value` compactly, the members of every object in byte order of their names (a
// repeated name keeps its last value). Whole floating-point numbers keep a ".0".
void append_canonical_json(std::string &out, simdjson::dom::element value);

// The same for an object, with the member `key` set to the text `value` (replacing any
// member of that name, whatever its type).
void append_canonical_object_with(std::string &out, simdjson::dom::object object,
                                  std::string_view key, std::string_view value);

} // namespace quorvel

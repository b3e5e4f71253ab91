#pragma once
// The compact canonical form of a JSON text, written in one pass that also checks it.

#include <functional>
#include <string>
#include <string_view>

#include "common/json_scan.h"

namespace quorvel {

// Appends `text`, checked as by json_scan with `representable` set, compactly to `out`: the
// members of every object in byte order of their names (a repeated name keeps its last value),
// strings with only '"', '\\' and control characters escaped, integers that fit 64 bits as
// written ("-0" as 0), other numbers (longer integers included) as the shortest text of the
// nearest double with a ".0" when whole. When `set_key` is not empty and the root is an object,
// its member `set_key` becomes the string `set_value`. `on_member` sees each root object member
// as in json_scan. False, `out` unchanged, when `text` is not JSON by `options`, or when it
// and the set member come to more than 1 GiB.
bool json_write_canonical(std::string_view text, const JsonScanOptions &options, std::string &out,
                          const std::function<void(JsonMember &)> &on_member = {},
                          std::string_view set_key = {}, std::string_view set_value = {});

} // namespace quorvel

#include "google/drive_json.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/huge_pages.h"

namespace quorvel {

using simdjson::dom::element;
using simdjson::dom::object;

simdjson::dom::parser drive_json_parser() {
    return simdjson::dom::parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
}

namespace {

// Large documents get their parse buffers sized up front, with huge pages: they are filled
// once, front to back, and page faults would otherwise cost more than the parse.
bool prepare_parser(simdjson::dom::parser &parser, std::size_t size) {
    constexpr std::size_t large = 8 << 20;
    if (size >= large && parser.capacity() < size) {
        if (parser.allocate(size, drive_json_max_depth) != simdjson::SUCCESS) {
            return false;
        }
        advise_huge_pages(parser.doc.tape.get(), 8 * (size + 3));
        advise_huge_pages(parser.doc.string_buf.get(), 5 * size / 3);
    }
    if (parser.max_depth() != drive_json_max_depth) {
        return parser.allocate(parser.capacity(), drive_json_max_depth) == simdjson::SUCCESS;
    }
    return true;
}

} // namespace


simdjson::simdjson_result<element> drive_json_parse(simdjson::dom::parser &parser,
                                                    std::string_view text) {
    if (!prepare_parser(parser, text.size())) {
        return simdjson::MEMALLOC;
    }
    return parser.parse(text.data(), text.size(), true);
}

simdjson::simdjson_result<element> drive_json_parse(simdjson::dom::parser &parser,
                                                    const std::string &text) {
    if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) {
        return drive_json_parse(parser, std::string_view(text));
    }
    if (!prepare_parser(parser, text.size())) {
        return simdjson::MEMALLOC;
    }
    // The padding bytes beyond the end are only read, never interpreted.
    return parser.parse(text.data(), text.size(), false);
}

std::optional<object> drive_json_parse_object(simdjson::dom::parser &parser,
                                              std::string_view text) {
    auto parsed = drive_json_parse(parser, text);
    if (parsed.error()) {
        return std::nullopt;
    }
    auto obj = parsed.value_unsafe().get_object();
    if (obj.error()) {
        return std::nullopt;
    }
    return obj.value_unsafe();
}

bool json_object_has_duplicate(object obj) {
    std::vector<std::string_view> keys;
    for (auto field : obj) {
        keys.push_back(field.key);
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

std::optional<element> json_member_last(object obj, std::string_view key) {
    std::optional<element> found;
    for (auto field : obj) {
        if (field.key == key) {
            found = field.value;
        }
    }
    return found;
}

} // namespace quorvel

#include "google/drive_json.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/json.h"

namespace quorvel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

struct Member {
    std::string_view key;
    element value;
};

// One scratch list per nesting level, reused across objects so large states allocate little.
struct Scratch {
    std::vector<std::vector<Member>> levels;
    std::vector<Member> &at(std::size_t depth) {
        if (levels.size() <= depth) {
            levels.resize(depth + 1);
        }
        return levels[depth];
    }
};

void append_double(std::string &out, double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

template <typename T> void append_integer(std::string &out, T value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void write_value(std::string &out, element value, Scratch &scratch, std::size_t depth);

// Sorted by name; of a repeated name only the last stays.
void sorted_members(object obj, Scratch &scratch, std::size_t depth, std::string_view skip) {
    auto &members = scratch.at(depth);
    members.clear();
    for (auto field : obj) {
        if (!skip.empty() && field.key == skip) {
            continue;
        }
        members.push_back({field.key, field.value});
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const Member &a, const Member &b) { return a.key < b.key; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
            continue;
        }
        members[kept++] = members[i];
    }
    members.resize(kept);
}

void write_object(std::string &out, object obj, Scratch &scratch, std::size_t depth,
                  std::string_view extra_key = {}, std::string_view extra_value = {}) {
    sorted_members(obj, scratch, depth, extra_key);
    out.push_back('{');
    bool first = true;
    bool extra_done = extra_key.empty();
    // Indexing: deeper levels may grow `scratch.levels` and move this level's list.
    for (std::size_t i = 0; i < scratch.at(depth).size(); ++i) {
        const Member member = scratch.at(depth)[i];
        if (!extra_done && extra_key < member.key) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_json_string(out, extra_key);
            out.push_back(':');
            append_json_string(out, extra_value);
            extra_done = true;
        }
        if (!first) {
            out.push_back(',');
        }
        first = false;
        append_json_string(out, member.key);
        out.push_back(':');
        write_value(out, member.value, scratch, depth + 1);
    }
    if (!extra_done) {
        if (!first) {
            out.push_back(',');
        }
        append_json_string(out, extra_key);
        out.push_back(':');
        append_json_string(out, extra_value);
    }
    out.push_back('}');
}

void write_value(std::string &out, element value, Scratch &scratch, std::size_t depth) {
    switch (value.type()) {
    case element_type::OBJECT:
        write_object(out, value.get_object().value_unsafe(), scratch, depth);
        break;
    case element_type::ARRAY: {
        out.push_back('[');
        bool first = true;
        const simdjson::dom::array items = value.get_array().value_unsafe();
        for (element item : items) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            write_value(out, item, scratch, depth + 1);
        }
        out.push_back(']');
        break;
    }
    case element_type::STRING:
        append_json_string(out, value.get_string().value_unsafe());
        break;
    case element_type::INT64:
        append_integer(out, value.get_int64().value_unsafe());
        break;
    case element_type::UINT64:
        append_integer(out, value.get_uint64().value_unsafe());
        break;
    case element_type::DOUBLE:
        append_double(out, value.get_double().value_unsafe());
        break;
    case element_type::BOOL:
        out += value.get_bool().value_unsafe() ? "true" : "false";
        break;
    case element_type::NULL_VALUE:
        out += "null";
        break;
    }
}

} // namespace

simdjson::dom::parser drive_json_parser() {
    return simdjson::dom::parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
}

simdjson::simdjson_result<element> drive_json_parse(simdjson::dom::parser &parser,
                                                    std::string_view text) {
    if (parser.max_depth() != drive_json_max_depth) {
        if (parser.allocate(0, drive_json_max_depth) != simdjson::SUCCESS) {
            return simdjson::MEMALLOC;
        }
    }
    return parser.parse(text.data(), text.size(), true);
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

void append_canonical_json(std::string &out, element value) {
    Scratch scratch;
    write_value(out, value, scratch, 0);
}

void append_canonical_object_with(std::string &out, object obj, std::string_view key,
                                  std::string_view value) {
    Scratch scratch;
    write_object(out, obj, scratch, 0, key, value);
}

} // namespace quorvel

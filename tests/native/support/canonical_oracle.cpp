#include "support/canonical_oracle.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvel {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

struct Member {
    std::string_view key;
    element value;
    std::size_t index;      // place in the object: equal names keep their order
    std::uint64_t head = 0; // for large objects: 8 bytes after the shared prefix, big-endian
};

// Appends into a string grown in large steps and cut to size at the end, so that each token
// costs a bounds check and a copy rather than a string append.
struct Writer {
    std::string &out;
    std::size_t len;

    explicit Writer(std::string &target) : out(target), len(target.size()) {}
    ~Writer() { out.resize(len); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    char *room(std::size_t n) {
        if (out.size() - len < n) [[unlikely]] {
            grow(n);
        }
        return out.data() + len;
    }
    [[gnu::noinline]] void grow(std::size_t n) {
        // Use what is reserved before growing; grow by doubling.
        const std::size_t wanted = len + n + 4096;
        out.resize(std::max({wanted, out.capacity(), out.size() * 2}));
    }
    void put(char c) {
        *room(1) = c;
        ++len;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        len += text.size();
    }
};

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

// True when one of the 8 bytes is a control character, '"' or '\'.
bool needs_escape(std::uint64_t word) {
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t slash = word ^ (ones * '\\');
    const std::uint64_t has_quote = (quote - ones) & ~quote & highs;
    const std::uint64_t has_slash = (slash - ones) & ~slash & highs;
    return (below_space | has_quote | has_slash) != 0;
}

// The escaping of append_json_string, eight clean bytes at a time.
void write_string(Writer &w, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    w.put('"');
    const char *p = text.data();
    const char *const end = p + text.size();
    while (p != end) {
        // One chunk at a time bounds the room asked for (6 bytes per input byte at worst).
        const std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(end - p), 4096);
        char *o = w.room(chunk * 6);
        char *const o_start = o;
        const char *const chunk_end = p + chunk;
        while (p != chunk_end) {
            if (chunk_end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if (!needs_escape(word)) {
                    std::memcpy(o, p, 8);
                    p += 8;
                    o += 8;
                    continue;
                }
            }
            const auto c = static_cast<unsigned char>(*p++);
            if (c >= 0x20 && c != '"' && c != '\\') {
                *o++ = static_cast<char>(c);
                continue;
            }
            *o++ = '\\';
            switch (c) {
            case '"':
                *o++ = '"';
                break;
            case '\\':
                *o++ = '\\';
                break;
            case '\n':
                *o++ = 'n';
                break;
            case '\r':
                *o++ = 'r';
                break;
            case '\t':
                *o++ = 't';
                break;
            case '\b':
                *o++ = 'b';
                break;
            case '\f':
                *o++ = 'f';
                break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 0xF];
            }
        }
        w.len += static_cast<std::size_t>(o - o_start);
    }
    w.put('"');
}

void write_double(Writer &w, double value) {
    char *o = w.room(64);
    const auto [end, ec] = std::to_chars(o, o + 62, value);
    const std::string_view text(o, static_cast<std::size_t>(end - o));
    w.len += text.size();
    if (text.find_first_of(".e") == std::string_view::npos) {
        w.put(".0");
    }
}

template <typename T> void write_integer(Writer &w, T value) {
    char *o = w.room(24);
    const auto [end, ec] = std::to_chars(o, o + 24, value);
    w.len += static_cast<std::size_t>(end - o);
}

bool key_less(std::string_view a, std::string_view b) {
    // Byte order: unsigned bytes, a prefix before the longer text.
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n != 0 && a[0] != b[0]) {
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c != 0 ? c < 0 : a.size() < b.size();
}

bool member_less(const Member &a, const Member &b) {
    if (a.head != b.head) {
        return a.head < b.head;
    }
    if (a.key == b.key) {
        return a.index < b.index;
    }
    return key_less(a.key, b.key);
}

// Large objects often share a long name prefix ("records/item-…"): compare first the 8 bytes
// that follow it, as one number.
void set_heads(std::vector<Member> &members) {
    std::string_view first = members.front().key;
    std::size_t shared = first.size();
    for (const auto &m : members) {
        if (m.key.size() >= shared && std::memcmp(m.key.data(), first.data(), shared) == 0) {
            continue; // the usual case: the whole shared prefix again
        }
        std::size_t k = 0;
        const std::size_t n = std::min(shared, m.key.size());
        while (k < n && m.key[k] == first[k]) {
            ++k;
        }
        shared = k;
    }
    for (auto &m : members) {
        std::uint64_t head = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t at = shared + k;
            head = (head << 8) | (at < m.key.size() ? static_cast<unsigned char>(m.key[at]) : 0);
        }
        m.head = head;
    }
}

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

void write_value(Writer &w, element value, Scratch &scratch, std::size_t depth);

// Sorted by name; of a repeated name only the last stays.
void sorted_members(object obj, Scratch &scratch, std::size_t depth, std::string_view skip) {
    auto &members = scratch.at(depth);
    members.clear();
    bool in_order = true;
    for (auto field : obj) {
        if (!skip.empty() && field.key == skip) {
            continue;
        }
        if (in_order && !members.empty() && !key_less(members.back().key, field.key)) {
            in_order = false;
        }
        members.push_back({field.key, field.value, members.size()});
    }
    if (in_order) {
        return; // strictly ascending already: nothing to sort, no repeated name
    }
    if (members.size() <= 24) {
        // Insertion sort: stable, and no allocation for the small objects most states hold.
        for (std::size_t i = 1; i < members.size(); ++i) {
            const Member m = members[i];
            std::size_t k = i;
            while (k > 0 && key_less(m.key, members[k - 1].key)) {
                members[k] = members[k - 1];
                --k;
            }
            members[k] = m;
        }
    } else {
        // The index breaks ties, so an unstable sort keeps equal names in their order.
        set_heads(members);
        std::sort(members.begin(), members.end(), member_less);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
            continue;
        }
        members[kept++] = members[i];
    }
    members.resize(kept);
}

void write_member(Writer &w, bool &first, std::string_view key) {
    if (!first) {
        w.put(',');
    }
    first = false;
    write_string(w, key);
    w.put(':');
}

void write_object(Writer &w, object obj, Scratch &scratch, std::size_t depth,
                  std::string_view extra_key = {}, std::string_view extra_value = {}) {
    sorted_members(obj, scratch, depth, extra_key);
    // Indexing: deeper levels may grow `scratch.levels` and move this level's list.
    const std::size_t count = scratch.at(depth).size();
    w.put('{');
    bool first = true;
    bool extra_done = extra_key.empty();
    for (std::size_t i = 0; i < count; ++i) {
        const Member member = scratch.levels[depth][i];
        if (!extra_done && key_less(extra_key, member.key)) {
            write_member(w, first, extra_key);
            write_string(w, extra_value);
            extra_done = true;
        }
        write_member(w, first, member.key);
        write_value(w, member.value, scratch, depth + 1);
    }
    if (!extra_done) {
        write_member(w, first, extra_key);
        write_string(w, extra_value);
    }
    w.put('}');
}

void write_value(Writer &w, element value, Scratch &scratch, std::size_t depth) {
    switch (value.type()) {
    case element_type::OBJECT:
        write_object(w, value.get_object().value_unsafe(), scratch, depth);
        break;
    case element_type::ARRAY: {
        w.put('[');
        bool first = true;
        const simdjson::dom::array items = value.get_array().value_unsafe();
        for (element item : items) {
            if (!first) {
                w.put(',');
            }
            first = false;
            write_value(w, item, scratch, depth + 1);
        }
        w.put(']');
        break;
    }
    case element_type::STRING:
        write_string(w, value.get_string().value_unsafe());
        break;
    case element_type::INT64:
        write_integer(w, value.get_int64().value_unsafe());
        break;
    case element_type::UINT64:
        write_integer(w, value.get_uint64().value_unsafe());
        break;
    case element_type::DOUBLE:
        write_double(w, value.get_double().value_unsafe());
        break;
    case element_type::BOOL:
        w.put(value.get_bool().value_unsafe() ? "true" : "false");
        break;
    case element_type::NULL_VALUE:
        w.put("null");
        break;
    }
}

} // namespace

void append_canonical_json(std::string &out, element value) {
    Scratch scratch;
    Writer writer(out);
    write_value(writer, value, scratch, 0);
}

void append_canonical_object_with(std::string &out, object obj, std::string_view key,
                                  std::string_view value) {
    Scratch scratch;
    Writer writer(out);
    write_object(writer, obj, scratch, 0, key, value);
}

} // namespace quorvel

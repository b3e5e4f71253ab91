#include "common/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <simdjson.h>

#include "common/huge_pages.h"
#include "common/json.h"
#include "common/json_chars.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvel {
namespace {

using namespace json_chars;

// The canonical writer: one pass that checks and writes each value as it is read. Objects are
// written in their input order with each member's place noted; an object whose names are not
// strictly ascending is then rewritten in order (a repeated name keeping its last value).


// Room for `more` elements: large lists are moved onto huge pages before they are filled.
template <typename T> void canon_room(std::vector<T> &v, std::size_t more) {
    if (v.capacity() - v.size() >= more) [[likely]] {
        return;
    }
    std::vector<T> bigger;
    bigger.reserve(std::max(v.size() + more, 2 * v.capacity()));
    advise_huge_pages(bigger.data(), bigger.capacity() * sizeof(T));
    bigger.insert(bigger.end(), v.begin(), v.end());
    v.swap(bigger);
}

// A place in the output: `at` in the arena, while `runs` runs were closed and the open run
// started at `open`.
struct CanonPlace {
    std::size_t runs;
    std::size_t open;
    std::size_t at;
};

struct CanonMember {
    const char *key; // the name's text, decoded
    std::size_t key_size;
    CanonPlace start; // the member in the output, without the comma before it
    CanonPlace end;
};

// Byte order of names: unsigned bytes, a prefix before the longer name. Most names differ
// early, so the first bytes are compared here rather than in a call.
[[gnu::always_inline]] inline int canon_key_compare(const CanonMember &a, const CanonMember &b) {
    const std::size_t n = std::min(a.key_size, b.key_size);
    const std::size_t head = std::min<std::size_t>(n, 8);
    for (std::size_t i = 0; i < head; ++i) {
        if (a.key[i] != b.key[i]) {
            return static_cast<unsigned char>(a.key[i]) < static_cast<unsigned char>(b.key[i]) ? -1
                                                                                               : 1;
        }
    }
    if (n > 8) {
        const int c = std::memcmp(a.key + 8, b.key + 8, n - 8);
        if (c != 0) {
            return c;
        }
    }
    return a.key_size < b.key_size ? -1 : a.key_size > b.key_size ? 1 : 0;
}

[[gnu::always_inline]] inline bool canon_key_less(const CanonMember &a, const CanonMember &b) {
    return canon_key_compare(a, b) < 0;
}

[[gnu::always_inline]] inline bool canon_key_equal(const CanonMember &a, const CanonMember &b) {
    return a.key_size == b.key_size && canon_key_compare(a, b) == 0;
}

// For sorting large objects: 8 bytes of the name after the prefix all names share,
// big-endian, and the member's place in the object.
struct CanonSortKey {
    std::uint64_t head;
    std::size_t index;
};

// Large objects often share a long name prefix ("records/item-…"): the 8 bytes that follow it
// as one number decide most comparisons.
void set_heads(const CanonMember *first, std::size_t count, std::vector<CanonSortKey> &keys) {
    const std::string_view lead(first->key, first->key_size);
    std::size_t shared = lead.size();
    for (std::size_t i = 0; i < count; ++i) {
        const CanonMember &m = first[i];
        if (m.key_size >= shared && std::memcmp(m.key, lead.data(), shared) == 0) {
            continue;
        }
        std::size_t k = 0;
        const std::size_t n = std::min(shared, m.key_size);
        while (k < n && m.key[k] == lead[k]) {
            ++k;
        }
        shared = k;
    }
    keys.clear();
    canon_room(keys, count);
    keys.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CanonMember &m = first[i];
        std::uint64_t head = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t at = shared + k;
            head = (head << 8) | (at < m.key_size ? static_cast<unsigned char>(m.key[at]) : 0);
        }
        keys[i] = {head, i};
    }
}

// A part of the arena.
struct CanonRun {
    std::size_t begin;
    std::size_t end;
};

// The output is written to an arena in input order. Small objects out of order are rewritten
// in place; large ones (and those holding them) are reordered as lists of arena runs instead
// of being copied, and the runs are gathered into the output once at the end. The output is
// the closed runs followed by the open run [open, len).
struct Canon {
    const char *end; // of the input
    std::unique_ptr<char[]> arena;
    std::size_t capacity = 0;
    std::size_t len = 0;
    std::vector<CanonRun> runs;
    std::size_t open = 0;
    std::vector<CanonRun> reordered;
    std::vector<std::size_t> order;
    std::vector<CanonSortKey> sort_keys;
    std::string temp;
    std::vector<CanonMember> members; // a stack: each open object's members above its parent's
    std::deque<std::string> decoded_keys;
    const std::function<void(JsonMember &)> *on_member = nullptr;
    std::string_view set_key;
    std::string_view set_value;

    // Room for `n` more output bytes.
    [[gnu::always_inline]] char *room(std::size_t n) {
        if (capacity - len < n) [[unlikely]] {
            grow(n);
        }
        return arena.get() + len;
    }
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t wanted = std::max(len + n + 4096, capacity * 2);
        std::unique_ptr<char[]> bigger(new char[wanted]);
        advise_huge_pages(bigger.get(), wanted);
        if (len != 0) {
            std::memcpy(bigger.get(), arena.get(), len);
        }
        arena = std::move(bigger);
        capacity = wanted;
    }
    void put(char c) {
        *room(1) = c;
        ++len;
    }
    CanonPlace place() const { return {runs.size(), open, len}; }
};

// The arena starts with a comma for the runs to use between members.
constexpr CanonRun comma_run{0, 1};

// Writes the canonical form of the string token at `p` (at its opening quote); the answer as
// scan_string's. A string's canonical form is never longer than its token.
const char *canon_string(Canon &c, const char *p, bool &escaped) {
    const char *end = c.end;
    char *o = c.room(static_cast<std::size_t>(end - p) + 16);
    char *const o_start = o;
    *o++ = '"';
    ++p;
    while (true) {
#if defined(__SSE2__) || defined(_M_X64)
        // Whole blocks are stored before looking: the output never runs ahead of the input
        // (room was taken for all of it), so bytes past the stop are overwritten next.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control_max = _mm_set1_epi8(0x1F);
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
            const __m128i hits =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
            const int mask = _mm_movemask_epi8(hits);
            if (mask != 0) {
                const int n = __builtin_ctz(static_cast<unsigned>(mask));
                p += n;
                o += n;
                goto stop;
            }
            p += 16;
            o += 16;
        }
#endif
        while (p < end) {
            const auto b = static_cast<unsigned char>(*p);
            if (b < 0x20 || b == '"' || b == '\\') {
                break;
            }
            *o++ = *p++;
        }
#if defined(__SSE2__) || defined(_M_X64)
    stop:
#endif
        if (p >= end) {
            return nullptr;
        }
        const char ch = *p;
        if (ch == '"') {
            *o++ = '"';
            c.len += static_cast<std::size_t>(o - o_start);
            return p + 1;
        }
        if (ch != '\\' || end - p < 2) {
            return nullptr; // a control character, or a cut escape
        }
        escaped = true;
        const char e = p[1];
        switch (e) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            *o++ = '\\';
            *o++ = e;
            p += 2;
            continue;
        case '/':
            *o++ = '/';
            p += 2;
            continue;
        case 'u':
            break;
        default:
            return nullptr;
        }
        if (end - p < 6) {
            return nullptr;
        }
        const int unit = hex4(p + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            return nullptr; // not hex, or a trailing surrogate alone
        }
        auto cp = static_cast<std::uint32_t>(unit);
        p += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u') {
                return nullptr;
            }
            const int low = hex4(p + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                return nullptr;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            p += 6;
        }
        if (cp >= 0x20 && cp != '"' && cp != '\\') {
            o = put_utf8(o, cp);
            continue;
        }
        *o++ = '\\';
        switch (cp) {
        case '"':
            *o++ = '"';
            break;
        case '\\':
            *o++ = '\\';
            break;
        case '\b':
            *o++ = 'b';
            break;
        case '\f':
            *o++ = 'f';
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
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = hex[cp >> 4];
            *o++ = hex[cp & 0xF];
        }
        }
    }
}

bool fits_64_bits(const char *digits, std::size_t n, std::string_view limit) {
    return n < limit.size() || (n == limit.size() && std::memcmp(digits, limit.data(), n) <= 0);
}

const char *canon_number(Canon &c, const char *p) {
    const char *end = c.end;
    const char *start = p;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    if (p < end && *p == '0') {
        ++p;
    } else if (!(p = scan_digits(p, end))) {
        return nullptr;
    }
    bool integer = true;
    if (p < end && *p == '.') {
        integer = false;
        if (!(p = scan_digits(p + 1, end))) {
            return nullptr;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (!(p = scan_digits(p, end))) {
            return nullptr;
        }
    }
    const auto size = static_cast<std::size_t>(p - start);
    if (integer) {
        // Without leading zeros an integer that fits is its own canonical text.
        const char *digits = start + (negative ? 1 : 0);
        const std::size_t n = size - (negative ? 1 : 0);
        if (negative ? fits_64_bits(digits, n, "9223372036854775808")
                     : fits_64_bits(digits, n, "18446744073709551615")) {
            if (negative && n == 1 && *digits == '0') {
                c.put('0');
            } else {
                std::memcpy(c.room(size), start, size);
                c.len += size;
            }
            return p;
        }
    }
    const auto number = json_number(std::string_view(start, size));
    if (!number) {
        return nullptr;
    }
    char *o = c.room(64);
    const char *text_end = std::to_chars(o, o + 62, number->floating).ptr;
    const auto text_size = static_cast<std::size_t>(text_end - o);
    if (std::memchr(o, '.', text_size) == nullptr && std::memchr(o, 'e', text_size) == nullptr) {
        o[text_size] = '.';
        o[text_size + 1] = '0';
        c.len += 2;
    }
    c.len += text_size;
    return p;
}

const char *canon_value(Canon &c, const char *p, std::size_t depth_left, bool root);

const char *canon_array(Canon &c, const char *p, std::size_t depth_left) {
    if (depth_left == 0) {
        return nullptr;
    }
    c.put('[');
    p = skip_space(p + 1, c.end);
    if (p < c.end && *p == ']') {
        c.put(']');
        return p + 1;
    }
    while (true) {
        if (!(p = canon_value(c, p, depth_left - 1, false))) {
            return nullptr;
        }
        p = skip_space(p, c.end);
        if (p >= c.end) {
            return nullptr;
        }
        if (*p == ']') {
            c.put(']');
            return p + 1;
        }
        if (*p != ',') {
            return nullptr;
        }
        c.put(',');
        p = skip_space(p + 1, c.end);
    }
}

// Puts in `c.order` the places of the members above `base` in name order; equal names keep
// their order.
void canon_sort_members(Canon &c, std::size_t base) {
    const CanonMember *first = c.members.data() + base;
    const std::size_t count = c.members.size() - base;
    auto &order = c.order;
    canon_room(order, count > order.size() ? count - order.size() : 0);
    order.resize(count);
    if (count <= 24) {
        // Insertion sort: stable, and cheap for the small objects most states hold.
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t k = i;
            while (k > 0 && canon_key_less(first[i], first[order[k - 1]])) {
                order[k] = order[k - 1];
                --k;
            }
            order[k] = i;
        }
        return;
    }
    auto &keys = c.sort_keys;
    set_heads(first, count, keys);
    // The index breaks ties, so an unstable sort keeps equal names in their order.
    std::sort(keys.begin(), keys.end(), [first](const CanonSortKey &a, const CanonSortKey &b) {
        if (a.head != b.head) {
            return a.head < b.head;
        }
        const int compared = canon_key_compare(first[a.index], first[b.index]);
        return compared != 0 ? compared < 0 : a.index < b.index;
    });
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = keys[i].index;
    }
}

// Appends the runs of the output from `from` to `to`, both places in the object being closed.
void canon_runs_between(const Canon &c, CanonPlace from, CanonPlace to,
                        std::vector<CanonRun> &out) {
    const auto add = [&out](CanonRun run) {
        if (run.begin == run.end) {
            return;
        }
        if (out.size() > 1 && out.back().end == run.begin) {
            out.back().end = run.end; // not into the first run, which places before it point at
        } else {
            canon_room(out, 1);
            out.push_back(run);
        }
    };
    if (from.runs == to.runs) {
        add({from.at, to.at});
        return;
    }
    add({from.at, c.runs[from.runs].end});
    for (std::size_t i = from.runs + 1; i < to.runs; ++i) {
        add(c.runs[i]);
    }
    add({to.open, to.at});
}

// Rewrites the members above `base` (the object's text from `content` on, '{' just before it)
// in name order, a repeated name keeping its last value, and drops them from the stack.
void canon_reorder(Canon &c, std::size_t base, CanonPlace content) {
    canon_sort_members(c, base);
    const CanonMember *first = c.members.data() + base;
    const std::size_t count = c.order.size();
    const std::size_t *order = c.order.data();
    // Of a repeated name only the last stays.
    const auto kept = [first, count, order](std::size_t i) {
        return i + 1 == count || !canon_key_equal(first[order[i]], first[order[i + 1]]);
    };
    constexpr std::size_t small = 64 << 10;
    if (c.runs.size() == content.runs && c.len - content.at <= small) {
        // Contiguous and small: rebuilt aside and copied back.
        c.temp.resize(std::max(c.temp.size(), c.len - content.at));
        char *o = c.temp.data();
        bool comma = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!kept(i)) {
                continue;
            }
            const CanonMember *m = first + order[i];
            if (comma) {
                *o++ = ',';
            }
            comma = true;
            const std::size_t n = m->end.at - m->start.at;
            std::memcpy(o, c.arena.get() + m->start.at, n);
            o += n;
        }
        const auto written = static_cast<std::size_t>(o - c.temp.data());
        std::memcpy(c.arena.get() + content.at, c.temp.data(), written);
        c.len = content.at + written;
    } else {
        // The first run ends with the '{': places recorded before the object point into it.
        auto &list = c.reordered;
        list.clear();
        canon_room(list, 1);
        list.push_back({content.open, content.at});
        bool comma = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!kept(i)) {
                continue;
            }
            const CanonMember *m = first + order[i];
            CanonPlace from = m->start;
            if (comma && order[i] != 0) {
                from.at -= 1; // the comma written before it in the arena
            } else if (comma) {
                canon_room(list, 1);
                list.push_back(comma_run);
            }
            comma = true;
            canon_runs_between(c, from, m->end, list);
        }
        c.runs.resize(content.runs);
        canon_room(c.runs, list.size());
        c.runs.insert(c.runs.end(), list.begin(), list.end());
        c.open = c.len;
    }
    c.members.resize(base);
}

const char *canon_object(Canon &c, const char *p, std::size_t depth_left, bool root) {
    if (depth_left == 0) {
        return nullptr;
    }
    c.put('{');
    const CanonPlace content = c.place();
    const std::size_t base = c.members.size();
    bool in_order = true;
    p = skip_space(p + 1, c.end);
    if (p < c.end && *p == '}') {
        ++p;
    } else {
        while (true) {
            if (p >= c.end || *p != '"') {
                return nullptr;
            }
            const char *key = p;
            const CanonPlace start = c.place();
            bool key_escaped = false;
            if (!(p = canon_string(c, p, key_escaped))) {
                return nullptr;
            }
            const char *key_end = p;
            CanonMember member{key + 1, static_cast<std::size_t>(key_end - key - 2), start, {}};
            if (key_escaped) {
                std::string &decoded = c.decoded_keys.emplace_back();
                json_decode_string(std::string_view(key, static_cast<std::size_t>(key_end - key)),
                                   decoded);
                member.key = decoded.data();
                member.key_size = decoded.size();
            }
            p = skip_space(p, c.end);
            if (p >= c.end || *p != ':') {
                return nullptr;
            }
            c.put(':');
            p = skip_space(p + 1, c.end);
            const char *value = p;
            bool value_escaped = false;
            if (root && p < c.end && *p == '"') {
                p = canon_string(c, p, value_escaped);
            } else {
                p = canon_value(c, p, depth_left - 1, false);
            }
            if (!p) {
                return nullptr;
            }
            member.end = c.place();
            if (in_order && c.members.size() > base && !canon_key_less(c.members.back(), member)) {
                in_order = false;
            }
            canon_room(c.members, 1);
            c.members.push_back(member);
            if (root && c.on_member && *c.on_member) {
                JsonMember seen;
                seen.key = std::string_view(key, static_cast<std::size_t>(key_end - key));
                seen.value = std::string_view(value, static_cast<std::size_t>(p - value));
                seen.key_escaped = key_escaped;
                seen.value_escaped = value_escaped;
                (*c.on_member)(seen);
            }
            p = skip_space(p, c.end);
            if (p >= c.end) {
                return nullptr;
            }
            if (*p == '}') {
                ++p;
                break;
            }
            if (*p != ',') {
                return nullptr;
            }
            c.put(',');
            p = skip_space(p + 1, c.end);
        }
    }
    if (root && !c.set_key.empty()) {
        // The member set last, so that it replaces any of its name.
        if (c.members.size() > base) {
            c.put(',');
        }
        const CanonPlace start = c.place();
        std::string &member = c.decoded_keys.emplace_back();
        append_json_string(member, c.set_key);
        member.push_back(':');
        append_json_string(member, c.set_value);
        std::memcpy(c.room(member.size()), member.data(), member.size());
        c.len += member.size();
        const CanonMember set{c.set_key.data(), c.set_key.size(), start, c.place()};
        if (c.members.size() > base && !canon_key_less(c.members.back(), set)) {
            in_order = false;
        }
        canon_room(c.members, 1);
        c.members.push_back(set);
    }
    if (in_order) {
        c.members.resize(base);
    } else {
        canon_reorder(c, base, content);
    }
    c.put('}');
    return p;
}

const char *canon_value(Canon &c, const char *p, std::size_t depth_left, bool root) {
    if (p >= c.end) {
        return nullptr;
    }
    bool escaped = false;
    switch (*p) {
    case '"':
        return canon_string(c, p, escaped);
    case '{':
        return canon_object(c, p, depth_left, root);
    case '[':
        return canon_array(c, p, depth_left);
    case 't':
    case 'f':
    case 'n': {
        const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
        if (!(p = scan_literal(p, c.end, word))) {
            return nullptr;
        }
        std::memcpy(c.room(word.size()), word.data(), word.size());
        c.len += word.size();
        return p;
    }
    default:
        return *p == '-' || is_digit(*p) ? canon_number(c, p) : nullptr;
    }
}

} // namespace

bool json_write_canonical(std::string_view text, const JsonScanOptions &options, std::string &out,
                          const std::function<void(JsonMember &)> &on_member,
                          std::string_view set_key, std::string_view set_value) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return false;
    }
    Canon c;
    c.end = text.data() + text.size();
    c.on_member = &on_member;
    c.set_key = set_key;
    c.set_value = set_value;
    c.grow(text.size() + 6 * set_value.size() + 64);
    c.put(',');
    c.open = c.len;
    const char *start = skip_space(text.data(), c.end);
    const char *p = canon_value(c, start, options.max_depth, true);
    if (!p || skip_space(p, c.end) != c.end) {
        return false;
    }
    c.runs.push_back({c.open, c.len});
    std::size_t size = 0;
    for (const CanonRun &run : c.runs) {
        size += run.end - run.begin;
    }
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + size, [&c, before](char *buffer, std::size_t total) {
        char *o = buffer + before;
        for (const CanonRun &run : c.runs) {
            std::memcpy(o, c.arena.get() + run.begin, run.end - run.begin);
            o += run.end - run.begin;
        }
        return total;
    });
    return true;
}

} // namespace quorvel

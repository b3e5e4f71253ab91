#include "common/json_canonical.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include <simdjson.h>

#include "common/json.h"
#include "common/json_chars.h"
#include "common/parallel.h"
#include "common/prefault.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvel {
namespace {

using namespace json_chars;

// The canonical writer: one pass that checks and writes each value as it is read. Objects are
// written in their input order with each member's place noted; an object whose names are not
// strictly ascending is then rewritten in order (a repeated name keeping its last value).

// A place in the output: `at` in the arena, while `runs` runs were closed and the open run
// started at `open`. Texts are limited (canon_max_text) so that places fit 32 bits.
struct CanonPlace {
    std::uint32_t runs;
    std::uint32_t open;
    std::uint32_t at;
};

// A member read: it ends at `end`; it starts where the one before it ended, past a comma (the
// first one where the object's content starts).
struct CanonMember {
    std::uint64_t head; // the name's first 8 bytes as a big-endian number, zero-padded
    // The 16 bytes after the first `tail_at`, which the object's names shared when this one was
    // read: sorting a large object needs them, and reading the name again then misses the cache.
    std::uint64_t tail;
    std::uint64_t next;
    const char *key; // the name's text, decoded
    std::uint32_t key_size;
    std::uint32_t tail_at;
    CanonPlace end;
};

// The input and six times the set member (its escapes), at most; numbers at most double.
constexpr std::size_t canon_max_text = std::size_t{1} << 30;

// The 8 bytes of `key` from `at` on as a big-endian number, zero-padded past `size`. Reads
// whole words while they stay before `limit`.
[[gnu::always_inline]] inline std::uint64_t canon_head(const char *key, std::size_t size,
                                                       std::size_t at, const char *limit) {
    if (at >= size) {
        return 0;
    }
    const std::size_t n = size - at;
    if (limit - (key + at) >= 8) {
        std::uint64_t word;
        std::memcpy(&word, key + at, 8);
        word = __builtin_bswap64(word);
        return n >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * n));
    }
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        head = (head << 8) | (k < n ? static_cast<unsigned char>(key[at + k]) : 0);
    }
    return head;
}

// Byte order of names: unsigned bytes, a prefix before the longer name. Names of one object
// with the same `tail_at` share the bytes before it, so their tails decide when they differ.
[[gnu::always_inline]] inline int canon_key_compare(const CanonMember &a, const CanonMember &b) {
    if (a.head != b.head) {
        return a.head < b.head ? -1 : 1;
    }
    if (a.tail_at == b.tail_at) {
        if (a.tail != b.tail) {
            return a.tail < b.tail ? -1 : 1;
        }
        if (a.next != b.next) {
            return a.next < b.next ? -1 : 1;
        }
    }
    const std::size_t n = std::min(a.key_size, b.key_size);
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

// How many leading bytes the names of `lead` and `m` share, at most `shared`.
[[gnu::always_inline]] inline std::size_t canon_shared(const CanonMember &lead,
                                                       const CanonMember &m, std::size_t shared) {
    const std::size_t n = std::min<std::size_t>(shared, m.key_size);
    const std::uint64_t diff = lead.head ^ m.head;
    if (diff != 0) {
        return std::min<std::size_t>(n, static_cast<std::size_t>(__builtin_clzll(diff)) / 8);
    }
    std::size_t k = std::min<std::size_t>(n, 8);
    while (k < n && lead.key[k] == m.key[k]) {
        ++k;
    }
    return k;
}

// For sorting large objects: 8 bytes of the name after the prefix all names share,
// big-endian, and the member's place in the object.
struct CanonSortKey {
    std::uint64_t head;
    std::size_t index;
};

// Large objects often share a long name prefix ("records/item-…"): the 8 bytes that follow its
// first `shared` bytes as one number decide most comparisons.
void set_heads(const CanonMember *first, std::size_t count, std::size_t shared,
               std::vector<CanonSortKey> &keys) {
    keys.clear();
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CanonMember &m = first[i];
        keys.push_back({m.tail_at == shared
                            ? m.tail
                            : canon_head(m.key, m.key_size, shared, m.key + m.key_size),
                        i});
    }
}

// A stack of members that grows by doubling; pushing stays inline.
struct CanonMembers {
    std::unique_ptr<CanonMember[]> items;
    std::size_t count = 0;
    std::size_t capacity = 0;

    std::size_t size() const { return count; }
    const CanonMember *data() const { return items.get(); }
    const CanonMember &back() const { return items[count - 1]; }
    void drop_to(std::size_t n) { count = n; }
    [[gnu::always_inline]] void push(const CanonMember &m) {
        if (count == capacity) [[unlikely]] {
            grow();
        }
        items[count++] = m;
    }
    [[gnu::noinline]] void grow(std::size_t at_least = 0) {
        capacity = std::max({std::size_t{64}, 2 * capacity, at_least});
        std::unique_ptr<CanonMember[]> bigger(new CanonMember[capacity]);
        std::copy(items.get(), items.get() + count, bigger.get());
        items = std::move(bigger);
    }
};

// A part of the arena, or of the input when tagged (canon_input_tag).
struct CanonRun {
    std::size_t begin;
    std::size_t end;
};

// The output is written to an arena in input order. Small objects out of order are rewritten
// in place; large ones (and those holding them) are reordered as lists of arena runs instead
// of being copied, and the runs are gathered into the output once at the end; long plain
// strings are runs of the input. The output is the closed runs followed by the open run
// [open, len).
struct Canon {
    const char *begin; // of the input
    const char *end;
    std::unique_ptr<char[]> arena;
    std::size_t capacity = 0;
    std::size_t len = 0;
    std::vector<CanonRun> runs;
    std::size_t open = 0;
    std::vector<CanonRun> reordered;
    std::vector<std::size_t> order;
    std::vector<CanonSortKey> sort_keys;
    std::vector<CanonSortKey> spare_keys;
    std::string temp;
    CanonMembers members; // a stack: each open object's members above its parent's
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
    CanonPlace place() const {
        return {static_cast<std::uint32_t>(runs.size()), static_cast<std::uint32_t>(open),
                static_cast<std::uint32_t>(len)};
    }
};

// Runs of the input: plain string stretches this long are not copied into the arena.
constexpr std::size_t canon_input_tag = std::size_t{1} << 63;
constexpr std::ptrdiff_t canon_long_stretch = 4096;

// Ends the open run at `o` and adds the plain string bytes from `p` up to the next '"', '\\'
// or control character as a run of the input; `p` moves to that byte. Answers the arena
// position to go on writing at.
[[gnu::noinline]] char *canon_input_run(Canon &c, const char *&p, char *o) {
    const char *stop = skip_plain_string_bytes(p, c.end);
    c.len = static_cast<std::size_t>(o - c.arena.get());
    c.runs.push_back({c.open, c.len});
    c.runs.push_back({canon_input_tag | static_cast<std::size_t>(p - c.begin),
                      canon_input_tag | static_cast<std::size_t>(stop - c.begin)});
    c.open = c.len;
    p = stop;
    return o;
}

// Copies `n` bytes in 16-byte blocks: up to 15 bytes past `to + n` may be overwritten, and as
// many past `from + n` read. Members are short, and a call per member costs more than the copy.
[[gnu::always_inline]] inline void canon_copy_short(char *to, const char *from, std::size_t n) {
#if defined(__SSE2__) || defined(_M_X64)
    for (std::size_t i = 0; i < n; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)));
    }
#else
    std::memcpy(to, from, n);
#endif
}

// The arena starts with a comma for the runs to use between members.
constexpr CanonRun comma_run{0, 1};

// Writes the canonical form of the string token at `p` (at its opening quote); the answer as
// scan_string's. A string's canonical form is never longer than its token.
const char *canon_string(Canon &c, const char *p, bool &escaped) {
    const char *end = c.end;
    char *o = c.room(static_cast<std::size_t>(end - p) + 16);
    *o++ = '"';
    ++p;
    while (true) {
#if defined(__SSE2__) || defined(_M_X64)
        // Whole blocks are stored before looking: the output never runs ahead of the input
        // (room was taken for all of it), so bytes past the stop are overwritten next.
        const char *stretch = p;
        while (end - p >= 16) {
            if (p - stretch >= canon_long_stretch) [[unlikely]] {
                o = canon_input_run(c, p, o);
                goto stop;
            }
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
            const int mask = string_stops(v);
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
            c.len = static_cast<std::size_t>(o - c.arena.get());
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

// canon_string, with the common case in line: a string of at most 63 bytes that needs no
// rewriting is written block by block, its closing quote included.
[[gnu::always_inline]] inline const char *canon_short_string(Canon &c, const char *p,
                                                             bool &escaped) {
#if defined(__SSE2__) || defined(_M_X64)
    constexpr std::ptrdiff_t blocks = 4;
    if (c.end - p > 16 * blocks && c.capacity - c.len > 16 * blocks) {
        char *o = c.arena.get() + c.len;
        *o = '"';
        for (std::ptrdiff_t at = 1; at <= 16 * (blocks - 1) + 1; at += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + at), v);
            const int mask = string_stops(v);
            if (mask != 0) {
                const std::ptrdiff_t stop = at + __builtin_ctz(static_cast<unsigned>(mask));
                if (p[stop] != '"') {
                    break;
                }
                c.len += static_cast<std::size_t>(stop) + 1;
                return p + stop + 1;
            }
        }
    }
#endif
    return canon_string(c, p, escaped);
}

bool fits_64_bits(const char *digits, std::size_t n, std::string_view limit) {
    return n < limit.size() || (n == limit.size() && std::memcmp(digits, limit.data(), n) <= 0);
}

// Whether a decimal without exponent and without trailing zeros, [start, last) with its point
// at `point`, is already the shortest text of its nearest double: with at most 15 significant
// digits no other text of as many digits or fewer reads as the same double, and with a nonzero
// integer part or a nonzero first decimal the fixed form is shorter than the exponent form.
bool decimal_is_shortest(const char *start, const char *point, const char *last) {
    const char *digits = *start == '-' ? start + 1 : start;
    const auto whole = static_cast<std::size_t>(point - digits);
    const auto fraction = static_cast<std::size_t>(last - point - 1);
    if (whole == 1 && *digits == '0') {
        return point[1] != '0' && fraction <= 15;
    }
    return whole + fraction <= 15;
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
    const char *point = nullptr;
    if (p < end && *p == '.') {
        point = p;
        if (!(p = scan_digits(p + 1, end))) {
            return nullptr;
        }
    }
    bool integer = point == nullptr;
    const bool exponent = p < end && (*p == 'e' || *p == 'E');
    if (exponent) {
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
    if (point != nullptr && !exponent && p[-1] != '0' && decimal_is_shortest(start, point, p)) {
        std::memcpy(c.room(size), start, size);
        c.len += size;
        return p;
    }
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

constexpr std::size_t canon_insertion_sort_max = 24;

// Sorts `keys` by head, stably: 11 bits at a time from the lowest, skipping digits all heads
// share.
void canon_radix_sort(std::vector<CanonSortKey> &keys, std::vector<CanonSortKey> &spare) {
    constexpr int bits = 11;
    constexpr int digits = (64 + bits - 1) / bits;
    constexpr std::uint64_t mask = (1u << bits) - 1;
    const std::size_t n = keys.size();
    std::vector<std::uint32_t> counts(digits << bits);
    for (const CanonSortKey &k : keys) {
        for (int d = 0; d < digits; ++d) {
            ++counts[(static_cast<std::size_t>(d) << bits) + ((k.head >> (bits * d)) & mask)];
        }
    }
    spare.assign(keys.begin(), keys.end());
    CanonSortKey *from = keys.data();
    CanonSortKey *to = spare.data();
    for (int d = 0; d < digits; ++d) {
        std::uint32_t *count = counts.data() + (static_cast<std::size_t>(d) << bits);
        if (count[(from[0].head >> (bits * d)) & mask] == n) {
            continue;
        }
        std::uint32_t at = 0;
        for (std::size_t v = 0; v <= mask; ++v) {
            const std::uint32_t here = count[v];
            count[v] = at;
            at += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            to[count[(from[i].head >> (bits * d)) & mask]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != keys.data()) {
        keys.swap(spare);
    }
}

// Puts in `c.order` the places of the members above `base` in name order; equal names keep
// their order.
// `shared`: how many leading bytes all their names share.
void canon_sort_members(Canon &c, std::size_t base, std::size_t shared) {
    const CanonMember *first = c.members.data() + base;
    const std::size_t count = c.members.size() - base;
    auto &order = c.order;
    order.resize(count);
    if (count <= canon_insertion_sort_max) {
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
    set_heads(first, count, shared, keys);
    canon_radix_sort(keys, c.spare_keys);
    // Names that the 8 bytes do not tell apart are ordered by the rest (the members hold the
    // next 8 bytes); the stable sorts keep equal names in their order.
    for (std::size_t i = 0; i < count;) {
        std::size_t j = i + 1;
        while (j < count && keys[j].head == keys[i].head) {
            ++j;
        }
        if (j - i > 1) {
            std::stable_sort(keys.begin() + static_cast<std::ptrdiff_t>(i),
                             keys.begin() + static_cast<std::ptrdiff_t>(j),
                             [first](const CanonSortKey &a, const CanonSortKey &b) {
                                 return canon_key_less(first[a.index], first[b.index]);
                             });
        }
        i = j;
    }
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
void canon_reorder(Canon &c, std::size_t base, CanonPlace content, std::size_t shared) {
    canon_sort_members(c, base, shared);
    const CanonMember *first = c.members.data() + base;
    const std::size_t count = c.order.size();
    const std::size_t *order = c.order.data();
    // Of a repeated name only the last stays. Sorted heads that differ tell names apart
    // without reading them again.
    const CanonSortKey *sorted = count > canon_insertion_sort_max ? c.sort_keys.data() : nullptr;
    const auto kept = [first, count, order, sorted](std::size_t i) {
        return i + 1 == count || (sorted != nullptr && sorted[i].head != sorted[i + 1].head) ||
               !canon_key_equal(first[order[i]], first[order[i + 1]]);
    };
    constexpr std::size_t small = 64 << 10;
    if (c.runs.size() == content.runs && c.len - content.at <= small) {
        // Contiguous and small: rebuilt aside and copied back.
        c.temp.resize(std::max(c.temp.size(), c.len - content.at + 16));
        c.room(16);
        char *const arena = c.arena.get();
        char *o = c.temp.data();
        bool comma = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!kept(i)) {
                continue;
            }
            const std::size_t k = order[i];
            if (comma) {
                *o++ = ',';
            }
            comma = true;
            const std::size_t from = k == 0 ? content.at : first[k - 1].end.at + 1;
            const std::size_t n = first[k].end.at - from;
            canon_copy_short(o, arena + from, n);
            o += n;
        }
        const auto written = static_cast<std::size_t>(o - c.temp.data());
        canon_copy_short(arena + content.at, c.temp.data(), written);
        c.len = content.at + written;
    } else {
        // The first run ends with the '{': places recorded before the object point into it.
        auto &list = c.reordered;
        list.clear();
        list.push_back({content.open, content.at});
        bool comma = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!kept(i)) {
                continue;
            }
            const std::size_t k = order[i];
            CanonPlace from = k == 0 ? content : first[k - 1].end;
            if (k != 0 && !comma) {
                from.at += 1; // past the comma written before it in the arena
            } else if (k == 0 && comma) {
                list.push_back(comma_run);
            }
            comma = true;
            canon_runs_between(c, from, first[k].end, list);
        }
        if (content.runs == 0) {
            c.runs.swap(list);
        } else {
            c.runs.resize(content.runs);
            c.runs.insert(c.runs.end(), list.begin(), list.end());
        }
        c.open = c.len;
    }
    c.members.drop_to(base);
}

const char *canon_object(Canon &c, const char *p, std::size_t depth_left, bool root) {
    if (depth_left == 0) {
        return nullptr;
    }
    c.put('{');
    const CanonPlace content = c.place();
    const std::size_t base = c.members.size();
    bool in_order = true;
    std::size_t shared = 0; // leading bytes all names so far share
    p = skip_space(p + 1, c.end);
    if (p < c.end && *p == '}') {
        ++p;
    } else {
        while (true) {
            if (p >= c.end || *p != '"') {
                return nullptr;
            }
            const char *key = p;
            bool key_escaped = false;
            if (!(p = canon_short_string(c, p, key_escaped))) {
                return nullptr;
            }
            const char *key_end = p;
            CanonMember member{};
            member.key = key + 1;
            member.key_size = static_cast<std::uint32_t>(key_end - key - 2);
            const char *key_limit = c.end;
            if (key_escaped) {
                std::string &decoded = c.decoded_keys.emplace_back();
                json_decode_string(std::string_view(key, static_cast<std::size_t>(key_end - key)),
                                   decoded);
                member.key = decoded.data();
                member.key_size = static_cast<std::uint32_t>(decoded.size());
                key_limit = member.key + member.key_size;
            }
            member.head = canon_head(member.key, member.key_size, 0, key_limit);
            p = skip_space(p, c.end);
            if (p >= c.end || *p != ':') {
                return nullptr;
            }
            c.put(':');
            p = skip_space(p + 1, c.end);
            const char *value = p;
            bool value_escaped = false;
            if (root && p < c.end && *p == '"') {
                p = canon_short_string(c, p, value_escaped);
            } else {
                p = canon_value(c, p, depth_left - 1, false);
            }
            if (!p) {
                return nullptr;
            }
            member.end = c.place();
            const bool first_member = c.members.size() == base;
            if (first_member) {
                shared = member.key_size;
            } else if (shared != 0) {
                shared = canon_shared(c.members.data()[base], member, shared);
            }
            member.tail_at = static_cast<std::uint32_t>(shared);
            member.tail = shared == 0 ? member.head
                                      : canon_head(member.key, member.key_size, shared, key_limit);
            member.next = canon_head(member.key, member.key_size, shared + 8, key_limit);
            if (!first_member && in_order && !canon_key_less(c.members.back(), member)) {
                in_order = false;
            }
            c.members.push(member);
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
        std::string &member = c.decoded_keys.emplace_back();
        append_json_string(member, c.set_key);
        member.push_back(':');
        append_json_string(member, c.set_value);
        std::memcpy(c.room(member.size()), member.data(), member.size());
        c.len += member.size();
        CanonMember set{};
        const char *set_end = c.set_key.data() + c.set_key.size();
        set.head = canon_head(c.set_key.data(), c.set_key.size(), 0, set_end);
        set.tail = set.head; // with `tail_at` 0
        set.next = canon_head(c.set_key.data(), c.set_key.size(), 8, set_end);
        set.key = c.set_key.data();
        set.key_size = static_cast<std::uint32_t>(c.set_key.size());
        set.end = c.place();
        if (c.members.size() > base) {
            if (!canon_key_less(c.members.back(), set)) {
                in_order = false;
            }
            shared = canon_shared(c.members.data()[base], set, shared);
        } else {
            shared = set.key_size;
        }
        c.members.push(set);
    }
    if (in_order) {
        c.members.drop_to(base);
    } else {
        canon_reorder(c, base, content, shared);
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
        return canon_short_string(c, p, escaped);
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

const char *canon_run_data(const Canon &c, std::size_t at) {
    return at & canon_input_tag ? c.begin + (at & ~canon_input_tag) : c.arena.get() + at;
}

// Copies the bytes [from, to) of the output, which the runs make up, to `o`.
void canon_gather(const Canon &c, std::size_t from, std::size_t to, char *o) {
    std::size_t at = 0; // where the run `i` starts in the output
    const std::size_t count = c.runs.size();
    for (std::size_t i = 0; i < count && at < to; ++i) {
        const CanonRun &run = c.runs[i];
        const std::size_t size = run.end - run.begin;
        if (at + size > from) {
            if (i + 12 < count) {
                // Reordered runs lie far apart in the arena.
                __builtin_prefetch(canon_run_data(c, c.runs[i + 12].begin));
            }
            const std::size_t skip = from > at ? from - at : 0;
            const std::size_t n = std::min(at + size, to) - (at + skip);
            std::memcpy(o, canon_run_data(c, run.begin) + skip, n);
            o += n;
        }
        at += size;
    }
}

constexpr std::size_t canon_parallel_from = 4 << 20;
constexpr std::size_t canon_gather_parts = 4;

} // namespace

bool json_write_canonical(std::string_view text, const JsonScanOptions &options, std::string &out,
                          const std::function<void(JsonMember &)> &on_member,
                          std::string_view set_key, std::string_view set_value) {
    if (set_key.size() + set_value.size() > canon_max_text / 6 ||
        text.size() + 6 * (set_key.size() + set_value.size()) > canon_max_text ||
        !simdjson::validate_utf8(text.data(), text.size())) {
        return false;
    }
    Canon c;
    c.begin = text.data();
    c.end = text.data() + text.size();
    c.on_member = &on_member;
    c.set_key = set_key;
    c.set_value = set_value;
    c.grow(text.size() + 6 * set_value.size() + 64);
    // Room for the members of dense texts: growing copies them, and large objects hold many.
    c.members.grow(text.size() / 64);
    // A large arena gets its memory on another thread, ahead of this one writing into it, until
    // the writing is done (long strings taken from the input leave most of it unused).
    auto prefault = text.size() >= canon_parallel_from
                        ? prefault_in_background(c.arena.get(), c.capacity)
                        : nullptr;
    c.put(',');
    c.open = c.len;
    const char *start = skip_space(text.data(), c.end);
    const char *p = canon_value(c, start, options.max_depth, true);
    prefault.reset();
    if (!p || skip_space(p, c.end) != c.end) {
        return false;
    }
    c.runs.push_back({c.open, c.len});
    std::size_t size = 0;
    for (const CanonRun &run : c.runs) {
        size += run.end - run.begin;
    }
    const std::size_t before = out.size();
    // The size is given back as computed here: libstdc++ 12 hands the callback the capacity it
    // allocated, which may be more.
    out.resize_and_overwrite(before + size, [&c, before, size](char *buffer, std::size_t) {
        // A large output is gathered in parts side by side, a run split where a part ends:
        // most of the time goes to memory the system hands out page by page.
        const std::size_t parts = size >= canon_parallel_from ? canon_gather_parts : 1;
        std::future<void> others[canon_gather_parts];
        for (std::size_t part = 1; part < parts; ++part) {
            const std::size_t from = part * size / parts;
            const std::size_t to = (part + 1) * size / parts;
            others[part] = run_beside(
                [&c, from, to, o = buffer + before + from] { canon_gather(c, from, to, o); });
        }
        canon_gather(c, 0, size / parts, buffer + before);
        for (auto &other : others) {
            if (other.valid()) {
                other.get();
            }
        }
        return before + size;
    });
    return true;
}

} // namespace quorvel

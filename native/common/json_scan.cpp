#include "common/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <simdjson.h>

#include "common/huge_pages.h"
#include "common/json.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvel {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The four hex digits at `p` (known to be there), or -1.
int hex4(const char *p) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(p[i]);
        if (digit < 0) {
            return -1;
        }
        value = value << 4 | digit;
    }
    return value;
}

// Each scan takes the position of a token and answers the position after it, or nullptr when
// the text is not JSON there; positions stay in registers instead of a shared cursor. `Strict`
// adds the surrogate and number range checks, so the plain scan pays nothing for them.

[[gnu::always_inline]] inline const char *skip_space(const char *p, const char *end) {
    // Compact JSON has none: one test for the common case.
    while (p < end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
        ++p;
    }
    return p;
}

// The first byte of [p, end) that a string cannot hold as it is: '"', '\\' or a control
// character; `end` when there is none. Strings of tens of megabytes pass through here.
[[gnu::always_inline]] inline const char *skip_plain_string_bytes(const char *p, const char *end) {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\') {
            return p;
        }
        ++p;
    }
    return p;
}

char *put_utf8(char *out, std::uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Writes the text of the valid escape at `p` (at the backslash) to `out` and moves `p` past it:
// a surrogate pair is read as one character, an unpaired surrogate as its three-byte form.
[[gnu::always_inline]] inline char *put_escape(const char *&p, const char *end, char *out) {
    const char e = p[1];
    p += 2;
    switch (e) {
    case 'b':
        *out++ = '\b';
        break;
    case 'f':
        *out++ = '\f';
        break;
    case 'n':
        *out++ = '\n';
        break;
    case 'r':
        *out++ = '\r';
        break;
    case 't':
        *out++ = '\t';
        break;
    case 'u': {
        auto cp = static_cast<std::uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const int low = hex4(p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                p += 6;
            }
        }
        out = put_utf8(out, cp);
        break;
    }
    default:
        *out++ = e; // '"', '\\', '/'
    }
    return out;
}

// `p` at the opening quote; `escaped` tells whether the string holds an escape. With
// `Decode`, the text of a string holding escapes goes to `decoded` in the same pass (a plain
// one is its token already).
template <bool Strict, bool Decode = false>
[[gnu::always_inline]] inline const char *scan_string(const char *p, const char *end, bool &escaped,
                                                      std::string *decoded = nullptr) {
    ++p;
    [[maybe_unused]] const char *run = p;
    while (true) {
        p = skip_plain_string_bytes(p, end);
        if (p >= end) {
            return nullptr;
        }
        const char c = *p;
        if (c == '"') {
            if constexpr (Decode) {
                if (escaped) {
                    decoded->append(run, static_cast<std::size_t>(p - run));
                    if (decoded->capacity() > 2 * decoded->size() + 64) {
                        decoded->shrink_to_fit();
                    }
                }
            }
            return p + 1;
        }
        if (c != '\\' || end - p < 2) {
            return nullptr; // a control character, or a cut escape
        }
        [[maybe_unused]] const char *escape = p;
        if constexpr (Decode) {
            if (!escaped) {
                // Unescaping only shrinks: one allocation for the whole string.
                decoded->reserve(static_cast<std::size_t>(end - run));
            }
            decoded->append(run, static_cast<std::size_t>(p - run));
        }
        escaped = true;
        const char e = p[1];
        if (e == 'u') {
            if (end - p < 6) {
                return nullptr;
            }
            const int unit = hex4(p + 2);
            if (unit < 0) {
                return nullptr;
            }
            if constexpr (Strict) {
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return nullptr; // a trailing surrogate alone
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (end - p < 12 || p[6] != '\\' || p[7] != 'u') {
                        return nullptr;
                    }
                    const int low = hex4(p + 8);
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return nullptr;
                    }
                    p += 6;
                }
            }
            p += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
            p += 2;
        } else {
            return nullptr;
        }
        if constexpr (Decode) {
            char text[4];
            const char *after = escape;
            const char *text_end = put_escape(after, end, text);
            decoded->append(text, static_cast<std::size_t>(text_end - text));
            p = after; // past a pair the check above left half read
            run = p;
        }
    }
}

[[gnu::always_inline]] inline const char *scan_digits(const char *p, const char *end) {
    const char *start = p;
    while (p < end && is_digit(*p)) {
        ++p;
    }
    return p > start ? p : nullptr;
}

// Whether a valid number token is surely within the double range without reading it: a plain
// integer of at most 300 digits.
bool plain_integer_in_range(const char *first, const char *last) {
    if (last - first > 300) {
        return false;
    }
    for (const char *q = first; q < last; ++q) {
        if (*q == '.' || *q == 'e' || *q == 'E') {
            return false;
        }
    }
    return true;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
template <bool Strict>
[[gnu::always_inline]] inline const char *scan_number(const char *p, const char *end) {
    const char *start = p;
    if (*p == '-') {
        ++p;
    }
    if (p < end && *p == '0') {
        ++p;
    } else if (!(p = scan_digits(p, end))) {
        return nullptr;
    }
    if (p < end && *p == '.') {
        if (!(p = scan_digits(p + 1, end))) {
            return nullptr;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (!(p = scan_digits(p, end))) {
            return nullptr;
        }
    }
    if constexpr (Strict) {
        if (!plain_integer_in_range(start, p) &&
            !json_number(std::string_view(start, static_cast<std::size_t>(p - start)))) {
            return nullptr;
        }
    }
    return p;
}

[[gnu::always_inline]] inline const char *scan_literal(const char *p, const char *end,
                                                       std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
        return nullptr;
    }
    return p + word.size();
}

using MemberSink = std::function<void(JsonMember &)>;

// What the root object's scan does with its members.
struct RootSink {
    const MemberSink *on_member;
    bool decode_strings;
};

template <bool Strict, bool Root>
const char *scan_object(const char *p, const char *end, std::size_t depth_left,
                        const RootSink *root);
template <bool Strict>
const char *scan_array(const char *p, const char *end, std::size_t depth_left);

// One value below the root object, after any white space, with `depth_left` more levels of
// arrays and objects allowed.
template <bool Strict>
[[gnu::always_inline]] inline const char *scan_value(const char *p, const char *end,
                                                     std::size_t depth_left, bool &escaped) {
    if (p >= end) {
        return nullptr;
    }
    switch (*p) {
    case '"':
        return scan_string<Strict>(p, end, escaped);
    case '{':
        return scan_object<Strict, false>(p, end, depth_left, nullptr);
    case '[':
        return scan_array<Strict>(p, end, depth_left);
    case 't':
        return scan_literal(p, end, "true");
    case 'f':
        return scan_literal(p, end, "false");
    case 'n':
        return scan_literal(p, end, "null");
    default:
        return *p == '-' || is_digit(*p) ? scan_number<Strict>(p, end) : nullptr;
    }
}

template <bool Strict>
const char *scan_array(const char *p, const char *end, std::size_t depth_left) {
    if (depth_left == 0) {
        return nullptr;
    }
    p = skip_space(p + 1, end);
    if (p < end && *p == ']') {
        return p + 1;
    }
    while (true) {
        bool escaped = false;
        if (!(p = scan_value<Strict>(p, end, depth_left - 1, escaped))) {
            return nullptr;
        }
        p = skip_space(p, end);
        if (p >= end) {
            return nullptr;
        }
        if (*p == ']') {
            return p + 1;
        }
        if (*p != ',') {
            return nullptr;
        }
        p = skip_space(p + 1, end);
    }
}

template <bool Strict, bool Root>
const char *scan_object(const char *p, const char *end, std::size_t depth_left,
                        [[maybe_unused]] const RootSink *root) {
    if (depth_left == 0) {
        return nullptr;
    }
    p = skip_space(p + 1, end);
    if (p < end && *p == '}') {
        return p + 1;
    }
    while (true) {
        if (p >= end || *p != '"') {
            return nullptr;
        }
        const char *key = p;
        bool key_escaped = false;
        if (!(p = scan_string<Strict>(p, end, key_escaped))) {
            return nullptr;
        }
        const char *key_end = p;
        p = skip_space(p, end);
        if (p >= end || *p != ':') {
            return nullptr;
        }
        p = skip_space(p + 1, end);
        if constexpr (Root) {
            JsonMember member;
            member.key_escaped = key_escaped;
            const char *value = p;
            if (root->decode_strings && p < end && *p == '"') {
                p = scan_string<Strict, true>(p, end, member.value_escaped, &member.decoded_value);
            } else {
                p = scan_value<Strict>(p, end, depth_left - 1, member.value_escaped);
            }
            if (!p) {
                return nullptr;
            }
            member.key = std::string_view(key, static_cast<std::size_t>(key_end - key));
            member.value = std::string_view(value, static_cast<std::size_t>(p - value));
            (*root->on_member)(member);
        } else {
            bool value_escaped = false;
            if (!(p = scan_value<Strict>(p, end, depth_left - 1, value_escaped))) {
                return nullptr;
            }
        }
        p = skip_space(p, end);
        if (p >= end) {
            return nullptr;
        }
        if (*p == '}') {
            return p + 1;
        }
        if (*p != ',') {
            return nullptr;
        }
        p = skip_space(p + 1, end);
    }
}

template <bool Strict>
std::optional<JsonScan> scan(std::string_view text, const JsonScanOptions &options,
                             const MemberSink &on_member) {
    const char *end = text.data() + text.size();
    const char *start = skip_space(text.data(), end);
    const char *p = nullptr;
    if (on_member && start < end && *start == '{') {
        const RootSink root{&on_member, options.decode_root_strings};
        p = scan_object<Strict, true>(start, end, options.max_depth, &root);
    } else {
        bool escaped = false;
        p = scan_value<Strict>(start, end, options.max_depth, escaped);
    }
    if (!p || skip_space(p, end) != end) {
        return std::nullopt;
    }
    return JsonScan{*start == '{'};
}

// Whether a valid number token is below 1 in magnitude by its digits and exponent (so an
// out-of-range reading is an underflow, not an overflow).
bool underflows(const char *first, const char *last) {
    if (*first == '-') {
        ++first;
    }
    long long place = 0; // the number's decimal magnitude, roughly
    bool seen_nonzero = false;
    const char *q = first;
    for (; q < last && is_digit(*q); ++q) {
        if (*q != '0' || seen_nonzero) {
            seen_nonzero = true;
            ++place;
        }
    }
    if (q < last && *q == '.') {
        for (++q; q < last && is_digit(*q); ++q) {
            if (!seen_nonzero) {
                if (*q != '0') {
                    seen_nonzero = true;
                } else {
                    --place;
                }
            }
        }
    }
    long long exponent = 0;
    if (q < last && (*q == 'e' || *q == 'E')) {
        ++q;
        const bool minus = *q == '-';
        if (*q == '-' || *q == '+') {
            ++q;
        }
        for (; q < last; ++q) {
            exponent = std::min(exponent * 10 + (*q - '0'), 1'000'000'000LL);
        }
        if (minus) {
            exponent = -exponent;
        }
    }
    return !seen_nonzero || place + exponent < 0;
}

// Copies the string bytes at `p` to `out` up to the first backslash or `end`; both positions
// move on by the bytes copied.
[[gnu::always_inline]] inline void copy_plain(const char *&p, const char *end, char *&out) {
#if defined(__SSE2__) || defined(_M_X64)
    // Whole blocks are stored before looking: the output never runs ahead of the input, so a
    // block written past the backslash stays inside the buffer and is overwritten next.
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash));
        if (mask != 0) {
            const int n = __builtin_ctz(static_cast<unsigned>(mask));
            p += n;
            out += n;
            return;
        }
        p += 16;
        out += 16;
    }
#endif
    while (p < end && *p != '\\') {
        *out++ = *p++;
    }
}

} // namespace

std::optional<JsonScan> json_scan(std::string_view text, const JsonScanOptions &options,
                                  const std::function<void(JsonMember &)> &on_member) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return std::nullopt;
    }
    if (options.representable) {
        return scan<true>(text, options, on_member);
    }
    return scan<false>(text, options, on_member);
}

JsonKind json_kind(std::string_view token) {
    switch (token.front()) {
    case '{':
        return JsonKind::object;
    case '[':
        return JsonKind::array;
    case '"':
        return JsonKind::string;
    case 't':
    case 'f':
        return JsonKind::boolean;
    case 'n':
        return JsonKind::null;
    default:
        return JsonKind::number;
    }
}

void json_decode_string(std::string_view token, std::string &out) {
    // Unescaping only shrinks, so the token's size is room enough.
    const std::size_t before = out.size();
    out.resize_and_overwrite(before + token.size(), [&](char *buffer, std::size_t) {
        char *o = buffer + before;
        const char *p = token.data() + 1;
        const char *end = token.data() + token.size() - 1; // the closing quote
        while (true) {
            copy_plain(p, end, o);
            if (p >= end) {
                return static_cast<std::size_t>(o - buffer);
            }
            o = put_escape(p, end, o);
        }
    });
}

std::optional<JsonNumber> json_number(std::string_view token) {
    const char *start = token.data();
    const char *last = start + token.size();
    const bool negative = *start == '-';
    const char *first = start + (negative ? 1 : 0);
    const char *int_end = first;
    while (int_end < last && is_digit(*int_end)) {
        ++int_end;
    }
    JsonNumber number;
    if (int_end == last) {
        std::uint64_t magnitude = 0;
        auto [ptr, ec] = std::from_chars(first, int_end, magnitude);
        const bool fits = ec == std::errc() && ptr == int_end;
        // "-0" and integers beyond 64 bits count as floating point.
        if (fits && !negative) {
            number.kind = JsonNumber::Kind::unsigned_integer;
            number.unsigned_integer = magnitude;
            return number;
        }
        if (fits && negative && magnitude != 0 && magnitude <= (1ULL << 63)) {
            number.kind = JsonNumber::Kind::negative_integer;
            number.negative_integer =
                magnitude == (1ULL << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
            return number;
        }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, last, d);
    if (ec == std::errc::result_out_of_range && ptr == last && underflows(start, last)) {
        d = negative ? -0.0 : 0.0; // too small for a double: zero, as JSON readers take it
    } else if (ec != std::errc() || ptr != last) {
        return std::nullopt; // beyond the double range
    }
    number.kind = JsonNumber::Kind::floating;
    number.floating = d;
    return number;
}

namespace {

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
    const MemberSink *on_member = nullptr;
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

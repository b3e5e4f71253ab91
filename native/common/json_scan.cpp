#include "common/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <simdjson.h>

#include "common/json_chars.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvel {
namespace {

using namespace json_chars;

// Each scan takes the position of a token and answers the position after it, or nullptr when
// the text is not JSON there; positions stay in registers instead of a shared cursor. `Strict`
// adds the surrogate and number range checks, so the plain scan pays nothing for them.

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

// Skipping parts of a text already validated: only the structure is followed, and nothing
// past `end` is read even if the text was not valid after all.

// `p` at the opening quote of a valid string; the position after its closing quote.
const char *skip_valid_string(const char *p, const char *end, bool &escaped) {
    ++p;
    while (true) {
        p = skip_plain_string_bytes(p, end);
        if (p >= end) {
            return end;
        }
        if (*p == '"') {
            return p + 1;
        }
        if (*p == '\\') {
            escaped = true;
            // The escaped character is skipped too; a "\u" escape's digits are plain bytes.
            p = end - p >= 2 ? p + 2 : end;
        } else {
            ++p; // a control character: not valid, but keep going
        }
    }
}

// `p` at the first byte of a valid value; the position after it.
const char *skip_valid_value(const char *p, const char *end, bool &escaped) {
    if (p >= end) {
        return end;
    }
    if (*p == '"') {
        return skip_valid_string(p, end, escaped);
    }
    if (*p == '{' || *p == '[') {
        std::size_t depth = 0;
        while (p < end) {
            const char c = *p;
            if (c == '"') {
                bool inner = false;
                p = skip_valid_string(p, end, inner);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return p + 1;
            }
            ++p;
        }
        return end;
    }
    // A number or a literal runs up to the next delimiter.
    while (p < end && *p != ',' && *p != ']' && *p != '}' && *p != ' ' && *p != '\t' &&
           *p != '\n' && *p != '\r') {
        ++p;
    }
    return p;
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

bool json_array_each(std::string_view array,
                     const std::function<bool(std::string_view element)> &on_element) {
    if (array.size() < 2) {
        return true;
    }
    const char *end = array.data() + array.size() - 1; // the closing bracket
    const char *p = skip_space(array.data() + 1, end);
    while (p < end) {
        bool escaped = false;
        const char *value_end = skip_valid_value(p, end, escaped);
        if (value_end == p) {
            return true; // not a valid token after all
        }
        if (!on_element(std::string_view(p, static_cast<std::size_t>(value_end - p)))) {
            return false;
        }
        p = skip_space(value_end, end);
        if (p < end && *p == ',') {
            p = skip_space(p + 1, end);
        }
    }
    return true;
}

bool json_object_each(std::string_view object, const std::function<bool(JsonMember &)> &on_member) {
    if (object.size() < 2) {
        return true;
    }
    const char *end = object.data() + object.size() - 1; // the closing brace
    const char *p = skip_space(object.data() + 1, end);
    while (p < end) {
        JsonMember member;
        const char *key_end = skip_valid_string(p, end, member.key_escaped);
        member.key = std::string_view(p, static_cast<std::size_t>(key_end - p));
        p = skip_space(key_end, end);
        if (p < end && *p == ':') {
            p = skip_space(p + 1, end);
        }
        const char *value_end = skip_valid_value(p, end, member.value_escaped);
        if (*member.key.data() != '"' || value_end == p) {
            return true; // not a valid token after all
        }
        member.value = std::string_view(p, static_cast<std::size_t>(value_end - p));
        if (!on_member(member)) {
            return false;
        }
        p = skip_space(value_end, end);
        if (p < end && *p == ',') {
            p = skip_space(p + 1, end);
        }
    }
    return true;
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

} // namespace quorvel

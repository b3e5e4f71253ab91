#pragma once
// Character-level pieces shared by the JSON scanner and the canonical writer.

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace quorvel::json_chars {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

inline int hex_value(char c) {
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
inline int hex4(const char *p) {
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

[[gnu::always_inline]] inline const char *skip_space(const char *p, const char *end) {
    // Compact JSON has none: one test for the common case.
    while (p < end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
        ++p;
    }
    return p;
}

inline char *put_utf8(char *out, std::uint32_t cp) {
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

[[gnu::always_inline]] inline const char *scan_digits(const char *p, const char *end) {
    const char *start = p;
    while (p < end && is_digit(*p)) {
        ++p;
    }
    return p > start ? p : nullptr;
}

[[gnu::always_inline]] inline const char *scan_literal(const char *p, const char *end,
                                                       std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
        return nullptr;
    }
    return p + word.size();
}

#if defined(__SSE2__) || defined(_M_X64)
// One bit per byte of `v` that a string cannot hold as it is: '"', '\\' or a control character.
[[gnu::always_inline]] inline int string_stops(__m128i v) {
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    return _mm_movemask_epi8(hits);
}
#endif

// The first byte of [p, end) that a string cannot hold as it is: '"', '\\' or a control
// character; `end` when there is none. Strings of tens of megabytes pass through here.
[[gnu::always_inline]] inline const char *skip_plain_string_bytes(const char *p, const char *end) {
#if defined(__SSE2__) || defined(_M_X64)
    while (end - p >= 16) {
        const int mask = string_stops(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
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

} // namespace quorvel::json_chars

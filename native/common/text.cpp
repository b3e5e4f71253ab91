/*
 * Decodes UTF-8 one character at a time with utf8_sequence, which the other functions build on.
 * Trimming and splitting test each decoded character against the White_Space list, utf8_lossy
 * copies valid sequences and puts U+FFFD in place of each invalid stretch, and the UTF-16LE pair
 * converts between encodings through code points. Invalid UTF-8 never stalls a walk, because the
 * decoder always reports at least one byte to skip.
 */
#include "common/text.h"

namespace quorvel {

// The ranges are C0 tab to carriage return, space, NEL, no-break space and the listed spaces and
// separators; ASCII letters and digits all fall outside every range.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Length of the valid UTF-8 sequence at `i` (1..4), or 0 when the bytes there are not one;
// `*cp` gets its code point. `invalid` gets the length of the maximal invalid prefix.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t *cp, std::size_t *invalid) {
    // Reads bytes as unsigned so that comparisons with 0x80 and above work whatever the signedness
    // of char.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    *invalid = 1;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above are never valid, which rejects overlong two-byte
    // forms and values past U+10FFFF before any continuation byte is read.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // Narrowing the first continuation byte's range does the rest: after E0 it must be A0..BF
        // (no overlong three-byte forms), after ED 80..9F (no surrogates), after F0 90..BF, after
        // F4 80..8F.
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    // On a failure at continuation k, `invalid` is k, so the lead byte and the k-1 good
    // continuations are skipped as one unit: E2 82 followed by 'A' is two bytes invalid, then 'A'
    // decodes normally.
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            *invalid = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            *invalid = k;
            return 0;
        }
        // Each continuation adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    *cp = value;
    return need + 1;
}

// Byte length of the white-space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    char32_t cp = 0;
    std::size_t invalid = 0;
    std::size_t n = utf8_sequence(s, i, &cp, &invalid);
    return n > 0 && is_unicode_white_space(cp) ? n : 0;
}

} // namespace

// Trailing characters are found by stepping back from the end, since UTF-8 cannot be decoded
// backwards directly.
std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = white_space_at(text, begin);
        if (n == 0) {
            break;
        }
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // Stops at `begin` and after at most three continuation bytes, so it lands on a lead byte
        // or on a stray continuation byte that then fails to decode.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        std::size_t n = white_space_at(text, start);
        // The character must end exactly at `end`; a stray continuation byte or an invalid tail
        // stops trimming and stays in the result.
        if (n == 0 || start + n != end) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Empty pieces never appear: leading, trailing and repeated white space produce nothing, and text
// with no other characters gives an empty vector.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0, start = 0;
    bool in_piece = false;
    while (i < text.size()) {
        std::size_t n = white_space_at(text, i);
        if (n > 0) {
            if (in_piece) {
                pieces.push_back(text.substr(start, i - start));
                in_piece = false;
            }
            i += n;
        } else {
            if (!in_piece) {
                start = i;
                in_piece = true;
            }
            // Steps one byte at a time inside a piece; a multi-byte character that is not white
            // space is simply passed over byte by byte.
            ++i;
        }
    }
    if (in_piece) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

Utf8Char utf8_decode_at(std::string_view text, std::size_t at) {
    char32_t cp = 0;
    std::size_t invalid = 0;
    const std::size_t n = utf8_sequence(text, at, &cp, &invalid);
    // For invalid input the length is the maximal invalid prefix, so a caller advancing by
    // `length` stays in step with utf8_lossy.
    return n > 0 ? Utf8Char{cp, n, true} : Utf8Char{0xFFFD, invalid, false};
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        std::size_t invalid = 0;
        std::size_t n = utf8_sequence(bytes, i, &cp, &invalid);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // U+FFFD encoded in UTF-8.
            out += "\xEF\xBF\xBD";
            i += invalid;
        }
    }
    return out;
}

std::vector<std::uint8_t> utf16le_from_utf8(std::string_view utf8) {
    std::vector<std::uint8_t> out;
    out.reserve(utf8.size() * 2);
    auto unit = [&](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0xFFFD;
        std::size_t invalid = 0;
        std::size_t n = utf8_sequence(utf8, i, &cp, &invalid);
        // Invalid bytes are skipped by their maximal prefix and become one U+FFFD unit each.
        i += n > 0 ? n : invalid;
        if (n == 0) {
            cp = 0xFFFD;
        }
        // Astral code points become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving D83D
        // then DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::optional<std::string> utf8_from_utf16le(const std::vector<std::uint8_t> &bytes) {
    if (bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = bytes[i] | (char32_t{bytes[i + 1]} << 8);
        char32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a full unit after it; with even length, i + 3 < size means
            // both of its bytes exist.
            if (i + 3 >= bytes.size()) {
                return std::nullopt;
            }
            char32_t low = bytes[i + 2] | (char32_t{bytes[i + 3]} << 8);
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        // Encodes the code point in one to four bytes by range; surrogates never reach here, since
        // they either paired up or failed above.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

} // namespace quorvel

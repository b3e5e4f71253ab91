#pragma once
// Text helpers: UTF-8 decoding, Unicode White_Space, lossy UTF-8, UTF-16LE.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct Utf8Char {
    char32_t code_point; // U+FFFD for an invalid sequence
    std::size_t length;  // bytes taken: the sequence, or its maximal invalid prefix
    bool valid;
};

// The character at text[at] (at < text.size()).
Utf8Char utf8_decode_at(std::string_view text, std::size_t at);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` (UTF-8) without Unicode White_Space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// Pieces of `text` between runs of Unicode White_Space.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// `bytes` as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-8 (valid) to UTF-16LE bytes, and back; back fails on an odd length or a lone surrogate.
std::vector<std::uint8_t> utf16le_from_utf8(std::string_view utf8);
std::optional<std::string> utf8_from_utf16le(const std::vector<std::uint8_t> &bytes);

} // namespace quorvel

#pragma once
// Strict base64 (RFC 4648 section 4, canonical form only) and unpadded base64url encoding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Bytes a text of `text_length` characters can decode to at most: three per four
// characters, rounded up. The decoders need this much room.
constexpr std::size_t base64_decoded_capacity(std::size_t text_length) {
    return text_length / 4 * 3 + (text_length % 4 * 3 + 3) / 4;
}

// Decodes canonical standard base64: length a multiple of 4, exactly the "=" padding the last
// group needs, zero unused bits, nothing outside A-Z a-z 0-9 + / (no white space, no "-" or
// "_", no "=" before the padding). The empty text decodes to no bytes. Empty optional when
// the text is not canonical.
std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text);

// Same rules, decoding into `out`, which must hold base64_decoded_capacity(text.size())
// bytes. Returns the number of bytes decoded. `out` may be overwritten even on refusal.
std::optional<std::size_t> base64_decode_canonical_into(std::string_view text,
                                                        std::span<std::uint8_t> out);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

} // namespace quorvel

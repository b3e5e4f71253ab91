// The export name cleaner on arbitrary bytes: the suggestion is valid UTF-8 of at most 180
// characters, holds no dropped character or path separator and has no dot at either end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/export.h"

namespace {

// Number of characters in valid UTF-8 (shortest form, no surrogates), or -1.
long utf8_length(std::string_view text) {
    long count = 0;
    // count rises once per character, while i advances by that character's byte length at the end
    // of the loop.
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte sets the sequence length. 0x80–0xC1 (continuation bytes or overlong
        // two-byte leads) and 0xF5 and above give 0, which counts as invalid.
        std::size_t n = b < 0x80                ? 1
                        : b >= 0xC2 && b < 0xE0 ? 2
                        : b >= 0xE0 && b < 0xF0 ? 3
                        : b >= 0xF0 && b < 0xF5 ? 4
                                                : 0;
        // Rejects a sequence cut off by the end of the text.
        if (n == 0 || text.size() - i < n) {
            return -1;
        }
        // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For example, C3 A9 gives 3 << 6 | 0x29 = 0xE9.
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return -1;
            }
            c = c << 6 | (next & 0x3F);
        }
        // Rejects overlong three- and four-byte forms, code points above 0x10FFFF and surrogates.
        if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
            (c >= 0xD800 && c <= 0xDFFF)) {
            return -1;
        }
        i += n;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char *>(data), size);
    const std::string suggested = quorvel::export_suggested_name(name);
    const long length = utf8_length(suggested);
    // A length of -1 means invalid UTF-8, and 0 means an empty suggestion; both fail.
    if (length <= 0 || length > 180) {
        std::abort();
    }
    // The explicit length of 11 includes the literal's terminating zero, so a NUL byte is refused
    // along with the separators and DEL.
    if (suggested.find_first_of(std::string_view("/\\<>:\"|?*\x7f", 11)) != std::string::npos) {
        std::abort();
    }
    for (std::size_t i = 0; i < suggested.size(); ++i) {
        const auto c = static_cast<unsigned char>(suggested[i]);
        // C1 controls U+0080 to U+009F are encoded as C2 followed by 80 to 9F.
        const bool c1_control = c == 0xC2 && i + 1 < suggested.size() &&
                                static_cast<unsigned char>(suggested[i + 1]) < 0xA0;
        if (c < 0x20 || c1_control) {
            std::abort();
        }
    }
    if (suggested.front() == '.' || suggested.back() == '.') {
        std::abort();
    }
    // The first byte sets a limit of 0 to 7 characters. For example, 'A' (65) gives 1.
    const std::size_t limit = size == 0 ? 0 : data[0] % 8;
    const long kept = utf8_length(quorvel::export_name_clean(name, limit));
    // The cleaned name must be valid UTF-8 of at most limit characters. Unlike the suggestion, it
    // may be empty.
    if (kept < 0 || static_cast<std::size_t>(kept) > limit) {
        std::abort();
    }
    return 0;
}

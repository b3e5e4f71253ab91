/*
 * Decodes and encodes base64. Decoding looks up each character in four tables built at compile
 * time, one per position in a group. On x86-64 with AVX2 and enough input, most whole groups go
 * through a 32-character vector loop. The scalar loop then handles the whole groups still left
 * except the last one. The last group is checked separately for padding and zero unused bits.
 * Encoding shares one routine: the standard alphabet with "=" padding, or the URL alphabet without
 * it.
 */
#include "common/base64.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The vector path is compiled in only for x86-64 GCC or Clang; it is also gated at run time by
// have_avx2.
#define QUORVEL_BASE64_AVX2 1
#endif

namespace quorvel {
namespace {

// Bit 24 lies above the 24 bits of a group, so ORing the four look-ups keeps it set whenever any
// character is invalid.
constexpr std::uint32_t bad_char = 0x01000000;

// Every other byte, "=" included, gives -1, so padding counts as invalid wherever a data character
// is expected.
constexpr int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// One table per position in a group, holding the sextet already shifted into place, so a
// group is four loads and three ORs; an invalid character sets bit 24.
constexpr std::array<std::uint32_t, 256> position_table(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const int v = sextet(static_cast<unsigned char>(c));
        table[c] = v < 0 ? bad_char : static_cast<std::uint32_t>(v) << shift;
    }
    return table;
}

constexpr auto d0 = position_table(18);
constexpr auto d1 = position_table(12);
constexpr auto d2 = position_table(6);
constexpr auto d3 = position_table(0);

// Example: "TWFu" gives 19<<18 | 22<<12 | 5<<6 | 46 = 0x4D616E, which is the bytes "Man".
inline std::uint32_t group_value(const unsigned char *in) {
    return d0[in[0]] | d1[in[1]] | d2[in[2]] | d3[in[3]];
}

// Decodes whole groups without padding; false on the first invalid character.
bool decode_groups_scalar(const unsigned char *in, std::size_t groups, std::uint8_t *out) {
    for (std::size_t g = 0; g < groups; ++g, in += 4, out += 3) {
        const std::uint32_t v = group_value(in);
        if (v & bad_char) {
            return false;
        }
        // The high byte of the 24-bit value comes first.
        out[0] = static_cast<std::uint8_t>(v >> 16);
        out[1] = static_cast<std::uint8_t>(v >> 8);
        out[2] = static_cast<std::uint8_t>(v);
    }
    return true;
}

#ifdef QUORVEL_BASE64_AVX2
// Classifies and translates 32 characters at once by nibble look-ups, then packs the sextets
// with two multiply-adds and a shuffle. Each step reads 32 characters and stores 32 bytes of
// which 24 are output, so the caller keeps 8 bytes of room after them.
__attribute__((target("avx2"))) std::size_t
decode_blocks_avx2(const unsigned char *in, std::size_t blocks, std::uint8_t *out) {
    const __m256i lut_lo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i lut_roll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask_2f = _mm256_set1_epi8(0x2F);
    const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
    const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    std::size_t done = 0;
    // Each block is 32 characters, that is 8 groups, giving 24 output bytes.
    for (; done < blocks; ++done, in += 32, out += 24) {
        __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
        const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
        const __m256i lo_nibbles = _mm256_and_si256(str, mask_2f);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
        // A nonzero result marks a character outside the alphabet somewhere in the block. The loop
        // stops with `done` counting only the blocks before it.
        if (!_mm256_testz_si256(lo, hi)) {
            break;
        }
        const __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
        const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
        str = _mm256_add_epi8(str, roll);
        const __m256i pairs = _mm256_maddubs_epi16(str, merge_pairs);
        __m256i bytes = _mm256_madd_epi16(pairs, merge_quads);
        bytes = _mm256_shuffle_epi8(bytes, pack);
        // Gathers the 12 useful bytes of each 128-bit lane into the low 24 bytes of the store.
        bytes = _mm256_permutevar8x32_epi32(bytes, lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
    }
    return done;
}

bool have_avx2() {
    // The CPU is queried once; a function-local static is initialised a single time even across
    // threads.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

} // namespace

std::optional<std::size_t> base64_decode_canonical_into(std::string_view text,
                                                        std::span<std::uint8_t> out) {
    const std::size_t n = text.size();
    // A length that is not a multiple of four is refused before anything is written.
    if (n % 4 != 0) {
        return std::nullopt;
    }
    if (n == 0) {
        return 0;
    }
    // An undersized buffer is a caller error and aborts the process instead of returning a
    // refusal.
    if (out.size() < base64_decoded_capacity(n)) {
        std::fputs("base64_decode_canonical_into: output buffer too small\n", stderr);
        std::abort();
    }
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    std::uint8_t *dst = out.data();
    // For example, n = 8 leaves one whole group for the scalar loop before the last group.
    std::size_t groups = n / 4 - 1; // the last group may carry padding
#ifdef QUORVEL_BASE64_AVX2
    if (have_avx2() && groups >= 12) {
        // Stop early enough that the 8 spare bytes of each store still land inside `out`.
        const std::size_t blocks = (groups - 4) / 8;
        const std::size_t done = decode_blocks_avx2(in, blocks, dst);
        if (done < blocks) {
            // One invalid character in any block refuses the whole text.
            return std::nullopt;
        }
        in += done * 32;
        dst += done * 24;
        groups -= done * 8;
    }
#endif
    if (!decode_groups_scalar(in, groups, dst)) {
        return std::nullopt;
    }
    in += groups * 4;
    dst += groups * 3;

    // Last group: "xxxx", "xxx=" or "xx==", with the bits below the data set to zero.
    std::size_t tail = 3;
    std::uint32_t v = 0;
    // A "=" in the third place with data in the fourth falls here; d2 then sets bad_char and the
    // text is refused.
    if (in[3] != '=') {
        v = group_value(in);
    } else if (in[2] != '=') {
        v = d0[in[0]] | d1[in[1]] | d2[in[2]];
        // In "xxx=" the third character's two low bits must be zero. "TWE=" passes, but "TWF="
        // leaves 64 in the low byte and is refused.
        if (v & 0xFF) {
            return std::nullopt;
        }
        tail = 2;
    } else {
        v = d0[in[0]] | d1[in[1]];
        // In "xx==" the second character's low four bits must be zero. "TQ==" passes, but "TR=="
        // leaves 4096 below the top byte and is refused.
        if (v & 0xFFFF) {
            return std::nullopt;
        }
        tail = 1;
    }
    // bad_char lies outside both masks above, so it is checked separately. This also catches
    // "x===", where d1 maps "=" to it.
    if (v & bad_char) {
        return std::nullopt;
    }
    const std::uint8_t last[3] = {static_cast<std::uint8_t>(v >> 16),
                                  static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    for (std::size_t i = 0; i < tail; ++i) {
        dst[i] = last[i];
    }
    // The bytes already written plus the 1 to 3 bytes of the last group.
    return static_cast<std::size_t>(dst - out.data()) + tail;
}

std::optional<std::vector<std::uint8_t>> base64_decode_canonical(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // The vector is sized to the full capacity and zero-filled, then shrunk to the decoded size.
    std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
    const auto size = base64_decode_canonical_into(text, out);
    if (!size) {
        return std::nullopt;
    }
    out.resize(*size);
    return out;
}

namespace {

std::string encode(std::span<const std::uint8_t> bytes, const char *alphabet, bool pad) {
    std::string out;
    // Reserves the padded length; the unpadded URL form uses at most this much.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // A trailing 1 or 2 bytes give 2 or 3 characters, plus "==" or "=" when padding is on.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (pad) {
            out += "==";
        }
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) {
            out.push_back('=');
        }
    }
    return out;
}

constexpr char standard_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

} // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, standard_alphabet, true);
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(as_bytes(bytes));
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, url_alphabet, false);
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(as_bytes(bytes));
}

} // namespace quorvel

// The strict decoder must never read or write out of bounds, and anything it accepts must be
// the one canonical encoding of its bytes.
#include "common/base64.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto decoded = quorvel::base64_decode_canonical(text);
    if (decoded) {
        if (decoded->size() > quorvel::base64_decoded_capacity(size) ||
            quorvel::base64_encode(*decoded) != text) {
            std::fputs("accepted text is not the canonical encoding of its bytes\n", stderr);
            std::abort();
        }
    }
    // Every byte string encodes to something the decoder takes back unchanged.
    const std::string encoded = quorvel::base64_encode(text);
    const auto again = quorvel::base64_decode_canonical(encoded);
    if (!again ||
        std::string_view(reinterpret_cast<const char *>(again->data()), again->size()) != text) {
        std::fputs("encode/decode round trip lost bytes\n", stderr);
        std::abort();
    }
    const std::string url = quorvel::base64url_encode(text);
    if (url.size() != (size * 4 + 2) / 3) {
        std::fputs("unpadded base64url has the wrong length\n", stderr);
        std::abort();
    }
    return 0;
}

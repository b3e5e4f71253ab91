/*
 * Fills buffers from the kernel's getrandom and shapes the bytes into a vector, a 64-bit number or
 * base64url text. Every value passes through fill_random, so a failing generator stops the process
 * rather than handing back fewer bytes.
 */
#include "common/random.h"

#include "common/base64.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace quorvel {

namespace {

void fill_random(std::uint8_t *out, std::size_t n) {
    while (n > 0) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop
        // moves past what arrived and retries EINTR until all n bytes are filled.
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

} // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    fill_random(out.data(), n);
    return out;
}

std::uint64_t random_u64() {
    std::uint8_t raw[8];
    fill_random(raw, sizeof raw);
    std::uint64_t v = 0;
    std::memcpy(&v, raw, sizeof v);
    return v;
}

std::string random_base64url(std::size_t n) {
    std::vector<std::uint8_t> bytes = random_bytes(n);
    return base64url_encode(std::span<const std::uint8_t>(bytes));
}

} // namespace quorvel

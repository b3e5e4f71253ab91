#pragma once
// Random values from the operating system's generator: identities, nonces, PKCE values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// `n` bytes from the OS (getrandom); a failure of the OS generator is a fatal stop.
std::vector<std::uint8_t> random_bytes(std::size_t n);

std::uint64_t random_u64();

// Unpadded base64url text of `n` random bytes: 24 characters for 18, 43 for 32, 22 for 16.
std::string random_base64url(std::size_t n);

} // namespace quorvel

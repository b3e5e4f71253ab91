#pragma once
// One secret kept by the operating system for the user (Credential Manager on Windows,
// the Secret Service on Linux), addressed by a service and a user name.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

namespace quorvel {

// Any failure other than "no such entry"; the callers word it for the user.
struct CredentialStoreFailure {};

struct CredentialStore {
    // nullopt: there is no entry.
    std::function<std::expected<std::optional<std::vector<std::uint8_t>>, CredentialStoreFailure>()>
        read;
    // Writes or replaces the entry's secret bytes.
    std::function<std::expected<void, CredentialStoreFailure>(const std::vector<std::uint8_t>&)>
        write;
    // Removing an entry that does not exist succeeds.
    std::function<std::expected<void, CredentialStoreFailure>()> remove;
};

} // namespace quorvel

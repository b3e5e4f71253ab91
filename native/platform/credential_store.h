#pragma once
// One secret kept by the operating system for the user (Credential Manager on Windows,
// the Secret Service on Linux), addressed by a service and a user name.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// Any failure other than "no such entry"; the callers word it for the user.
struct CredentialStoreFailure {};

// The store as the user knows it on this platform, for those words: inside a sentence and at
// its start.
struct CredentialStoreName {
    std::string_view in_sentence;
    std::string_view at_start;
};
#ifdef _WIN32
inline constexpr CredentialStoreName credential_store_name{"Windows Credential Manager",
                                                           "Windows Credential Manager"};
#else
inline constexpr CredentialStoreName credential_store_name{"the system keyring",
                                                           "The system keyring"};
#endif

struct CredentialStore {
    // nullopt: there is no entry.
    std::function<std::expected<std::optional<std::vector<std::uint8_t>>, CredentialStoreFailure>()>
        read;
    // Writes or replaces the entry's secret bytes.
    std::function<std::expected<void, CredentialStoreFailure>(const std::vector<std::uint8_t> &)>
        write;
    // Removing an entry that does not exist succeeds.
    std::function<std::expected<void, CredentialStoreFailure>()> remove;
};

// The system's entry for `service` and `user` (the Secret Service's default collection on
// Linux). A locked collection counts as a failure, never as "no entry".
CredentialStore system_credential_store(std::string_view service, std::string_view user);

// A store that keeps the secret in this process only (tests, the command host). Its
// `fail_*` switches make the next calls fail as a broken system store would.
struct MemoryCredentialState {
    std::mutex lock;
    std::optional<std::vector<std::uint8_t>> secret;
    bool fail_read = false;
    bool fail_write = false;
    bool fail_remove = false;
};
CredentialStore memory_credential_store(std::shared_ptr<MemoryCredentialState> state);

} // namespace quorvel

#pragma once
// The managed sign-in state: the cached access token for the life of the process.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel {

struct CachedAccessToken {
    std::string access_token; // exactly as the token endpoint returned it
    std::chrono::system_clock::time_point expiry;
};

// Held only to read or replace the slot, never across a network or keyring call.
struct OAuthRuntime {
    std::mutex lock;
    std::optional<CachedAccessToken> slot;
};

} // namespace quorvel

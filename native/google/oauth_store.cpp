// The access-token cache, the stored refresh token and sign-out.

#include <algorithm>

#include "common/text.h"
#include "google/oauth.h"

namespace quorvel {

namespace {

// This is the limit for either token in UTF-8 bytes. The refresh token must also fit the 1,280
// UTF-16 unit bound.
constexpr std::size_t max_token_bytes = 4096;
// The Windows credential blob holds at most 2,560 bytes; the same bound keeps tokens
// portable between the platforms' stores.
constexpr std::size_t max_token_utf16_units = 1280;

constexpr const char *invalid_refresh_text = "Google returned an invalid refresh token.";

// The store's failures name the store of this platform.
std::string unavailable_text() {
    // The sentence starts with the store's name, for example "The system keyring is unavailable."
    // outside Windows.
    return std::string(credential_store_name.at_start) + " is unavailable.";
}
std::string store_failure(std::string_view lead) {
    // For example: "Could not read the Google Drive sign-in from the system keyring."
    return std::string(lead) + std::string(credential_store_name.in_sentence) + ".";
}
std::string read_failed_text() {
    return store_failure("Could not read the Google Drive sign-in from ");
}
std::string write_failed_text() {
    return store_failure("Could not protect the Google Drive sign-in in ");
}
std::string delete_failed_text() {
    return store_failure("Could not remove the Google Drive sign-in from ");
}

bool usable_token(std::string_view token) {
    // An empty or all-white-space token, or one over 4096 bytes, is refused.
    return token.size() <= max_token_bytes && !trim_unicode_white_space(token).empty();
}

} // namespace

std::optional<std::string> access_token_cache_lookup(OAuthRuntime &runtime, const Clock &now) {
    // The cached token is copied out under the lock, so a concurrent store cannot tear it.
    std::lock_guard guard(runtime.lock);
    if (!runtime.slot) {
        return std::nullopt;
    }
    // A token is served only with more than 120 s left. With 100 s left this returns nullopt and
    // the caller must get a new one; the stale entry stays until replaced.
    if (runtime.slot->expiry > now() + std::chrono::seconds(120)) {
        return runtime.slot->access_token;
    }
    return std::nullopt;
}

std::expected<std::string, std::string>
access_token_cache_store(OAuthRuntime &runtime, const TokenResponse &reply, const Clock &now) {
    if (!usable_token(reply.access_token)) {
        return std::unexpected("Google sign-in returned an invalid access token.");
    }
    // Lifetimes are clamped to 60 s through 24 h. For example, 3599 stays 3599, 0 becomes 60 and
    // 864000 becomes 86400. Unless the clock is set back, a lifetime under 120 s is returned here
    // but never served by the lookup.
    std::uint64_t lifetime = std::clamp<std::uint64_t>(reply.expires_in, 60, 86'400);
    auto expiry = now() + std::chrono::seconds(lifetime);
    {
        std::lock_guard guard(runtime.lock);
        runtime.slot = CachedAccessToken{reply.access_token, expiry};
    }
    return reply.access_token;
}

std::expected<const CredentialStore *, std::string>
refresh_token_entry(const CredentialStore &store) {
    // All three functions must be present. A store missing any one of them counts as unavailable,
    // even for a call that uses only one.
    if (!store.read || !store.write || !store.remove) {
        return std::unexpected(unavailable_text());
    }
    return &store;
}

std::expected<std::optional<std::string>, std::string>
refresh_token_read(const CredentialStore &credentials) {
    auto entry = refresh_token_entry(credentials);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto stored = (*entry)->read();
    if (!stored) {
        return std::unexpected(read_failed_text());
    }
    // No entry is not an error: it means no refresh token is stored.
    if (!*stored) {
        return std::optional<std::string>{};
    }
    // The secret is kept as UTF-16LE bytes. Bytes that do not convert count as a failed read.
    std::optional<std::string> text = utf8_from_utf16le(**stored);
    if (!text) {
        return std::unexpected(read_failed_text());
    }
    // A blank or over-long entry reads as none; it is left where it is.
    if (!usable_token(*text)) {
        return std::optional<std::string>{};
    }
    return text;
}

std::expected<void, std::string> refresh_token_store(const CredentialStore &credentials,
                                                     std::string_view token) {
    // Checked before the store, so a bad token gets the invalid-token text and not a store text.
    if (!usable_token(token)) {
        return std::unexpected(invalid_refresh_text);
    }
    auto entry = refresh_token_entry(credentials);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    std::vector<std::uint8_t> blob = utf16le_from_utf8(token);
    // The check counts UTF-16 units. 1,000 ASCII characters are 2,000 bytes or 1,000 units and
    // pass; 1,300 characters are refused as a failed write, though under 4096 bytes.
    if (blob.size() / 2 > max_token_utf16_units) {
        return std::unexpected(write_failed_text());
    }
    if (!(*entry)->write(blob)) {
        return std::unexpected(write_failed_text());
    }
    return {};
}

std::expected<void, std::string> refresh_token_delete(const CredentialStore &credentials) {
    auto entry = refresh_token_entry(credentials);
    if (!entry) {
        return std::unexpected(entry.error());
    }
    if (!(*entry)->remove()) {
        return std::unexpected(delete_failed_text());
    }
    return {};
}

std::expected<Json, std::string> google_drive_sign_out(const CredentialStore &credentials,
                                                       OAuthRuntime &runtime) {
    {
        // The cached access token is dropped first, so it is gone even when deleting the stored
        // refresh token fails.
        std::lock_guard guard(runtime.lock);
        runtime.slot.reset();
    }
    auto deleted = refresh_token_delete(credentials);
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    // A successful sign-out yields JSON null.
    return json_null();
}

} // namespace quorvel

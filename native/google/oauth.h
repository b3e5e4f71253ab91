#pragma once
// Google sign-in: the access-token cache, the stored refresh token, the token endpoint, the
// loopback receiver of the browser's redirect, and the two commands built on them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/url.h"
#include "google/endpoints.h"
#include "google/oauth_runtime.h"
#include "platform/credential_store.h"
#include "platform/https_client.h"
#include "platform/url_opener.h"

namespace quorvel {

// The system keyring entry of the refresh token.
inline constexpr std::string_view refresh_token_service = "Quorvel Google Drive";
inline constexpr std::string_view refresh_token_user = "desktop-refresh-token";
// A sign-in request that cannot be put together (a bad address or URL).
inline constexpr std::string_view sign_in_prepare_text = "Could not prepare Google sign-in.";

// The token endpoint's JSON reply.
struct TokenResponse {
    std::string access_token;
    std::uint64_t expires_in = 0; // 0 when the reply has none
    std::optional<std::string> refresh_token;
};

// A copy of the cached token when its expiry is more than 120 seconds after `now()`.
std::optional<std::string> access_token_cache_lookup(OAuthRuntime &runtime, const Clock &now);

// Caches the reply's access token for its lifetime clamped to 60..86,400 seconds and gives it
// back; refuses a blank or over-long token, leaving the slot as it was.
std::expected<std::string, std::string>
access_token_cache_store(OAuthRuntime &runtime, const TokenResponse &reply, const Clock &now);

// `credentials` when it can read, write and remove; the store's "unavailable" text otherwise.
std::expected<const CredentialStore *, std::string>
refresh_token_entry(const CredentialStore &credentials);

// nullopt: no usable token stored (none, blank, or longer than 4,096 bytes).
std::expected<std::optional<std::string>, std::string>
refresh_token_read(const CredentialStore &credentials);
std::expected<void, std::string> refresh_token_store(const CredentialStore &credentials,
                                                     std::string_view token);
// Deleting a token that is not there succeeds.
std::expected<void, std::string> refresh_token_delete(const CredentialStore &credentials);

// The strict reader of the token endpoint's reply; nullopt when the body is not one.
std::optional<TokenResponse> token_response_deserialize(std::string_view body);

// Posts `form` to the token endpoint and reads the reply.
std::expected<TokenResponse, std::string> oauth_token_request(const HttpsClientFactory &https,
                                                              const GoogleEndpoints &google,
                                                              const FormPairs &form);

// The decoded value of the first query pair whose decoded name is `name`.
std::optional<std::string> url_query_value(const Url &url, std::string_view name);

// What one request, as read from the browser's connection, decides: the page that answers
// it, and either the end of the wait (`result`) or that the wait goes on.
struct CallbackVerdict {
    bool success_page = false;
    bool keep_waiting = false;
    std::expected<std::string, std::string> result; // the code or the text; unused when waiting
};
CallbackVerdict oauth_callback_judge(std::string_view request, const std::string &expected_state);

// Writes the whole answer page to the browser's connection; write failures are ignored.
void oauth_callback_page(int connection, bool success);

// Waits for the browser's redirect on `listener` (bound, listening; closed before returning,
// whatever happens) and gives the authorization code. `wait` is the deadline from now.
std::expected<std::string, std::string>
oauth_callback_receive(int listener, const std::string &expected_state,
                       std::chrono::milliseconds wait = std::chrono::seconds(120));

// The commands.
std::expected<Json, std::string> google_drive_access(const HttpsClientFactory &https,
                                                     const GoogleEndpoints &google,
                                                     std::string_view client_id,
                                                     const CredentialStore &credentials,
                                                     const UrlOpener &open_url, const Clock &now,
                                                     OAuthRuntime &runtime, bool interactive);
std::expected<Json, std::string> google_drive_sign_out(const CredentialStore &credentials,
                                                       OAuthRuntime &runtime);

} // namespace quorvel

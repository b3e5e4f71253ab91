// The sign-in command: cache, stored refresh token, refresh, then the browser sign-in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base64.h"
#include "common/fail.h"
#include "common/random.h"
#include "google/drive_config.h"
#include "google/oauth.h"

namespace quorvel {

namespace {

// Given to a non-interactive call when no refresh token is stored, so the user must connect again.
constexpr const char *expired_text = "Google Drive sign-in expired. Open Drive and connect again.";

// The PKCE S256 challenge is the SHA-256 digest of the verifier's bytes, base64url-encoded. The
// token request later sends the verifier itself so the two can be matched.
std::string code_challenge_s256(const std::string &verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(verifier.data()), verifier.size(), digest);
    return base64url_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// The listener until the receiver takes it over.
struct Listener {
    int fd = -1;
    Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    // Closes the socket on each early return of browser_sign_in that comes before the hand-over.
    ~Listener() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Hands the descriptor over and stops the destructor from closing it; the caller owns it from
    // then on.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

std::expected<Json, std::string>
browser_sign_in(const HttpsClientFactory &https, const GoogleEndpoints &google,
                const std::string &client_id, const CredentialStore &credentials,
                const UrlOpener &open_url, const Clock &now, OAuthRuntime &runtime) {
    Listener listener;
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free loopback port, which getsockname then reads back for
    // the redirect URI.
    address.sin_port = 0;
    if (listener.fd < 0 ||
        bind(listener.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener.fd, SOMAXCONN) != 0) {
        return std::unexpected("Could not open the secure local Google sign-in callback.");
    }
    socklen_t length = sizeof address;
    if (getsockname(listener.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return fail(sign_in_prepare_text);
    }
    const std::string redirect_uri =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/callback";
    // state ties the redirect to this request and is checked by the receiver. The verifier stays
    // here, and only its hash goes into the browser URL.
    const std::string state = random_base64url(18);
    const std::string verifier = random_base64url(32);
    const std::string challenge = code_challenge_s256(verifier);

    auto endpoint = url_parse(google.accounts_origin + "/o/oauth2/v2/auth");
    if (!endpoint) {
        return fail(sign_in_prepare_text);
    }
    FormPairs query = {
        {"client_id", client_id},
        {"redirect_uri", redirect_uri},
        {"response_type", "code"},
        {"scope", "openid email " + std::string(google_drive_scope)},
        {"state", state},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
        {"access_type", "offline"},
        {"include_granted_scopes", "true"},
        {"prompt", "select_account consent"},
    };
    std::string encoded = form_urlencode(query);
    // An origin that already carries a query keeps it, joined to the sign-in pairs with &.
    if (endpoint->query && !endpoint->query->empty()) {
        endpoint->query = *endpoint->query + "&" + encoded;
    } else {
        endpoint->query = encoded;
    }
    // The listener already listens: a redirect that comes before the wait is queued.
    if (!open_url || !open_url(url_href(*endpoint))) {
        return std::unexpected("Could not open the browser for Google sign-in.");
    }

    // The command already runs on a worker that may block, so the wait runs right here.
    auto code = oauth_callback_receive(listener.release(), state);
    if (!code) {
        return std::unexpected(code.error());
    }
    auto reply = oauth_token_request(https, google,
                                     {{"client_id", client_id},
                                      {"code", *code},
                                      {"code_verifier", verifier},
                                      {"redirect_uri", redirect_uri},
                                      {"grant_type", "authorization_code"}});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // Without a refresh token later calls could not renew access, so the sign-in fails rather than
    // caching a short-lived token alone.
    if (!reply->refresh_token) {
        return std::unexpected("Google sign-in did not return offline access. Remove Quorvel "
                               "from your Google Account permissions and connect again.");
    }
    // The refresh token is stored before the access token is cached, so a keyring failure stops
    // the sign-in with nothing cached.
    auto stored = refresh_token_store(credentials, *reply->refresh_token);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    auto token = access_token_cache_store(runtime, *reply, now);
    if (!token) {
        return std::unexpected(token.error());
    }
    return json_string(*token);
}

} // namespace

std::expected<Json, std::string> google_drive_access(const HttpsClientFactory &https,
                                                     const GoogleEndpoints &google,
                                                     std::string_view client_id_setting,
                                                     const CredentialStore &credentials,
                                                     const UrlOpener &open_url, const Clock &now,
                                                     OAuthRuntime &runtime, bool interactive) {
    // Tries in order: a cached access token still valid, then a refresh with the stored token,
    // then the browser sign-in when interactive.
    if (std::optional<std::string> cached = access_token_cache_lookup(runtime, now)) {
        return json_string(*cached);
    }
    auto stored = refresh_token_read(credentials);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    const std::string client_id = drive_config_build(client_id_setting).clientId;
    // A successful refresh caches the new access token and leaves the stored refresh token as it
    // is.
    if (*stored) {
        auto reply = oauth_token_request(https, google,
                                         {{"client_id", client_id},
                                          {"refresh_token", **stored},
                                          {"grant_type", "refresh_token"}});
        if (reply) {
            auto token = access_token_cache_store(runtime, *reply, now);
            if (!token) {
                return std::unexpected(token.error());
            }
            return json_string(*token);
        }
        // A non-interactive caller gets the refresh error, and the stored token stays.
        if (!interactive) {
            return std::unexpected(reply.error());
        }
        // A refresh token that failed once is not trusted again; a failed delete changes
        // nothing for the sign-in that follows.
        (void)refresh_token_delete(credentials);
    } else if (!interactive) {
        // No stored token and no user to sign in, so nothing more can be tried.
        return std::unexpected(expired_text);
    }
    // Reached only when interactive, either with no stored token or after a failed refresh.
    return browser_sign_in(https, google, client_id, credentials, open_url, now, runtime);
}

} // namespace quorvel

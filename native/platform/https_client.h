#pragma once
// The HTTPS client of every Google call: no redirects followed, one total deadline per
// request, the built-in trusted roots (plus an extra root for tests), proxies from the
// environment. One client per command call; its requests go one after another and share
// its connections.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

struct HttpsClientSettings {
    std::string extra_ca_file;                  // PEM file of one more trusted root; empty: none
    std::chrono::milliseconds deadline{30'000}; // from connecting to the last body byte
};

struct HttpRequest {
    std::string method; // "GET", "POST", "PATCH", "DELETE"
    std::string url;    // https only
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Reading stops once the body passes this many bytes; the reply says so.
    std::uint64_t body_limit = UINT64_MAX;
    // Refuse before reading the body when the declared Content-Length passes this.
    std::optional<std::uint64_t> declared_length_limit;
    // When set, the body is appended here instead of to the reply's `body` (the limit counts
    // this reply's bytes only): large downloads land where they are kept, without a copy.
    std::string *body_sink = nullptr;
};

// A reply whose head arrived. The flags tell what became of the body; at most one is set.
struct HttpResponse {
    unsigned status = 0;
    std::string body;
    bool body_over_limit = false;     // more than body_limit bytes arrived; reading stopped
    bool declared_over_limit = false; // Content-Length above declared_length_limit; body empty
    // The head arrived but the body broke off (deadline, lost connection): Drive tells this
    // apart from getting no reply at all.
    bool body_incomplete = false;
};

// A failure before the reply head (connect, TLS, proxy, deadline) is an error: a short text
// for our own messages; callers map it to the user's text. A failure after the head is a
// reply with `body_incomplete` set.
struct HttpsClient {
    std::function<std::expected<HttpResponse, std::string>(const HttpRequest &)> send;
};

// Fails when the client cannot be built (e.g. the extra root file cannot be read).
using HttpsClientFactory =
    std::function<std::expected<HttpsClient, std::string>(const HttpsClientSettings &)>;

HttpsClientFactory system_https_client_factory();

// The proxy for a request to a URL of `scheme` ("https"), from the environment variables
// read through `env` (ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, NO_PROXY and lower-case forms;
// none when REQUEST_METHOD is set). Empty `proxy`: connect directly.
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
};
ProxyChoice proxy_from_environment(const std::string &scheme,
                                   const std::function<const char *(const char *)> &env);

} // namespace quorvel

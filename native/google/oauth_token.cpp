// Requests to the token endpoint and the strict reader of its reply.

#include <simdjson.h>

#include "common/http_status.h"
#include "google/oauth.h"

namespace quorvel {

namespace {

// This caps the reply body at 64 KiB; reading stops past it.
constexpr std::uint64_t max_token_reply_bytes = 65'536;

// The DOM reads "-0" as the integer 0; the raw token tells a minus sign apart. Runs only on
// a body the DOM has already accepted whole, with `expires_in` present once.
bool expires_in_written_negative(std::string_view body) {
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(body);
    simdjson::ondemand::document doc;
    simdjson::ondemand::object object;
    if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
        doc.get_object().get(object) != simdjson::SUCCESS) {
        // Any parse failure here counts as negative, so the reply is refused.
        return true;
    }
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
            return true;
        }
        if (key == "expires_in") {
            std::string_view raw;
            if (field.value().raw_json_token().get(raw) != simdjson::SUCCESS) {
                return true;
            }
            // The token as written, such as "-0", tells the sign apart.
            return raw.starts_with('-');
        }
    }
    // No expires_in field is found, so there is no minus sign to report.
    return false;
}

} // namespace

// The reader is strict: the root must be an object, each of the three known keys may appear at
// most once, and other keys are ignored. Only access_token is required.
std::optional<TokenResponse> token_response_deserialize(std::string_view body) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    simdjson::dom::object object;
    if (root.get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    TokenResponse reply;
    bool seen_access = false, seen_expires = false, seen_refresh = false;
    for (simdjson::dom::key_value_pair field : object) {
        simdjson::dom::element value = field.value;
        if (field.key == "access_token") {
            std::string_view text;
            // access_token must be a JSON string. An empty one passes here and is refused later by
            // the cache.
            if (seen_access || value.get(text) != simdjson::SUCCESS) {
                return std::nullopt;
            }
            reply.access_token = text;
            seen_access = true;
        } else if (field.key == "expires_in") {
            if (seen_expires) {
                return std::nullopt;
            }
            seen_expires = true;
            // The DOM types integers above INT64_MAX as UINT64 and the rest as INT64, so 3599
            // takes the INT64 branch. Fractions such as 3599.5 and strings are refused.
            if (value.type() == simdjson::dom::element_type::UINT64) {
                reply.expires_in = value.get_uint64().value_unsafe();
            } else if (value.type() == simdjson::dom::element_type::INT64) {
                std::int64_t n = value.get_int64().value_unsafe();
                // Negative values are refused. A zero is checked again because "-0" also reads as
                // 0.
                if (n < 0 || (n == 0 && expires_in_written_negative(body))) {
                    return std::nullopt;
                }
                reply.expires_in = static_cast<std::uint64_t>(n);
            } else {
                return std::nullopt;
            }
        } else if (field.key == "refresh_token") {
            if (seen_refresh) {
                return std::nullopt;
            }
            seen_refresh = true;
            // A null refresh_token counts as absent, but it still blocks a second refresh_token
            // key.
            if (value.is_null()) {
                continue;
            }
            std::string_view text;
            if (value.get(text) != simdjson::SUCCESS) {
                return std::nullopt;
            }
            reply.refresh_token = std::string(text);
        }
    }
    if (!seen_access) {
        return std::nullopt;
    }
    return reply;
}

std::expected<TokenResponse, std::string> oauth_token_request(const HttpsClientFactory &https,
                                                              const GoogleEndpoints &google,
                                                              const FormPairs &form) {
    // An empty factory means no client can be built.
    if (!https) {
        return std::unexpected("Could not start Google sign-in securely.");
    }
    // 30 seconds covers the whole request, from connecting to the last body byte.
    auto client = https(HttpsClientSettings{google.extra_ca_file, std::chrono::seconds(30)});
    if (!client) {
        return std::unexpected("Could not start Google sign-in securely.");
    }
    HttpRequest request;
    request.method = "POST";
    request.url = google.oauth2_origin + "/token";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The form pairs become an application/x-www-form-urlencoded body.
    request.body = form_urlencode(form);
    request.body_limit = max_token_reply_bytes;
    auto reply = client->send(request);
    if (!reply) {
        // No reply head arrived (connect, TLS, proxy or deadline failure).
        return std::unexpected("Could not reach Google sign-in. Check the internet connection.");
    }
    // The size is judged before the status, so an oversized error reply reads as oversized.
    if (reply->body_over_limit) {
        return std::unexpected("Google sign-in returned an oversized response.");
    }
    if (reply->body_incomplete) {
        return std::unexpected("Google sign-in returned an incomplete response.");
    }
    // Any non-2xx status, for example 400, is reported by its status text. The body is not shown
    // to the user.
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected("Google sign-in failed (" + http_status_text(reply->status) +
                               "). Connect again.");
    }
    // A 2xx reply must still pass the strict reader above.
    std::optional<TokenResponse> token = token_response_deserialize(reply->body);
    if (!token) {
        return std::unexpected("Google sign-in returned an invalid response.");
    }
    return *token;
}

} // namespace quorvel

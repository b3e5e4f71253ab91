// The strict reader of the token endpoint's reply: any bytes, no crash, and what it accepts
// is read the same way twice and carries valid UTF-8 texts from an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "google/oauth.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char *>(data), size);
    std::optional<quorvel::TokenResponse> reply = quorvel::token_response_deserialize(body);
    if (!reply) {
        return 0;
    }
    if (body.find("access_token") == std::string_view::npos) {
        std::abort();
    }
    if (quorvel::utf8_lossy(reply->access_token) != reply->access_token) {
        std::abort();
    }
    if (reply->refresh_token &&
        quorvel::utf8_lossy(*reply->refresh_token) != *reply->refresh_token) {
        std::abort();
    }
    std::optional<quorvel::TokenResponse> again = quorvel::token_response_deserialize(body);
    if (!again || again->access_token != reply->access_token ||
        again->expires_in != reply->expires_in || again->refresh_token != reply->refresh_token) {
        std::abort();
    }
    return 0;
}

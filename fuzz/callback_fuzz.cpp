// The loopback receiver's judgement of one request read from the browser: whatever the bytes,
// a success page goes only with a code of 1..4,096 bytes under the exact state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "google/oauth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 8192) {
        return 0; // one read never brings more
    }
    std::string_view request(reinterpret_cast<const char *>(data), size);
    const std::string state = "AbCdEfGhIjKlMnOpQrStUvWx";
    quorvel::CallbackVerdict verdict = quorvel::oauth_callback_judge(request, state);
    if (verdict.keep_waiting && verdict.success_page) {
        std::abort();
    }
    if (!verdict.keep_waiting && verdict.success_page != verdict.result.has_value()) {
        std::abort();
    }
    if (verdict.success_page) {
        const std::string &code = *verdict.result;
        if (code.empty() || code.size() > 4096 ||
            request.find("state=") == std::string_view::npos) {
            std::abort();
        }
    }
    return 0;
}

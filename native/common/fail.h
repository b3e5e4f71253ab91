#pragma once
// Expected failures are values carrying the user's text.

#include <expected>
#include <string>
#include <string_view>

namespace quorvel {

inline std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

} // namespace quorvel

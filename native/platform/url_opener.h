#pragma once
// Opening a URL with the system's default handler (browser, mail or telephone program).

#include <expected>
#include <functional>
#include <string>

namespace quorvel {

// The URL reaches the handler as one argument, never through a shell. The error is the
// I/O error text: the system's description + " (os error " + code + ")".
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

UrlOpener system_url_opener();

} // namespace quorvel

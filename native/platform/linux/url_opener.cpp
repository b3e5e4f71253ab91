#include "platform/url_opener.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>

namespace quorvel {
namespace {

// GIO reports its own codes; the text is the closest errno's description and number so it
// reads like every other I/O error of the program (no handler: EOPNOTSUPP, 95).
int errno_for(const GError *error) {
    if (error->domain != G_IO_ERROR) {
        return EIO;
    }
    switch (error->code) {
    case G_IO_ERROR_NOT_FOUND:
        return ENOENT;
    case G_IO_ERROR_NOT_SUPPORTED:
        return EOPNOTSUPP;
    case G_IO_ERROR_PERMISSION_DENIED:
        return EACCES;
    case G_IO_ERROR_INVALID_ARGUMENT:
        return EINVAL;
    case G_IO_ERROR_TIMED_OUT:
        return ETIMEDOUT;
    default:
        return EIO;
    }
}

} // namespace

UrlOpener system_url_opener() {
    return [](const std::string &url) -> std::expected<void, std::string> {
        GError *error = nullptr;
        // GIO starts the default handler with the URL as one argument; no shell involved.
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            return {};
        }
        int code = error ? errno_for(error) : EIO;
        if (error) {
            g_error_free(error);
        }
        return std::unexpected(std::string(std::strerror(code)) + " (os error " +
                               std::to_string(code) + ")");
    };
}

} // namespace quorvel

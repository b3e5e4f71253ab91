#include "platform/url_opener.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.h"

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
        // The handler gets the environment the program was given, not the folders its own
        // libraries were pointed at.
        GAppLaunchContext *context = g_app_launch_context_new();
        for (const EnvironmentValue &given : environment_as_given()) {
            if (given.value) {
                g_app_launch_context_setenv(context, given.name.c_str(), given.value->c_str());
            } else {
                g_app_launch_context_unsetenv(context, given.name.c_str());
            }
        }
        // GIO starts the default handler with the URL as one argument; no shell involved.
        const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
        g_object_unref(context);
        if (launched) {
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

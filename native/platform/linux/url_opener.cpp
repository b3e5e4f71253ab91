#include "platform/url_opener.h"

#include <gio/gdesktopappinfo.h>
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

// Starts the default handler for `url` as GIO's default launch does (the scheme's handler,
// else the one for what the URL leads to), with the file-creation mask the program was given.
// A handler that the session bus starts (D-Bus activation) gets the bus's.
bool launch_default_handler(const std::string &url, GAppLaunchContext *context, GError **error) {
    GAppInfo *handler = nullptr;
    if (char *scheme = g_uri_parse_scheme(url.c_str())) {
        if (*scheme) {
            handler = g_app_info_get_default_for_uri_scheme(scheme);
        }
        g_free(scheme);
    }
    if (!handler) {
        GFile *file = g_file_new_for_uri(url.c_str());
        handler = g_file_query_default_handler(file, nullptr, nullptr);
        g_object_unref(file);
    }
    if (!handler || !G_IS_DESKTOP_APP_INFO(handler)) {
        // GIO's own launch then tells why there is none (or asks the desktop portal inside a
        // sandbox): the errors stay GIO's.
        if (handler) {
            g_object_unref(handler);
        }
        return g_app_info_launch_default_for_uri(url.c_str(), context, error);
    }
    GList one{const_cast<char *>(url.c_str()), nullptr, nullptr};
    const bool launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(handler), &one, context, G_SPAWN_SEARCH_PATH, give_back_file_mask,
        nullptr, nullptr, nullptr, error);
    g_object_unref(handler);
    return launched;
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
        const bool launched = launch_default_handler(url, context, &error);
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

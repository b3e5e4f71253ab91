#include "platform/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/folders.h"

namespace quorvel {
namespace {

// `name` as the process was given it.
std::optional<std::string> given_value(const char *name) {
    for (const EnvironmentValue &given : environment_as_given()) {
        if (given.name == name) {
            return given.value;
        }
    }
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The user's bus at $XDG_RUNTIME_DIR/bus as given, as GLib accepts it: a socket of ours.
std::optional<std::string> user_bus() {
    const auto runtime = given_value("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty() || runtime->front() != '/') {
        return std::nullopt;
    }
    const std::string bus = *runtime + "/bus";
    struct stat info {};
    if (::stat(bus.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
        return std::nullopt;
    }
    gchar *escaped = g_dbus_address_escape_value(bus.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// The machine's D-Bus identifier, where GLib reads it.
std::optional<std::string> machine_id() {
    for (const char *file : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        std::string id;
        if (std::getline(std::ifstream(file), id) && !id.empty()) {
            return id;
        }
    }
    return std::nullopt;
}

// The bus of this X display, started when there is none: GLib's own command, run with the
// mask and environment the program was given.
std::optional<std::string> display_bus() {
    const auto id = machine_id();
    if (!given_value("DISPLAY") || !id) {
        return std::nullopt; // GLib does not autolaunch without either
    }
    gchar **environment = g_get_environ();
    for (const EnvironmentValue &given : environment_as_given()) {
        environment = given.value ? g_environ_setenv(environment, given.name.c_str(),
                                                     given.value->c_str(), TRUE)
                                  : g_environ_unsetenv(environment, given.name.c_str());
    }
    const std::string autolaunch = "--autolaunch=" + *id;
    const char *argv[] = {"dbus-launch", autolaunch.c_str(), "--binary-syntax", "--close-stderr",
                          nullptr};
    gchar *out = nullptr;
    gint status = 0;
    const bool ran =
        g_spawn_sync(nullptr, const_cast<gchar **>(argv), environment,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                     give_back_file_mask, nullptr, &out, nullptr, &status, nullptr) &&
        g_spawn_check_wait_status(status, nullptr);
    g_strfreev(environment);
    // The address comes first, ended by a NUL (the bus's process and window numbers follow).
    std::optional<std::string> address;
    if (ran && out && *out && g_dbus_is_address(out)) {
        address = out;
    }
    g_free(out);
    return address;
}

} // namespace

void find_session_bus_as_given() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        return;
    }
    auto address = user_bus();
    if (!address) {
        address = display_bus();
    }
    // Noted as given unset: what a link opens finds the bus as it would have without us.
    if (address) {
        set_for_libraries("DBUS_SESSION_BUS_ADDRESS", address->c_str());
    }
}

} // namespace quorvel

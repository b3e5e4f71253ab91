/*
 * Checks that find_session_bus_as_given fills DBUS_SESSION_BUS_ADDRESS from the run-time folder
 * only when no address is given. Each case makes its own folder under one temporary folder and
 * puts a bound socket, an empty file or nothing at its bus path. It then sets the environment for
 * that iteration alone and compares the variable afterwards with the case's expected address, or
 * with its absence.
 */
#include "platform/session_bus.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

// A socket at `path` that nobody listens on; closed with the object.
struct BoundSocket {
    explicit BoundSocket(const std::filesystem::path &path)
        : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // The socket is bound but never listened on. The test asserts on bound, so a failed bind
        // stops the case instead of quietly testing a missing socket.
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~BoundSocket() { ::close(fd); }
    int fd;
    bool bound = false;
};

// Without a bus address the user's bus in the given run-time folder is taken, written as GLib
// writes it; anything else there is no bus. No display: nothing is started.
TEST(SessionBus, TakesTheUsersBusFromTheGivenRunTimeFolder) {
    TempFolder world;
    enum class There { socket, file, nothing };
    const struct {
        const char *name;
        const char *folder;
        There bus;
        std::optional<std::string> given;
        std::optional<std::string> taken; // "@": the world's path, escaped; "=": as given
    } cases[] = {
        {"a socket", "run", There::socket, std::nullopt, "unix:path=@/run/bus"},
        {"a name to escape", "a b,c", There::socket, std::nullopt, "unix:path=@/a%20b%2Cc/bus"},
        {"a file", "file", There::file, std::nullopt, std::nullopt},
        {"nothing", "empty", There::nothing, std::nullopt, std::nullopt},
        {"an address given", "given", There::socket, "unix:path=/given/bus", "="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = world.path() / c.folder;
        std::filesystem::create_directories(folder);
        // Held in an optional so the socket, and with it its file, lasts through the call and
        // closes at the end of the iteration.
        std::optional<BoundSocket> socket;
        if (c.bus == There::socket) {
            ASSERT_TRUE(socket.emplace(folder / "bus").bound);
        } else if (c.bus == There::file) {
            write_file(folder / "bus", "");
        }
        ScopedEnv env{{"XDG_RUNTIME_DIR", folder.string()},
                      {"DBUS_SESSION_BUS_ADDRESS", c.given},
                      {"DISPLAY", std::nullopt}};

        find_session_bus_as_given();

        std::optional<std::string> expected = c.taken;
        // The marker "=" means a given address must come back unchanged.
        if (expected && *expected == "=") {
            expected = c.given;
        } else if (expected) {
            gchar *escaped = g_dbus_address_escape_value(world.path().c_str());
            // Only the temporary folder's path is escaped here. The case text already spells the
            // folder name escaped, so "a b,c" yields @/a%20b%2Cc/bus.
            expected->replace(expected->find('@'), 1, escaped);
            g_free(escaped);
        }
        const char *now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // An unset variable reads as nullopt, which is what the file and nothing cases expect.
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, expected);
    }
}

} // namespace
} // namespace quorvel

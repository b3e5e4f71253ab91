#include "platform/url_opener.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/session_bus.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

// What the test's handler records of its environment, besides its file-creation mask.
constexpr const char *recorded_variables[] = {
    "XDG_CACHE_HOME",        "XDG_RUNTIME_DIR",           "XDG_STATE_HOME",
    "MESA_SHADER_CACHE_DIR", "MESA_SHADER_CACHE_DISABLE", "DBUS_SESSION_BUS_ADDRESS"};

// A private XDG world whose only https handler, also the handler of folders, records its
// arguments, one per line, and its mask and environment. The record appears whole at once
// (written aside, then renamed into place), and the test waits for that rename, not for a time.
class UrlOpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world = new TempFolder();
        const auto &root = world->path();
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "system");
        auto recorder = root / "record.sh";
        std::ofstream script(recorder);
        script << "#!/bin/sh\n{ echo \"umask=$(umask)\"\n";
        for (const char *name : recorded_variables) {
            script << "printf '%s\\n' \"" << name << "=${" << name << "-(unset)}\"\n";
        }
        script << "} > '" << (root / "environment.txt").string()
               << "' && for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
               << (root / "opened.part").string() << "' && mv '" << (root / "opened.part").string()
               << "' '" << (root / "opened.txt").string() << "'\n";
        script.close();
        ::chmod(recorder.c_str(), 0755);
        std::ofstream(root / "data/applications/recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/https;inode/directory;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
               "inode/directory=recorder.desktop\n";
        std::filesystem::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
        // No session bus, and none that GIO could find or start: no D-Bus daemon of the
        // user's is reached and none is left running after the test.
        environment = new ScopedEnv{{"XDG_DATA_HOME", (root / "data").string()},
                                    {"XDG_CONFIG_HOME", (root / "config").string()},
                                    {"XDG_DATA_DIRS", (root / "system").string()},
                                    {"XDG_CONFIG_DIRS", (root / "system").string()},
                                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                    {"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt},
                                    {"XDG_RUNTIME_DIR", (root / "run").string()}};
    }
    static void TearDownTestSuite() {
        delete environment;
        delete world;
    }

    void SetUp() override { std::filesystem::remove(world->path() / "opened.txt"); }

    // What the handler recorded, once it has: waits for the record to be renamed into place
    // (an inotify event), with a bound only a handler that never runs reaches.
    static std::string opened() {
        auto path = world->path() / "opened.txt";
        const int watch = inotify_init1(IN_CLOEXEC);
        if (watch >= 0) {
            inotify_add_watch(watch, world->path().c_str(), IN_MOVED_TO);
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Watching before looking: a rename after the look is an event.
            while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < bound) {
                pollfd ready{watch, POLLIN, 0};
                if (poll(&ready, 1, 1000) > 0) {
                    char events[4096];
                    (void)!read(watch, events, sizeof events);
                }
            }
            close(watch);
        }
        std::stringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }

    static std::string recorded_environment() {
        std::stringstream text;
        text << std::ifstream(world->path() / "environment.txt").rdbuf();
        return text.str();
    }

    static TempFolder *world;
    static ScopedEnv *environment;
};

TempFolder *UrlOpenerTest::world = nullptr;
ScopedEnv *UrlOpenerTest::environment = nullptr;

// Found by the URL's scheme, or by what it leads to (a folder, handed over as its path), as
// GIO's default launch finds them.
TEST_F(UrlOpenerTest, HandsTheUrlToTheDefaultHandlerAsOneArgument) {
    const std::string folder = (world->path() / "data").string();
    const std::string odd = "https://example.com/a%20b?q=$(touch%20x);x&y='z'";
    const struct {
        std::string url;
        std::string handed;
    } cases[] = {{odd, odd}, {"file://" + folder, folder}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::filesystem::remove(world->path() / "opened.txt");
        ASSERT_TRUE(system_url_opener()(c.url).has_value());
        EXPECT_EQ(opened(), c.handed + "\n");
    }
}

// The file-creation mask the process is given back.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : was(::umask(mask)) {}
    ~ScopedUmask() { ::umask(was); }
    mode_t was;
};

// The program sets its own mask, points its libraries' caches and run-time files at its checked
// folders, drops relative XDG values and may find a session bus; the handler it starts gets the
// mask and environment as the program was given them.
TEST_F(UrlOpenerTest, TheHandlerGetsTheMaskAndEnvironmentAsGiven) {
    // The given run-time folder holds the user's bus; the guard's folder is another.
    const auto given_runtime = world->path() / "given-run";
    const auto runtime = world->path() / "run";
    std::filesystem::create_directories(given_runtime);
    struct Case {
        const char *name;
        std::optional<std::string> given;
        std::optional<std::string> for_the_process; // what the start made of it
    };
    const Case cases[] = {
        {"XDG_CACHE_HOME", "/given/cache", runtime.string()},
        {"XDG_RUNTIME_DIR", given_runtime.string(), runtime.string()},
        {"XDG_STATE_HOME", "relative/state", std::nullopt},
        {"MESA_SHADER_CACHE_DIR", "/given/mesa", std::nullopt},
        {"MESA_SHADER_CACHE_DISABLE", std::nullopt, "true"},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt, "unix:path=" + given_runtime.string() + "/bus"},
    };
    ScopedEnv given;
    for (const Case &c : cases) {
        given.put(c.name, c.given);
    }
    // A bus socket nobody listens on: found where GLib looks, refused when GIO connects.
    const auto bus = given_runtime / "bus";
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bus.c_str());
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ScopedUmask mask(027);

    // The start, in its order; without a web view the run-time folder stands in for the cache.
    keep_new_files_private();
    drop_relative_xdg_values();
    StartFolders start;
    keep_library_files_in(start, runtime);
    find_session_bus_as_given();
    for (const Case &c : cases) {
        const char *now = std::getenv(c.name);
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.for_the_process)
            << c.name;
    }

    const auto launched = system_url_opener()("https://example.com/");
    ::close(socket);
    std::filesystem::remove(bus);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    EXPECT_EQ(opened(), "https://example.com/\n");
    std::string expected = "umask=0027\n";
    for (const Case &c : cases) {
        expected += std::string(c.name) + "=" + c.given.value_or("(unset)") + "\n";
    }
    EXPECT_EQ(recorded_environment(), expected);
}

TEST_F(UrlOpenerTest, NoHandlerIsAnIoErrorText) {
    auto result = system_url_opener()("quorvel-unhandled:thing");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Operation not supported (os error 95)");
}

} // namespace
} // namespace quorvel

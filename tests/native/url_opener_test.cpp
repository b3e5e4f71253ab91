#include "platform/url_opener.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

// A private XDG world whose only https handler records its arguments, one per line. The
// record appears whole at once (written aside, then renamed into place), and the test waits
// for that rename, not for a time.
class UrlOpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world = new TempFolder();
        const auto &root = world->path();
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "system");
        auto recorder = root / "record.sh";
        std::ofstream(recorder) << "#!/bin/sh\nprintf 'XDG_CACHE_HOME=%s\\n' \"${XDG_CACHE_HOME-(unset)}\" > '"
                                << (root / "environment.txt").string()
                                << "' && for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                << (root / "opened.part").string() << "' && mv '"
                                << (root / "opened.part").string() << "' '"
                                << (root / "opened.txt").string() << "'\n";
        ::chmod(recorder.c_str(), 0755);
        std::ofstream(root / "data/applications/recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(root / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n";
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
        // No session bus, and none that GIO could find or start: no D-Bus daemon of the
        // user's is reached and none is left running after the test.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        std::filesystem::create_directories(root / "run");
        ::chmod((root / "run").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    }
    static void TearDownTestSuite() { delete world; }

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

    static TempFolder *world;
};

TempFolder *UrlOpenerTest::world = nullptr;

TEST_F(UrlOpenerTest, HandsTheUrlToTheDefaultHandlerAsOneArgument) {
    const std::string url = "https://example.com/a%20b?q=$(touch%20x);x&y='z'";
    ASSERT_TRUE(system_url_opener()(url).has_value());
    EXPECT_EQ(opened(), url + "\n");
}

// The program points its own libraries' caches at its checked folders; the handler it starts
// gets the environment as the program was given it.
TEST_F(UrlOpenerTest, TheHandlerGetsTheEnvironmentAsGiven) {
    std::filesystem::remove(world->path() / "opened.txt"); // an earlier case's
    ::setenv("XDG_CACHE_HOME", "/given/cache", 1);
    StartFolders start;
    start.web_view = WebViewFolders{world->path() / "data", world->path() / "cache"};
    keep_library_files_in(start, world->path() / "run");
    ASSERT_STREQ(std::getenv("XDG_CACHE_HOME"), (world->path() / "cache").c_str());

    ASSERT_TRUE(system_url_opener()("https://example.com/").has_value());
    EXPECT_EQ(opened(), "https://example.com/\n");
    std::stringstream environment;
    environment << std::ifstream(world->path() / "environment.txt").rdbuf();
    EXPECT_EQ(environment.str(), "XDG_CACHE_HOME=/given/cache\n");
    ::unsetenv("XDG_CACHE_HOME");
}

TEST_F(UrlOpenerTest, NoHandlerIsAnIoErrorText) {
    auto result = system_url_opener()("quorvel-unhandled:thing");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Operation not supported (os error 95)");
}

} // namespace
} // namespace quorvel

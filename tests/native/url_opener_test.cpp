#include "platform/url_opener.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace quorvel {
namespace {

// A private XDG world whose only https handler records its arguments, one per line.
class UrlOpenerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world = new TempFolder();
        const auto &root = world->path();
        std::filesystem::create_directories(root / "data/applications");
        std::filesystem::create_directories(root / "config");
        std::filesystem::create_directories(root / "system");
        auto recorder = root / "record.sh";
        std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
                                << (root / "opened.txt").string() << "'; done\n";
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
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    static void TearDownTestSuite() { delete world; }

    static std::string opened() {
        auto path = world->path() / "opened.txt";
        for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

TEST_F(UrlOpenerTest, NoHandlerIsAnIoErrorText) {
    auto result = system_url_opener()("quorvel-unhandled:thing");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Operation not supported (os error 95)");
}

} // namespace
} // namespace quorvel

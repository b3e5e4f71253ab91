// What the program keeps is its user's alone: its folders 0700 (missing parents too, existing
// parents untouched, wider folders of an earlier version tightened) and its files 0600, also
// when the process's file-creation mask would let everything through.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/local_backup.h"
#include "commands/app_handle.h"
#include "common/private_folder.h"
#include "google/drive_connection.h"
#include "platform/folders.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return 01000000; // no such entry: never a mode
    }
    return info.st_mode & 07777;
}

void make_folder(const fs::path &path, unsigned mode) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

// Every case runs under umask 0: the modes come from where the files are created.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override { saved_mask = ::umask(0); }
    void TearDown() override { ::umask(saved_mask); }

    std::optional<fs::path> at(const fs::path &relative) const { return temp.path() / relative; }

    mode_t saved_mask = 022;
    TempFolder temp;
};

TEST_F(PrivateFiles, FoldersAreCreatedPrivateAndParentsThatExistAreLeftAlone) {
    make_folder(temp.path() / "home", 0755);
    const fs::path folder = temp.path() / "home" / ".config" / "nested" / "com.quorvel.desktop";
    ASSERT_TRUE(make_private_folder(folder));
    EXPECT_EQ(mode_of(temp.path() / "home"), 0755u);
    EXPECT_EQ(mode_of(temp.path() / "home" / ".config"), 0700u);
    EXPECT_EQ(mode_of(temp.path() / "home" / ".config" / "nested"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);
    // Once more on what now exists: nothing changes, nothing fails.
    ASSERT_TRUE(make_private_folder(folder));
    EXPECT_EQ(mode_of(temp.path() / "home"), 0755u);
}

TEST_F(PrivateFiles, FoldersAnEarlierVersionLeftOpenAreTightened) {
    struct Case {
        unsigned before, after;
    };
    const Case cases[] = {{0755, 0700}, {0777, 0700}, {0711, 0700}, {0700, 0700}};
    for (const auto &c : cases) {
        for (bool create : {true, false}) {
            const fs::path folder =
                temp.path() / ("m" + std::to_string(c.before) + (create ? "-make" : "-tighten"));
            make_folder(folder, c.before);
            EXPECT_TRUE(create ? make_private_folder(folder) : tighten_folder(folder));
            EXPECT_EQ(mode_of(folder), c.after) << std::oct << c.before << " " << create;
        }
    }
    // Tightening leaves a missing folder missing.
    EXPECT_TRUE(tighten_folder(temp.path() / "missing"));
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
}

TEST_F(PrivateFiles, AFileInTheWayIsNotAFolder) {
    write_file(temp.path() / "plain", "x");
    EXPECT_FALSE(make_private_folder(temp.path() / "plain"));
    EXPECT_FALSE(make_private_folder(temp.path() / "plain" / "below"));
}

TEST_F(PrivateFiles, TheApplicationsFoldersAreTightenedAtStart) {
    const fs::path config = temp.path() / "config" / "com.quorvel.desktop";
    const fs::path data = temp.path() / "data" / "com.quorvel.desktop";
    const fs::path outside = temp.path() / "outside";
    make_folder(temp.path() / "config", 0755);
    make_folder(config, 0755);
    make_folder(data / "automatic-backups", 0755);
    make_folder(data / "storage" / "deeper", 0755);
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "storage").c_str(), 0775);
    make_folder(outside, 0755);
    fs::create_directory_symlink(outside, data / "link");

    AppFolders folders{[&] { return std::optional(config); }, [&] { return std::optional(data); }};
    keep_app_folders_private(folders);
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "automatic-backups"), 0700u);
    EXPECT_EQ(mode_of(data / "storage"), 0700u);
    // Inside a private folder nobody else reaches it; the start does not walk the whole tree.
    EXPECT_EQ(mode_of(data / "storage" / "deeper"), 0755u);
    EXPECT_EQ(mode_of(temp.path() / "config"), 0755u);
    EXPECT_EQ(mode_of(outside), 0755u);

    // Folders that are not there are not made at start.
    fs::remove_all(config);
    keep_app_folders_private(folders);
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(PrivateFiles, TheWebViewsFoldersAreCreatedPrivate) {
    const char *names[] = {"XDG_DATA_HOME", "XDG_CACHE_HOME"};
    std::optional<std::string> saved[2];
    for (int i = 0; i < 2; ++i) {
        if (const char *value = std::getenv(names[i])) {
            saved[i] = value;
        }
    }
    ::setenv("XDG_DATA_HOME", (temp.path() / "home" / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (temp.path() / "home" / "cache").c_str(), 1);
    make_folder(temp.path() / "home" / "cache" / "com.quorvel.desktop", 0755);
    ::chmod((temp.path() / "home").c_str(), 0755);
    ::chmod((temp.path() / "home" / "cache").c_str(), 0755);

    auto folders = web_view_folders("com.quorvel.desktop");
    for (int i = 0; i < 2; ++i) {
        saved[i] ? ::setenv(names[i], saved[i]->c_str(), 1) : ::unsetenv(names[i]);
    }
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->data, temp.path() / "home" / "share" / "com.quorvel.desktop");
    EXPECT_EQ(folders->cache, temp.path() / "home" / "cache" / "com.quorvel.desktop");
    EXPECT_EQ(mode_of(folders->data), 0700u);
    EXPECT_EQ(mode_of(folders->data.parent_path()), 0700u);
    EXPECT_EQ(mode_of(*folders->cache), 0700u);
    EXPECT_EQ(mode_of(folders->cache->parent_path()), 0755u);
    EXPECT_EQ(mode_of(temp.path() / "home"), 0755u);
}

// A backup and the saved connection go through a temporary file that is renamed into place,
// so the final file's mode is the one the temporary file was created with.
TEST_F(PrivateFiles, BackupsAndTheSavedConnectionAreTheUsersAlone) {
    AppHandle app;
    app.folders.config_dir = [this] { return at("config/com.quorvel.desktop"); };
    app.folders.data_dir = [this] { return at("data/com.quorvel.desktop"); };

    const std::string body = R"({"format":"quorvel-local-backup","schema":1,)"
                             R"("createdAt":"2026-12-12T15:00:00.000Z","data":{}})";
    auto written = local_backup_write(app.folders, app.now, body, 7);
    ASSERT_TRUE(written) << written.error();
    const fs::path backups = temp.path() / "data" / "com.quorvel.desktop" / "automatic-backups";
    EXPECT_EQ(mode_of(temp.path() / "data"), 0700u);
    EXPECT_EQ(mode_of(backups.parent_path()), 0700u);
    EXPECT_EQ(mode_of(backups), 0700u);
    int files = 0;
    for (const auto &entry : fs::directory_iterator(backups)) {
        EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 1);

    ASSERT_TRUE(drive_settings_save(app.folders, {"driveFolder_0123", std::string(43, 'F'),
                                                  std::string(43, 'w'), "a@example.com"}));
    const fs::path config = temp.path() / "config" / "com.quorvel.desktop";
    EXPECT_EQ(mode_of(config.parent_path()), 0700u);
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / "google-drive.json"), 0600u);
    // Replacing it keeps it private, and no temporary file is left beside it.
    ASSERT_TRUE(drive_settings_save(app.folders, {"driveFolder_0123", std::string(43, 'G'),
                                                  std::string(43, 'w'), "a@example.com"}));
    EXPECT_EQ(mode_of(config / "google-drive.json"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
}

TEST_F(PrivateFiles, AnOpenSavedConnectionFolderIsTightenedBeforeSaving) {
    AppHandle app;
    app.folders.config_dir = [this] { return at("config"); };
    make_folder(temp.path() / "config", 0755);
    ASSERT_TRUE(drive_settings_save(
        app.folders, {"driveFolder_0123", std::string(43, 'F'), std::string(43, 'w'), ""}));
    EXPECT_EQ(mode_of(temp.path() / "config"), 0700u);
}

} // namespace
} // namespace quorvel

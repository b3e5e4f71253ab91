// What the program keeps is its user's alone: its folders 0700 (missing parents too, existing
// parents untouched, wider folders of an earlier version tightened) and its files 0600, also
// when the process's file-creation mask would let everything through. A folder that is not the
// user's own (or a link to one, or no folder at all), or one that another user could swap for
// theirs because a folder on the way to it is open to them, is refused: nothing there is
// changed, written or read, and the commands that need it fail with their own texts.
//
// For an ordinary user a folder of root is already another user's, so the cases of another
// user's folder run as root with a folder of uid 65534 and otherwise with "/".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/local_backup.h"
#include "commands/app_handle.h"
#include "common/private_folder.h"
#include "google/drive_connection.h"
#include "platform/folders.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool running_as_root() {
    return ::geteuid() == 0;
}

// The owner of the folders of another user these tests set up; root gives them to uid 65534,
// anyone else finds them: every folder of root.
uid_t other_uid() {
    return running_as_root() ? 65534 : 0;
}

std::string of_another_user(uid_t uid = other_uid()) {
    return "belongs to another user (uid " + std::to_string(uid) + ")";
}

unsigned mode_of(const fs::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return 01000000; // no such entry: never a mode
    }
    return info.st_mode & 07777;
}

uid_t owner_of(const fs::path &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// `path` with `mode`, and missing parents 0755: the tests run under umask 0, where a parent
// created open to all would make every folder below it unsafe.
void make_folder(const fs::path &path, unsigned mode) {
    if (!fs::exists(path.parent_path())) {
        make_folder(path.parent_path(), 0755);
    }
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
}

// `base` / names of at most 200 bytes / "app": `length` bytes in all.
fs::path path_of_length(const fs::path &base, std::size_t length) {
    fs::path path = base;
    std::size_t room = length - base.native().size() - std::string_view("/app").size();
    while (room > 201) {
        path /= std::string(100, 'd');
        room -= 101;
    }
    if (room > 0) {
        path /= std::string(room - 1, 'e');
    }
    return path / "app";
}

// Every entry at or below `root` (links not followed): kind and mode, owner, size, and a
// file's content or a link's target. Equal snapshots: nothing was changed, written or removed.
// Outside the test's folder (a folder of root), only the entry itself: nobody but root could
// change anything below it.
using Entry = std::tuple<std::string, unsigned, uid_t, std::string>;
std::vector<Entry> snapshot(const fs::path &root) {
    std::vector<Entry> all;
    const auto note = [&](const fs::path &p) {
        struct stat info {};
        ::lstat(p.c_str(), &info);
        std::string detail = S_ISREG(info.st_mode)   ? read_file(p)
                             : S_ISLNK(info.st_mode) ? fs::read_symlink(p).string()
                                                     : std::string();
        all.emplace_back(p.lexically_relative(root.parent_path()).string(), info.st_mode,
                         info.st_uid, detail);
    };
    note(root);
    if (root.string().starts_with(fs::temp_directory_path().string()) &&
        fs::is_directory(fs::symlink_status(root))) {
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            note(entry.path());
        }
    }
    return all;
}

const std::string backup_body = R"({"format":"quorvel-local-backup","schema":1,)"
                                R"("createdAt":"2026-12-12T15:00:00.000Z","data":{}})";
const std::string planted_backup = "Quorvel-backup-1797087600000-0123456789abcdef.json";
const MobileConfig connection{"driveFolder_0123", std::string(43, 'F'), std::string(43, 'w'),
                              "a@example.com"};
const std::string planted_connection = R"({"drive_folder_id":"plantedFolder","folder_id":")" +
                                       std::string(43, 'P') + R"(","writer_id":")" +
                                       std::string(43, 'P') + R"(","email":"planted@example.com"})";

// What may stand where the program expects one of its folders.
enum class Kind { missing, own_open, link_to_own, others_open, link_to_others, file, dangling };

struct Situation {
    const char *name;
    Kind kind;
    std::string refusal; // part of the reason; empty: the folder is used
};

std::vector<Situation> situations() {
    return {
        {"missing", Kind::missing, ""},
        {"own 0755", Kind::own_open, ""},
        {"link to an own folder elsewhere", Kind::link_to_own, ""},
        {"another user's folder", Kind::others_open, "it " + of_another_user()},
        {"link to another user's folder", Kind::link_to_others, ", which " + of_another_user()},
        {"a file", Kind::file, "it is not a folder"},
        {"a link that leads nowhere", Kind::dangling, ", which does not exist"},
    };
}

// Every case runs under umask 0: the modes come from where the files are created.
class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override { saved_mask = ::umask(0); }
    void TearDown() override { ::umask(saved_mask); }

    std::optional<fs::path> at(const fs::path &relative) const { return temp.path() / relative; }

    // Sets up `situation` at `folder` below a parent of our own; answers the folder that the
    // program would use or must leave alone (behind a link, the link's target). Another user's
    // folder already holds what that user planted: a backup and a saved connection. For an
    // ordinary user that folder is "/", and `folder` itself becomes "/" where it is to be one.
    fs::path arrange(Kind kind, fs::path &folder) {
        make_folder(folder.parent_path(), 0755);
        const fs::path elsewhere = folder.parent_path() / "elsewhere";
        switch (kind) {
        case Kind::missing:
            return folder;
        case Kind::own_open:
            make_folder(folder, 0755);
            return folder;
        case Kind::link_to_own:
            make_folder(elsewhere, 0755);
            fs::create_directory_symlink(elsewhere, folder);
            return elsewhere;
        case Kind::others_open:
        case Kind::link_to_others: {
            fs::path target = kind == Kind::others_open ? folder : elsewhere;
            if (running_as_root()) {
                give_away(target);
            } else {
                target = "/";
            }
            if (kind == Kind::link_to_others) {
                fs::create_directory_symlink(target, folder);
            } else {
                folder = target;
            }
            return target;
        }
        case Kind::file:
            write_file(folder, "not a folder");
            return folder;
        case Kind::dangling:
            fs::create_directory_symlink(elsewhere, folder);
            return elsewhere;
        }
        return folder;
    }

    // Makes `target` a folder of uid 65534 open to all, holding a backup and a saved connection
    // of that user's. Needs root.
    static void give_away(const fs::path &target) {
        make_folder(target / "automatic-backups", 0777);
        write_file(target / "automatic-backups" / planted_backup, backup_body);
        write_file(target / "google-drive.json", planted_connection);
        for (const auto &entry : fs::recursive_directory_iterator(target)) {
            ::lchown(entry.path().c_str(), 65534, 65534);
        }
        ::chown(target.c_str(), 65534, 65534);
        ::chmod(target.c_str(), 0777);
    }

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
    EXPECT_EQ(make_private_folder(temp.path() / "plain").error().reason, "it is not a folder");
    EXPECT_EQ(make_private_folder(temp.path() / "plain" / "below").error().reason,
              "\"" + (temp.path() / "plain").string() + "\" on its way is not a folder");
    EXPECT_EQ(read_file(temp.path() / "plain"), "x");
}

// Each situation through the folder operations themselves: a folder of the user's own (also
// behind a link) is used and made 0700; anything else is refused with the path and the reason,
// and stays exactly as it was.
TEST_F(PrivateFiles, OnlyFoldersOfTheUsersOwnAreUsed) {
    for (const auto &s : situations()) {
        for (bool create : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (create ? ", made" : ", tightened"));
            fs::path folder =
                temp.path() / (std::string(s.name) + (create ? " made" : " tightened")) / "app";
            const fs::path target = arrange(s.kind, folder);
            const auto before = snapshot(target.parent_path());
            const auto done = create ? make_private_folder(folder) : tighten_folder(folder);
            if (!s.refusal.empty()) {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error().folder, folder);
                EXPECT_EQ(done.error().to_change, folder); // the link, when it is one
                EXPECT_THAT(done.error().reason, HasSubstr(s.refusal));
                const std::string text = folder_refusal_text(done.error());
                EXPECT_THAT(text, HasSubstr(folder.string()));
                EXPECT_THAT(text, HasSubstr(s.refusal));
                EXPECT_EQ(snapshot(target.parent_path()), before);
            } else if (s.kind == Kind::missing && !create) {
                ASSERT_TRUE(done) << done.error().reason;
                EXPECT_FALSE(fs::exists(folder));
            } else {
                ASSERT_TRUE(done) << done.error().reason;
                EXPECT_EQ(mode_of(target), 0700u);
                EXPECT_EQ(owner_of(target), ::geteuid());
                EXPECT_EQ(fs::is_symlink(folder), s.kind == Kind::link_to_own);
            }
        }
    }
}

// The backup commands on a data folder in each situation: a refused folder fails list, read and
// write with the folder text, and a backup another user planted there is never listed or read.
TEST_F(PrivateFiles, BackupCommandsUseOnlyAFolderOfTheUsersOwn) {
    for (const auto &s : situations()) {
        SCOPED_TRACE(s.name);
        fs::path data = temp.path() / ("backups " + std::string(s.name)) / "app";
        const fs::path target = arrange(s.kind, data);
        const auto before = snapshot(target.parent_path());
        AppHandle app;
        app.folders.data_dir = [data] { return std::optional(data); };

        const auto written = local_backup_write(app.folders, app.now, backup_body, 7);
        const auto listed = local_backup_list(app.folders);
        const auto read = local_backup_read(app.folders, planted_backup);
        if (!s.refusal.empty()) {
            for (const auto *failure : {&written.error(), &listed.error(), &read.error()}) {
                EXPECT_EQ(*failure, "Could not create the local backup folder.");
            }
            EXPECT_EQ(snapshot(target.parent_path()), before);
            continue;
        }
        ASSERT_TRUE(written) << written.error();
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_THAT(listed->text, HasSubstr(std::string(written->text, 1, 60)));
        EXPECT_EQ(read.error(), "Local backup was not found.");
        EXPECT_EQ(mode_of(target), 0700u);
        EXPECT_EQ(mode_of(target / "automatic-backups"), 0700u);
        int files = 0;
        for (const auto &entry : fs::directory_iterator(target / "automatic-backups")) {
            EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
            ++files;
        }
        EXPECT_EQ(files, 1);
    }
}

TEST_F(PrivateFiles, AnotherUsersBackupFolderInsideOursIsRefused) {
    const fs::path data = temp.path() / "data";
    const fs::path backups = data / "automatic-backups";
    make_folder(data, 0700);
    // Only root can make another user's folder that a fault could write into; for anyone else
    // it is root's "/", which nothing here could change, so only the refusals are checked.
    const bool can_watch = running_as_root();
    if (can_watch) {
        give_away(backups);
    } else {
        fs::create_directory_symlink("/", backups);
    }
    const auto before = snapshot(backups);
    const auto unchanged = [&] {
        if (can_watch) {
            EXPECT_EQ(snapshot(backups), before);
        }
    };
    AppHandle app;
    app.folders.data_dir = [data] { return std::optional(data); };
    EXPECT_EQ(local_backup_list(app.folders).error(), "Could not create the local backup folder.");
    EXPECT_EQ(local_backup_read(app.folders, planted_backup).error(),
              "Could not create the local backup folder.");
    EXPECT_EQ(local_backup_write(app.folders, app.now, backup_body, 7).error(),
              "Could not create the local backup folder.");
    unchanged();
    // The start reports it and leaves it alone too.
    const StartFolders start =
        prepare_app_folders({{}, [data] { return std::optional(data); }, {}});
    ASSERT_EQ(start.refused.size(), 1u);
    EXPECT_EQ(start.refused[0].folder, backups);
    EXPECT_THAT(start.refused[0].reason, HasSubstr(of_another_user()));
    unchanged();
}

// The saved Drive connection in a configuration folder in each situation: a refused folder is
// neither read (a planted connection is not taken for ours) nor written nor emptied.
TEST_F(PrivateFiles, TheSavedConnectionUsesOnlyAFolderOfTheUsersOwn) {
    const std::string client_id = "1234-abc.apps.googleusercontent.com";
    for (const auto &s : situations()) {
        SCOPED_TRACE(s.name);
        fs::path config = temp.path() / ("config " + std::string(s.name)) / "app";
        const fs::path target = arrange(s.kind, config);
        const auto before = snapshot(target.parent_path());
        AppHandle app;
        app.folders.config_dir = [config] { return std::optional(config); };

        if (!s.refusal.empty()) {
            const std::string unreadable = "Could not read the saved Google Drive setting.";
            EXPECT_EQ(drive_status(app.folders, client_id).error(), unreadable);
            EXPECT_EQ(drive_settings_load(app.folders).error(), unreadable);
            EXPECT_EQ(drive_rotate_writer(app.folders, client_id).error(), unreadable);
            EXPECT_EQ(drive_settings_save(app.folders, connection).error(),
                      "Could not create the Quorvel settings folder.");
            EXPECT_EQ(drive_disconnect(app.folders).error(),
                      "Could not remove the saved Google Drive connection.");
            EXPECT_EQ(snapshot(target.parent_path()), before);
            continue;
        }
        EXPECT_THAT(drive_status(app.folders, client_id)->text, HasSubstr("\"connected\":false"));
        ASSERT_TRUE(drive_settings_save(app.folders, connection));
        EXPECT_THAT(drive_status(app.folders, client_id)->text, HasSubstr("\"connected\":true"));
        EXPECT_EQ(mode_of(target), 0700u);
        EXPECT_EQ(mode_of(target / "google-drive.json"), 0600u);
        EXPECT_TRUE(drive_disconnect(app.folders));
        EXPECT_FALSE(fs::exists(target / "google-drive.json"));
    }
}

// The start: the web view gets its folders only when both are the user's own; every refusal
// is reported with its folder, and a refused data folder is not looked into.
TEST_F(PrivateFiles, TheStartHandsTheWebViewOnlyFoldersOfTheUsersOwn) {
    enum Which { data, cache, config };
    struct Case {
        const char *name;
        Which which;
        Kind kind;
        bool web_view_runs;
    };
    const Case cases[] = {
        {"data of another user", data, Kind::others_open, false},
        {"data linked to another user's", data, Kind::link_to_others, false},
        {"data linked to an own folder", data, Kind::link_to_own, true},
        {"cache of another user", cache, Kind::others_open, false},
        {"cache is a file", cache, Kind::file, false},
        {"config linked to another user's", config, Kind::link_to_others, true},
        {"config is a file", config, Kind::file, true},
        {"config missing", config, Kind::missing, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp.path() / c.name;
        fs::path paths[] = {root / "data" / "app", root / "cache" / "app", root / "config" / "app"};
        const fs::path target = arrange(c.kind, paths[c.which]);
        const auto before = snapshot(target.parent_path());
        const StartFolders start =
            prepare_app_folders({[&] { return std::optional(paths[config]); },
                                 [&] { return std::optional(paths[data]); },
                                 [&] { return std::optional(paths[cache]); }});

        const bool refused = c.kind != Kind::missing && c.kind != Kind::link_to_own;
        const auto &list = c.which == config ? start.refused : start.web_view_refused;
        const auto &other = c.which == config ? start.web_view_refused : start.refused;
        EXPECT_EQ(list.size(), refused ? 1u : 0u);
        EXPECT_TRUE(other.empty());
        if (refused && list.size() == 1) {
            EXPECT_EQ(list[0].folder, paths[c.which]);
            EXPECT_EQ(snapshot(target.parent_path()), before);
        } else {
            EXPECT_EQ(mode_of(target), c.kind == Kind::missing ? 01000000u : 0700u);
        }
        EXPECT_EQ(start.web_view.has_value(), c.web_view_runs);
        if (start.web_view) {
            // As the walk reached them: the web view takes them by path.
            EXPECT_EQ(start.web_view->data, fs::canonical(paths[data]));
            EXPECT_EQ(start.web_view->cache, fs::canonical(paths[cache]));
            EXPECT_EQ(mode_of(c.which == data ? target : paths[data]), 0700u);
            EXPECT_EQ(mode_of(c.which == cache ? target : paths[cache]), 0700u);
        }
    }
}

// The web view is handed the folders the walk reached, never the text it was given, and only
// names it can take: a refused one is reported like any other, with nothing made in its stead.
TEST_F(PrivateFiles, TheWebViewGetsOnlyPathsItCanTake) {
    const fs::path home = fs::canonical(temp.path());
    make_folder(home / "other", 0755);
    const std::string long_name(255, 'l');
    // A folder the web view cannot take (432 bytes with the program's name), and one it can,
    // each reached through a link after a way back out of a missing folder.
    const fs::path long_folder = path_of_length(home / "long", 432 - 4);
    make_folder(long_folder, 0755);
    fs::create_directory_symlink(long_folder, home / "to-long");
    make_folder(home / "short", 0755);
    fs::create_directory_symlink(home / "short", home / "to-short");
    ASSERT_EQ(path_of_length(home / "at-300", 300).native().size(), 300u);
    struct Case {
        const char *name;
        fs::path data;
        fs::path reached; // empty: refused
        std::string reason;
        fs::path not_made = {}; // nothing is made here when the folder is used
    };
    const Case cases[] = {
        {"a way back out of a folder", home / "other" / ".." / "share" / "app",
         home / "share" / "app", ""},
        {"a way back out of a missing folder, then a link",
         home / "new" / ".." / "to-short" / "app", home / "short" / "app", "", home / "new"},
        {"a name that is not UTF-8",
         home / "bad\xff" / "app",
         {},
         "its path is not valid UTF-8, which the web view needs"},
        {"a path too long for the web view",
         home / long_name / long_name / "app",
         {},
         "its path is too long for the web view"},
        {"a path of 300 bytes", path_of_length(home / "at-300", 300),
         path_of_length(home / "at-300", 300), ""},
        {"a path of 301 bytes",
         path_of_length(home / "at-301", 301),
         {},
         "its path is too long for the web view (301 bytes; at most 300)"},
        // Judged where the walk ends, not on the path as written.
        {"a way back out of a missing folder, then a link to a path too long",
         home / "new" / ".." / "to-long" / "app",
         {},
         "it leads to " + quoted_path(long_folder / "app") +
             ": its path is too long for the web view (432 bytes; at most 300)"},
        {"a link to a folder whose path is too long",
         home / "to-long",
         {},
         "it leads to " + quoted_path(long_folder) +
             ": its path is too long for the web view (428 bytes; at most 300)"},
    };
    // Made before, so that a refused data folder leaves everything as it was.
    make_folder(home / "cache" / "app", 0700);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cache = home / "cache" / "app";
        const auto before = snapshot(home);
        const StartFolders start = prepare_app_folders(
            {{}, [&] { return std::optional(c.data); }, [&] { return std::optional(cache); }});
        if (c.reached.empty()) {
            EXPECT_FALSE(start.web_view);
            ASSERT_EQ(start.web_view_refused.size(), 1u);
            EXPECT_EQ(start.web_view_refused[0].folder, c.data);
            EXPECT_THAT(start.web_view_refused[0].reason, HasSubstr(c.reason));
            // A path is not changed by moving a folder aside.
            EXPECT_EQ(folder_refusal_advice(start.web_view_refused[0]), "");
            // Refused before anything was made or changed: not even the missing folders on its
            // way, nor the folder a link leads to.
            EXPECT_EQ(snapshot(home), before);
        } else {
            ASSERT_TRUE(start.web_view);
            EXPECT_EQ(start.web_view->data, c.reached);
            EXPECT_EQ(mode_of(c.reached), 0700u);
            EXPECT_FALSE(fs::exists(c.not_made));
        }
    }
}

// The commands keep to the folders the start reached: a link on the way changed later moves
// neither the backups nor the saved connection away from the pages' data.
TEST_F(PrivateFiles, TheCommandsKeepToTheFoldersTheStartReached) {
    const fs::path home = fs::canonical(temp.path());
    make_folder(home / "first" / "config" / "app", 0700);
    make_folder(home / "second", 0755);
    fs::create_directory_symlink(home / "first", home / "link");
    const AppFolders given{[&] { return std::optional(home / "link" / "config" / "app"); },
                           [&] { return std::optional(home / "link" / "data" / "app"); },
                           [&] { return std::optional(home / "link" / "cache" / "app"); }};
    const StartFolders start = prepare_app_folders(given);
    ASSERT_TRUE(start.web_view);
    EXPECT_EQ(start.folders.data_dir(), home / "first" / "data" / "app");
    EXPECT_EQ(start.folders.config_dir(), home / "first" / "config" / "app");
    EXPECT_EQ(start.folders.cache_dir(), start.web_view->cache);

    AppHandle app;
    app.folders = start.folders;
    ASSERT_TRUE(local_backup_write(app.folders, app.now, backup_body, 7));
    fs::remove(home / "link");
    fs::create_directory_symlink(home / "second", home / "link");
    const auto listed = local_backup_list(app.folders);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_THAT(listed->text, HasSubstr("Quorvel-backup-"));
    EXPECT_TRUE(fs::is_empty(home / "second"));
}

// What libraries write on their own goes to the checked folders: their caches to the web view's
// cache folder, run-time files to the guard's folder; without one the web view is refused, and
// without a web view the caches go to the run-time folder and the shader cache is off. What a
// link opens gets the environment as it was given.
TEST_F(PrivateFiles, LibrariesWriteOnlyInTheCheckedFolders) {
    const ScopedEnv env{{"XDG_CACHE_HOME", "/given/cache"},
                        {"XDG_RUNTIME_DIR", "/given/run"},
                        {"MESA_SHADER_CACHE_DIR", "/given/mesa"},
                        {"MESA_SHADER_CACHE_DISABLE", std::nullopt}};
    const auto value = [](const char *name) {
        const char *set = std::getenv(name);
        return set ? std::string(set) : std::string("(unset)");
    };
    const fs::path runtime = temp.path() / "run";
    const WebViewFolders web_view{temp.path() / "data", temp.path() / "cache"};

    StartFolders with_runtime;
    with_runtime.web_view = web_view;
    keep_library_files_in(with_runtime, runtime);
    EXPECT_TRUE(with_runtime.web_view);
    EXPECT_EQ(value("XDG_CACHE_HOME"), web_view.cache.string());
    EXPECT_EQ(value("XDG_RUNTIME_DIR"), runtime.string());
    EXPECT_EQ(value("MESA_SHADER_CACHE_DIR"), "(unset)");
    EXPECT_EQ(value("MESA_SHADER_CACHE_DISABLE"), "(unset)");
    EXPECT_EQ(mode_of(web_view.cache / "fontconfig"), 0700u);

    StartFolders without_runtime;
    without_runtime.web_view = web_view;
    keep_library_files_in(without_runtime, std::nullopt);
    EXPECT_FALSE(without_runtime.web_view);
    ASSERT_EQ(without_runtime.web_view_refused.size(), 1u);
    EXPECT_THAT(without_runtime.web_view_refused[0].reason, HasSubstr("run-time files"));
    // The temporary folder is named, but the user is not told to move it.
    EXPECT_EQ(folder_refusal_advice(without_runtime.web_view_refused[0]), "");
    EXPECT_EQ(value("MESA_SHADER_CACHE_DISABLE"), "true");

    StartFolders refused;
    keep_library_files_in(refused, runtime);
    EXPECT_EQ(value("XDG_CACHE_HOME"), runtime.string());
    EXPECT_EQ(mode_of(runtime / "fontconfig"), 0700u);

    std::vector<std::pair<std::string, std::optional<std::string>>> given;
    for (const EnvironmentValue &noted : environment_as_given()) {
        given.emplace_back(noted.name, noted.value);
    }
    EXPECT_THAT(
        given,
        ::testing::UnorderedElementsAre(
            std::pair<std::string, std::optional<std::string>>("XDG_CACHE_HOME", "/given/cache"),
            std::pair<std::string, std::optional<std::string>>("XDG_RUNTIME_DIR", "/given/run"),
            std::pair<std::string, std::optional<std::string>>("MESA_SHADER_CACHE_DIR",
                                                               "/given/mesa"),
            std::pair<std::string, std::optional<std::string>>("MESA_SHADER_CACHE_DISABLE",
                                                               std::nullopt)));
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

    AppFolders folders{[&] { return std::optional(config); }, [&] { return std::optional(data); },
                       [] { return std::optional<fs::path>(); }};
    const StartFolders start = prepare_app_folders(folders);
    EXPECT_TRUE(start.refused.empty());
    EXPECT_TRUE(start.web_view_refused.empty());
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "automatic-backups"), 0700u);
    EXPECT_EQ(mode_of(data / "storage"), 0700u);
    // Inside a private folder nobody else reaches it; the start does not walk the whole tree.
    EXPECT_EQ(mode_of(data / "storage" / "deeper"), 0755u);
    EXPECT_EQ(mode_of(temp.path() / "config"), 0755u);
    EXPECT_EQ(mode_of(outside), 0755u);

    // The configuration folder is not made at start; the web view's are.
    fs::remove_all(config);
    fs::remove_all(data);
    prepare_app_folders(folders);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_FALSE(fs::exists(data / "automatic-backups"));
}

// The folders resolve as the toolkit resolves them: an absolute XDG value, else HOME, else the
// account's home folder; a relative XDG value counts as unset.
TEST_F(PrivateFiles, TheSystemsFoldersFollowTheXdgHomes) {
    const char *names[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    ScopedEnv env;
    const fs::path account_home = [] {
        const passwd *me = ::getpwuid(::geteuid());
        return fs::path(me ? me->pw_dir : "");
    }();
    const fs::path home = temp.path() / "home";
    struct Case {
        const char *name;
        std::optional<std::string> xdg; // for each XDG variable below its own name
        std::optional<std::string> home;
        fs::path base; // where ".config", ".local/share" and ".cache" lie; empty: the XDG values
    };
    const Case cases[] = {
        {"XDG values", temp.path().string(), home.string(), {}},
        {"relative XDG values", "relative", home.string(), home},
        {"no XDG values", std::nullopt, home.string(), home},
        {"no HOME", std::nullopt, std::nullopt, account_home},
        {"a relative HOME", std::nullopt, "relative", account_home},
    };
    const char *defaults[] = {".config", ".local/share", ".cache"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : names) {
            env.put(name, c.xdg ? std::optional((fs::path(*c.xdg) / name).string()) : std::nullopt);
        }
        env.put("HOME", c.home);
        const AppFolders folders = system_app_folders("com.quorvel.desktop");
        const std::optional<fs::path> found[] = {folders.config_dir(), folders.data_dir(),
                                                 folders.cache_dir()};
        for (int i = 0; i < 3; ++i) {
            const fs::path base =
                c.base.empty() ? fs::path(*c.xdg) / names[i] : c.base / defaults[i];
            EXPECT_EQ(found[i], base / "com.quorvel.desktop") << names[i];
        }
    }
}

TEST_F(PrivateFiles, TheWebViewsFoldersAreCreatedPrivate) {
    make_folder(temp.path() / "home" / "cache" / "com.quorvel.desktop", 0755);
    ::chmod((temp.path() / "home").c_str(), 0755);
    ::chmod((temp.path() / "home" / "cache").c_str(), 0755);
    const fs::path data = temp.path() / "home" / "share" / "com.quorvel.desktop";
    const fs::path cache = temp.path() / "home" / "cache" / "com.quorvel.desktop";
    const StartFolders start = prepare_app_folders({[] { return std::optional<fs::path>(); },
                                                    [&] { return std::optional(data); },
                                                    [&] { return std::optional(cache); }});
    ASSERT_TRUE(start.web_view);
    EXPECT_EQ(start.web_view->data, data);
    EXPECT_EQ(start.web_view->cache, cache);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data.parent_path()), 0700u);
    EXPECT_EQ(mode_of(cache), 0700u);
    EXPECT_EQ(mode_of(cache.parent_path()), 0755u);
    EXPECT_EQ(mode_of(temp.path() / "home"), 0755u);

    // Where the system cannot tell, the web view gets no folders: the pages do not run.
    EXPECT_FALSE(prepare_app_folders({}).web_view);
}

// What a refusal says, and the advice that names the folder (or link) to change.
struct Verdict {
    std::string reason;
    std::string advice;
};

std::string above(const fs::path &folder, const std::string &why) {
    return "the folder \"" + folder.string() + "\" above it " + why;
}

// A folder on the way that others can write: it is that folder's mode or list that must change,
// not the program's folder below it.
Verdict writable_above(const fs::path &folder, const std::string &why) {
    return {above(folder, why), "Make \"" + folder.string() + "\" writable only by its owner"};
}

// Another user's folder or link on the way: nothing there is the user's to change.
Verdict foreign_on_the_way(const fs::path &at, std::string reason) {
    return {std::move(reason), "Choose a place for it outside \"" + at.string() + "\""};
}

// A way to the program's folder that someone other than the user or root could change, or that
// cannot be walked: set up below `base`, it answers the program's folder and the whole verdict.
struct UnsafeWay {
    const char *name;
    std::function<std::pair<fs::path, Verdict>(const fs::path &base)> arrange;
};

// Replaces the access ACL of `folder` (short text form, as setfacl takes it).
void set_access_list(const fs::path &folder, const char *text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    const int set = acl_set_file(folder.c_str(), ACL_TYPE_ACCESS, acl);
    const int error = errno;
    acl_free(acl);
    ASSERT_EQ(set, 0) << folder << ": " << std::strerror(error);
}

// Refused the same everywhere: by the folder operations, the backup and Drive commands and the
// start; nothing below `base` is created, changed or removed.
void expect_refused_on_the_way(const UnsafeWay &way, const fs::path &temp_root) {
    SCOPED_TRACE(way.name);
    const fs::path base = fs::canonical(temp_root) / way.name;
    make_folder(base, 0755);
    const auto [folder, verdict] = way.arrange(base);
    const auto before = snapshot(base);
    for (bool create : {true, false}) {
        const auto done = create ? make_private_folder(folder) : tighten_folder(folder);
        ASSERT_FALSE(done) << (create ? "made" : "tightened");
        EXPECT_EQ(done.error().folder, folder);
        EXPECT_EQ(done.error().reason, verdict.reason);
        EXPECT_EQ(folder_refusal_advice(done.error()), verdict.advice);
    }

    AppHandle app;
    app.folders.data_dir = [folder] { return std::optional(folder); };
    app.folders.config_dir = app.folders.data_dir;
    const std::string no_backups = "Could not create the local backup folder.";
    EXPECT_EQ(local_backup_write(app.folders, app.now, backup_body, 7).error(), no_backups);
    EXPECT_EQ(local_backup_list(app.folders).error(), no_backups);
    EXPECT_EQ(local_backup_read(app.folders, planted_backup).error(), no_backups);
    const std::string client_id = "1234-abc.apps.googleusercontent.com";
    const std::string unreadable = "Could not read the saved Google Drive setting.";
    EXPECT_EQ(drive_status(app.folders, client_id).error(), unreadable);
    EXPECT_EQ(drive_rotate_writer(app.folders, client_id).error(), unreadable);
    EXPECT_EQ(drive_settings_save(app.folders, connection).error(),
              "Could not create the Quorvel settings folder.");
    EXPECT_EQ(drive_disconnect(app.folders).error(),
              "Could not remove the saved Google Drive connection.");

    const StartFolders start = prepare_app_folders(app.folders);
    EXPECT_FALSE(start.web_view);
    ASSERT_EQ(start.web_view_refused.size(), 1u);
    EXPECT_EQ(start.web_view_refused[0].folder, folder);
    EXPECT_EQ(start.web_view_refused[0].reason, verdict.reason);
    EXPECT_EQ(folder_refusal_advice(start.web_view_refused[0]), verdict.advice);
    ASSERT_EQ(start.refused.size(), 1u); // the same folder as the configuration folder
    EXPECT_EQ(start.refused[0].reason, verdict.reason);
    EXPECT_EQ(snapshot(base), before);
}

TEST_F(PrivateFiles, AFolderOnTheWayThatOthersCanWriteIsRefused) {
    const UnsafeWay ways[] = {
        {"open to all",
         [](const fs::path &base) {
             make_folder(base / "way", 0777);
             return std::pair(base / "way" / "share" / "app",
                              writable_above(base / "way", "can be written by others"));
         }},
        {"open to others only",
         [](const fs::path &base) {
             make_folder(base / "way", 0757);
             return std::pair(base / "way" / "app",
                              writable_above(base / "way", "can be written by others"));
         }},
        // The program's folder itself is private, but others can swap it for theirs.
        {"the folder exists private under one open to all",
         [](const fs::path &base) {
             make_folder(base / "way", 0777);
             make_folder(base / "way" / "app", 0700);
             return std::pair(base / "way" / "app",
                              writable_above(base / "way", "can be written by others"));
         }},
        {"a link to a folder under one open to all",
         [](const fs::path &base) {
             make_folder(base / "open" / "share", 0700);
             ::chmod((base / "open").c_str(), 0777);
             make_folder(base / "home", 0755);
             fs::create_directory_symlink(base / "open" / "share", base / "home" / "share");
             return std::pair(base / "home" / "share" / "app",
                              writable_above(base / "open", "can be written by others"));
         }},
        {"a relative link to a folder under one open to all",
         [](const fs::path &base) {
             make_folder(base / "open" / "share", 0700);
             ::chmod((base / "open").c_str(), 0777);
             make_folder(base / "home", 0755);
             fs::create_directory_symlink("../open/share", base / "home" / "share");
             return std::pair(base / "home" / "share" / "app",
                              writable_above(base / "open", "can be written by others"));
         }},
        // The mode shows no write for anyone but the owner; the access list lets another in.
        {"writable by another user through its access list",
         [](const fs::path &base) {
             make_folder(base / "way", 0755);
             set_access_list(base / "way", "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
             return std::pair(base / "way" / "app",
                              writable_above(base / "way",
                                             "can be written by another user (uid 65534) "
                                             "through its access list"));
         }},
        {"writable by a group through its access list",
         [](const fs::path &base) {
             make_folder(base / "way", 0755);
             set_access_list(base / "way", "u::rwx,g::r-x,g:65534:rwx,m::rwx,o::r-x");
             return std::pair(base / "way" / "app",
                              writable_above(base / "way",
                                             "can be written by a group (gid 65534) "
                                             "through its access list, which is not yours "
                                             "alone"));
         }},
        {"open to others, not to its group",
         [](const fs::path &base) {
             make_folder(base / "way", 0707);
             return std::pair(base / "way" / "app",
                              writable_above(base / "way", "can be written by others"));
         }},
        // The mask bounds the group and named entries only.
        {"writable by others under a mask without write",
         [](const fs::path &base) {
             make_folder(base / "way", 0755);
             set_access_list(base / "way", "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::rwx");
             return std::pair(base / "way" / "app",
                              writable_above(base / "way", "can be written by others"));
         }},
    };
    for (const auto &way : ways) {
        expect_refused_on_the_way(way, temp.path());
    }
}

// A way the walk cannot follow to its end is refused the same, and the walk ends: the advice
// names where it stopped.
TEST_F(PrivateFiles, AWayThatLeadsNowhereIsRefused) {
    const auto stopped_at = [](const fs::path &at, std::string reason) {
        return Verdict{std::move(reason), "Check \"" + at.string() + "\""};
    };
    const UnsafeWay ways[] = {
        {"a link loop on the way",
         [&](const fs::path &base) {
             fs::create_directory_symlink("loop", base / "loop");
             return std::pair(
                 base / "loop" / "share" / "app",
                 stopped_at(base / "loop",
                            above(base / "loop",
                                  "cannot be reached: " + std::string(std::strerror(ELOOP)) +
                                      " (os error " + std::to_string(ELOOP) + ")")));
         }},
        {"a link on the way to a folder that does not exist",
         [&](const fs::path &base) {
             fs::create_directory_symlink(base / "gone" / "share", base / "share");
             return std::pair(base / "share" / "app",
                              stopped_at(base / "gone", above(base / "gone", "does not exist")));
         }},
    };
    for (const auto &way : ways) {
        expect_refused_on_the_way(way, temp.path());
    }
}

TEST_F(PrivateFiles, AFolderOnTheWayOfAnotherUserOrGroupIsRefused) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root to set up: a folder of a user other than root or the user, "
                        "and one of a group with other members (an ordinary user's folders of "
                        "root are on the way of every folder and are allowed there)";
    }
    const UnsafeWay ways[] = {
        {"another user's folder",
         [](const fs::path &base) {
             make_folder(base / "way", 0755);
             ::chown((base / "way").c_str(), 65534, 65534);
             return std::pair(
                 base / "way" / "app",
                 foreign_on_the_way(base / "way", above(base / "way", of_another_user(65534))));
         }},
        {"another user's sticky folder open to all",
         [](const fs::path &base) {
             make_folder(base / "way", 01777);
             ::chown((base / "way").c_str(), 65534, 65534);
             return std::pair(
                 base / "way" / "app",
                 foreign_on_the_way(base / "way", above(base / "way", of_another_user(65534))));
         }},
        {"a folder its group can write, a group with other members",
         [](const fs::path &base) {
             make_folder(base / "way", 0775);
             ::chown((base / "way").c_str(), 0, 65534);
             return std::pair(base / "way" / "app",
                              writable_above(base / "way",
                                             "can be written by its group (gid 65534), which "
                                             "is not yours alone"));
         }},
        // A mask with write leaves the group's write as it is.
        {"a folder its group can write under a mask with write, a group with other members",
         [](const fs::path &base) {
             make_folder(base / "way", 0755);
             ::chown((base / "way").c_str(), 0, 65534);
             set_access_list(base / "way", "u::rwx,u:0:rwx,g::rwx,m::rwx,o::r-x");
             return std::pair(base / "way" / "app",
                              writable_above(base / "way",
                                             "can be written by its group (gid 65534), which "
                                             "is not yours alone"));
         }},
        // Its owner may point it elsewhere at any moment.
        {"another user's link in a sticky folder",
         [](const fs::path &base) {
             make_folder(base / "sticky", 01777);
             make_folder(base / "mine", 0755);
             fs::create_directory_symlink(base / "mine", base / "sticky" / "share");
             ::lchown((base / "sticky" / "share").c_str(), 65534, 65534);
             return std::pair(base / "sticky" / "share" / "app",
                              foreign_on_the_way(base / "sticky" / "share",
                                                 "the link \"" +
                                                     (base / "sticky" / "share").string() +
                                                     "\" on its way " + of_another_user(65534)));
         }},
    };
    for (const auto &way : ways) {
        expect_refused_on_the_way(way, temp.path());
    }
}

// Folders on the way that nobody else can change are used: a sticky folder open to all (as
// /tmp), and one that only the user's own group can write.
TEST_F(PrivateFiles, AStickyFolderOpenToAllOnTheWayIsUsed) {
    const fs::path sticky = temp.path() / "tmp";
    make_folder(sticky, 01777);
    AppHandle app;
    const fs::path data = sticky / "share" / "com.quorvel.desktop";
    app.folders.data_dir = [data] { return std::optional(data); };
    const auto written = local_backup_write(app.folders, app.now, backup_body, 7);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(mode_of(sticky), 01777u);
    EXPECT_EQ(mode_of(sticky / "share"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "automatic-backups"), 0700u);
    const std::string name = std::string(written->text, 9, planted_backup.size());
    EXPECT_EQ(mode_of(data / "automatic-backups" / name), 0600u);
    EXPECT_TRUE(local_backup_read(app.folders, name));
}

// Access lists that let nobody else write: the write of a named user, a named group and the
// owning group taken away by the mask, and write for the user and for root by name. Root gives
// the folders a group with other members, whose write only the mask takes away.
TEST_F(PrivateFiles, AnAccessListThatLetsNobodyElseWriteIsOnTheWay) {
    const std::string self = std::to_string(::geteuid());
    const std::string lists[] = {
        "u::rwx,u:65534:rwx,g::r-x,m::r-x,o::r-x",
        "u::rwx,u:" + self + ":rwx,u:0:rwx,g::r-x,m::rwx,o::r-x",
        "u::rwx,g::r-x,g:65534:rwx,m::r-x,o::r-x",
        "u::rwx,u:65534:rwx,g::rwx,g:65534:rwx,m::r-x,o::r-x",
    };
    for (const std::string &list : lists) {
        SCOPED_TRACE(list);
        const fs::path way = temp.path() / ("way " + std::to_string(&list - lists));
        make_folder(way, 0755);
        if (running_as_root()) {
            ASSERT_EQ(::chown(way.c_str(), 0, 65534), 0);
        }
        set_access_list(way, list.c_str());
        const auto made = make_private_folder(way / "app");
        EXPECT_TRUE(made) << made.error().reason;
    }
}

// On a file system that keeps no access lists the mode tells who may write, judged as a list
// would be. Root mounts one (ramfs) below the test's folder, seen only by this process.
TEST_F(PrivateFiles, WithoutAccessListsTheModeTellsWhoMayWrite) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root to set up: a file system without access lists (ramfs) "
                        "mounted below the test's folder";
    }
    // In a mount namespace of this process's own nothing stays mounted, whatever ends it.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    const fs::path ramfs = fs::canonical(temp.path()) / "ramfs";
    make_folder(ramfs, 0755);
    ASSERT_EQ(::mount("ramfs", ramfs.c_str(), "ramfs", 0, "mode=0755"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{ramfs};
    acl_t list = acl_from_text("u::rwx,g::r-x,o::r-x");
    const int set = acl_set_file(ramfs.c_str(), ACL_TYPE_ACCESS, list);
    const int error = errno;
    acl_free(list);
    ASSERT_TRUE(set != 0 && error == ENOTSUP) << "ramfs keeps access lists here";

    struct Case {
        const char *name;
        unsigned mode;
        gid_t group;
        std::string refusal; // empty: used
    };
    const Case cases[] = {
        {"open to all", 0777, 0, "can be written by others"},
        {"open to others only", 0757, 0, "can be written by others"},
        {"open to others, not to its group", 0707, 0, "can be written by others"},
        {"its group can write, a group with other members", 0775, 65534,
         "can be written by its group (gid 65534), which is not yours alone"},
        {"sticky and open to all", 01777, 0, ""},
        {"open to its owner only", 0755, 65534, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path way = ramfs / c.name;
        make_folder(way, c.mode);
        ASSERT_EQ(::chown(way.c_str(), 0, c.group), 0);
        const auto made = make_private_folder(way / "app");
        if (c.refusal.empty()) {
            ASSERT_TRUE(made) << made.error().reason;
            EXPECT_EQ(mode_of(way / "app"), 0700u);
            continue;
        }
        ASSERT_FALSE(made);
        const Verdict verdict = writable_above(way, c.refusal);
        EXPECT_EQ(made.error().reason, verdict.reason);
        EXPECT_EQ(folder_refusal_advice(made.error()), verdict.advice);
        EXPECT_FALSE(fs::exists(way / "app"));
    }
}

// A name may hold any byte but "/" and NUL: the refusal still reads as one line.
TEST_F(PrivateFiles, ARefusalIsOneLineWhateverTheNamesHold) {
    const fs::path way = temp.path() / "a\nb\x1b[2J";
    make_folder(way, 0777);
    const auto refused = make_private_folder(way / "app\n. Nothing");
    ASSERT_FALSE(refused);
    const std::string text = folder_refusal_text(refused.error());
    EXPECT_EQ(text.find_first_of("\n\x1b"), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("a\\nb\\x1b[2J"));
}

// A group is the user's alone only when the account list leaves nobody else in it: named in its
// member list, or an account whose primary group it is, or an account the list could not give.
TEST(GroupRule, AGroupIsTheUsersAloneOnlyWhenNobodyElseCanBeInIt) {
    constexpr uid_t ann = 1000;
    constexpr gid_t group_id = 500;
    struct Case {
        const char *name;
        std::optional<std::vector<std::string>> listed; // nullopt: the group cannot be read
        std::vector<std::pair<uid_t, gid_t>> accounts;  // uid and primary group
        bool whole_list_read;
        bool name_known;
        bool alone;
    };
    const Case cases[] = {
        {"the user's primary group", {{}}, {{ann, group_id}, {1001, 501}}, true, true, true},
        {"listed for the user only", {{"ann"}}, {{ann, 502}, {1001, 501}}, true, true, true},
        {"another member listed", {{"ann", "bob"}}, {{ann, group_id}}, true, true, false},
        {"listed for another member only", {{"bob"}}, {{ann, group_id}}, true, true, false},
        {"another account's primary group too",
         {{}},
         {{ann, group_id}, {1001, group_id}},
         true,
         true,
         false},
        {"listed for the user, another account's primary group",
         {{"ann"}},
         {{1001, group_id}},
         true,
         true,
         false},
        {"nobody's group", {{}}, {{ann, 502}}, true, true, false},
        {"the group cannot be read", std::nullopt, {{ann, group_id}}, true, true, false},
        {"the account list breaks off", {{}}, {{ann, group_id}}, false, true, false},
        {"the user's name cannot be read", {{"ann"}}, {{ann, group_id}}, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AccountList accounts;
        accounts.group_members = [&c](gid_t gid) {
            return gid == group_id ? c.listed : std::nullopt;
        };
        accounts.user_name = [&c](uid_t uid) -> std::optional<std::string> {
            if (uid == ann && c.name_known) {
                return "ann";
            }
            return std::nullopt;
        };
        accounts.each_account = [&c](const std::function<void(uid_t, gid_t)> &each) {
            for (const auto &[uid, primary] : c.accounts) {
                each(uid, primary);
            }
            return c.whole_list_read;
        };
        EXPECT_EQ(group_is_users_alone(group_id, ann, accounts), c.alone);
    }
}

TEST_F(PrivateFiles, AFolderOnlyTheUsersOwnGroupCanWriteIsOnTheWay) {
    // An account made with a group of its own (as CI's) or root has one; the system's list says.
    if (!group_is_users_alone(::getegid(), ::geteuid(), system_accounts())) {
        GTEST_SKIP() << "the process's group (gid " << ::getegid()
                     << ") is not the user's alone: it is not the user's primary group or has "
                        "other members";
    }
    const fs::path way = temp.path() / "way";
    make_folder(way, 0775);
    ASSERT_EQ(::chown(way.c_str(), static_cast<uid_t>(-1), ::getegid()), 0);
    const fs::path data = way / "com.quorvel.desktop";
    ASSERT_TRUE(make_private_folder(data));
    EXPECT_EQ(mode_of(way), 0775u);
    EXPECT_EQ(mode_of(data), 0700u);
}

// Every call checks the whole way again: after a call that used the folder, a folder on the way
// opened to all, or the program's folder swapped for a link to another user's, stops the next
// call before it reads or writes anything there; undone, the folder is used again.
TEST_F(PrivateFiles, EachCallChecksTheWayAgain) {
    struct Change {
        const char *name;
        // Changes the way to `data` below `home`; answers the folder that must stay untouched.
        std::function<fs::path(const fs::path &home, const fs::path &data)> apply;
        std::function<void(const fs::path &home, const fs::path &data)> undo;
    };
    const Change changes[] = {
        {"a folder on the way opened to all",
         [](const fs::path &home, const fs::path &) {
             ::chmod(home.c_str(), 0777);
             return home;
         },
         [](const fs::path &home, const fs::path &) { ::chmod(home.c_str(), 0755); }},
        {"the data folder swapped for a link to another user's",
         [](const fs::path &home, const fs::path &data) {
             fs::rename(data, home / "moved");
             fs::path target = "/";
             if (running_as_root()) {
                 target = home.parent_path() / "others";
                 PrivateFiles::give_away(target);
             }
             fs::create_directory_symlink(target, data);
             return target;
         },
         [](const fs::path &home, const fs::path &data) {
             fs::remove(data);
             fs::rename(home / "moved", data);
         }},
    };
    const std::string client_id = "1234-abc.apps.googleusercontent.com";
    for (const auto &change : changes) {
        SCOPED_TRACE(change.name);
        const fs::path home = temp.path() / change.name / "home";
        const fs::path data = home / "com.quorvel.desktop";
        make_folder(home, 0755);
        AppHandle app;
        app.folders.data_dir = [data] { return std::optional(data); };
        app.folders.config_dir = app.folders.data_dir;
        ASSERT_TRUE(local_backup_write(app.folders, app.now, backup_body, 7));
        ASSERT_TRUE(drive_settings_save(app.folders, connection));

        const fs::path untouched = change.apply(home, data);
        const auto before = snapshot(untouched);
        const std::string no_backups = "Could not create the local backup folder.";
        EXPECT_EQ(local_backup_write(app.folders, app.now, backup_body, 7).error(), no_backups);
        EXPECT_EQ(local_backup_list(app.folders).error(), no_backups);
        EXPECT_EQ(local_backup_read(app.folders, planted_backup).error(), no_backups);
        const std::string unreadable = "Could not read the saved Google Drive setting.";
        EXPECT_EQ(drive_status(app.folders, client_id).error(), unreadable);
        EXPECT_EQ(drive_settings_save(app.folders, connection).error(),
                  "Could not create the Quorvel settings folder.");
        EXPECT_EQ(drive_disconnect(app.folders).error(),
                  "Could not remove the saved Google Drive connection.");
        EXPECT_EQ(snapshot(untouched), before);

        change.undo(home, data);
        EXPECT_THAT(local_backup_list(app.folders)->text, HasSubstr("Quorvel-backup-"));
        EXPECT_THAT(drive_status(app.folders, client_id)->text, HasSubstr("\"connected\":true"));
    }
}

// A backup and the saved connection go through a temporary file that is renamed into place,
// so the final file's mode is the one the temporary file was created with.
TEST_F(PrivateFiles, BackupsAndTheSavedConnectionAreTheUsersAlone) {
    AppHandle app;
    app.folders.config_dir = [this] { return at("config/com.quorvel.desktop"); };
    app.folders.data_dir = [this] { return at("data/com.quorvel.desktop"); };

    auto written = local_backup_write(app.folders, app.now, backup_body, 7);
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

    ASSERT_TRUE(drive_settings_save(app.folders, connection));
    const fs::path config = temp.path() / "config" / "com.quorvel.desktop";
    EXPECT_EQ(mode_of(config.parent_path()), 0700u);
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / "google-drive.json"), 0600u);
    // Replacing it keeps it private, and no temporary file is left beside it.
    MobileConfig replaced = connection;
    replaced.folder_id = std::string(43, 'G');
    ASSERT_TRUE(drive_settings_save(app.folders, replaced));
    EXPECT_EQ(mode_of(config / "google-drive.json"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 1);
}

TEST_F(PrivateFiles, AnOpenSavedConnectionFolderIsTightenedBeforeSaving) {
    AppHandle app;
    app.folders.config_dir = [this] { return at("config"); };
    make_folder(temp.path() / "config", 0755);
    ASSERT_TRUE(drive_settings_save(app.folders, connection));
    EXPECT_EQ(mode_of(temp.path() / "config"), 0700u);
}

} // namespace
} // namespace quorvel

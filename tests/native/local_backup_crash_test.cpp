// A backup write killed at any moment never leaves a listed backup that is cut short: a child
// process writes 8 MB backups in a loop and is killed (SIGKILL) at random moments. In some
// rounds the kill waits until the child has finished a first backup, however long that takes
// on a loaded machine, so whole backups are there to be listed and kept.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "backup/local_backup.h"
#include "commands/app_handle.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::size_t count_temporary_files(const fs::path &folder, bool remove) {
    std::size_t count = 0;
    for (const auto &item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            ++count;
            if (remove) {
                fs::remove(item.path());
            }
        }
    }
    return count;
}

// Waits until the writer reports a finished backup on `from`; false if it stopped first or
// none comes within a bound only a broken writer reaches.
bool wait_for_a_backup(int from) {
    pollfd ready{from, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 300'000) == 1 && ::read(from, &byte, 1) == 1;
}

// The finished backups the writer reported on `from` and nobody read yet (it has ended).
std::size_t reported_backups(int from) {
    std::size_t count = 0;
    char bytes[256];
    for (pollfd ready{from, POLLIN, 0}; ::poll(&ready, 1, 0) == 1;) {
        const ssize_t n = ::read(from, bytes, sizeof bytes);
        if (n <= 0) {
            break;
        }
        count += static_cast<std::size_t>(n);
    }
    return count;
}

TEST(LocalBackupCrashSafety, KilledWritesNeverLeaveACutListedBackup) {
    const TempFolder temp;
    const fs::path root = temp.path();
    AppHandle app;
    app.folders.data_dir = [root] { return std::optional<fs::path>(root); };
    const fs::path folder = root / "automatic-backups";
    const auto scan = [&app] {
        auto dir = local_backup_dir(app.folders);
        EXPECT_TRUE(dir.has_value()) << dir.error();
        return dir ? local_backup_scan(dir->fd()) : std::unexpected(dir.error());
    };

    // 8 MB of business data, all distinct bytes so a cut or a mix-up shows.
    std::string notes;
    notes.reserve(8'000'000);
    for (std::size_t i = 0; notes.size() < 8'000'000; ++i) {
        notes += std::to_string(i * 2654435761u % 1000003u);
        notes.push_back(' ');
    }
    const std::string body = R"({"format":"quorvel-local-backup","schema":1,)"
                             R"("createdAt":"2026-12-12T15:00:00.000Z","data":{"qvNotes":")" +
                             notes + "\"}}";
    ASSERT_TRUE(local_backup_check(body).has_value());

    std::mt19937_64 random(std::random_device{}());
    // Most kills land inside a write (open, write, flush, rename, list, prune).
    std::uniform_int_distribution<int> delay_us(0, 120'000);
    constexpr int kills = 200;
    constexpr std::size_t retention = 30;
    std::size_t strays = 0;
    // How many backups may be listed now. A finished write prunes to the retention; a write
    // killed after its rename and before its prune leaves one more. Kills may land there in
    // several rounds in a row, the likelier the slower the machine.
    std::size_t allowed = 0;
    for (int round = 0; round < kills; ++round) {
        int written[2];
        ASSERT_EQ(::pipe2(written, O_CLOEXEC), 0);
        const pid_t test = ::getpid();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            testing::end_with_parent(test);
            ::close(written[0]);
            // One byte after each whole backup.
            while (local_backup_write(app.folders, app.now, body, retention).has_value()) {
                (void)!::write(written[1], "w", 1);
            }
            ::_exit(3); // a failed write: the parent sees no kill
        }
        ::close(written[1]);
        const bool waited = round % 25 == 0;
        const bool finished_one = waited && wait_for_a_backup(written[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, 0);
        const std::size_t finished = (finished_one ? 1 : 0) + reported_backups(written[0]);
        ::close(written[0]); // only now: the writer never sees a closed pipe
        ASSERT_EQ(ended, child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer stopped by itself in round " << round;
        ASSERT_EQ(finished_one, waited) << "no backup finished in round " << round;
        allowed = (finished > 0 ? retention : allowed) + 1;

        if (!fs::exists(folder)) {
            continue; // killed before the folder was made
        }
        const std::size_t left = count_temporary_files(folder, true);
        ASSERT_LE(left, 1u) << "round " << round;
        strays += left;
        // The newest listed backup is the one a kill could have hit.
        auto listed = scan();
        ASSERT_TRUE(listed.has_value()) << listed.error();
        ASSERT_LE(listed->size(), allowed) << "round " << round;
        if (!listed->empty()) {
            const auto &newest = listed->front();
            ASSERT_EQ(newest.size, body.size()) << newest.name;
            ASSERT_TRUE(read_file(folder / newest.name) == body) << newest.name;
        }
    }

    auto listed = scan();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_FALSE(listed->empty());
    EXPECT_LE(listed->size(), allowed);
    // One write that runs to its end prunes whatever the kills left beyond the retention.
    const std::size_t before = listed->size();
    ASSERT_TRUE(local_backup_write(app.folders, app.now, body, retention).has_value());
    listed = scan();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->size(), std::min(before + 1, retention));
    for (const auto &entry : *listed) {
        auto read = local_backup_read(app.folders, entry.name);
        EXPECT_TRUE(read.has_value()) << entry.name << ": " << read.error();
        EXPECT_TRUE(read_file(folder / entry.name) == body) << entry.name;
    }
    RecordProperty("stray_temporary_files", static_cast<int>(strays));
    RecordProperty("listed_backups", static_cast<int>(listed->size()));
}

} // namespace
} // namespace quorvel

#pragma once
// The local backup store: one folder of JSON backup files in the user's data folder, and the
// bodies of the three commands the backup panel calls over it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/private_folder.h"
#include "platform/folders.h"

namespace quorvel {

// 40 MiB; the texts say "40 MB".
inline constexpr std::uint64_t local_backup_max_bytes = 41'943'040;
inline constexpr std::size_t local_backup_max_files = 60;
inline constexpr std::size_t local_backup_max_depth = 127;

struct LocalBackupEntry {
    std::string name;
    std::uint64_t created_at = 0; // milliseconds since 1970 UTC, from the name
    std::uint64_t size = 0;
};

// data folder / "automatic-backups", created with its parents when missing, checked along its
// whole path and open: the commands reach their files through it.
std::expected<CheckedFolder, std::string> local_backup_dir(const AppFolders &folders);

// "Quorvel-backup-" + 13 digits + "-" + 16 hex digits + ".json", tested on bytes.
bool local_backup_name_valid(std::string_view name);

// Size limit, strict RFC 8259 JSON (the whole text UTF-8, at most 127 levels, numbers of any
// size), then the envelope members. A member given more than once is judged by its last
// occurrence, as the page's JSON.parse reads it.
std::expected<void, std::string> local_backup_check(std::string_view bytes);

// The backups in the open folder `dir_fd`, which stays open (regular files with a valid name, at
// most 40 MiB; links never followed), newest first, ties in listing order.
std::expected<std::vector<LocalBackupEntry>, std::string> local_backup_scan(int dir_fd);

// {"name", "createdAt", "size"}
Json local_backup_entry_json(const LocalBackupEntry &entry);

// The commands' bodies.
std::expected<Json, std::string> local_backup_list(const AppFolders &folders);
std::expected<Json, std::string> local_backup_read(const AppFolders &folders,
                                                   std::string_view name);
// The backup's time is `now()`.
std::expected<Json, std::string> local_backup_write(const AppFolders &folders, const Clock &now,
                                                    std::string_view body, std::uint64_t retention);

} // namespace quorvel

#pragma once
// What the program keeps is its user's alone: its folders are 0700 and its files 0600, set
// where they are created rather than left to the process's file-creation mask. A folder is
// used only when it belongs to the user and nobody else can change the way to it: every folder
// above it (links resolved) belongs to the user or to root and cannot be written by others, so
// another user can neither plant a file in it nor swap it for a folder of theirs.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// The mode of every file the program keeps (backups, saved settings, their temporary files).
inline constexpr unsigned private_file_mode = 0600;

// What the user has to do with the folder or link that keeps a folder from being used.
enum class FolderFix {
    replace, // not a folder of the user's own: move it aside or make it one
    narrow,  // a folder on the way that others can write: make it writable by its owner alone
    avoid,   // another user's folder or link on the way: nothing the user can change there
    check,   // it could not be read, opened or created: something the walk cannot judge
};

// A folder of the program that was left alone, and why ("it belongs to another user (uid
// 65534)", "the folder "/x" above it can be written by others"). Nothing in or about it was
// changed.
struct FolderRefusal {
    std::filesystem::path folder;
    std::string reason;
    // The folder or link to change for the folder to be used: the folder itself (the link in
    // its place), or the folder or link on its way where the fault lies. Empty when there is
    // no folder to change (a path the web view cannot take, a place the system chose).
    std::filesystem::path to_change = {};
    FolderFix fix = FolderFix::replace;
};

// `path` in double quotes, its control characters escaped ("\n", "\x1b") so that whatever a
// name holds, the text it stands in stays one line.
std::string quoted_path(const std::filesystem::path &path);

// One sentence for the user: the folder, why it is not used and that nothing changed there.
std::string folder_refusal_text(const FolderRefusal &refusal);

// What the user can do about it, naming the folder to change, without a full stop ("Make
// "/x" writable only by its owner"); empty when there is no folder to change.
std::string folder_refusal_advice(const FolderRefusal &refusal);

// An open folder that passed the check, closed with the object. Files in it are reached through
// it (openat and the like), so a folder put in its place after the check is never used.
class CheckedFolder {
public:
    CheckedFolder() = default;
    CheckedFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    CheckedFolder(CheckedFolder &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    CheckedFolder &operator=(CheckedFolder &&other) noexcept;
    CheckedFolder(const CheckedFolder &) = delete;
    CheckedFolder &operator=(const CheckedFolder &) = delete;
    ~CheckedFolder();

    // -1 when there is no folder (tighten_folder of a missing one).
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Where the walk reached it, links and ".." resolved: a path nobody else can change, so
    // a library that takes only a path text is handed this one.
    const std::filesystem::path &path() const { return path_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Why the folder at `reached` (links and ".." resolved) cannot serve, if it cannot: a reason
// as in FolderRefusal.
using FolderCondition =
    std::function<std::optional<std::string>(const std::filesystem::path &reached)>;

// Makes `folder` a folder that only its owner can use: creates it and each missing parent with
// mode 0700 and leaves parents that exist as they are. Every folder on the way must be safe
// (above); `folder` itself (or the folder a link there leads to) must be a folder owned by this
// process's user, and group and other permissions are taken off it. A `condition` is met by
// the path where the walk ends (links and ".." resolved), before anything is created there or
// the folder is changed.
std::expected<CheckedFolder, FolderRefusal>
make_private_folder(const std::filesystem::path &folder, const FolderCondition &condition = {});

// The same for a folder that may be missing: nothing is created, and a missing folder under a
// safe way passes as an empty CheckedFolder (a link that leads nowhere does not).
std::expected<CheckedFolder, FolderRefusal> tighten_folder(const std::filesystem::path &folder);

// The same, changing nothing: a missing folder passes as an empty CheckedFolder, and the folder
// itself must already be open to its owner only. For a place anyone could have made first.
std::expected<CheckedFolder, FolderRefusal> check_folder(const std::filesystem::path &folder);

// The account list as the group rule reads it.
struct AccountList {
    // The names listed as members of group `gid`; nullopt when the group cannot be read.
    std::function<std::optional<std::vector<std::string>>(gid_t gid)> group_members;
    // The name of account `uid`; nullopt when it cannot be read.
    std::function<std::optional<std::string>(uid_t uid)> user_name;
    // Calls `each` with every account's uid and primary group; false unless the whole list
    // was read.
    std::function<bool(const std::function<void(uid_t uid, gid_t primary)> &each)> each_account;
};

// The system's accounts (the name service), read anew at each call of its functions.
const AccountList &system_accounts();

// Whether `user` is the only member of group `gid`: the primary group of no other account and
// named by nobody else in its member list. A group without members is not taken as the user's
// (such groups usually belong to programs that run with them), and neither is one whose
// accounts could not all be read.
bool group_is_users_alone(gid_t gid, uid_t user, const AccountList &accounts);

} // namespace quorvel

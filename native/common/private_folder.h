#pragma once
// What the program keeps is its user's alone: its folders are 0700 and its files 0600, set
// where they are created rather than left to the process's file-creation mask. A folder is
// used only when it belongs to the user and nobody else can change the way to it: every folder
// above it (links resolved) belongs to the user or to root and cannot be written by others, so
// another user can neither plant a file in it nor swap it for a folder of theirs.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace quorvel {

// The mode of every file the program keeps (backups, saved settings, their temporary files).
inline constexpr unsigned private_file_mode = 0600;

// A folder of the program that was left alone, and why ("it belongs to another user (uid
// 65534)", "the folder "/x" above it can be written by others"). Nothing in or about it was
// changed.
struct FolderRefusal {
    std::filesystem::path folder;
    std::string reason;
};

// One sentence for the user: the folder, why it is not used and that nothing changed there.
std::string folder_refusal_text(const FolderRefusal &refusal);

// An open folder that passed the check, closed with the object. Files in it are reached through
// it (openat and the like), so a folder put in its place after the check is never used.
class CheckedFolder {
public:
    CheckedFolder() = default;
    explicit CheckedFolder(int fd) : fd_(fd) {}
    CheckedFolder(CheckedFolder &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    CheckedFolder &operator=(CheckedFolder &&other) noexcept;
    CheckedFolder(const CheckedFolder &) = delete;
    CheckedFolder &operator=(const CheckedFolder &) = delete;
    ~CheckedFolder();

    // -1 when there is no folder (tighten_folder of a missing one).
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Makes `folder` a folder that only its owner can use: creates it and each missing parent with
// mode 0700 and leaves parents that exist as they are. Every folder on the way must be safe
// (above); `folder` itself (or the folder a link there leads to) must be a folder owned by this
// process's user, and group and other permissions are taken off it.
std::expected<CheckedFolder, FolderRefusal>
make_private_folder(const std::filesystem::path &folder);

// The same for a folder that may be missing: nothing is created, and a missing folder under a
// safe way passes as an empty CheckedFolder (a link that leads nowhere does not).
std::expected<CheckedFolder, FolderRefusal> tighten_folder(const std::filesystem::path &folder);

} // namespace quorvel

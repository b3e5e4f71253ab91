#pragma once
// What the program keeps is its user's alone: its folders are 0700 and its files 0600, set
// where they are created rather than left to the process's file-creation mask. A folder that
// already exists is used only when the folder it leads to belongs to the user: one that
// another user can open could have its backups replaced or its settings planted.

#include <expected>
#include <filesystem>
#include <string>

namespace quorvel {

// The mode of every file the program keeps (backups, saved settings, their temporary files).
inline constexpr unsigned private_file_mode = 0600;

// A folder of the program that was left alone, and why ("it belongs to another user (uid
// 65534)", "it is not a folder"). Nothing in or about it was changed.
struct FolderRefusal {
    std::filesystem::path folder;
    std::string reason;
};

// One sentence for the user: the folder, why it is not used and that nothing changed there.
std::string folder_refusal_text(const FolderRefusal &refusal);

// Makes `folder` a folder that only its owner can use: creates it and each missing parent with
// mode 0700 and leaves parents that exist as they are. An existing `folder` (or the folder a
// link there leads to) is used only when it is a folder owned by this process's user; then
// group and other permissions are taken off that same folder.
std::expected<void, FolderRefusal> make_private_folder(const std::filesystem::path &folder);

// The same for a folder that may be missing: a missing folder stays missing and passes (a
// link that leads nowhere does not).
std::expected<void, FolderRefusal> tighten_folder(const std::filesystem::path &folder);

} // namespace quorvel

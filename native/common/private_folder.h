#pragma once
// What the program keeps is its user's alone: its folders are 0700 and its files 0600, set
// where they are created rather than left to the process's file-creation mask.

#include <filesystem>

namespace quorvel {

// The mode of every file the program keeps (backups, saved settings, their temporary files).
inline constexpr unsigned private_file_mode = 0600;

// Makes `folder` a folder that only its owner can use: creates it and each missing parent with
// mode 0700, leaves parents that exist as they are, and takes group and other permissions off
// `folder` when it exists with them. False when it is not a folder or cannot be made private.
bool make_private_folder(const std::filesystem::path &folder);

// Takes group and other permissions off `folder` when it exists; a missing folder stays
// missing. False only when an existing folder could not be tightened.
bool tighten_folder(const std::filesystem::path &folder);

} // namespace quorvel

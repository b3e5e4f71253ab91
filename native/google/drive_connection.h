#pragma once
// The saved Drive connection ("google-drive.json"), the status record and the small
// identity operations every Drive command shares.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/folders.h"

namespace quorvel {

struct MobileConfig {
    std::string drive_folder_id;
    std::string folder_id;
    std::string writer_id;
    std::string email;
};

inline constexpr std::size_t drive_settings_max_bytes = 16'384;
// A command that needs the saved connection when there is none.
inline constexpr std::string_view drive_connect_first_text = "Connect Google Drive first.";

std::expected<std::filesystem::path, std::string> drive_settings_path(const AppFolders &folders);

// nullopt: no saved connection.
std::expected<std::optional<MobileConfig>, std::string>
drive_settings_load(const AppFolders &folders);

// Replaces the file through a flushed temporary sibling renamed over it: readers and a crash
// see the old or the new connection, never neither.
std::expected<void, std::string> drive_settings_save(const AppFolders &folders,
                                                     const MobileConfig &config);

// The compact file content, keys in their fixed order.
std::string drive_settings_serialize(const MobileConfig &config);

// Reads file content by the loading rules; nullopt when it breaks them.
std::optional<MobileConfig> drive_settings_parse(std::string_view content);

// `client_id`: the build's client identifier, which decides `configured`.
Json drive_status_build(std::string_view client_id, const std::optional<MobileConfig> &config);

std::expected<Json, std::string> drive_status(const AppFolders &folders,
                                              std::string_view client_id);
std::expected<Json, std::string> drive_disconnect(const AppFolders &folders);
std::expected<Json, std::string> drive_rotate_writer(const AppFolders &folders,
                                                     std::string_view client_id);

// 43 characters of base64url from 32 random bytes.
std::string new_drive_id();
// 22 characters of base64url from 16 random bytes.
std::string new_file_nonce();
// True when a byte lies outside A-Z, a-z, 0-9, "-", "_" (false for the empty text).
bool drive_id_bad_char(std::string_view text);

// 10..200 bytes of the identity alphabet: the rule for every Drive file or folder id we send.
bool drive_file_id_valid(std::string_view id);

} // namespace quorvel

#pragma once
// Binding this device to the user's one sync folder in Google Drive.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "common/json.h"

namespace quorvel {

std::expected<Json, std::string> drive_connect(const AppHandle &app, std::string_view access_token);

enum class FolderMarkerError { damaged, invalid };

// The marker identity of a "Quorvel-folder.json" content.
std::expected<std::string, FolderMarkerError> read_folder_marker(std::string_view content);

// {"format":"quorvel-folder","id":ID}
std::string folder_marker_serialize(std::string_view id);

} // namespace quorvel

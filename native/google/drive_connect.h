#pragma once
// Binding this device to the user's one sync folder in Google Drive.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "google/endpoints.h"
#include "platform/folders.h"
#include "platform/https_client.h"

namespace quorvel {

// `client_id`: the build's client identifier; without one nothing is sent.
std::expected<Json, std::string> drive_connect(const AppFolders &folders,
                                               const HttpsClientFactory &https,
                                               const GoogleEndpoints &google,
                                               std::string_view client_id,
                                               std::string_view access_token);

enum class FolderMarkerError { damaged, invalid };

// The marker identity of a "Quorvel-folder.json" content.
std::expected<std::string, FolderMarkerError> read_folder_marker(std::string_view content);

// {"format":"quorvel-folder","id":ID}
std::string folder_marker_serialize(std::string_view id);

} // namespace quorvel

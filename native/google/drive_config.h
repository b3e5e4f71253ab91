#pragma once
// The built-in OAuth client settings the pages read through `google_drive_config`, and that
// Drive status and connect consult for `configured`.

#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quorvel {

inline constexpr std::string_view google_client_id_suffix = ".apps.googleusercontent.com";
inline constexpr std::string_view google_drive_scope = "https://www.googleapis.com/auth/drive.file";

struct DriveConfig {
    bool configured = false;
    std::string clientId; // trimmed of Unicode white space
    std::string scope;
};

// Built afresh from the build's client identifier; never fails.
DriveConfig drive_config_build(std::string_view built_in_id);

// {"configured":…,"clientId":…,"scope":…}, compact, keys in that order.
Json drive_config_json(const DriveConfig &config);

// The command body: the DriveConfig of the build's client identifier.
std::expected<Json, std::string> google_drive_config(std::string_view client_id);

} // namespace quorvel

/*
 * Builds the Google Drive client settings from the build's client identifier and writes them as
 * JSON for the pages; google_drive_config simply chains drive_config_build and drive_config_json.
 */
#include "google/drive_config.h"

#include "common/text.h"

namespace quorvel {

DriveConfig drive_config_build(std::string_view built_in_id) {
    const auto id = trim_unicode_white_space(built_in_id);
    DriveConfig config;
    // The length test comes first so that substr never gets an underflowed offset; an empty
    // identifier is unconfigured.
    config.configured =
        id.size() >= google_client_id_suffix.size() &&
        id.substr(id.size() - google_client_id_suffix.size()) == google_client_id_suffix;
    config.clientId = std::string(id);
    config.scope = std::string(google_drive_scope);
    return config;
}

Json drive_config_json(const DriveConfig &config) {
    return JsonObjectWriter()
        .add_bool("configured", config.configured)
        .add_string("clientId", config.clientId)
        .add_string("scope", config.scope)
        .finish();
}

std::expected<Json, std::string> google_drive_config(std::string_view client_id) {
    return drive_config_json(drive_config_build(client_id));
}

} // namespace quorvel

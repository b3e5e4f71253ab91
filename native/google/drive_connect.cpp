/*
 * Connects the app to a Google Drive sync folder. drive_connect first checks that the build is
 * configured, then finds, renames or creates the folder, and reads or uploads its marker to learn
 * the folder identity. It then fetches the user's email and saves the new settings before
 * returning the Drive status. Any failed step returns its error at once, and Drive changes made by
 * earlier steps stay in place. read_folder_marker and folder_marker_serialize define the marker's
 * JSON form.
 */
#include "google/drive_connect.h"

#include "common/fail.h"
#include "google/drive_config.h"
#include "google/drive_connection.h"
#include "google/drive_json.h"
#include "google/drive_requests.h"
#include "google/oauth.h"

namespace quorvel {

namespace {

constexpr std::string_view text_not_configured =
    "Google Drive connection is not configured in this build.";
constexpr std::string_view text_bad_folder = "Google Drive returned an invalid folder reference.";
constexpr std::string_view text_marker_damaged = "The Quorvel Drive folder marker is damaged.";
constexpr std::string_view text_marker_invalid = "The Quorvel Drive folder marker is invalid.";
constexpr std::string_view folder_name = "Quorvel";
constexpr std::string_view legacy_folder_name = "Quorvel Sync";
constexpr std::string_view folder_mime = "application/vnd.google-apps.folder";
constexpr std::string_view marker_name = "Quorvel-folder.json";
constexpr std::string_view marker_format = "quorvel-folder";

// Builds a Drive search expression matching untrashed folders with exactly this name; the name is
// placed inside single quotes as given.
std::string folder_query(std::string_view name) {
    return "name = '" + std::string(name) + "' and mimeType = '" + std::string(folder_mime) +
           "' and trashed = false";
}

// The sync folder: found, renamed from the legacy name, or created.
std::expected<DriveFile, std::string> find_sync_folder(const DriveClient &client,
                                                       std::string_view token) {
    // The current name is searched first, so an existing "Quorvel" folder wins over a legacy one;
    // when several match, only the first listed is used.
    auto current = drive_list_files(client, token, folder_query(folder_name));
    if (!current) {
        return std::unexpected(current.error());
    }
    if (!current->empty()) {
        return std::move(current->front());
    }
    auto legacy = drive_list_files(client, token, folder_query(legacy_folder_name));
    if (!legacy) {
        return std::unexpected(legacy.error());
    }
    if (!legacy->empty()) {
        const std::string &id = legacy->front().id;
        // The legacy id is checked before it is spliced into the request path; a bad id ends with
        // text_bad_folder and no request is sent.
        if (!drive_file_id_valid(id)) {
            return fail(text_bad_folder);
        }
        // The query asks for the id, name, size and modifiedTime fields, with the commas
        // percent-encoded, so the PATCH response carries what read_drive_file reads.
        auto url = drive_api_url(client.api_origin, "/drive/v3/files/" + id,
                                 "fields=id%2Cname%2Csize%2CmodifiedTime", drive_prepare_text);
        if (!url) {
            return std::unexpected(url.error());
        }
        return drive_json_request<DriveFile>(client, "PATCH", *url, token,
                                             std::string(R"({"name":"Quorvel"})"), read_drive_file);
    }
    // Neither name was found, so a new folder named "Quorvel" with the folder MIME type is
    // created.
    auto url = drive_api_url(client.api_origin, "/drive/v3/files", "", drive_prepare_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    return drive_json_request<DriveFile>(
        client, "POST", *url, token,
        std::string(R"({"mimeType":"application/vnd.google-apps.folder","name":"Quorvel"})"),
        read_drive_file);
}

// The folder's marker identity: read from its marker, or a new marker uploaded.
std::expected<std::string, std::string>
folder_identity(const DriveClient &client, std::string_view token, const std::string &folder_id) {
    // Lists only direct children of the folder; the caller has already validated folder_id before
    // it is quoted here.
    const std::string query = "'" + folder_id + "' in parents and name = '" +
                              std::string(marker_name) + "' and trashed = false";
    auto markers = drive_list_files(client, token, query);
    if (!markers) {
        return std::unexpected(markers.error());
    }
    // Only the first marker listed is read, and every parse error collapses into one of two fixed
    // texts.
    if (!markers->empty()) {
        auto bytes = drive_download_file(client, token, markers->front().id);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        auto identity = read_folder_marker(*bytes);
        if (!identity) {
            return fail(identity.error() == FolderMarkerError::damaged ? text_marker_damaged
                                                                       : text_marker_invalid);
        }
        return std::move(*identity);
    }
    // The new identity is returned only after its marker uploads, so a failed upload leaves
    // nothing to be saved as the folder identity.
    std::string identity = new_drive_id();
    auto uploaded = drive_upload_file(client, token, folder_id, marker_name, "application/json",
                                      folder_marker_serialize(identity));
    if (!uploaded) {
        return std::unexpected(uploaded.error());
    }
    return identity;
}

} // namespace

std::expected<std::string, FolderMarkerError> read_folder_marker(std::string_view content) {
    // A repeated name counts with its last value, as for sync files.
    std::string_view id_token, format_token;
    std::string scratch;
    // For every member the scan reports, the callback overwrites the matching token, so later
    // duplicates replace earlier ones.
    auto scan = drive_json_scan(content, DriveJsonValues::representable, [&](JsonMember &member) {
        const std::string_view key = json_member_name(member, scratch);
        if (key == "id") {
            id_token = member.value;
        } else if (key == "format") {
            format_token = member.value;
        }
    });
    // Content the scan rejects counts as damaged; content that scans but has the wrong shape or
    // values counts as invalid.
    if (!scan) {
        return std::unexpected(FolderMarkerError::damaged);
    }
    if (!scan->root_is_object || id_token.empty() || json_kind(id_token) != JsonKind::string) {
        return std::unexpected(FolderMarkerError::invalid);
    }
    std::string id;
    json_decode_string(id_token, id);
    // Besides the exact 43-character length, the id must pass drive_id_bad_char, and format must
    // be the text "quorvel-folder".
    if (id.size() != 43 || !json_token_text_is(format_token, marker_format) ||
        drive_id_bad_char(id)) {
        return std::unexpected(FolderMarkerError::invalid);
    }
    return id;
}

// Keys are written with format before id; only the JSON text is returned.
std::string folder_marker_serialize(std::string_view id) {
    return JsonObjectWriter()
        .add_string("format", marker_format)
        .add_string("id", id)
        .finish()
        .text;
}

std::expected<Json, std::string> drive_connect(const AppFolders &folders,
                                               const HttpsClientFactory &https,
                                               const GoogleEndpoints &google,
                                               std::string_view client_id,
                                               std::string_view access_token) {
    // An unconfigured build fails before any HTTP client is made or request sent.
    if (!drive_config_build(client_id).configured) {
        return fail(text_not_configured);
    }
    auto client = drive_http_client(https, google);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto folder = find_sync_folder(*client, access_token);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // The id is checked whichever path produced the folder, because folder_identity quotes it into
    // a search expression.
    if (!drive_file_id_valid(folder->id)) {
        return fail(text_bad_folder);
    }
    auto identity = folder_identity(*client, access_token, folder->id);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    // Userinfo is fetched with sign_in_prepare_text rather than drive_prepare_text.
    auto url = drive_api_url(client->api_origin, "/oauth2/v3/userinfo", "", sign_in_prepare_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto user = drive_json_request<UserInfo>(*client, "GET", *url, access_token, std::nullopt,
                                             read_user_info);
    if (!user) {
        return std::unexpected(user.error());
    }
    // The load succeeding with no saved settings gives an empty value, which makes the writer id
    // below new.
    auto previous = drive_settings_load(folders);
    if (!previous) {
        return std::unexpected(previous.error());
    }
    // Settings are rebuilt from scratch, so fields not set here take their defaults and do not
    // carry over from the previous settings.
    MobileConfig config;
    config.drive_folder_id = folder->id;
    config.folder_id = *identity;
    // The writer identity survives only a reconnect to the same marker identity.
    config.writer_id =
        *previous && (*previous)->folder_id == *identity ? (*previous)->writer_id : new_drive_id();
    // A userinfo reply without an email stores the label "Google Drive" instead.
    config.email = user->email ? *user->email : std::string("Google Drive");
    // Saving comes only after every network step has succeeded, so an earlier failure leaves the
    // previous settings untouched.
    auto saved = drive_settings_save(folders, config);
    if (!saved) {
        return std::unexpected(saved.error());
    }
    return drive_status_build(client_id, config);
}

} // namespace quorvel

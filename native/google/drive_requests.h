#pragma once
// The request layer between the Drive commands and Google: the client of one command call,
// the token check, JSON requests, paged listings, multipart upload and download.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "google/endpoints.h"
#include "platform/https_client.h"

namespace quorvel {

struct DriveFile {
    std::string id;
    std::string name;
    std::optional<std::string> size;
    std::optional<std::string> modified_time;
};

struct FileList {
    std::optional<std::string> next_page_token;
    std::vector<DriveFile> files;
};

struct UserInfo {
    std::optional<std::string> email;
};

// Strict reply readers: one JSON value, no repeated named member, nulls as absent.
std::optional<FileList> read_file_list(std::string_view body);
std::optional<DriveFile> read_drive_file(std::string_view body);
std::optional<UserInfo> read_user_info(std::string_view body);

inline constexpr std::uint64_t drive_json_reply_limit = 2'097'152;
inline constexpr std::size_t drive_listing_limit = 256;
inline constexpr std::uint64_t drive_file_limit = 41'943'040;
// A request that cannot be put together (a bad URL or token).
inline constexpr std::string_view drive_prepare_text = "Could not prepare Google Drive.";
// A sync file over drive_file_limit, declared or downloaded.
inline constexpr std::string_view drive_file_limit_text =
    "A Google Drive sync file exceeds the 40 MB limit.";
inline constexpr std::size_t drive_upload_name_limit = 240;

// One client for every request of one command call, with the API origin it talks to.
struct DriveClient {
    HttpsClient http;
    std::string api_origin;
};

std::expected<DriveClient, std::string> drive_http_client(const HttpsClientFactory &https,
                                                          const GoogleEndpoints &google);

// The token trimmed of Unicode white space, or the invalid-token text.
std::expected<std::string, std::string> access_token_check(std::string_view token);

// Origin + "/drive/v3/files", "/upload/drive/v3/files", "/oauth2/v3/userinfo"; the error
// is the caller's "Could not prepare ..." text when the origin cannot make a URL.
std::expected<std::string, std::string> drive_api_url(std::string_view origin,
                                                      std::string_view path, std::string_view query,
                                                      std::string_view failure_text);

std::expected<std::string, std::string>
drive_files_list_url(std::string_view origin, std::string_view q,
                     const std::optional<std::string> &page_token);

// The body of a 2xx reply, or the request's failure text.
std::expected<std::string, std::string>
drive_json_request_body(const DriveClient &client, std::string_view method, const std::string &url,
                        std::string_view token, const std::optional<std::string> &json_body);

template <typename Record>
std::expected<Record, std::string>
drive_json_request(const DriveClient &client, std::string_view method, const std::string &url,
                   std::string_view token, const std::optional<std::string> &json_body,
                   std::optional<Record> (*reader)(std::string_view)) {
    auto body = drive_json_request_body(client, method, url, token, json_body);
    if (!body) {
        return std::unexpected(body.error());
    }
    auto record = reader(*body);
    if (!record) {
        return std::unexpected(std::string("Google Drive returned an invalid response."));
    }
    return std::move(*record);
}

std::expected<std::vector<DriveFile>, std::string>
drive_list_files(const DriveClient &client, std::string_view token, std::string_view q);

// The multipart/related body of an upload, exactly as sent.
std::string drive_upload_body(std::string_view boundary, std::string_view metadata,
                              std::string_view content_type, std::string_view content);

std::expected<DriveFile, std::string>
drive_upload_file(const DriveClient &client, std::string_view token, std::string_view folder_id,
                  std::string_view name, std::string_view content_type, std::string_view content);

std::expected<std::string, std::string>
drive_download_file(const DriveClient &client, std::string_view token, std::string_view file_id);

// The same, appending the content to `out` (which may then hold part of it after a failure).
std::expected<void, std::string> drive_download_file_into(const DriveClient &client,
                                                          std::string_view token,
                                                          std::string_view file_id,
                                                          std::string &out);

// "'" + folder id + "' in parents and trashed = false"
std::string drive_folder_query(std::string_view folder_id);

} // namespace quorvel

#pragma once
// Sync files: the upload of this device's state with pruning to its three newest files, the
// download of every device's files, and the tests of a sync file's name and content.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "google/drive_requests.h"
#include "platform/folders.h"

namespace quorvel {

inline constexpr std::uint64_t drive_pull_total_limit = 134'217'728;

std::expected<Json, std::string> drive_put(const AppFolders &folders,
                                           const HttpsClientFactory &https,
                                           const GoogleEndpoints &google,
                                           std::string_view access_token, std::string_view body);
std::expected<Json, std::string> drive_pull(const AppFolders &folders,
                                            const HttpsClientFactory &https,
                                            const GoogleEndpoints &google,
                                            std::string_view access_token);

// True when `text` is one JSON value (at most 127 levels deep, only white space around it)
// with the envelope of a plain or an encrypted sync state.
bool sync_file_check(std::string_view text);

bool sync_file_name_valid(std::string_view name);

std::vector<DriveFile> sync_files_of_writer(const std::vector<DriveFile> &listing,
                                            std::string_view writer_id);

// Advances `position` to the entry after the next one with a sync file name and returns
// that entry; nullptr when the listing is used up.
const DriveFile *next_sync_file(const std::vector<DriveFile> &listing, std::size_t &position);

// Newest first by modifiedTime (byte order), entries without it last, ties in listing order.
void sort_newest_first(std::vector<DriveFile> &files);

// A listed size that reads as an unsigned decimal (optionally after one "+") below 2^64.
std::optional<std::uint64_t> declared_sync_file_size(std::string_view size);

// The body of drive_put re-serialised with `folderId` set; nullopt with the failure text
// when it is not JSON or not a sync state.
std::expected<std::string, std::string> sync_file_content(std::string_view body,
                                                          std::string_view folder_id);

} // namespace quorvel

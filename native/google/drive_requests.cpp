/*
 * Turns Drive operations into HTTPS requests and reads their replies. Each request carries the
 * access token as a bearer header after access_token_check, goes through the DriveClient's
 * http.send with a body limit, and maps a missing reply, 401 and other non-2xx statuses to user
 * texts. JSON replies are read strictly through drive_json_scan into FileList, DriveFile or
 * UserInfo, refusing repeated or mistyped members. drive_list_files follows page tokens,
 * drive_upload_file sends a multipart body, and drive_download_file_into streams a file's bytes
 * into a caller's string.
 */
#include "google/drive_requests.h"

#include "common/fail.h"
#include "common/http_status.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url.h"
#include "google/drive_config.h"
#include "google/drive_connection.h"
#include "google/drive_json.h"

namespace quorvel {

namespace {

constexpr std::string_view text_no_client = "Could not start the secure Google Drive connection.";
constexpr std::string_view text_bad_token =
    "Google sign-in token is invalid. Connect Google Drive again.";
constexpr std::string_view text_unreachable =
    "Could not reach Google Drive. Check the internet connection.";
constexpr std::string_view text_incomplete = "Google Drive returned an incomplete response.";
constexpr std::string_view text_oversized = "Google Drive returned an oversized response.";
constexpr std::string_view text_expired = "Google Drive sign-in expired. Connect again.";
constexpr std::string_view text_too_many = "The Drive folder contains too many Quorvel sync files.";
constexpr std::string_view text_upload_limit = "Business data exceeds the Google Drive sync limit.";
constexpr std::string_view text_upload_unsent = "Could not upload the Quorvel sync file.";
constexpr std::string_view text_upload_invalid =
    "Google Drive returned an invalid upload response.";
constexpr std::string_view text_bad_reference = "Google Drive returned an invalid file reference.";
constexpr std::string_view text_download_failed = "Could not download a Google Drive sync file.";
constexpr std::string_view text_download_incomplete =
    "Google Drive returned an incomplete sync file.";

// The whole success range counts, not only 200.
bool is_2xx(unsigned status) {
    return status >= 200 && status <= 299;
}

// Form-encodes name-value pairs into a query, keeping the pairs in their given order.
std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    FormPairs form;
    for (const auto &[name, value] : pairs) {
        form.emplace_back(name, value);
    }
    return form_urlencode(form);
}

// The token is placed after "Bearer " unchanged, so callers pass the result of access_token_check.
HttpRequest bearer_request(std::string_view method, std::string url, const std::string &token) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
}

// A text member: a string, or (when optional) null as absent; anything else refuses the record.
bool read_text(std::string_view token, std::optional<std::string> &out, bool optional) {
    const JsonKind kind = json_kind(token);
    if (kind == JsonKind::null && optional) {
        out.reset();
        return true;
    }
    if (kind != JsonKind::string) {
        return false;
    }
    out.emplace();
    json_decode_string(token, *out);
    return true;
}

// The members of one `DriveFile` object, one at a time.
struct DriveFileReader {
    // One flag per known key, in the order id, name, size, modifiedTime, so a key given twice
    // refuses the record.
    bool seen[4] = {};
    // id and name are held apart from file until finish, so that an absent member can be told from
    // an empty text.
    std::optional<std::string> id, name;
    DriveFile file;

    // False when the member refuses the record.
    bool see(std::string_view key, std::string_view value) {
        int index = -1;
        std::optional<std::string> *target = nullptr;
        bool optional = true;
        if (key == "id") {
            index = 0, target = &id, optional = false;
        } else if (key == "name") {
            index = 1, target = &name, optional = false;
        } else if (key == "size") {
            index = 2, target = &file.size;
        } else if (key == "modifiedTime") {
            index = 3, target = &file.modified_time;
        } else {
            // Unknown keys are ignored, so extra fields in a reply do not refuse the record.
            return true;
        }
        if (seen[index] || !read_text(value, *target, optional)) {
            return false;
        }
        seen[index] = true;
        return true;
    }

    // The record once every member was seen; false when a required one is missing.
    bool finish(DriveFile &out) {
        // size and modifiedTime may stay absent; only id and name are required.
        if (!id || !name) {
            return false;
        }
        file.id = std::move(*id);
        file.name = std::move(*name);
        out = std::move(file);
        return true;
    }
};

// Hands each root member of `body` to `read`, which answers false to refuse the record;
// false when the body is not one JSON object or a member was refused.
bool read_root_members(
    std::string_view body,
    const std::function<bool(std::string_view key, std::string_view value)> &read) {
    // After the first refusal, later members are no longer passed to read, though the scan itself
    // runs on to the end.
    bool refused = false;
    std::string scratch;
    auto scan = drive_json_scan(body, DriveJsonValues::representable, [&](JsonMember &member) {
        if (!refused && !read(json_member_name(member, scratch), member.value)) {
            refused = true;
        }
    });
    // Even a valid array or number body fails here, because the root must be an object.
    return scan && scan->root_is_object && !refused;
}

} // namespace

std::optional<FileList> read_file_list(std::string_view body) {
    FileList list;
    bool seen_token = false, seen_files = false;
    const bool read = read_root_members(body, [&](std::string_view key, std::string_view value) {
        if (key == "nextPageToken") {
            // A null token, like an absent one, marks the last page.
            if (seen_token || !read_text(value, list.next_page_token, true)) {
                return false;
            }
            seen_token = true;
        } else if (key == "files") {
            // A second files member is refused rather than merged with the first.
            if (seen_files || json_kind(value) != JsonKind::array) {
                return false;
            }
            seen_files = true;
            std::string scratch;
            // Each item must be an object read by its own reader, so one bad or incomplete item
            // refuses the whole page, not only that entry.
            return json_array_each(value, [&](std::string_view item) {
                if (json_kind(item) != JsonKind::object) {
                    return false;
                }
                DriveFileReader reader;
                return json_object_each(item,
                                        [&](JsonMember &member) {
                                            return reader.see(json_member_name(member, scratch),
                                                              member.value);
                                        }) &&
                       reader.finish(list.files.emplace_back());
            });
        }
        return true;
    });
    if (!read) {
        return std::nullopt;
    }
    return list;
}

std::optional<DriveFile> read_drive_file(std::string_view body) {
    DriveFileReader reader;
    DriveFile file;
    // Applies the same member rules as a listed file, here to the root object of the reply.
    if (!read_root_members(body, [&](std::string_view key,
                                     std::string_view value) { return reader.see(key, value); }) ||
        !reader.finish(file)) {
        return std::nullopt;
    }
    return file;
}

std::optional<UserInfo> read_user_info(std::string_view body) {
    UserInfo info;
    bool seen = false;
    const bool read = read_root_members(body, [&](std::string_view key, std::string_view value) {
        if (key == "email") {
            // Members other than email are ignored; an absent or null email gives a record without
            // an email, not a failure.
            if (seen || !read_text(value, info.email, true)) {
                return false;
            }
            seen = true;
        }
        return true;
    });
    if (!read) {
        return std::nullopt;
    }
    return info;
}

std::expected<DriveClient, std::string> drive_http_client(const HttpsClientFactory &https,
                                                          const GoogleEndpoints &google) {
    // An empty factory, a failed build and a client without send all give the same text.
    if (!https) {
        return fail(text_no_client);
    }
    HttpsClientSettings settings;
    // The endpoints' extra CA file is the only setting passed to the factory.
    settings.extra_ca_file = google.extra_ca_file;
    auto http = https(settings);
    if (!http || !http->send) {
        return fail(text_no_client);
    }
    // The API origin travels with the client, and each request URL is built from it.
    return DriveClient{std::move(*http), google.api_origin};
}

std::expected<std::string, std::string> access_token_check(std::string_view token) {
    // Surrounding white space is dropped, so a token pasted with a trailing newline still passes;
    // the rest must be 1..4096 bytes.
    const std::string_view trimmed = trim_unicode_white_space(token);
    if (trimmed.empty() || trimmed.size() > 4096) {
        return fail(text_bad_token);
    }
    for (const char ch : trimmed) {
        const auto c = static_cast<unsigned char>(ch);
        // Space, CR, LF, other control bytes and DEL are refused, since inside the Authorization
        // header they would break it; bytes from 0x80 up pass.
        if (c < 0x21 || c == 0x7F) {
            return fail(text_bad_token);
        }
    }
    return std::string(trimmed);
}

std::expected<std::string, std::string> drive_api_url(std::string_view origin,
                                                      std::string_view path, std::string_view query,
                                                      std::string_view failure_text) {
    // The origin is a value handed in (Google's, or a test server's); only an https origin
    // without a path makes a URL.
    constexpr std::string_view scheme = "https://";
    const std::size_t host_start = scheme.size();
    if (!origin.starts_with(scheme) || origin.size() <= host_start ||
        origin.find_first_of("/?# \t\r\n", host_start) != std::string_view::npos) {
        return fail(failure_text);
    }
    std::string url;
    url.reserve(origin.size() + path.size() + query.size() + 1);
    url += origin;
    // path is appended as given, so callers pass it with a leading slash.
    url += path;
    if (!query.empty()) {
        url.push_back('?');
        url += query;
    }
    return url;
}

std::expected<std::string, std::string>
drive_files_list_url(std::string_view origin, std::string_view q,
                     const std::optional<std::string> &page_token) {
    // fields narrows each file to the four members DriveFileReader reads, and pageSize asks for
    // 100 files per page.
    std::string query = form_query({{"q", q},
                                    {"spaces", "drive"},
                                    {"pageSize", "100"},
                                    {"fields", "nextPageToken,files(id,name,size,modifiedTime)"}});
    if (page_token) {
        // The page token is encoded as its own pair and joined with & after the fixed pairs.
        query += '&';
        query += form_query({{"pageToken", *page_token}});
    }
    return drive_api_url(origin, "/drive/v3/files", query, drive_prepare_text);
}

std::expected<std::string, std::string>
drive_json_request_body(const DriveClient &client, std::string_view method, const std::string &url,
                        std::string_view token, const std::optional<std::string> &json_body) {
    // The token is checked before anything is sent, so a malformed one never reaches the network.
    auto checked = access_token_check(token);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    HttpRequest request = bearer_request(method, url, *checked);
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = *json_body;
    }
    request.body_limit = drive_json_reply_limit;
    auto reply = client.http.send(request);
    // Checks run in this order: no reply, a cut body, a body over drive_json_reply_limit, 401 as
    // expired sign-in, then other non-2xx statuses with their status text. Only a complete 2xx
    // body is returned.
    if (!reply) {
        return fail(text_unreachable);
    }
    if (reply->body_incomplete) {
        return fail(text_incomplete);
    }
    // Size is checked both by the client's flag and by the actual length, and either one refuses.
    if (reply->body_over_limit || reply->body.size() > drive_json_reply_limit) {
        return fail(text_oversized);
    }
    if (reply->status == 401) {
        return fail(text_expired);
    }
    if (!is_2xx(reply->status)) {
        return std::unexpected("Google Drive request failed (" + http_status_text(reply->status) +
                               ").");
    }
    return std::move(reply->body);
}

std::expected<std::vector<DriveFile>, std::string>
drive_list_files(const DriveClient &client, std::string_view token, std::string_view q) {
    std::vector<DriveFile> files;
    std::optional<std::string> page_token;
    // Pages accumulate until one has no next token; a URL that cannot be built ends the listing
    // with drive_prepare_text.
    while (true) {
        auto url = drive_files_list_url(client.api_origin, q, page_token);
        if (!url) {
            return fail(drive_prepare_text);
        }
        auto page =
            drive_json_request<FileList>(client, "GET", *url, token, std::nullopt, read_file_list);
        if (!page) {
            return std::unexpected(page.error());
        }
        for (auto &file : page->files) {
            files.push_back(std::move(file));
        }
        // The count is checked after each page, so it can pass drive_listing_limit by up to one
        // page before refusal. Were the limit 250, pages of 100 would reach 300 on the third page
        // and fail there.
        if (files.size() > drive_listing_limit) {
            return fail(text_too_many);
        }
        if (!page->next_page_token) {
            return files;
        }
        page_token = std::move(page->next_page_token);
    }
}

// Lays out a multipart/related body: a boundary line, the JSON metadata part, a second boundary
// line, the content part with its type, and the closing boundary with a trailing --. The 300
// reserved bytes cover this framing.
std::string drive_upload_body(std::string_view boundary, std::string_view metadata,
                              std::string_view content_type, std::string_view content) {
    std::string body;
    body.reserve(content.size() + metadata.size() + 300);
    body += "--";
    body += boundary;
    body += "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    body += metadata;
    body += "\r\n--";
    body += boundary;
    body += "\r\nContent-Type: ";
    body += content_type;
    body += "\r\n\r\n";
    body += content;
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

std::expected<DriveFile, std::string>
drive_upload_file(const DriveClient &client, std::string_view token, std::string_view folder_id,
                  std::string_view name, std::string_view content_type, std::string_view content) {
    // Oversized content, an invalid folder id and an overlong name all get the same limit text
    // before anything is sent.
    if (content.size() > drive_file_limit || !drive_file_id_valid(folder_id) ||
        name.size() > drive_upload_name_limit) {
        return fail(text_upload_limit);
    }
    // A random boundary makes it unlikely that the content itself contains the delimiter line.
    const std::string boundary = "quorvel-" + new_file_nonce();
    // The metadata names the file and its single parent folder, each escaped by
    // append_json_string.
    std::string metadata = "{\"name\":";
    append_json_string(metadata, name);
    metadata += ",\"parents\":[";
    append_json_string(metadata, folder_id);
    metadata += "]}";
    auto url = drive_api_url(
        client.api_origin, "/upload/drive/v3/files",
        form_query({{"uploadType", "multipart"}, {"fields", "id,name,size,modifiedTime"}}),
        drive_prepare_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto checked = access_token_check(token);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    HttpRequest request = bearer_request("POST", std::move(*url), *checked);
    request.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
    request.body = drive_upload_body(boundary, metadata, content_type, content);
    // The reply is a small DriveFile or an error page: a server that sends without end must
    // not fill the memory for the 30 seconds of the deadline.
    request.body_limit = drive_json_reply_limit;
    auto reply = client.http.send(request);
    if (!reply) {
        return fail(text_upload_unsent);
    }
    // Unlike drive_json_request_body, status is checked before the body flags, so an error status
    // is reported even when its body was cut or too long.
    if (reply->status == 401) {
        return fail(text_expired);
    }
    if (!is_2xx(reply->status)) {
        return std::unexpected("Google Drive upload failed (" + http_status_text(reply->status) +
                               ").");
    }
    // A 2xx reply whose body was cut or too long is not read as a file record.
    if (reply->body_incomplete || reply->body_over_limit) {
        return fail(text_upload_invalid);
    }
    auto file = read_drive_file(reply->body);
    if (!file) {
        return fail(text_upload_invalid);
    }
    return std::move(*file);
}

std::expected<std::string, std::string>
drive_download_file(const DriveClient &client, std::string_view token, std::string_view file_id) {
    // Downloads into a fresh string; on error no content is returned.
    std::string content;
    auto done = drive_download_file_into(client, token, file_id, content);
    if (!done) {
        return std::unexpected(done.error());
    }
    return content;
}

std::expected<void, std::string> drive_download_file_into(const DriveClient &client,
                                                          std::string_view token,
                                                          std::string_view file_id,
                                                          std::string &out) {
    // The id is checked before it goes into the URL path, so only identity characters reach the
    // path.
    if (!drive_file_id_valid(file_id)) {
        return fail(text_bad_reference);
    }
    auto url = drive_api_url(client.api_origin, "/drive/v3/files/" + std::string(file_id),
                             form_query({{"alt", "media"}}), drive_prepare_text);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto checked = access_token_check(token);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    HttpRequest request = bearer_request("GET", std::move(*url), *checked);
    // Both the streamed body and the declared length are bounded by drive_file_limit.
    request.body_limit = drive_file_limit;
    request.declared_length_limit = drive_file_limit;
    // out may already hold data, so start marks where this file begins and the limit counts only
    // this file's bytes; 100 bytes before and 150 after make 50.
    const std::size_t start = out.size();
    request.body_sink = &out;
    auto reply = client.http.send(request);
    if (!reply) {
        return fail(text_download_failed);
    }
    if (reply->status == 401) {
        return fail(text_expired);
    }
    // Any non-2xx status other than 401 gives the generic download text, without the status.
    if (!is_2xx(reply->status)) {
        return fail(text_download_failed);
    }
    // Checked before body_incomplete, so a reply flagged both ways reports the size limit.
    if (reply->declared_over_limit) {
        return fail(drive_file_limit_text);
    }
    if (reply->body_incomplete) {
        return fail(text_download_incomplete);
    }
    if (reply->body_over_limit || out.size() - start > drive_file_limit) {
        return fail(drive_file_limit_text);
    }
    return {};
}

// Builds a Drive search expression: for id abc it gives 'abc' in parents and trashed = false,
// which matches files directly in that folder that are not in the trash.
std::string drive_folder_query(std::string_view folder_id) {
    return "'" + std::string(folder_id) + "' in parents and trashed = false";
}

} // namespace quorvel

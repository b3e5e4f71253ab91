/*
 * Builds and reads the Drive sync files. drive_put checks the page's state, rewrites it as
 * canonical JSON stamped with the local folderId, and uploads it under a Quorvel-sync name. It
 * then lists the folder and deletes this writer's files after the newest three. drive_pull lists
 * the same folder, downloads every file with a valid sync name straight into one JSON array, and
 * rejects any file that is oversized, not JSON, not a sync envelope or stamped with another
 * folderId. Both read the saved connection first and build one client for all their requests.
 */
#include "google/drive_sync.h"

#include <algorithm>
#include <cstdint>

#include "common/fail.h"
#include "common/json_canonical.h"
#include "common/prefault.h"
#include "google/drive_connection.h"
#include "google/drive_json.h"

namespace quorvel {

namespace {

// Failure texts given back to the caller; the size texts name the 40 MB drive_file_limit and the
// 128 MB drive_pull_total_limit.
constexpr std::string_view text_body_limit = "Business data exceeds the 40 MB Drive sync limit.";
constexpr std::string_view text_not_json = "Invalid business sync data.";
constexpr std::string_view text_bad_envelope = "Invalid business sync snapshot.";
constexpr std::string_view text_total_limit =
    "The Google Drive sync history exceeds the 128 MB limit.";
constexpr std::string_view text_damaged = "A Google Drive sync file is incomplete or damaged.";
constexpr std::string_view text_other_folder =
    "A Google Drive file does not belong to this Quorvel sync folder.";
// Every sync file name is this prefix, 43 id characters, a dash, 22 nonce characters and .json.
constexpr std::string_view sync_prefix = "Quorvel-sync-";
// drive_put deletes every file of this writer after the three newest in modifiedTime order.
constexpr std::size_t kept_per_writer = 3;

// Strips only the four JSON white-space bytes (space, tab, line feed, carriage return), not other
// Unicode space, matching what JSON allows around a value.
std::string_view trim_json_white_space(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// A settings read error passes through unchanged, and a missing connection becomes
// drive_connect_first_text, so put and pull stop before any request.
std::expected<MobileConfig, std::string> load_connection(const AppFolders &folders) {
    auto loaded = drive_settings_load(folders);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return fail(drive_connect_first_text);
    }
    return std::move(**loaded);
}

} // namespace

// Length 71 after the prefix is 43 id characters, one dash, 22 nonce characters and the five of
// .json; both id parts are checked with drive_id_bad_char, and the dash must sit at offset 43.
bool sync_file_name_valid(std::string_view name) {
    if (name.size() != sync_prefix.size() + 71 || !name.starts_with(sync_prefix) ||
        !name.ends_with(".json")) {
        return false;
    }
    const std::string_view rest = name.substr(sync_prefix.size());
    return !drive_id_bad_char(rest.substr(0, 43)) && rest[43] == '-' &&
           !drive_id_bad_char(rest.substr(44, 22));
}

// The trailing dash in the prefix keeps one writer id from matching a longer id that starts with
// it; each match must still pass the full name test.
std::vector<DriveFile> sync_files_of_writer(const std::vector<DriveFile> &listing,
                                            std::string_view writer_id) {
    const std::string prefix = std::string(sync_prefix) + std::string(writer_id) + "-";
    std::vector<DriveFile> mine;
    for (const auto &file : listing) {
        if (file.name.starts_with(prefix) && sync_file_name_valid(file.name)) {
            mine.push_back(file);
        }
    }
    return mine;
}

// Other names are skipped. position ends just after the returned entry, so calling again with the
// same position resumes the scan, which drive_pull does in both its passes.
const DriveFile *next_sync_file(const std::vector<DriveFile> &listing, std::size_t &position) {
    while (position < listing.size()) {
        const DriveFile &file = listing[position++];
        if (sync_file_name_valid(file.name)) {
            return &file;
        }
    }
    return nullptr;
}

// modifiedTime strings are compared byte by byte. Example: a with a time and b without gives true,
// so a comes first; two entries without a time give false both ways and keep listing order under
// the stable sort.
void sort_newest_first(std::vector<DriveFile> &files) {
    std::stable_sort(files.begin(), files.end(), [](const DriveFile &a, const DriveFile &b) {
        if (!a.modified_time || !b.modified_time) {
            return a.modified_time.has_value() && !b.modified_time.has_value();
        }
        return *a.modified_time > *b.modified_time;
    });
}

// Reads digits from the left. Before each step it checks value > (UINT64_MAX - digit) / 10, which
// holds exactly when value * 10 + digit would pass UINT64_MAX. Example: "+42" gives 42, while "+",
// "-1" and "4 2" give nullopt.
std::optional<std::uint64_t> declared_sync_file_size(std::string_view size) {
    if (size.starts_with('+')) {
        size.remove_prefix(1);
    }
    if (size.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : size) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

namespace {

// The last value of each root member the envelope checks read, as raw tokens.
struct Envelope {
    // Each field holds its member's raw token; an empty view means the member did not appear.
    std::string_view schema, format, clock, nodes, kdf, cipher, data, folder_id;

    // Called once per root member in order, so a repeated name overwrites its slot and the last
    // value wins; other names are ignored.
    void see(const JsonMember &member) {
        std::string name;
        const std::string_view key = json_member_name(member, name);
        std::string_view *slot = key == "schema"     ? &schema
                                 : key == "format"   ? &format
                                 : key == "clock"    ? &clock
                                 : key == "nodes"    ? &nodes
                                 : key == "kdf"      ? &kdf
                                 : key == "cipher"   ? &cipher
                                 : key == "data"     ? &data
                                 : key == "folderId" ? &folder_id
                                                     : nullptr;
        if (slot) {
            *slot = member.value;
        }
    }
};

// An empty token stands for an absent member and never matches a kind.
bool token_is(std::string_view token, JsonKind kind) {
    return !token.empty() && json_kind(token) == kind;
}

// The envelope test on the root members of a valid object.
bool envelope_valid(const Envelope &e) {
    if (e.schema != "1") { // the integer 1 ("1.0" and "1e0" are floating point)
        return false;
    }
    // A plain state needs clock and nodes objects, and an encrypted one needs kdf and cipher
    // objects and a string data; any other format fails.
    if (json_token_text_is(e.format, "quorvel-drive-sync")) {
        return token_is(e.clock, JsonKind::object) && token_is(e.nodes, JsonKind::object);
    }
    if (json_token_text_is(e.format, "quorvel-drive-encrypted")) {
        return token_is(e.kdf, JsonKind::object) && token_is(e.cipher, JsonKind::object) &&
               token_is(e.data, JsonKind::string);
    }
    return false;
}

// Reads a downloaded sync file as the pull takes it: any JSON the grammar allows, since its
// text goes to the page unchanged, whose own reader takes the same. Nullopt when not JSON.
std::optional<Envelope> read_sync_file(std::string_view text) {
    Envelope envelope;
    auto scan = drive_json_scan(text, DriveJsonValues::any,
                                [&](JsonMember &member) { envelope.see(member); });
    if (!scan) {
        return std::nullopt;
    }
    // A JSON root that is not an object gives an empty Envelope, whose empty schema fails
    // envelope_valid. This keeps it apart from text that is not JSON at all, which gives nullopt.
    if (!scan->root_is_object) {
        return Envelope{}; // fails the envelope test
    }
    return envelope;
}

} // namespace

// False both for text that is not JSON and for JSON without a valid envelope.
bool sync_file_check(std::string_view text) {
    auto envelope = read_sync_file(text);
    return envelope && envelope_valid(*envelope);
}

std::expected<std::string, std::string> sync_file_content(std::string_view body,
                                                          std::string_view folder_id) {
    // The canonical writer rewrites body into content, hands each root member to the Envelope, and
    // sets folderId to the local value. The 16 spare bytes reserved are headroom for that member's
    // name and punctuation.
    JsonScanOptions options;
    options.max_depth = drive_json_max_depth;
    options.representable = true;
    Envelope envelope;
    std::string content;
    content.reserve(body.size() + folder_id.size() + 16);
    const bool valid = json_write_canonical(
        body, options, content, [&](JsonMember &member) { envelope.see(member); }, "folderId",
        folder_id);
    if (!valid) {
        return fail(text_not_json);
    }
    // A first byte other than { means the root is not an object; an empty result is rejected the
    // same way.
    if (content.empty() || content.front() != '{' || !envelope_valid(envelope)) {
        return fail(text_bad_envelope);
    }
    return content;
}

std::expected<Json, std::string> drive_put(const AppFolders &folders,
                                           const HttpsClientFactory &https,
                                           const GoogleEndpoints &google,
                                           std::string_view access_token, std::string_view body) {
    // The size limit is checked before the settings are read or the body parsed, so an oversized
    // state costs no parsing.
    if (body.size() > drive_file_limit) {
        return fail(text_body_limit);
    }
    auto config = load_connection(folders);
    if (!config) {
        return std::unexpected(config.error());
    }
    auto content = sync_file_content(body, config->folder_id);
    if (!content) {
        return std::unexpected(content.error());
    }
    // Prefix, writer id, dash, a fresh nonce and .json: the shape that sync_file_name_valid
    // accepts.
    const std::string name =
        std::string(sync_prefix) + config->writer_id + "-" + new_file_nonce() + ".json";
    auto client = drive_http_client(https, google);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto uploaded = drive_upload_file(*client, access_token, config->drive_folder_id, name,
                                      "application/json", *content);
    if (!uploaded) {
        return std::unexpected(uploaded.error());
    }
    // The uploaded copy is no longer needed; freeing it here keeps it from being held through the
    // listing and the deletes.
    content->clear();
    content->shrink_to_fit();

    auto listing =
        drive_list_files(*client, access_token, drive_folder_query(config->drive_folder_id));
    if (!listing) {
        return std::unexpected(listing.error());
    }
    // Only this writer's files are pruned; files from other devices are left alone.
    auto mine = sync_files_of_writer(*listing, config->writer_id);
    sort_newest_first(mine);
    // The upload already passed the token check, so this cannot fail; only white space is
    // trimmed, which keeps the header free of line breaks.
    const auto token = access_token_check(access_token);
    // Indices 0 to 2 are the three newest and are kept, and the loop runs only when the token
    // check passed. Example: five files delete indices 3 and 4.
    for (std::size_t i = kept_per_writer; i < mine.size() && token; ++i) {
        // An id that drive_file_id_valid rejects is never put into the URL path.
        if (!drive_file_id_valid(mine[i].id)) {
            continue;
        }
        // An empty failure text is enough, since a URL error only skips this file.
        auto url = drive_api_url(client->api_origin, "/drive/v3/files/" + mine[i].id, "", "");
        if (!url) {
            continue;
        }
        HttpRequest request;
        request.method = "DELETE";
        request.url = std::move(*url);
        request.headers.emplace_back("Authorization", "Bearer " + *token);
        request.body_limit = drive_json_reply_limit;
        (void)client->http.send(request); // the outcome does not matter: a later put retries
    }
    // Success is a JSON null, whatever the deletes did.
    return json_null();
}

std::expected<Json, std::string> drive_pull(const AppFolders &folders,
                                            const HttpsClientFactory &https,
                                            const GoogleEndpoints &google,
                                            std::string_view access_token) {
    auto config = load_connection(folders);
    if (!config) {
        return std::unexpected(config.error());
    }
    auto client = drive_http_client(https, google);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto listing =
        drive_list_files(*client, access_token, drive_folder_query(config->drive_folder_id));
    if (!listing) {
        return std::unexpected(listing.error());
    }
    // The answer starts as the opening bracket; a size above 1 later shows that a file is already
    // in the array.
    Json result{"["};
    // One allocation for the answer when the listing tells the sizes (bounded by the limit).
    std::uint64_t declared_total = 0;
    std::size_t files = 0;
    // First pass: sums the declared sizes, each capped at drive_file_limit, and counts the files;
    // a missing or unreadable size adds 0. Example: sizes 1000 and 60 MB add 1000 + 41,943,040.
    for (std::size_t at = 0; const DriveFile *file = next_sync_file(*listing, at); ++files) {
        auto declared = file->size ? declared_sync_file_size(*file->size) : std::nullopt;
        declared_total += declared ? std::min<std::uint64_t>(*declared, drive_file_limit) : 0;
    }
    // The files, a comma between two, the brackets.
    result.text.reserve(std::min<std::uint64_t>(declared_total, drive_pull_total_limit) + files +
                        2);
    // Its memory is got ready on another thread while the downloads wait for the network.
    const auto prefault = prefault_in_background(result.text.data(), result.text.capacity());
    // Counts downloaded bytes across all files, including the white space around each, against
    // drive_pull_total_limit.
    std::uint64_t total = 0;
    std::size_t position = 0;
    while (const DriveFile *file = next_sync_file(*listing, position)) {
        // A listed size over the limit fails before any download; a size that does not parse is
        // left to the limit check on the download itself.
        if (file->size) {
            auto declared = declared_sync_file_size(*file->size);
            if (declared && *declared > drive_file_limit) {
                return fail(drive_file_limit_text);
            }
        }
        // A comma goes before every file except the first.
        if (result.text.size() > 1) {
            result.text.push_back(',');
        }
        // Downloaded straight into the answer: large histories are not held or written twice.
        const std::size_t start = result.text.size();
        auto downloaded = drive_download_file_into(*client, access_token, file->id, result.text);
        if (!downloaded) {
            return std::unexpected(downloaded.error());
        }
        // The view is taken only after the download, since appending may move the buffer of
        // result.text.
        const std::string_view text(result.text.data() + start, result.text.size() - start);
        total += text.size();
        if (total > drive_pull_total_limit) {
            return fail(text_total_limit);
        }
        // Text that is not JSON counts as damaged; JSON without the envelope, or with a different
        // folderId, counts as another folder's file.
        auto envelope = read_sync_file(text);
        if (!envelope) {
            return fail(text_damaged);
        }
        if (!envelope_valid(*envelope) ||
            !json_token_text_is(envelope->folder_id, config->folder_id)) {
            return fail(text_other_folder);
        }
        // The file's own text, known now to be one valid JSON value, without the white space
        // around it: the page reads the same values from it as from a rewritten copy (a
        // repeated name counts with its last value there as here).
        const std::string_view kept = trim_json_white_space(text);
        // lead and kept_size are taken before the erase, which invalidates text and kept. Example:
        // "  {}\n" gives lead 2 and kept_size 2; erasing 2 bytes at start and then resizing to
        // start + 2 drops the trailing line feed.
        const auto lead = static_cast<std::size_t>(kept.data() - text.data());
        const std::size_t kept_size = kept.size();
        result.text.erase(start, lead);
        result.text.resize(start + kept_size);
    }
    // The closing bracket; with no sync files in the folder the answer is [].
    result.text.push_back(']');
    return result;
}

} // namespace quorvel

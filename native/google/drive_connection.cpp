/*
 * Keeps the saved Google Drive connection in one JSON file, google-drive.json, inside the app's
 * configuration folder, and builds the status record the Drive commands answer with. Loading goes
 * through own_settings_folder and read_prefix, then drive_settings_parse, which accepts only a
 * root object holding each of four string members exactly once, with well-formed identities.
 * Saving serializes the same four members and swaps them in through a flushed temporary file.
 * drive_status, drive_disconnect and drive_rotate_writer are the commands built on these, and the
 * helpers at the end hold the alphabet and length rules that Drive ids are checked against.
 */
#include "google/drive_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/fail.h"
#include "common/io_error.h"
#include "common/private_folder.h"
#include "common/random.h"
#include "google/drive_config.h"
#include "google/drive_json.h"

namespace quorvel {

namespace {

// The file's name inside the configuration folder, and also the base of the temporary name that
// drive_settings_save writes first.
constexpr std::string_view settings_name = "google-drive.json";
constexpr std::string_view text_no_folder = "Could not locate the Quorvel settings folder.";
constexpr std::string_view text_unreadable = "Could not read the saved Google Drive setting.";
constexpr std::string_view text_invalid = "The saved Google Drive setting is invalid.";
constexpr std::string_view text_create_folder = "Could not create the Quorvel settings folder.";
constexpr std::string_view text_save = "Could not save Google Drive settings.";
constexpr std::string_view text_finish = "Could not finish saving Google Drive settings.";
constexpr std::string_view text_remove = "Could not remove the saved Google Drive connection.";

// Reads at most `limit` bytes of the file `name` in `folder`; nullopt for a missing file, an
// error text otherwise. Anything but a regular file is unreadable: a pipe or a device there
// would otherwise hold the caller, and every command behind it, for as long as it gives nothing.
std::expected<std::optional<std::string>, std::string>
read_prefix(const CheckedFolder &folder, std::string_view name, std::size_t limit) {
    // An absent folder cannot hold the file, so it reads the same as a missing file rather than as
    // an error.
    if (!folder) {
        return std::optional<std::string>();
    }
    const int fd =
        ::openat(folder.fd(), std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // Only ENOENT means there is no saved connection; any other open failure, such as a permission
    // error, is reported as unreadable.
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return fail(text_unreadable);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(text_unreadable);
    }
    // The buffer is sized to the limit up front and shrunk to the bytes actually read. A longer
    // file is cut at `limit`, which drive_settings_load relies on to spot oversize content.
    std::string content(limit, '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked, so this loops until the limit or end of file; EINTR
    // retries the same read.
    while (got < limit) {
        const ssize_t n = ::read(fd, content.data() + got, limit - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return fail(text_unreadable);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(got);
    return std::optional<std::string>(std::move(content));
}

// Requires exactly 43 identity characters, the length new_drive_id produces; the character check
// alone would pass the empty text.
bool valid_drive_id43(std::string_view id) {
    return !drive_id_bad_char(id) && id.size() == 43;
}

} // namespace

// The folder comes from the optional config_dir callback; an unset callback and one that yields
// nullopt both end in text_no_folder.
std::expected<std::filesystem::path, std::string> drive_settings_path(const AppFolders &folders) {
    std::optional<std::filesystem::path> dir;
    if (folders.config_dir) {
        dir = folders.config_dir();
    }
    if (!dir) {
        return fail(text_no_folder);
    }
    return *dir / settings_name;
}

namespace {

// The configuration folder checked along its whole path, or an empty one when it is missing;
// `refused` when it is not the user's own or the way to it is not safe, since a file there may
// have been planted and a change there would reach another user's folder.
std::expected<CheckedFolder, std::string> own_settings_folder(const AppFolders &folders,
                                                              std::string_view refused) {
    auto path = drive_settings_path(folders);
    if (!path) {
        return std::unexpected(path.error());
    }
    // Only the parent folder is checked; callers open the file by name relative to the returned
    // descriptor, so the file read or removed is the one in this checked folder.
    auto folder = tighten_folder(path->parent_path());
    if (!folder) {
        return fail(refused);
    }
    return std::move(*folder);
}

} // namespace

// Content over drive_settings_max_bytes is refused before scanning, so the one extra byte read at
// load time makes a too-large file invalid.
std::optional<MobileConfig> drive_settings_parse(std::string_view content) {
    if (content.size() > drive_settings_max_bytes) {
        return std::nullopt;
    }
    MobileConfig config;
    std::string *const targets[] = {&config.drive_folder_id, &config.folder_id, &config.writer_id,
                                    &config.email};
    constexpr std::string_view keys[] = {"drive_folder_id", "folder_id", "writer_id", "email"};
    // seen marks which of the four keys appeared; refused is set when one of them holds a
    // non-string, such as "email":null.
    bool seen[4] = {};
    bool refused = false;
    std::vector<std::string> names;
    std::string scratch;
    // The callback runs for each root member even when the scan later fails, and it also collects
    // every name, so its results count only once scan is checked below.
    auto scan = drive_json_scan(content, DriveJsonValues::representable, [&](JsonMember &member) {
        const std::string_view name = json_member_name(member, scratch);
        names.emplace_back(name);
        for (std::size_t i = 0; i < 4; ++i) {
            if (name == keys[i]) {
                seen[i] = true;
                if (json_kind(member.value) != JsonKind::string) {
                    refused = true;
                } else {
                    // Cleared before decoding, so the field holds only this member's text.
                    targets[i]->clear();
                    json_decode_string(member.value, *targets[i]);
                }
            }
        }
    });
    // Any name given twice makes the file invalid, not only the four read here.
    std::sort(names.begin(), names.end());
    // Rejects a failed scan, a non-object root such as an array, a refused member, any repeated
    // name, or a missing key; for example, {"folder_id":"a"} fails on its three missing keys.
    if (!scan || !scan->root_is_object || refused ||
        std::adjacent_find(names.begin(), names.end()) != names.end() ||
        !std::all_of(std::begin(seen), std::end(seen), [](bool b) { return b; })) {
        return std::nullopt;
    }
    // drive_folder_id follows Drive's 10..200 rule, while folder_id and writer_id must be
    // 43-character ids; 320 bytes bounds the email.
    if (!drive_file_id_valid(config.drive_folder_id) || !valid_drive_id43(config.folder_id) ||
        !valid_drive_id43(config.writer_id) || config.email.size() > 320) {
        return std::nullopt;
    }
    return config;
}

std::expected<std::optional<MobileConfig>, std::string>
drive_settings_load(const AppFolders &folders) {
    auto folder = own_settings_folder(folders, text_unreadable);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // One byte past the bound is enough to know the file is too large.
    auto content = read_prefix(*folder, settings_name, drive_settings_max_bytes + 1);
    if (!content) {
        return std::unexpected(content.error());
    }
    // A missing file means no saved connection, while a present but unparsable file is reported as
    // invalid rather than as disconnected.
    if (!*content) {
        return std::optional<MobileConfig>();
    }
    auto config = drive_settings_parse(**content);
    if (!config) {
        return fail(text_invalid);
    }
    return config;
}

// Writes the keys in the order drive_settings_parse names them, and the output must pass parse's
// rules again on the next load.
std::string drive_settings_serialize(const MobileConfig &config) {
    return JsonObjectWriter()
        .add_string("drive_folder_id", config.drive_folder_id)
        .add_string("folder_id", config.folder_id)
        .add_string("writer_id", config.writer_id)
        .add_string("email", config.email)
        .finish()
        .text;
}

std::expected<void, std::string> drive_settings_save(const AppFolders &folders,
                                                     const MobileConfig &config) {
    auto path = drive_settings_path(folders);
    if (!path) {
        return std::unexpected(path.error());
    }
    const std::filesystem::path folder = path->parent_path();
    // A config_dir that gives an empty path leaves an empty parent: "" / "google-drive.json" has
    // parent "", so there is no folder to create.
    if (folder.empty()) {
        return fail(text_no_folder);
    }
    // Unlike loading, saving creates the folder when it is missing; dir_fd then anchors every
    // later call, so all of them act in that one folder.
    const auto checked = make_private_folder(folder);
    if (!checked) {
        return fail(text_create_folder);
    }
    const int dir_fd = checked->fd();
    const std::string content = drive_settings_serialize(config);
    // Gives a hidden sibling with a random 22-character nonce, ".google-drive.json-<nonce>.tmp";
    // O_EXCL below refuses to reuse a name that already exists.
    const std::string temp = "." + std::string(settings_name) + "-" + new_file_nonce() + ".tmp";
    const std::string name(settings_name);

    const int fd =
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file_mode);
    if (fd < 0) {
        return fail(text_save);
    }
    // Flushed before the rename so that after a crash the name holds the old or the new
    // content, never an empty file.
    const bool written = write_all(fd, content) == 0 && ::fsync(fd) == 0;
    // close is checked too, since a failed close can lose written data; the temporary file is
    // removed on any failure so none is left behind.
    if (::close(fd) != 0 || !written) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail(text_save);
    }
    // renameat replaces google-drive.json in one step within the same folder.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return fail(text_finish);
    }
    // Make the rename itself durable; the content is already in place if this fails.
    ::fsync(dir_fd);
    return {};
}

// configured depends only on the build's client id and connected only on whether a saved
// connection exists; with no connection, the three texts are empty strings.
Json drive_status_build(std::string_view client_id, const std::optional<MobileConfig> &config) {
    const bool configured = drive_config_build(client_id).configured;
    JsonObjectWriter writer;
    writer.add_bool("configured", configured).add_bool("connected", config.has_value());
    // accountId carries folder_id, the 43-character identity, not drive_folder_id.
    writer.add_string("accountId", config ? config->folder_id : std::string_view());
    writer.add_string("email", config ? config->email : std::string_view());
    writer.add_string("writerId", config ? config->writer_id : std::string_view());
    return writer.finish();
}

std::expected<Json, std::string> drive_status(const AppFolders &folders,
                                              std::string_view client_id) {
    auto config = drive_settings_load(folders);
    if (!config) {
        return std::unexpected(config.error());
    }
    return drive_status_build(client_id, *config);
}

// A missing folder or a missing file counts as already disconnected, so repeating the command
// still succeeds with null.
std::expected<Json, std::string> drive_disconnect(const AppFolders &folders) {
    auto folder = own_settings_folder(folders, text_remove);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    if (*folder && ::unlinkat(folder->fd(), std::string(settings_name).c_str(), 0) != 0 &&
        errno != ENOENT) {
        return fail(text_remove);
    }
    return json_null();
}

// Replaces only writer_id with a fresh random id, saves through the temporary-file swap, and
// answers with the status of the config just written, without reading the file back.
std::expected<Json, std::string> drive_rotate_writer(const AppFolders &folders,
                                                     std::string_view client_id) {
    auto loaded = drive_settings_load(folders);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (!*loaded) {
        return fail(drive_connect_first_text);
    }
    MobileConfig config = std::move(**loaded);
    config.writer_id = new_drive_id();
    auto saved = drive_settings_save(folders, config);
    if (!saved) {
        return std::unexpected(saved.error());
    }
    return drive_status_build(client_id, config);
}

// Its length is the 43 that valid_drive_id43 demands of folder_id and writer_id.
std::string new_drive_id() {
    return random_base64url(32);
}

std::string new_file_nonce() {
    return random_base64url(16);
}

// Works on bytes, so each byte of a multi-byte UTF-8 character counts as bad.
bool drive_id_bad_char(std::string_view text) {
    for (const char c : text) {
        const bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!good) {
            return true;
        }
    }
    return false;
}

// For example, a 9-character id fails on length, and a 12-character id containing a dot fails on
// the alphabet.
bool drive_file_id_valid(std::string_view id) {
    return id.size() >= 10 && id.size() <= 200 && !drive_id_bad_char(id);
}

} // namespace quorvel

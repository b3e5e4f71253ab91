/*
 * Keeps automatic backups as JSON files in one private folder and carries out the list, read and
 * write commands over it. Each command first gets the open folder from local_backup_dir and then
 * reaches files only through its descriptor with the *at calls. Names pass local_backup_name_valid
 * before a file is touched. Contents pass local_backup_check (size, strict JSON, envelope members)
 * before a read is answered or a write is renamed into place. A write stages a hidden temporary
 * file while a second thread checks the body, then renames it and prunes the oldest backups beyond
 * the retention count.
 */
#include "backup/local_backup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "common/io_error.h"
#include "common/json_scan.h"
#include "common/private_folder.h"
#include "common/random.h"

namespace quorvel {
namespace {

// A valid name is this prefix, 13 digits, a dash, 16 hex digits and the suffix: 15 + 30 + 5 = 50
// bytes.
constexpr std::string_view name_prefix = "Quorvel-backup-";
constexpr std::string_view name_suffix = ".json";
// The exact value the envelope's "format" member must have.
constexpr std::string_view envelope_format = "quorvel-local-backup";

constexpr const char *text_too_large = "Backup exceeds the 40 MB limit.";
constexpr const char *text_invalid_json = "Backup data is invalid JSON.";
constexpr const char *text_bad_format = "Backup data has an unsupported format.";

// A file descriptor closed when it goes out of scope.
struct Fd {
    // -1 means no descriptor. Copies are deleted so each descriptor is closed once, and reset
    // closes the held one before taking the next.
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(-1); }
    void reset(int value) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = value;
    }
};

// The four members the check looks at, each as its last occurrence in the object.
struct EnvelopeView {
    // note_member reassigns a flag on every occurrence of its key, so a later wrong "format" turns
    // an earlier right one back off.
    bool format_ok = false;
    bool schema_ok = false;
    bool created_at_ok = false;
    bool data_ok = false;
    bool ok() const { return format_ok && schema_ok && created_at_ok && data_ok; }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a string token reads as `name`; escaped tokens are compared by what they decode to.
bool token_is(std::string_view token, bool escaped, std::string_view name) {
    if (!escaped) {
        return token.substr(1, token.size() - 2) == name;
    }
    std::string text;
    json_decode_string(token, text);
    return text == name;
}

// Keys other than the four are ignored. "schema" is compared as the raw token, so only the literal
// 1 passes: 1.0 or 1e0 fail.
void note_member(EnvelopeView &envelope, const JsonMember &member) {
    const JsonKind kind = json_kind(member.value);
    if (token_is(member.key, member.key_escaped, "format")) {
        envelope.format_ok = kind == JsonKind::string &&
                             token_is(member.value, member.value_escaped, envelope_format);
    } else if (token_is(member.key, member.key_escaped, "schema")) {
        envelope.schema_ok = member.value == "1";
    } else if (token_is(member.key, member.key_escaped, "createdAt")) {
        envelope.created_at_ok = kind == JsonKind::string;
    } else if (token_is(member.key, member.key_escaped, "data")) {
        envelope.data_ok = kind == JsonKind::object;
    }
}

// A scan failure (not JSON, or deeper than local_backup_max_depth) gives the invalid-JSON text.
// Valid JSON whose root is not an object, or that lacks a right member, gives the format text.
std::expected<void, std::string> check_json(std::string_view bytes) {
    EnvelopeView envelope;
    const auto scanned =
        json_scan(bytes, {.max_depth = local_backup_max_depth},
                  [&envelope](JsonMember &member) { note_member(envelope, member); });
    if (!scanned) {
        return std::unexpected(text_invalid_json);
    }
    if (!scanned->root_is_object || !envelope.ok()) {
        return std::unexpected(text_bad_format);
    }
    return {};
}

// Requires a name that passed local_backup_name_valid, because it reads the 13 bytes after the
// prefix as digits unchecked. For example, digits 0000000001234 give 1234, and 13 digits always
// fit in 64 bits.
std::uint64_t created_at_of(std::string_view name) {
    std::uint64_t value = 0;
    for (std::size_t i = name_prefix.size(); i < name_prefix.size() + 13; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return value;
}

// Fills from the right, one nibble per place, and pads with zeros: 255 gives "00000000000000ff".
std::string hex16(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return out;
}

} // namespace

// Fails when the folders have no data_dir callback or it yields no path.
std::expected<CheckedFolder, std::string> local_backup_dir(const AppFolders &folders) {
    std::optional<std::filesystem::path> base;
    if (folders.data_dir) {
        base = folders.data_dir();
    }
    if (!base) {
        return std::unexpected("Could not locate the local app-data folder.");
    }
    // Both must be the user's own, and so the way to them: another user who can reach the
    // folder could replace the backups or plant one for a restore.
    if (!make_private_folder(*base)) {
        return std::unexpected("Could not create the local backup folder.");
    }
    // The returned CheckedFolder owns an open descriptor, which the commands pass to the *at calls
    // and to local_backup_scan.
    auto dir = make_private_folder(*base / "automatic-backups");
    if (!dir) {
        return std::unexpected("Could not create the local backup folder.");
    }
    return std::move(*dir);
}

// 13 millisecond digits, the dash, then 16 hex digits. Testing the length first keeps the index
// reads below in range. Upper-case hex passes too, though writes make lower case. No valid name
// can hold "/" or "..".
bool local_backup_name_valid(std::string_view name) {
    constexpr std::size_t middle_size = 13 + 1 + 16;
    if (name.size() != name_prefix.size() + middle_size + name_suffix.size() ||
        !name.starts_with(name_prefix) || !name.ends_with(name_suffix)) {
        return false;
    }
    const std::string_view middle = name.substr(name_prefix.size(), middle_size);
    for (std::size_t i = 0; i < 13; ++i) {
        if (!is_digit(middle[i])) {
            return false;
        }
    }
    if (middle[13] != '-') {
        return false;
    }
    return std::all_of(middle.begin() + 14, middle.end(), is_hex);
}

// The size test comes first, so a body over the limit is refused without scanning. Exactly
// local_backup_max_bytes is still accepted.
std::expected<void, std::string> local_backup_check(std::string_view bytes) {
    if (bytes.size() > local_backup_max_bytes) {
        return std::unexpected(text_too_large);
    }
    return check_json(bytes);
}

std::expected<std::vector<LocalBackupEntry>, std::string> local_backup_scan(int folder_fd) {
    // A listing of its own, from the start, whatever reads of the folder came before.
    const int dir_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The "." open gives a descriptor that fdopendir then owns and closedir closes, so folder_fd
    // stays open for the caller.
    if (dir_fd < 0) {
        return std::unexpected("Could not read the local backup folder.");
    }
    DIR *listing = ::fdopendir(dir_fd);
    if (!listing) {
        ::close(dir_fd);
        return std::unexpected("Could not read the local backup folder.");
    }
    std::vector<LocalBackupEntry> entries;
    std::optional<std::string> failure;
    while (true) {
        // readdir returns null both at the end and on error, and only errno tells them apart.
        errno = 0;
        const dirent *item = ::readdir(listing);
        if (!item) {
            if (errno != 0) {
                failure = "Could not inspect a local backup.";
            }
            break;
        }
        const std::string_view name(item->d_name);
        if (!local_backup_name_valid(name)) {
            continue;
        }
        // The listing's kind spares a look-up for folders and links; the size needs one.
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) {
            // DT_UNKNOWN, from file systems that do not fill in the kind, falls through to
            // fstatat. AT_SYMLINK_NOFOLLOW makes a link show as a link, so it is skipped.
            continue;
        }
        struct stat info {};
        if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue; // removed since the listing named it
            }
            failure = "Could not inspect a local backup.";
            break;
        }
        if (!S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > local_backup_max_bytes) {
            // Oversized or non-regular files are skipped silently, not reported.
            continue;
        }
        entries.push_back(
            {std::string(name), created_at_of(name), static_cast<std::uint64_t>(info.st_size)});
        // Only valid backups count. Going past local_backup_max_files fails the whole scan rather
        // than returning a partial list.
        if (entries.size() > local_backup_max_files) {
            failure = "The local backup folder contains too many backup files.";
            break;
        }
    }
    ::closedir(listing);
    if (failure) {
        return std::unexpected(*failure);
    }
    // Newest first by the time in the name. The stable sort keeps listing order for equal times.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const LocalBackupEntry &a, const LocalBackupEntry &b) {
                         return a.created_at > b.created_at;
                     });
    return entries;
}

Json local_backup_entry_json(const LocalBackupEntry &entry) {
    return JsonObjectWriter()
        .add_string("name", entry.name)
        .add_uint("createdAt", entry.created_at)
        .add_uint("size", entry.size)
        .finish();
}

std::expected<Json, std::string> local_backup_list(const AppFolders &folders) {
    auto dir = local_backup_dir(folders);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    auto entries = local_backup_scan(dir->fd());
    if (!entries) {
        return std::unexpected(entries.error());
    }
    std::string text = "[";
    for (const auto &entry : *entries) {
        // More than the opening bracket means an entry is already written, so a comma goes before
        // each entry but the first. No entries give "[]".
        if (text.size() > 1) {
            text.push_back(',');
        }
        text += local_backup_entry_json(entry).text;
    }
    text.push_back(']');
    return Json{std::move(text)};
}

std::expected<Json, std::string> local_backup_read(const AppFolders &folders,
                                                   std::string_view name) {
    // Checking the name first keeps the lookup inside the backup folder, since a valid name has no
    // slash.
    if (!local_backup_name_valid(name)) {
        return std::unexpected("Invalid local backup name.");
    }
    auto dir = local_backup_dir(folders);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    const std::string file_name(name);
    struct stat info {};
    if (::fstatat(dir->fd(), file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected("Local backup was not found.");
    }
    // Folders, links, pipes and devices are never backups (a pipe would block the read).
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected("Local backup is not a regular file.");
    }
    if (static_cast<std::uint64_t>(info.st_size) > local_backup_max_bytes) {
        return std::unexpected(text_too_large);
    }
    // O_NOFOLLOW refuses a link swapped in after the fstatat. O_NONBLOCK keeps the open from
    // waiting on a pipe put there meanwhile. The fstat below checks again that the opened file is
    // regular.
    Fd file(::openat(dir->fd(), file_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return std::unexpected("Could not read the local backup.");
    }
    // Read at most one byte past the limit, so a file that grew since the look is refused by
    // the check without reading all of it.
    const std::size_t cap = local_backup_max_bytes + 1;
    std::string text;
    text.reserve(std::min<std::size_t>(static_cast<std::size_t>(opened.st_size) + 1, cap));
    while (text.size() < cap) {
        const std::size_t before = text.size();
        // Each read asks for the room already reserved, at least 64 KiB and never past cap. With
        // st_size 100, the first read asks 65536 bytes and gets 100, and the next gets 0 and ends
        // the loop.
        const std::size_t want = std::min<std::size_t>(
            cap - before, std::max<std::size_t>(text.capacity() - before, 65536));
        ssize_t got = 0;
        // The lambda's return sets the final size to the bytes actually read, so a short or failed
        // read leaves no unfilled bytes in text. got is kept outside so the loop can see an error.
        text.resize_and_overwrite(before + want, [&](char *data, std::size_t) {
            do {
                got = ::read(file.fd, data + before, want);
            } while (got < 0 && errno == EINTR);
            return before + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        });
        if (got < 0) {
            return std::unexpected("Could not read the local backup.");
        }
        if (got == 0) {
            break;
        }
    }
    // A text that reached cap is one byte over the limit, so this check refuses it as too large.
    if (auto checked = local_backup_check(text); !checked) {
        return std::unexpected(checked.error());
    }
    // Already implied by the check, which validates the whole text; kept as the last word.
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return std::unexpected("Local backup is not valid UTF-8 JSON.");
    }
    return json_string(text);
}

std::expected<Json, std::string> local_backup_write(const AppFolders &folders, const Clock &now,
                                                    std::string_view body,
                                                    std::uint64_t retention) {
    // Both ends are allowed.
    if (retention < 7 || retention > 30) {
        return std::unexpected("Keep between 7 and 30 local backups.");
    }
    // The envelope check runs beside the writing of the temporary file, so a large backup costs
    // about the longer of the two instead of their sum. The check still decides first: its
    // failure is the answer, and a temporary file written meanwhile is removed again.
    if (body.size() > local_backup_max_bytes) {
        return std::unexpected(text_too_large); // not worth writing first
    }
    std::expected<void, std::string> checked;
    // The thread holds body and checked by reference. Nothing may return between its start and the
    // join below, or the joinable thread's destructor would end the program.
    std::thread checker([&] { checked = local_backup_check(body); });

    CheckedFolder folder;
    std::uint64_t created_at = 0;
    std::string name;
    std::string temp_name;
    Fd file;
    bool temp_created = false;
    // Runs while the check may still be going, so it only creates the hidden temporary file; the
    // final name appears only after the rename. The leading dot and ".tmp" make
    // local_backup_name_valid reject it, so scans never list it. O_EXCL refuses an existing file
    // instead of writing over it.
    const auto stage = [&]() -> std::optional<std::string> {
        auto resolved = local_backup_dir(folders);
        if (!resolved) {
            return resolved.error();
        }
        folder = std::move(*resolved);
        const auto time = now();
        const std::chrono::system_clock::time_point epoch{};
        // A time before 1970 would wrap around when cast to the unsigned millisecond count.
        if (time < epoch) {
            return "The computer clock is invalid.";
        }
        created_at = static_cast<std::uint64_t>(
            std::chrono::floor<std::chrono::milliseconds>(time - epoch).count());
        name = std::string(name_prefix) + std::to_string(created_at) + "-" + hex16(random_u64()) +
               std::string(name_suffix);
        temp_name = "." + name + ".tmp";
        file.reset(::openat(folder.fd(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            private_file_mode));
        if (file.fd < 0) {
            return "Could not create a local backup file.";
        }
        temp_created = true;
        if (write_all(file.fd, body) != 0 || ::fsync(file.fd) != 0) {
            ::unlinkat(folder.fd(), temp_name.c_str(), 0);
            // Cleared so the failed-check path below does not unlink a second time.
            temp_created = false;
            return "Could not write the local backup file.";
        }
        return std::nullopt;
    };
    const auto staged = stage();
    checker.join();
    // A check failure is answered ahead of any staging error. folder is set whenever temp_created
    // is true.
    if (!checked) {
        if (temp_created) {
            ::unlinkat(folder.fd(), temp_name.c_str(), 0);
        }
        return std::unexpected(checked.error());
    }
    if (staged) {
        return std::unexpected(*staged);
    }
    // Renaming within one folder makes the backup appear under its final name either complete or
    // not at all.
    if (::renameat(folder.fd(), temp_name.c_str(), folder.fd(), name.c_str()) != 0) {
        ::unlinkat(folder.fd(), temp_name.c_str(), 0);
        return std::unexpected("Could not finish the local backup file.");
    }
    // Make the rename itself durable; some file systems cannot sync a folder, and the backup is
    // complete either way, so a failure here is not reported.
    (void)::fsync(folder.fd());

    // The new file is in this listing. Since it is newest first, indices from retention onward are
    // the oldest: retention 7 with 9 entries removes indices 7 and 8. Failed unlinks are ignored.
    auto entries = local_backup_scan(folder.fd());
    if (!entries) {
        return std::unexpected(entries.error());
    }
    for (std::size_t i = static_cast<std::size_t>(retention); i < entries->size(); ++i) {
        (void)::unlinkat(folder.fd(), (*entries)[i].name.c_str(), 0);
    }
    // The reported size is the body's length, which is what was written.
    return local_backup_entry_json({name, created_at, body.size()});
}

} // namespace quorvel

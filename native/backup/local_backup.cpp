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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "commands/command_table.h"
#include "common/random.h"

namespace quorvel {
namespace {

constexpr std::string_view name_prefix = "Quorvel-backup-";
constexpr std::string_view name_suffix = ".json";
constexpr std::string_view envelope_format = "quorvel-local-backup";

constexpr const char *text_too_large = "Backup exceeds the 40 MB limit.";
constexpr const char *text_invalid_json = "Backup data is invalid JSON.";
constexpr const char *text_bad_format = "Backup data has an unsupported format.";

// A file descriptor closed when it goes out of scope.
struct Fd {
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

enum class Kind { object, array, string, number, literal };

// A strict RFC 8259 reader that keeps nothing but the envelope members of the root object.
// Each scan takes the position of a token and answers the position after it, or nullptr when
// the text is not JSON there; positions stay in registers instead of a shared cursor.

[[gnu::always_inline]] inline const char *skip_space(const char *p, const char *end) {
    // Compact JSON has none: one test for the common case.
    while (p < end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
        ++p;
    }
    return p;
}

// The first byte of [p, end) that a string cannot hold as it is: '"', '\\' or a control
// character; `end` when there is none.
[[gnu::always_inline]] inline const char *skip_plain_string_bytes(const char *p, const char *end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\') {
            return p;
        }
        ++p;
    }
    return p;
}

// `p` at the opening quote.
[[gnu::always_inline]] inline const char *scan_string(const char *p, const char *end) {
    ++p;
    while (true) {
        p = skip_plain_string_bytes(p, end);
        if (p >= end) {
            return nullptr;
        }
        const char c = *p;
        if (c == '"') {
            return p + 1;
        }
        if (c != '\\' || end - p < 2) {
            return nullptr; // a control character, or a cut escape
        }
        const char e = p[1];
        if (e == 'u') {
            if (end - p < 6 || !is_hex(p[2]) || !is_hex(p[3]) || !is_hex(p[4]) || !is_hex(p[5])) {
                return nullptr;
            }
            p += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
            p += 2;
        } else {
            return nullptr;
        }
    }
}

[[gnu::always_inline]] inline const char *scan_digits(const char *p, const char *end) {
    const char *start = p;
    while (p < end && is_digit(*p)) {
        ++p;
    }
    return p > start ? p : nullptr;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
[[gnu::always_inline]] inline const char *scan_number(const char *p, const char *end) {
    if (*p == '-') {
        ++p;
    }
    if (p < end && *p == '0') {
        ++p;
    } else if (!(p = scan_digits(p, end))) {
        return nullptr;
    }
    if (p < end && *p == '.') {
        if (!(p = scan_digits(p + 1, end))) {
            return nullptr;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) {
            ++p;
        }
        if (!(p = scan_digits(p, end))) {
            return nullptr;
        }
    }
    return p;
}

[[gnu::always_inline]] inline const char *scan_literal(const char *p, const char *end,
                                                       std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
        return nullptr;
    }
    return p + word.size();
}

// What a value token is, from its first byte.
Kind kind_of(char first) {
    switch (first) {
    case '{':
        return Kind::object;
    case '[':
        return Kind::array;
    case '"':
        return Kind::string;
    case 't':
    case 'f':
    case 'n':
        return Kind::literal;
    default:
        return Kind::number;
    }
}

// A valid string token's text when it is plain ASCII; escapes of non-ASCII code units
// become 0xFF, which equals none of the ASCII names compared against.
std::string ascii_text(std::string_view token) {
    std::string out;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        const char c = token[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        const char e = token[++i];
        switch (e) {
        case 'b':
            out.push_back('\b');
            break;
        case 'f':
            out.push_back('\f');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'u': {
            const unsigned long unit =
                std::strtoul(std::string(token.substr(i + 1, 4)).c_str(), nullptr, 16);
            out.push_back(unit < 0x80 ? static_cast<char>(unit) : '\xFF');
            i += 4;
            break;
        }
        default:
            out.push_back(e); // '"', '\\', '/'
        }
    }
    return out;
}

void note_member(EnvelopeView &envelope, std::string_view key_token, std::string_view value_token) {
    const Kind kind = kind_of(value_token.front());
    const std::string key = ascii_text(key_token);
    if (key == "format") {
        envelope.format_ok = kind == Kind::string && ascii_text(value_token) == envelope_format;
    } else if (key == "schema") {
        envelope.schema_ok = value_token == "1";
    } else if (key == "createdAt") {
        envelope.created_at_ok = kind == Kind::string;
    } else if (key == "data") {
        envelope.data_ok = kind == Kind::object;
    }
}

const char *scan_object(const char *p, const char *end, std::size_t depth, EnvelopeView *envelope);
const char *scan_array(const char *p, const char *end, std::size_t depth);

// One value at nesting `depth` (the levels of arrays and objects around it), after any white
// space. At the root, `envelope` collects the object's members.
[[gnu::always_inline]] inline const char *scan_value(const char *p, const char *end,
                                                     std::size_t depth, EnvelopeView *envelope) {
    if (p >= end) {
        return nullptr;
    }
    switch (*p) {
    case '"':
        return scan_string(p, end);
    case '{':
        return scan_object(p, end, depth + 1, envelope);
    case '[':
        return scan_array(p, end, depth + 1);
    case 't':
        return scan_literal(p, end, "true");
    case 'f':
        return scan_literal(p, end, "false");
    case 'n':
        return scan_literal(p, end, "null");
    default:
        return *p == '-' || is_digit(*p) ? scan_number(p, end) : nullptr;
    }
}

const char *scan_array(const char *p, const char *end, std::size_t depth) {
    if (depth > local_backup_max_depth) {
        return nullptr;
    }
    p = skip_space(p + 1, end);
    if (p < end && *p == ']') {
        return p + 1;
    }
    while (true) {
        if (!(p = scan_value(p, end, depth, nullptr))) {
            return nullptr;
        }
        p = skip_space(p, end);
        if (p >= end) {
            return nullptr;
        }
        if (*p == ']') {
            return p + 1;
        }
        if (*p != ',') {
            return nullptr;
        }
        p = skip_space(p + 1, end);
    }
}

const char *scan_object(const char *p, const char *end, std::size_t depth, EnvelopeView *envelope) {
    if (depth > local_backup_max_depth) {
        return nullptr;
    }
    p = skip_space(p + 1, end);
    if (p < end && *p == '}') {
        return p + 1;
    }
    while (true) {
        if (p >= end || *p != '"') {
            return nullptr;
        }
        const char *key = p;
        if (!(p = scan_string(p, end))) {
            return nullptr;
        }
        const char *key_end = p;
        p = skip_space(p, end);
        if (p >= end || *p != ':') {
            return nullptr;
        }
        p = skip_space(p + 1, end);
        const char *value = p;
        if (!(p = scan_value(p, end, depth, nullptr))) {
            return nullptr;
        }
        if (envelope) {
            note_member(*envelope, std::string_view(key, static_cast<std::size_t>(key_end - key)),
                        std::string_view(value, static_cast<std::size_t>(p - value)));
        }
        p = skip_space(p, end);
        if (p >= end) {
            return nullptr;
        }
        if (*p == '}') {
            return p + 1;
        }
        if (*p != ',') {
            return nullptr;
        }
        p = skip_space(p + 1, end);
    }
}

std::expected<void, std::string> judge(const EnvelopeView &envelope) {
    if (!envelope.ok()) {
        return std::unexpected(text_bad_format);
    }
    return {};
}

std::expected<void, std::string> check_json(std::string_view bytes) {
    if (!simdjson::validate_utf8(bytes.data(), bytes.size())) {
        return std::unexpected(text_invalid_json);
    }
    const char *end = bytes.data() + bytes.size();
    const char *start = skip_space(bytes.data(), end);
    EnvelopeView envelope;
    const char *p = scan_value(start, end, 0, &envelope);
    if (!p || skip_space(p, end) != end) {
        return std::unexpected(text_invalid_json);
    }
    if (*start != '{') {
        return std::unexpected(text_bad_format);
    }
    return judge(envelope);
}

std::uint64_t created_at_of(std::string_view name) {
    std::uint64_t value = 0;
    for (std::size_t i = name_prefix.size(); i < name_prefix.size() + 13; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return value;
}

std::string hex16(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::expected<std::filesystem::path, std::string> local_backup_dir(const AppHandle &app) {
    std::optional<std::filesystem::path> base;
    if (app.folders.data_dir) {
        base = app.folders.data_dir();
    }
    if (!base) {
        return std::unexpected("Could not locate the local app-data folder.");
    }
    std::filesystem::path dir = *base / "automatic-backups";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error || !std::filesystem::is_directory(dir, error)) {
        return std::unexpected("Could not create the local backup folder.");
    }
    return dir;
}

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

std::expected<void, std::string> local_backup_check(std::string_view bytes) {
    if (bytes.size() > local_backup_max_bytes) {
        return std::unexpected(text_too_large);
    }
    return check_json(bytes);
}

std::expected<std::vector<LocalBackupEntry>, std::string>
local_backup_scan(const std::filesystem::path &dir) {
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
            continue;
        }
        entries.push_back(
            {std::string(name), created_at_of(name), static_cast<std::uint64_t>(info.st_size)});
        if (entries.size() > local_backup_max_files) {
            failure = "The local backup folder contains too many backup files.";
            break;
        }
    }
    ::closedir(listing);
    if (failure) {
        return std::unexpected(*failure);
    }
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

std::expected<Json, std::string> local_backup_list(const AppHandle &app) {
    auto dir = local_backup_dir(app);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    auto entries = local_backup_scan(*dir);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    std::string text = "[";
    for (const auto &entry : *entries) {
        if (text.size() > 1) {
            text.push_back(',');
        }
        text += local_backup_entry_json(entry).text;
    }
    text.push_back(']');
    return Json{std::move(text)};
}

std::expected<Json, std::string> local_backup_read(const AppHandle &app, std::string_view name) {
    if (!local_backup_name_valid(name)) {
        return std::unexpected("Invalid local backup name.");
    }
    auto dir = local_backup_dir(app);
    if (!dir) {
        return std::unexpected(dir.error());
    }
    const std::filesystem::path path = *dir / std::string(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::unexpected("Local backup was not found.");
    }
    // Folders, links, pipes and devices are never backups (a pipe would block the read).
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected("Local backup is not a regular file.");
    }
    if (static_cast<std::uint64_t>(info.st_size) > local_backup_max_bytes) {
        return std::unexpected(text_too_large);
    }
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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
        const std::size_t want = std::min<std::size_t>(
            cap - before, std::max<std::size_t>(text.capacity() - before, 65536));
        ssize_t got = 0;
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
    if (auto checked = local_backup_check(text); !checked) {
        return std::unexpected(checked.error());
    }
    // Already implied by the check, which validates the whole text; kept as the last word.
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        return std::unexpected("Local backup is not valid UTF-8 JSON.");
    }
    return json_string(text);
}

std::expected<Json, std::string> local_backup_write(const AppHandle &app, std::string_view body,
                                                    std::uint64_t retention) {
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
    std::thread checker([&] { checked = local_backup_check(body); });

    std::optional<std::filesystem::path> dir;
    std::uint64_t created_at = 0;
    std::string name;
    std::string temp_name;
    Fd folder;
    Fd file;
    bool temp_created = false;
    const auto stage = [&]() -> std::optional<std::string> {
        auto resolved = local_backup_dir(app);
        if (!resolved) {
            return resolved.error();
        }
        dir = std::move(*resolved);
        const auto now = app.now();
        const std::chrono::system_clock::time_point epoch{};
        if (now < epoch) {
            return "The computer clock is invalid.";
        }
        created_at = static_cast<std::uint64_t>(
            std::chrono::floor<std::chrono::milliseconds>(now - epoch).count());
        name = std::string(name_prefix) + std::to_string(created_at) + "-" + hex16(random_u64()) +
               std::string(name_suffix);
        temp_name = "." + name + ".tmp";
        folder.reset(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd < 0) {
            return "Could not create a local backup file.";
        }
        file.reset(
            ::openat(folder.fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file.fd < 0) {
            return "Could not create a local backup file.";
        }
        temp_created = true;
        if (!write_all(file.fd, body) || ::fsync(file.fd) != 0) {
            ::unlinkat(folder.fd, temp_name.c_str(), 0);
            temp_created = false;
            return "Could not write the local backup file.";
        }
        return std::nullopt;
    };
    const auto staged = stage();
    checker.join();
    if (!checked) {
        if (temp_created) {
            ::unlinkat(folder.fd, temp_name.c_str(), 0);
        }
        return std::unexpected(checked.error());
    }
    if (staged) {
        return std::unexpected(*staged);
    }
    if (::renameat(folder.fd, temp_name.c_str(), folder.fd, name.c_str()) != 0) {
        ::unlinkat(folder.fd, temp_name.c_str(), 0);
        return std::unexpected("Could not finish the local backup file.");
    }
    // Make the rename itself durable; some file systems cannot sync a folder, and the backup is
    // complete either way, so a failure here is not reported.
    (void)::fsync(folder.fd);

    auto entries = local_backup_scan(*dir);
    if (!entries) {
        return std::unexpected(entries.error());
    }
    for (std::size_t i = static_cast<std::size_t>(retention); i < entries->size(); ++i) {
        (void)::unlinkat(folder.fd, (*entries)[i].name.c_str(), 0);
    }
    return local_backup_entry_json({name, created_at, body.size()});
}

std::expected<Json, std::string> local_backup_list_command(CommandContext &context) {
    return local_backup_list(context.framework.app);
}

std::expected<Json, std::string> local_backup_read_command(CommandContext &context) {
    auto name = arg_text(context.args, "name");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    return local_backup_read(context.framework.app, *name);
}

std::expected<Json, std::string> local_backup_write_command(CommandContext &context) {
    auto body = arg_text(context.args, "body");
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    auto retention = arg_u64(context.args, "retention");
    if (!retention) {
        return std::unexpected(std::move(retention.error()));
    }
    return local_backup_write(context.framework.app, *body, *retention);
}

} // namespace quorvel

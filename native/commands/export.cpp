/*
 * Implements the export and link commands. save_export first bounds the base64 length, then
 * decodes it strictly into one buffer and bounds the decoded size. It then frees the text and asks
 * the save dialog for a path, suggesting a cleaned name and an extension taken from the MIME type.
 * Finally it writes the bytes in one go, answering false when no path comes back. open_external
 * parses the URL and accepts only http or https with a non-empty host and no user info. It then
 * opens the re-serialised href.
 */
#include "commands/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>

#include "common/base64.h"
#include "common/fail.h"
#include "common/io_error.h"
#include "common/text.h"
#include "common/url.h"

namespace quorvel {
namespace {

// The same message for both the encoded-length and the decoded-size check.
constexpr std::string_view limit_text = "Export exceeds the 40 MB limit";
constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// Drops C0 controls, DEL with the C1 range, and the listed punctuation.
bool dropped_from_name(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'<' || c == U'>' || c == U':' ||
           c == U'"' || c == U'|' || c == U'?' || c == U'*';
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path &path,
                                                  std::span<const std::uint8_t> bytes) {
    // O_TRUNC replaces an existing file's contents; 0666 is further limited by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(io_error_text(errno));
    }
    const int error =
        write_all(fd, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    if (error != 0) {
        ::close(fd);
        // From this branch, a negative result from write_all means a short write and a positive
        // one is an errno value.
        return std::unexpected(error < 0 ? io_error_short_write() : io_error_text(error));
    }
    // No fsync; but a failing close (e.g. a network file system) means the bytes may be gone.
    if (::close(fd) != 0 && errno != EINTR) {
        return std::unexpected(io_error_text(errno));
    }
    return {};
}

} // namespace

std::string export_name_clean(std::string_view piece, std::size_t limit) {
    std::string kept;
    // At most four UTF-8 bytes per kept character.
    kept.reserve(std::min(piece.size(), limit * 4));
    std::size_t count = 0;
    // limit counts kept characters, not bytes, and dropped characters do not count. For example,
    // "a<b" with limit 2 gives "ab".
    for (std::size_t at = 0; at < piece.size() && count < limit;) {
        const Utf8Char c = utf8_decode_at(piece, at);
        if (!c.valid) {
            kept += replacement;
            ++count;
        } else if (!dropped_from_name(c.code_point)) {
            kept.append(piece.substr(at, c.length));
            ++count;
        }
        at += c.length;
    }
    return kept;
}

std::string export_suggested_name(std::string_view name) {
    // Keeps only the text after the last slash or backslash: "dir\\report.csv" becomes
    // "report.csv".
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    const std::string cleaned = export_name_clean(name, export_name_limit);
    std::string_view trimmed = trim_unicode_white_space(cleaned);
    const auto first = trimmed.find_first_not_of('.');
    // A name that is empty or only dots after trimming, such as "...", gets the default.
    if (first == std::string_view::npos) {
        return "Quorvel-export";
    }
    // Strips leading and trailing dots only: "..a.b.." becomes "a.b".
    trimmed = trimmed.substr(first, trimmed.find_last_not_of('.') - first + 1);
    return std::string(trimmed);
}

// An exact, case-sensitive match, so "text/CSV" or "text/csv; charset=utf-8" gives "bin".
std::string_view export_extension(std::string_view mime) {
    if (mime == "text/csv") {
        return "csv";
    }
    if (mime == "image/png") {
        return "png";
    }
    if (mime == "application/pdf") {
        return "pdf";
    }
    if (mime == "application/json") {
        return "json";
    }
    return "bin";
}

std::expected<Json, std::string> save_export(const SaveDialog &save_dialog, std::string b64,
                                             std::string name, std::string mime) {
    // The check runs before any allocation. 55,924,056 is 4 × ceil(41,943,040 / 3), the padded
    // length of 40 MiB.
    if (b64.size() > export_b64_limit) {
        return fail(limit_text);
    }
    // Allocated once at the size the length implies, without zero-filling 40 MB first.
    const std::size_t capacity = base64_decoded_capacity(b64.size());
    // At least one element is allocated even when the capacity is zero.
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(capacity, 1));
    const std::optional<std::size_t> size =
        base64_decode_canonical_into(b64, std::span<std::uint8_t>(bytes.get(), capacity));
    if (!size) {
        return std::unexpected("Invalid export encoding");
    }
    // Still needed, because the length limit lets through up to 13,981,014 × 3 = 41,943,042 bytes,
    // two more than the size limit.
    if (*size > export_size_limit) {
        return fail(limit_text);
    }
    std::string().swap(b64); // the text is not needed while the dialog is open

    const SaveDialogRequest request{export_suggested_name(name), "Export file",
                                    std::string(export_extension(mime))};
    const std::optional<std::filesystem::path> path =
        save_dialog ? save_dialog(request) : std::nullopt;
    if (!path) {
        return json_bool(false);
    }
    const auto written = write_whole_file(*path, std::span<const std::uint8_t>(bytes.get(), *size));
    if (!written) {
        return std::unexpected(written.error());
    }
    return json_bool(true);
}

std::expected<Json, std::string> open_external(const UrlOpener &open_url, std::string url) {
    const auto parsed = url_parse(url);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (parsed->scheme != "https" && parsed->scheme != "http") {
        return std::unexpected("Unsupported link");
    }
    // Rejects a missing or empty host and any user name or password in the link.
    if (!parsed->host || parsed->host->empty() || !parsed->username.empty() ||
        !parsed->password.empty()) {
        return std::unexpected("Link address rejected");
    }
    // Opens the href rebuilt from the parsed parts, not the page's original text.
    const auto opened = open_url(url_href(*parsed));
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return json_null();
}

} // namespace quorvel

#pragma once
// The export and link commands: saving a page's file through the save dialog, and opening
// http(s) links with the system's default handler.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/save_dialog.h"
#include "platform/url_opener.h"

namespace quorvel {

inline constexpr std::size_t export_b64_limit = 55'924'056;  // padded base64 of 40 MiB
inline constexpr std::size_t export_size_limit = 41'943'040; // 40 MiB
inline constexpr std::size_t export_name_limit = 180;        // kept Unicode characters

// The characters of `piece` in order without C0/C1 controls and < > : " | ? *, stopping once
// `limit` characters are kept. Characters are Unicode scalar values; an invalid UTF-8 byte
// counts as one character and is kept as U+FFFD, so the result is always valid UTF-8.
std::string export_name_clean(std::string_view piece, std::size_t limit);

// The name the dialog suggests: the last path piece, cleaned, trimmed of white space and
// then dots; "Quorvel-export" when nothing is left.
std::string export_suggested_name(std::string_view name);

// The dialog's extension for an exact MIME type; "bin" for anything not in the table.
std::string_view export_extension(std::string_view mime);

// true when the file was written, false when the dialog closed without a file.
std::expected<Json, std::string> save_export(const SaveDialog &save_dialog, std::string b64,
                                             std::string name, std::string mime);

// Opens an http or https link; answers null.
std::expected<Json, std::string> open_external(const UrlOpener &open_url, std::string url);

} // namespace quorvel

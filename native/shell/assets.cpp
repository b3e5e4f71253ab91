/*
 * Serves the pages compiled into the program from a path-sorted table of brotli-compressed
 * entries. find_entry finds an exact path by binary search and decompress inflates the entry in 64
 * KiB steps. lookup_page_asset maps a request path to an entry by trying candidate names in turn,
 * then attaches a content type and, for HTML pages, the policy with that page's script hashes
 * added to script-src. A decoder that cannot be created or an entry that does not decompress ends
 * the program through fatal instead of giving an empty response.
 */
#include "shell/assets.h"

#include "common/text.h"
#include "common/url.h"

#include <algorithm>
#include <brotli/decode.h>
#include <cstdio>
#include <cstdlib>

namespace quorvel {
namespace {

[[noreturn]] void fatal(const char *message) {
    std::fputs(message, stderr);
    std::fputs("\n", stderr);
    std::abort();
}

// Binary search relies on the entries being sorted by the same string_view ordering used here; in
// an unsorted table, lookups can miss entries that exist.
const AssetEntry *find_entry(const AssetTable &table, std::string_view path) {
    // The build sorts the entries by path.
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                               [](const AssetEntry &e, std::string_view p) { return e.path < p; });
    return it != table.entries.end() && it->path == path ? &*it : nullptr;
}

std::string decompress(std::span<const std::uint8_t> data) {
    std::string out;
    BrotliDecoderState *state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) {
        fatal("asset table: cannot create the brotli decoder");
    }
    std::size_t available_in = data.size();
    const std::uint8_t *next_in = data.data();
    // Starting as NEEDS_MORE_OUTPUT makes the loop run at least once.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[65536];
    // Each round lets the decoder write up to 64 KiB into the stack buffer and appends what it
    // wrote; the loop ends on success, on an error, or when the decoder needs more input, which
    // for a whole in-memory entry means it is cut short.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t *next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char *>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Success with input left over means bytes after the end of the stream, and is refused like a
    // truncated or corrupt entry.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        fatal("asset table: an entry does not decompress");
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

// The PNG signature is checked before the extension, so PNG bytes under any name go out as
// image/png; otherwise the first matching extension wins, and an unknown one gets
// application/octet-stream.
std::string content_type(std::string_view path, std::string_view bytes) {
    static constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
    if (bytes.starts_with(png_signature)) {
        return "image/png";
    }
    struct Kind {
        std::string_view extension, type;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
    };
    for (const auto &kind : kinds) {
        if (ends_with(path, kind.extension)) {
            return std::string(kind.type);
        }
    }
    return "application/octet-stream";
}

// The policy with `hashes` appended to its script-src directive.
std::string policy_with_hashes(std::string_view policy,
                               const std::vector<std::string_view> &hashes) {
    std::string out(policy);
    if (hashes.empty()) {
        return out;
    }
    std::string extra;
    for (auto hash : hashes) {
        extra += ' ';
        extra += hash;
    }
    // Walks the semicolon-separated directives, skipping leading spaces, and appends the hashes at
    // the end of the first one named exactly script-src. Example: "default-src 'self'; script-src
    // 'self' x" with hash 'h' becomes "...; script-src 'self' x 'h'"; a directive such as
    // script-src-elem does not match.
    std::size_t start = 0;
    while (start <= out.size()) {
        auto end = out.find(';', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        auto directive = std::string_view(out).substr(start, end - start);
        const auto first = directive.find_first_not_of(' ');
        if (first != std::string_view::npos &&
            (directive.substr(first) == "script-src" ||
             directive.substr(first).starts_with("script-src "))) {
            out.insert(end, extra);
            return out;
        }
        start = end + 1;
    }
    // No script-src: the hashes get a directive of their own.
    return out + "; script-src" + extra;
}

} // namespace

std::optional<std::string> asset_table_get(const AssetTable &table, std::string_view path) {
    const AssetEntry *entry = find_entry(table, path);
    if (!entry) {
        return std::nullopt;
    }
    return decompress(entry->data);
}

std::vector<std::string_view> asset_hashes_for_page(const AssetTable &table,
                                                    std::string_view page_path) {
    // The .js hashes come first and the page's inline hashes follow; a page with no entry gets
    // only the script hashes, and only the first matching entry is used.
    std::vector<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
    for (const auto &page : table.page_inline_hashes) {
        if (page.page_path == page_path) {
            hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
            break;
        }
    }
    return hashes;
}

std::optional<PageAsset> lookup_page_asset(const AssetTable &table, std::string_view policy,
                                           std::string_view request_path) {
    // Only the path counts; a query or fragment never names a file.
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    // One trailing slash is dropped, so "/planner/" tries "/planner", "/planner.html" and
    // "/planner/index.html".
    if (request_path.ends_with('/')) {
        request_path.remove_suffix(1);
    }
    // Decoding comes after the query and fragment are cut off, so an encoded "%3F" stays part of
    // the file name.
    std::string path = utf8_lossy(percent_decode(request_path));
    if (path.empty()) {
        path = "index.html";
    } else if (path.starts_with('/')) {
        path.erase(0, 1);
    }
    // Tried in order; the last, "/index.html", catches every path that names no entry, so nullopt
    // comes only when the table has no "/index.html".
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    const AssetEntry *entry = nullptr;
    for (const auto &candidate : candidates) {
        if ((entry = find_entry(table, candidate))) {
            break;
        }
    }
    if (!entry) {
        return std::nullopt;
    }
    PageAsset asset;
    asset.bytes = decompress(entry->data);
    asset.content_type = content_type(entry->path, asset.bytes);
    // The hashes are looked up by the entry's path, so "/planner" served from "/planner.html"
    // still gets that page's inline hashes.
    if (entry->path.ends_with(".html")) {
        asset.content_security_policy =
            policy_with_hashes(policy, asset_hashes_for_page(table, entry->path));
    }
    return asset;
}

} // namespace quorvel

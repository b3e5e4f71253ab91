#pragma once
// The pages compiled into the program: a static table of brotli-compressed files with the
// policy hashes of their scripts, built from www/ at build time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct AssetEntry {
    std::string_view path;             // "/planner/app.html": leading "/", "/" between folders
    std::span<const std::uint8_t> data; // brotli-compressed bytes
};

struct PageInlineHashes {
    std::string_view page_path;
    std::span<const std::string_view> hashes; // "'sha256-…'" of each inline script element
};

struct AssetTable {
    std::span<const AssetEntry> entries; // sorted by path
    std::span<const std::string_view> script_hashes; // one "'sha256-…'" per .js file
    std::span<const PageInlineHashes> page_inline_hashes;
};

// The table generated from www/ by the build.
const AssetTable& embedded_asset_table();

// Decompressed bytes of the entry at exactly `path`, or nothing.
std::optional<std::string> asset_table_get(const AssetTable& table, std::string_view path);

// The script hashes followed by the page's inline hashes.
std::vector<std::string_view> asset_hashes_for_page(const AssetTable& table,
                                                    std::string_view page_path);

struct PageAsset {
    std::string bytes;
    std::string content_type;
    std::optional<std::string> content_security_policy; // HTML pages only
};

// Serves one request path under the app origin; nullopt is "not found". `policy` is the
// context's policy text, to which an HTML page's hashes are added in script-src.
std::optional<PageAsset> lookup_page_asset(const AssetTable& table, std::string_view policy,
                                           std::string_view request_path);

} // namespace quorvel

/*
 * Tests asset lookup over a table of brotli-compressed files. TestTable builds a small table the
 * way the generator does, and lookup_page_asset is checked against it for path fallbacks, content
 * types and the Content-Security-Policy it adds to HTML pages. asset_table_get is checked for
 * exact paths only. Finally the table compiled into the program is compared file by file with the
 * www folder, and the generator binary is run on a temporary folder to check which inline scripts
 * it hashes.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <openssl/evp.h>
#include <sstream>

#include "shell/assets.h"
#include "support/temp_folder.h"

using namespace quorvel;

namespace {

// Compresses at quality 5 into a buffer of the library's worst-case bound plus slack. `size` goes
// in as the capacity and comes back as the written length, so the resize trims the unused tail. A
// failed compression is recorded by EXPECT_TRUE, but the function still returns.
std::vector<std::uint8_t> brotli(std::string_view bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t *>(bytes.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
}

// The eight-byte PNG signature followed by other bytes, so /icon.bin can only be typed image/png
// from its content, since its extension is .bin.
const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// A small table built the way the generator builds it (sorted by path).
struct TestTable {
    // std::map iterates in key byte order, which gives the path-sorted order the lookup expects.
    // The space and the U+FFFD UTF-8 bytes in two paths let percent-decoded requests reach them.
    std::map<std::string, std::vector<std::uint8_t>> files = {
        {"/hub.html", brotli("<!doctype html><title>Hub</title>")},
        {"/hub.js", brotli("console.log(1)")},
        {"/hub.css", brotli("body{}")},
        {"/planner/app.html", brotli("<p>planner</p>")},
        {"/notes/index.html", brotli("<p>notes</p>")},
        {"/icon.bin", brotli(png_bytes)},
        {"/logo.png", brotli("not really a png")},
        {"/licence.txt", brotli("text")},
        {"/manifest.webmanifest", brotli("{}")},
        {"/data.json", brotli("[]")},
        {"/pic.svg", brotli("<svg/>")},
        {"/a b.txt", brotli("space")},
        {"/\xEF\xBF\xBD.txt", brotli("replacement")},
    };
    // Filled from `files` in the constructor; `table` is assigned last, from these three vectors.
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> scripts = {"'sha256-js1'", "'sha256-js2'"};
    std::vector<std::string_view> planner_inline = {"'sha256-inline'"};
    std::vector<PageInlineHashes> pages;
    AssetTable table;
    TestTable() {
        for (const auto &[path, data] : files) {
            entries.push_back({path, data});
        }
        // hub.html gets an empty inline list and planner one hash; notes/index.html has no page
        // entry at all.
        pages = {{"/hub.html", {}}, {"/planner/app.html", planner_inline}};
        table = {entries, scripts, pages};
    }
};

// script-src sits between two other directives, so the tests can show hashes inserted at the end
// of that directive rather than appended to the whole policy.
constexpr std::string_view policy =
    "default-src 'self'; script-src 'self' https://a.example; object-src 'none'";

TEST(AssetLookup, PathsAndFallbacks) {
    TestTable t;
    struct Case {
        std::string request;
        std::optional<std::string> bytes; // nullopt: not found
    };
    const Case cases[] = {
        {"/hub.html", "<!doctype html><title>Hub</title>"},
        {"hub.html", "<!doctype html><title>Hub</title>"},
        {"/hub", "<!doctype html><title>Hub</title>"},
        {"/hub.html?v=2#top", "<!doctype html><title>Hub</title>"},
        {"/planner/app", "<p>planner</p>"},
        {"/planner/app/", "<p>planner</p>"},
        {"/planner/app.html/", "<p>planner</p>"},
        {"/notes", "<p>notes</p>"},
        {"/notes/", "<p>notes</p>"},
        {"/a%20b.txt", "space"},
        {"/%ff.txt", "replacement"},
        {"/%zz.txt", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/missing", std::nullopt},
        {"/planner", std::nullopt},
        {"//hub.html", std::nullopt},
        {"/HUB.HTML", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        auto asset = lookup_page_asset(t.table, policy, c.request);
        // ASSERT stops the iteration before `*c.bytes` could be read on a mismatch.
        ASSERT_EQ(asset.has_value(), c.bytes.has_value());
        if (asset) {
            EXPECT_EQ(asset->bytes, *c.bytes);
        }
    }
}

// Script hashes come first, in table order, then the page's own inline hashes. Non-HTML assets
// carry no policy at all.
TEST(AssetLookup, PolicyOnlyOnHtmlWithHashesInScriptSrc) {
    TestTable t;
    auto planner = lookup_page_asset(t.table, policy, "/planner/app");
    ASSERT_TRUE(planner && planner->content_security_policy);
    EXPECT_EQ(*planner->content_security_policy,
              "default-src 'self'; script-src 'self' https://a.example 'sha256-js1' 'sha256-js2' "
              "'sha256-inline'; object-src 'none'");
    auto hub = lookup_page_asset(t.table, policy, "/hub.html");
    ASSERT_TRUE(hub && hub->content_security_policy);
    EXPECT_EQ(*hub->content_security_policy,
              "default-src 'self'; script-src 'self' https://a.example 'sha256-js1' 'sha256-js2'; "
              "object-src 'none'");
    for (auto path : {"/hub.js", "/hub.css", "/logo.png", "/licence.txt"}) {
        auto asset = lookup_page_asset(t.table, policy, path);
        ASSERT_TRUE(asset) << path;
        EXPECT_FALSE(asset->content_security_policy) << path;
    }
}

TEST(AssetLookup, ContentTypes) {
    TestTable t;
    const std::pair<std::string, std::string> cases[] = {
        {"/hub.html", "text/html"},
        {"/hub.js", "text/javascript"},
        {"/hub.css", "text/css"},
        {"/licence.txt", "text/plain"},
        {"/icon.bin", "image/png"}, // by signature
        {"/logo.png", "image/png"}, // by extension
        {"/manifest.webmanifest", "application/manifest+json"},
        {"/data.json", "application/json"},
        {"/pic.svg", "image/svg+xml"},
    };
    for (const auto &[path, type] : cases) {
        auto asset = lookup_page_asset(t.table, policy, path);
        ASSERT_TRUE(asset) << path;
        // starts_with leaves room for a parameter such as a charset after the media type.
        EXPECT_TRUE(asset->content_type.starts_with(type)) << path << ": " << asset->content_type;
    }
}

// asset_table_get applies none of the lookup's fallbacks. A page missing from `pages` still gets
// the shared script hashes.
TEST(AssetTableGet, ExactPathsOnly) {
    TestTable t;
    EXPECT_EQ(asset_table_get(t.table, "/hub.css"), "body{}");
    EXPECT_EQ(asset_table_get(t.table, "/planner/app"), std::nullopt);
    EXPECT_EQ(asset_table_get(t.table, "hub.css"), std::nullopt);
    EXPECT_EQ(asset_hashes_for_page(t.table, "/nowhere.html"),
              (std::vector<std::string_view>{"'sha256-js1'", "'sha256-js2'"}));
}

// The SHA-256 digest is 32 bytes, which base64-encodes to 44 characters. EVP_EncodeBlock also
// writes a terminating NUL, hence the 45-byte buffer trimmed to 44. The quotes and "sha256-" bring
// the whole to 53 characters, the size checked below.
std::string hash_source(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string b64(45, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), digest, 32);
    b64.resize(44);
    return "'sha256-" + b64 + "'";
}

// The table compiled into the program matches the www folder it was built from.
TEST(EmbeddedTable, MatchesThePagesFolder) {
    const AssetTable &table = embedded_asset_table();
    const std::filesystem::path www = std::filesystem::path(QUORVEL_SOURCE_DIR) / "www";
    std::vector<std::string> paths, expected_hashes;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(www)) {
        if (entry.is_regular_file()) {
            // Paths are made relative to www with forward slashes and a leading "/", the form the
            // table stores.
            paths.push_back("/" + entry.path().lexically_relative(www).generic_string());
        }
    }
    // Sorted so index i lines up with the table's path-sorted entries.
    std::sort(paths.begin(), paths.end());
    ASSERT_EQ(table.entries.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(table.entries[i].path, paths[i]);
        const std::string bytes = read_file(www / paths[i].substr(1));
        EXPECT_EQ(asset_table_get(table, paths[i]), bytes) << paths[i];
        // Expected script hashes are the SHA-256 of every .js file, in the same sorted path order.
        if (paths[i].ends_with(".js")) {
            expected_hashes.push_back(hash_source(bytes));
        }
    }
    EXPECT_EQ(std::vector<std::string>(table.script_hashes.begin(), table.script_hashes.end()),
              expected_hashes);
    for (const auto &hash : table.script_hashes) {
        EXPECT_EQ(hash.size(), 53u);
    }
    auto hub = lookup_page_asset(table, "script-src 'self'", "/hub.html");
    ASSERT_TRUE(hub);
    EXPECT_TRUE(hub->content_type.starts_with("text/html"));
}

// The generator finds each inline script element of a page, and only those.
TEST(AssetTableGenerator, InlineScriptHashes) {
    // A folder of its own (another run at the same time must not share or remove it).
    const TempFolder temp;
    // The generated page.html has an external script, an upper-case module script (one()), a
    // commented-out script, a script whose quoted attribute holds ">" (two()), and a src script
    // split over a newline. Only one() and two() count as inline.
    const auto &dir = temp.path();
    std::filesystem::create_directories(dir / "www" / "sub");
    std::ofstream(dir / "www" / "page.html")
        << "<html><head><script src=\"a.js\"></script><SCRIPT type=\"module\">one()</SCRIPT>"
           "<!-- <script>commented()</script> --><script data-x='>'>two()</script>"
           "<script\nsrc=b.js>ignored()</script></head></html>";
    std::ofstream(dir / "www" / "sub" / "plain.html") << "<p>no scripts</p>";
    std::ofstream(dir / "www" / "sub" / "x.js") << "x()";
    const auto out = dir / "table.cpp";
    const std::string command = std::string(QUORVEL_BINARY_DIR) + "/asset_table_gen " +
                                (dir / "www").string() + " " + out.string();
    // A non-zero exit from the generator stops the test before the output is read.
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string source = read_file(out);
    const auto page = source.find("const std::string_view page_hashes");
    ASSERT_NE(page, std::string::npos);
    // Cuts from the declaration up to the next newline, giving the single generated line.
    const auto line = source.substr(page, source.find('\n', page) - page);
    // "/page.html" sorts before "/sub/plain.html", so page.html's list is numbered 0.
    EXPECT_EQ(line, "const std::string_view page_hashes0[] = {\"" + hash_source("one()") + "\",\"" +
                        hash_source("two()") + "\",};");
    // An empty page list produces no array, and its entry is written with `{}`. The .js hash still
    // appears in the output.
    EXPECT_EQ(source.find("page_hashes1"), std::string::npos); // the plain page's list is empty
    EXPECT_NE(source.find("{\"/sub/plain.html\", {}}"), std::string::npos);
    EXPECT_NE(source.find(hash_source("x()")), std::string::npos);
}

} // namespace

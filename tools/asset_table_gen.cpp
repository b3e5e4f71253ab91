// Build-time tool: turns the pages' folder into the C++ source of the embedded asset table
// (brotli-compressed files, the policy hashes of every script file and of each HTML page's
// inline scripts). Usage: asset_table_gen WWW_DIR OUTPUT.cpp
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <openssl/evp.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &message) {
    std::cerr << "asset_table_gen: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string base64(const unsigned char *data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const unsigned v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) |
                           (i + 2 < size ? data[i + 2] : 0);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < size ? alphabet[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < size ? alphabet[v & 63] : '=');
    }
    return out;
}

// "'sha256-" + base64 of the SHA-256 of `bytes` + "'".
std::string hash_source(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        fail("SHA-256 failed");
    }
    return "'sha256-" + base64(digest, length) + "'";
}

std::string compress(const std::string &bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t *>(bytes.data()), &size,
                               reinterpret_cast<uint8_t *>(out.data()))) {
        fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string lower(std::string text) {
    for (auto &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The text of every <script> element without a src attribute, in document order.
std::vector<std::string> inline_scripts(const std::string &html) {
    const std::string low = lower(html);
    std::vector<std::string> scripts;
    std::size_t i = 0;
    while (i < low.size()) {
        if (low.compare(i, 4, "<!--") == 0) {
            const auto close = low.find("-->", i + 4);
            if (close == std::string::npos) {
                break;
            }
            i = close + 3;
            continue;
        }
        if (low.compare(i, 7, "<script") != 0 || (i + 7 < low.size() && !is_space(low[i + 7]) &&
                                                  low[i + 7] != '>' && low[i + 7] != '/')) {
            ++i;
            continue;
        }
        // Walk the start tag's attributes, honouring quotes.
        std::size_t j = i + 7;
        bool has_src = false;
        while (j < low.size() && low[j] != '>') {
            if (is_space(low[j]) || low[j] == '/') {
                ++j;
                continue;
            }
            const std::size_t name_start = j;
            while (j < low.size() && !is_space(low[j]) && low[j] != '=' && low[j] != '>' &&
                   low[j] != '/') {
                ++j;
            }
            if (low.compare(name_start, j - name_start, "src") == 0 && j - name_start == 3) {
                has_src = true;
            }
            while (j < low.size() && is_space(low[j])) {
                ++j;
            }
            if (j < low.size() && low[j] == '=') {
                ++j;
                while (j < low.size() && is_space(low[j])) {
                    ++j;
                }
                if (j < low.size() && (low[j] == '"' || low[j] == '\'')) {
                    const char quote = low[j];
                    const auto close = low.find(quote, j + 1);
                    j = close == std::string::npos ? low.size() : close + 1;
                } else {
                    while (j < low.size() && !is_space(low[j]) && low[j] != '>') {
                        ++j;
                    }
                }
            }
        }
        if (j >= low.size()) {
            break;
        }
        const std::size_t body = j + 1;
        auto end = low.find("</script", body);
        if (end == std::string::npos) {
            end = low.size();
        }
        if (!has_src) {
            scripts.push_back(html.substr(body, end - body));
        }
        i = end;
    }
    return scripts;
}

std::string cpp_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fail("usage: asset_table_gen WWW_DIR OUTPUT.cpp");
    }
    const fs::path root = argv[1];
    std::vector<std::pair<std::string, fs::path>> files; // table path, file
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files.emplace_back("/" + entry.path().lexically_relative(root).generic_string(),
                               entry.path());
        }
    }
    // Sorted by path so the program can binary-search the table.
    std::sort(files.begin(), files.end());

    std::ostringstream src;
    src << "// Generated from www/ by asset_table_gen; do not edit.\n"
           "#include \"shell/assets.h\"\n\nnamespace quorvel {\nnamespace {\n\n";
    std::vector<std::string> script_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (std::size_t n = 0; n < files.size(); ++n) {
        const auto &[path, file] = files[n];
        const std::string bytes = read_file(file);
        if (path.ends_with(".js")) {
            script_hashes.push_back(hash_source(bytes));
        }
        if (path.ends_with(".html")) {
            std::vector<std::string> hashes;
            for (const auto &script : inline_scripts(bytes)) {
                hashes.push_back(hash_source(script));
            }
            pages.emplace_back(path, std::move(hashes));
        }
        const std::string packed = compress(bytes);
        src << "const std::uint8_t data" << n << "[] = {";
        for (std::size_t k = 0; k < packed.size(); ++k) {
            src << (k % 40 == 0 ? "\n" : "")
                << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ',';
        }
        src << "};\n";
    }
    for (std::size_t n = 0; n < pages.size(); ++n) {
        if (pages[n].second.empty()) {
            continue;
        }
        src << "const std::string_view page_hashes" << n << "[] = {";
        for (const auto &h : pages[n].second) {
            src << cpp_string(h) << ",";
        }
        src << "};\n";
    }
    src << "\nconst AssetEntry entries[] = {\n";
    for (std::size_t n = 0; n < files.size(); ++n) {
        src << "    {" << cpp_string(files[n].first) << ", {data" << n << ", sizeof data" << n
            << "}},\n";
    }
    src << "    {\"\", {}}};\n\nconst std::string_view script_hashes[] = {\n";
    for (const auto &h : script_hashes) {
        src << "    " << cpp_string(h) << ",\n";
    }
    src << "    \"\"};\n\nconst PageInlineHashes pages[] = {\n";
    for (std::size_t n = 0; n < pages.size(); ++n) {
        src << "    {" << cpp_string(pages[n].first) << ", ";
        if (pages[n].second.empty()) {
            src << "{}";
        } else {
            src << "page_hashes" << n;
        }
        src << "},\n";
    }
    // Each list ends in a placeholder so an empty folder still compiles; the spans leave it out.
    src << "    {\"\", {}}};\n\n} // namespace\n\n"
           "const AssetTable& embedded_asset_table() {\n"
           "    static const AssetTable table{\n"
           "        std::span<const AssetEntry>(entries, "
        << files.size() << "),\n        std::span<const std::string_view>(script_hashes, "
        << script_hashes.size() << "),\n        std::span<const PageInlineHashes>(pages, "
        << pages.size() << ")};\n    return table;\n}\n\n} // namespace quorvel\n";

    const fs::path out = argv[2];
    const fs::path temp = out.string() + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << src.str();
        if (!file) {
            fail("cannot write " + temp.string());
        }
    }
    fs::rename(temp, out);
    return 0;
}

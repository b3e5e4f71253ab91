// save_export and open_external, called the way a page calls them: through the dispatcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/export.h"
#include "common/json.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;



// A dialog that records what it was asked and answers with a fixed choice.
struct FakeDialog {
    std::vector<SaveDialogRequest> requests;
    std::optional<fs::path> answer;
};

struct Harness {
    Framework framework;
    FakeDialog dialog;
    std::vector<std::string> opened;
    std::string opener_error; // empty: the opener succeeds

    Harness() {
        framework.pool.spawn = [](std::function<void()> task) { task(); };
        framework.pool.to_main = [](std::function<void()> task) { task(); };
        framework.app.open_url =
            [this](const std::string &url) -> std::expected<void, std::string> {
            if (!opener_error.empty()) {
                return std::unexpected(opener_error);
            }
            opened.push_back(url);
            return {};
        };
    }

    CommandReply call(const std::string &name, std::string args_json) {
        CommandCall call;
        call.name = name;
        call.args = std::move(args_json);
        call.window.save_dialog = [this](const SaveDialogRequest &request) {
            dialog.requests.push_back(request);
            return dialog.answer;
        };
        int answers = 0;
        CommandReply reply;
        call.respond = [&](CommandReply r) {
            ++answers;
            reply = std::move(r);
        };
        EXPECT_TRUE(invoke_handler(framework, call));
        EXPECT_EQ(answers, 1);
        return reply;
    }

    CommandReply save(const std::string &b64, const std::string &name, const std::string &mime) {
        std::string args = "{\"b64\":";
        append_json_string(args, b64);
        args += ",\"name\":";
        append_json_string(args, name);
        args += ",\"mime\":";
        append_json_string(args, mime);
        args += "}";
        return call("save_export", std::move(args));
    }

    CommandReply open(const std::string &url) {
        std::string args = "{\"url\":";
        append_json_string(args, url);
        args += "}";
        return call("open_external", std::move(args));
    }
};

TEST(SaveExport, DecodesOnlyCanonicalBase64) {
    struct Case {
        std::string b64;
        std::optional<std::string> saved; // nullopt: refused as "Invalid export encoding"
    };
    const Case cases[] = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"QQ", std::nullopt},         // padding missing
        {"QUI", std::nullopt},        // padding missing
        {"QQ=", std::nullopt},        // one "=" where two are needed
        {"QUI==", std::nullopt},      // one "=" too many
        {"QR==", std::nullopt},       // unused bits not zero
        {"QUJ=", std::nullopt},       // unused bits not zero
        {"QUJD\nRA==", std::nullopt}, // broken into lines
        {"QUJD\r\nRA==", std::nullopt},
        {"QUJD RA==", std::nullopt},
        {" QUJD", std::nullopt},
        {"-_-_", std::nullopt},     // base64url alphabet
        {"QQ==QUJD", std::nullopt}, // "=" before the end
        {"Q=JD", std::nullopt},
        {"====", std::nullopt},
        {"QUJD\xc3\xa9", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.b64);
        TempFolder folder;
        Harness h;
        h.dialog.answer = folder.path() / "out.bin";
        const CommandReply reply = h.save(c.b64, "out.bin", "application/octet-stream");
        if (c.saved) {
            EXPECT_TRUE(reply.ok);
            EXPECT_EQ(reply.body, "true");
            EXPECT_EQ(read_file(folder.path() / "out.bin"), *c.saved);
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.body, "Invalid export encoding");
            EXPECT_TRUE(h.dialog.requests.empty());
            EXPECT_FALSE(fs::exists(folder.path() / "out.bin"));
        }
    }
}

TEST(SaveExport, SizeLimits) {
    struct Case {
        const char *what;
        std::string b64;
        std::size_t saved_size; // 0: refused with the limit text
    };
    std::vector<Case> cases;
    // Not even base64, but too long: refused by length before any decoding.
    cases.push_back({"one character too long", std::string(55'924'057, '!'), 0});
    cases.push_back({"longest text, 41,943,042 bytes", std::string(55'924'056, 'A'), 0});
    cases.push_back(
        {"longest text, 41,943,040 bytes", std::string(55'924'054, 'A') + "==", 41'943'040});
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        Harness h;
        h.dialog.answer = folder.path() / "big.bin";
        const CommandReply reply = h.save(c.b64, "big.bin", "application/octet-stream");
        if (c.saved_size == 0) {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.body, "Export exceeds the 40 MB limit");
            EXPECT_TRUE(h.dialog.requests.empty());
            EXPECT_FALSE(fs::exists(folder.path() / "big.bin"));
        } else {
            EXPECT_TRUE(reply.ok) << reply.body;
            const std::string content = read_file(folder.path() / "big.bin");
            EXPECT_EQ(content.size(), c.saved_size);
            EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);
        }
    }
}

TEST(SaveExport, SuggestedName) {
    const std::string letters300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) {
            s += static_cast<char>('a' + i % 26);
        }
        return s;
    }();
    std::string with_controls; // 200 letters, a control character after every 20th
    for (int i = 0; i < 200; ++i) {
        with_controls += letters300[static_cast<std::size_t>(i)];
        if (i % 20 == 0) {
            with_controls += static_cast<char>(1 + i / 20);
        }
    }
    std::string umlauts; // 200 two-byte characters
    for (int i = 0; i < 200; ++i) {
        umlauts += "\xc3\xbc";
    }
    struct Case {
        std::string name;
        std::string suggested;
    };
    const Case cases[] = {
        {"report.csv", "report.csv"},
        {"C:\\Users\\Ana\\Documents\\report.csv", "report.csv"},
        {"D:/exports/2024/data.json", "data.json"},
        {"mixed/path\\last.txt", "last.txt"},
        {"exports/", "Quorvel-export"},
        {"exports\\", "Quorvel-export"},
        {"", "Quorvel-export"},
        {".", "Quorvel-export"},
        {"....", "Quorvel-export"},
        {" . . ", " "},          // trimmed of white space, then of dots
        {"report .", "report "}, // white space goes before the dots
        {".csv", "csv"},
        {"..a.b..", "a.b"},
        {"a<b>c:d?e.txt", "abcde.txt"},
        {"q\"u|o*t.txt", "quot.txt"},
        {"\x01"
         "a\x1f"
         "b\x7f"
         "c\xc2\x80"
         "d\xc2\x9f"
         "e",
         "abcde"},
        {std::string("name.csv\0x", 10), "name.csvx"},
        {"\t\n name.csv\xe3\x80\x80\xc2\xa0", "name.csv"}, // U+3000, U+00A0
        {"\xe2\x80\x83report\xe2\x80\xa8", "report"},      // U+2003, U+2028
        {"\xe2\x80\x8bzero-width\xe2\x80\x8b",
         "\xe2\x80\x8bzero-width\xe2\x80\x8b"}, // not White_Space
        {"\xc2\x85name\xc2\x85", "name"},       // NEL is a control: dropped
        {"r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84.pdf", "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84.pdf"},
        {letters300, letters300.substr(0, 180)},
        {with_controls, letters300.substr(0, 180)},
        {umlauts, umlauts.substr(0, 360)}, // counted in characters
        {std::string(5, ' ') + std::string(200, 'x'), std::string(175, 'x')}, // counted before trim
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const CommandReply reply = h.save("QQ==", c.name, "text/csv");
        EXPECT_EQ(reply.body, "false");
        ASSERT_EQ(h.dialog.requests.size(), 1u);
        EXPECT_EQ(h.dialog.requests[0].suggested_name, c.suggested);
        EXPECT_EQ(h.dialog.requests[0].filter_name, "Export file");
        EXPECT_EQ(h.dialog.requests[0].extension, "csv");
    }
}

// Pages send valid UTF-8 (the arguments parse refuses anything else); the cleaner is still
// safe on bytes that are not: one U+FFFD per maximal invalid subpart, as TextDecoder does.
TEST(SaveExport, NameCleanDirectly) {
    EXPECT_EQ(export_name_clean("a\xff"
                                "b\xc3(",
                                180),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd(");
    EXPECT_EQ(export_name_clean("\xed\xa0\x80", 180), // an encoded surrogate
              "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(export_name_clean("\xf0\x9f\x93", 180), "\xef\xbf\xbd"); // one cut-off sequence
    EXPECT_EQ(export_name_clean("\xff\xff\xff", 2), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(export_suggested_name("\xc2\xa0x\xff"), "x\xef\xbf\xbd");
    EXPECT_EQ(export_name_clean("abc", 0), "");
    EXPECT_EQ(export_name_clean("a?b?c", 2), "ab");
    EXPECT_EQ(export_name_clean("\xc3\xbc\xc3\xbc\xc3\xbc", 2), "\xc3\xbc\xc3\xbc");
    EXPECT_EQ(export_name_clean("  a", 2), "  ");
}

TEST(SaveExport, ExtensionByExactMimeType) {
    struct Case {
        std::string mime;
        std::string extension;
    };
    const Case cases[] = {
        {"text/csv", "csv"},
        {"image/png", "png"},
        {"application/pdf", "pdf"},
        {"application/json", "json"},
        {"text/csv; charset=utf-8", "bin"},
        {"TEXT/CSV", "bin"},
        {"Application/PDF", "bin"},
        {" text/csv", "bin"},
        {"image/svg+xml", "bin"},
        {"application/octet-stream", "bin"},
        {"", "bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mime);
        Harness h;
        h.save("", "chart.svg", c.mime);
        ASSERT_EQ(h.dialog.requests.size(), 1u);
        EXPECT_EQ(h.dialog.requests[0].extension, c.extension);
        EXPECT_EQ(h.dialog.requests[0].suggested_name, "chart.svg"); // no extension added
    }
}

TEST(SaveExport, CancelWritesNothing) {
    TempFolder folder;
    Harness h;
    h.dialog.answer = std::nullopt;
    const CommandReply reply = h.save("QUJD", "report.csv", "text/csv");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, "false");
    EXPECT_EQ(h.dialog.requests.size(), 1u);
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

TEST(SaveExport, WritesInPlace) {
    TempFolder folder;
    const fs::path target = folder.path() / "report.csv";
    std::ofstream(target, std::ios::binary) << "an older and much longer content";
    Harness h;
    h.dialog.answer = target;
    const CommandReply reply = h.save("QUJD", "report.csv", "text/csv");
    EXPECT_EQ(reply.body, "true");
    EXPECT_EQ(read_file(target), "ABC"); // emptied first, no leftovers
    // No temporary sibling is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(SaveExport, WriteFailuresAnswerTheSystemText) {
    TempFolder folder;
    fs::create_directory(folder.path() / "a-folder");
    struct Case {
        fs::path path;
        std::string text;
    };
    const Case cases[] = {
        {folder.path() / "missing" / "report.csv", "No such file or directory (os error 2)"},
        {folder.path() / "a-folder", "Is a directory (os error 21)"},
        {"/dev/full", "No space left on device (os error 28)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.string());
        Harness h;
        h.dialog.answer = c.path;
        const CommandReply reply = h.save("QUJD", "report.csv", "text/csv");
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, c.text);
    }
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
}

TEST(SaveExport, ArgumentsReadInOrder) {
    struct Case {
        std::string args;
        std::string text;
    };
    const Case cases[] = {
        {R"({})", "invalid args `b64` for command `save_export`: command save_export missing "
                  "required key b64"},
        {R"({"b64":"","name":null})",
         "invalid args `name` for command `save_export`: invalid type: null, expected a string"},
        {R"({"b64":"","name":"x","window":"y"})",
         "invalid args `mime` for command `save_export`: command save_export missing required "
         "key mime"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Harness h;
        const CommandReply reply = h.call("save_export", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, c.text);
        EXPECT_TRUE(h.dialog.requests.empty());
    }
}

TEST(OpenExternal, OpensOnlyHttpLinksWithAHostAndNoCredentials) {
    struct Case {
        std::string url;
        std::string opened; // empty: refused with `text`
        std::string text;
    };
    const Case cases[] = {
        {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d", ""},
        {"HTTPS://Example.COM", "https://example.com/", ""},
        {"HtTp://EXAMPLE.com:80/x", "http://example.com/x", ""},
        {"  https://example.com/x \t", "https://example.com/x", ""},
        {"https://example.com/a b", "https://example.com/a%20b", ""},
        {"https://:@example.com/", "https://example.com/", ""}, // empty credentials are dropped
        {"https://b\xc3\xbc"
         "cher.example/",
         "https://xn--bcher-kva.example/", ""},
        {"example.com", "", "relative URL without a base"},
        {"", "", "relative URL without a base"},
        {"//example.com/", "", "relative URL without a base"},
        {"http://", "", "empty host"},
        {"https://example.com:99999/", "", "invalid port number"},
        {"http://exa mple/", "", "invalid international domain name"},
        {"http://[::1/", "", "invalid IPv6 address"},
        {"http://1.2.3.256/", "", "invalid IPv4 address"},
        {"mailto:someone@example.com", "", "Unsupported link"},
        {"file:///etc/passwd", "", "Unsupported link"},
        {"javascript:alert(1)", "", "Unsupported link"},
        {"ftp://example.com/", "", "Unsupported link"},
        {"httpss://example.com/", "", "Unsupported link"},
        {"https://user@example.com/", "", "Link address rejected"},
        {"https://user:secret@example.com/", "", "Link address rejected"},
        {"https://:secret@example.com/", "", "Link address rejected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Harness h;
        const CommandReply reply = h.open(c.url);
        if (!c.opened.empty()) {
            EXPECT_TRUE(reply.ok) << reply.body;
            EXPECT_EQ(reply.body, "null");
            EXPECT_THAT(h.opened, testing::ElementsAre(c.opened));
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.body, c.text);
            EXPECT_TRUE(h.opened.empty());
        }
    }
}

TEST(OpenExternal, OpenerFailureTextPassesThrough) {
    Harness h;
    h.opener_error = "Operation not supported (os error 95)";
    const CommandReply reply = h.open("https://example.com/");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "Operation not supported (os error 95)");
}

TEST(OpenExternal, MissingUrl) {
    Harness h;
    const CommandReply reply = h.call("open_external", R"({"URL":"https://example.com/"})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, "invalid args `url` for command `open_external`: command "
                          "open_external missing required key url");
    EXPECT_TRUE(h.opened.empty());
}

} // namespace
} // namespace quorvel

// drive_put and drive_pull against the fake Google: envelopes, the stored form, pruning to
// the three newest files of this writer, and every reason a pull fails as a whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <simdjson.h>

#include "google/drive_connection.h"
#include "google/drive_sync.h"
#include "support/canonical_oracle.h"
#include "support/fake_drive.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

using testing::drive_add;
using testing::drive_content;
using testing::drive_control;
using testing::drive_log;
using testing::drive_rule;
using testing::fake_drive_token;
using testing::json_quoted;

const std::string marker_id = "Mk_" + std::string(38, 'm') + "-9";
const std::string writer = "Wr-" + std::string(39, 'w') + "_";
const std::string other_writer = std::string(43, 'o');
const std::string plain_state =
    R"({"format":"quorvel-drive-sync","schema":1,"clock":{},"nodes":{}})";

std::string sync_name(const std::string &writer_id, const std::string &suffix) {
    return "Quorvel-sync-" + writer_id + "-" + suffix + ".json";
}

std::string suffix(char c) {
    return std::string(22, c);
}

std::string sync_content(const std::string &folder_id, const std::string &extra = "") {
    return R"({"clock":{},"folderId":)" + json_quoted(folder_id) +
           R"(,"format":"quorvel-drive-sync","nodes":{},"schema":1)" + extra + "}";
}

TEST(DriveCanonicalForm, MembersInByteOrderAtEveryDepth) {
    // Small and large objects take different sorting paths; both keep the last of a repeated
    // name and order names by unsigned bytes, a prefix first.
    std::string big_in = "{", big_out = "{";
    for (int i = 39; i >= 0; --i) {
        big_in +=
            (i == 39 ? "" : ",") + json_quoted("k/" + std::to_string(i)) + ":" + std::to_string(i);
    }
    big_in += R"(,"k/7":"last"})";
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("k/" + std::to_string(i));
    }
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        big_out += (big_out.size() > 1 ? "," : "") + json_quoted(name) + ":" +
                   (name == "k/7" ? "\"last\"" : name.substr(2));
    }
    big_out += "}";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"\u00e9":1,"z":2,"Z":3,"":4,"ab":5,"a":6})", R"({"":4,"Z":3,"a":6,"ab":5,"z":2,")"
                                                          "\xc3\xa9"
                                                          R"(":1})"},
        {R"([{"y":[{"d":1,"c":2}],"x":null}])", R"([{"x":null,"y":[{"c":2,"d":1}]}])"},
        {R"({"n":[1.0,-0.5,1e2,12345678901234567890,-9,0.1]})",
         R"({"n":[1.0,-0.5,100.0,12345678901234567890,-9,0.1]})"},
        {R"("\ud83d\ude00\u0000\u001f\u007f")", "\"\xf0\x9f\x98\x80\\u0000\\u001f\x7f\""},
        {big_in, big_out},
    };
    for (const auto &[in, out] : cases) {
        simdjson::dom::parser parser;
        auto parsed = parser.parse(simdjson::padded_string(in));
        ASSERT_FALSE(parsed.error()) << in;
        std::string written;
        append_canonical_json(written, parsed.value_unsafe());
        EXPECT_EQ(written, out) << in;
    }
}

TEST(DriveCanonicalForm, SyncFileContent) {
    const std::string head = R"({"format":"quorvel-drive-sync","schema":1,"clock":{},"nodes":)";
    const std::string lead = R"({"clock":{},"folderId":"F","format":"quorvel-drive-sync","nodes":)";
    std::vector<std::pair<std::string, std::string>> cases = {
        // Integers beyond 64 bits, as the page writes them, become the nearest double.
        {head + R"({"n":[100000000000000000000,-100000000000000000000,18446744073709551616,)"
                R"(18446744073709551615,-9223372036854775808,-9223372036854775809,-0]}})",
         lead + R"({"n":[1e+20,-1e+20,18446744073709551616.0,)"
                R"(18446744073709551615,-9223372036854775808,-9223372036854775808.0,0]},)"
                R"("schema":1})"},
        // A repeated name keeps its last value at every depth, escaped or not.
        {head + R"({"a":{"x":[{"k":1,"j":0,"k":{"z":1,"z":2}}],"x":{"m":1,"\u006d":2}},"b":1}})",
         lead + R"({"a":{"x":{"m":2}},"b":1},"schema":1})"},
        {R"({"folderId":{"deep":1},"nodes":{},"clock":{},"format":"quorvel-drive-sync",)"
         R"("schema":1,"folderId":7})",
         lead + R"({},"schema":1})"},
        {head + R"({"s":"\/\u0041\u00e9\ud83d\ude00\u001f\u000a\"","n":[0.5,1E2,-0.0,1e-400]}})",
         lead + R"({"n":[0.5,100.0,-0.0,0.0],"s":"/A)" + "\xc3\xa9\xf0\x9f\x98\x80" +
             R"(\u001f\n\""},"schema":1})"},
    };
    // A body whose stored form is much longer than itself (numbers written out): nothing but
    // the stored form comes back.
    std::string grows_in = head + R"({"n":[)";
    std::string grows_out = lead + R"({"n":[)";
    for (int i = 1; i <= 60; ++i) {
        grows_in += (i > 1 ? "," : "") + std::to_string(i % 9 + 1) + "e5";
        grows_out += (i > 1 ? "," : "") + std::to_string(i % 9 + 1) + "e+05";
    }
    cases.push_back({grows_in + "]}}", grows_out + R"(]},"schema":1})"});
    for (const auto &[in, out] : cases) {
        auto content = sync_file_content(in, "F");
        ASSERT_TRUE(content) << in << ": " << content.error();
        EXPECT_EQ(*content, out) << in;
    }
    const std::string refused[] = {
        head + R"({"a":"\ud800"}})", head + R"({"a":"\udc00\ud800"}})",
        head + R"({"a":1e400}})",    head + "{\"a\":\"\x01\"}}",
        head + R"({"a":01}})",       head + R"({"a":[1,]}})",
        head + R"({"a" 1}})",        head + "{}}}",
    };
    for (const auto &in : refused) {
        EXPECT_EQ(sync_file_content(in, "F").error(), "Invalid business sync data.") << in;
    }
}

// The stored form of generated states, large ones included, against the writer that works
// on a parsed document.
TEST(DriveCanonicalForm, SameAsTheDocumentWriter) {
    std::uint64_t seed = 7;
    const auto next = [&seed](std::uint64_t n) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % n;
    };
    // Names from a small set so that objects repeat them, and long ones that share a prefix
    // and differ only late; values nest a few levels.
    const auto name = [&next]() {
        static const char *names[] = {"a", "b", "ab", "records/item-", "Z", "\\u00e9", "k\\n", ""};
        static const char *fields[] = {"customer-name-first", "customer-name-last", "customer",
                                       "notes"};
        if (next(3) == 0) {
            return "db/invoices/" + std::to_string(next(500)) + "/" + fields[next(4)];
        }
        return std::string(names[next(8)]) + (next(2) ? std::to_string(next(40)) : "");
    };
    // Mostly compact, so that members are often written as they were read.
    const auto colon = [&next]() { return next(4) ? ":" : ": "; };
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        static const char *numbers[] = {"0.5",
                                        "-0.125",
                                        "123.456",
                                        "1.50",
                                        "0.0001",
                                        "1E2",
                                        "12345678901234.5",
                                        "1234567890123456.7",
                                        "-0",
                                        "1e-7",
                                        "0.30000000000000004",
                                        "1.23e3"};
        switch (depth > 2 ? next(7) : next(11)) {
        case 0:
            return std::to_string(static_cast<std::int64_t>(next(1000)) - 500);
        case 1:
            return numbers[next(12)];
        case 2:
            // The second is written in a new form of the same length.
            return next(2) ? "\"caf\\u00e9 \\\"q\\\" /\"" : "\"a\\u001Fb\"";
        case 3:
            return next(2) ? "true" : "null";
        case 4:
            return "\"text " + std::to_string(next(100)) + "\"";
        case 5: {
            if (next(16) != 0) {
                return "\"plain text\"";
            }
            // Long enough to be taken from the input, with an escape before, inside or after
            // the long stretch, or none.
            std::string text(4000 + next(5000), 'x');
            const std::uint64_t at = next(4);
            if (at < 3) {
                text.insert(at == 0 ? 0 : at == 1 ? text.size() / 2 : text.size(), "\\n");
            }
            return "\"" + text + "\"";
        }
        case 6:
            return R"({"a":1,"b":[true,"x"]})";
        case 7: {
            std::string out = "[";
            for (std::uint64_t i = 0, n = next(4); i < n; ++i) {
                out += (i ? "," : "") + value(depth + 1);
            }
            return out + "]";
        }
        case 8:
        case 9:
        case 10: {
            std::string out = "{";
            const std::uint64_t n = depth == 1 ? 3000 + next(3000) : next(50);
            for (std::uint64_t i = 0; i < n; ++i) {
                out += (i ? (next(8) ? ",\"" : " , \"") : "\"") + name() + "\"" + colon() +
                       value(depth + 1);
            }
            return out + "}";
        }
        }
        return "null";
    };
    // The last round: one flat object of many small members, most of them written as read, in
    // a text large enough to be gathered in parts.
    const auto large = [&next] {
        std::string out = "{";
        for (int i = 0; out.size() < (3 << 20); ++i) {
            const std::string n = std::to_string(next(1'000'000));
            out += (i ? "," : "") + json_quoted("db/invoices/" + n + "/total") +
                   R"(:[{"clock":{"w":)" + n + (next(50) ? R"(},"node":")" : R"(},"node": ")") + n +
                   R"("}])";
        }
        return out + "}";
    };
    for (int round = 0; round < 7; ++round) {
        std::string body = R"({"schema":1,"nodes":{)";
        for (int i = 0; i < 4; ++i) {
            body += (i ? "," : "") + json_quoted("n" + std::to_string(next(5))) + ":" +
                    (round == 6 ? large() : value(1));
        }
        body += R"(},"format":"quorvel-drive-sync","clock":{"w":[{"b":1,"a":2}]}})";
        auto content = sync_file_content(body, "folder");
        ASSERT_TRUE(content) << content.error();
        simdjson::dom::parser parser;
        auto parsed = parser.parse(simdjson::padded_string(body));
        ASSERT_FALSE(parsed.error());
        std::string expected;
        append_canonical_object_with(expected, parsed.value_unsafe().get_object().value_unsafe(),
                                     "folderId", "folder");
        ASSERT_EQ(*content, expected) << "round " << round << ", " << body.size() << " bytes";
    }
}

struct DriveSyncTest : ::testing::Test {
    static inline std::unique_ptr<testing::FakeGoogle> fake;
    TempFolder temp;
    AppHandle app;
    std::string folder;

    static void SetUpTestSuite() { fake = testing::fake_google_start(); }
    static void TearDownTestSuite() { fake.reset(); }

    void SetUp() override {
        testing::drive_reset(*fake);
        app = testing::drive_app(*fake, temp.path() / "config");
        folder = drive_add(*fake, R"({"name":"Quorvel","folder":true})");
        drive_add(*fake, R"({"name":"Quorvel-folder.json","parents":[)" + json_quoted(folder) +
                             R"(],"content":"{\"format\":\"quorvel-folder\",\"id\":\")" +
                             marker_id + R"(\"}"})");
        ASSERT_TRUE(drive_settings_save(app.folders, {folder, marker_id, writer, "a@example.com"}));
    }

    // Adds a file to the sync folder; `more` adds JSON members to its description.
    std::string add(const std::string &name, const std::string &content,
                    const std::string &more = "") {
        return drive_add(*fake, R"({"name":)" + json_quoted(name) + R"(,"parents":[)" +
                                    json_quoted(folder) + R"(],"content":)" + json_quoted(content) +
                                    more + "}");
    }
    std::string put(const std::string &body) {
        auto result = drive_put(app.folders, app.https, app.google, fake_drive_token, body);
        return result ? result->text : "error: " + result.error();
    }
    std::string pull() {
        auto result = drive_pull(app.folders, app.https, app.google, fake_drive_token);
        return result ? result->text : "error: " + result.error();
    }
    std::vector<std::string> deleted() {
        std::vector<std::string> ids;
        for (const auto &request : drive_log(*fake)) {
            if (request.method == "DELETE") {
                ids.push_back(request.path.substr(std::string("/drive/v3/files/").size()));
                EXPECT_EQ(request.authorization, "Bearer " + fake_drive_token);
                EXPECT_EQ(request.query, "");
            }
        }
        return ids;
    }
    std::size_t requests(const std::string &method) {
        std::size_t n = 0;
        for (const auto &request : drive_log(*fake)) {
            n += request.method == method;
        }
        return n;
    }
};

TEST_F(DriveSyncTest, PutChecksComeFirst) {
    const std::string limit = "error: Business data exceeds the 40 MB Drive sync limit.";
    ASSERT_EQ(drive_disconnect(app.folders)->text, "null");
    EXPECT_EQ(put(std::string(41'943'041, ' ')), limit);
    EXPECT_EQ(put(std::string(41'943'040, ' ')), "error: Connect Google Drive first.");
    EXPECT_EQ(put("not json"), "error: Connect Google Drive first.");
    EXPECT_EQ(drive_pull(app.folders, app.https, app.google, fake_drive_token).error(),
              "Connect Google Drive first.");

    std::filesystem::create_directories(temp.path() / "config");
    std::ofstream(temp.path() / "config" / "google-drive.json") << "{";
    EXPECT_EQ(put(plain_state), "error: The saved Google Drive setting is invalid.");
    EXPECT_EQ(pull(), "error: The saved Google Drive setting is invalid.");
    EXPECT_TRUE(drive_log(*fake).empty());
}

TEST_F(DriveSyncTest, PutEnvelopes) {
    const std::string not_json = "error: Invalid business sync data.";
    const std::string bad = "error: Invalid business sync snapshot.";
    auto nested = [](int depth) { // `depth` levels in all, the outer object included
        return R"({"format":"quorvel-drive-sync","schema":1,"clock":{},"nodes":{"a":)" +
               std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
    };
    const std::pair<std::string, std::string> cases[] = {
        {"", not_json},
        {"{", not_json},
        {plain_state + " x", not_json},
        {plain_state + plain_state, not_json},
        {"\xff", not_json},
        {nested(128), not_json},
        {"[]", bad},
        {"\"text\"", bad},
        {"12", bad},
        {R"({"format":"quorvel-drive-sync","schema":1.0,"clock":{},"nodes":{}})", bad},
        {R"({"format":"quorvel-drive-sync","schema":1e0,"clock":{},"nodes":{}})", bad},
        {R"({"format":"quorvel-drive-sync","schema":"1","clock":{},"nodes":{}})", bad},
        {R"({"format":"quorvel-drive-sync","schema":1,"clock":[],"nodes":{}})", bad},
        {R"({"format":"quorvel-drive-sync","schema":1,"clock":{}})", bad},
        {R"({"format":"Quorvel-drive-sync","schema":1,"clock":{},"nodes":{}})", bad},
        {R"({"format":"quorvel-drive-encrypted","schema":1,"kdf":{},"cipher":{},"data":5})", bad},
        {R"({"format":"quorvel-drive-encrypted","schema":1,"kdf":{},"data":""})", bad},
        {plain_state, "null"},
        {" \n" + plain_state + "\t", "null"},
        {nested(127), "null"},
        {R"({"format":"quorvel-drive-encrypted","schema":1,"kdf":{},"cipher":{},"data":""})",
         "null"},
    };
    for (const auto &[body, expected] : cases) {
        EXPECT_EQ(put(body), expected) << body.substr(0, 100);
    }
}

TEST_F(DriveSyncTest, PutStoresTheCanonicalFormWithThisFolder) {
    ASSERT_EQ(
        put(R"({"schema":1,"format":"quorvel-drive-sync","nodes":{"b":[1,{"z":true,"a":null}],)"
            R"("a":"\u00e9\u0001\/","B":1.5,"c":2.0,"d":-0,"e":1e300},"clock":{"w":3},)"
            R"("folderId":42,"devices":{"x":{"k":1,"k":2}}})"),
        "null");
    auto log = drive_log(*fake);
    ASSERT_EQ(log.at(0).method, "POST");
    const std::string body = log[0].body;
    const std::string lead = "Quorvel-sync-" + writer + "-";
    const auto name_at = body.find("{\"name\":\"" + lead);
    ASSERT_NE(name_at, std::string::npos) << body;
    const std::string name = body.substr(name_at + 9, lead.size() + 22 + 5);
    EXPECT_TRUE(sync_file_name_valid(name)) << name;

    std::string id;
    const auto listing = drive_list_files(*drive_http_client(app.https, app.google),
                                          fake_drive_token, drive_folder_query(folder));
    ASSERT_TRUE(listing);
    for (const auto &file : *listing) {
        if (file.name == name) {
            id = file.id;
        }
    }
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(drive_content(*fake, id),
              R"({"clock":{"w":3},"devices":{"x":{"k":2}},"folderId":")" + marker_id +
                  R"(","format":"quorvel-drive-sync","nodes":{"B":1.5,"a":")" + "\xc3\xa9" +
                  R"(\u0001/","b":[1,{"a":null,"z":true}],"c":2.0,"d":0,"e":1e+300},"schema":1})");
}

TEST_F(DriveSyncTest, PutRefusesAnOversizedSerialisedForm) {
    // Exactly the limit as sent; adding folderId passes it.
    std::string body = R"({"format":"quorvel-drive-sync","schema":1,"clock":{},"nodes":{"p":")";
    body += std::string(41'943'040 - body.size() - 3, 'p') + "\"}}";
    ASSERT_EQ(body.size(), 41'943'040u);
    EXPECT_EQ(put(body), "error: Business data exceeds the Google Drive sync limit.");
    EXPECT_TRUE(drive_log(*fake).empty());
}

TEST_F(DriveSyncTest, PutWithAFullFolderUploadsButDoesNotPrune) {
    // The marker and 255 files: 256 before the upload, 257 listed after it.
    std::string files;
    for (int i = 0; i < 255; ++i) {
        files += std::string(i ? "," : "") + R"({"name":)" +
                 json_quoted(sync_name(i < 5 ? writer : other_writer, suffix('f'))) +
                 R"(,"parents":[)" + json_quoted(folder) + "]}";
    }
    drive_control(*fake, R"({"op":"add","files":[)" + files + "]}");
    EXPECT_EQ(put(plain_state), "error: The Drive folder contains too many Quorvel sync files.");
    EXPECT_EQ(requests("POST"), 1u);
    EXPECT_EQ(requests("DELETE"), 0u);
}

TEST_F(DriveSyncTest, PruningKeepsTheThreeNewest) {
    const std::string old = R"(,"modifiedTime":"2020-01-01T00:00:0)";
    const std::string a = add(sync_name(writer, suffix('a')), "{}", old + "1.000Z\"");
    const std::string b = add(sync_name(writer, suffix('b')), "{}", old + "3.000Z\"");
    const std::string c = add(sync_name(writer, suffix('c')), "{}", old + "2.000Z\"");
    // Never candidates: other writers, a 21-character suffix, the marker.
    add(sync_name(other_writer, suffix('d')), "{}", old + "0.000Z\"");
    add("Quorvel-sync-" + writer + "-" + std::string(21, 'e') + ".json", "{}", old + "0.000Z\"");
    EXPECT_EQ(put(plain_state), "null");
    EXPECT_EQ(deleted(), std::vector<std::string>{a});

    // Without modifiedTime a file counts as the oldest.
    testing::drive_reset(*fake);
    SetUp();
    add(sync_name(writer, suffix('a')), "{}", old + "1.000Z\"");
    const std::string undated =
        add(sync_name(writer, suffix('u')), "{}", R"(,"modifiedTime":"omit")");
    add(sync_name(writer, suffix('c')), "{}", old + "2.000Z\"");
    EXPECT_EQ(put(plain_state), "null");
    EXPECT_EQ(deleted(), std::vector<std::string>{undated});
    (void)b;
    (void)c;
}

TEST_F(DriveSyncTest, PruningSkipsBadIdsAndIgnoresFailures) {
    const std::string old = R"(,"modifiedTime":"2020-01-01T00:00:0)";
    add(sync_name(writer, suffix('s')), "{}", R"(,"id":"shortid_9")" + old + "0.000Z\"");
    const std::string a = add(sync_name(writer, suffix('a')), "{}", old + "1.000Z\"");
    add(sync_name(writer, suffix('b')), "{}", old + "3.000Z\"");
    const std::string c = add(sync_name(writer, suffix('c')), "{}", old + "2.000Z\"");
    add(sync_name(writer, suffix('d')), "{}", old + "4.000Z\"");
    drive_rule(*fake, R"({"kind":"delete","status":500})");
    EXPECT_EQ(put(plain_state), "null");
    // Sorted newest first: new, d, b | c, a, shortid (passed over); the failed one is ignored.
    EXPECT_EQ(deleted(), (std::vector<std::string>{c, a}));

    EXPECT_EQ(pull(), "error: Google Drive returned an invalid file reference.");
}

TEST_F(DriveSyncTest, PutFailuresStopBeforePruning) {
    add(sync_name(writer, suffix('a')), "{}");
    add(sync_name(writer, suffix('b')), "{}");
    add(sync_name(writer, suffix('c')), "{}");
    add(sync_name(writer, suffix('d')), "{}");
    drive_rule(*fake, R"({"kind":"upload","status":403})");
    EXPECT_EQ(put(plain_state), "error: Google Drive upload failed (403 Forbidden).");
    EXPECT_EQ(drive_log(*fake).size(), 1u);
    drive_rule(*fake, R"({"kind":"list","status":500})");
    EXPECT_EQ(put(plain_state), "error: Google Drive request failed (500 Internal Server Error).");
    EXPECT_EQ(requests("DELETE"), 0u);
    EXPECT_EQ(put(" \t"), "error: Invalid business sync data.");
    EXPECT_EQ(drive_put(app.folders, app.https, app.google, " ", plain_state).error(),
              "Google sign-in token is invalid. Connect Google Drive again.");
}

TEST_F(DriveSyncTest, PullReturnsEveryWritersFilesInListingOrder) {
    EXPECT_EQ(pull(), "[]");
    const std::string x = sync_content(marker_id, R"(,"z":[2])");
    const std::string y =
        R"({"schema":1,"nodes":{"b":1,"a":2},"format":"quorvel-drive-sync","clock":{},)"
        R"("folderId":")" +
        marker_id + "\"}";
    const std::string z = R"({"format":"quorvel-drive-encrypted","schema":1,"kdf":{},)"
                          R"("cipher":{},"data":"d","folderId":")" +
                          marker_id + "\"}";
    add("notes.txt", "not json");
    add(sync_name(other_writer, suffix('x')), x);
    add(sync_name(writer, suffix('y')), " \r\n" + y + "\n\t");
    add(sync_name(std::string(43, 'e'), suffix('z')), z);
    // Each file's value as stored, white space around it dropped, nothing added.
    EXPECT_EQ(pull(), "[" + x + "," + y + "," + z + "]");
    EXPECT_EQ(requests("GET"), 2u + 3u) << "two listings, three downloads";
}

// A sync file's text reaches the page unchanged, and the page's own reader takes any JSON:
// so do the pull's checks, numbers of any size and escapes of lone surrogates included.
TEST_F(DriveSyncTest, PullTakesAnyJsonTheGrammarAllows) {
    const std::string taken[] = {
        sync_content(marker_id, R"(,"n":[100000000000000000000,-18446744073709551617])"),
        sync_content(marker_id, R"(,"n":[1e400,-1E+400,1e-400])"),
        sync_content(marker_id, R"(,"s":["\ud800","\udc00\ud800","\ud83d\ude00"])"),
        sync_content(marker_id, R"(,"n":)" + std::string(126, '[') + std::string(126, ']')),
        R"({"\u0066ormat":"quorvel-drive-sync","schema":1,"clock":{},"nodes":{"a":1e999},)"
        R"("folderId":")" +
            marker_id + "\"}",
    };
    for (const auto &content : taken) {
        testing::drive_reset(*fake);
        SetUp();
        add(sync_name(writer, suffix('a')), content);
        add(sync_name(writer, suffix('b')), sync_content(marker_id));
        EXPECT_EQ(pull(), "[" + content + "," + sync_content(marker_id) + "]") << content;
    }
}

TEST_F(DriveSyncTest, PullDeclaredSizes) {
    struct Case {
        std::string size; // a JSON value for the fake's listing
        bool refused;
    } cases[] = {
        {R"("41943041")", true},  {R"("+41943041")", true},
        {R"("41943040")", false}, {R"(" 1")", false},
        {R"("-1")", false},       {R"("")", false},
        {R"("omit")", false},     {R"("12abc")", false},
        {R"("++1")", false},      {R"("99999999999999999999")", false},
    };
    for (const auto &c : cases) {
        testing::drive_reset(*fake);
        SetUp();
        add(sync_name(writer, suffix('a')), sync_content(marker_id), R"(,"size":)" + c.size);
        const std::string result = pull();
        if (c.refused) {
            EXPECT_EQ(result, "error: A Google Drive sync file exceeds the 40 MB limit.") << c.size;
            EXPECT_EQ(requests("GET"), 1u) << c.size;
        } else {
            EXPECT_EQ(result, "[" + sync_content(marker_id) + "]") << c.size;
        }
    }
}

TEST_F(DriveSyncTest, PullFailsWholeOnTheFirstBadFile) {
    const std::string other_folder = std::string(43, 'Z');
    const std::string not_ours =
        "error: A Google Drive file does not belong to this Quorvel sync folder.";
    const std::string damaged = "error: A Google Drive sync file is incomplete or damaged.";
    struct Case {
        std::string content;
        std::string text;
    } cases[] = {
        {sync_content(other_folder), not_ours},
        {plain_state, not_ours},
        {R"({"format":"quorvel-drive-sync","schema":1,"clock":{},"nodes":{},"folderId":7})",
         not_ours},
        {R"({"format":"quorvel-drive-sync","schema":2,"clock":{},"nodes":{},"folderId":")" +
             marker_id + "\"}",
         not_ours},
        {"[" + sync_content(marker_id) + "]", not_ours},
        // The last of a repeated name counts, escaped or not.
        {sync_content(marker_id, R"(,"folderI\u0064":")" + other_folder + "\""), not_ours},
        {sync_content(marker_id, R"(,"schema":1.0)"), not_ours},
        {sync_content(marker_id) + "x", damaged},
        {"", damaged},
        {sync_content(marker_id, R"(,"n":01)"), damaged},
        {sync_content(marker_id, R"(,"n":[1,])"), damaged},
        {sync_content(marker_id, ",\"s\":\"\x01\""), damaged},
        {sync_content(marker_id, R"(,"s":"\x")"), damaged},
        {sync_content(marker_id, R"(,"n":)" + std::string(127, '[') + std::string(127, ']')),
         damaged},
    };
    for (const auto &c : cases) {
        testing::drive_reset(*fake);
        SetUp();
        add(sync_name(writer, suffix('a')), sync_content(marker_id));
        add(sync_name(writer, suffix('b')), c.content);
        add(sync_name(writer, suffix('c')), sync_content(marker_id));
        EXPECT_EQ(pull(), c.text) << c.content;
        EXPECT_EQ(requests("GET"), 3u) << "the third file is never fetched";
    }
    drive_rule(*fake, R"({"kind":"download","status":404})");
    EXPECT_EQ(pull(), "error: Could not download a Google Drive sync file.");
}

TEST_F(DriveSyncTest, PullTotalLimit) {
    // Four files of 32 MiB are exactly the limit; one byte more fails, whatever its content.
    std::string files;
    for (int i = 0; i < 4; ++i) {
        files += std::string(i ? "," : "") + R"({"name":)" +
                 json_quoted(sync_name(writer, suffix(char('a' + i)))) + R"(,"parents":[)" +
                 json_quoted(folder) + R"(],"fill":{"bytes":33554432,"folderId":)" +
                 json_quoted(marker_id) + "}}";
    }
    drive_control(*fake, R"({"op":"add","files":[)" + files + "]}");
    auto result = drive_pull(app.folders, app.https, app.google, fake_drive_token);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text.size(), 4 * 33'554'432u + 2 + 3);
    result->text.clear();
    result->text.shrink_to_fit();

    add(sync_name(writer, suffix('z')), "x");
    EXPECT_EQ(pull(), "error: The Google Drive sync history exceeds the 128 MB limit.");
}

} // namespace
} // namespace quorvel

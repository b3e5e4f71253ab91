// drive_connect against the fake Google: finding, renaming or creating the sync folder,
// reading or creating its marker, the account's e-mail and the writer identity kept.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "google/drive_connect.h"
#include "google/drive_connection.h"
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

const std::string folder_mime = "application/vnd.google-apps.folder";
// 3 + 38 + 2 = 43 characters of letters, digits, '_' and '-', the length and alphabet a marker id
// must have to be accepted.
const std::string marker_id = "Mk_" + std::string(38, 'm') + "-9";

// Builds marker content in the accepted form: the format tag and the folder identity as a JSON
// string.
std::string marker(const std::string &id) {
    return R"({"format":"quorvel-folder","id":)" + json_quoted(id) + "}";
}

// All tests in the suite share one fake Google server. Each test gets a fresh temporary settings
// folder and an app handle wired to that fake.
struct DriveConnectTest : ::testing::Test {
    // static inline storage lets SetUpTestSuite start the server once and TearDownTestSuite
    // destroy it after the last test.
    static inline std::unique_ptr<testing::FakeGoogle> fake;
    TempFolder temp;
    AppHandle app;

    static void SetUpTestSuite() { fake = testing::fake_google_start(); }
    static void TearDownTestSuite() { fake.reset(); }

    // Resetting the fake clears its files, rules and request log, so each test counts requests
    // from zero.
    void SetUp() override {
        testing::drive_reset(*fake);
        app = testing::drive_app(*fake, temp.path() / "config");
    }
    // Adds a folder to the fake Drive and returns its id. more is spliced into the JSON object as
    // extra fields, so it must start with a comma, as in the trashed and id seeds below.
    std::string add_folder(const std::string &name, const std::string &more = "") {
        return drive_add(*fake,
                         R"({"name":)" + json_quoted(name) + R"(,"folder":true)" + more + "}");
    }
    // Adds a marker file under folder. content travels as a JSON string, so it can be any text,
    // even text that is not JSON at all.
    std::string add_marker(const std::string &folder, const std::string &content) {
        return drive_add(*fake, R"({"name":"Quorvel-folder.json","parents":[)" +
                                    json_quoted(folder) + R"(],"content":)" + json_quoted(content) +
                                    "}");
    }
    // Returns the status JSON on success or the error text behind an error prefix, so either
    // outcome compares against one string.
    std::string connect(const std::string &token = fake_drive_token) {
        auto status =
            drive_connect(app.folders, app.https, app.google, app.google_client_id, token);
        return status ? status->text : "error: " + status.error();
    }
    // Expected status for a saved connection: accountId is the marker's folder_id, not the Drive
    // folder id.
    std::string status_text(const MobileConfig &c) {
        return R"({"configured":true,"connected":true,"accountId":")" + c.folder_id +
               R"(","email":)" + json_quoted(c.email) + R"(,"writerId":")" + c.writer_id + "\"}";
    }
    // Loads the saved connection. If the file is missing or invalid, the test fails and an empty
    // config is returned so the test can go on.
    MobileConfig saved() {
        auto loaded = drive_settings_load(app.folders);
        EXPECT_TRUE(loaded && *loaded);
        return loaded && *loaded ? **loaded : MobileConfig{};
    }
    // Reduces the fake's log to method and path, dropping query and body, so call sequences can be
    // compared.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto &r : drive_log(*fake)) {
            out.push_back(r.method + " " + r.path);
        }
        return out;
    }
};

// Neither an empty client id nor a white-space token reaches the network or writes the settings
// file. The client id is checked before the token, since a blank token with no client id still
// gives the not-configured message.
TEST_F(DriveConnectTest, UnconfiguredOrBadTokenSendsNothing) {
    app.google_client_id = "";
    EXPECT_EQ(connect(" "), "error: Google Drive connection is not configured in this build.");
    app.google_client_id = "1-x.apps.googleusercontent.com";
    EXPECT_EQ(connect(" \n"),
              "error: Google sign-in token is invalid. Connect Google Drive again.");
    EXPECT_TRUE(drive_log(*fake).empty());
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "config" / "google-drive.json"));
}

// On an empty Drive, connect makes six calls in order. It searches for the current folder name,
// then the legacy one, and creates the folder. It then searches the new folder for a marker,
// uploads a new marker and fetches the account info.
TEST_F(DriveConnectTest, EmptyDriveGetsFolderAndMarker) {
    const std::string status = connect();
    const MobileConfig config = saved();
    EXPECT_EQ(status, status_text(config));
    EXPECT_EQ(config.email, "user@example.com");
    // The marker identity and the writer id are both new 43-character ids, drawn separately.
    EXPECT_EQ(config.folder_id.size(), 43u);
    EXPECT_EQ(config.writer_id.size(), 43u);
    EXPECT_NE(config.writer_id, config.folder_id);
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"GET /drive/v3/files", "GET /drive/v3/files",
                                        "POST /drive/v3/files", "GET /drive/v3/files",
                                        "POST /upload/drive/v3/files", "GET /oauth2/v3/userinfo"}));
    const auto log = drive_log(*fake);
    EXPECT_NE(log[0].query.find("q=name+%3D+%27Quorvel%27+and+mimeType"), std::string::npos);
    EXPECT_NE(log[1].query.find("q=name+%3D+%27Quorvel+Sync%27"), std::string::npos);
    // The folder is created by a plain JSON POST with no query string.
    EXPECT_EQ(log[2].query, "");
    EXPECT_EQ(log[2].content_type, "application/json");
    EXPECT_EQ(log[2].body, R"({"mimeType":"application/vnd.google-apps.folder","name":"Quorvel"})");
    EXPECT_NE(log[3].query.find("q=%27" + config.drive_folder_id +
                                "%27+in+parents+and+name+%3D+%27Quorvel-folder.json%27+and+"
                                "trashed+%3D+false"),
              std::string::npos);
    // The marker upload is multipart: a metadata part naming the file and its parent folder, then
    // the marker content ended by CRLF and the next boundary.
    EXPECT_NE(log[4].body.find(R"({"name":"Quorvel-folder.json","parents":[")" +
                               config.drive_folder_id + "\"]}"),
              std::string::npos);
    EXPECT_NE(log[4].body.find("\r\n\r\n" + marker(config.folder_id) + "\r\n--"),
              std::string::npos);

    // Connecting again finds the same folder and marker and keeps the writer.
    EXPECT_EQ(connect(), status);
    EXPECT_EQ(saved().drive_folder_id, config.drive_folder_id);
    // The second connect adds four calls: no create or upload this time, but a download of the
    // marker to read its identity.
    EXPECT_EQ(requests().size(), 6u + 4u) << "listing, marker listing, download, user info";
}

TEST_F(DriveConnectTest, WhichFolderIsUsed) {
    struct Case {
        std::string name;
        // Seeds the Drive; gives the folder id the connection must use ("" = a new one).
        std::function<std::string(DriveConnectTest &)> seed;
        // Expected calls after the loop below replaces ids in paths with fixed words.
        std::vector<std::string> requests; // "PATCH" stands for the rename of the legacy folder
    } cases[] = {
        {"both names: the current one, the legacy one untouched",
         [](DriveConnectTest &t) {
             const std::string current = t.add_folder("Quorvel");
             t.add_folder("Quorvel Sync");
             return current;
         },
         {"GET /drive/v3/files", "GET /drive/v3/files", "POST /upload/drive/v3/files",
          "GET /oauth2/v3/userinfo"}},
        {"two current folders: the first listed",
         [](DriveConnectTest &t) {
             const std::string first = t.add_folder("Quorvel");
             t.add_folder("Quorvel");
             return first;
         },
         {"GET /drive/v3/files", "GET /drive/v3/files", "POST /upload/drive/v3/files",
          "GET /oauth2/v3/userinfo"}},
        {"only a trashed folder: a new one",
         [](DriveConnectTest &t) {
             t.add_folder("Quorvel", R"(,"trashed":true)");
             t.add_folder("Quorvel Sync", R"(,"trashed":true)");
             return std::string();
         },
         {"GET /drive/v3/files", "GET /drive/v3/files", "POST /drive/v3/files",
          "GET /drive/v3/files", "POST /upload/drive/v3/files", "GET /oauth2/v3/userinfo"}},
        {"legacy only: renamed, contents kept",
         [](DriveConnectTest &t) {
             const std::string legacy = t.add_folder("Quorvel Sync");
             t.add_marker(legacy, marker(marker_id));
             t.add_folder("Quorvel", R"(,"trashed":true)");
             return legacy;
         },
         {"GET /drive/v3/files", "GET /drive/v3/files", "PATCH", "GET /drive/v3/files",
          "GET /drive/v3/files/marker", "GET /oauth2/v3/userinfo"}},
    };
    // Each case starts from an empty fake, seeds it and connects. It then compares the saved Drive
    // folder and the normalized request list.
    for (auto &c : cases) {
        testing::drive_reset(*fake);
        const std::string expected_folder = c.seed(*this);
        const std::string status = connect();
        ASSERT_EQ(status.find("error"), std::string::npos) << c.name << ": " << status;
        const MobileConfig config = saved();
        // An empty expected id means a newly created folder whose id is not known in advance, so
        // only the calls are compared.
        if (!expected_folder.empty()) {
            EXPECT_EQ(config.drive_folder_id, expected_folder) << c.name;
        }
        std::vector<std::string> got = requests();
        // The rename of the expected folder becomes PATCH, and any GET of a single file becomes
        // one fixed marker-download name.
        for (auto &r : got) {
            if (r == "PATCH /drive/v3/files/" + expected_folder) {
                r = "PATCH";
            } else if (r.starts_with("GET /drive/v3/files/")) {
                r = "GET /drive/v3/files/marker";
            }
        }
        EXPECT_EQ(got, c.requests) << c.name;
        for (const auto &r : drive_log(*fake)) {
            // Any rename asks for id, name, size and modifiedTime and sends only the new name as
            // JSON.
            if (r.method == "PATCH") {
                EXPECT_EQ(r.query, "?fields=id%2Cname%2Csize%2CmodifiedTime");
                EXPECT_EQ(r.body, R"({"name":"Quorvel"})");
                EXPECT_EQ(r.content_type, "application/json");
            }
        }
    }
    // The renamed legacy folder (the last case) now carries the current name.
    const std::string files = drive_control(*fake, R"({"op":"files"})");
    EXPECT_EQ(files.find("Quorvel Sync"), std::string::npos) << files;

    // 257 folders with the current name: at this count connect fails instead of choosing one.
    testing::drive_reset(*fake);
    std::string many;
    for (int i = 0; i < 257; ++i) {
        many += std::string(i ? "," : "") + R"({"name":"Quorvel","folder":true})";
    }
    drive_control(*fake, R"({"op":"add","files":[)" + many + "]}");
    EXPECT_EQ(connect(), "error: The Drive folder contains too many Quorvel sync files.");
}

// Folder ids from a listing, a create or a rename are checked before use; LoadingRules below
// accepts 10 to 200 characters without a dot. Each bad id stops connect before any rename of that
// folder and before the account info call, and nothing is saved.
TEST_F(DriveConnectTest, BadFolderIds) {
    const std::string bad = "error: Google Drive returned an invalid folder reference.";
    struct Case {
        std::string name;
        std::function<void(DriveConnectTest &)> seed;
    } cases[] = {
        {"9 characters",
         [](DriveConnectTest &t) { t.add_folder("Quorvel", R"(,"id":"abcdefghi")"); }},
        {"201 characters",
         [](DriveConnectTest &t) {
             t.add_folder("Quorvel", R"(,"id":")" + std::string(201, 'a') + "\"");
         }},
        {"a dot", [](DriveConnectTest &t) { t.add_folder("Quorvel", R"(,"id":"abc.defghijk")"); }},
        {"legacy with a dot",
         [](DriveConnectTest &t) { t.add_folder("Quorvel Sync", R"(,"id":"abc.defghijk")"); }},
        {"created with a short id",
         [](DriveConnectTest &t) {
             // This rule makes the fake answer the folder creation with an id too short to accept.
             drive_rule(*fake, R"({"kind":"create","body":{"id":"short","name":"Quorvel"}})");
             (void)t;
         }},
        {"renamed to a bad id",
         [](DriveConnectTest &t) {
             t.add_folder("Quorvel Sync");
             // Here the legacy folder is found with a valid id, but the rename answers with a
             // dotted id.
             drive_rule(*fake,
                        R"({"kind":"rename","body":{"id":"bad.id.value","name":"Quorvel"}})");
         }},
    };
    for (auto &c : cases) {
        testing::drive_reset(*fake);
        c.seed(*this);
        EXPECT_EQ(connect(), bad) << c.name;
        for (const auto &r : requests()) {
            EXPECT_FALSE(r.starts_with("PATCH /drive/v3/files/abc.")) << c.name;
            EXPECT_NE(r, "GET /oauth2/v3/userinfo") << c.name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "config" / "google-drive.json"));
}

// An empty expected text means success, shown by the marker's id becoming accountId. Text that no
// JSON reader can hold gives the damaged error. Readable JSON gives the invalid error unless it is
// an object with the exact lowercase format tag and a 43-character id from the id alphabet.
TEST_F(DriveConnectTest, Markers) {
    const std::string damaged = "error: The Quorvel Drive folder marker is damaged.";
    const std::string invalid = "error: The Quorvel Drive folder marker is invalid.";
    auto with_id = [](const std::string &id) {
        return R"({"format":"quorvel-folder","id":)" + id + "}";
    };
    // A repeated key counts by its last value. An id of x followed by a valid id, written with an
    // escaped key name, succeeds. A valid id followed by an id of 7 is invalid. Nesting counts the
    // outer object: 127 brackets inside it make 128 levels and are damaged, 126 make 127 and pass.
    const std::pair<std::string, std::string> cases[] = {
        {marker(marker_id), ""},
        {" {\"extra\":[1],\"id\":\"" + marker_id + "\",\"format\":\"quorvel-folder\"}\n", ""},
        {R"({"format":"Quorvel-folder","id":")" + marker_id + "\"}", invalid},
        {R"({"format":"quorvel-folder ","id":")" + marker_id + "\"}", invalid},
        {R"({"id":")" + marker_id + "\"}", invalid},
        {with_id(json_quoted(std::string(42, 'm'))), invalid},
        {with_id(json_quoted(std::string(44, 'm'))), invalid},
        {with_id(json_quoted(std::string(42, 'm') + "+")), invalid},
        {with_id(json_quoted(std::string(42, 'm') + "/")), invalid},
        {with_id(json_quoted(std::string(42, 'm') + "=")), invalid},
        {with_id("12345"), invalid},
        {"[]", invalid},
        {"null", invalid},
        // Integers beyond 64 bits are JSON like any other number; escaped names still count.
        {R"({"n":100000000000000000000,"format":"quorvel-folder","id":")" + marker_id + "\"}", ""},
        {R"({"\u0066ormat":"quorvel-folder","id":"x","\u0069d":")" + marker_id + "\"}", ""},
        {R"({"format":"quorvel-folder","id":")" + marker_id + R"(","id":7})", invalid},
        {"", damaged},
        {"{", damaged},
        {marker(marker_id) + "x", damaged},
        // What no reader of values can hold, and nesting beyond 127 levels.
        {R"({"n":1e400,"format":"quorvel-folder","id":")" + marker_id + "\"}", damaged},
        {R"({"s":"\ud800","format":"quorvel-folder","id":")" + marker_id + "\"}", damaged},
        {R"({"n":)" + std::string(127, '[') + std::string(127, ']') +
             R"(,"format":"quorvel-folder","id":")" + marker_id + "\"}",
         damaged},
        {R"({"n":)" + std::string(126, '[') + std::string(126, ']') +
             R"(,"format":"quorvel-folder","id":")" + marker_id + "\"}",
         ""},
    };
    // Each case gets a fresh folder with the tested marker added first and a valid 'S' marker
    // second. A pass is recognized by the first marker's id, so the second is shown to be ignored.
    for (const auto &[content, text] : cases) {
        testing::drive_reset(*fake);
        const std::string folder = add_folder("Quorvel");
        add_marker(folder, content);
        add_marker(folder, marker(std::string(43, 'S'))); // a second marker is never read
        const std::string status = connect();
        if (text.empty()) {
            EXPECT_NE(status.find("\"accountId\":\"" + marker_id + "\""), std::string::npos)
                << content;
        } else {
            EXPECT_EQ(status, text) << content;
        }
    }
    testing::drive_reset(*fake);
    add_marker(add_folder("Quorvel"), marker(marker_id));
    // A 403 on the marker download turns into the download error instead of creating a new marker.
    drive_rule(*fake, R"({"kind":"download","status":403})");
    EXPECT_EQ(connect(), "error: Could not download a Google Drive sync file.");
}

// The saved writer id survives a reconnect only when the saved marker id matches the marker found.
// A different saved Drive folder id is simply replaced. When the marker id differs, here only by
// its last character, a new writer id is drawn and folder_id takes the found marker's id.
TEST_F(DriveConnectTest, WriterKeptOnlyForTheSameMarker) {
    const std::string folder = add_folder("Quorvel");
    add_marker(folder, marker(marker_id));
    const std::string writer = std::string(43, 'W');
    ASSERT_TRUE(
        drive_settings_save(app.folders, {"elsewhere_123", marker_id, writer, "old@example.com"}));
    EXPECT_EQ(connect(), status_text({folder, marker_id, writer, "user@example.com"}));
    EXPECT_EQ(saved().drive_folder_id, folder);

    std::string other_marker = marker_id;
    other_marker.back() = '8';
    ASSERT_TRUE(
        drive_settings_save(app.folders, {folder, other_marker, writer, "user@example.com"}));
    ASSERT_EQ(connect().find("error"), std::string::npos);
    EXPECT_NE(saved().writer_id, writer);
    EXPECT_EQ(saved().folder_id, marker_id);
}

TEST_F(DriveConnectTest, AccountEmail) {
    add_marker(add_folder("Quorvel"), marker(marker_id));
    const std::pair<std::string, std::string> cases[] = {
        {R"({"sub":"1"})", "Google Drive"},
        {R"({"email":null})", "Google Drive"},
        {R"({"email":""})", ""},
        {R"({"email":"J\u00f6rg@example.com"})", "J\xc3\xb6rg@example.com"},
    };
    // Each pass sets new user info on the fake and reconnects to the same folder and marker,
    // overwriting the saved email.
    for (const auto &[info, email] : cases) {
        drive_control(*fake, R"({"op":"user","info":)" + info + "}");
        ASSERT_EQ(connect().find("error"), std::string::npos) << info;
        EXPECT_EQ(saved().email, email) << info;
    }
    drive_control(*fake, R"({"op":"user","info":{"email":5}})");
    EXPECT_EQ(connect(), "error: Google Drive returned an invalid response.");
}

// When the account info call fails, the saved file stays byte for byte, and the folder and marker
// created on Drive stay in place.
TEST_F(DriveConnectTest, FailuresLeaveTheSavedConnection) {
    const std::string file = (temp.path() / "config" / "google-drive.json").string();
    auto content = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(drive_settings_save(
        app.folders, {"elsewhere_123", std::string(43, 'A'), std::string(43, 'B'), "x"}));
    const std::string before = content();

    drive_rule(*fake, R"({"kind":"userinfo","status":401})");
    EXPECT_EQ(connect(), "error: Google Drive sign-in expired. Connect again.");
    EXPECT_EQ(content(), before);
    EXPECT_NE(drive_control(*fake, R"({"op":"files"})").find("Quorvel-folder.json"),
              std::string::npos)
        << "folder and marker stay in place";

    std::ofstream(file, std::ios::binary) << "{\"drive_folder_id\":1}";
    EXPECT_EQ(connect(), "error: The saved Google Drive setting is invalid.");
    EXPECT_EQ(content(), "{\"drive_folder_id\":1}");
    // The last call is the account info request, so the saved file is read only after the Drive
    // work, and the invalid file is left unchanged.
    EXPECT_EQ(requests().back(), "GET /oauth2/v3/userinfo");

    ASSERT_TRUE(drive_disconnect(app.folders));
    ASSERT_EQ(connect().find("error"), std::string::npos);
    // After disconnect, no saved writer exists to keep, so connect draws a new one even though the
    // marker is the same.
    EXPECT_NE(saved().writer_id, std::string(43, 'B'));
}

} // namespace
} // namespace quorvel

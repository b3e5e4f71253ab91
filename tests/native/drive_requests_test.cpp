// Drive requests: the reply readers, the token check, URLs and the multipart body offline;
// listings, JSON requests, uploads and downloads against the fake Google over real TLS.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/io_error.h"
#include "google/drive_requests.h"
#include "support/child_process.h"
#include "support/fake_drive.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

using testing::drive_add;
using testing::drive_log;
using testing::drive_rule;
using testing::fake_drive_token;
using testing::json_quoted;

TEST(DriveReplyReaders, FileList) {
    // A complete file entry, spliced into lists so that entries that are valid on their own sit
    // next to broken ones.
    const std::string file = R"({"id":"abc","name":"n"})";
    // Each case pairs a reply body with whether read_file_list accepts it and, if it does, how
    // many files and which page token come back. An omitted count means zero and an omitted token
    // means absent.
    struct Case {
        std::string body;
        bool valid;
        std::size_t files = 0;
        std::optional<std::string> token = std::nullopt;
    } cases[] = {
        {"{}", true},
        {R"({"files":[]})", true},
        {R"( {"files":[)" + file + "," + file + R"(],"nextPageToken":"t"} )", true, 2, "t"},
        {R"({"nextPageToken":null})", true},
        {R"({"nextPageToken":""})", true, 0, ""},
        {R"({"other":[1,{"x":null}],"files":[]})", true},
        {R"({"files":null})", false},
        {R"({"files":{}})", false},
        {R"({"files":[1]})", false},
        {R"({"files":[],"files":[]})", false},
        {R"({"nextPageToken":"a","nextPageToken":"b"})", false},
        {R"({"nextPageToken":5})", false},
        {R"({"files":[]} x)", false},
        {R"([])", false},
        {"", false},
        // Integers beyond 64 bits anywhere; names written with escapes are the same names.
        {R"({"files":[{"id":"a","name":"n","q":100000000000000000000}],"n":-1)"
         R"(00000000000000000000})",
         true, 1},
        {R"({"\u0066iles":[{"\u0069d":"a","name":"n"}],"nextPage\u0054oken":"\u0074"})", true, 1,
         "t"},
        {R"({"files":[],"\u0066iles":[]})", false},
        {R"({"files":[{"id":"a","\u0069d":"b","name":"n"}]})", false},
        {R"({"files":[)" + file + R"(,{"id":"a"}]})", false},
        {R"({"files":[)" + file + R"(,"x"]})", false},
        {R"({"files":[)" + file + R"(,]})", false},
        // Still refused: what no reader of values can hold, and more than 127 levels.
        {R"({"files":[],"n":1e400})", false},
        {R"({"nextPageToken":"\ud800"})", false},
        {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
        {R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}", true},
    };
    // ASSERT stops at the first case whose acceptance differs, so counts and tokens are only
    // compared for replies the reader took. Depth counts the outer object too: 127 brackets inside
    // it make 128 levels and are refused, while 126 make 127 and pass.
    for (const auto &c : cases) {
        auto list = read_file_list(c.body);
        ASSERT_EQ(list.has_value(), c.valid) << c.body;
        if (list) {
            EXPECT_EQ(list->files.size(), c.files) << c.body;
            // An empty "nextPageToken" comes back as an empty string. Null and a missing key both
            // give no token.
            EXPECT_EQ(list->next_page_token, c.token) << c.body;
        }
    }
}

// A file needs "id" and "name" as strings. "size" must be a string or null, so a bare number there
// fails, although the same too-large number is ignored under an unknown key. A repeated key or
// trailing text fails.
TEST(DriveReplyReaders, DriveFileAndUserInfo) {
    struct Case {
        std::string body;
        bool valid;
    } files[] = {
        {R"({"id":"i","name":"n"})", true},
        {R"({"id":"i","name":"n","size":"12","modifiedTime":"2026-01-01T00:00:00.000Z"})", true},
        {R"({"id":"i","name":"n","size":null,"modifiedTime":null,"extra":{"a":[]}})", true},
        {R"({"id":"i","name":"n","size":12})", false},
        {R"({"id":"i"})", false},
        {R"({"name":"n"})", false},
        {R"({"id":null,"name":"n"})", false},
        {R"({"id":"i","id":"i","name":"n"})", false},
        {R"({"id":"i","name":"n","modifiedTime":"a","modifiedTime":"b"})", false},
        {R"({"id":"i","name":"n"}{})", false},
        {R"({"id":"i","name":"n","q":18446744073709551616})", true},
        {R"({"id":"i","name":"n","size":18446744073709551616})", false},
        {R"({"id":"i","name":"n","q":[1e400]})", false},
        {R"(["id","i","name","n"])", false},
    };
    for (const auto &c : files) {
        EXPECT_EQ(read_drive_file(c.body).has_value(), c.valid) << c.body;
    }
    // A null "modifiedTime" is read as absent, and "size" keeps its text form.
    auto file = read_drive_file(R"({"id":"i","name":"n","size":"7","modifiedTime":null})");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, "7");
    EXPECT_FALSE(file->modified_time);

    // The expected value is doubly optional. The outer level says whether the reply is accepted
    // and the inner one whether an email was present. So {"email":null} and {} are accepted with
    // no email, while a numeric email or a lone string is refused.
    const std::pair<std::string, std::optional<std::optional<std::string>>> users[] = {
        {R"({"email":"a@b"})", std::optional<std::string>("a@b")},
        {R"({"email":""})", std::optional<std::string>("")},
        {R"({"email":null,"sub":"1"})", std::optional<std::string>()},
        {R"({})", std::optional<std::string>()},
        {R"({"email":1})", std::nullopt},
        {R"({"email":"a","email":"a"})", std::nullopt},
        {R"("a@b")", std::nullopt},
        {R"({"sub":123456789012345678901234567890,"email":"a@b"})",
         std::optional<std::string>("a@b")},
        {R"({"email":"\u00e9@b"})", std::optional<std::string>("\xc3\xa9@b")},
        {R"({"email":"a\udc00"})", std::nullopt},
    };
    // Only accepted replies are compared, against the inner optional each case holds.
    for (const auto &[body, expected] : users) {
        auto info = read_user_info(body);
        ASSERT_EQ(info.has_value(), expected.has_value()) << body;
        if (info) {
            EXPECT_EQ(info->email, *expected) << body;
        }
    }
}

TEST(DriveRequests, AccessTokenCheck) {
    const std::string bad = "Google sign-in token is invalid. Connect Google Drive again.";
    // Trimming drops ASCII whitespace and also Unicode spaces at both ends. Non-ASCII letters
    // inside are kept, and exactly 4096 bytes still pass.
    const std::pair<std::string, std::string> accepted[] = {
        {"abc", "abc"},
        {" \t\r\nabc\n ", "abc"},
        {"\xe2\x80\x83"
         "abc"
         "\xc2\xa0",
         "abc"}, // em space, no-break space
        {std::string(4096, 't'), std::string(4096, 't')},
        {"t\xc3\xa9"
         "t",
         "t\xc3\xa9"
         "t"},
    };
    for (const auto &[token, trimmed] : accepted) {
        auto checked = access_token_check(token);
        ASSERT_TRUE(checked) << token;
        EXPECT_EQ(*checked, trimmed);
    }
    // Each of these gives the same message: empty or all-whitespace tokens, one byte over 4096,
    // and any space, tab, control byte or DEL left inside after trimming.
    const std::string refused[] = {"",
                                   " \n\t ",
                                   std::string(4097, 't'),
                                   "a b",
                                   "a\tb",
                                   "a\x01"
                                   "b",
                                   "a\x7f"
                                   "b"};
    for (const auto &token : refused) {
        EXPECT_EQ(access_token_check(token).error(), bad) << token;
    }
}

TEST(DriveRequests, ListingUrlAndUploadBody) {
    // The query is form-encoded, with spaces as '+' and quotes and '=' escaped. "spaces" and
    // "pageSize" are fixed, and "fields" asks only for the page token and the four file properties
    // read above.
    EXPECT_EQ(*drive_files_list_url("https://g.test", "name = 'Quorvel' and x", std::nullopt),
              "https://g.test/drive/v3/files?q=name+%3D+%27Quorvel%27+and+x&spaces=drive&"
              "pageSize=100&fields=nextPageToken%2Cfiles%28id%2Cname%2Csize%2CmodifiedTime%29");
    // An empty page token is still sent as an empty pageToken parameter, while nullopt leaves the
    // parameter out. A '/' inside a token is percent-encoded.
    EXPECT_TRUE(
        drive_files_list_url("https://g.test", "q", std::string())->ends_with("%29&pageToken="));
    EXPECT_TRUE(drive_files_list_url("https://g.test", "q", std::string("a/b"))
                    ->ends_with("&pageToken=a%2Fb"));
    // An empty origin yields an error rather than a relative URL.
    EXPECT_EQ(drive_files_list_url("", "q", std::nullopt).error(),
              "Could not prepare Google Drive.");

    // The metadata part is always labelled JSON with charset UTF-8, the content part carries the
    // given type, and the closing delimiter adds "--" after the boundary. With empty content, the
    // header CRLF, the blank-line CRLF and the CRLF before the delimiter give the run of three
    // below.
    EXPECT_EQ(
        drive_upload_body("quorvel-B", R"({"name":"n","parents":["p"]})", "application/json", "{}"),
        "--quorvel-B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
        "{\"name\":\"n\",\"parents\":[\"p\"]}\r\n--quorvel-B\r\n"
        "Content-Type: application/json\r\n\r\n{}\r\n--quorvel-B--\r\n");
    EXPECT_EQ(drive_upload_body("b", "{}", "t", ""),
              "--b\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{}\r\n--b\r\n"
              "Content-Type: t\r\n\r\n\r\n--b--\r\n");
}

// What `work` gave when run in a child process, and how far the child's peak resident size
// rose meanwhile (the child's peak starts where this process stands at the fork).
struct ChildRun {
    // These defaults stand for failure. run_in_child returns them untouched whenever the pipe,
    // fork, child exit or reply format goes wrong, so a test sees "<child failed>" and -1.
    std::string text = "<child failed>";
    long peak_rise_kib = -1;
};

// The child sends its ru_maxrss rise (a high-water mark, in KiB on Linux), a newline and the text
// through a pipe. The parent reads to EOF, reaps the child and splits at the first newline. For
// example, "2048\nok" gives text "ok" and a rise of 2048.
ChildRun run_in_child(const std::function<std::string()> &work) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    // This is taken before fork, since in the child getpid would return the child's own id.
    const pid_t test = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        testing::end_with_parent(test);
        close(fds[0]);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const std::string text = work();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const std::string out = std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + text;
        // _exit skips the exit handlers and the stdio buffers copied from the parent, so the child
        // neither reruns test-framework teardown nor writes buffered output twice. The exit code
        // says whether the whole reply was written.
        _exit(quorvel::write_all(fds[1], out) == 0 ? 0 : 1);
    }
    // The parent must drop its own write end, or read would block forever even after the child
    // exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // If fork failed, nothing holds the write end any more, so this loop ends at once and the pid
    // < 0 check returns the defaults.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Failure also covers a child that exited nonzero or was killed by a signal, and a reply with
    // no newline, all checked before std::stol runs.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || out.find('\n') == std::string::npos) {
        return {};
    }
    return {out.substr(out.find('\n') + 1), std::stol(out.substr(0, out.find('\n')))};
}

// One fake Google server serves the whole suite, started once and stopped after the last test.
// Each test clears its state, builds a fresh client with a 30-second deadline and creates a
// "Quorvel" folder, whose id the helpers below list, upload into and download against.
struct DriveRequestsNet : ::testing::Test {
    static inline std::unique_ptr<testing::FakeGoogle> fake;
    TempFolder temp;
    DriveClient client;
    std::string folder;

    static void SetUpTestSuite() { fake = testing::fake_google_start(); }
    static void TearDownTestSuite() { fake.reset(); }

    void SetUp() override {
        testing::drive_reset(*fake);
        client = make_client(std::chrono::seconds(30));
        folder = drive_add(*fake, R"({"name":"Quorvel","folder":true})");
    }
    // Builds the app handle against the fake, with files under this test's temp folder, then
    // builds the HTTP client from its https and google settings. The deadline lets a test shorten
    // the wait.
    DriveClient make_client(std::chrono::milliseconds deadline) {
        const AppHandle app = testing::drive_app(*fake, temp.path(), deadline);
        auto made = drive_http_client(app.https, app.google);
        EXPECT_TRUE(made);
        return *made;
    }
    // Adds files f<from> through f<to - 1> to the folder in one control request, as a JSON array
    // with commas only between entries.
    void add_files(std::size_t from, std::size_t to) {
        std::string files;
        for (std::size_t i = from; i < to; ++i) {
            files += std::string(i > from ? "," : "") + R"({"name":"f)" + std::to_string(i) +
                     R"(","parents":[)" + json_quoted(folder) + "]}";
        }
        testing::drive_control(*fake, R"({"op":"add","files":[)" + files + "]}");
    }
    std::expected<std::vector<DriveFile>, std::string> list() {
        return drive_list_files(client, fake_drive_token, drive_folder_query(folder));
    }
    std::expected<DriveFile, std::string> upload(std::string_view content = "{}") {
        return drive_upload_file(client, fake_drive_token, folder, "n.json", "application/json",
                                 content);
    }
    std::expected<std::string, std::string> download(const std::string &id) {
        return drive_download_file(client, fake_drive_token, id);
    }
    // Calls the generic JSON request directly on the userinfo path and reduces the result to "ok"
    // or the error text, so cases can compare strings.
    std::string user_info_text() {
        auto info =
            drive_json_request<UserInfo>(client, "GET", fake->origin + "/oauth2/v3/userinfo",
                                         fake_drive_token, std::nullopt, read_user_info);
        return info ? "ok" : info.error();
    }
};

// With pageSize 100, 256 files arrive as pages of 100, 100 and 56, which makes three requests with
// order kept across pages. The fake hands back "100" as the token for the second page.
TEST_F(DriveRequestsNet, ListingPagesAndTheLimit) {
    add_files(0, 256);
    auto files = list();
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 256u);
    for (std::size_t i = 0; i < files->size(); ++i) {
        ASSERT_EQ((*files)[i].name, "f" + std::to_string(i));
    }
    auto log = drive_log(*fake);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].query.find("pageToken"), std::string::npos);
    EXPECT_NE(log[1].query.find("&pageToken=100"), std::string::npos);
    EXPECT_EQ(log[0].authorization, "Bearer " + fake_drive_token);
    // A listing is a GET with no body, so no content type is sent.
    EXPECT_EQ(log[0].content_type, "");

    // 256 is the largest count accepted. One more file makes the whole listing fail rather than
    // return a partial list.
    add_files(256, 257);
    EXPECT_EQ(list().error(), "The Drive folder contains too many Quorvel sync files.");
}

// A single page already holding 257 entries fails at once. Its token "more" is never followed, so
// only one request is logged.
TEST_F(DriveRequestsNet, TooManyOnAnEarlierPage) {
    drive_rule(
        *fake, R"({"kind":"list","body":{"files":[)" + [] {
            std::string many;
            for (int i = 0; i < 257; ++i) {
                many += std::string(i ? "," : "") + R"({"id":"x","name":"y"})";
            }
            return many;
        }() + R"(],"nextPageToken":"more"}})");
    EXPECT_EQ(list().error(), "The Drive folder contains too many Quorvel sync files.");
    EXPECT_EQ(drive_log(*fake).size(), 1u);
}

TEST_F(DriveRequestsNet, PageTokenSemantics) {
    // No files but a token, then an empty token, then a null token: three requests.
    drive_rule(*fake, R"({"kind":"list","body":{"nextPageToken":"p2"}})");
    drive_rule(*fake,
               R"({"kind":"list","body":{"files":[{"id":"a1","name":"a"}],"nextPageToken":""}})");
    drive_rule(*fake,
               R"({"kind":"list","body":{"files":[{"id":"b1","name":"b"}],"nextPageToken":null}})");
    // Only a null token ends the listing. An empty string still counts as a token and is sent back
    // as an empty pageToken, so the page after it is fetched. The first page, with no "files" key,
    // adds nothing.
    auto files = list();
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].id, "a1");
    EXPECT_EQ((*files)[1].id, "b1");
    auto log = drive_log(*fake);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_TRUE(log[1].query.ends_with("&pageToken=p2"));
    EXPECT_TRUE(log[2].query.ends_with("&pageToken=")) << log[2].query;
}

// Other clients write large whole numbers without an exponent, as JSON.stringify(1e20) does.
TEST_F(DriveRequestsNet, RepliesWithIntegersBeyond64Bits) {
    drive_rule(*fake, R"({"kind":"list","body":{"files":[{"id":"a1","name":"a",)"
                      R"("quotaBytesUsed":100000000000000000000}]}})");
    // The unknown "quotaBytesUsed" key holds an integer too large for 64 bits, written without an
    // exponent. Listing and user info still succeed, as the reader cases above expect.
    auto files = list();
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].id, "a1");
    drive_rule(*fake, R"({"kind":"userinfo","body":{"sub":100000000000000000000,"email":"a@b"}})");
    EXPECT_EQ(user_info_text(), "ok");
}

// Each case sets one rule on the fake and checks the listing's outcome. The bound is 2 MiB
// (2097152 bytes): exactly that passes, one byte more fails, and for listings this check wins over
// a 401 or 404 status. Other statuses are reported with code and reason phrase, and an unknown
// code gets a placeholder phrase.
TEST_F(DriveRequestsNet, JsonReplyLimitAndStatuses) {
    const std::string oversized = "Google Drive returned an oversized response.";
    struct Case {
        std::string rule;
        std::string text; // "" = success
    } cases[] = {
        {R"({"kind":"list","oversize":2097152})", ""},
        {R"({"kind":"list","oversize":2097153})", oversized},
        {R"({"kind":"list","status":401,"oversize":2097153})", oversized},
        {R"({"kind":"list","status":404,"oversize":2097153})", oversized},
        {R"({"kind":"list","status":401})", "Google Drive sign-in expired. Connect again."},
        {R"({"kind":"list","status":403})", "Google Drive request failed (403 Forbidden)."},
        {R"({"kind":"list","status":302})", "Google Drive request failed (302 Found)."},
        {R"({"kind":"list","status":599})",
         "Google Drive request failed (599 <unknown status code>)."},
        {R"({"kind":"list","body":"{\"files\":[{\"id\":\"a\"}]}"})",
         "Google Drive returned an invalid response."},
        {R"({"kind":"list","body":"{} {}"})", "Google Drive returned an invalid response."},
        {R"({"kind":"list","truncate":true})", "Google Drive returned an incomplete response."},
    };
    for (const auto &c : cases) {
        drive_rule(*fake, c.rule);
        auto files = list();
        EXPECT_EQ(files ? "" : files.error(), c.text) << c.rule;
    }
    // The fake answers this query, which is not the folder query, with 400, and that surfaces as a
    // plain request failure.
    EXPECT_EQ(drive_list_files(client, fake_drive_token, "name contains 'Quorvel'").error(),
              "Google Drive request failed (400 Bad Request).");
    // The user info request goes through the same status handling and wording as the listing.
    drive_rule(*fake, R"({"kind":"userinfo","status":403})");
    EXPECT_EQ(user_info_text(), "Google Drive request failed (403 Forbidden).");
}

// Malformed tokens are refused by all three requests before anything reaches the server, as the
// empty log shows. A padded valid token is trimmed before it goes into the Authorization header. A
// well-formed token the server rejects comes back as the sign-in-expired message from its 401.
TEST_F(DriveRequestsNet, TokenCheckedBeforeSending) {
    const std::string bad = "Google sign-in token is invalid. Connect Google Drive again.";
    EXPECT_EQ(drive_list_files(client, " \n", "q").error(), bad);
    EXPECT_EQ(drive_upload_file(client, "a b", folder, "n", "t", "").error(), bad);
    EXPECT_EQ(drive_download_file(client, std::string(4097, 'x'), folder).error(), bad);
    EXPECT_TRUE(drive_log(*fake).empty());

    auto files =
        drive_list_files(client, "\t" + fake_drive_token + "\r\n", drive_folder_query(folder));
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(drive_log(*fake).at(0).authorization, "Bearer " + fake_drive_token);
    EXPECT_EQ(drive_list_files(client, "unknown-token", "q").error(),
              "Google Drive sign-in expired. Connect again.");
}

TEST_F(DriveRequestsNet, UploadSendsTheMultipartBody) {
    auto file = upload("{\"a\":1}");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->name, "n.json");
    EXPECT_EQ(testing::drive_content(*fake, file->id), "{\"a\":1}");
    auto log = drive_log(*fake);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/upload/drive/v3/files");
    // The upload is one multipart POST to the upload path. The reply is asked for the same four
    // file fields a listing asks for.
    EXPECT_EQ(log[0].query, "?uploadType=multipart&fields=id%2Cname%2Csize%2CmodifiedTime");
    const std::string lead = "multipart/related; boundary=quorvel-";
    ASSERT_TRUE(log[0].content_type.starts_with(lead));
    // lead ends in "quorvel-", 8 characters, so the boundary is taken from that prefix onward.
    // That makes it "quorvel-" plus 22 characters, 30 in all, and the logged body must equal
    // drive_upload_body built from it with metadata naming the file and its parent folder.
    const std::string boundary = log[0].content_type.substr(lead.size() - 8);
    EXPECT_EQ(boundary.size(), 8u + 22u);
    EXPECT_EQ(log[0].body,
              drive_upload_body(boundary,
                                R"({"name":"n.json","parents":[)" + json_quoted(folder) + "]}",
                                "application/json", "{\"a\":1}"));
    // A fresh boundary for every upload.
    ASSERT_TRUE(upload(""));
    EXPECT_NE(drive_log(*fake).at(1).content_type, log[0].content_type);
}

TEST_F(DriveRequestsNet, UploadChecksAndFailures) {
    const std::string limit = "Business data exceeds the Google Drive sync limit.";
    // All of the refusals below share the limit message and happen before sending. They are
    // content one byte over 40 MiB (41943040 bytes), a 241-character name, and folder ids of 9 or
    // 201 characters or with a dot. A 240-character name with exactly 40 MiB of content still
    // uploads.
    const std::string at_limit(41'943'040, 'x');
    EXPECT_EQ(drive_upload_file(client, fake_drive_token, folder, "n", "t", at_limit + "x").error(),
              limit);
    EXPECT_EQ(
        drive_upload_file(client, fake_drive_token, folder, std::string(241, 'n'), "t", "").error(),
        limit);
    for (const std::string &id :
         {std::string(9, 'd'), std::string(201, 'd'), std::string("abc.defghij")}) {
        EXPECT_EQ(drive_upload_file(client, fake_drive_token, id, "n", "t", "").error(), limit);
    }
    EXPECT_TRUE(drive_log(*fake).empty());
    auto big =
        drive_upload_file(client, fake_drive_token, folder, std::string(240, 'n'), "t", at_limit);
    ASSERT_TRUE(big) << big.error();

    // Unlike listings, a failing status wins over an oversized body here: a 403 with an oversized
    // reply still reports 403, while an oversized 200 reply counts as invalid. A reply missing
    // "id" or cut short is invalid too.
    struct Case {
        std::string rule;
        std::string text;
    } cases[] = {
        {R"({"kind":"upload","status":401})", "Google Drive sign-in expired. Connect again."},
        {R"({"kind":"upload","status":403})", "Google Drive upload failed (403 Forbidden)."},
        {R"({"kind":"upload","status":302})", "Google Drive upload failed (302 Found)."},
        {R"({"kind":"upload","status":599})",
         "Google Drive upload failed (599 <unknown status code>)."},
        {R"({"kind":"upload","body":{"name":"n"}})",
         "Google Drive returned an invalid upload response."},
        {R"({"kind":"upload","truncate":true})",
         "Google Drive returned an invalid upload response."},
        // A created file's reply is read up to the bound of every JSON reply.
        {R"({"kind":"upload","oversize":2097152})", ""},
        {R"({"kind":"upload","oversize":2097153})",
         "Google Drive returned an invalid upload response."},
        {R"({"kind":"upload","status":403,"oversize":2097153})",
         "Google Drive upload failed (403 Forbidden)."},
    };
    for (const auto &c : cases) {
        drive_rule(*fake, c.rule);
        auto file = upload();
        EXPECT_EQ(file ? "" : file.error(), c.text) << c.rule;
    }
}

// The aim is that an error reply of 300 million bytes is not held in memory. Each attempt runs in
// its own child so its peak is measured from the fork. The huge run's rise is compared with the
// empty run's, so start-up costs cancel out.
TEST_F(DriveRequestsNet, HugeErrorReplyToAnUploadIsNotKept) {
    // Measured against an empty error reply, whose child needs the same start-up (TLS, roots).
    auto failed_upload = [&] {
        auto file = upload();
        return file ? std::string("uploaded") : file.error();
    };
    drive_rule(*fake, R"({"kind":"upload","status":500})");
    const ChildRun empty = run_in_child(failed_upload);
    drive_rule(*fake, R"({"kind":"upload","status":500,"oversize":300000000})");
    const ChildRun huge = run_in_child(failed_upload);
    const std::string text = "Google Drive upload failed (500 Internal Server Error).";
    EXPECT_EQ(empty.text, text);
    EXPECT_EQ(huge.text, text);
    // A negative rise here would be the failure default, which would make the difference below
    // meaningless.
    ASSERT_GE(empty.peak_rise_kib, 0);
    // About 2 MiB more (over 8 under the sanitizers, which hold freed blocks back); the whole
    // reply would be hundreds.
    EXPECT_LT(huge.peak_rise_kib - empty.peak_rise_kib, 16 * 1024) << "KiB more at the peak";
}

// Downloads allow exactly 40 MiB (41943040 bytes). A malformed file id is refused before sending,
// so the log still holds only the two earlier downloads.
TEST_F(DriveRequestsNet, DownloadLimitsAndFailures) {
    const std::string limit = "A Google Drive sync file exceeds the 40 MB limit.";
    const std::string exact =
        drive_add(*fake, R"({"name":"big","content":")" + std::string(41'943'040, 'c') + "\"}");
    auto bytes = download(exact);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->size(), 41'943'040u);
    const std::string small = drive_add(*fake, R"({"name":"small","content":"hello"})");
    EXPECT_EQ(*download(small), "hello");

    EXPECT_EQ(download("abcdefghi").error(), "Google Drive returned an invalid file reference.");
    EXPECT_EQ(drive_log(*fake).size(), 2u) << "nothing sent for a bad id";

    struct Case {
        std::string rule;
        std::string text;
    } cases[] = {
        {R"({"kind":"download","declareLength":41943041})", limit},
        {R"({"kind":"download","chunked":true,"oversize":41943041})", limit},
        {R"({"kind":"download","chunked":true,"oversize":41943040})", ""},
        {R"({"kind":"download","status":401})", "Google Drive sign-in expired. Connect again."},
        {R"({"kind":"download","status":403})", "Could not download a Google Drive sync file."},
        {R"({"kind":"download","status":302})", "Could not download a Google Drive sync file."},
        {R"({"kind":"download","truncate":true})",
         "Google Drive returned an incomplete sync file."},
    };
    for (const auto &c : cases) {
        drive_rule(*fake, c.rule);
        auto got = download(small);
        EXPECT_EQ(got ? "" : got.error(), c.text) << c.rule;
    }
    EXPECT_EQ(download("missing_file_id").error(), "Could not download a Google Drive sync file.");
}

TEST_F(DriveRequestsNet, DeadlineAndUnreachableServer) {
    // Wide margins: the handshake and head must beat the deadline even on a loaded machine
    // under the sanitizers, and the stalls must outlast it.
    client = make_client(std::chrono::milliseconds(3000));
    const std::string small = drive_add(*fake, R"({"name":"small","content":"hello"})");
    struct Case {
        std::string rule;
        std::function<std::string()> run;
        std::string text;
    } cases[] = {
        {R"({"kind":"list","headDelayMs":6000})", [&] { return list().error(); },
         "Could not reach Google Drive. Check the internet connection."},
        {R"({"kind":"list","bodyDelayMs":6000})", [&] { return list().error(); },
         "Google Drive returned an incomplete response."},
        {R"({"kind":"upload","headDelayMs":6000})", [&] { return upload().error(); },
         "Could not upload the Quorvel sync file."},
        {R"({"kind":"upload","bodyDelayMs":6000})", [&] { return upload().error(); },
         "Google Drive returned an invalid upload response."},
        {R"({"kind":"download","headDelayMs":6000})", [&] { return download(small).error(); },
         "Could not download a Google Drive sync file."},
        {R"({"kind":"download","bodyDelayMs":6000})", [&] { return download(small).error(); },
         "Google Drive returned an incomplete sync file."},
    };
    for (const auto &c : cases) {
        drive_rule(*fake, c.rule);
        EXPECT_EQ(c.run(), c.text) << c.rule;
    }

    // Nothing listens: a port that was just free.
    auto app = testing::drive_app(*fake, temp.path());
    app.google.api_origin = "https://127.0.0.1:9";
    client = *drive_http_client(app.https, app.google);
    EXPECT_EQ(list().error(), "Could not reach Google Drive. Check the internet connection.");
    EXPECT_EQ(upload().error(), "Could not upload the Quorvel sync file.");
    EXPECT_EQ(download(small).error(), "Could not download a Google Drive sync file.");

    // A CA file that does not exist makes creating the client fail, before any request is
    // attempted.
    app.google.extra_ca_file = (temp.path() / "missing.pem").string();
    EXPECT_EQ(drive_http_client(app.https, app.google).error(),
              "Could not start the secure Google Drive connection.");
}

} // namespace
} // namespace quorvel

// The local backup store, called the way the panel calls it: through the dispatcher, on a
// temporary data folder and a clock the test sets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <simdjson.h>

#include "backup/local_backup.h"
#include "commands/dispatcher.h"
#include "common/json.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Largest body in bytes that is accepted, 40 × 1,048,576, so it matches the "40 MB" message.
// Reading, listing and writing all refuse one byte more.
constexpr std::uint64_t limit = 41'943'040;
// 2026-12-12T15:00:00.000Z
constexpr std::int64_t now_ms = 1'797'087'600'000;




// The envelope has format, schema 1, createdAt and data. `data` is pasted in raw, so callers can
// pass text that is not valid JSON to build broken envelopes.
std::string envelope(std::string_view data = "{}") {
    return R"({"format":"quorvel-local-backup","schema":1,"createdAt":"2026-12-12T15:00:00.000Z","data":)" +
           std::string(data) + "}";
}

// An envelope padded with trailing white space to exactly `size` bytes.
std::string envelope_of_size(std::size_t size) {
    std::string text = envelope(R"({"db":{"n":1}})");
    // Padding with spaces keeps the text a valid envelope, because white space after the root
    // value is accepted. Sizes below the base text would cut it; only sizes near `limit` are used.
    text.resize(size, ' ');
    return text;
}

// With a 13-digit time and 16 hex digits the name passes the name test. Shorter times do not:
// backup_name(1, "00000000000000aa") has a one-digit time, so tests use such names for entries
// that must never count as backups.
std::string backup_name(std::uint64_t created_at, std::string_view hex = "0123456789abcdef") {
    return "Quorvel-backup-" + std::to_string(created_at) + "-" + std::string(hex) + ".json";
}

// `answered` records whether the reply callback ran at all; `ok` and `body` are copied from that
// reply.
struct Reply {
    bool answered = false;
    bool ok = false;
    std::string body;
};

// One listed entry as the page receives it.
struct Listed {
    std::string name;
    std::uint64_t created_at;
    std::uint64_t size;
    // Defaulted equality compares name, createdAt and size, so a test can match a whole entry in
    // one step.
    bool operator==(const Listed &) const = default;
    // Lets gtest print an entry readably when a comparison fails.
    friend void PrintTo(const Listed &l, std::ostream *os) {
        *os << "{" << l.name << ", " << l.created_at << ", " << l.size << "}";
    }
};

// Owns a temporary folder and a Framework wired so each command runs to completion on the calling
// thread. The data folder lies under the temporary folder, and the clock is read from the `clock`
// field.
struct Harness {
    TempFolder temp;
    Framework framework;
    std::chrono::system_clock::time_point clock =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms));

    Harness() {
        // Both hooks run tasks inline, so the reply is already in when invoke_handler returns;
        // call() depends on this to check `answered` straight away.
        framework.pool.spawn = [](std::function<void()> task) { task(); };
        framework.pool.to_main = [](std::function<void()> task) { task(); };
        // Points the data folder at temp/data without creating it; the first test shows the store
        // creates the backup folder beneath it. Tests may replace this lambda to simulate a
        // missing or blocked folder.
        framework.app.folders.data_dir = [this]() -> std::optional<fs::path> {
            return temp.path() / "data";
        };
        // The clock is read on each call, so set_clock_ms or assigning `clock` changes the time
        // seen by later writes.
        framework.app.now = [this] { return clock; };
    }

    // The folder the store keeps its backups in; put() and files_on_disk() work on it directly.
    fs::path folder() const { return temp.path() / "data" / "automatic-backups"; }

    // The callback fails the test if it is called a second time. invoke_handler must return true
    // for a known command name, and the reply must already be set when it returns.
    Reply call(const std::string &name, const std::string &args) {
        Reply reply;
        CommandCall call{name, args, WindowHandle{}, [&](CommandReply r) {
                             EXPECT_FALSE(reply.answered) << "answered twice";
                             reply = {true, r.ok, std::move(r.body)};
                         }};
        EXPECT_TRUE(invoke_handler(framework, call));
        EXPECT_TRUE(reply.answered);
        return reply;
    }

    Reply write(std::string_view body, std::uint64_t retention = 14) {
        // The body goes in as a JSON string, so any text, even invalid JSON, reaches the command
        // unchanged.
        return call("local_backup_write", R"({"body":)" + json_string(body).text +
                                              ",\"retention\":" + std::to_string(retention) + "}");
    }
    Reply read(std::string_view name) {
        return call("local_backup_read", R"({"name":)" + json_string(name).text + "}");
    }
    Reply list() { return call("local_backup_list", "{}"); }

    // The listing, or a test failure.
    std::vector<Listed> listed() {
        const Reply reply = list();
        EXPECT_TRUE(reply.ok) << reply.body;
        return parse_list(reply.body);
    }

    // Checks that each object has exactly the keys name, createdAt and size, in that order. If the
    // reply is not an array, it records a failure and returns an empty list.
    static std::vector<Listed> parse_list(const std::string &json) {
        std::vector<Listed> out;
        simdjson::dom::parser parser;
        simdjson::dom::array array;
        if (parser.parse(json).get_array().get(array) != simdjson::SUCCESS) {
            ADD_FAILURE() << "not a JSON array: " << json;
            return out;
        }
        for (auto item : array) {
            // Key order is part of the answer.
            std::vector<std::string_view> keys;
            for (auto field : item.get_object()) {
                keys.push_back(field.key);
            }
            EXPECT_THAT(keys, ::testing::ElementsAre("name", "createdAt", "size"));
            // value() throws if a field has the wrong type, which also fails the test.
            out.push_back({std::string(item["name"].get_string().value()),
                           item["createdAt"].get_uint64().value(),
                           item["size"].get_uint64().value()});
        }
        return out;
    }

    static Listed parse_entry(const std::string &json) {
        // Wrapping one object in brackets lets a write's reply go through the same key and type
        // checks as a listing. If parsing fails, it answers a default entry.
        auto list = parse_list("[" + json + "]");
        return list.empty() ? Listed{} : list.front();
    }

    std::vector<std::string> files_on_disk() const {
        std::vector<std::string> names;
        // Lists every entry, including non-backups and temporary files, so tests can count what a
        // command left behind. directory_iterator throws if the folder does not exist.
        for (const auto &item : fs::directory_iterator(folder())) {
            names.push_back(item.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Bypasses the store: creates the folder if needed and writes the bytes as a file.
    void put(const std::string &name, std::string_view bytes) {
        fs::create_directories(folder());
        write_file(folder() / name, bytes);
    }

    void set_clock_ms(std::int64_t ms) {
        clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    }
};

// Read replies carry the file text as a JSON string; this decodes it. On a non-string it records a
// failure and returns empty text.
std::string unquote(const std::string &json) {
    simdjson::dom::parser parser;
    std::string_view text;
    if (parser.parse(json).get_string().get(text) != simdjson::SUCCESS) {
        ADD_FAILURE() << "not a JSON string: " << json.substr(0, 80);
    }
    return std::string(text);
}

// Listing is enough to create the backup folder; an empty folder answers the literal "[]".
TEST(LocalBackupFolder, FirstListCreatesTheFolderAndAnswersEmpty) {
    Harness h;
    const Reply reply = h.list();
    ASSERT_TRUE(reply.ok) << reply.body;
    EXPECT_EQ(reply.body, "[]");
    EXPECT_TRUE(fs::is_directory(h.folder()));
}

TEST(LocalBackupFolder, UnknownOrUncreatableDataFolderFailsEveryCommand) {
    Harness h;
    // No data folder at all: list, read and write all fail with the same message.
    h.framework.app.folders.data_dir = [] { return std::optional<fs::path>(); };
    const std::string name = backup_name(now_ms);
    for (const Reply &reply : {h.list(), h.read(name), h.write(envelope())}) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, "Could not locate the local app-data folder.");
    }

    // A file where the data folder should be.
    write_file(h.temp.path() / "blocked", "x");
    // A regular file stands where the data folder should be, so creating the backup folder beneath
    // it fails.
    h.framework.app.folders.data_dir = [&] {
        return std::optional<fs::path>(h.temp.path() / "blocked");
    };
    for (const Reply &reply : {h.list(), h.read(name), h.write(envelope())}) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, "Could not create the local backup folder.");
    }
    // The envelope is judged before the folder is looked for.
    EXPECT_EQ(h.write("[").body, "Backup data is invalid JSON.");
}

// A valid name has the exact-case prefix, 13 decimal digits, a dash, 16 hex digits in either case
// and a lower-case ".json", with nothing before or after.
TEST(LocalBackupNames, NameTestDecidesListingAndReading) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"Quorvel-backup-1797087600000-0123456789abcdef.json", true},
        {"Quorvel-backup-1797087600000-0123456789ABCDEF.json", true},
        {"Quorvel-backup-0000000000000-ffffffffffffffff.json", true},
        {"Quorvel-backup-179708760000-0123456789abcdef.json", false},   // 12 digits
        {"Quorvel-backup-17970876000000-0123456789abcdef.json", false}, // 14 digits
        {"Quorvel-backup-1797087600000-0123456789abcde.json", false},   // 15 hex
        {"Quorvel-backup-1797087600000-0123456789abcdef0.json", false}, // 17 hex
        {"Quorvel-backup-1797087600000-0123456789abcdeg.json", false},  // not hex
        {"Quorvel-backup-1797087600000-0123456789abcdef.JSON", false},
        {"quorvel-backup-1797087600000-0123456789abcdef.json", false},
        {"Other-backup-1797087600000-0123456789abcdef.json", false},
        {"Quorvel-backup-1797087600000_0123456789abcdef.json", false},
        {"Quorvel-backup-179708760000a-0123456789abcdef.json", false},
        {".Quorvel-backup-1797087600000-0123456789abcdef.json.tmp", false}, // a write's temp file
        {"Quorvel-backup-1797087600000-0123456789abcdef.json ", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh harness, so the listing sees only that one file.
        Harness h;
        // The name test is checked directly and then through the list and read commands, which
        // must agree with it.
        EXPECT_EQ(local_backup_name_valid(c.name), c.valid);
        h.put(c.name, envelope());
        const auto listed = h.listed();
        const Reply read = h.read(c.name);
        if (c.valid) {
            ASSERT_EQ(listed.size(), 1u);
            EXPECT_EQ(listed[0],
                      (Listed{c.name, std::stoull(c.name.substr(15, 13)), envelope().size()}));
            ASSERT_TRUE(read.ok) << read.body;
            EXPECT_EQ(unquote(read.body), envelope());
        } else {
            EXPECT_TRUE(listed.empty());
            EXPECT_FALSE(read.ok);
            EXPECT_EQ(read.body, "Invalid local backup name.");
        }
    }
    // Explicit length 50 keeps the NUL inside the view: 15 prefix + 13 digits + dash gives 29,
    // plus 15 hex digits gives 44. The NUL then sits where the 16th hex digit belongs, so the name
    // must be rejected.
    EXPECT_FALSE(local_backup_name_valid(
        std::string_view("Quorvel-backup-1797087600000-0123456789abcde\0.json", 50)));
}

// Only plain regular files count. Directories, FIFOs and symlinks are refused, even a symlink to a
// valid backup, a dangling one or one to a directory. Listing skips them and read names the
// reason.
TEST(LocalBackupEntries, OnlyRegularFilesAreBackups) {
    Harness h;
    const std::string file = backup_name(now_ms, "000000000000000f");
    h.put(file, envelope());
    const std::string dir = backup_name(now_ms, "0000000000000001");
    fs::create_directories(h.folder() / dir);
    const std::string link = backup_name(now_ms, "0000000000000002");
    fs::create_symlink(h.folder() / file, h.folder() / link);
    const std::string dangling = backup_name(now_ms, "0000000000000003");
    fs::create_symlink(h.temp.path() / "missing", h.folder() / dangling);
    const std::string dir_link = backup_name(now_ms, "0000000000000004");
    fs::create_directory_symlink(h.folder() / dir, h.folder() / dir_link);
    const std::string fifo = backup_name(now_ms, "0000000000000005");
    ASSERT_EQ(::mkfifo((h.folder() / fifo).c_str(), 0600), 0);

    const auto listed = h.listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, file);

    for (const auto &name : {dir, link, dangling, dir_link, fifo}) {
        SCOPED_TRACE(name);
        const Reply read = h.read(name);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.body, "Local backup is not a regular file.");
    }
    // A well-formed name with no file behind it gets a different message from an entry that is not
    // a regular file.
    const Reply missing = h.read(backup_name(now_ms, "00000000000000ff"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.body, "Local backup was not found.");
}

TEST(LocalBackupEntries, SizeLimitAppliesToListingAndReading) {
    Harness h;
    const std::string at_limit = backup_name(now_ms, "0000000000000001");
    const std::string over_limit = backup_name(now_ms, "0000000000000002");
    const std::string sparse_over = backup_name(now_ms, "0000000000000003");
    h.put(at_limit, envelope_of_size(limit));
    h.put(over_limit, envelope_of_size(limit + 1));
    // A huge sparse file: judged by its size alone, never read.
    {
        const int fd = ::open((h.folder() / sparse_over).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // 4LL keeps the shift in 64 bits; as an int, 4 << 30 overflows. The file reports 4 GiB
        // while holding no data.
        ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
        ::close(fd);
    }
    const auto listed = h.listed();
    ASSERT_EQ(listed.size(), 1u);
    // Only the file of exactly `limit` bytes is listed, with its creation time taken from the
    // name.
    EXPECT_EQ(listed[0], (Listed{at_limit, static_cast<std::uint64_t>(now_ms), limit}));

    const Reply read = h.read(at_limit);
    ASSERT_TRUE(read.ok) << read.body.substr(0, 100);
    // The whole padded text comes back, trailing spaces included.
    EXPECT_EQ(unquote(read.body).size(), limit);
    for (const auto &name : {over_limit, sparse_over}) {
        const Reply refused = h.read(name);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.body, "Backup exceeds the 40 MB limit.");
    }
}

TEST(LocalBackupRead, AnswersTheFileTextOrWhyItIsNoBackup) {
    struct Case {
        std::string content;
        std::string error; // empty: answered as text
    };
    const std::vector<Case> cases = {
        {envelope(R"({"db":{"note":"quote \" backslash \\ tab \t é 😀"}})"), ""},
        {envelope() + "\n", ""},
        {"", "Backup data is invalid JSON."},
        {envelope() + "x", "Backup data is invalid JSON."},
        {envelope("{\"s\":\"\xff\"}"), "Backup data is invalid JSON."},
        {R"({"format":"quorvel-local-backup","schema":"1","createdAt":"x","data":{}})",
         "Backup data has an unsupported format."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        Harness h;
        const std::string name = backup_name(now_ms);
        h.put(name, c.content);
        const Reply reply = h.read(name);
        if (c.error.empty()) {
            ASSERT_TRUE(reply.ok) << reply.body;
            EXPECT_EQ(unquote(reply.body), c.content);
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.body, c.error);
        }
    }
}

std::string nested_data(int levels) {
    // The root object and `data` make two levels; the rest are arrays inside `data`.
    const int arrays = levels - 2;
    // Levels count the root object and `data` plus one per array, so nested_data(127) holds 125
    // arrays.
    return envelope("{\"deep\":" + std::string(static_cast<std::size_t>(arrays), '[') +
                    std::string(static_cast<std::size_t>(arrays), ']') + "}");
}

// An independent simdjson DOM parser, sized for the text and given local_backup_max_depth, that
// serves as a second opinion on the JSON. A failed allocation counts as not accepted.
bool dom_accepts(const std::string &text) {
    simdjson::dom::parser parser;
    if (parser.allocate(text.size() + 1, local_backup_max_depth) != simdjson::SUCCESS) {
        return false;
    }
    simdjson::dom::element root;
    return parser.parse(text).get(root) == simdjson::SUCCESS;
}

// Keys may come in any order and extra members are allowed. schema must be the integer 1 written
// as 1, format the exact lower-case text, createdAt any string and data an object. Only an object
// root passes.
TEST(LocalBackupCheck, EnvelopeRules) {
    const std::string invalid = "Backup data is invalid JSON.";
    const std::string format = "Backup data has an unsupported format.";
    const std::string head = R"("format":"quorvel-local-backup","createdAt":"t","data":{})";
    struct Case {
        std::string body;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {envelope(), ""},
        {envelope(R"({"db":[1,2],"other":{"x":null}})"), ""},
        {R"({"data":{},"createdAt":"","schema":1,"format":"quorvel-local-backup","extra":[]})", ""},
        {" \t\r\n" + envelope() + " \t\r\n", ""},
        {"{" + head + R"(,"schema":1})", ""},
        {"{" + head + R"(,"schema":"1"})", format},
        {"{" + head + R"(,"schema":1.0})", format},
        {"{" + head + R"(,"schema":1e0})", format},
        {"{" + head + R"(,"schema":-1})", format},
        {"{" + head + R"(,"schema":2})", format},
        {"{" + head + R"(,"schema":true})", format},
        {"{" + head + "}", format},
        {R"({"format":"Quorvel-local-backup","schema":1,"createdAt":"t","data":{}})", format},
        {R"({"format":1,"schema":1,"createdAt":"t","data":{}})", format},
        {R"({"schema":1,"createdAt":"t","data":{}})", format},
        {R"({"format":"quorvel-local-backup","schema":1,"createdAt":1,"data":{}})", format},
        {R"({"format":"quorvel-local-backup","schema":1,"data":{}})", format},
        {R"({"format":"quorvel-local-backup","schema":1,"createdAt":"t","data":[]})", format},
        {R"({"format":"quorvel-local-backup","schema":1,"createdAt":"t","data":null})", format},
        {R"({"format":"quorvel-local-backup","schema":1,"createdAt":"t"})", format},
        {"[" + envelope() + "]", format},
        {R"("quorvel-local-backup")", format},
        {"1", format},
        // Escaped names and texts mean what they decode to.
        {R"({"form\u0061t":"quorvel\u002dlocal-backup","schema":1,"createdAt":"t","data":{}})", ""},
        // A repeated member counts by its last occurrence, as JSON.parse reads it.
        {"{" + head + R"(,"schema":2,"schema":1})", ""},
        {"{" + head + R"(,"schema":1,"schema":2})", format},
        {R"({"format":"quorvel-local-backup","schema":1,"createdAt":"t","data":{},"data":"x"})",
         format},
        {"", invalid},
        {"   ", invalid},
        {envelope() + " x", invalid},
        {envelope() + envelope(), invalid},
        {envelope() + std::string(1, '\0'), invalid},
        {"\xEF\xBB\xBF" + envelope(), invalid}, // byte order mark
        {envelope().substr(0, envelope().size() - 1), invalid},
        {envelope(R"({"a":1,})"), invalid},
        {envelope(R"({"a":01})"), invalid},
        {envelope(R"({"a":'x'})"), invalid},
        {envelope("{\"a\":\"tab\there\"}"), invalid},
        {envelope(R"({"a":"\x"})"), invalid},
        {envelope("{\"a\":\"\xC3\"}"), invalid},         // cut multi-byte sequence
        {envelope("{\"a\":\"\xC0\xAF\"}"), invalid},     // overlong
        {envelope("{\"a\":\"\xED\xA0\x80\"}"), invalid}, // encoded surrogate
        {nested_data(127), ""},
        {nested_data(128), invalid},
        // Valid JSON that a 64-bit reader cannot hold as numbers, and lone surrogate escapes.
        {envelope(R"({"n":100000000000000000000,"m":-9223372036854775809})"), ""},
        {envelope(R"({"n":1e400,"m":-1e-400})"), ""},
        {envelope(R"({"s":"\ud800 \uDFFF"})"), ""},
        {envelope(R"({"n":100000000000000000000})") + "x", invalid},
        {envelope(R"({"n":100000000000000000000,"a":[1,]})"), invalid},
        {"{" + head + R"(,"schema":1,"n":100000000000000000000,"schema":1.0})", format},
        {"[100000000000000000000]", format},
        {"{" + head + R"(,"schema":1,"s":"\ud800"})", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        // Each case expects either no error or exactly one of the two messages.
        const auto checked = local_backup_check(c.body);
        EXPECT_EQ(checked.has_value() ? "" : checked.error(), c.error);
        // An independent strict reader never accepts what the check calls invalid JSON.
        if (dom_accepts(c.body)) {
            EXPECT_NE(c.error, invalid);
        }
    }
}

TEST(LocalBackupCheck, SizeLimitComesFirst) {
    const std::string at_limit = envelope_of_size(limit);
    EXPECT_TRUE(local_backup_check(at_limit).has_value());
    // The padded "x" is not JSON, yet the answer is the size message, so size is judged before
    // parsing.
    std::string over = "x";
    over.resize(limit + 1, ' ');
    EXPECT_EQ(local_backup_check(over).error(), "Backup exceeds the 40 MB limit.");
}

TEST(LocalBackupWrite, StoresTheBodyAndAnswersItsEntry) {
    Harness h;
    const std::string body = envelope(R"({"qvNotes":"é"})");
    const Reply reply = h.write(body);
    ASSERT_TRUE(reply.ok) << reply.body;
    const Listed entry = Harness::parse_entry(reply.body);
    // The time part is the clock at the write, in milliseconds.
    EXPECT_THAT(entry.name, StartsWith("Quorvel-backup-1797087600000-"));
    EXPECT_TRUE(local_backup_name_valid(entry.name));
    // The random part is written in lower case.
    const std::string hex = entry.name.substr(29, 16);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    EXPECT_EQ(entry.created_at, static_cast<std::uint64_t>(now_ms));
    EXPECT_EQ(entry.size, body.size());
    EXPECT_EQ(h.files_on_disk(), std::vector<std::string>{entry.name}); // no temporary file left
    EXPECT_EQ(read_file(h.folder() / entry.name), body);
    // The entry a write answers is the same one a later listing shows.
    EXPECT_EQ(h.listed(), std::vector<Listed>{entry});
}

TEST(LocalBackupWrite, BodyAtTheLimitIsStoredAndOneByteMoreIsNot) {
    Harness h;
    const Reply stored = h.write(envelope_of_size(limit));
    ASSERT_TRUE(stored.ok) << stored.body;
    EXPECT_EQ(Harness::parse_entry(stored.body).size, limit);
    const Reply refused = h.write(envelope_of_size(limit + 1));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body, "Backup exceeds the 40 MB limit.");
    // Only the body at the limit was stored; the refused write left no file.
    EXPECT_EQ(h.files_on_disk().size(), 1u);
}

// Retention must lie between 7 and 30. It is judged before the body, so 6 with "not json" reports
// the range. Values that are not unsigned integers ("14", 14.0, -1) fail argument parsing with the
// dispatcher's message.
TEST(LocalBackupWrite, RetentionRangeAndArgumentErrors) {
    struct Case {
        std::string retention; // as JSON
        std::string body;      // as text
        std::string error;     // empty: written; otherwise a prefix of the answer
    };
    const std::vector<Case> cases = {
        {"6", "not json", "Keep between 7 and 30 local backups."},
        {"31", "not json", "Keep between 7 and 30 local backups."},
        {"0", envelope(), "Keep between 7 and 30 local backups."},
        {"18446744073709551615", envelope(), "Keep between 7 and 30 local backups."},
        {"7", envelope(), ""},
        {"30", envelope(), ""},
        {"7", "not json", "Backup data is invalid JSON."},
        {"\"14\"", envelope(), "invalid args `retention` for command `local_backup_write`: "},
        {"14.0", envelope(), "invalid args `retention` for command `local_backup_write`: "},
        {"-1", envelope(), "invalid args `retention` for command `local_backup_write`: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.retention);
        Harness h;
        const Reply reply = h.call("local_backup_write", R"({"body":)" + json_string(c.body).text +
                                                             ",\"retention\":" + c.retention + "}");
        if (c.error.empty()) {
            EXPECT_TRUE(reply.ok) << reply.body;
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_THAT(reply.body, StartsWith(c.error));
            // A refused write leaves no file, whether or not the folder was created.
            EXPECT_FALSE(fs::exists(h.folder()) && !h.files_on_disk().empty());
        }
    }
    // Arguments are read in order: a missing body is reported before a wrong retention.
    Harness h;
    const Reply missing = h.call("local_backup_write", R"({"retention":"x"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_THAT(missing.body, StartsWith("invalid args `body` for command `local_backup_write`: "));
    // read needs `name`; an empty argument object fails in the dispatcher before the store is
    // reached.
    const Reply no_name = h.call("local_backup_read", "{}");
    EXPECT_FALSE(no_name.ok);
    EXPECT_THAT(no_name.body, StartsWith("invalid args `name` for command `local_backup_read`: "));
}

// Eight backups exist and one more is written with retention 7. The newest seven stay, the new
// file and old[0] to old[5], and old[6] and old[7] are deleted.
TEST(LocalBackupWrite, PrunesBeyondRetentionKeepingTheNewFile) {
    Harness h;
    std::vector<std::string> old;
    for (int i = 0; i < 8; ++i) {
        // old[i] is 1000 × (i + 1) ms older than now, so old[0] is the newest of them.
        old.push_back(backup_name(static_cast<std::uint64_t>(now_ms - 1000 * (i + 1))));
        h.put(old.back(), envelope());
    }
    // Neither listed nor pruned: other names, folders, oversized files.
    h.put("notes.txt", "x");
    fs::create_directory(h.folder() / backup_name(1, "00000000000000aa"));
    h.put(backup_name(2, "00000000000000bb"), envelope_of_size(limit + 1));

    const Reply reply = h.write(envelope(), 7);
    ASSERT_TRUE(reply.ok) << reply.body;
    const Listed created = Harness::parse_entry(reply.body);
    const auto listed = h.listed();
    ASSERT_EQ(listed.size(), 7u);
    // The listing is newest first.
    EXPECT_EQ(listed[0].name, created.name);
    for (std::size_t i = 1; i < 7; ++i) {
        EXPECT_EQ(listed[i].name, old[i - 1]);
    }
    EXPECT_FALSE(fs::exists(h.folder() / old[6]));
    EXPECT_FALSE(fs::exists(h.folder() / old[7]));
    EXPECT_TRUE(fs::exists(h.folder() / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(h.folder() / backup_name(1, "00000000000000aa")));
    EXPECT_TRUE(fs::exists(h.folder() / backup_name(2, "00000000000000bb")));
}

// Sixty valid backups is the most. A write that would make 61 is refused, and so is any later
// listing.
TEST(LocalBackupWrite, SixtyBackupsAreTheMost) {
    Harness h;
    for (int i = 0; i < 60; ++i) {
        h.put(backup_name(static_cast<std::uint64_t>(now_ms - 1000 * (i + 1))), envelope());
    }
    // Entries that fail the filters do not count.
    fs::create_directory(h.folder() / backup_name(1, "00000000000000aa"));
    fs::create_symlink(h.folder() / backup_name(now_ms - 1000),
                       h.folder() / backup_name(1, "00000000000000bb"));
    EXPECT_EQ(h.listed().size(), 60u);

    const std::string too_many = "The local backup folder contains too many backup files.";
    const Reply write = h.write(envelope(), 7);
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.body, too_many);
    // The 61st file stays and nothing is pruned.
    EXPECT_EQ(h.files_on_disk().size(), 63u);
    const Reply list = h.list();
    EXPECT_FALSE(list.ok);
    EXPECT_EQ(list.body, too_many);
    const Reply again = h.write(envelope(), 7);
    EXPECT_EQ(again.body, too_many);
    // A second refused write leaves one more file, so each refused write still adds its file.
    EXPECT_EQ(h.files_on_disk().size(), 64u);
}

// The order in which the folder listing returns these names.
std::vector<std::string> listing_order(const fs::path &folder, const std::set<std::string> &names) {
    std::vector<std::string> order;
    DIR *dir = ::opendir(folder.c_str());
    while (const dirent *item = ::readdir(dir)) {
        if (names.count(item->d_name)) {
            order.push_back(item->d_name);
        }
    }
    ::closedir(dir);
    return order;
}

// Two writes at the same millisecond differ only in their random part.
TEST(LocalBackupClock, TwoWritesInOneMillisecondMakeTwoFilesInListingOrder) {
    Harness h;
    const Reply first = h.write(envelope());
    const Reply second = h.write(envelope());
    ASSERT_TRUE(first.ok && second.ok);
    const Listed a = Harness::parse_entry(first.body);
    const Listed b = Harness::parse_entry(second.body);
    EXPECT_NE(a.name, b.name);
    EXPECT_EQ(a.created_at, b.created_at);
    h.put(backup_name(now_ms - 1), envelope());
    h.put(backup_name(now_ms + 1), envelope());
    const auto listed = h.listed();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, backup_name(now_ms + 1));
    EXPECT_EQ(listed[3].name, backup_name(now_ms - 1));
    // Entries with equal times are not sorted by name. They keep the order the folder listing
    // returns them in, while different times still go newest first.
    EXPECT_EQ((std::vector<std::string>{listed[1].name, listed[2].name}),
              listing_order(h.folder(), {a.name, b.name}));
}

// The seven existing backups lie 1 to 7 days in the future (86,400,000 ms per day). With retention
// 7 the new file is the oldest, so pruning deletes it at once, yet the reply still answers its
// entry.
TEST(LocalBackupClock, ClockSetBackPrunesTheNewFileButAnswersIt) {
    Harness h;
    for (int i = 0; i < 7; ++i) {
        h.put(backup_name(static_cast<std::uint64_t>(now_ms + 86'400'000 * (i + 1))), envelope());
    }
    const Reply reply = h.write(envelope(), 7);
    ASSERT_TRUE(reply.ok) << reply.body;
    const Listed created = Harness::parse_entry(reply.body);
    EXPECT_EQ(created.created_at, static_cast<std::uint64_t>(now_ms));
    EXPECT_FALSE(fs::exists(h.folder() / created.name));
    EXPECT_EQ(h.listed().size(), 7u);
}

TEST(LocalBackupClock, EarlyClocks) {
    Harness h;
    // 2001-09-08: twelve digits, so the file is written but never listed or read.
    h.set_clock_ms(999'999'999'999);
    const Reply early = h.write(envelope(), 7);
    ASSERT_TRUE(early.ok) << early.body;
    const Listed entry = Harness::parse_entry(early.body);
    EXPECT_EQ(entry.name.substr(0, 28), "Quorvel-backup-999999999999-");
    EXPECT_EQ(entry.created_at, 999'999'999'999u);
    EXPECT_TRUE(fs::exists(h.folder() / entry.name));
    EXPECT_TRUE(h.listed().empty());
    EXPECT_EQ(h.read(entry.name).body, "Invalid local backup name.");

    // 1,000,000,000,000 is the smallest 13-digit time, and the first here to be listed. The
    // 12-digit file is neither counted nor pruned.
    h.set_clock_ms(1'000'000'000'000);
    const Reply first13 = h.write(envelope(), 7);
    ASSERT_TRUE(first13.ok);
    EXPECT_EQ(h.listed().size(), 1u);

    // Time zero is accepted for writing; its one-digit name makes the file invisible like the
    // 12-digit one.
    h.set_clock_ms(0);
    const Reply epoch = h.write(envelope(), 7);
    ASSERT_TRUE(epoch.ok) << epoch.body;
    EXPECT_EQ(Harness::parse_entry(epoch.body).created_at, 0u);

    // Any time before the epoch is refused, even one microsecond before.
    for (auto before : {std::chrono::system_clock::time_point(std::chrono::microseconds(-1)),
                        std::chrono::system_clock::time_point(std::chrono::hours(-24 * 365))}) {
        h.clock = before;
        const Reply invalid = h.write(envelope(), 7);
        EXPECT_FALSE(invalid.ok);
        EXPECT_EQ(invalid.body, "The computer clock is invalid.");
    }
    // The envelope is judged before the clock.
    EXPECT_EQ(h.write(R"({"format":"x"})", 7).body, "Backup data has an unsupported format.");
    // Three files: the 12-digit, 13-digit and epoch writes. The refused writes added none.
    EXPECT_EQ(h.files_on_disk().size(), 3u);
}

} // namespace
} // namespace quorvel

// The saved Drive connection: loading rules, the written form, the three commands, and that
// a save killed at any moment leaves the old or the new connection.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commands/app_handle.h"
#include "google/drive_connection.h"
#include "support/child_process.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

// 43 characters, the only length accepted for marker and writer ids.
const std::string folder_id = std::string(43, 'F');
// A valid writer id that uses '-' and '_', the two non-alphanumeric characters the id alphabet
// allows.
const std::string writer_id = std::string(40, 'w') + "-_9";
// 16 characters, inside the 10 to 200 range accepted for Drive folder ids.
const std::string drive_id = "driveFolder_0123";

std::string config_text(const std::string &drive_folder, const std::string &folder,
                        const std::string &writer, const std::string &email) {
    return "{\"drive_folder_id\":\"" + drive_folder + "\",\"folder_id\":\"" + folder +
           "\",\"writer_id\":\"" + writer + "\",\"email\":\"" + email + "\"}";
}

// config_dir returns a folder under the temporary one without creating it, so each call must cope
// with the folder not yet existing.
struct DriveConnectionTest : ::testing::Test {
    TempFolder temp;
    AppHandle app;
    void SetUp() override {
        app.folders.config_dir = [dir = temp.path() / "config"] {
            return std::optional<std::filesystem::path>(dir);
        };
        app.google_client_id = "1234-abc.apps.googleusercontent.com";
    }
    std::filesystem::path file() const { return temp.path() / "config" / "google-drive.json"; }
    void write_file(const std::string &content) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << content;
    }
    std::string read_file() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// With no file, status still succeeds, reporting configured from the client id alone. Rotate fails
// because there is nothing to rotate. Disconnect still answers null.
TEST_F(DriveConnectionTest, WithoutFileNothingIsConnected) {
    auto status = drive_status(app.folders, app.google_client_id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, R"({"configured":true,"connected":false,"accountId":"","email":"",)"
                            R"("writerId":""})");
    app.google_client_id = "";
    EXPECT_EQ(drive_status(app.folders, app.google_client_id)->text,
              R"({"configured":false,"connected":false,"accountId":"",)"
              R"("email":"","writerId":""})");
    EXPECT_EQ(drive_rotate_writer(app.folders, app.google_client_id).error(),
              "Connect Google Drive first.");
    EXPECT_EQ(drive_disconnect(app.folders)->text, "null");
}

// Each case overwrites the same file and reads it through drive_status. A file that fails to load
// must give rotate the same error message.
TEST_F(DriveConnectionTest, LoadingRules) {
    const std::string valid = config_text(drive_id, folder_id, writer_id, "a@example.com");
    auto with = [&](std::string drive_folder, std::string folder, std::string writer,
                    std::string email) { return config_text(drive_folder, folder, writer, email); };
    // Inserts spaces before the closing brace so the text is exactly total bytes, to probe the
    // 16,384-byte limit; total must be at least the valid text's length.
    auto padded = [&](std::size_t total) {
        std::string text = valid;
        text.insert(text.size() - 1, std::string(total - text.size(), ' '));
        return text;
    };
    // The cases set the load rules. An email is any UTF-8 text up to 320 bytes. The Drive folder
    // id has 10 to 200 characters and no dot. Marker and writer ids are exactly 43 alphabet
    // characters. Each key appears once, escaped spellings included. The file holds a single
    // object with nothing after it.
    struct Case {
        std::string name;
        std::string content;
        bool loads;
    } cases[] = {
        {"valid", valid, true},
        {"keys in another order and white space",
         " {\"email\":\"\" , \"writer_id\":\"" + writer_id + "\",\"folder_id\":\"" + folder_id +
             "\",\n\"drive_folder_id\":\"" + drive_id + "\"}\n",
         true},
        {"extra keys of any kind",
         "{\"x\":[1,{\"y\":null}]," + valid.substr(1, valid.size() - 2) + ",\"z\":7}", true},
        {"empty email", with(drive_id, folder_id, writer_id, ""), true},
        {"320-byte email", with(drive_id, folder_id, writer_id, std::string(320, 'e')), true},
        {"321-byte email", with(drive_id, folder_id, writer_id, std::string(321, 'e')), false},
        {"non-ASCII email", with(drive_id, folder_id, writer_id, "j\xc3\xb6rg@example.com"), true},
        {"10-char folder id", with(std::string(10, 'd'), folder_id, writer_id, ""), true},
        {"200-char folder id", with(std::string(200, 'd'), folder_id, writer_id, ""), true},
        {"9-char folder id", with(std::string(9, 'd'), folder_id, writer_id, ""), false},
        {"201-char folder id", with(std::string(201, 'd'), folder_id, writer_id, ""), false},
        {"folder id with a dot", with("driveFolder.0123", folder_id, writer_id, ""), false},
        {"42-char marker id", with(drive_id, std::string(42, 'F'), writer_id, ""), false},
        {"42-char writer id", with(drive_id, folder_id, std::string(42, 'w'), ""), false},
        {"44-char writer id", with(drive_id, folder_id, std::string(44, 'w'), ""), false},
        {"writer id with +", with(drive_id, folder_id, std::string(42, 'w') + "+", ""), false},
        {"writer id with /", with(drive_id, folder_id, std::string(42, 'w') + "/", ""), false},
        {"writer id with =", with(drive_id, folder_id, std::string(42, 'w') + "=", ""), false},
        {"email given twice", valid.substr(0, valid.size() - 1) + ",\"email\":\"b\"}", false},
        {"extra key given twice", "{\"k\":1,\"k\":1," + valid.substr(1), false},
        {"email given twice, once escaped",
         valid.substr(0, valid.size() - 1) + ",\"\\u0065mail\":\"b\"}", false},
        {"escaped key name and text",
         "{\"\\u0065mail\":\"\\u00e9\"," + valid.substr(1, valid.find(",\"email\"") - 1) + "}",
         true},
        {"integer beyond 64 bits in an extra key",
         "{\"n\":100000000000000000000," + valid.substr(1), true},
        {"lone surrogate escape in the email", with(drive_id, folder_id, writer_id, "\\ud800"),
         false},
        {"missing key",
         "{\"drive_folder_id\":\"" + drive_id + "\",\"folder_id\":\"" + folder_id +
             "\",\"writer_id\":\"" + writer_id + "\"}",
         false},
        {"email a number", valid.substr(0, valid.rfind("\"a@")) + "5}", false},
        {"email null", valid.substr(0, valid.rfind("\"a@")) + "null}", false},
        {"text after the object", valid + "x", false},
        {"two objects", valid + valid, false},
        {"an array", "[" + valid + "]", false},
        {"empty file", "", false},
        {"invalid UTF-8", with(drive_id, folder_id, writer_id, "\xff"), false},
        {"16,384 bytes", padded(16'384), true},
        {"16,385 bytes", padded(16'385), false},
    };
    for (const auto &c : cases) {
        write_file(c.content);
        auto status = drive_status(app.folders, app.google_client_id);
        if (c.loads) {
            ASSERT_TRUE(status) << c.name << ": " << status.error();
            EXPECT_NE(status->text.find("\"connected\":true"), std::string::npos) << c.name;
        } else {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error(), "The saved Google Drive setting is invalid.") << c.name;
            EXPECT_EQ(drive_rotate_writer(app.folders, app.google_client_id).error(),
                      status.error())
                << c.name;
        }
    }
}

// accountId reports the marker identity, folder_id, and the Drive folder id does not appear in the
// status.
TEST_F(DriveConnectionTest, StatusReportsTheSavedConnection) {
    write_file(config_text(drive_id, folder_id, writer_id, ""));
    EXPECT_EQ(drive_status(app.folders, app.google_client_id)->text,
              R"({"configured":true,"connected":true,"accountId":")" + folder_id +
                  R"(","email":"","writerId":")" + writer_id + R"("})");
}

TEST_F(DriveConnectionTest, SaveWritesCompactKeysInOrder) {
    const MobileConfig config{drive_id, folder_id, writer_id, "q\"\\\n\x01 \xc3\xa9@x"};
    ASSERT_TRUE(drive_settings_save(app.folders, config));
    EXPECT_EQ(read_file(), R"({"drive_folder_id":")" + drive_id + R"(","folder_id":")" + folder_id +
                               R"(","writer_id":")" + writer_id + R"(","email":"q\"\\\n\u0001 )" +
                               "\xc3\xa9" + R"(@x"})");
    auto loaded = drive_settings_load(app.folders);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->email, config.email);
    // Only the file itself stays in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator(file().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// Rotation replaces only the writer id with a new 43-character one, writes the same compact form
// and returns the status of the new state.
TEST_F(DriveConnectionTest, RotateKeepsAllButTheWriter) {
    write_file(config_text(drive_id, folder_id, writer_id, "a@example.com"));
    auto status = drive_rotate_writer(app.folders, app.google_client_id);
    ASSERT_TRUE(status) << status.error();
    auto loaded = drive_settings_load(app.folders);
    ASSERT_TRUE(loaded && *loaded);
    const MobileConfig &now = **loaded;
    EXPECT_EQ(now.drive_folder_id, drive_id);
    EXPECT_EQ(now.folder_id, folder_id);
    EXPECT_EQ(now.email, "a@example.com");
    EXPECT_NE(now.writer_id, writer_id);
    EXPECT_EQ(now.writer_id.size(), 43u);
    EXPECT_EQ(read_file(), config_text(drive_id, folder_id, now.writer_id, "a@example.com"));
    EXPECT_EQ(status->text, R"({"configured":true,"connected":true,"accountId":")" + folder_id +
                                R"(","email":"a@example.com","writerId":")" + now.writer_id +
                                R"("})");
}

// Disconnect deletes the file without parsing it, and a second disconnect with nothing to delete
// still answers null.
TEST_F(DriveConnectionTest, DisconnectRemovesEvenAnInvalidFile) {
    write_file("not json");
    EXPECT_EQ(drive_status(app.folders, app.google_client_id).error(),
              "The saved Google Drive setting is invalid.");
    EXPECT_EQ(drive_disconnect(app.folders)->text, "null");
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(drive_disconnect(app.folders)->text, "null");
}

// A leftover file named like a save's temporary file, with a 22-character nonce, is not read by
// status and is not removed by a later save.
TEST_F(DriveConnectionTest, StaleTemporaryFileIsIgnored) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file().parent_path() / ".google-drive.json-AAAAAAAAAAAAAAAAAAAAAA.tmp")
        << "garbage";
    EXPECT_NE(drive_status(app.folders, app.google_client_id)->text.find("\"connected\":false"),
              std::string::npos);
    ASSERT_TRUE(drive_settings_save(app.folders, {drive_id, folder_id, writer_id, ""}));
    EXPECT_TRUE(std::filesystem::exists(file().parent_path() /
                                        ".google-drive.json-AAAAAAAAAAAAAAAAAAAAAA.tmp"));
    EXPECT_TRUE(drive_status(app.folders, app.google_client_id));
}

TEST_F(DriveConnectionTest, FolderAndFileFailures) {
    // The configuration folder cannot be resolved.
    AppHandle lost = app;
    lost.folders.config_dir = [] { return std::optional<std::filesystem::path>(); };
    const std::string no_folder = "Could not locate the Quorvel settings folder.";
    EXPECT_EQ(drive_status(lost.folders, lost.google_client_id).error(), no_folder);
    EXPECT_EQ(drive_disconnect(lost.folders).error(), no_folder);
    EXPECT_EQ(drive_rotate_writer(lost.folders, lost.google_client_id).error(), no_folder);
    EXPECT_EQ(drive_settings_save(lost.folders, {}).error(), no_folder);

    // The folder lies under a regular file.
    std::ofstream(temp.path() / "plain") << "x";
    AppHandle blocked = app;
    blocked.folders.config_dir = [dir = temp.path() / "plain" / "config"] {
        return std::optional<std::filesystem::path>(dir);
    };
    EXPECT_EQ(drive_settings_save(blocked.folders, {drive_id, folder_id, writer_id, ""}).error(),
              "Could not create the Quorvel settings folder.");

    // The name is taken by a folder: unreadable, cannot be replaced or removed.
    std::filesystem::create_directories(file() / "inside");
    EXPECT_EQ(drive_status(app.folders, app.google_client_id).error(),
              "Could not read the saved Google Drive setting.");
    EXPECT_EQ(drive_settings_save(app.folders, {drive_id, folder_id, writer_id, ""}).error(),
              "Could not finish saving Google Drive settings.");
    EXPECT_EQ(drive_disconnect(app.folders).error(),
              "Could not remove the saved Google Drive connection.");
    std::size_t entries = 0;
    for ([[maybe_unused]] auto &entry : std::filesystem::directory_iterator(file().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "the temporary file is removed after a failed rename";
}

// A pipe in place of the file is unreadable and answers at once: opened as a file, a pipe with
// no writer would hold the command, and every command queued behind it, for ever.
TEST_F(DriveConnectionTest, APipeInPlaceOfTheFileIsUnreadableAtOnce) {
    std::filesystem::create_directories(file().parent_path());
    // Creates a named pipe with owner read and write in place of the file; a plain blocking open
    // for reading would wait for a writer.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    // Runs status and rotate on another thread so a blocked open shows up as a timeout instead of
    // a hung test.
    auto answers = std::async(std::launch::async, [this] {
        return std::pair(drive_status(app.folders, app.google_client_id),
                         drive_rotate_writer(app.folders, app.google_client_id));
    });
    // After 60 seconds the test records a failure, then keeps nudging the pipe so the blocked
    // calls end and the test can finish.
    if (answers.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "reading the saved connection waits for a writer to the pipe";
        // A writer that comes and goes ends each blocked open and read.
        while (answers.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            // A non-blocking open for writing fails while no reader holds the pipe, so the loop
            // simply tries again every 10 ms.
            const int writer = ::open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
        }
    }
    const auto [status, rotated] = answers.get();
    const std::string unreadable = "Could not read the saved Google Drive setting.";
    EXPECT_EQ(status.error(), unreadable);
    EXPECT_EQ(rotated.error(), unreadable);
    // Removing it needs no read.
    EXPECT_EQ(drive_disconnect(app.folders)->text, "null");
    // symlink_status looks at the name itself, so a pipe left behind would still count as existing
    // here.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file())));
}

// Across 200 draws, new ids are 43 characters and file nonces 22, all inside the accepted
// alphabet. The table shows the alphabet is letters, digits, '-' and '_'. '+', '/', '=', '.',
// space, non-ASCII bytes and NUL are bad, and an empty string has no bad character.
TEST(DriveIdentity, AlphabetAndLengths) {
    auto in_alphabet = [](const std::string &text) { return !drive_id_bad_char(text); };
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_drive_id();
        const std::string nonce = new_file_nonce();
        ASSERT_EQ(id.size(), 43u);
        ASSERT_EQ(nonce.size(), 22u);
        ASSERT_TRUE(in_alphabet(id)) << id;
        ASSERT_TRUE(in_alphabet(nonce)) << nonce;
    }
    const std::pair<std::string, bool> cases[] = {
        {"", false},   {"AZaz09-_", false}, {"a+b", true},
        {"a/b", true}, {"a=", true},        {"a.b", true},
        {" ", true},   {"\xc3\xa9", true},  {std::string(1, '\0'), true},
    };
    for (const auto &[text, bad] : cases) {
        EXPECT_EQ(drive_id_bad_char(text), bad) << text;
    }
}

// A save killed at a random moment leaves either connection whole, never none or a mix.
TEST_F(DriveConnectionTest, KilledSaveLeavesOldOrNewConnection) {
    const MobileConfig old_config{drive_id, folder_id, writer_id, "old@example.com"};
    const MobileConfig new_config{"otherFolder_456789", std::string(43, 'G'), std::string(43, 'H'),
                                  "new@example.com"};
    // The exact bytes each whole connection serializes to, compared after every kill.
    const std::string old_text = drive_settings_serialize(old_config);
    const std::string new_text = drive_settings_serialize(new_config);
    // A fixed seed repeats the same kill delays on every run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (int round = 0; round < 200; ++round) {
        // Each round starts from a completed save, alternating old and new, so the file is whole
        // before the child starts.
        ASSERT_TRUE(drive_settings_save(app.folders, round % 2 ? new_config : old_config));
        const pid_t test = getpid();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child loops over saves until it is killed and never returns into the test.
        if (child == 0) {
            testing::end_with_parent(test);
            // Keep replacing the file until killed, alternating the two connections.
            for (int i = 0;; ++i) {
                (void)drive_settings_save(app.folders, i % 2 ? old_config : new_config);
            }
        }
        // A delay of 0 to 3000 microseconds lands the kill at a different point of a save each
        // round.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child ensures it has stopped writing before the file is read.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string content = read_file();
        // A partly written file or a mix of the two would match neither serialized text byte for
        // byte, and the loaded result must also be valid.
        ASSERT_TRUE(content == old_text || content == new_text)
            << "round " << round << ": " << content;
        auto loaded = drive_settings_load(app.folders);
        ASSERT_TRUE(loaded && *loaded) << "round " << round;
    }
}

} // namespace
} // namespace quorvel

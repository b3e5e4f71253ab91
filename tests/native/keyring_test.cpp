// The refresh-token store against a real Secret Service: the test runs itself again inside a
// private D-Bus session with gnome-keyring (tests/support/keyring-session.sh).

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <libsecret/secret.h>

#include "commands/app_handle.h"
#include "common/text.h"
#include "google/oauth.h"

extern char **environ;

namespace quorvel {
namespace {

const char *const inside = "QUORVEL_KEYRING_SESSION";

int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const char *program) {
    return run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

std::filesystem::path self_path() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

TEST(KeyringStoreTest, RealSecretService) {
    if (std::getenv(inside) == nullptr) {
        if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
            GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is missing";
        }
        std::string home = (std::filesystem::temp_directory_path() /
                            ("quorvel-keyring-" + std::to_string(getpid())))
                               .string();
        std::filesystem::create_directories(home);
        std::string script = (std::filesystem::path(__FILE__).parent_path().parent_path() /
                              "support/keyring-session.sh")
                                 .string();
        setenv(inside, "1", 1);
        // Under LeakSanitizer, leave libsecret's own small leaks out of our verdict.
        std::string lsan =
            "suppressions=" +
            (std::filesystem::path(script).parent_path() / "keyring-lsan.supp").string();
        if (const char *given = std::getenv("LSAN_OPTIONS")) {
            lsan = std::string(given) + ":" + lsan;
        }
        setenv("LSAN_OPTIONS", lsan.c_str(), 1);
        // GLib has no frame pointers: only full unwinding shows the suppressed frame.
        std::string asan = "fast_unwind_on_malloc=0";
        if (const char *given = std::getenv("ASAN_OPTIONS")) {
            asan = std::string(given) + ":" + asan;
        }
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        int rc = run({"dbus-run-session", "--", "bash", script, home, self_path().string(),
                      "--gtest_filter=KeyringStoreTest.RealSecretService"});
        unsetenv(inside);
        std::filesystem::remove_all(home);
        EXPECT_EQ(rc, 0);
        return;
    }

    AppHandle app;
    app.credentials = system_credential_store(refresh_token_service, refresh_token_user);
    auto none = refresh_token_read(app.credentials);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_TRUE(refresh_token_delete(app.credentials).has_value()); // nothing there is fine

    const std::string token = " 1//\xC3\xA9t\xF0\x9F\x98\x80 ";
    ASSERT_TRUE(refresh_token_store(app.credentials, token).has_value());
    auto raw = app.credentials.read();
    ASSERT_TRUE(raw.has_value() && raw->has_value());
    EXPECT_EQ(**raw, utf16le_from_utf8(token)); // UTF-16LE bytes, exactly
    EXPECT_EQ(refresh_token_read(app.credentials),
              (std::expected<std::optional<std::string>, std::string>(
                  std::optional<std::string>(token))));

    ASSERT_TRUE(
        refresh_token_store(app.credentials, std::string(1280, 'r')).has_value()); // replaces
    EXPECT_EQ(*refresh_token_read(app.credentials),
              std::optional<std::string>(std::string(1280, 'r')));
    EXPECT_EQ(refresh_token_store(app.credentials, std::string(1281, 'r')).error(),
              "Could not protect the Google Drive sign-in in the system keyring.");

    ASSERT_TRUE(refresh_token_delete(app.credentials).has_value());
    EXPECT_EQ(*refresh_token_read(app.credentials), std::nullopt);

    // A locked collection is a failure, never "no token".
    ASSERT_TRUE(refresh_token_store(app.credentials, "1//locked").has_value());
    GError *error = nullptr;
    SecretService *service =
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    GList *collections = secret_service_get_collections(service);
    EXPECT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    EXPECT_EQ(refresh_token_read(app.credentials).error(),
              "Could not read the Google Drive sign-in from the system keyring.");
    EXPECT_EQ(refresh_token_delete(app.credentials).error(),
              "Could not remove the Google Drive sign-in from the system keyring.");
}

TEST(KeyringStoreTest, NoSessionBusIsAFailure) {
    if (std::getenv(inside) != nullptr) {
        GTEST_SKIP();
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus", 1);
    AppHandle app;
    app.credentials = system_credential_store(refresh_token_service, refresh_token_user);
    EXPECT_EQ(refresh_token_read(app.credentials).error(),
              "Could not read the Google Drive sign-in from the system keyring.");
    EXPECT_EQ(refresh_token_store(app.credentials, "1//x").error(),
              "Could not protect the Google Drive sign-in in the system keyring.");
    EXPECT_EQ(refresh_token_delete(app.credentials).error(),
              "Could not remove the Google Drive sign-in from the system keyring.");
}

} // namespace
} // namespace quorvel

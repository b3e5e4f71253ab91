// The refresh-token store against a real Secret Service: the test runs itself again inside a
// private D-Bus session with gnome-keyring (tests/support/keyring-session.sh), which ends
// with both daemons gone before the test removes the session's folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <libsecret/secret.h>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/app_handle.h"
#include "common/text.h"
#include "google/oauth.h"
#include "support/scoped_env.h"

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

// Removes the tree at `path`. An entry that vanishes while the tree is walked (something
// else removed it first) is no failure: the walk starts again, and only then.
std::error_code remove_tree(const std::filesystem::path &path) {
    std::error_code ec;
    while (std::filesystem::remove_all(path, ec) == static_cast<std::uintmax_t>(-1) &&
           ec == std::errc::no_such_file_or_directory) {
    }
    return ec;
}

// This process's children (live or not yet reaped): "PID NAME" each.
std::vector<std::pair<pid_t, std::string>> own_children() {
    std::vector<std::pair<pid_t, std::string>> children;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end while it is looked at: then it is no child any more.
        const int fd = open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        char buffer[1024];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        close(fd);
        if (got <= 0) {
            continue;
        }
        const std::string stat(buffer, static_cast<std::size_t>(got));
        // pid (comm) state ppid ...: comm may hold anything, so read after its last ')'.
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == getpid()) {
            children.emplace_back(static_cast<pid_t>(std::stol(name)),
                                  stat.substr(open + 1, close - open - 1));
        }
    }
    return children;
}

// Runs the session script as a child subreaper: a process of the session that outlived the
// script would become this process's child, so none can slip away unnoticed.
int run_session(std::vector<std::string> args, std::vector<std::string> &left_behind) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int rc = run(std::move(args));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (const auto &[child, name] : own_children()) {
        left_behind.push_back(std::to_string(child) + " " + name);
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0); // our child: the wait ends when it is gone
    }
    return rc;
}

TEST(KeyringStoreTest, RealSecretService) {
    if (std::getenv(inside) == nullptr) {
        if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon") || !on_path("gdbus")) {
            GTEST_SKIP() << "dbus-daemon, gnome-keyring-daemon or gdbus is missing";
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-keyring-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        const std::string home = pattern;
        std::string script = (std::filesystem::path(__FILE__).parent_path().parent_path() /
                              "support/keyring-session.sh")
                                 .string();
        ScopedEnv env{{inside, "1"}};
        // Under LeakSanitizer, leave libsecret's own small leaks out of our verdict.
        std::string lsan =
            "suppressions=" +
            (std::filesystem::path(script).parent_path() / "keyring-lsan.supp").string();
        if (const char *given = std::getenv("LSAN_OPTIONS")) {
            lsan = std::string(given) + ":" + lsan;
        }
        env.set("LSAN_OPTIONS", lsan);
        // GLib has no frame pointers: only full unwinding shows the suppressed frame.
        std::string asan = "fast_unwind_on_malloc=0";
        if (const char *given = std::getenv("ASAN_OPTIONS")) {
            asan = std::string(given) + ":" + asan;
        }
        env.set("ASAN_OPTIONS", asan);
        std::vector<std::string> left_behind;
        // The script waits for its bus and keyring daemons to end before it returns.
        int rc = run_session({"bash", script, home, self_path().string(),
                              "--gtest_filter=KeyringStoreTest.RealSecretService"},
                             left_behind);
        EXPECT_EQ(left_behind, std::vector<std::string>{}) << "the session left processes";
        const std::error_code removed = remove_tree(home);
        EXPECT_FALSE(removed) << home << ": " << removed.message();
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
    ScopedEnv env{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus"}};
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

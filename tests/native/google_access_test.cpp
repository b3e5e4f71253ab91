#include "google/oauth.h"

#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "common/text.h"
#include "support/fake_google.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

const char *const client_id =
    "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";

// A port on which nobody listens, for as long as the object lives: its socket holds the port
// bound without listening (a connection is refused), so no other program can take it.
struct ClosedPort {
    // Binding to port 0 with no listen afterwards: the kernel picks a free loopback port, and
    // connections to it are refused while this socket holds it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    ClosedPort() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        // The kernel-chosen port is only known after bind, so it is read back with getsockname.
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    ~ClosedPort() { close(fd); }
};

// Reports whether anything accepts a TCP connection on the loopback port; used to prove the
// sign-in's redirect listener was closed.
bool port_answers(std::uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

// Gives the raw query string of a URL, or an empty string when the URL does not parse or has no
// query.
std::string query_of(const std::string &url) {
    auto parsed = url_parse(url);
    return parsed && parsed->query ? *parsed->query : "";
}

class GoogleAccessTest : public ::testing::Test {
public:
    // One fake server serves the whole suite; SetUp resets its switches so tests do not see each
    // other's settings.
    static void SetUpTestSuite() { fake = testing::fake_google_start().release(); }
    static void TearDownTestSuite() { delete fake; }

    void SetUp() override {
        // Clears switches and issued tokens left by the previous test before the endpoints are
        // read from the fake.
        testing::fake_google_control(*fake, R"({"reset":true})");
        app.https = system_https_client_factory();
        app.google = testing::fake_google_endpoints(*fake);
        app.google_client_id = client_id;
        // The store object stays shared with the fixture, so tests can read the secret and flip
        // the fail_read, fail_write and fail_remove flags directly.
        app.credentials = memory_credential_store(store);
        // A fixed clock makes every expiry exact: a 3599-second lifetime must equal now + 3599s.
        app.now = [this] { return now; };
        // The browser: remember the URL and, when asked, follow it like a person who agrees.
        app.open_url = [this](const std::string &url) -> std::expected<void, std::string> {
            // The lock guards opened and browsing while open_url runs.
            std::lock_guard guard(lock);
            opened.push_back(url);
            if (!browser_works) {
                return std::unexpected("No application is registered (os error 2)");
            }
            if (follow) {
                // The browser runs on its own thread, so open_url returns at once while the
                // browser works through the fake's pages and the callback.
                browsing.push_back(std::async(std::launch::async, [url, ca = fake->ca_file] {
                    return testing::browser_follow(url, ca);
                }));
            }
            return {};
        };
    }
    // Waits for every browser thread, so no request from this test reaches the fake after the next
    // test resets it.
    void TearDown() override {
        for (auto &b : browsing) {
            b.wait();
        }
    }

    std::string stored_token() {
        // The store keeps the secret as UTF-16LE. This returns "" when nothing is stored and "<not
        // UTF-16>" when the bytes do not decode.
        return store->secret ? utf8_from_utf16le(*store->secret).value_or("<not UTF-16>") : "";
    }
    std::expected<std::string, std::string> access(bool interactive) {
        auto result =
            google_drive_access(app.https, app.google, app.google_client_id, app.credentials,
                                app.open_url, app.now, runtime, interactive);
        // Only the error text is passed on; tests compare it with the exact message shown to the
        // user.
        if (!result) {
            return std::unexpected(result.error());
        }
        // A JSON string of a token (no escapes in Google's alphabet).
        return result->text.substr(1, result->text.size() - 2);
    }
    // The fake's log of received requests; "[]" means no request reached it.
    std::string log() { return testing::fake_google_get(*fake, "/__control/log"); }
    std::string issued() { return testing::fake_google_get(*fake, "/__control/state"); }

    static inline testing::FakeGoogle *fake = nullptr;
    AppHandle app;
    // Holds the cached access token (slot) that google_drive_access reads first and fills on
    // success.
    OAuthRuntime runtime;
    std::shared_ptr<MemoryCredentialState> store = std::make_shared<MemoryCredentialState>();
    // Taken once per test, so the cached expiries set by tests and the ones computed by the code
    // share one base.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::mutex lock;
    std::vector<std::string> opened;
    // One future per browser follow started by open_url; TearDown and SignInFailures wait on them.
    std::vector<std::future<std::expected<long, std::string>>> browsing;
    // Set false to make open_url fail the way a system with no browser handler does.
    bool browser_works = true;
    bool follow = true;
};

TEST_F(GoogleAccessTest, CacheAnswersWithoutAnythingElse) {
    struct Case {
        std::chrono::seconds left;
        bool hit;
    };
    // Pins the cache threshold: 121 seconds left is used as-is, while 120 seconds counts as
    // expired. With no stored secret, the expired case then fails non-interactively.
    for (Case c : {Case{121s, true}, Case{120s, false}, Case{3600s, true}}) {
        SCOPED_TRACE(c.left.count());
        runtime.slot = CachedAccessToken{"cached", now + c.left};
        store->secret.reset();
        for (bool interactive : {false, true}) {
            // An interactive call on a miss would open the browser, which this test must not do.
            if (!c.hit && interactive) {
                continue; // would start a sign-in
            }
            auto token = access(interactive);
            if (c.hit) {
                EXPECT_EQ(token, (std::expected<std::string, std::string>("cached")));
            } else {
                EXPECT_EQ(token.error(),
                          "Google Drive sign-in expired. Open Drive and connect again.");
            }
        }
    }
    // Cache hits and the quiet failure make no request to the fake and open no browser.
    EXPECT_EQ(log(), "[]");
    EXPECT_TRUE(opened.empty());
}

// With neither a cache entry nor a stored refresh token, the non-interactive mode fails without
// touching the network or the browser.
TEST_F(GoogleAccessTest, NonInteractiveWithoutStoredTokenFailsQuietly) {
    auto token = access(false);
    EXPECT_EQ(token.error(), "Google Drive sign-in expired. Open Drive and connect again.");
    EXPECT_EQ(log(), "[]");
    EXPECT_TRUE(opened.empty());
}

// A keyring read error ends the call even when interactive, before any sign-in is tried.
TEST_F(GoogleAccessTest, StoreFailureEndsTheCallInBothModes) {
    store->fail_read = true;
    for (bool interactive : {false, true}) {
        EXPECT_EQ(access(interactive).error(),
                  "Could not read the Google Drive sign-in from the system keyring.");
    }
    EXPECT_TRUE(opened.empty());
}

TEST_F(GoogleAccessTest, RefreshWithTheStoredToken) {
    // Registers the refresh token with the fake so it will accept it.
    testing::fake_google_control(*fake, R"({"refreshTokens":["1//stored"]})");
    store->secret = utf16le_from_utf8("1//stored");
    for (bool interactive : {false, true}) {
        // Empties the cache each round so both modes actually refresh.
        runtime.slot.reset();
        auto token = access(interactive);
        ASSERT_TRUE(token.has_value()) << token.error();
        EXPECT_TRUE(token->starts_with("ya29."));
        ASSERT_TRUE(runtime.slot.has_value());
        EXPECT_EQ(runtime.slot->access_token, *token);
        // 3599 seconds is the lifetime the fake reports by default, taken over unchanged.
        EXPECT_EQ(runtime.slot->expiry, now + 3599s);
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(stored_token(), "1//stored");
    std::string requests = log();
    // The refresh body is form-encoded in this order: client_id, refresh_token, grant_type. Each
    // "/" becomes %2F, so 1//stored is sent as 1%2F%2Fstored.
    EXPECT_NE(requests.find(std::string("\"body\":\"client_id=") + client_id +
                            "&refresh_token=1%2F%2Fstored&grant_type=refresh_token\""),
              std::string::npos)
        << requests;

    // A new refresh token in a refresh reply is not kept.
    runtime.slot.reset();
    // The reply lacks expires_in and carries a new refresh token.
    testing::fake_google_control(
        *fake, R"({"token":{"body":"{\"access_token\":\"a2\",\"refresh_token\":\"1//new\"}"}})");
    EXPECT_EQ(access(false), (std::expected<std::string, std::string>("a2")));
    // A missing expires_in falls back to 60 seconds.
    EXPECT_EQ(runtime.slot->expiry, now + 60s);
    EXPECT_EQ(stored_token(), "1//stored");
}

TEST_F(GoogleAccessTest, FailedRefreshNonInteractiveKeepsTheToken) {
    // A token the fake has not been told about is refused with 400 invalid_grant.
    store->secret = utf16le_from_utf8("1//unknown"); // the fake answers 400 invalid_grant
    // In non-interactive mode a refused refresh reports the HTTP status and leaves the stored
    // token in place.
    EXPECT_EQ(access(false).error(), "Google sign-in failed (400 Bad Request). Connect again.");
    EXPECT_EQ(stored_token(), "1//unknown");

    const ClosedPort closed;
    // Points the token endpoint at a refused port, so the refresh fails at the connection stage.
    app.google.oauth2_origin = "https://127.0.0.1:" + std::to_string(closed.port);
    EXPECT_EQ(access(false).error(),
              "Could not reach Google sign-in. Check the internet connection.");
    EXPECT_EQ(stored_token(), "1//unknown");
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(runtime.slot.has_value());
}

// In interactive mode a refused refresh removes the stored token and falls through to a browser
// sign-in. The new refresh token is stored, and the fake lists it as one it issued.
TEST_F(GoogleAccessTest, FailedRefreshInteractiveDeletesTheTokenAndSignsIn) {
    store->secret = utf16le_from_utf8("1//unknown");
    auto token = access(true);
    ASSERT_TRUE(token.has_value()) << token.error();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(stored_token(), "1//unknown");
    EXPECT_NE(issued().find(stored_token()), std::string::npos);

    // With the network down during the refresh: deleted, browser opened, then the exchange
    // cannot reach Google either.
    runtime.slot.reset();
    store->secret = utf16le_from_utf8("1//unknown");
    const ClosedPort closed;
    // The closed port makes both the refresh and the later code exchange unreachable. The token is
    // still removed and the browser still opened before the exchange fails.
    app.google.oauth2_origin = "https://127.0.0.1:" + std::to_string(closed.port);
    EXPECT_EQ(access(true).error(),
              "Could not reach Google sign-in. Check the internet connection.");
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_FALSE(store->secret.has_value());

    // A failed deletion does not stop the sign-in.
    store->secret = utf16le_from_utf8("1//unknown");
    // Removal now fails, but with the endpoints restored the sign-in still succeeds and opens the
    // browser a third time.
    store->fail_remove = true;
    app.google = testing::fake_google_endpoints(*fake);
    EXPECT_TRUE(access(true).has_value());
    EXPECT_EQ(opened.size(), 3u);
}

// A successful browser sign-in returns the access token, caches it with the reply's lifetime and
// stores the refresh token. Both tokens must be ones the fake issued.
TEST_F(GoogleAccessTest, BrowserSignInStoresAndCaches) {
    auto token = access(true);
    ASSERT_TRUE(token.has_value()) << token.error();
    ASSERT_TRUE(runtime.slot.has_value());
    EXPECT_EQ(runtime.slot->access_token, *token);
    EXPECT_EQ(runtime.slot->expiry, now + 3599s);
    std::string state = issued();
    EXPECT_NE(state.find(*token), std::string::npos);
    EXPECT_FALSE(stored_token().empty());
    EXPECT_NE(state.find(stored_token()), std::string::npos);

    ASSERT_EQ(opened.size(), 1u);
    const std::string &url = opened[0];
    // The authorization URL must start at the fake's auth path, with client_id first and a
    // redirect to an http loopback address.
    EXPECT_TRUE(url.starts_with(fake->origin + "/o/oauth2/v2/auth?client_id=" + client_id +
                                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
        << url;
    EXPECT_TRUE(url.ends_with("&access_type=offline&include_granted_scopes=true"
                              "&prompt=select_account+consent"))
        << url;
    EXPECT_NE(url.find("&response_type=code&scope=openid+email+https%3A%2F%2Fwww.googleapis.com"
                       "%2Fauth%2Fdrive.file&state="),
              std::string::npos);
    // The redirect URI ends in /callback and is followed directly by response_type.
    EXPECT_NE(url.find("%2Fcallback&response_type="), std::string::npos);
    FormPairs pairs = form_urlencoded_parse(query_of(url));
    // Exactly ten parameters in a fixed order; the keys array lists that order.
    ASSERT_EQ(pairs.size(), 10u);
    const char *keys[] = {"client_id",
                          "redirect_uri",
                          "response_type",
                          "scope",
                          "state",
                          "code_challenge",
                          "code_challenge_method",
                          "access_type",
                          "include_granted_scopes",
                          "prompt"};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(pairs[i].first, keys[i]);
    }
    EXPECT_EQ(pairs[3].second.size(), 55u);
    EXPECT_EQ(pairs[4].second.size(), 24u);
    // An S256 challenge is the unpadded base64url form of a 32-byte SHA-256 digest, which is
    // always 43 characters.
    EXPECT_EQ(pairs[5].second.size(), 43u);
    EXPECT_EQ(pairs[6].second, "S256");

    // The exchange carries the very same redirect URI, and the fake checked the verifier.
    std::string requests = log();
    std::string expected_body = form_urlencode({{"client_id", client_id}}) + "&code=";
    // Finds the exchange request in the log by its body prefix, client_id followed by code.
    std::size_t at = requests.find("\"body\":\"" + expected_body);
    ASSERT_NE(at, std::string::npos) << requests;
    // 8 is the length of "body":" (the quote, body, the quote, the colon, the quote), so at + 8 is
    // where the form body starts and the next quote ends it.
    std::size_t end = requests.find('"', at + 8);
    FormPairs exchange = form_urlencoded_parse(requests.substr(at + 8, end - at - 8));
    // The exchange has five fields: client_id, code, code_verifier, redirect_uri and grant_type.
    ASSERT_EQ(exchange.size(), 5u);
    EXPECT_EQ(exchange[1].first, "code");
    EXPECT_EQ(exchange[2].first, "code_verifier");
    EXPECT_EQ(exchange[2].second.size(), 43u);
    // The exchange must repeat the redirect URI from the authorization URL byte for byte.
    EXPECT_EQ(exchange[3], (std::pair<std::string, std::string>("redirect_uri", pairs[1].second)));
    EXPECT_EQ(exchange[4],
              (std::pair<std::string, std::string>("grant_type", "authorization_code")));
    // The listener is gone once the command has returned.
    auto redirect = url_parse(pairs[1].second);
    ASSERT_TRUE(redirect && redirect->port);
    // Once access returns, nothing accepts connections on the redirect port any more.
    EXPECT_FALSE(port_answers(*redirect->port));
}

TEST_F(GoogleAccessTest, EverySignInHasItsOwnPortStateAndVerifier) {
    ASSERT_TRUE(access(true).has_value());
    // Clears the cache and the stored token so the second call also goes through the browser
    // instead of reusing or refreshing.
    runtime.slot.reset();
    store->secret.reset();
    ASSERT_TRUE(access(true).has_value());
    ASSERT_EQ(opened.size(), 2u);
    FormPairs a = form_urlencoded_parse(query_of(opened[0]));
    FormPairs b = form_urlencoded_parse(query_of(opened[1]));
    EXPECT_NE(form_pairs_get(a, "redirect_uri"), form_pairs_get(b, "redirect_uri"));
    EXPECT_NE(form_pairs_get(a, "state"), form_pairs_get(b, "state"));
    EXPECT_NE(form_pairs_get(a, "code_challenge"), form_pairs_get(b, "code_challenge"));
}

TEST_F(GoogleAccessTest, SignInReplyLifetimes) {
    struct Case {
        const char *issue;
        std::chrono::seconds lifetime;
    };
    // When expires_in is omitted the lifetime is 60s, 3599 is kept as given, and 100000 is capped
    // at 86400s, one day.
    for (Case c : {Case{R"({"expiresIn":"omit"})", 60s}, Case{R"({"expiresIn":3599})", 3599s},
                   Case{R"({"expiresIn":100000})", 86400s}}) {
        SCOPED_TRACE(c.issue);
        runtime.slot.reset();
        testing::fake_google_control(*fake, std::string(R"({"issue":)") + c.issue + "}");
        ASSERT_TRUE(access(true).has_value());
        EXPECT_EQ(runtime.slot->expiry, now + c.lifetime);
    }
}

TEST_F(GoogleAccessTest, SignInFailures) {
    struct Case {
        const char *name;
        std::string control; // switches for the fake, or ""
        std::function<void(GoogleAccessTest &)> arrange;
        std::string text;
        // True only for the blank access token case: the refresh token is stored before the access
        // token is checked.
        bool refresh_stored; // the reply's refresh token ends up stored
    };
    const Case cases[] = {
        {"no offline access", R"({"issue":{"refreshToken":false}})", nullptr,
         "Google sign-in did not return offline access. Remove Quorvel from your Google Account "
         "permissions and connect again.",
         false},
        {"user cancels", R"({"auth":{"error":"access_denied"}})", nullptr,
         "Google sign-in was cancelled.", false},
        {"other error", R"({"auth":{"error":"server_error"}})", nullptr,
         "Google sign-in failed: server_error", false},
        {"state of another sign-in", R"({"auth":{"state":"AAAAAAAAAAAAAAAAAAAAAAAA"}})", nullptr,
         "Google sign-in security check failed. Try again.", false},
        {"exchange refused", R"({"token":{"status":400,"body":"{}"}})", nullptr,
         "Google sign-in failed (400 Bad Request). Connect again.", false},
        {"refresh token cannot be kept", "",
         [](GoogleAccessTest &t) { t.store->fail_write = true; },
         "Could not protect the Google Drive sign-in in the system keyring.", false},
        {"access token refused after storing", R"({"issue":{"accessToken":"  "}})", nullptr,
         "Google sign-in returned an invalid access token.", true},
        {"browser cannot be opened", "", [](GoogleAccessTest &t) { t.browser_works = false; },
         "Could not open the browser for Google sign-in.", false},
        {"endpoint text unparsable", "",
         [](GoogleAccessTest &t) { t.app.google.accounts_origin = "https://exa mple"; },
         "Could not prepare Google sign-in.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset fake and a clean fixture, because the cases run in one
        // test and share state.
        testing::fake_google_control(*fake, R"({"reset":true})");
        if (!c.control.empty()) {
            testing::fake_google_control(*fake, c.control);
        }
        runtime.slot.reset();
        store->secret.reset();
        store->fail_write = false;
        browser_works = true;
        // Restores real endpoints, since one case swaps in an origin that cannot be parsed.
        app.google = testing::fake_google_endpoints(*fake);
        opened.clear();
        if (c.arrange) {
            c.arrange(*this);
        }
        EXPECT_EQ(access(true).error(), c.text);
        // No failure leaves a cached access token.
        EXPECT_FALSE(runtime.slot.has_value());
        EXPECT_EQ(store->secret.has_value(), c.refresh_stored);
        // Whatever happened, the loopback port is free again.
        if (!opened.empty()) {
            auto redirect = url_parse(
                form_pairs_get(form_urlencoded_parse(query_of(opened.back())), "redirect_uri")
                    .value_or(""));
            ASSERT_TRUE(redirect && redirect->port);
            EXPECT_FALSE(port_answers(*redirect->port));
        }
        // Waits here, not only in TearDown, so one case's browser requests finish before the next
        // case resets the fake.
        for (auto &b : browsing) {
            b.wait();
        }
        browsing.clear();
    }
}

// Through the dispatcher: access runs as a pool task, sign-out at once on the caller's thread.
TEST_F(GoogleAccessTest, CommandsThroughTheDispatcher) {
    Framework framework;
    // Copies the fixture's handles, so the dispatcher uses the same fake, clock, browser and
    // credential store.
    framework.app = app;
    std::vector<std::function<void()>> tasks;
    // Tasks are queued rather than run, so the test decides when the pool work happens and can see
    // the reply is still pending.
    framework.pool.spawn = [&](std::function<void()> task) { tasks.push_back(std::move(task)); };
    // Work sent back to the main thread runs inline, so replies appear right after the task is
    // run.
    framework.pool.to_main = [](std::function<void()> job) { job(); };
    // One hour left is well above the 120-second threshold, so the access command is answered from
    // the cache.
    framework.runtime.slot = CachedAccessToken{"cached", now + 1h};
    std::vector<CommandReply> replies;
    auto call = [&](const char *name, const char *args) {
        CommandCall c;
        c.name = name;
        c.args = std::string(args);
        c.respond = [&](CommandReply r) { replies.push_back(std::move(r)); };
        EXPECT_TRUE(invoke_handler(framework, c));
    };
    call("google_drive_access", R"({"interactive":false,"runtime":null,"app":1})");
    EXPECT_TRUE(replies.empty()); // waits for its task
    ASSERT_EQ(tasks.size(), 1u);
    // Running the queued task produces the single reply with the cached token as a JSON string.
    tasks[0]();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok);
    EXPECT_EQ(replies[0].body, "\"cached\"");

    store->secret = utf16le_from_utf8("1//x");
    // Sign-out answers at once with null, and spawns no task. It clears both the cached access
    // token and the stored refresh token.
    call("google_drive_sign_out", "{}");
    ASSERT_EQ(replies.size(), 2u); // answered at once
    EXPECT_TRUE(replies[1].ok);
    EXPECT_EQ(replies[1].body, "null");
    EXPECT_FALSE(framework.runtime.slot.has_value());
    EXPECT_FALSE(store->secret.has_value());
    EXPECT_EQ(tasks.size(), 1u);
}

TEST_F(GoogleAccessTest, NoTokenReachesAFileOrTheOutput) {
    // The home folder name includes the process id, so parallel runs do not share it.
    auto home =
        std::filesystem::temp_directory_path() / ("quorvel-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Covers both a browser sign-in and a later refresh while stdout and stderr are captured.
    auto token = access(true);
    runtime.slot.reset();
    auto refreshed = access(false);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(token.has_value() && refreshed.has_value());
    std::string refresh = stored_token();
    // None of the three secrets, the two access tokens and the refresh token, may appear in the
    // captured output.
    for (const std::string &secret : {*token, *refreshed, refresh}) {
        EXPECT_EQ(out.find(secret), std::string::npos);
        EXPECT_EQ(err.find(secret), std::string::npos);
    }
    // Nothing of ours lands in the user's folders or the temporary folder.
    for (const auto &root : {std::filesystem::temp_directory_path(), home}) {
        std::error_code ec;
        // The error_code overloads turn unreadable or vanishing entries into skipped ones instead
        // of exceptions.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Skips entries with errors, non-regular files and files over 1 MiB (1u << 20 =
            // 1048576 bytes).
            if (ec || !it->is_regular_file(ec) || it->file_size(ec) > (1u << 20)) {
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), {});
            // Any file under either root holding one of the secrets fails the test, and the
            // message names the file.
            for (const std::string &secret : {*token, *refreshed, refresh}) {
                EXPECT_EQ(content.find(secret), std::string::npos) << it->path();
            }
        }
    }
    std::filesystem::remove_all(home);
}

} // namespace
} // namespace quorvel

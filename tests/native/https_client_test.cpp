/*
 * Runs the platform HTTPS client against a local fake server that is started once for the whole
 * suite. The fake's control calls reset it before each test, script its next reply and return a
 * log of the requests it received. Tests build a client from the system factory with the fake's CA
 * file and a deadline, send requests, and compare the reply's status, body and flags with what the
 * log shows. Further cases cover refused connections, trust roots, body limits, deadlines and
 * proxy choice from the environment, including a thread that plays a proxy.
 */
#include "platform/https_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "support/fake_google.h"
#include "support/scoped_env.h"

namespace quorvel {
namespace {

using testing::FakeGoogle;

class HttpsClientTest : public ::testing::Test {
protected:
    // The fake is shared by every test of the fixture: release hands it to the raw static pointer,
    // and TearDownTestSuite deletes it.
    static void SetUpTestSuite() { fake = testing::fake_google_start().release(); }
    static void TearDownTestSuite() { delete fake; }
    // Each test starts from a fake with no scripted reply and an empty log, so log searches see
    // only this test's requests.
    void SetUp() override { testing::fake_google_control(*fake, R"({"reset":true})"); }

    // Every client trusts the fake's CA file; the deadline defaults to 30 seconds, and the
    // body-outcome cases shorten it.
    static HttpsClient client(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        auto built = system_https_client_factory()({fake->ca_file, deadline});
        EXPECT_TRUE(built.has_value());
        return *built;
    }
    // A form-encoded POST to the fake's token endpoint with the body limit at UINT64_MAX and no
    // declared-length limit; ReplyBodyOutcomes overrides both per case.
    static HttpRequest post_token(std::string body = "a=b") {
        return {"POST",
                fake->origin + "/token",
                {{"Content-Type", "application/x-www-form-urlencoded"}},
                std::move(body),
                UINT64_MAX,
                std::nullopt};
    }
    static inline FakeGoogle *fake = nullptr;
};

TEST_F(HttpsClientTest, SendsTheRequestAsGivenAndReusesTheConnection) {
    HttpsClient c = client();
    std::string body(5000, 'x'); // large enough that libcurl would ask for 100-continue
    auto first = c.send(post_token(body));
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->status, 400u); // the fake refuses an unknown grant
    auto second = c.send(post_token("grant_type=x"));
    ASSERT_TRUE(second.has_value()) << second.error();

    // The searches below expect the log to hold header names in lower case and each body as a
    // quoted JSON string.
    std::string log = testing::fake_google_get(*fake, "/__control/log");
    EXPECT_NE(log.find("\"body\":\"" + body + "\""), std::string::npos);
    EXPECT_NE(log.find("\"content-type\":\"application/x-www-form-urlencoded\""),
              std::string::npos);
    // The client adds neither a User-Agent nor an Expect header of its own, even for the 5000-byte
    // body.
    EXPECT_EQ(log.find("user-agent"), std::string::npos) << log;
    EXPECT_EQ(log.find("expect"), std::string::npos) << log;
    // Both requests came over one connection: the same client port twice.
    std::size_t p1 = log.find("\"remotePort\":");
    // The second search starts just past the first match. Each substring runs from the key to the
    // next closing brace, so equal substrings mean equal client ports.
    std::size_t p2 = log.find("\"remotePort\":", p1 + 1);
    ASSERT_NE(p2, std::string::npos);
    EXPECT_EQ(log.substr(p1, log.find('}', p1) - p1), log.substr(p2, log.find('}', p2) - p2));
}

TEST_F(HttpsClientTest, GetWithoutBodyCarriesNoContentType) {
    HttpsClient c = client();
    // A GET with an empty body must send no Content-Type. The fake answers an unknown path with
    // 404 and the body "not found".
    auto reply = c.send({"GET", fake->origin + "/nothing-here", {}, "", UINT64_MAX, std::nullopt});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 404u);
    EXPECT_EQ(reply->body, "not found");
    std::string log = testing::fake_google_get(*fake, "/__control/log");
    EXPECT_EQ(log.find("content-type"), std::string::npos) << log;
}

TEST_F(HttpsClientTest, RedirectIsAnsweredNotFollowed) {
    HttpsClient c = client();
    // The fake's authorization endpoint answers with a redirect; the client must hand back the 302
    // itself instead of requesting the new location.
    auto reply = c.send({"GET",
                         fake->origin + "/o/oauth2/v2/auth?redirect_uri=https%3A%2F%2F127.0.0.1" +
                             "%3A1%2Fcallback&state=s",
                         {},
                         "",
                         UINT64_MAX,
                         std::nullopt});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->status, 302u);
}

TEST_F(HttpsClientTest, TrustsOnlyTheBuiltInRootsWithoutTheExtraOne) {
    // With no extra CA file only the built-in roots are trusted, so the fake's certificate is
    // refused and the send gives no reply.
    auto plain = system_https_client_factory()({"", std::chrono::seconds(5)});
    ASSERT_TRUE(plain.has_value());
    auto reply = plain->send(post_token());
    EXPECT_FALSE(reply.has_value());

    // A CA file that cannot be read makes the factory fail before any request is sent.
    auto missing = system_https_client_factory()({"/nonexistent/ca.pem", std::chrono::seconds(5)});
    EXPECT_FALSE(missing.has_value());
}

TEST_F(HttpsClientTest, ReplyBodyOutcomes) {
    struct Case {
        const char *name;
        std::string script;
        std::uint64_t body_limit;
        std::optional<std::uint64_t> declared_limit;
        std::chrono::milliseconds deadline;
        bool reached; // a head arrived
        bool over, declared_over, incomplete;
        std::size_t body_size;
    };
    using std::chrono::milliseconds;
    // Worked cases. 65537 bytes against a 65536 limit keep 65536 bytes and set body_over_limit. A
    // declared length of 101 against a limit of 100 sets declared_over_limit and keeps no bytes. A
    // truncated reply keeps its 16 scripted bytes and is marked incomplete. A body that stalls for
    // 6000 ms past a 3000 ms deadline keeps 1 byte and is incomplete, and a head that stalls gives
    // no reply at all.
    const Case cases[] = {
        {"exact limit",
         R"({"oversize":65536})",
         65536,
         {},
         milliseconds(30000),
         true,
         false,
         false,
         false,
         65536},
        {"one past the limit",
         R"({"oversize":65537})",
         65536,
         {},
         milliseconds(30000),
         true,
         true,
         false,
         false,
         65536},
        {"declared length within", R"({"oversize":100})", UINT64_MAX, 100, milliseconds(30000),
         true, false, false, false, 100},
        {"declared length past", R"({"oversize":101})", UINT64_MAX, 100, milliseconds(30000), true,
         false, true, false, 0},
        {"cut short",
         R"({"body":"{\"access_token\":","truncate":true})",
         UINT64_MAX,
         {},
         milliseconds(30000),
         true,
         false,
         false,
         true,
         16},
        {"stalls in the body past the deadline",
         R"({"body":"{}","bodyDelayMs":6000})",
         UINT64_MAX,
         {},
         milliseconds(3000),
         true,
         false,
         false,
         true,
         1},
        {"stalls before the head past the deadline",
         R"({"body":"{}","headDelayMs":6000})",
         UINT64_MAX,
         {},
         milliseconds(3000),
         false,
         false,
         false,
         false,
         0},
    };
    // Each case also with the body appended to a text already holding something: the limits
    // count this reply's bytes only.
    for (const bool sink : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sink ? ", into a text" : ""));
            // The case's script becomes the fake's next reply on the token endpoint.
            testing::fake_google_control(*fake, std::string(R"({"token":)") + c.script + "}");
            HttpRequest request = post_token();
            request.body_limit = c.body_limit;
            request.declared_length_limit = c.declared_limit;
            // The 70000 bytes already in the text exceed the 65536 limit, so a limit that counted
            // them would flag every sink case.
            const std::string before(70000, 'b');
            std::string into = before;
            if (sink) {
                request.body_sink = &into;
            }
            // A fresh client per case, since the deadline is fixed when the client is built.
            auto reply = client(c.deadline).send(request);
            ASSERT_EQ(reply.has_value(), c.reached);
            if (!c.reached) {
                continue;
            }
            EXPECT_EQ(reply->status, 200u);
            EXPECT_EQ(reply->body_over_limit, c.over);
            EXPECT_EQ(reply->declared_over_limit, c.declared_over);
            EXPECT_EQ(reply->body_incomplete, c.incomplete);
            // With a sink, the body is appended to the sink and reply->body stays empty; the
            // compare below shows the earlier bytes are left as they were.
            EXPECT_EQ(reply->body.size(), sink ? 0 : c.body_size);
            EXPECT_EQ(into.size(), before.size() + (sink ? c.body_size : 0));
            EXPECT_EQ(into.compare(0, before.size(), before), 0);
        }
    }
}

TEST_F(HttpsClientTest, NoListenerIsNoReply) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // Port 0 was bound, so getsockname reads back the port the kernel picked.
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    // Bound but not listening: a connection is refused, and no other program can take the
    // port until the socket is closed.
    auto reply = client().send({"GET",
                                "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                                {},
                                "",
                                UINT64_MAX,
                                std::nullopt});
    close(s);
    // A refused connection is an error, never a reply.
    EXPECT_FALSE(reply.has_value());
}

TEST(HttpsProxyTest, ChoiceFromEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char *name;
        Env env;
        std::string proxy;
        std::string no_proxy;
    };
    // Lower-case names win over upper case, and the scheme's own variable wins over ALL_PROXY. An
    // empty value counts as unset, HTTP_PROXY is not used for https, and a set REQUEST_METHOD
    // makes every proxy ignored.
    const Case cases[] = {
        {"none", {}, "", ""},
        {"upper case https", {{"HTTPS_PROXY", "http://p:1"}}, "http://p:1", ""},
        {"lower case wins",
         {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
         "http://low:1",
         ""},
        {"http proxy is not for https", {{"HTTP_PROXY", "http://h:1"}}, "", ""},
        {"all proxy", {{"ALL_PROXY", "socks5://a:1"}}, "socks5://a:1", ""},
        {"lower all proxy", {{"all_proxy", "http://a:2"}}, "http://a:2", ""},
        {"https before all",
         {{"ALL_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}},
         "http://s:1",
         ""},
        {"empty value is unset",
         {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "http://a:1"}},
         "http://a:1",
         ""},
        {"no proxy list",
         {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1,.corp"}},
         "http://p:1",
         "127.0.0.1,.corp"},
        {"lower no proxy", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "http://p:1", "*"},
        {"CGI ignores every proxy",
         {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://p:1"}, {"ALL_PROXY", "http://a:1"}},
         "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The environment is read only through the lookup, so each case supplies its map and the
        // process environment is never touched.
        ProxyChoice choice = proxy_from_environment("https", [&](const char *name) -> const char * {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(choice.proxy, c.proxy);
        EXPECT_EQ(choice.no_proxy, c.no_proxy);
    }
    // For the "http" scheme, HTTP_PROXY is the variable used.
    EXPECT_EQ(proxy_from_environment("http",
                                     [](const char *name) -> const char * {
                                         return std::string(name) == "HTTP_PROXY" ? "http://h:1"
                                                                                  : nullptr;
                                     })
                  .proxy,
              "http://h:1");
}

// The client really goes through the proxy named in the environment: a listener that plays
// the proxy sees the CONNECT for the target.
TEST(HttpsProxyTest, RequestGoesThroughTheEnvironmentsProxy) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Bound to port 0 and listening, so the kernel picks the port and the thread can accept one
    // connection.
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
    std::string seen;
    std::thread proxy([&] {
        // A client that never comes must not hold the test: a bound no passing run reaches.
        pollfd incoming{s, POLLIN, 0};
        if (poll(&incoming, 1, 60'000) != 1) {
            return;
        }
        int c = accept(s, nullptr, nullptr);
        // The whole head, however many reads it takes.
        char buf[2048];
        ssize_t n = 0;
        // Reading stops at the blank line that ends the head, or when read returns 0 or fails.
        while (seen.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) {
            seen.append(buf, static_cast<std::size_t>(n));
        }
        // A 403 to CONNECT refuses the tunnel, so the client never gets a reply head from the
        // target.
        const char refuse[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!write(c, refuse, sizeof refuse - 1);
        close(c);
    });
    std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ScopedEnv env{{"HTTPS_PROXY", proxy_url}};
    // No CA file is given: the request never gets past the proxy, so no certificate is checked.
    auto built = system_https_client_factory()({"", std::chrono::seconds(5)});
    ASSERT_TRUE(built.has_value());
    // The client must pass this name to the proxy unresolved in its CONNECT, which the thread
    // records.
    auto reply = built->send({"GET", "https://example.invalid/x", {}, "", UINT64_MAX, {}});
    // Join before closing the socket and reading seen, so the thread is done with both.
    proxy.join();
    close(s);
    EXPECT_FALSE(reply.has_value()); // the proxy refused the tunnel: no reply head
    EXPECT_TRUE(seen.starts_with("CONNECT example.invalid:443 HTTP/1.1\r\n")) << seen;
}

} // namespace
} // namespace quorvel

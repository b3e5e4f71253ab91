/*
 * Tests the OAuth token code in two parts. The first checks how strict token_response_deserialize
 * is, using a table of reply bodies. The second runs oauth_token_request against the fake Google
 * server to check form encoding, the error texts and TLS setup failures. The fixture starts one
 * server for the whole suite and resets it before each test, so scripted replies and the request
 * log never carry over from one test to the next.
 */
#include "google/oauth.h"

#include <gtest/gtest.h>

#include "commands/app_handle.h"
#include "support/fake_google.h"

namespace quorvel {
namespace {

TEST(TokenResponseTest, ReaderIsStrict) {
    struct Case {
        const char *body;
        std::optional<TokenResponse> expected; // nullopt: refused
    };
    auto ok = [](std::string access, std::uint64_t expires,
                 std::optional<std::string> refresh) -> std::optional<TokenResponse> {
        return TokenResponse{std::move(access), expires, std::move(refresh)};
    };
    // The accepted rows show that a missing expires_in reads as 0 and a null refresh_token as
    // absent, that unknown members of any shape are skipped, and that member order does not
    // matter.
    const Case cases[] = {
        {R"({"access_token":"x"})", ok("x", 0, std::nullopt)},
        {R"({"access_token":"","refresh_token":""})", ok("", 0, "")},
        {R"({"access_token":"a","expires_in":3599,"refresh_token":"r"})", ok("a", 3599, "r")},
        {R"({"access_token":"a","refresh_token":null})", ok("a", 0, std::nullopt)},
        {R"({"access_token":"a","expires_in":0})", ok("a", 0, std::nullopt)},
        {R"({"access_token":"a","expires_in":18446744073709551615})",
         ok("a", UINT64_MAX, std::nullopt)},
        {" \t\r\n{\"access_token\":\"a\"} \n", ok("a", 0, std::nullopt)},
        {R"({"access_token":"a\u00e9\n","token_type":"Bearer","scope":"s","id_token":"e.y.j",
            "other":{"deep":[1,2.5,null,true]}})",
         ok("a\xC3\xA9\n", 0, std::nullopt)},
        {R"({"expires_in":1,"access_token":"late"})", ok("late", 1, std::nullopt)},
        // refused
        {R"({"access_token":"a","expires_in":3599.5})", std::nullopt},
        {R"({"access_token":"a","expires_in":3599.0})", std::nullopt},
        {R"({"access_token":"a","expires_in":1e3})", std::nullopt},
        {R"({"access_token":"a","expires_in":"3599"})", std::nullopt},
        {R"({"access_token":"a","expires_in":null})", std::nullopt},
        {R"({"access_token":"a","expires_in":-1})", std::nullopt},
        {R"({"access_token":"a","expires_in":-0})", std::nullopt},
        {R"({"expires\u005fin":-0,"x":{"expires_in":1},"access_token":"a"})", std::nullopt},
        {R"({"x":-0,"expires_in":0,"access_token":"a"})", ok("a", 0, std::nullopt)},
        {R"({"access_token":"a","expires_in":18446744073709551616})", std::nullopt},
        {R"({"access_token":null})", std::nullopt},
        {R"({"access_token":7})", std::nullopt},
        {R"({"Access_Token":"a"})", std::nullopt},
        {R"({"access_token":"a","access_token":"b"})", std::nullopt},
        {R"({"access_token":"a","expires_in":1,"expires_in":2})", std::nullopt},
        {R"({"access_token":"a","refresh_token":null,"refresh_token":"r"})", std::nullopt},
        {R"({"access_token":"a","refresh_token":5})", std::nullopt},
        {R"({"access_token":"a"} x)", std::nullopt},
        {R"({"access_token":"a"}{})", std::nullopt},
        {R"({"access_token":"a",})", std::nullopt},
        {R"(["access_token"])", std::nullopt},
        {"\"x\"", std::nullopt},
        {"", std::nullopt},
        {"{\"access_token\":\"\xFF\"}", std::nullopt},
        {"\xC2\xA0{\"access_token\":\"a\"}", std::nullopt}, // only JSON white space around
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::optional<TokenResponse> got = token_response_deserialize(c.body);
        // ASSERT ends the test at the first row whose acceptance differs, so the field checks
        // below only compare two present values.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->access_token, c.expected->access_token);
            EXPECT_EQ(got->expires_in, c.expected->expires_in);
            EXPECT_EQ(got->refresh_token, c.expected->refresh_token);
        }
    }
}

class TokenRequestTest : public ::testing::Test {
protected:
    // release passes ownership to the raw pointer, and TearDownTestSuite deletes it, which stops
    // the server and removes its folder.
    static void SetUpTestSuite() { fake = testing::fake_google_start().release(); }
    static void TearDownTestSuite() { delete fake; }
    // SetUp also rebuilds the app's HTTPS factory and endpoints, so a test that changed them
    // leaves nothing behind for the next one.
    void SetUp() override {
        testing::fake_google_control(*fake, R"({"reset":true})");
        app.https = system_https_client_factory();
        app.google = testing::fake_google_endpoints(*fake);
    }
    static inline testing::FakeGoogle *fake = nullptr;
    AppHandle app;
};

TEST_F(TokenRequestTest, RefreshFormIsSentInOrderAndFormEncoded) {
    // The fake is told to accept this refresh token, whose characters need form encoding.
    testing::fake_google_control(*fake, R"({"refreshTokens":["1//r+t/é ~"]})");
    auto reply = oauth_token_request(app.https, app.google,
                                     {{"client_id", "12-ab.apps.googleusercontent.com"},
                                      {"refresh_token", "1//r+t/é ~"},
                                      {"grant_type", "refresh_token"}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->access_token.starts_with("ya29."));
    EXPECT_EQ(reply->expires_in, 3599u);
    EXPECT_FALSE(reply->refresh_token.has_value());

    std::string log = testing::fake_google_get(*fake, "/__control/log");
    // The expected body shows the fields sent in argument order: slashes, plus and tilde are
    // percent-encoded, the non-ASCII letter is sent as its UTF-8 bytes, and the space becomes '+'.
    EXPECT_NE(log.find("\"body\":\"client_id=12-ab.apps.googleusercontent.com&refresh_token="
                       "1%2F%2Fr%2Bt%2F%C3%A9+%7E&grant_type=refresh_token\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"content-type\":\"application/x-www-form-urlencoded\""),
              std::string::npos);
    // The log is searched as raw text, so these header names must not appear anywhere in it: the
    // token request sends neither header.
    EXPECT_EQ(log.find("authorization"), std::string::npos);
    EXPECT_EQ(log.find("user-agent"), std::string::npos);
    // The request goes to /token with an empty query.
    EXPECT_NE(log.find("\"path\":\"/token\",\"query\":\"\""), std::string::npos);
}

TEST_F(TokenRequestTest, FailuresHaveTheirTexts) {
    struct Case {
        const char *name;
        std::string script;
        std::string text;
    };
    const std::string invalid = "Google sign-in returned an invalid response.";
    const std::string oversized = "Google sign-in returned an oversized response.";
    const std::string incomplete = "Google sign-in returned an incomplete response.";
    // Each script sets the fake's next token reply. The rows show that a 302 is not followed, and
    // that a status with no known phrase gets a placeholder. A 65,536-byte body is the most that
    // is accepted, and error statuses are size-checked too: an oversized 500 reports size, not
    // status. An empty 204 counts as an invalid response.
    const Case cases[] = {
        {"400 with Google's error object",
         R"({"status":400,"body":"{\"error\":\"invalid_grant\"}"})",
         "Google sign-in failed (400 Bad Request). Connect again."},
        {"302 is not followed", R"({"status":302,"headers":{"Location":"/token2"}})",
         "Google sign-in failed (302 Found). Connect again."},
        {"status without a phrase", R"({"status":499,"body":"{}"})",
         "Google sign-in failed (499 <unknown status code>). Connect again."},
        {"500", R"({"status":500,"body":"oops"})",
         "Google sign-in failed (500 Internal Server Error). Connect again."},
        {"200 of 65,536 bytes is read", R"({"oversize":65536})", ""},
        {"200 of 65,537 bytes", R"({"oversize":65537})", oversized},
        {"500 of 70,000 bytes", R"({"status":500,"oversize":70000})", oversized},
        {"cut short", R"({"body":"{\"access_token\":\"abc\"}","truncate":true})", incomplete},
        {"empty 200", R"({"body":""})", invalid},
        {"empty 204", R"({"status":204,"body":""})", invalid},
        {"text after the object", R"({"body":"{\"access_token\":\"a\"}x"})", invalid},
        {"not JSON", R"({"body":"<html>"})", invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::fake_google_control(*fake, R"({"token":)" + c.script + "}");
        auto reply = oauth_token_request(app.https, app.google, {{"grant_type", "refresh_token"}});
        // An empty expected text marks a row that must succeed.
        if (c.text.empty()) {
            EXPECT_TRUE(reply.has_value());
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), c.text);
        }
    }
}

TEST_F(TokenRequestTest, NoReplyAndNoClient) {
    // Each case works on a copy of the fixture's app, so changing its endpoints leaves the app
    // that SetUp built untouched.
    AppHandle untrusting = app;
    untrusting.google.extra_ca_file.clear(); // the fake's root is not among the built-in ones
    // Without the fake's root the TLS handshake cannot succeed, and that failure is reported with
    // the same text as an unreachable server.
    EXPECT_EQ(oauth_token_request(untrusting.https, untrusting.google, {{"a", "b"}}).error(),
              "Could not reach Google sign-in. Check the internet connection.");

    AppHandle unreadable_root = app;
    // A root file that cannot be read gives its own text, different from the failed-handshake one.
    unreadable_root.google.extra_ca_file = "/nonexistent/root.pem";
    EXPECT_EQ(
        oauth_token_request(unreadable_root.https, unreadable_root.google, {{"a", "b"}}).error(),
        "Could not start Google sign-in securely.");
}

} // namespace
} // namespace quorvel

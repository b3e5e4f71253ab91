/*
 * Tests the OAuth helpers. The access-token cache lives in OAuthRuntime's slot: it is stored under
 * one clock lambda and looked up under another. The refresh token is kept as UTF-16LE bytes in the
 * credential store reached through AppHandle. Sign-out clears both. Each case builds its own
 * runtime or MemoryApp, so no state passes between cases, and every clock returns a fixed time
 * point, so expiry comparisons are exact.
 */
#include "google/oauth.h"

#include <gtest/gtest.h>

#include "commands/app_handle.h"
#include "common/text.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using time_point = std::chrono::system_clock::time_point;

// A fixed instant that every clock lambda returns or offsets from, so stored expiries can be
// compared for equality.
const time_point start = time_point{} + std::chrono::hours(500'000);

TEST(AccessTokenCacheTest, LifetimeIsClampedAnd120SecondsAreKeptInReserve) {
    struct Case {
        std::uint64_t expires_in;
        std::int64_t lifetime; // what the cache keeps
    };
    // Below 60 seconds the lifetime rises to 60 and above 86,400 it falls to 86,400; values in
    // between are kept. UINT64_MAX must clamp to 86,400 like any other large value. Example: 3599
    // gives an expiry of start+3599s.
    for (Case c : {Case{0, 60}, Case{59, 60}, Case{60, 60}, Case{3599, 3599}, Case{86'400, 86'400},
                   Case{100'000, 86'400}, Case{UINT64_MAX, 86'400}}) {
        SCOPED_TRACE(c.expires_in);
        OAuthRuntime runtime;
        auto stored = access_token_cache_store(runtime, {"tok", c.expires_in, std::nullopt},
                                               [] { return start; });
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, "tok");
        ASSERT_TRUE(runtime.slot.has_value());
        EXPECT_EQ(runtime.slot->expiry, start + std::chrono::seconds(c.lifetime));

        // 121 seconds before the expiry the token is given; 120 or fewer, it is not.
        auto at = [&](std::int64_t seconds_before) {
            // For a lifetime of 60, at(121) asks at start-61s, before the store time. It still
            // gets the token, since only the distance to expiry is judged.
            time_point t = start + std::chrono::seconds(c.lifetime - seconds_before);
            return access_token_cache_lookup(runtime, [t] { return t; });
        };
        EXPECT_EQ(at(121), std::optional<std::string>("tok"));
        EXPECT_EQ(at(120), std::nullopt);
        EXPECT_EQ(at(-10), std::nullopt);
        EXPECT_TRUE(runtime.slot.has_value()); // an expired token stays until replaced
    }
}

TEST(AccessTokenCacheTest, TokenIsJudgedBeforeTheSlotChanges) {
    struct Case {
        std::string token;
        bool accepted;
    };
    // 4,096 bytes is the longest token accepted. Empty and whitespace-only tokens, including a
    // non-ASCII space, are rejected, as are longer ones.
    const Case cases[] = {
        {std::string(4096, 'a'), true},
        {std::string(4097, 'a'), false},
        {"", false},
        {" \t\n", false},
        {"\xE3\x80\x80", false}, // ideographic space only
        {"  padded  ", true},    // kept exactly as received
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.token.size());
        OAuthRuntime runtime;
        // The slot is filled first, so a rejected token can be shown to leave the earlier one in
        // place.
        runtime.slot = CachedAccessToken{"earlier", start + 1h};
        auto stored =
            access_token_cache_store(runtime, {c.token, 3600, std::nullopt}, [] { return start; });
        if (c.accepted) {
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(*stored, c.token);
            EXPECT_EQ(runtime.slot->access_token, c.token);
        } else {
            EXPECT_EQ(stored.error(), "Google sign-in returned an invalid access token.");
            EXPECT_EQ(runtime.slot->access_token, "earlier");
        }
    }
}

TEST(AccessTokenCacheTest, EmptySlotGivesNothing) {
    OAuthRuntime runtime;
    EXPECT_EQ(access_token_cache_lookup(runtime, [] { return start; }), std::nullopt);
}

// An application handle whose credential store lives in memory.
struct MemoryApp {
    // Shared with the store made from it, so the test reads what the store wrote in state->secret,
    // and the fail_* flags set here drive the store's failures.
    std::shared_ptr<MemoryCredentialState> state = std::make_shared<MemoryCredentialState>();
    AppHandle app;
    MemoryApp() { app.credentials = memory_credential_store(state); }
    // Seeds the entry in the same UTF-16LE form that refresh_token_store writes.
    void put_text(std::string_view utf8) { state->secret = utf16le_from_utf8(utf8); }
};

const char *const read_failed = "Could not read the Google Drive sign-in from the system keyring.";
const char *const write_failed =
    "Could not protect the Google Drive sign-in in the system keyring.";
const char *const invalid_refresh = "Google returned an invalid refresh token.";
const char *const remove_failed =
    "Could not remove the Google Drive sign-in from the system keyring.";

TEST(RefreshTokenStoreTest, StoreKeepsTheTokenAsUtf16AndJudgesIt) {
    struct Case {
        const char *name;
        std::string token;
        const char *error; // nullptr: stored
    };
    // There are two limits. The UTF-8 text may hold up to 4,096 bytes, past which the error is
    // invalid_refresh. Its UTF-16 form may hold up to 1,280 code units, past which the error is
    // write_failed. For example, 1,281 'r' is within the byte limit but one unit over. Each 4-byte
    // character becomes a surrogate pair: 640 of them are 2,560 bytes and 1,280 units, and the
    // leading "x" makes 1,281.
    const Case cases[] = {
        {"plain", "1//abc", nullptr},
        {"blanks kept", "  1//abc \t", nullptr},
        {"1,280 code units", std::string(1280, 'r'), nullptr},
        {"1,281 code units", std::string(1281, 'r'), write_failed},
        {"4,097 bytes", std::string(4097, 'r'), invalid_refresh},
        {"empty", "", invalid_refresh},
        {"blank", "   ", invalid_refresh},
        // 640 characters outside the BMP: 1,280 code units in 2,560 bytes of UTF-8.
        {"surrogate pairs at the limit",
         [] {
             std::string s;
             for (int i = 0; i < 640; ++i)
                 s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         nullptr},
        {"one pair past the limit",
         [] {
             std::string s = "x";
             for (int i = 0; i < 640; ++i)
                 s += "\xF0\x9F\x98\x80";
             return s;
         }(),
         write_failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryApp m;
        m.put_text("earlier");
        auto stored = refresh_token_store(m.app.credentials, c.token);
        if (c.error == nullptr) {
            ASSERT_TRUE(stored.has_value()) << stored.error();
            EXPECT_EQ(m.state->secret, utf16le_from_utf8(c.token));
            auto read = refresh_token_read(m.app.credentials);
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(*read, std::optional<std::string>(c.token));
        } else {
            EXPECT_EQ(stored.error(), c.error);
            // A rejected token never replaces what was stored.
            EXPECT_EQ(m.state->secret, utf16le_from_utf8("earlier"));
        }
    }
}

TEST(RefreshTokenStoreTest, ReadJudgesWhatIsStored) {
    struct Case {
        const char *name;
        std::optional<std::vector<std::uint8_t>> blob;
        std::optional<std::string> token; // when the read succeeds
        const char *error;
    };
    auto blob = [](std::string_view s) { return utf16le_from_utf8(s); };
    // An absent or empty entry reads as no token, as do entries holding only blanks or more than
    // 4,096 bytes; these are successes carrying nullopt. Only malformed UTF-16, such as an odd
    // byte count or an unpaired surrogate, is an error. The bytes are little-endian: the "pair"
    // case holds units D83D then DE00, a valid high-low pair.
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, nullptr},
        {"token", blob("1//x"), "1//x", nullptr},
        {"surrounding blanks", blob(" 1//x "), " 1//x ", nullptr},
        {"only blanks", blob(" \t "), std::nullopt, nullptr},
        {"empty", std::vector<std::uint8_t>{}, std::nullopt, nullptr},
        {"4,096 bytes", blob(std::string(4096, 'a')), std::string(4096, 'a'), nullptr},
        {"4,097 bytes", blob(std::string(4097, 'a')), std::nullopt, nullptr},
        {"odd byte count", std::vector<std::uint8_t>{'a', 0, 'b'}, std::nullopt, read_failed},
        {"lone high surrogate", std::vector<std::uint8_t>{'a', 0, 0x00, 0xD8}, std::nullopt,
         read_failed},
        {"lone low surrogate", std::vector<std::uint8_t>{0x00, 0xDC, 'a', 0}, std::nullopt,
         read_failed},
        {"pair", std::vector<std::uint8_t>{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryApp m;
        m.state->secret = c.blob;
        auto read = refresh_token_read(m.app.credentials);
        if (c.error == nullptr) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, c.token);
        } else {
            EXPECT_EQ(read.error(), c.error);
        }
        EXPECT_EQ(m.state->secret, c.blob); // reading never changes the entry
    }
}

TEST(RefreshTokenStoreTest, StoreFailuresHaveTheirTexts) {
    MemoryApp m;
    // All three faults are set at once, and each operation reports its own text.
    m.state->fail_read = m.state->fail_write = m.state->fail_remove = true;
    EXPECT_EQ(refresh_token_read(m.app.credentials).error(), read_failed);
    EXPECT_EQ(refresh_token_store(m.app.credentials, "1//x").error(), write_failed);
    EXPECT_EQ(refresh_token_delete(m.app.credentials).error(), remove_failed);

    // A default AppHandle has no credential store, so every call reports the keyring as
    // unavailable.
    AppHandle none; // no store at all
    const char *unavailable = "The system keyring is unavailable.";
    EXPECT_EQ(refresh_token_read(none.credentials).error(), unavailable);
    EXPECT_EQ(refresh_token_store(none.credentials, "1//x").error(), unavailable);
    EXPECT_EQ(refresh_token_delete(none.credentials).error(), unavailable);
    // The token is judged before the entry is opened.
    EXPECT_EQ(refresh_token_store(none.credentials, "").error(), invalid_refresh);
}

TEST(SignOutTest, EmptiesTheCacheAndDeletesTheToken) {
    struct Case {
        const char *name;
        bool stored;
        bool fail_remove;
    };
    // The three cases: a stored token, an empty entry (deleting nothing still succeeds), and a
    // store whose delete fails.
    for (Case c : {Case{"signed in", true, false}, Case{"no stored token", false, false},
                   Case{"store cannot delete", true, true}}) {
        SCOPED_TRACE(c.name);
        MemoryApp m;
        if (c.stored) {
            m.put_text("1//x");
        }
        m.state->fail_remove = c.fail_remove;
        OAuthRuntime runtime;
        runtime.slot = CachedAccessToken{"tok", start + 1h};
        auto result = google_drive_sign_out(m.app.credentials, runtime);
        // The cached access token is dropped even when the keyring delete fails.
        EXPECT_FALSE(runtime.slot.has_value());
        if (c.fail_remove) {
            EXPECT_EQ(result.error(), remove_failed);
            EXPECT_TRUE(m.state->secret.has_value());
        } else {
            ASSERT_TRUE(result.has_value());
            // On success the command's reply text is the literal "null".
            EXPECT_EQ(result->text, "null");
            EXPECT_FALSE(m.state->secret.has_value());
        }
    }
}
} // namespace
} // namespace quorvel

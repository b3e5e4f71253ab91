#include "common/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using quorvel::base64_decode_canonical;

std::string as_text(const std::vector<std::uint8_t> &bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(Base64, CanonicalTextsDecode) {
    struct Case {
        const char *text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"AA==", std::string(1, '\0')},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"////", "\xff\xff\xff"},
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto &c : cases) {
        const auto decoded = base64_decode_canonical(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(as_text(*decoded), c.bytes) << c.text;
    }
}

TEST(Base64, NonCanonicalTextsAreRefused) {
    const char *cases[] = {
        "Zg",           // padding missing
        "Zg=",          // one "=" where two are needed
        "Zm8",          // padding missing
        "Zh==",         // unused bits not zero
        "Zm9=",         // unused bits not zero
        "Zm9v\nYmFy",   // line break
        "Zm9v\r\nYmFy", // line break
        "Zm9v YmFy",    // space
        " Zm9v",        // leading space
        "Zm9v\t",       // tab
        "Zm-v",         // base64url character
        "Zm_v",         // base64url character
        "Zg==Zg==",     // "=" before the end
        "Zm=v",         // interior "="
        "Z===",         // too much padding
        "====",         // padding only
        "Zm9vY===",     // too much padding
        "Zm9v=",        // length not a multiple of 4
        "Zm9vY",        // length not a multiple of 4
        "Zm9\x80",      // byte outside ASCII
        "Zm9\0",        // NUL (only "Zm9" reaches the decoder: bad length)
    };
    for (const char *text : cases) {
        EXPECT_FALSE(base64_decode_canonical(text).has_value()) << text;
    }
    EXPECT_FALSE(base64_decode_canonical(std::string_view("Zm9\0", 4)).has_value());
}

// Long texts go through the vector path: every position of a bad character, of each kind,
// must be refused, and every length must round-trip through the encoder.
TEST(Base64, LongTextsRoundTripAndRefuseABadCharacterAnywhere) {
    std::mt19937 random(7);
    for (std::size_t size = 0; size < 300; ++size) {
        std::vector<std::uint8_t> bytes(size);
        for (auto &b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        const std::string text = quorvel::base64_encode(bytes);
        const auto decoded = base64_decode_canonical(text);
        ASSERT_TRUE(decoded.has_value()) << size;
        ASSERT_EQ(*decoded, bytes) << size;
    }
    std::vector<std::uint8_t> bytes(600);
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    const std::string text = quorvel::base64_encode(bytes);
    for (const char bad : {'\n', ' ', '-', '_', '=', '\x80', '\xff', '\0', '@', '[', '`', '{'}) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            std::string broken = text;
            broken[at] = bad;
            ASSERT_FALSE(base64_decode_canonical(broken).has_value())
                << "byte " << int(static_cast<unsigned char>(bad)) << " at " << at;
        }
    }
}

TEST(Base64, DecodesTheLargestExportTextToItsExactSize) {
    // 55,924,056 characters: with "==" that is 41,943,040 bytes; without padding 41,943,042.
    constexpr std::size_t length = 55'924'056;
    EXPECT_EQ(quorvel::base64_decoded_capacity(length), 41'943'042u);
    std::string text(length, 'A');
    text[length - 2] = '=';
    text[length - 1] = '=';
    auto decoded = base64_decode_canonical(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), 41'943'040u);
    text[length - 2] = 'Q';
    text[length - 1] = 'Q';
    decoded = base64_decode_canonical(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), 41'943'042u);
    EXPECT_EQ(decoded->back(), 0x10);
}

TEST(Base64, DecodesIntoACallerBuffer) {
    std::vector<std::uint8_t> out(quorvel::base64_decoded_capacity(8));
    EXPECT_EQ(out.size(), 6u);
    const auto size = quorvel::base64_decode_canonical_into("Zm9vYg==", out);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, 4u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "foob");
}

TEST(Base64, Encoders) {
    struct Case {
        std::string bytes;
        const char *standard;
        const char *url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"\xff\xfe", "//4=", "__4"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(quorvel::base64_encode(c.bytes), c.standard);
        EXPECT_EQ(quorvel::base64url_encode(c.bytes), c.url);
    }
}

} // namespace

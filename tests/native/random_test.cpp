/*
 * Checks the random helpers: base64url text has the unpadded length for its byte count and uses
 * only URL-safe characters, and repeated draws of text and of 64-bit numbers all differ.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvel {
namespace {

TEST(RandomTest, Base64urlLengthsAndAlphabet) {
    struct Case {
        std::size_t bytes;
        std::size_t chars;
    };
    // Length is ceil(bytes * 4 / 3) with no padding: 16 bytes give 21.3, so 22 characters; 32
    // bytes give 42.7, so 43.
    for (Case c : {Case{0, 0}, Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{16, 22}, Case{18, 24},
                   Case{32, 43}}) {
        std::string text = random_base64url(c.bytes);
        EXPECT_EQ(text.size(), c.chars) << c.bytes;
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_"),
                  std::string::npos)
            << text;
    }
}

TEST(RandomTest, ValuesDiffer) {
    std::set<std::string> seen;
    std::set<std::uint64_t> numbers;
    for (int i = 0; i < 64; ++i) {
        seen.insert(random_base64url(32));
        numbers.insert(random_u64());
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(numbers.size(), 64u);
    EXPECT_EQ(random_bytes(4096).size(), 4096u);
}

} // namespace
} // namespace quorvel

/*
 * Checks trimming and splitting on Unicode white space, and lossy UTF-8 decoding.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(TextTest, TrimSplitAndLossyDecoding) {
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0 a b\t\xE2\x80\x83"), "a b");
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0"), "");
    EXPECT_EQ(trim_unicode_white_space("x\xC2"), "x\xC2"); // a broken tail is not white space
    std::vector<std::string_view> pieces = split_unicode_white_space("  GET \t /x\xC2\xA0HTTP/1.1 ");
    EXPECT_EQ(pieces, (std::vector<std::string_view>{"GET", "/x", "HTTP/1.1"}));
    // Each broken piece, whether one bad byte or a multi-byte start cut off early, becomes exactly
    // one replacement sequence.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b\xE2\x82"
                         "c\xF0\x9F\x98"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "c\xEF\xBF\xBD");
    // Unlike a cut-off sequence, this one is replaced byte by byte, so three bytes give three
    // replacements.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
}

} // namespace
} // namespace quorvel

/*
 * Checks how drive_config_build turns a raw client id into a Drive configuration, and how
 * drive_config_json writes it. Surrounding white space is trimmed, Unicode spaces included. The id
 * counts as configured only when the trimmed text ends in the exact lowercase suffix, and the
 * scope is fixed. The JSON is compact, with its three keys in a set order.
 */
#include <gtest/gtest.h>

#include "google/drive_config.h"

using namespace quorvel;

TEST(DriveConfigBuild, SuffixRuleAndTrimming) {
    struct Case {
        std::string id;
        bool configured;
        std::string client_id;
    };
    // The suffix is 27 bytes: the suffix alone still counts as configured, while the 26 bytes
    // after its dot do not.
    const std::string suffix = ".apps.googleusercontent.com";
    const std::string full = "123456789012-abcdefghijklmnopqrstuvwxyz012345" + suffix;
    const Case cases[] = {
        {full, true, full},
        {suffix, true, suffix},                      // exactly the 27 bytes
        {suffix.substr(1), false, suffix.substr(1)}, // 26 bytes
        {"", false, ""},
        {" \t\n", false, ""},
        {"  " + full + "\r\n", true, full},
        {"\xC2\xA0" + full + "\xE3\x80\x80", true, full},     // no-break and ideographic spaces
        {"\xE2\x80\x83" + suffix + "\xC2\x85", true, suffix}, // em space, next line
        {full + "x", false, full + "x"},
        {"123.APPS.GOOGLEUSERCONTENT.COM", false, "123.APPS.GOOGLEUSERCONTENT.COM"},
        {full + "\xE2\x80\x8B", false,
         full + "\xE2\x80\x8B"}, // zero-width space is not white space
    };
    // The kept clientId is the trimmed text even when it is not configured; for example, white
    // space alone becomes the empty string.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        auto config = drive_config_build(c.id);
        EXPECT_EQ(config.configured, c.configured);
        EXPECT_EQ(config.clientId, c.client_id);
        EXPECT_EQ(config.scope, "https://www.googleapis.com/auth/drive.file");
    }
}

// The id lacks the suffix, so configured is false; trimming keeps the inner quote, which the
// output escapes as a backslash and a quote.
TEST(DriveConfigJson, CompactWithKeysInOrder) {
    EXPECT_EQ(drive_config_json(drive_config_build(" a\"b ")).text,
              R"({"configured":false,"clientId":"a\"b","scope":)"
              R"("https://www.googleapis.com/auth/drive.file"})");
}

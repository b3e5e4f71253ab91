#include "common/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(IoError, SystemDescriptionWithCode) {
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {ENOENT, "No such file or directory (os error 2)"},
        {EACCES, "Permission denied (os error 13)"},
        {ENOSPC, "No space left on device (os error 28)"},
        {EISDIR, "Is a directory (os error 21)"},
        {EROFS, "Read-only file system (os error 30)"},
        {99999, "Unknown error 99999 (os error 99999)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(quorvel::io_error_text(c.code), c.text);
    }
    EXPECT_EQ(quorvel::io_error_short_write(), "failed to write whole buffer");
}

} // namespace

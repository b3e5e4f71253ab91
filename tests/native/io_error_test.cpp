/*
 * Checks the error texts and write_all. io_error_text gives the system message followed by "(os
 * error N)", or an "Unknown error" message for a code the system does not know. write_all writes a
 * whole buffer and returns 0, or the errno of the write that failed.
 */
#include "common/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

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

// A buffer larger than a pipe holds arrives whole, written in several parts; failures give the
// failing write's code.
TEST(IoError, WriteAll) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // A buffer of 1 MiB is larger than a pipe holds by default, so write_all blocks until the
    // reader thread drains the pipe and needs several writes.
    const std::string bytes(1 << 20, 'x');
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    // The write end is closed only after write_all returns, so the reader's final read returns 0
    // and its loop ends.
    EXPECT_EQ(quorvel::write_all(ends[1], bytes), 0);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(received, bytes);

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // Every write to /dev/full fails with ENOSPC.
    EXPECT_EQ(quorvel::write_all(full, "x"), ENOSPC);
    ::close(full);
    // The descriptor -1 gives EBADF as soon as a write is tried.
    EXPECT_EQ(quorvel::write_all(-1, "x"), EBADF);
    EXPECT_EQ(quorvel::write_all(-1, ""), 0) << "nothing to write, nothing tried";
}

} // namespace

/*
 * Turns operating-system error codes into user-facing text and writes whole buffers to a file
 * descriptor; a nonzero result of write_all is described by io_error_text, or by
 * io_error_short_write for -1.
 */
#include "common/io_error.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace quorvel {
namespace {

// strerror_r comes in two shapes; overloads pick whichever this C library declares.
[[maybe_unused]] const char *message_of(int result, const char *buffer) {
    // The int shape fills `buffer` and answers 0 on success; any other result means there is no
    // message.
    return result == 0 ? buffer : nullptr;
}
// The char* shape answers a message that need not be in `buffer`, so it is used as given.
[[maybe_unused]] const char *message_of(const char *result, const char *) {
    return result;
}

} // namespace

std::string io_error_text(int os_error_code) {
    char buffer[256] = {};
    const char *message = message_of(strerror_r(os_error_code, buffer, sizeof buffer), buffer);
    // With no message, code 9999 gives "Unknown error 9999 (os error 9999)".
    std::string text = message != nullptr && *message != '\0'
                           ? std::string(message)
                           : "Unknown error " + std::to_string(os_error_code);
    return text + " (os error " + std::to_string(os_error_code) + ")";
}

std::string io_error_short_write() {
    return "failed to write whole buffer";
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write wrote nothing, so the same bytes are tried again.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return errno;
        }
        // Retrying a zero-byte write could loop forever; -1 is never an errno value, so callers
        // can tell the two failures apart.
        if (written == 0) {
            return -1;
        }
        // After a partial write, the rest of the view goes to the next round.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

} // namespace quorvel

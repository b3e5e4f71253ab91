#pragma once
// Operating-system I/O: writing a whole buffer, and the user-facing text of a failure.

#include <string>
#include <string_view>

namespace quorvel {

// The system's description of `os_error_code` + " (os error " + code + ")",
// e.g. "No such file or directory (os error 2)".
std::string io_error_text(int os_error_code);

// A write the system accepted without writing anything.
std::string io_error_short_write();

// Writes all of `bytes` to `fd`, again after interruptions. 0 when all was written; otherwise
// the failing write's error code, or -1 when the system accepted a write without writing
// anything (see io_error_short_write).
int write_all(int fd, std::string_view bytes);

} // namespace quorvel

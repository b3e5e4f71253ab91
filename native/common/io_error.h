#pragma once
// The user-facing text of an operating-system I/O failure.

#include <string>

namespace quorvel {

// The system's description of `os_error_code` + " (os error " + code + ")",
// e.g. "No such file or directory (os error 2)".
std::string io_error_text(int os_error_code);

// A write the system accepted without writing anything.
std::string io_error_short_write();

} // namespace quorvel

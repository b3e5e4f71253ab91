#pragma once
// The command host's stand-in for the user's browser during a Google sign-in.

#include <string>

namespace quorvel::test_host {

// Starts following `url` in the background like a browser whose user agrees: GET it, follow
// the redirects (the last one reaches the program's loopback receiver). `ca_file` is the
// fake Google's root.
void follow_in_browser(const std::string &url, const std::string &ca_file);

} // namespace quorvel::test_host

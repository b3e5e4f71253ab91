#pragma once
// "CODE PHRASE" texts for HTTP status codes, as error messages show them.

#include <string>

namespace quorvel {

// "404 Not Found"; "CODE <unknown status code>" for a code without a phrase.
std::string http_status_text(unsigned code);

} // namespace quorvel

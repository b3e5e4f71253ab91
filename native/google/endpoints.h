#pragma once
// Where Google's services are reached. The program uses Google's published origins; tests
// point them at a fake Google on loopback with its own root.

#include <string>

namespace quorvel {

struct GoogleEndpoints {
    std::string accounts_origin; // authorization endpoint host
    std::string oauth2_origin;   // token endpoint host
    std::string api_origin;      // user info and Drive
    std::string extra_ca_file;   // PEM of one more trusted root; empty in the program
};

GoogleEndpoints google_endpoints_default();

} // namespace quorvel

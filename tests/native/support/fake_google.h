#pragma once
// Test helper: runs tests/support/fake-google/server.mjs (node) for the life of the object,
// with its own test root, and talks to its control endpoint.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

#include "google/endpoints.h"

namespace quorvel::testing {

struct FakeGoogle {
    pid_t pid = -1;
    std::string origin;  // https://127.0.0.1:PORT
    std::string ca_file; // the test root, PEM
    std::filesystem::path dir;

    FakeGoogle() = default;
    FakeGoogle(const FakeGoogle &) = delete;
    FakeGoogle &operator=(const FakeGoogle &) = delete;
    ~FakeGoogle(); // stops the server by its pid and removes its folder
};

// Starts the server; a failure to start is a fatal test stop (message on stderr).
std::unique_ptr<FakeGoogle> fake_google_start();

// All three origins at the fake, with its root as the extra trusted root.
GoogleEndpoints fake_google_endpoints(const FakeGoogle &fake);

// POST /__control with a JSON object of switches (see server.mjs); returns the reply body.
std::string fake_google_control(const FakeGoogle &fake, const std::string &json);

// GET a path of the fake (e.g. "/__control/log"); returns the reply body.
std::string fake_google_get(const FakeGoogle &fake, const std::string &path);

// What a browser does with an authorization URL: GET it, follow the redirects (to the
// loopback receiver too) and read the last page. Gives the last status or a transport text.
std::expected<long, std::string> browser_follow(const std::string &url, const std::string &ca_file);

} // namespace quorvel::testing

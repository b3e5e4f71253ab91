#pragma once
// Test helper: the fake Google's Drive service (tests/support/fake-google/drive.mjs) seen
// from C++: its control calls, its request log, and an application handle pointing at it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/app_handle.h"
#include "support/fake_google.h"

namespace quorvel::testing {

// The access token the fake accepts after drive_reset.
inline const std::string fake_drive_token = "ya29.drive-test-token";

// Forgets every file, rule, token and logged request; then accepts fake_drive_token.
void drive_reset(const FakeGoogle &fake);

// POST /__control/drive with `json`; the reply body.
std::string drive_control(const FakeGoogle &fake, const std::string &json);

// Adds a file described by a JSON object (see drive.mjs); its id.
std::string drive_add(const FakeGoogle &fake, const std::string &file_json);

// Scripts a failure (see drive.mjs).
void drive_rule(const FakeGoogle &fake, const std::string &rule_json);

std::string drive_content(const FakeGoogle &fake, const std::string &id);

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query; // "?..." or ""
    std::string authorization;
    std::string content_type;
    std::string body;
};

// Every Drive or user-info request the fake received since the last reset.
std::vector<LoggedRequest> drive_log(const FakeGoogle &fake);

// An application handle whose Google calls go to the fake, with a per-request deadline.
AppHandle drive_app(const FakeGoogle &fake, const std::filesystem::path &config_dir,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A JSON string literal of `text`.
std::string json_quoted(const std::string &text);

} // namespace quorvel::testing

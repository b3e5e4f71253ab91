/*
 * Lets C++ tests drive the fake Google's Drive control endpoint. Every helper goes through call,
 * which sends a POST or GET over one kept HTTPS connection and aborts the test on a transport
 * failure or on any status other than 200. drive_reset clears the fake and then registers
 * fake_drive_token, so it must run before any request that needs that token. drive_add and
 * drive_log parse the JSON replies with simdjson. drive_app builds an AppHandle whose config
 * folder, Google endpoints and HTTPS factory all point at the fake, with a shorter deadline on
 * every request.
 */
#include "support/fake_drive.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <simdjson.h>

#include "common/json.h"
#include "platform/https_client.h"

namespace quorvel::testing {

namespace {

// Aborting instead of returning an error makes any failed control call stop the whole test
// program, with the reason on stderr.
[[noreturn]] void fail(const std::string &text) {
    std::fprintf(stderr, "fake Drive: %s\n", text.c_str());
    std::abort();
}

// The static client is rebuilt only when the fake's origin differs from the one it was made for,
// so successive calls to the same fake share one connection and its handshake.
std::string call(const FakeGoogle &fake, const std::string &method, const std::string &path,
                 const std::string &body) {
    // One connection for the control calls of a test program (a handshake per call adds up).
    static std::string client_origin;
    static std::optional<HttpsClient> client;
    if (!client || client_origin != fake.origin) {
        auto made = system_https_client_factory()({fake.ca_file, std::chrono::seconds(60)});
        if (!made) {
            fail(made.error());
        }
        client = std::move(*made);
        client_origin = fake.origin;
    }
    HttpRequest request;
    request.method = method;
    request.url = fake.origin + path;
    request.body = body;
    if (method == "POST") {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    auto reply = client->send(request);
    // A failed send and a status other than 200 are handled the same way; the message carries at
    // most the first 200 bytes of the request body.
    if (!reply || reply->status != 200) {
        fail("control request " + path + " " + body.substr(0, 200) + " failed");
    }
    return std::move(reply->body);
}

// Gives an empty string both when `key` is missing and when its value is not a string, so a caller
// cannot tell either case from an empty value.
std::string text_of(simdjson::dom::element value, std::string_view key) {
    auto text = value[key].get_string();
    return text.error() ? std::string() : std::string(text.value_unsafe());
}

} // namespace

void drive_reset(const FakeGoogle &fake) {
    call(fake, "POST", "/__control", R"({"reset":true})");
    // The tokens op comes after the reset because the reset also forgets tokens.
    drive_control(fake, R"({"op":"tokens","tokens":[)" + json_quoted(fake_drive_token) + "]}");
}

std::string drive_control(const FakeGoogle &fake, const std::string &json) {
    return call(fake, "POST", "/__control/drive", json);
}

std::string drive_add(const FakeGoogle &fake, const std::string &file_json) {
    // file_json is spliced in as raw JSON text, so it must already be a valid object; the id is
    // read from the fake's reply object.
    const std::string reply = drive_control(fake, R"({"op":"add","file":)" + file_json + "}");
    simdjson::dom::parser parser;
    return text_of(parser.parse(reply).value(), "id");
}

void drive_rule(const FakeGoogle &fake, const std::string &rule_json) {
    drive_control(fake, R"({"op":"rule","rule":)" + rule_json + "}");
}

std::string drive_content(const FakeGoogle &fake, const std::string &id) {
    return drive_control(fake, R"({"op":"content","id":)" + json_quoted(id) + "}");
}

std::vector<LoggedRequest> drive_log(const FakeGoogle &fake) {
    const std::string reply = call(fake, "GET", "/__control/log", "");
    simdjson::dom::parser parser;
    std::vector<LoggedRequest> log;
    const simdjson::dom::array entries = parser.parse(reply).get_array().value();
    for (auto entry : entries) {
        LoggedRequest request;
        request.method = text_of(entry, "method");
        request.path = text_of(entry, "path");
        request.query = text_of(entry, "query");
        request.body = text_of(entry, "body");
        auto headers = entry["headers"];
        request.authorization = text_of(headers.value(), "authorization");
        request.content_type = text_of(headers.value(), "content-type");
        // Only entries whose path is under /drive/, /upload/ or /oauth2/ are kept, so control
        // traffic such as the log fetch itself never shows up in the result.
        if (request.path.starts_with("/drive/") || request.path.starts_with("/upload/") ||
            request.path.starts_with("/oauth2/")) {
            log.push_back(std::move(request));
        }
    }
    return log;
}

AppHandle drive_app(const FakeGoogle &fake, const std::filesystem::path &config_dir,
                    std::chrono::milliseconds deadline) {
    AppHandle app;
    app.folders.config_dir = [config_dir] {
        return std::optional<std::filesystem::path>(config_dir);
    };
    app.google = fake_google_endpoints(fake);
    app.google_client_id = "1234-test.apps.googleusercontent.com";
    // The real factory is captured once; every settings value passed in is copied with only its
    // deadline replaced, so all the caller's other settings still apply.
    app.https = [deadline, system = system_https_client_factory()](const HttpsClientSettings &s) {
        HttpsClientSettings shorter = s;
        shorter.deadline = deadline;
        return system(shorter);
    };
    return app;
}

// Reuses the program's own JSON string encoder, so quoting and escaping match what the application
// writes.
std::string json_quoted(const std::string &text) {
    return json_string(text).text;
}

} // namespace quorvel::testing

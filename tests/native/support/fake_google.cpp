/*
 * Runs the fake Google server as a node child process and gives tests ways to reach it.
 * fake_google_start makes a temporary folder, spawns node with the server script and that folder,
 * and reads the child's first stdout line to learn the origin and the CA file. The returned
 * FakeGoogle owns both the process and the folder, and its destructor ends and reaps the one and
 * deletes the other. fake_send makes a fresh HTTPS client for each control call that trusts the
 * fake's CA. browser_follow uses libcurl directly to act like a browser following redirects.
 */
#include "support/fake_google.h"

#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/https_client.h"

extern char **environ;

namespace quorvel::testing {

namespace {

// Any setup or control failure aborts the test program, because no test can go on without the
// fake.
[[noreturn]] void fail(const std::string &text) {
    std::fprintf(stderr, "fake Google: %s\n", text.c_str());
    std::abort();
}

HttpResponse fake_send(const FakeGoogle &fake, const std::string &method, const std::string &path,
                       const std::string &body) {
    // Each control call gets a new client that trusts fake.ca_file and has a 30-second deadline.
    auto client = system_https_client_factory()({fake.ca_file, std::chrono::seconds(30)});
    if (!client) {
        fail(client.error());
    }
    HttpRequest request{method, fake.origin + path, {}, body, UINT64_MAX, std::nullopt};
    if (method == "POST") {
        request.headers.emplace_back("Content-Type", "application/json");
    }
    auto reply = client->send(request);
    if (!reply || reply->status != 200) {
        fail("control request " + path + " failed");
    }
    return *reply;
}

} // namespace

// pid stays -1 when the spawn never happened, so only a started server gets SIGTERM; waitpid then
// reaps it so no zombie stays behind.
FakeGoogle::~FakeGoogle() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    // Removal errors go into an ignored error_code, so the destructor never throws.
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

std::unique_ptr<FakeGoogle> fake_google_start() {
    auto fake = std::make_unique<FakeGoogle>();
    // mkdtemp fills in the XXXXXX in place, which is why the pattern lives in a writable string
    // that is stored afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "fake-google-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        fail("cannot make a temporary folder");
    }
    fake->dir = templ;

    int out[2];
    if (pipe(out) != 0) {
        fail("cannot make a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end, and both original pipe descriptors are
    // closed, so only stdout refers to the pipe.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // This file sits in tests/native/support; the server in tests/support/fake-google.
    std::string script =
        (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
         "support/fake-google/server.mjs")
            .string();
    std::string folder = fake->dir.string();
    char *argv[] = {const_cast<char *>("node"), script.data(), folder.data(), nullptr};
    // posix_spawnp looks up node on PATH, and the child inherits this process's environment.
    int rc = posix_spawnp(&fake->pid, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once; then read sees end of file if the child exits
    // without printing, instead of blocking forever.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fail("cannot start node");
    }
    std::string line;
    char c = 0;
    // Reads one byte at a time and stops at the first newline, so nothing the server prints later
    // is taken from the pipe.
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(out[0]);
    // "listening on https://127.0.0.1:PORT ca=PATH"
    const std::string lead = "listening on ";
    std::size_t ca_at = line.find(" ca=");
    if (!line.starts_with(lead) || ca_at == std::string::npos) {
        fail("unexpected first line: " + line);
    }
    fake->origin = line.substr(lead.size(), ca_at - lead.size());
    fake->ca_file = line.substr(ca_at + 4);
    return fake;
}

GoogleEndpoints fake_google_endpoints(const FakeGoogle &fake) {
    // One origin serves all three endpoints, and the fake's CA file is passed as the extra trusted
    // root.
    return {fake.origin, fake.origin, fake.origin, fake.ca_file};
}

std::string fake_google_control(const FakeGoogle &fake, const std::string &json) {
    return fake_send(fake, "POST", "/__control", json).body;
}

std::string fake_google_get(const FakeGoogle &fake, const std::string &path) {
    return fake_send(fake, "GET", path, "").body;
}

std::expected<long, std::string> browser_follow(const std::string &url,
                                                const std::string &ca_file) {
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        return std::unexpected("no curl handle");
    }
    // Unary plus turns the capture-less lambda into a plain function pointer, which curl's
    // variadic setopt needs; the callback drops the body by reporting every byte as consumed.
    auto ignore = +[](char *, std::size_t size, std::size_t count, void *) { return size * count; };
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Plain http is allowed for redirects so that the loopback receiver can be reached.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    // An empty proxy string turns off any proxy that is set in the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ignore);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // The status is read even after a transport error, but it is returned only when
    // curl_easy_perform succeeded; it is the code of the last response after all redirects.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
        return std::unexpected(curl_easy_strerror(rc));
    }
    return status;
}

} // namespace quorvel::testing

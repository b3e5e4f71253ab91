// The command host the browser tests stand on: its first line, the invoke and opened
// endpoints, and the pages with their policy and the injected command channel.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "../support/common/http1.h"
#include "support/temp_folder.h"

using namespace quorvel;

namespace {

// Runs the command-host binary as a child whose standard output is a pipe, and learns the port
// from the first line it prints; port stays 0 if the pipe, fork, exec or that line fails, which
// the fixture treats as a failed start.
struct HostProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;

    // Construction blocks until the host prints a newline or closes its output, so the host is
    // listening before any test sends a request.
    explicit HostProcess(const std::filesystem::path &config) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid == 0) {
            // A test that dies without its destructor still takes the host with it.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal only covers a parent that dies after prctl; if the parent already
            // exited between fork and here, the child has been reparented, getppid differs and the
            // child quits instead of running on alone.
            if (::getppid() != parent)
                ::_exit(127);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            const std::string program = std::string(QUORVEL_BINARY_DIR) + "/command-host";
            ::execl(program.c_str(), program.c_str(), config.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        // Reads one byte at a time so nothing after the first newline is taken from the pipe; end
        // of file before a newline, as when exec fails and the child exits with 127, leaves a
        // partial or empty line.
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        const std::string prefix = "listening on http://127.0.0.1:";
        if (line.starts_with(prefix))
            port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    }
    ~HostProcess() {
        // pid is positive only in the parent after a successful fork, so a failed start kills and
        // reaps nothing.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// status stays 0 when the connection fails or the reply has no blank line between head and body.
struct Reply {
    int status = 0;
    std::string head, body;
};

// One request on a fresh connection.
Reply request(std::uint16_t port, const std::string &method, const std::string &target,
              const std::string &body = "") {
    Reply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call gives fd -1, which also fails connect and returns the empty reply here.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return reply;
    }
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Only POST declares a body length; GET requests go out with the empty default body.
    if (method == "POST")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    test_http::write_all(fd, text);
    std::string all;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        all.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    const auto split = all.find("\r\n\r\n");
    if (split == std::string::npos)
        return reply;
    reply.head = all.substr(0, split);
    reply.body = all.substr(split + 4);
    // Takes the three digits after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404; this relies
    // on a status line of exactly that shape.
    reply.status = std::stoi(all.substr(9, 3));
    return reply;
}

struct CommandHostTest : testing::Test {
    TempFolder temp;
    std::unique_ptr<HostProcess> host;
    void SetUp() override {
        const auto config = temp.path() / "host.json";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the host reads it; saveDialog is set to cancel here and the save_export case below
        // expects ok false.
        std::ofstream(config) << R"({"configDir":")" << (temp.path() / "config").string()
                              << R"(","dataDir":")" << (temp.path() / "data").string()
                              << R"(","clientId":"1-a.apps.googleusercontent.com",)"
                              << R"("saveDialog":"cancel","addedLater":{"x":[1]}})";
        host = std::make_unique<HostProcess>(config);
        // Port 0 means HostProcess never saw the listening line, so each test stops here instead
        // of sending to a dead port.
        ASSERT_NE(host->port, 0) << "the host did not print its address";
    }
};

TEST_F(CommandHostTest, InvokeAnswersOkOrErr) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"cmd":"google_drive_config","args":{}})",
         R"({"ok":{"configured":true,"clientId":"1-a.apps.googleusercontent.com",)"
         R"("scope":"https://www.googleapis.com/auth/drive.file"}})"},
        {R"({"cmd":"nope","args":{}})", R"({"err":"Command nope not found"})"},
        {R"({"cmd":"local_backup_read","args":{"name":null}})",
         R"({"err":"invalid args `name` for command `local_backup_read`: invalid type: null, expected a string"})"},
        {R"({"args":{"url":"https://example.com/"},"cmd":"plugin:opener|open_url"})",
         R"({"ok":null})"},
        {R"({"cmd":"save_export","args":{"b64":"","name":"a.csv","mime":"text/csv"}})",
         R"({"ok":false})"},
    };
    // Every command case answers with status 200, whether the body holds ok or err.
    for (const auto &[body, expected] : cases) {
        auto reply = request(host->port, "POST", "/invoke", body);
        EXPECT_EQ(reply.status, 200) << body;
        EXPECT_EQ(reply.body, expected) << body;
    }
    // The open_url case above is what puts this one URL in the list.
    EXPECT_EQ(request(host->port, "GET", "/opened").body, R"(["https://example.com/"])");
    // A body that is not JSON is the case that gets 400 instead of a 200 err reply.
    EXPECT_EQ(request(host->port, "POST", "/invoke", "not json").status, 400);
}

TEST_F(CommandHostTest, LargeArgumentReachesTheCommand) {
    // The retention error proves the 55,000,000-byte body was taken in whole and parsing got past
    // it to the next key.
    const std::string body = R"({"cmd":"local_backup_write","args":{"body":")" +
                             std::string(55'000'000, 'x') + R"(","retention":"7"}})";
    auto reply = request(host->port, "POST", "/invoke", body);
    EXPECT_EQ(reply.body, R"({"err":"invalid args `retention` for command `local_backup_write`: )"
                          R"(invalid type: string \"7\", expected u64"})");
}

TEST_F(CommandHostTest, PagesCarryPolicyAndChannel) {
    auto hub = request(host->port, "GET", "/hub.html");
    ASSERT_EQ(hub.status, 200);
    EXPECT_NE(hub.head.find("Content-Security-Policy: default-src 'self'; script-src 'self' "
                            "https://accounts.google.com 'sha256-"),
              std::string::npos);
    // The channel script must sit after the opening head tag and directly before global.js; 9
    // below is the length of "</script>", so the next script tag after the channel's closing tag
    // must be global.js.
    const auto head = hub.body.find("<head");
    const auto channel = hub.body.find(R"(<script src="/__host/ipc.js"></script>)");
    ASSERT_NE(channel, std::string::npos);
    EXPECT_LT(head, channel);
    EXPECT_LT(channel, hub.body.find("<script src=\"/__host/global.js\">"));
    EXPECT_EQ(hub.body.find("<script", hub.body.find("</script>", channel) + 9),
              hub.body.find("<script src=\"/__host/global.js\">"));
    for (auto path : {"/__host/ipc.js", "/__host/global.js", "/__host/links.js"}) {
        auto script = request(host->port, "GET", path);
        EXPECT_EQ(script.status, 200) << path;
        EXPECT_NE(script.head.find("text/javascript"), std::string::npos) << path;
    }
    auto css = request(host->port, "GET", "/hub.css");
    EXPECT_EQ(css.status, 200);
    // Pages carry the policy header; the stylesheet is served without it.
    EXPECT_EQ(css.head.find("Content-Security-Policy"), std::string::npos);
    // The root path serves no page and falls to 404 like an unknown path.
    EXPECT_EQ(request(host->port, "GET", "/").status, 404);
    EXPECT_EQ(request(host->port, "GET", "/no/such/page").status, 404);
}

} // namespace

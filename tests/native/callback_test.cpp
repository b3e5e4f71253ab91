/*
 * Tests oauth_callback_receive, which accepts loopback connections on a listening socket until one
 * carries a judged OAuth redirect, and also tests url_query_value. Each test binds a listener on
 * an ephemeral port and runs the receiver on an async thread. It then plays browser requests from
 * the test thread and checks the returned code or error text, each answer's status line, and that
 * the port is closed afterwards. To send a head in parts that are read separately, helpers find
 * the receiver's accepted socket through /proc/self/fd and wait until SIOCINQ shows it drained.
 * Timing tests cover the three-second head deadline and the overall wait.
 */
#include "google/oauth.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// How long a receiver in these tests waits for its callback. Only a broken receiver waits that
// long: each test's receiver answers once the requests it is sent are judged.
constexpr std::chrono::seconds receiver_wait = 60s;
// How long a client waits for a byte of the answer; the same: no passing run waits it out.
constexpr long answer_wait_seconds = 60;

// The listening descriptor and the port the kernel picked for it.
struct Bound {
    int fd = -1;
    std::uint16_t port = 0;
};

Bound bind_listener() {
    Bound b;
    b.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(b.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(b.fd, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(b.fd, reinterpret_cast<sockaddr *>(&addr), &len);
    b.port = ntohs(addr.sin_port);
    return b;
}

// Returns -1 when the connection is refused, which is how the tests show that the receiver has
// closed its listener.
int connect_to(std::uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads until the receiver closes `s` (or `seconds` pass without a byte), then closes it.
std::string read_answer(int s, long seconds) {
    // SO_RCVTIMEO bounds each recv. On timeout recv returns -1, which ends the loop just as the
    // receiver closing does (0).
    timeval timeout{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
        reply.append(buf, static_cast<std::size_t>(n));
    }
    close(s);
    return reply;
}

// Sends one request the way a browser would and reads the whole answer.
std::string browser_request(std::uint16_t port, const std::string &request) {
    int s = connect_to(port);
    if (s < 0) {
        return "<no connection>";
    }
    (void)!send(s, request.data(), request.size(), MSG_NOSIGNAL);
    // Closing the write half gives the receiver end-of-file after the request; with an empty
    // request that is all it sees.
    shutdown(s, SHUT_WR);
    return read_answer(s, answer_wait_seconds);
}

std::string get_request(const std::string &target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Everything up to the first CRLF. A reply without one, such as "<no connection>", comes back
// whole.
std::string status_of(const std::string &reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// 24 characters, a length the 4,096-byte target cases count on.
const std::string state = "AbCdEfGhIjKlMnOpQrStUvWx";

struct Received {
    std::expected<std::string, std::string> result;
    std::vector<std::string> statuses; // status line of each answer
};

// Requests go out one after another, each waiting for its full answer, while the receiver runs on
// another thread. get() joins that thread before `b` leaves scope, since the lambda holds it by
// reference.
Received receive(const std::vector<std::string> &requests,
                 const std::string &expected_state = state) {
    Bound b = bind_listener();
    auto waiting = std::async(std::launch::async, [&] {
        return oauth_callback_receive(b.fd, expected_state, receiver_wait);
    });
    Received run;
    for (const std::string &r : requests) {
        run.statuses.push_back(status_of(browser_request(b.port, r)));
    }
    run.result = waiting.get();
    // The listener is closed on every path: nothing answers on its port any more.
    EXPECT_EQ(connect_to(b.port), -1);
    return run;
}

const char *const ok = "HTTP/1.1 200 OK";
const char *const bad = "HTTP/1.1 400 Bad Request";

// A wrong method, a wrong path or an empty request line gets a 400, and the receiver keeps
// waiting. A malformed or over-long target ends it with a failure. The state is checked before
// `error`, and `error` before `code`.
TEST(CallbackReceiverTest, RequestsAreJudgedInOrder) {
    const std::string cb = "/callback?state=" + state;
    struct Case {
        const char *name;
        std::vector<std::string> requests;
        std::expected<std::string, std::string> result;
        std::vector<std::string> statuses;
    };
    auto fail = [](const char *text) { return std::unexpected(std::string(text)); };
    const char *invalid = "Google sign-in returned an invalid callback.";
    const char *security = "Google sign-in security check failed. Try again.";
    // "second state does not" works because cb.substr(10) skips the ten characters of
    // "/callback?", leaving "state=" plus the expected state as the query's second pair.
    const Case cases[] = {
        {"redirect with code", {get_request(cb + "&code=4%2Fc0de")}, "4/c0de", {ok}},
        {"favicon first",
         {get_request("/favicon.ico"), get_request(cb + "&code=c")},
         "c",
         {bad, ok}},
        {"POST, HEAD and lower-case get wait on",
         {"POST " + cb + "&code=x HTTP/1.1\r\n\r\n", "HEAD " + cb + "&code=x HTTP/1.1\r\n\r\n",
          "get " + cb + "&code=x HTTP/1.1\r\n\r\n", get_request(cb + "&code=c")},
         "c",
         {bad, bad, bad, ok}},
        {"other paths wait on",
         {get_request("/callback/?state=" + state + "&code=x"),
          get_request("/Callback?state=" + state + "&code=x"), get_request(cb + "&code=c")},
         "c",
         {bad, bad, ok}},
        {"empty request line waits on",
         {"\r\nGET " + cb + "&code=x\r\n", get_request(cb + "&code=c")},
         "c",
         {bad, ok}},
        {"bare GET", {"GET\r\n\r\n"}, fail(invalid), {bad}},
        {"target without slash",
         {get_request("callback?state=" + state + "&code=c")},
         fail(invalid),
         {bad}},
        {"target over 4,096 bytes",
         {get_request(cb + "&code=c&pad=" + std::string(4096, 'p'))},
         fail(invalid),
         {bad}},
        {"only the request line counts",
         {"GET " + cb + "&code=c\nPOST / HTTP/1.1\r\n\r\n"},
         "c",
         {ok}},
        {"Unicode white space splits the line",
         {"GET\xC2\xA0" + cb + "&code=c HTTP/1.1\r\n\r\n"},
         "c",
         {ok}},
        {"missing state", {get_request("/callback?code=c")}, fail(security), {bad}},
        {"other state", {get_request("/callback?state=x&code=c")}, fail(security), {bad}},
        {"state prefix",
         {get_request("/callback?state=" + state.substr(0, 23) + "&code=c")},
         fail(security),
         {bad}},
        {"first state counts", {get_request(cb + "&state=other&code=c")}, "c", {ok}},
        {"second state does not",
         {get_request("/callback?state=other&" + cb.substr(10) + "&code=c")},
         fail(security),
         {bad}},
        {"wrong state beats the error",
         {get_request("/callback?state=x&error=access_denied")},
         fail(security),
         {bad}},
        {"access denied",
         {get_request(cb + "&error=access_denied")},
         fail("Google sign-in was cancelled."),
         {bad}},
        {"other error",
         {get_request(cb + "&error=server_error")},
         fail("Google sign-in failed: server_error"),
         {bad}},
        {"encoded error",
         {get_request(cb + "&error=a+b%21")},
         fail("Google sign-in failed: a b!"),
         {bad}},
        {"empty error", {get_request(cb + "&error=")}, fail("Google sign-in failed: "), {bad}},
        {"error beats the code",
         {get_request(cb + "&code=c&error=access_denied")},
         fail("Google sign-in was cancelled."),
         {bad}},
        {"no code",
         {get_request(cb)},
         fail("Google sign-in did not return an authorization code."),
         {bad}},
        {"empty code",
         {get_request(cb + "&code=")},
         fail("Google sign-in returned an invalid authorization code."),
         {bad}},
        // "/callback?state=" + 24 + "&code=" + 4,050 = a target of exactly 4,096 bytes.
        {"target of 4,096 bytes",
         {get_request(cb + "&code=" + std::string(4050, 'c'))},
         std::string(4050, 'c'),
         {ok}},
        {"target of 4,097 bytes",
         {get_request(cb + "&code=" + std::string(4051, 'c'))},
         fail(invalid),
         {bad}},
        {"empty connection", {""}, fail("Google sign-in returned an empty callback."), {bad}},
    };
    // Each case gets a fresh listener and receiver from receive().
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Received run = receive(c.requests);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.statuses, c.statuses);
    }
}

// Both sides are form-decoded before comparing: %2B gives "+" and "+" gives a space. A code that
// is not valid UTF-8 comes back as U+FFFD.
TEST(CallbackReceiverTest, StateAndCodeAreFormDecoded) {
    struct Case {
        std::string sent_state;
        std::string expected_state;
        std::string code;
        std::expected<std::string, std::string> result;
    };
    const Case cases[] = {
        {"a%2Bb", "a+b", "c", "c"},
        {"a+b", "a b", "c", "c"},
        {"a+b", "a+b", "c", std::unexpected("Google sign-in security check failed. Try again.")},
        {"s", "s", "%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"s", "s", "%FF", "\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent_state + " " + c.code);
        Received run = receive({get_request("/callback?state=" + c.sent_state + "&code=" + c.code)},
                               c.expected_state);
        EXPECT_EQ(run.result, c.result);
    }
}

TEST(CallbackReceiverTest, OnlyTheFirst8KiBAreRead) {
    // The request line is in the first 8 KiB; the rest of a long request is never looked at.
    std::string request = get_request("/callback?state=" + state + "&code=c");
    // size() - 2 places the 20,000-byte header before the final blank line's CRLF, keeping the
    // head well formed past the 8 KiB the receiver reads.
    request.insert(request.size() - 2, "X-Pad: " + std::string(20000, 'p') + "\r\n");
    Received run = receive({request});
    EXPECT_EQ(run.result, (std::expected<std::string, std::string>("c")));
}

// The other end of the loopback connection `client` when this process holds it (the
// receiver's accepted socket), or -1 while it holds none.
int accepted_end(int client) {
    // The receiver runs in this process, so its accepted socket appears among our descriptors. It
    // is the one whose local address is client's peer and whose peer is client's local address.
    sockaddr_in mine{}, theirs{};
    socklen_t length = sizeof mine;
    getsockname(client, reinterpret_cast<sockaddr *>(&mine), &length);
    length = sizeof theirs;
    getpeername(client, reinterpret_cast<sockaddr *>(&theirs), &length);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            // Entries whose names are not numbers are skipped.
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        // Skips the client itself, non-IPv4 sockets, and sockets with no peer, such as the
        // listener.
        if (fd == client || getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) ||
            local_length != sizeof local || local.sin_family != AF_INET ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) ||
            peer_length != sizeof peer) {
            continue;
        }
        if (local.sin_port == theirs.sin_port && local.sin_addr.s_addr == theirs.sin_addr.s_addr &&
            peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
            return fd;
        }
    }
    return -1;
}

// Waits until the receiver has accepted `client` and read every byte sent on it so far: the
// next part sent then arrives in a read of its own. False if that never happens.
bool wait_until_read(int client) {
    // Polls every millisecond for up to 60 seconds. Before the accept there is no matching
    // descriptor; afterwards SIOCINQ reports the bytes still unread, and 0 means the receiver has
    // consumed every part sent so far.
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < bound) {
        const int end = accepted_end(client);
        int unread = -1;
        if (end >= 0 && ioctl(end, SIOCINQ, &unread) == 0 && unread == 0) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Sends `parts` on one connection, each once the receiver has read all before it, keeping it
// open as a browser does, and reads the answer until the receiver closes.
std::string send_in_parts(std::uint16_t port, const std::vector<std::string> &parts) {
    // Unlike browser_request, the write half stays open, so the receiver must find the end of the
    // head itself.
    int s = connect_to(port);
    if (s < 0) {
        return "<no connection>";
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The first part needs no wait; each later part is sent only once the previous ones are
        // fully read.
        if (i > 0 && !wait_until_read(s)) {
            close(s);
            return "<part " + std::to_string(i) + " never read>";
        }
        (void)!send(s, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
    }
    return read_answer(s, answer_wait_seconds);
}

// Each case splits the same request at a different point, including inside the method, inside the
// final CRLF and with bare LF line ends. The receiver must still parse the whole head.
TEST(CallbackReceiverTest, HeadInSeveralSegmentsIsReadWhole) {
    const std::string line = "GET /callback?state=" + state + "&code=c HTTP/1.1";
    const std::string at_code = "GET /callback?state=" + state;
    struct Case {
        const char *name;
        std::vector<std::string> parts;
        const char *status; // nullptr: not checked
    };
    const Case cases[] = {
        {"inside the method", {"GE", "T" + line.substr(3) + "\r\nHost: x\r\n\r\n"}, ok},
        {"before the code", {at_code, line.substr(at_code.size()) + "\r\nHost: x\r\n\r\n"}, ok},
        {"after the request line", {line + "\r\n", "Host: x\r\n\r\n"}, ok},
        {"inside the last line end", {line + "\r\nHost: x\r\n\r", "\n"}, ok},
        {"three segments", {"GET /call", "back?state=" + state + "&co", "de=c\r\n\r\n"}, ok},
        {"lines ended by LF alone", {line + "\nHost: x\n", "\n"}, ok},
        // A full buffer ends the read: no waiting for a head end that would come later.
        {"head past 8 KiB", {line + "\r\nX-Pad: " + std::string(9000, 'p')}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bound b = bind_listener();
        auto waiting = std::async(
            std::launch::async, [&] { return oauth_callback_receive(b.fd, state, receiver_wait); });
        std::string reply = send_in_parts(b.port, c.parts);
        EXPECT_EQ(waiting.get(), (std::expected<std::string, std::string>("c")));
        if (c.status != nullptr) {
            EXPECT_EQ(status_of(reply), c.status);
        }
    }
}

TEST(CallbackReceiverTest, HeadMustEndWithinThreeSecondsInAll) {
    // Every line comes well within 3 seconds of the one before, the end of the head only after
    // 5 seconds: the one deadline for the head ends the wait without an answer.
    Bound b = bind_listener();
    auto waiting = std::async(std::launch::async,
                              [&] { return oauth_callback_receive(b.fd, state, receiver_wait); });
    int s = connect_to(b.port);
    ASSERT_GE(s, 0);
    std::string line = "GET /callback?state=" + state + "&code=c HTTP/1.1\r\n";
    for (int i = 0; i < 20 && send(s, line.data(), line.size(), MSG_NOSIGNAL) > 0; ++i) {
        std::this_thread::sleep_for(250ms);
        line = "X-Line: " + std::to_string(i) + "\r\n";
    }
    (void)!send(s, "\r\n", 2, MSG_NOSIGNAL);
    EXPECT_EQ(waiting.get(),
              std::unexpected(std::string("Could not read the Google sign-in callback.")));
    char c;
    // 0 for an orderly close or -1 for a reset; either way no page arrives.
    EXPECT_LE(recv(s, &c, 1, 0), 0); // no answer page
    close(s);
}

// Rebuilds both answer pages byte for byte. They share one template, and Content-Length is
// computed from the body.
TEST(CallbackReceiverTest, AnswerPagesAreExact) {
    auto page = [](const char *status, const char *title, const char *message) {
        std::string body = std::string("<!doctype html><meta charset=utf-8><title>") + title +
                           "</title><style>body{font:16px system-ui;max-width:620px;margin:12vh "
                           "auto;padding:32px;color:#172033}h1{color:#0b2450}</style><h1>" +
                           title + "</h1><p>" + message + "</p>";
        return std::string("HTTP/1.1 ") + status +
               "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) +
               "\r\nConnection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
               "nosniff\r\n\r\n" +
               body;
    };
    Bound b = bind_listener();
    auto waiting = std::async(std::launch::async,
                              [&] { return oauth_callback_receive(b.fd, state, receiver_wait); });
    // The favicon request gets the 400 page and leaves the receiver waiting; the callback that
    // follows gets the 200 page.
    std::string failure = browser_request(b.port, get_request("/favicon.ico"));
    std::string success =
        browser_request(b.port, get_request("/callback?state=" + state + "&code=c"));
    EXPECT_EQ(waiting.get(), (std::expected<std::string, std::string>("c")));
    EXPECT_EQ(success, page("200 OK", "Google Drive connected",
                            "You can close this browser tab and return to Quorvel."));
    EXPECT_EQ(failure, page("400 Bad Request", "Connection was not completed",
                            "Return to Quorvel and try connecting again."));
    // Checks independently that Content-Length equals the bytes actually after the blank line.
    std::size_t body_at = success.find("\r\n\r\n") + 4;
    EXPECT_NE(success.find("Content-Length: " + std::to_string(success.size() - body_at) + "\r\n"),
              std::string::npos);
}

TEST(CallbackReceiverTest, SilentConnectionFailsTheReadAfterThreeSeconds) {
    Bound b = bind_listener();
    auto waiting = std::async(std::launch::async,
                              [&] { return oauth_callback_receive(b.fd, state, receiver_wait); });
    // The clock starts before the connection exists: the receiver's read cannot start earlier.
    auto started = std::chrono::steady_clock::now();
    int silent = connect_to(b.port);
    ASSERT_GE(silent, 0);
    auto result = waiting.get();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result, std::unexpected(std::string("Could not read the Google sign-in callback.")));
    // 2900 ms rather than 3 s leaves room for clock granularity.
    EXPECT_GE(took, 2900ms);
    char c;
    // recv returning 0 means the receiver closed in order and wrote nothing.
    EXPECT_EQ(recv(silent, &c, 1, 0), 0); // closed without any answer
    close(silent);
    EXPECT_EQ(connect_to(b.port), -1);
}

TEST(CallbackReceiverTest, TimesOutAndClosesThePort) {
    Bound b = bind_listener();
    // No client ever connects, so the 300 ms overall wait is what ends the call.
    auto result = oauth_callback_receive(b.fd, state, 300ms);
    EXPECT_EQ(result, std::unexpected(std::string("Google sign-in timed out. Try again.")));
    EXPECT_EQ(connect_to(b.port), -1);
}

// A socket that never listened makes accept fail, while -1 fails earlier with a different message.
TEST(CallbackReceiverTest, ListenerThatCannotAcceptFails) {
    int not_listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(oauth_callback_receive(not_listening, state, 1s),
              std::unexpected(std::string("Could not receive the Google sign-in callback.")));
    EXPECT_EQ(oauth_callback_receive(-1, state, 1s),
              std::unexpected(std::string("Could not prepare the secure Google callback.")));
}

TEST(UrlQueryValueTest, FirstDecodedMatch) {
    // The query has an empty pair, a bare key, a value containing "=", an encoded key, a "+" in a
    // key and a fragment.
    auto url = url_parse("http://127.0.0.1/callback?&a&b=1=2&c%61=x&ca=y&n+m=%41#frag&d=z");
    ASSERT_TRUE(url.has_value());
    // A bare key yields an empty value, and only the first "=" splits a pair.
    EXPECT_EQ(url_query_value(*url, "a"), std::optional<std::string>(""));
    EXPECT_EQ(url_query_value(*url, "b"), std::optional<std::string>("1=2"));
    // "c%61" decodes to "ca" and is the first match, so the later literal "ca=y" is ignored.
    EXPECT_EQ(url_query_value(*url, "ca"), std::optional<std::string>("x"));
    EXPECT_EQ(url_query_value(*url, "n m"), std::optional<std::string>("A"));
    // The pair after "#" belongs to the fragment, not the query.
    EXPECT_EQ(url_query_value(*url, "d"), std::nullopt);
    auto bare = url_parse("http://127.0.0.1/callback");
    EXPECT_EQ(url_query_value(*bare, "a"), std::nullopt);
}

} // namespace
} // namespace quorvel

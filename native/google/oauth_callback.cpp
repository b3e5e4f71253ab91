// The loopback receiver of the browser's redirect after Google's consent page.

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "common/text.h"
#include "google/oauth.h"

namespace quorvel {

namespace {

// The request head must fit in this many bytes. A longer head is judged on what fitted, and only
// its first line is read.
constexpr std::size_t receive_buffer_bytes = 8192;
// This limits the request target (path plus query), for example "/callback?state=…&code=…". A
// longer target ends sign-in with an invalid-callback failure rather than being skipped.
constexpr std::size_t max_target_bytes = 4096;
constexpr std::size_t max_code_bytes = 4096;
// This is the time a single connection gets to deliver its whole head. It is separate from the
// overall wait passed to oauth_callback_receive.
constexpr std::chrono::seconds head_wait{3};

// Owns one descriptor and closes it when it leaves scope. Copies are deleted so the descriptor is
// closed exactly once.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// This is the verdict for a request that is not the callback. The receiver answers it and goes on
// accepting, so its empty error text is never handed back.
CallbackVerdict wait_on() {
    return {false, true, std::unexpected(std::string())};
}

CallbackVerdict failure(std::string text) {
    return {false, false, std::unexpected(std::move(text))};
}

// Reads a request until its head has ended (an empty line; a line ends at LF and a CR just
// before it is dropped, as for the request line), the buffer is full or the browser stops
// sending: a browser may send the head in several segments. One deadline covers the whole
// head, so a trickling sender cannot hold the receiver. The bytes read, or nothing when the
// read fails or the deadline passes first.
std::optional<std::size_t> read_request_head(int connection, char *buffer, std::size_t capacity) {
    const auto deadline = std::chrono::steady_clock::now() + head_wait;
    std::size_t got = 0;
    std::size_t line_start = 0;
    while (got < capacity) {
        // Rounding up means that 0.4 ms left becomes a 1 ms poll instead of a zero timeout that
        // returns at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd wanted{connection, POLLIN, 0};
        const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
        // An interrupted poll loops back and recomputes the time left, so the deadline still
        // holds.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Both a timeout (0) and any other poll error give up on this connection.
        if (ready <= 0) {
            return std::nullopt;
        }
        // MSG_DONTWAIT keeps this read from blocking on the connection, which the caller has made
        // blocking. If poll reported readiness without data, EAGAIN returns to poll under the same
        // deadline.
        const ssize_t n = recv(connection, buffer + got, capacity - got, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return std::nullopt;
        }
        // The browser closed its side, so the bytes so far are judged. That may be none, which the
        // judge reports as an empty callback.
        if (n == 0) {
            break;
        }
        const std::size_t end = got + static_cast<std::size_t>(n);
        // Only the new bytes are scanned, but line_start carries across reads. A line split
        // between two segments is therefore measured whole.
        for (std::size_t i = got; i < end; ++i) {
            if (buffer[i] != '\n') {
                continue;
            }
            const std::size_t length = i - line_start;
            // For "GET / HTTP/1.1\r\n\r\n", the second LF has line_start on the '\r', so length is
            // 1 and the head ends.
            if (length == 0 || (length == 1 && buffer[line_start] == '\r')) {
                return end;
            }
            line_start = i + 1;
        }
        got = end;
    }
    // Reached when the buffer filled or the browser closed. The partial head is still judged.
    return got;
}

} // namespace

CallbackVerdict oauth_callback_judge(std::string_view request, const std::string &expected_state) {
    std::string text = utf8_lossy(request);
    if (text.empty()) {
        return failure("Google sign-in returned an empty callback.");
    }
    // Only the request line is judged. Without any LF (buffer full, early close), the whole text
    // counts as that line.
    std::string_view line = text;
    if (std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
    }
    std::vector<std::string_view> pieces = split_unicode_white_space(line);
    // Any method other than GET is answered and waited past, so a stray request does not end
    // sign-in.
    if (pieces.empty() || pieces[0] != "GET") {
        return wait_on();
    }
    // Only origin-form targets such as "/callback?…" are accepted. An absolute URL, an empty
    // target or one over 4096 bytes ends sign-in.
    if (pieces.size() < 2 || pieces[1].empty() || pieces[1].size() > max_target_bytes ||
        pieces[1].front() != '/') {
        return failure("Google sign-in returned an invalid callback.");
    }
    // A fixed origin is prefixed so the parser can split path and query. Nothing from the request
    // picks the host.
    auto url = url_parse("http://127.0.0.1" + std::string(pieces[1]));
    if (!url) {
        return failure("Google sign-in returned an invalid callback.");
    }
    // Other paths, for example "/favicon.ico", are answered and do not end the wait.
    if (url_pathname(*url) != "/callback") {
        return wait_on();
    }
    std::optional<std::string> state = url_query_value(*url, "state");
    // State is checked before error and code. A request without the expected state gets the
    // security message even if it carries an error text.
    if (!state || *state != expected_state) {
        return failure("Google sign-in security check failed. Try again.");
    }
    // An error parameter ends sign-in even when a code is also present.
    if (std::optional<std::string> error = url_query_value(*url, "error")) {
        if (*error == "access_denied") {
            return failure("Google sign-in was cancelled.");
        }
        return failure("Google sign-in failed: " + *error);
    }
    std::optional<std::string> code = url_query_value(*url, "code");
    if (!code) {
        return failure("Google sign-in did not return an authorization code.");
    }
    if (code->empty() || code->size() > max_code_bytes) {
        return failure("Google sign-in returned an invalid authorization code.");
    }
    // Success carries the authorization code itself, between 1 and 4096 bytes.
    return {true, false, std::move(*code)};
}

std::optional<std::string> url_query_value(const Url &url, std::string_view name) {
    return form_pairs_get(url_query_pairs(url), name);
}

void oauth_callback_page(int connection, bool success) {
    // The page text is fixed and includes nothing from the request; only the outcome chooses it.
    const char *status = success ? "200 OK" : "400 Bad Request";
    const char *title = success ? "Google Drive connected" : "Connection was not completed";
    const char *message = success ? "You can close this browser tab and return to Quorvel."
                                  : "Return to Quorvel and try connecting again.";
    std::string body = std::string("<!doctype html><meta charset=utf-8><title>") + title +
                       "</title><style>body{font:16px system-ui;max-width:620px;margin:12vh "
                       "auto;padding:32px;color:#172033}h1{color:#0b2450}</style><h1>" +
                       title + "</h1><p>" + message + "</p>";
    // Content-Length counts body bytes. Connection: close matches the one reply per connection,
    // and no-store keeps the tab's page out of caches.
    std::string reply = std::string("HTTP/1.1 ") + status +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nConnection: close\r\nCache-Control: no-store\r\n"
                        "X-Content-Type-Options: nosniff\r\n\r\n" +
                        body;
    std::size_t sent = 0;
    // send may write only part of the reply, so the loop resumes from the byte after the last one
    // sent.
    while (sent < reply.size()) {
        // MSG_NOSIGNAL: a browser that has gone must not stop the program with SIGPIPE.
        ssize_t n = send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A failed or zero-byte send drops the rest of the page. The verdict still decides the
        // outcome.
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::expected<std::string, std::string> oauth_callback_receive(int listener,
                                                               const std::string &expected_state,
                                                               std::chrono::milliseconds wait) {
    // The receiver takes ownership of the listener, so it is closed on every return path,
    // including the early ones.
    Fd owned(listener);
    int flags = fcntl(listener, F_GETFL);
    // A non-blocking listener lets accept4 return at once, so the loop can check the deadline
    // between attempts.
    if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected("Could not prepare the secure Google callback.");
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // SOCK_CLOEXEC keeps the connection out of programs this process starts.
        int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            // No connection yet, or one dropped before it was accepted: the loop sleeps 50 ms and
            // tries again. The deadline can be passed by that sleep plus one head's 3 seconds.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                errno == ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return std::unexpected("Could not receive the Google sign-in callback.");
        }
        // The connection is closed at the end of each pass, after its page is sent.
        Fd connection(accepted);
        // Blocking, so that the answer page is written whole.
        int flags = fcntl(accepted, F_GETFL);
        if (flags >= 0) {
            fcntl(accepted, F_SETFL, flags & ~O_NONBLOCK);
        }
        char buffer[receive_buffer_bytes] = {};
        std::optional<std::size_t> got = read_request_head(accepted, buffer, sizeof buffer);
        // A connection that fails to deliver its head ends the whole wait with an error, not just
        // that connection.
        if (!got) {
            return std::unexpected("Could not read the Google sign-in callback.");
        }
        CallbackVerdict verdict =
            oauth_callback_judge(std::string_view(buffer, *got), expected_state);
        // Every judged request gets a page before the verdict is acted on. Requests that are
        // waited past get the 400 page.
        oauth_callback_page(accepted, verdict.success_page);
        if (!verdict.keep_waiting) {
            return std::move(verdict.result);
        }
    }
    // The overall wait passed without any request that decided the outcome.
    return std::unexpected("Google sign-in timed out. Try again.");
}

} // namespace quorvel

/*
 * Serves one HTTP/1.1 exchange at a time over a blocking socket. listen_loopback opens the
 * listener, read_request parses one request from an accepted socket, and write_response sends the
 * reply. The caller keeps one string buffer per connection, and read_request both consumes from it
 * and refills it, so bytes arriving past one request are kept for the next call on that
 * connection. Request::keep_alive can be passed straight to write_response to choose the
 * Connection header.
 */
#pragma once
// A tiny HTTP/1.1 server side for the test servers: loopback listener, one request read
// with its Content-Length body, one response written. Header-only so every test program can
// include it without a library of its own.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quorvel::test_http {

struct Request {
    std::string method;
    std::string target;                                       // as sent: path and query
    // Duplicate names are kept in arrival order.
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
    bool keep_alive = true;

    // Returns the first matching header, and the comparison is exact, so `name` must be given in
    // lower case to match the stored keys.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto &[key, value] : headers) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
    // Cuts at the first '?' or '#', so "/a?b=1" gives "/a"; with neither present, the whole target
    // is returned.
    std::string path() const { return target.substr(0, target.find_first_of("?#")); }
};

struct Response {
    int status = 200;
    std::string reason = "OK";
    // write_response appends Content-Length and Connection itself, so entries for them here would
    // be sent twice.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

inline std::string lower_ascii(std::string text) {
    // Only A to Z change; every other byte, including non-ASCII, passes through.
    for (auto &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Strips only spaces and tabs, at both ends.
inline std::string trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

// A listener on 127.0.0.1 (port 0: the system picks one); -1 on failure.
inline int listen_loopback(std::uint16_t port, std::uint16_t &bound_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // SO_REUSEADDR lets a fixed port be bound again while an earlier socket on it is in TIME_WAIT;
    // its result is ignored.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads back the port the system actually chose, which is how port 0 becomes a
    // usable number.
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    bound_port = ntohs(address.sin_port);
    return fd;
}

// Reads one request; `buffer` carries bytes already read past the previous request.
// nullopt: the peer closed, the request is malformed, or its body is over `body_limit`.
inline std::optional<Request> read_request(int fd, std::string &buffer,
                                           std::size_t body_limit = std::size_t(1) << 30) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // The head is capped at 64 KiB; because the check runs before each recv, the buffer can
        // reach 65536 + 16384 bytes before it is rejected.
        if (buffer.size() > 65536) {
            return std::nullopt;
        }
        char chunk[16384];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Request request;
    const std::string_view head(buffer.data(), head_end);
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    // "GET / HTTP/1.1" gives sp1 = 3 and sp2 = 5, so the target is "/"; a line with a single space
    // makes sp2 equal sp1 and is rejected.
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return std::nullopt;
    }
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const auto version = line.substr(sp2 + 1);
    // Only the exact version "HTTP/1.1" defaults to keep-alive; a Connection header below can
    // override either way.
    request.keep_alive = version == "HTTP/1.1";
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const auto field = head.substr(pos, end - pos);
        const auto colon = field.find(':');
        // Lines without a colon are skipped instead of failing the request.
        if (colon != std::string_view::npos) {
            request.headers.emplace_back(lower_ascii(std::string(field.substr(0, colon))),
                                         trim_ows(field.substr(colon + 1)));
        }
        pos = end + 2;
    }
    if (auto connection = request.header("connection")) {
        const auto value = lower_ascii(*connection);
        if (value == "close")
            request.keep_alive = false;
        if (value == "keep-alive")
            request.keep_alive = true;
    }
    // Any Transfer-Encoding value rejects the request, chunked or not.
    if (request.header("transfer-encoding")) {
        return std::nullopt; // chunked uploads are not needed by the tests
    }
    std::size_t length = 0;
    if (auto declared = request.header("content-length")) {
        try {
            // stoull skips leading whitespace and ignores trailing text, so "12abc" reads as 12,
            // while a value with no digits throws.
            length = std::stoull(*declared);
        } catch (...) {
            return std::nullopt;
        }
    }
    if (length > body_limit) {
        return std::nullopt;
    }
    // Drops the head and its 4-byte blank line, leaving only body bytes and any bytes that follow
    // it.
    buffer.erase(0, head_end + 4);
    if (buffer.size() < length) {
        // 100 Continue is sent only when the body is not yet fully buffered.
        if (auto expect = request.header("expect");
            expect && lower_ascii(*expect) == "100-continue") {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            for (std::string_view rest = go_on; !rest.empty();) {
                const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    return std::nullopt;
                }
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        const std::size_t have = buffer.size();
        // The buffer holds fewer bytes than the body here, so nothing beyond the body is buffered,
        // and the rest can be received directly into the resized string.
        buffer.resize(length);
        std::size_t filled = have;
        while (filled < length) {
            const auto n = ::recv(fd, buffer.data() + filled, length - filled, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return std::nullopt;
            }
            filled += static_cast<std::size_t>(n);
        }
        request.body = std::move(buffer);
        // Clearing after the move leaves the buffer in a known empty state for the next request.
        buffer.clear();
    } else {
        request.body = buffer.substr(0, length);
        // Bytes past the body stay in the buffer for the next read_request.
        buffer.erase(0, length);
    }
    return request;
}

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE, and both an error and a zero-byte send return false.
inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

inline bool write_response(int fd, const Response &response, bool keep_alive) {
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto &[name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
    }
    // Content-Length always matches the body, so the peer can find the next response on a
    // kept-alive connection.
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return write_all(fd, head) && write_all(fd, response.body);
}

} // namespace quorvel::test_http

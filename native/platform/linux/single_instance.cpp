#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

// Linux transport: the guard is an exclusive flock on identifier + "-sim"; the message
// endpoint is a Unix stream socket identifier + "-siw" beside it. A message is the tag and
// the text's byte length (both 32-bit little-endian) followed by the text; the receiver
// answers one byte once it has handled it.

namespace quorvel {

namespace {

constexpr std::size_t max_text_bytes = 16 * 1024 * 1024;
constexpr guint stalled_peer_seconds = 15;

constexpr int fallback_names = 32;

// A folder that only we can use: a real folder, ours, no group or other permissions.
bool private_folder(const std::string &path, bool follow_link) {
    struct stat info {};
    return (follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The system's temporary folder, read at every call (GLib keeps the first answer).
std::string temporary_base() {
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') {
        return tmp;
    }
    return "/tmp";
}

std::string fallback_name(const std::string &base, int index) {
    std::string name = base + "/quorvel-" + std::to_string(::geteuid());
    return index == 0 ? name : name + "-" + std::to_string(index);
}

// Our folder in the temporary folder. Anyone may create a name there first, so a name that is
// not a private folder of ours is passed over for the next in a fixed row. Every start takes
// the first private folder of ours in that row, and only when there is none creates the first
// free name: so all starts of this user agree, also after a name in front was freed again.
std::optional<std::string> fallback_folder() {
    const std::string base = temporary_base();
    for (int index = 0; index < fallback_names; ++index) {
        std::string folder = fallback_name(base, index);
        if (private_folder(folder, false)) {
            return folder;
        }
    }
    for (int index = 0; index < fallback_names; ++index) {
        std::string folder = fallback_name(base, index);
        // A start beside this one may have created it a moment ago: it is ours as well.
        if ((::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) &&
            private_folder(folder, false)) {
            return folder;
        }
    }
    return std::nullopt;
}

// $XDG_RUNTIME_DIR when it is ours alone, else our folder in the temporary folder.
std::optional<std::string> guard_folder() {
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (private_folder(runtime, true)) {
            return std::string(runtime);
        }
    }
    return fallback_folder();
}

std::optional<sockaddr_un> socket_address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

void put_u32(std::string &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

std::uint32_t get_u32(const std::string &in, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    }
    return value;
}

struct Peer {
    SingleInstanceState *owner = nullptr;
    int fd = -1;
    guint read_source = 0;
    guint timer_source = 0;
    std::string received;
};

} // namespace

struct SingleInstanceState {
    int lock_fd = -1;
    int listen_fd = -1;
    guint listen_source = 0;
    std::string socket_path;
    std::function<void(ForwardedStart)> on_forward;
    std::vector<Peer *> peers;

    ~SingleInstanceState();
};

namespace {

void drop_peer(Peer *peer) {
    if (peer->read_source) {
        g_source_remove(peer->read_source);
    }
    if (peer->timer_source) {
        g_source_remove(peer->timer_source);
    }
    ::close(peer->fd);
    std::erase(peer->owner->peers, peer);
    delete peer;
}

void answer_and_drop(Peer *peer) {
    char done = 1;
    ::send(peer->fd, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    drop_peer(peer);
}

gboolean peer_stalled(gpointer data) {
    auto *peer = static_cast<Peer *>(data);
    peer->timer_source = 0;
    drop_peer(peer);
    return G_SOURCE_REMOVE;
}

gboolean peer_readable(gint, GIOCondition, gpointer data) {
    auto *peer = static_cast<Peer *>(data);
    char chunk[65536];
    ssize_t got = ::recv(peer->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return G_SOURCE_CONTINUE;
    }
    if (got <= 0) {
        peer->read_source = 0;
        drop_peer(peer);
        return G_SOURCE_REMOVE;
    }
    peer->received.append(chunk, static_cast<std::size_t>(got));
    if (peer->received.size() < 8) {
        return G_SOURCE_CONTINUE;
    }
    std::uint32_t tag = get_u32(peer->received, 0);
    std::uint32_t length = get_u32(peer->received, 4);
    bool other_tag = tag != single_instance_tag;
    if (!other_tag && length <= max_text_bytes && peer->received.size() < 8 + std::size_t{length}) {
        return G_SOURCE_CONTINUE;
    }
    peer->read_source = 0; // this source ends with this call
    if (other_tag) {
        answer_and_drop(peer);
        return G_SOURCE_REMOVE;
    }
    if (length > max_text_bytes) {
        drop_peer(peer);
        return G_SOURCE_REMOVE;
    }
    ForwardedStart start =
        single_instance_split(std::string_view(peer->received).substr(8, length));
    // The sender's wait ends once the message has been handled, as with a window message.
    if (peer->owner->on_forward) {
        peer->owner->on_forward(std::move(start));
    }
    answer_and_drop(peer);
    return G_SOURCE_REMOVE;
}

gboolean listener_readable(gint, GIOCondition, gpointer data) {
    auto *state = static_cast<SingleInstanceState *>(data);
    int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        return G_SOURCE_CONTINUE;
    }
    // Only our own user's processes may bring the window forward.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::geteuid()) {
        ::close(fd);
        return G_SOURCE_CONTINUE;
    }
    auto *peer = new Peer{state, fd, 0, 0, {}};
    state->peers.push_back(peer);
    peer->read_source = g_unix_fd_add(fd, G_IO_IN, peer_readable, peer);
    peer->timer_source = g_timeout_add_seconds(stalled_peer_seconds, peer_stalled, peer);
    return G_SOURCE_CONTINUE;
}

bool start_listening(SingleInstanceState &state, const std::string &path) {
    auto address = socket_address(path);
    if (!address) {
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    // We hold the guard, so a socket file left here belongs to an instance that has ended.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&*address), sizeof *address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    state.listen_fd = fd;
    state.socket_path = path;
    state.listen_source = g_unix_fd_add(fd, G_IO_IN, listener_readable, &state);
    return true;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

SingleInstanceState::~SingleInstanceState() {
    while (!peers.empty()) {
        drop_peer(peers.back());
    }
    if (listen_source) {
        g_source_remove(listen_source);
    }
    if (listen_fd >= 0) {
        ::close(listen_fd);
        ::unlink(socket_path.c_str());
    }
    if (lock_fd >= 0) {
        ::close(lock_fd);
    }
}

std::string single_instance_text(const ForwardedStart &start) {
    std::string text = start.cwd;
    for (const auto &arg : start.args) {
        text += '|';
        text += arg;
    }
    return text;
}

ForwardedStart single_instance_split(std::string_view text) {
    ForwardedStart start;
    std::size_t bar = text.find('|');
    start.cwd = std::string(text.substr(0, bar));
    if (bar == std::string_view::npos) {
        return start;
    }
    std::string_view rest = text.substr(bar + 1);
    while (true) {
        std::size_t next = rest.find('|');
        start.args.emplace_back(rest.substr(0, next));
        if (next == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(next + 1);
    }
    return start;
}

ForwardedStart current_start() {
    ForwardedStart start;
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (!error) {
        start.cwd = cwd.string();
    }
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\0', at);
        if (end == std::string::npos) {
            end = all.size();
        }
        start.args.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return start;
}

namespace {

// Sends `start` to whoever serves the endpoint at `socket_path`.
ForwardResult forward_to(const std::string &socket_path, const ForwardedStart &start,
                         std::chrono::milliseconds wait) {
    auto address = socket_address(socket_path);
    if (!address) {
        return ForwardResult::no_listener;
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return ForwardResult::no_listener;
    }
    if (::connect(fd, reinterpret_cast<sockaddr *>(&*address), sizeof *address) != 0) {
        // A full backlog (EAGAIN) still means someone listens: wait for room.
        if (errno != EAGAIN && errno != EINPROGRESS) {
            ::close(fd);
            return ForwardResult::no_listener;
        }
        pollfd ready{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&ready, 1, remaining_ms(deadline)) <= 0 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            ::close(fd);
            return ForwardResult::not_taken;
        }
    }
    // Whoever listens there learns this start's folder and arguments: only our own instance.
    ucred listener{};
    socklen_t size = sizeof listener;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 ||
        listener.uid != ::geteuid()) {
        ::close(fd);
        return ForwardResult::other_user;
    }
    std::string text = single_instance_text(start);
    std::string frame;
    put_u32(frame, single_instance_tag);
    put_u32(frame, static_cast<std::uint32_t>(text.size()));
    frame += text;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t wrote = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        pollfd ready{fd, POLLOUT, 0};
        if ((wrote < 0 && errno != EAGAIN && errno != EINTR) ||
            ::poll(&ready, 1, remaining_ms(deadline)) <= 0) {
            ::close(fd);
            return ForwardResult::not_taken;
        }
    }
    while (true) {
        char done = 0;
        ssize_t got = ::recv(fd, &done, 1, 0);
        if (got == 1) {
            ::close(fd);
            return ForwardResult::taken;
        }
        pollfd ready{fd, POLLIN, 0};
        if (got == 0 || (errno != EAGAIN && errno != EINTR) ||
            ::poll(&ready, 1, remaining_ms(deadline)) <= 0) {
            ::close(fd);
            return ForwardResult::not_taken;
        }
    }
}

} // namespace

ForwardResult single_instance_forward(std::string_view identifier, const ForwardedStart &start,
                                      std::chrono::milliseconds wait) {
    auto folder = guard_folder();
    if (!folder) {
        return ForwardResult::no_listener;
    }
    return forward_to(*folder + "/" + std::string(identifier) + "-siw", start, wait);
}

SingleInstance single_instance_check(const SingleInstanceSettings &settings) {
    auto folder = guard_folder();
    if (!folder) {
        std::fprintf(stderr, "Quorvel: no private folder for the single-instance guard; "
                             "starting without it\n");
        return {InstanceRole::full, nullptr};
    }
    std::string base = *folder + "/" + settings.identifier;
    int lock_fd = ::open((base + "-sim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return {InstanceRole::full, nullptr};
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        auto state = std::make_shared<SingleInstanceState>();
        state->lock_fd = lock_fd;
        state->on_forward = settings.on_forward;
        start_listening(*state, base + "-siw");
        return {InstanceRole::first, std::move(state)};
    }
    ::close(lock_fd);
    // The folder found above: choosing it again could land elsewhere if a name was freed.
    switch (forward_to(base + "-siw", current_start(), settings.wait)) {
    case ForwardResult::no_listener:
        return {InstanceRole::full, nullptr};
    case ForwardResult::other_user:
        std::fprintf(stderr, "Quorvel: the single-instance endpoint belongs to another user; "
                             "starting a full instance\n");
        return {InstanceRole::full, nullptr};
    case ForwardResult::taken:
    case ForwardResult::not_taken:
        break;
    }
    return {InstanceRole::forwarded, nullptr};
}

} // namespace quorvel

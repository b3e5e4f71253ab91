#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

constexpr std::size_t header_bytes = 8;
constexpr std::size_t max_text_bytes = 16 * 1024 * 1024;
constexpr guint stalled_peer_seconds = 15;
// What unfinished messages may hold together: room is taken for a whole text once its header
// has come in, and a message that does not fit waits, unread, until others end (or its own
// time is up). Waiting rather than dropping: a dropped start would never be taken.
constexpr std::size_t held_budget = 32 * 1024 * 1024;
// The last part of the budget is left to small messages, so that large unfinished ones never
// hold up a real start's few hundred bytes.
constexpr std::size_t small_text_bytes = 64 * 1024;
constexpr std::size_t small_reserve = 1024 * 1024;
// More connections wait in the listen queue, where they cost us nothing.
constexpr std::size_t max_peers = 64;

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

std::uint32_t get_u32(const unsigned char *in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

struct Peer {
    SingleInstanceState *owner = nullptr;
    int fd = -1;
    guint read_source = 0;
    guint timer_source = 0;
    unsigned char header[header_bytes] = {};
    std::size_t header_got = 0;
    std::size_t length = 0;
    bool admitted = false; // room for the whole text is taken from the budget
    std::string text;
};

} // namespace

struct SingleInstanceState {
    int lock_fd = -1;
    int listen_fd = -1;
    guint listen_source = 0;
    std::string socket_path;
    std::function<void(ForwardedStart)> on_forward;
    std::vector<Peer *> peers;
    std::size_t held = 0; // budget taken by admitted peers
    bool ending = false;

    ~SingleInstanceState();
};

namespace {

gboolean peer_readable(gint, GIOCondition, gpointer data);
gboolean listener_readable(gint, GIOCondition, gpointer data);

bool admit(Peer *peer) {
    SingleInstanceState &state = *peer->owner;
    std::size_t limit =
        peer->length <= small_text_bytes ? held_budget : held_budget - small_reserve;
    if (state.held + peer->length > limit) {
        return false;
    }
    state.held += peer->length;
    peer->admitted = true;
    peer->text.reserve(peer->length);
    return true;
}

bool waiting(const Peer *peer) {
    return peer->header_got == header_bytes && !peer->admitted && peer->read_source == 0;
}

void drop_peer(Peer *peer) {
    SingleInstanceState &state = *peer->owner;
    if (peer->read_source) {
        g_source_remove(peer->read_source);
    }
    if (peer->timer_source) {
        g_source_remove(peer->timer_source);
    }
    ::close(peer->fd);
    if (peer->admitted) {
        state.held -= peer->length;
    }
    std::erase(state.peers, peer);
    delete peer;
    if (state.ending) {
        return;
    }
    // What it held may let a waiting message in, and its place a new connection.
    for (Peer *other : state.peers) {
        if (waiting(other) && admit(other)) {
            other->read_source = g_unix_fd_add(other->fd, G_IO_IN, peer_readable, other);
        }
    }
    if (!state.listen_source && state.listen_fd >= 0) {
        state.listen_source = g_unix_fd_add(state.listen_fd, G_IO_IN, listener_readable, &state);
    }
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
    // The header alone first: the text's room is taken only once its length is known.
    char chunk[65536];
    bool in_header = peer->header_got < header_bytes;
    std::size_t want = in_header ? header_bytes - peer->header_got
                                 : std::min(sizeof chunk, peer->length - peer->text.size());
    ssize_t got = ::recv(
        peer->fd, in_header ? reinterpret_cast<char *>(peer->header) + peer->header_got : chunk,
        want, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return G_SOURCE_CONTINUE;
    }
    if (got <= 0) {
        peer->read_source = 0; // this source ends with this call
        drop_peer(peer);
        return G_SOURCE_REMOVE;
    }
    if (in_header) {
        peer->header_got += static_cast<std::size_t>(got);
        if (peer->header_got < header_bytes) {
            return G_SOURCE_CONTINUE;
        }
        std::uint32_t length = get_u32(peer->header + 4);
        if (get_u32(peer->header) != single_instance_tag) {
            peer->read_source = 0;
            answer_and_drop(peer);
            return G_SOURCE_REMOVE;
        }
        if (length > max_text_bytes) {
            peer->read_source = 0;
            drop_peer(peer);
            return G_SOURCE_REMOVE;
        }
        peer->length = length;
        if (!admit(peer)) {
            peer->read_source = 0; // read again once there is room
            return G_SOURCE_REMOVE;
        }
    } else {
        peer->text.append(chunk, static_cast<std::size_t>(got));
    }
    if (peer->text.size() < peer->length) {
        return G_SOURCE_CONTINUE;
    }
    peer->read_source = 0;
    ForwardedStart start = single_instance_split(std::move(peer->text));
    // The sender's wait ends once the message has been handled, as with a window message.
    if (peer->owner->on_forward) {
        peer->owner->on_forward(std::move(start));
    }
    answer_and_drop(peer);
    return G_SOURCE_REMOVE;
}

gboolean listener_readable(gint, GIOCondition, gpointer data) {
    auto *state = static_cast<SingleInstanceState *>(data);
    // A burst of starts queues up at once: take all that wait.
    while (state->peers.size() < max_peers) {
        int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return G_SOURCE_CONTINUE;
        }
        // Only our own user's processes may bring the window forward.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto *peer = new Peer{};
        peer->owner = state;
        peer->fd = fd;
        state->peers.push_back(peer);
        peer->read_source = g_unix_fd_add(fd, G_IO_IN, peer_readable, peer);
        peer->timer_source = g_timeout_add_seconds(stalled_peer_seconds, peer_stalled, peer);
    }
    // Full: the rest wait in the queue until a peer ends.
    state->listen_source = 0;
    return G_SOURCE_REMOVE;
}

// A listening endpoint at `path`, replacing what was there; -1 when there can be none.
int listen_at(const std::string &path) {
    auto address = socket_address(path);
    if (!address) {
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&*address), sizeof *address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void serve(SingleInstanceState &state, int fd, const std::string &path) {
    state.listen_fd = fd;
    state.socket_path = path;
    state.listen_source = g_unix_fd_add(fd, G_IO_IN, listener_readable, &state);
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

SingleInstanceState::~SingleInstanceState() {
    ending = true;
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

ForwardedArgs::iterator::iterator(std::string_view text, std::size_t start)
    : text_(text), start_(start), stop_(std::min(text.find('|', start), text.size())) {}

ForwardedArgs::iterator &ForwardedArgs::iterator::operator++() {
    if (stop_ >= text_.size()) {
        start_ = stop_ = std::string_view::npos;
    } else {
        *this = iterator(text_, stop_ + 1);
    }
    return *this;
}

ForwardedArgs::ForwardedArgs(std::initializer_list<std::string_view> args) {
    for (std::string_view arg : args) {
        push_back(arg);
    }
}

ForwardedArgs::ForwardedArgs(const std::vector<std::string> &args) {
    for (const std::string &arg : args) {
        push_back(arg);
    }
}

ForwardedArgs ForwardedArgs::from_joined(std::string joined) {
    ForwardedArgs args;
    args.joined_ = std::move(joined);
    args.any_ = true;
    return args;
}

void ForwardedArgs::push_back(std::string_view arg) {
    if (any_) {
        joined_ += '|';
    }
    joined_ += arg;
    any_ = true;
}

ForwardedArgs::iterator ForwardedArgs::begin() const {
    return any_ ? iterator(joined_, 0) : end();
}

std::size_t ForwardedArgs::size() const {
    return any_ ? static_cast<std::size_t>(std::count(joined_.begin(), joined_.end(), '|')) + 1 : 0;
}

std::vector<std::string> ForwardedArgs::to_vector() const {
    return std::vector<std::string>(begin(), end());
}

std::string single_instance_text(const ForwardedStart &start) {
    std::string text = start.cwd;
    if (!start.args.empty()) {
        text += '|';
        text += start.args.joined();
    }
    return text;
}

ForwardedStart single_instance_split(std::string text) {
    ForwardedStart start;
    std::size_t bar = text.find('|');
    if (bar == std::string::npos) {
        start.cwd = std::move(text);
        return start;
    }
    start.cwd = text.substr(0, bar);
    // The arguments keep the text itself, without a copy.
    text.erase(0, bar + 1);
    start.args = ForwardedArgs::from_joined(std::move(text));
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
        start.args.push_back(std::string_view(all).substr(at, end - at));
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
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return ForwardResult::no_listener;
    }
    // A blocking connect waits for room in a full listen queue, for as long as the send timeout
    // allows; a non-blocking one would fail with EAGAIN and leave the socket unconnected.
    while (true) {
        int left = std::max(remaining_ms(deadline), 1);
        timeval timeout{left / 1000, (left % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&*address), sizeof *address) == 0 ||
            errno == EISCONN) {
            break;
        }
        if (errno == EINTR && remaining_ms(deadline) > 0) {
            continue;
        }
        int error = errno;
        ::close(fd);
        // Someone listens but the queue stayed full: the message was not taken in time.
        return error == EAGAIN || error == EINTR ? ForwardResult::not_taken
                                                 : ForwardResult::no_listener;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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
    // Listen before taking the guard, under a name of this process, and put the endpoint in
    // place right after winning it: a start that finds the guard held finds the endpoint too,
    // but for the moment of one rename.
    const std::string endpoint = base + "-siw";
    const std::string early = endpoint + "." + std::to_string(::getpid());
    int listen_fd = listen_at(early);
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        auto state = std::make_shared<SingleInstanceState>();
        state->lock_fd = lock_fd;
        state->on_forward = settings.on_forward;
        // The rename replaces a socket file left by an instance that has ended.
        if (listen_fd >= 0 && ::rename(early.c_str(), endpoint.c_str()) != 0) {
            ::close(listen_fd);
            ::unlink(early.c_str());
            listen_fd = -1;
        }
        if (listen_fd < 0) {
            listen_fd = listen_at(endpoint);
        }
        if (listen_fd >= 0) {
            serve(*state, listen_fd, endpoint);
        }
        return {InstanceRole::first, std::move(state)};
    }
    if (listen_fd >= 0) {
        ::close(listen_fd);
        ::unlink(early.c_str());
    }
    ::close(lock_fd);
    // The folder found above: choosing it again could land elsewhere if a name was freed.
    switch (forward_to(endpoint, current_start(), settings.wait)) {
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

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
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "common/private_folder.h"

// Linux transport: the guard is an exclusive flock on identifier + "-sim"; the message
// endpoint is a Unix stream socket identifier + "-siw" beside it. A message is the tag and
// the text's byte length (both 32-bit little-endian) followed by the text; the receiver
// answers one byte once it has handled it.

namespace quorvel {

namespace {

using namespace std::chrono_literals;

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
// Out of descriptors, accept fails at once and leaves the connection queued, so the listener
// stays ready: it rests this long instead of spinning, then tries again.
constexpr guint accept_pause_ms = 200;
// How soon a start that found the guard held and nobody answering looks again: the holder is
// between taking the guard and putting its endpoint in place, or it is ending.
constexpr auto held_guard_retry = 20ms;

constexpr int fallback_names = 32;
// The guard's folder is also the process's run-time folder ($XDG_RUNTIME_DIR), where the web
// view's sandbox puts sockets of its own ("webkitgtk/a11y-proxy-XXXXXX", 27 bytes, the longest
// seen); one that does not fit stops the web view. Room for longer names is kept.
constexpr std::size_t helper_socket_name_max = 40;

bool fits_socket_address(const std::string &path) {
    return path.size() < sizeof(sockaddr_un::sun_path);
}

std::string endpoint_in(const std::string &folder, std::string_view identifier) {
    return folder + "/" + std::string(identifier) + "-siw";
}

// Whether every socket that lives in `folder` fits a socket address there: the endpoint, the
// one listened on early under a process number (at most 7 digits), and the helpers'.
bool sockets_fit_in(const std::filesystem::path &folder, std::string_view identifier) {
    const std::string early = endpoint_in(folder.native(), identifier) + ".4194304";
    return fits_socket_address(early) &&
           fits_socket_address(folder.native() + "/" + std::string(helper_socket_name_max, 'x'));
}

// The link in the user's own folder that leads to the guard's folder.
std::string run_link_name(std::string_view identifier) {
    return std::string(identifier) + "-run";
}

// The guard's folder in the temporary folder: $TMPDIR when it holds an absolute path, then /tmp.
std::vector<std::string> temporary_folders() {
    std::vector<std::string> bases;
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') {
        bases.emplace_back(tmp);
    }
    bases.emplace_back("/tmp");
    return bases;
}

// The folder at `path` (links followed) when it is a private folder of ours where every socket
// fits. Changes nothing.
std::optional<CheckedFolder> usable_folder(const std::filesystem::path &path,
                                           std::string_view identifier) {
    auto found = check_folder(path);
    if (found && *found && sockets_fit_in(found->path(), identifier)) {
        return std::move(*found);
    }
    return std::nullopt;
}

// A new private folder under a name nobody can guess in the temporary folder, and the link to
// it in `own`, put in place of the one there in one rename.
std::optional<CheckedFolder> new_linked_folder(const CheckedFolder &own,
                                               const std::string &link_name,
                                               std::string_view identifier) {
    const std::string new_link = link_name + "." + std::to_string(::getpid());
    for (const std::string &base : temporary_folders()) {
        std::string name = base + "/quorvel-XXXXXX";
        if (!sockets_fit_in(name, identifier) || !::mkdtemp(name.data())) {
            continue;
        }
        // The walk judges the way there; a folder made where others can change the way is left.
        auto made = check_folder(name);
        if (!made || !*made) {
            ::rmdir(name.c_str());
            continue;
        }
        ::unlinkat(own.fd(), new_link.c_str(), 0);
        if (::symlinkat(made->path().c_str(), own.fd(), new_link.c_str()) != 0 ||
            ::renameat(own.fd(), new_link.c_str(), own.fd(), link_name.c_str()) != 0) {
            ::unlinkat(own.fd(), new_link.c_str(), 0);
            ::rmdir(made->path().c_str());
            return std::nullopt;
        }
        return std::move(*made);
    }
    return std::nullopt;
}

// The guard's folder through a link in the user's own folder, as a browser finds its
// single-instance socket: others cannot take or guess the folder's name, and every start of
// the user reads the same link. The first start, or one that finds the link broken, makes the
// folder; starts beside each other take turns, so all of them agree on one.
std::optional<CheckedFolder> linked_folder(const OwnFolder &own, std::string_view identifier) {
    const std::string link_name = run_link_name(identifier);
    if (auto found = usable_folder(own.path / link_name, identifier)) {
        return found;
    }
    auto folder = make_private_folder(own.path, own.condition);
    if (!folder) {
        return std::nullopt;
    }
    const std::string turn_name = link_name + ".lock";
    const int turn =
        ::openat(folder->fd(), turn_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (turn < 0) {
        return std::nullopt;
    }
    while (::flock(turn, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto found = usable_folder(folder->path() / link_name, identifier);
    if (!found) {
        found = new_linked_folder(*folder, link_name, identifier);
    }
    ::close(turn);
    return found;
}

std::string fallback_name(const std::string &base, int index) {
    std::string name = base + "/quorvel-" + std::to_string(::geteuid());
    return index == 0 ? name : name + "-" + std::to_string(index);
}

// The last resort, without a folder of the user's own: our folder in the temporary folder under
// a fixed name. Anyone may create a name there first, so a name that is not a private folder of
// ours is passed over for the next in a fixed row. Every start takes the first private folder of
// ours in that row, and only when there is none creates the first free name: so all starts of
// this user agree, also after a name in front was freed again.
std::optional<CheckedFolder> fallback_folder(std::string_view identifier) {
    for (const std::string &base : temporary_folders()) {
        std::vector<std::string> free_names; // missing, where the sockets would fit
        for (int index = 0; index < fallback_names; ++index) {
            const std::string name = fallback_name(base, index);
            auto found = check_folder(name);
            if (found && *found && sockets_fit_in(found->path(), identifier)) {
                return std::move(*found);
            }
            if (found && !*found && sockets_fit_in(name, identifier)) {
                free_names.push_back(name);
            }
        }
        for (const std::string &name : free_names) {
            // A start beside this one may create it at the same moment: it is ours as well.
            if (auto made = make_private_folder(name);
                made && sockets_fit_in(made->path(), identifier)) {
                return std::move(*made);
            }
        }
    }
    return std::nullopt;
}

// $XDG_RUNTIME_DIR when it is ours alone and every socket fits there, else the folder a link in
// the user's own folder leads to, else our folder in the temporary folder. Every folder goes
// through the same walk as the program's own.
std::optional<CheckedFolder> guard_folder(std::string_view identifier,
                                          const std::optional<OwnFolder> &own) {
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (auto found = usable_folder(runtime, identifier)) {
            return found;
        }
    }
    if (own) {
        if (auto linked = linked_folder(*own, identifier)) {
            return linked;
        }
    }
    return fallback_folder(identifier);
}

std::optional<sockaddr_un> socket_address(const std::string &path) {
    if (!fits_socket_address(path)) {
        return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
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

enum class PeerStage {
    header,           // reading the header
    waiting_for_room, // the header is in; the text stays unread until the budget has room for it
    text,             // the text's room is taken; reading the text
};

struct Peer {
    SingleInstanceState *owner = nullptr;
    int fd = -1;
    PeerStage stage = PeerStage::header;
    guint read_source = 0; // set in the header and text stages
    guint timer_source = 0;
    unsigned char header[header_bytes] = {};
    std::size_t header_got = 0;
    std::size_t length = 0;
    std::string text;
};

} // namespace

struct SingleInstanceState {
    int lock_fd = -1;
    int listen_fd = -1;
    guint listen_source = 0;
    guint accept_pause_source = 0;
    std::string socket_path;
    std::function<void(ForwardedStart)> on_forward;
    std::vector<Peer *> peers;
    std::size_t held = 0; // budget taken by peers in the text stage

    ~SingleInstanceState();
};

namespace {

gboolean peer_readable(gint, GIOCondition, gpointer data);
gboolean listener_readable(gint, GIOCondition, gpointer data);

void watch_peer(Peer *peer) {
    peer->read_source = g_unix_fd_add(peer->fd, G_IO_IN, peer_readable, peer);
}

// Takes room for the peer's whole text, when the budget has it, and moves it to the text stage.
bool take_room(Peer *peer) {
    SingleInstanceState &state = *peer->owner;
    std::size_t limit =
        peer->length <= small_text_bytes ? held_budget : held_budget - small_reserve;
    if (state.held + peer->length > limit) {
        return false;
    }
    state.held += peer->length;
    peer->stage = PeerStage::text;
    peer->text.reserve(peer->length);
    return true;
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
    if (peer->stage == PeerStage::text) {
        state.held -= peer->length;
    }
    std::erase(state.peers, peer);
    delete peer;
}

void admit_waiting_peers(SingleInstanceState &state) {
    for (Peer *peer : state.peers) {
        if (peer->stage == PeerStage::waiting_for_room && take_room(peer)) {
            watch_peer(peer);
        }
    }
}

// Accepts connections again, unless the peers are at their limit or accepting rests for now.
void listen_again(SingleInstanceState &state) {
    if (state.listen_fd < 0 || state.listen_source || state.accept_pause_source ||
        state.peers.size() >= max_peers) {
        return;
    }
    state.listen_source = g_unix_fd_add(state.listen_fd, G_IO_IN, listener_readable, &state);
}

// What a peer that ended held may let a waiting message in, and its place a new connection.
void use_freed_room(SingleInstanceState &state) {
    admit_waiting_peers(state);
    listen_again(state);
}

// Ends the peer from inside its read source, which ends with this call.
gboolean end_peer_from_read(Peer *peer, bool answer) {
    SingleInstanceState &state = *peer->owner;
    peer->read_source = 0;
    if (answer) {
        char done = 1;
        ::send(peer->fd, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    drop_peer(peer);
    use_freed_room(state);
    return G_SOURCE_REMOVE;
}

gboolean peer_stalled(gpointer data) {
    auto *peer = static_cast<Peer *>(data);
    SingleInstanceState &state = *peer->owner;
    peer->timer_source = 0;
    drop_peer(peer);
    use_freed_room(state);
    return G_SOURCE_REMOVE;
}

// The sender's wait ends once the message has been handled, as with a window message.
gboolean deliver(Peer *peer) {
    ForwardedStart start = single_instance_split(std::move(peer->text));
    if (peer->owner->on_forward) {
        peer->owner->on_forward(std::move(start));
    }
    return end_peer_from_read(peer, true);
}

// The header alone first: the text's room is taken only once its length is known.
gboolean read_header(Peer *peer) {
    ssize_t got = ::recv(peer->fd, peer->header + peer->header_got, header_bytes - peer->header_got,
                         MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return G_SOURCE_CONTINUE;
    }
    if (got <= 0) {
        return end_peer_from_read(peer, false);
    }
    peer->header_got += static_cast<std::size_t>(got);
    if (peer->header_got < header_bytes) {
        return G_SOURCE_CONTINUE;
    }
    if (get_u32(peer->header) != single_instance_tag) {
        return end_peer_from_read(peer, true); // answered and ignored
    }
    std::uint32_t length = get_u32(peer->header + 4);
    if (length > max_text_bytes) {
        return end_peer_from_read(peer, false);
    }
    peer->length = length;
    if (!take_room(peer)) {
        peer->stage = PeerStage::waiting_for_room;
        peer->read_source = 0; // watched again once there is room
        return G_SOURCE_REMOVE;
    }
    return peer->length == 0 ? deliver(peer) : G_SOURCE_CONTINUE;
}

gboolean read_text(Peer *peer) {
    char chunk[65536];
    ssize_t got = ::recv(peer->fd, chunk, std::min(sizeof chunk, peer->length - peer->text.size()),
                         MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return G_SOURCE_CONTINUE;
    }
    if (got <= 0) {
        return end_peer_from_read(peer, false);
    }
    peer->text.append(chunk, static_cast<std::size_t>(got));
    return peer->text.size() < peer->length ? G_SOURCE_CONTINUE : deliver(peer);
}

gboolean peer_readable(gint, GIOCondition, gpointer data) {
    auto *peer = static_cast<Peer *>(data);
    return peer->stage == PeerStage::header ? read_header(peer) : read_text(peer);
}

gboolean accept_pause_over(gpointer data) {
    auto *state = static_cast<SingleInstanceState *>(data);
    state->accept_pause_source = 0;
    listen_again(*state);
    return G_SOURCE_REMOVE;
}

bool same_user(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
           credentials.uid == ::geteuid();
}

void add_peer(SingleInstanceState &state, int fd) {
    auto *peer = new Peer{};
    peer->owner = &state;
    peer->fd = fd;
    state.peers.push_back(peer);
    watch_peer(peer);
    peer->timer_source = g_timeout_add_seconds(stalled_peer_seconds, peer_stalled, peer);
}

gboolean listener_readable(gint, GIOCondition, gpointer data) {
    auto *state = static_cast<SingleInstanceState *>(data);
    // A burst of starts queues up at once: take all that wait.
    while (state->peers.size() < max_peers) {
        int fd = ::accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) {
            continue;
        }
        if (fd < 0 && errno == EAGAIN) {
            return G_SOURCE_CONTINUE;
        }
        if (fd < 0) { // out of descriptors or memory: what waits stays queued meanwhile
            state->listen_source = 0;
            state->accept_pause_source = g_timeout_add(accept_pause_ms, accept_pause_over, state);
            return G_SOURCE_REMOVE;
        }
        // Only our own user's processes may bring the window forward.
        if (!same_user(fd)) {
            ::close(fd);
            continue;
        }
        add_peer(*state, fd);
    }
    // Full: the rest wait in the queue until a peer ends.
    state->listen_source = 0;
    return G_SOURCE_REMOVE;
}

// A listening endpoint at `path`, replacing what was there.
std::expected<int, std::string> listen_at(const std::string &path) {
    auto address = socket_address(path);
    if (!address) {
        return std::unexpected(std::string("the path is too long for a socket address"));
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&*address), sizeof *address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        std::string error = std::strerror(errno);
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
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
    if (accept_pause_source) {
        g_source_remove(accept_pause_source);
    }
    if (listen_fd >= 0) {
        ::close(listen_fd);
        ::unlink(socket_path.c_str());
    }
    if (lock_fd >= 0) {
        ::close(lock_fd);
    }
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

// Waits until `fd` is ready for `events`; false once the deadline has passed. A signal that
// arrives meanwhile does not end the wait.
bool wait_until_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        pollfd ready{fd, events, 0};
        int count = ::poll(&ready, 1, remaining_ms(deadline));
        if (count > 0) {
            return true;
        }
        if (count == 0 || errno != EINTR) {
            return false;
        }
    }
}

// The listener closed the connection without an answer: a real start's message is never
// refused, so the instance is ending (its queued connections are reset as it closes).
bool ended_without_answer(int error) {
    return error == ECONNRESET || error == EPIPE;
}

// Sends `start` to whoever serves the endpoint at `socket_path`.
ForwardResult forward_to(const std::string &socket_path, const ForwardedStart &start,
                         std::chrono::steady_clock::time_point deadline) {
    auto address = socket_address(socket_path);
    if (!address) {
        return ForwardResult::no_listener;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return ForwardResult::no_listener;
    }
    auto end_with = [fd](ForwardResult result) {
        ::close(fd);
        return result;
    };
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
        // Someone listens but the queue stayed full: the message was not taken in time.
        return end_with(errno == EAGAIN || errno == EINTR ? ForwardResult::not_taken
                                                          : ForwardResult::no_listener);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Whoever listens there learns this start's folder and arguments: only our own instance.
    if (!same_user(fd)) {
        return end_with(ForwardResult::other_user);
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
        } else if (wrote < 0 && errno == EINTR) {
            continue;
        } else if (wrote < 0 && errno != EAGAIN) {
            return end_with(ended_without_answer(errno) ? ForwardResult::no_listener
                                                        : ForwardResult::not_taken);
        } else if (!wait_until_ready(fd, POLLOUT, deadline)) {
            return end_with(ForwardResult::not_taken);
        }
    }
    while (true) {
        char done = 0;
        ssize_t got = ::recv(fd, &done, 1, 0);
        if (got == 1) {
            return end_with(ForwardResult::taken);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (got < 0 && ended_without_answer(errno))) {
            return end_with(ForwardResult::no_listener);
        }
        if (errno != EAGAIN || !wait_until_ready(fd, POLLIN, deadline)) {
            return end_with(ForwardResult::not_taken);
        }
    }
}

// The guard is ours: serve the endpoint, moving the one listened on early into its place (the
// rename replaces a socket file left by an instance that has ended).
SingleInstance serve_guard(const SingleInstanceSettings &settings, int lock_fd,
                           std::expected<int, std::string> early_fd, const std::string &early,
                           const std::string &endpoint) {
    auto state = std::make_shared<SingleInstanceState>();
    state->lock_fd = lock_fd;
    state->on_forward = settings.on_forward;
    if (early_fd && ::rename(early.c_str(), endpoint.c_str()) != 0) {
        ::close(*early_fd);
        ::unlink(early.c_str());
        early_fd = std::unexpected(std::string("cannot move the endpoint in place"));
    }
    auto listen_fd = early_fd ? early_fd : listen_at(endpoint);
    if (!listen_fd) {
        std::fprintf(stderr,
                     "Quorvel: cannot listen for later starts at %s (%s); they will wait for "
                     "it and then open windows of their own\n",
                     quoted_path(endpoint).c_str(), listen_fd.error().c_str());
        return {InstanceRole::serving, std::move(state), std::nullopt};
    }
    state->listen_fd = *listen_fd;
    state->socket_path = endpoint;
    listen_again(*state);
    return {InstanceRole::serving, std::move(state), std::nullopt};
}

} // namespace

ForwardResult single_instance_forward(std::string_view identifier, const ForwardedStart &start,
                                      std::chrono::milliseconds wait,
                                      const std::optional<OwnFolder> &own_folder) {
    auto folder = guard_folder(identifier, own_folder);
    if (!folder) {
        return ForwardResult::no_listener;
    }
    return forward_to(endpoint_in(folder->path(), identifier), start,
                      std::chrono::steady_clock::now() + wait);
}

namespace {

// Takes the guard in `folder` or forwards this start to the instance that holds it.
SingleInstance take_or_forward(const SingleInstanceSettings &settings,
                               const CheckedFolder &folder) {
    const auto deadline = std::chrono::steady_clock::now() + settings.wait;
    const std::string guard_name = settings.identifier + "-sim";
    const std::string guard = quoted_path(folder.path() / guard_name);
    int lock_fd =
        ::openat(folder.fd(), guard_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        std::fprintf(stderr,
                     "Quorvel: cannot open the single-instance guard %s (%s); starting "
                     "without it\n",
                     guard.c_str(), std::strerror(errno));
        return {InstanceRole::unguarded, nullptr, std::nullopt};
    }
    // Listen before taking the guard, under a name of this process, and put the endpoint in
    // place right after winning it: a start that finds the guard held finds the endpoint too,
    // but for the moment of one rename.
    const std::string endpoint = endpoint_in(folder.path(), settings.identifier);
    const std::string early = endpoint + "." + std::to_string(::getpid());
    auto early_fd = listen_at(early);
    auto give_up_guard = [&] {
        if (early_fd) {
            ::close(*early_fd);
            ::unlink(early.c_str());
        }
        ::close(lock_fd);
    };
    std::optional<ForwardedStart> start;
    while (true) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            return serve_guard(settings, lock_fd, early_fd, early, endpoint);
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            std::fprintf(stderr,
                         "Quorvel: cannot take the single-instance guard %s (%s); "
                         "starting without it\n",
                         guard.c_str(), std::strerror(errno));
            give_up_guard();
            return {InstanceRole::unguarded, nullptr, std::nullopt};
        }
        if (!start) {
            start = current_start();
        }
        // The folder found above: choosing it again could land elsewhere if a name was freed.
        switch (forward_to(endpoint, *start, deadline)) {
        case ForwardResult::taken:
        case ForwardResult::not_taken:
            give_up_guard();
            return {InstanceRole::forwarded, nullptr, std::nullopt};
        case ForwardResult::other_user:
            std::fprintf(stderr, "Quorvel: the single-instance endpoint belongs to another user; "
                                 "starting a full instance\n");
            give_up_guard();
            return {InstanceRole::unguarded, nullptr, std::nullopt};
        case ForwardResult::no_listener:
            break;
        }
        if (remaining_ms(deadline) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
            held_guard_retry, std::chrono::milliseconds(remaining_ms(deadline))));
    }
    give_up_guard();
    std::fprintf(stderr,
                 "Quorvel: another start holds the single-instance guard, but nothing "
                 "answered at %s; starting a full instance\n",
                 quoted_path(endpoint).c_str());
    return {InstanceRole::unguarded, nullptr, std::nullopt};
}

} // namespace

SingleInstance single_instance_check(const SingleInstanceSettings &settings) {
    auto folder = guard_folder(settings.identifier, settings.own_folder);
    if (!folder) {
        std::fprintf(stderr, "Quorvel: no private folder where the single-instance guard fits; "
                             "starting without it\n");
        return {InstanceRole::unguarded, nullptr, std::nullopt};
    }
    SingleInstance instance = take_or_forward(settings, *folder);
    instance.folder = folder->path();
    return instance;
}

} // namespace quorvel

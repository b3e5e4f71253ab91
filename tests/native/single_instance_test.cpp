#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace quorvel {

// Test output names the values.
void PrintTo(ForwardResult result, std::ostream *out) {
    const char *names[] = {"no_listener", "taken", "not_taken", "other_user"};
    *out << names[static_cast<int>(result)];
}

void PrintTo(InstanceRole role, std::ostream *out) {
    const char *names[] = {"serving", "forwarded", "unguarded"};
    *out << names[static_cast<int>(role)];
}

namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const char *const identifier = "com.quorvel.desktop";

TEST(SingleInstanceText, JoinsAndSplitsAtBars) {
    struct Case {
        std::string cwd;
        std::vector<std::string> args;
        std::string text;
    };
    const Case cases[] = {
        {"/home/u", {"/usr/bin/quorvel"}, "/home/u|/usr/bin/quorvel"},
        {"", {"/usr/bin/quorvel", "a", ""}, "|/usr/bin/quorvel|a|"},
        {"/tmp", {"q", "ünï", "two words"}, "/tmp|q|ünï|two words"},
        {"", {""}, "|"},
        {"/only", {}, "/only"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(single_instance_text({c.cwd, ForwardedArgs(c.args)}), c.text);
        ForwardedStart back = single_instance_split(c.text);
        EXPECT_EQ(back.cwd, c.cwd) << c.text;
        EXPECT_EQ(back.args.to_vector(), c.args) << c.text;
        EXPECT_EQ(back.args.size(), c.args.size()) << c.text;
        EXPECT_EQ(back.args.empty(), c.args.empty()) << c.text;
    }
    // A bar inside an argument cannot survive the text: it splits there.
    EXPECT_THAT(single_instance_split("/w|q|a|b").args, ElementsAre("q", "a", "b"));
    EXPECT_THAT(ForwardedArgs({"q", "a|b"}), ElementsAre("q", "a", "b"));
}

// Runs `work` on a thread while this thread serves the main loop, as the program does.
template <typename Work> auto while_serving(Work work) {
    auto result = std::async(std::launch::async, work);
    while (result.wait_for(0s) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return result.get();
}

// A blocking connection to the endpoint at `path`, or -1.
int connect_to(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string frame_header(std::uint32_t length) {
    std::string header(8, '\0');
    const std::uint32_t tag = single_instance_tag;
    std::memcpy(header.data(), &tag, 4); // this machine is little-endian, as is the frame
    std::memcpy(header.data() + 4, &length, 4);
    return header;
}

// arm64 has no poll system call: poll() waits in ppoll there.
#ifndef SYS_poll
#define SYS_poll SYS_ppoll
#endif

// The system call that thread `tid` of this process waits in, by number ("running" if none).
std::string system_call_of(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    file >> number;
    return number;
}

// Whether thread `tid` waits in one of `calls`.
bool waits_in(pid_t tid, std::initializer_list<long> calls) {
    const std::string now = system_call_of(tid);
    return std::ranges::any_of(calls, [&](long call) { return now == std::to_string(call); });
}

// A start forwarded from a thread of its own: its thread id, once it runs, and its result.
struct StartOnThread {
    std::atomic<pid_t> tid{0};
    std::future<ForwardResult> result;

    explicit StartOnThread(std::chrono::milliseconds wait) {
        result = std::async(std::launch::async, [this, wait] {
            tid = ::gettid();
            return single_instance_forward(identifier, {"/", {"q"}}, wait);
        });
    }

    // Until the start waits for its answer (its message went out), or has ended.
    void wait_for_answer_wait() {
        while (result.wait_for(1ms) != std::future_status::ready &&
               (tid == 0 || !waits_in(tid, {SYS_poll, SYS_ppoll}))) {
        }
    }

    // Serves the main loop until the start has ended.
    ForwardResult served() {
        while (result.wait_for(0s) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return result.get();
    }
};

// Serves the main loop until nothing is left to do at once.
void serve_until_idle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Whether something listens on the socket at `path`.
bool accepts_connections(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Every case gets its own runtime folder; the guard's files live there.
class SingleInstanceGuard : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(folder.path().c_str(), 0700);
        env.set("XDG_RUNTIME_DIR", folder.path());
    }

    std::string name(const char *suffix) const {
        return (folder.path() / (std::string(identifier) + suffix)).string();
    }

    TempFolder folder;
    ScopedEnv env;
};

TEST_F(SingleInstanceGuard, FirstStartServesAndASecondStartIsForwarded) {
    std::vector<ForwardedStart> received;
    SingleInstance first = single_instance_check(
        {identifier, 10'000ms, [&](ForwardedStart s) { received.push_back(s); }});
    ASSERT_EQ(first.role, InstanceRole::serving);

    ForwardedStart sent{"/some/where", {"/usr/bin/quorvel", "--x", "ünï"}};
    EXPECT_EQ(while_serving([&] { return single_instance_forward(identifier, sent, 10'000ms); }),
              ForwardResult::taken);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].cwd, sent.cwd);
    EXPECT_THAT(received[0].args, ElementsAre("/usr/bin/quorvel", "--x", "ünï"));

    // The guard as a second start sees it: held, answered, so this start is forwarded.
    SingleInstance second = while_serving([&] {
        return single_instance_check({identifier, 10'000ms, [](ForwardedStart) {}});
    });
    EXPECT_EQ(second.role, InstanceRole::forwarded);
    ASSERT_EQ(received.size(), 2u);
    ASSERT_FALSE(received[1].args.empty());
    EXPECT_NE((*received[1].args.begin()).find("single_instance_test"), std::string::npos);

    // Each start listened under a name of its own before trying the guard: none is left.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, UnorderedElementsAre(std::string(identifier) + "-sim",
                                            std::string(identifier) + "-siw"));
}

// Serves the endpoint at `address` as an instance of ours would, for one start: its message
// in, the answer out. False when no start came within a minute.
bool answer_one_start(const sockaddr_un &address) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pollfd incoming{listener, POLLIN, 0};
    bool answered = false;
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::listen(listener, 8) == 0 && ::poll(&incoming, 1, 60'000) == 1) {
        int peer = ::accept(listener, nullptr, nullptr);
        char header[8];
        std::uint32_t length = 0;
        if (::recv(peer, header, sizeof header, MSG_WAITALL) == 8) {
            std::memcpy(&length, header + 4, 4);
            std::string text(length, '\0');
            char done = 1;
            answered = ::recv(peer, text.data(), length, MSG_WAITALL) == ssize_t{length} &&
                       ::send(peer, &done, 1, MSG_NOSIGNAL) == 1;
        }
        ::close(peer);
    }
    ::close(listener);
    return answered;
}

// Takes one start's connection at `address` and closes it unanswered. False when no start came
// within a minute.
bool end_unanswered(const sockaddr_un &address) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pollfd incoming{listener, POLLIN, 0};
    bool ended = false;
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::listen(listener, 8) == 0 && ::poll(&incoming, 1, 60'000) == 1) {
        ended = ::close(::accept(listener, nullptr, nullptr)) == 0;
    }
    ::close(listener);
    return ended;
}

// The guard held and nobody answering: its holder has yet to put its endpoint in place, or it
// is ending. The start tries both again within its wait, and runs on its own only after it.
TEST_F(SingleInstanceGuard, HeldGuardWithoutALiveEndpointIsTriedAgainUntilTheWaitEnds) {
    enum class During { nothing, guard_freed, endpoint_served, holder_ends_unanswered };
    struct Case {
        const char *what;
        bool stale_socket; // a socket file left by an instance that has ended
        During during;
        std::chrono::milliseconds wait;
        InstanceRole role;
    };
    const Case cases[] = {
        {"nothing answers for the whole wait", false, During::nothing, 300ms,
         InstanceRole::unguarded},
        {"a stale socket file answers nothing", true, During::nothing, 300ms,
         InstanceRole::unguarded},
        {"the guard is freed during the wait", true, During::guard_freed, 10'000ms,
         InstanceRole::serving},
        {"the endpoint is served during the wait", false, During::endpoint_served, 10'000ms,
         InstanceRole::forwarded},
        // As an instance that closes with the start's connection queued.
        {"the holder takes the connection and ends without an answer", false,
         During::holder_ends_unanswered, 10'000ms, InstanceRole::serving},
    };
    for (const auto &c : cases) {
        int lock = ::open(name("-sim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << c.what;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, name("-siw").c_str());
        ::unlink(address.sun_path);
        if (c.stale_socket) {
            int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ::close(stale);
        }

        ::testing::internal::CaptureStderr();
        std::atomic<pid_t> tid{0};
        const auto started = std::chrono::steady_clock::now();
        auto start = std::async(std::launch::async, [&] {
            tid = ::gettid();
            return single_instance_check({identifier, c.wait, {}});
        });
        if (c.during != During::nothing) {
            // Once it has found nobody and rests before it looks again.
            while (start.wait_for(1ms) != std::future_status::ready &&
                   (tid == 0 || !waits_in(tid, {SYS_clock_nanosleep, SYS_nanosleep}))) {
            }
        }
        if (c.during == During::guard_freed) {
            // It listens already, under a name of its own, so that a later start finds the
            // endpoint from the moment this one takes the guard.
            const std::string early = "-siw." + std::to_string(::getpid());
            EXPECT_TRUE(accepts_connections(name(early.c_str()))) << c.what;
            ::close(lock);
            lock = -1;
        }
        if (c.during == During::endpoint_served) {
            EXPECT_TRUE(answer_one_start(address)) << c.what;
        }
        if (c.during == During::holder_ends_unanswered) {
            EXPECT_TRUE(end_unanswered(address)) << c.what;
            ::unlink(address.sun_path);
            ::close(lock);
            lock = -1;
        }
        SingleInstance got = start.get();
        const auto waited = std::chrono::steady_clock::now() - started;
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.role, c.role) << c.what;
        if (c.role == InstanceRole::unguarded) {
            EXPECT_GE(waited, c.wait) << c.what;
            EXPECT_NE(said.find("nothing answered"), std::string::npos) << c.what << ": " << said;
        } else {
            EXPECT_EQ(said, "") << c.what;
        }
        if (c.role == InstanceRole::serving) {
            // It replaced the stale socket file with its own endpoint.
            EXPECT_EQ(while_serving([&] {
                          return single_instance_forward(identifier, {"/", {"q"}}, 10'000ms);
                      }),
                      ForwardResult::taken)
                << c.what;
        }
        if (lock >= 0) {
            ::close(lock);
        }
    }
}

TEST_F(SingleInstanceGuard, AnInstanceThatNeverTakesTheMessageEndsTheWait) {
    SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
    ASSERT_EQ(first.role, InstanceRole::serving);
    // The main loop is not served here, so the message is never taken.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(single_instance_forward(identifier, {"/", {"q"}}, 300ms), ForwardResult::not_taken);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
}

TEST_F(SingleInstanceGuard, OnlyTag1542WithItsWholeTextReachesTheCallback) {
    int calls = 0;
    SingleInstance first =
        single_instance_check({identifier, 10'000ms, [&](ForwardedStart) { ++calls; }});
    ASSERT_EQ(first.role, InstanceRole::serving);

    auto send_raw = [&](std::uint32_t tag, std::uint32_t length, std::string body) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, name("-siw").c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        std::string frame(8, '\0');
        std::memcpy(frame.data(), &tag, 4); // this machine is little-endian, as is the frame
        std::memcpy(frame.data() + 4, &length, 4);
        frame += body;
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char answer = 0;
        int got = static_cast<int>(::recv(fd, &answer, 1, 0));
        ::close(fd);
        return std::max(got, 0); // dropped with the rest unread, the sender sees a reset
    };
    struct Case {
        const char *what;
        std::uint32_t tag, length;
        std::string body;
        int answered; // bytes of answer the sender gets
        int calls;    // callbacks so far
    };
    const Case cases[] = {
        {"another tag is answered and ignored", 7, 3, "/|q", 1, 0},
        {"a text cut short is dropped", 1542, 10, "/|q", 0, 0},
        {"a length beyond any start is dropped", 1542, 0x7fffffff, "/|q", 0, 0},
        {"the stated length is taken", 1542, 3, "/|q", 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(while_serving([&] { return send_raw(c.tag, c.length, c.body); }), c.answered)
            << c.what;
        EXPECT_EQ(calls, c.calls) << c.what;
    }
}

TEST_F(SingleInstanceGuard, ReleasingTheFirstInstanceFreesTheGuard) {
    {
        SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
        ASSERT_EQ(first.role, InstanceRole::serving);
    }
    EXPECT_EQ(single_instance_forward(identifier, {"/", {"q"}}, 1'000ms),
              ForwardResult::no_listener);
    EXPECT_EQ(single_instance_check({identifier, 10'000ms, {}}).role, InstanceRole::serving);
}

TEST_F(SingleInstanceGuard, AFullListenQueueIsWaitedForNotTakenForAnotherUser) {
    // The guard is held, as by a first instance whose endpoint accepts nothing for now.
    int lock = ::open(name("-sim").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    struct Case {
        const char *what;
        bool make_room; // the endpoint starts accepting while the start waits
        std::chrono::milliseconds wait;
        ForwardResult result;
    };
    const Case cases[] = {
        {"room is made while the start waits", true, 10'000ms, ForwardResult::taken},
        {"the queue stays full for the whole wait", false, 300ms, ForwardResult::not_taken},
    };
    for (const auto &c : cases) {
        int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, name("-siw").c_str());
        ::unlink(address.sun_path);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 0), 0);
        // Connections that nobody takes, until the queue refuses more.
        std::vector<int> queued;
        while (true) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
                ASSERT_EQ(errno, EAGAIN) << c.what;
                ::close(fd);
                break;
            }
            queued.push_back(fd);
        }

        std::atomic<pid_t> tid{0};
        const auto started = std::chrono::steady_clock::now();
        auto result = std::async(std::launch::async, [&] {
            tid = ::gettid();
            return single_instance_forward(identifier, {"/", {"q"}}, c.wait);
        });
        const std::string connect_call = std::to_string(SYS_connect);
        while (result.wait_for(1ms) != std::future_status::ready &&
               (tid == 0 || system_call_of(tid) != connect_call)) {
        }
        if (c.make_room && result.wait_for(0s) != std::future_status::ready) {
            for (int fd : queued) {
                ::close(fd);
            }
            queued.clear();
            // Those queued before it bring nothing; then comes the start's message.
            while (true) {
                int peer = ::accept(listener, nullptr, nullptr);
                char header[8];
                if (::recv(peer, header, sizeof header, MSG_WAITALL) != 8) {
                    ::close(peer);
                    continue;
                }
                std::uint32_t length = 0;
                std::memcpy(&length, header + 4, 4);
                std::string text(length, '\0');
                EXPECT_EQ(::recv(peer, text.data(), length, MSG_WAITALL), ssize_t{length});
                EXPECT_EQ(text, "/|q") << c.what;
                char done = 1;
                ::send(peer, &done, 1, MSG_NOSIGNAL);
                ::close(peer);
                break;
            }
        }
        EXPECT_EQ(result.get(), c.result) << c.what;
        if (!c.make_room) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, c.wait) << c.what;
        }
        for (int fd : queued) {
            ::close(fd);
        }
        ::close(listener);
    }
    ::close(lock);
}

TEST_F(SingleInstanceGuard, ABurstOfStartsIsTakenWhole) {
    int calls = 0;
    SingleInstance first =
        single_instance_check({identifier, 10'000ms, [&](ForwardedStart) { ++calls; }});
    ASSERT_EQ(first.role, InstanceRole::serving);
    // More at once than the instance reads at a time.
    constexpr int starts = 100;
    auto results = while_serving([] {
        std::vector<std::future<ForwardResult>> pending;
        for (int i = 0; i < starts; ++i) {
            pending.push_back(std::async(std::launch::async, [] {
                return single_instance_forward(identifier, {"/", {"q"}}, 10'000ms);
            }));
        }
        std::vector<ForwardResult> ended;
        for (auto &one : pending) {
            ended.push_back(one.get());
        }
        return ended;
    });
    EXPECT_THAT(results, Each(ForwardResult::taken));
    EXPECT_EQ(calls, starts);
}

// Connections that hold the instance's peers in ways a real start must get past.
TEST_F(SingleInstanceGuard, AStartGetsPastPeersThatHoldTheInstance) {
    struct Case {
        const char *what;
        int connections;
        std::string sends;         // what each connection sends, and then it stays open
        bool one_ends_after_start; // one of them closes once the start waits for its answer
    };
    const std::string unfinished = frame_header(16 * 1024 * 1024) + std::string(1000, '|');
    const Case cases[] = {
        // The peers are full; one that ends makes a place for the start.
        {"as many idle connections as the instance takes at once", 64, "", true},
        // Large unfinished messages never take the room kept for small ones.
        {"two unfinished messages of 16 MiB", 2, unfinished, false},
        // A length beyond any start is dropped at once, not held until it stalls.
        {"oversized headers on every place", 64, frame_header(0x7fffffff), false},
    };
    for (const auto &c : cases) {
        SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
        ASSERT_EQ(first.role, InstanceRole::serving) << c.what;
        std::vector<int> held;
        for (int i = 0; i < c.connections; ++i) {
            held.push_back(connect_to(name("-siw")));
            ASSERT_GE(held.back(), 0) << c.what;
            ASSERT_EQ(::send(held.back(), c.sends.data(), c.sends.size(), MSG_NOSIGNAL),
                      ssize_t(c.sends.size()))
                << c.what;
        }
        // Each taken in and read as far as it goes, before the start comes.
        serve_until_idle();
        // Stalled peers are dropped only after 15 s: a start taken within its 10 s got past.
        StartOnThread start(10'000ms);
        start.wait_for_answer_wait();
        if (c.one_ends_after_start) {
            ::close(held.back());
            held.pop_back();
        }
        EXPECT_EQ(start.served(), ForwardResult::taken) << c.what;
        for (int fd : held) {
            ::close(fd);
        }
    }
}

// Out of descriptors, accept fails while the connection stays queued: the instance rests
// instead of spinning, and takes the start once descriptors are free again.
TEST_F(SingleInstanceGuard, OutOfDescriptorsTheListenerRestsAndTakesTheStartLater) {
    SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
    ASSERT_EQ(first.role, InstanceRole::serving);
    StartOnThread start(10'000ms);
    start.wait_for_answer_wait();

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(2)) >= 0;) {
        filler.push_back(fd);
    }
    ASSERT_TRUE(errno == EMFILE);

    // A spinning listener is dispatched on every turn of the loop; a resting one at most twice
    // a rest (the rest's end, then the listener again). Rests last 100 ms or more.
    int dispatched = 0;
    const auto began = std::chrono::steady_clock::now();
    for (int turn = 0; turn < 2000; ++turn) {
        dispatched += g_main_context_iteration(nullptr, FALSE) ? 1 : 0;
    }
    const auto elapsed = std::chrono::steady_clock::now() - began;
    for (int fd : filler) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GE(dispatched, 1) << "the listener never saw the start";
    EXPECT_LE(dispatched, 2 + 2 * (elapsed / 100ms)) << "turns dispatched out of 2000";

    EXPECT_EQ(start.served(), ForwardResult::taken);
}

// A signal that interrupts the start's wait for its answer does not end the wait.
TEST_F(SingleInstanceGuard, ASignalDuringTheWaitForTheAnswerDoesNotEndIt) {
    static std::atomic<bool> signalled{false};
    signalled = false;
    struct sigaction action {
    }, saved{};
    action.sa_handler = [](int) { signalled = true; };
    action.sa_flags = 0; // no SA_RESTART: the wait is interrupted
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

    SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
    ASSERT_EQ(first.role, InstanceRole::serving);
    // The main loop is not served yet: the start waits for its answer.
    StartOnThread start(10'000ms);
    start.wait_for_answer_wait();
    ASSERT_EQ(::tgkill(::getpid(), start.tid, SIGUSR1), 0);
    while (!signalled) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(start.served(), ForwardResult::taken);
    ::sigaction(SIGUSR1, &saved, nullptr);
}

// A first instance in a child process, served until a start from "/last" reaches it: each
// message it was given ("cwd argument-count") and how far its peak resident size rose.
struct InstanceRun {
    std::string received = "<child failed>";
    long peak_rise_kib = -1;
};

InstanceRun run_instance_in_child(const std::function<void()> &send) {
    int ready[2], report[2];
    if (::pipe(ready) != 0 || ::pipe(report) != 0) {
        return {};
    }
    const pid_t test = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        testing::end_with_parent(test);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        std::string received;
        bool last = false;
        SingleInstance first =
            single_instance_check({identifier, 10'000ms, [&](ForwardedStart start) {
                                       received += start.cwd.substr(0, 16) + " " +
                                                   std::to_string(start.args.size()) + "\n";
                                       last = start.cwd == "/last";
                                   }});
        char role = first.role == InstanceRole::serving ? 1 : 0;
        (void)!::write(ready[1], &role, 1);
        while (!last) {
            g_main_context_iteration(nullptr, TRUE);
        }
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const std::string out =
            std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n" + received;
        ::_exit(::write(report[1], out.data(), out.size()) == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char role = 0;
    std::string out;
    if (pid > 0 && ::read(ready[0], &role, 1) == 1 && role == 1) {
        send();
        EXPECT_EQ(single_instance_forward(identifier, {"/last", {"q"}}, 10'000ms),
                  ForwardResult::taken);
        char chunk[4096];
        for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) {
            out.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(ready[0]);
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || out.find('\n') == std::string::npos) {
        return {};
    }
    return {out.substr(out.find('\n') + 1), std::stol(out.substr(0, out.find('\n')))};
}

TEST_F(SingleInstanceGuard, AMessageCostsMemoryByItsBytesAndUnfinishedOnesTogetherAreBounded) {
    constexpr std::uint32_t huge = 16 * 1024 * 1024;
    const std::string bars = frame_header(huge) + std::string(huge, '|');
    struct Case {
        const char *what;
        int whole;            // whole messages of 16 MiB of bars, sent at once
        int unfinished;       // messages of 16 MiB of bars, each a byte short
        std::string received; // the lines before the last start's
        long bound_kib;       // above what a small message costs; 0: not measured
    };
    const std::string sixteen_million = " 16777216\n";
    const Case cases[] = {
        {"a small message", 0, 0, "", 0},
        {"16 MiB of bars: sixteen million empty arguments", 1, 0, sixteen_million, 24 * 1024},
        // Only their turns: under the sanitizers freed texts stay resident for a while.
        {"three such messages at once take their turns", 3, 0,
         sixteen_million + sixteen_million + sixteen_million, 0},
        {"24 unfinished messages of 16 MiB", 0, 24, "", 48 * 1024},
    };
    long small_rise = -1;
    for (const auto &c : cases) {
        // The unfinished ones are sent from threads of their own, which end once the child has
        // gone; the last start goes out once one of them has handed over all it has.
        std::vector<std::thread> senders;
        std::promise<void> one_sent;
        std::atomic_flag told;
        InstanceRun run = run_instance_in_child([&] {
            const std::string endpoint = name("-siw");
            std::vector<std::thread> whole;
            for (int i = 0; i < c.whole; ++i) {
                int fd = connect_to(endpoint);
                whole.emplace_back([&, fd] {
                    EXPECT_EQ(::send(fd, bars.data(), bars.size(), MSG_NOSIGNAL),
                              ssize_t(bars.size()));
                    char done = 0;
                    EXPECT_EQ(::recv(fd, &done, 1, 0), 1);
                    ::close(fd);
                });
            }
            for (auto &sender : whole) {
                sender.join();
            }
            for (int i = 0; i < c.unfinished; ++i) {
                int fd = connect_to(endpoint);
                senders.emplace_back([&, fd] {
                    for (std::size_t at = 0; at < bars.size() - 1;) {
                        ssize_t wrote =
                            ::send(fd, bars.data() + at, bars.size() - 1 - at, MSG_NOSIGNAL);
                        if (wrote < 0) {
                            break;
                        }
                        at += static_cast<std::size_t>(wrote);
                    }
                    if (!told.test_and_set()) {
                        one_sent.set_value();
                    }
                    ::close(fd);
                });
            }
            if (c.unfinished > 0) {
                one_sent.get_future().wait();
            }
        });
        for (auto &sender : senders) {
            sender.join();
        }
        EXPECT_EQ(run.received, c.received + "/last 1\n") << c.what;
        ASSERT_GE(run.peak_rise_kib, 0) << c.what;
        if (small_rise < 0) {
            small_rise = run.peak_rise_kib;
            continue;
        }
        if (c.bound_kib == 0) {
            continue;
        }
        // Keeping a string per argument cost over 500 MiB, and taking all that came, hundreds.
        EXPECT_LT(run.peak_rise_kib - small_rise, c.bound_kib)
            << c.what << ": KiB more at the peak";
    }
}

// The guard's folder: $XDG_RUNTIME_DIR only when it is ours alone, else a private folder of
// ours in $TMPDIR that every start of this user agrees on.
class SingleInstanceFolder : public ::testing::Test {
protected:
    static bool root() { return ::geteuid() == 0; }

    // A fresh temporary folder for this start's fallback.
    std::filesystem::path use_temporary(const std::string &name) {
        std::filesystem::path base = folder.path() / name;
        std::filesystem::create_directory(base);
        env.set("TMPDIR", base);
        return base;
    }

    static std::string fallback(const std::filesystem::path &base, const char *suffix = "") {
        return (base / ("quorvel-" + std::to_string(::geteuid()) + suffix)).string();
    }

    static bool guard_in(const std::string &where) {
        return std::filesystem::exists(where + "/" + identifier + "-sim") &&
               std::filesystem::exists(where + "/" + identifier + "-siw");
    }

    static bool is_empty_folder(const std::string &path) {
        std::error_code error;
        return std::filesystem::is_directory(path, error) && std::filesystem::is_empty(path, error);
    }

    static struct stat info_of(const std::string &path) {
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info;
    }

    // A second start while the first serves its main loop.
    static InstanceRole second_start() {
        return while_serving([] { return single_instance_check({identifier, 10'000ms, {}}).role; });
    }

    TempFolder folder;
    ScopedEnv env;
};

TEST_F(SingleInstanceFolder, ARuntimeFolderThatIsNotOursAloneIsNotUsed) {
    struct Case {
        const char *what;
        unsigned mode;
        bool other_owner;
        bool plain_file;
    };
    const Case cases[] = {
        {"open to everyone as the temporary folder is", 01777, false, false},
        {"open to the group", 0750, false, false},
        {"another user's", 0700, true, false},
        {"not a folder", 0600, false, true},
    };
    int index = 0;
    for (const auto &c : cases) {
        // Short names: the endpoint's path must fit a socket address for any user's number.
        const std::string suffix = std::to_string(index++);
        std::string runtime = (folder.path() / ("run-" + suffix)).string();
        if (c.other_owner && !root()) {
            runtime = "/"; // root's is another user's folder already
        } else if (c.plain_file) {
            write_file(runtime, "");
        } else {
            ::mkdir(runtime.c_str(), 0700);
        }
        if (runtime != "/") {
            ::chmod(runtime.c_str(), c.mode);
        }
        if (c.other_owner && root()) {
            ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        }
        env.set("XDG_RUNTIME_DIR", runtime);
        auto base = use_temporary("tmp-" + suffix);

        SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
        ASSERT_EQ(first.role, InstanceRole::serving) << c.what;
        EXPECT_FALSE(std::filesystem::exists(runtime + "/" + identifier + "-sim")) << c.what;
        EXPECT_TRUE(guard_in(fallback(base))) << c.what;
        EXPECT_EQ(info_of(fallback(base)).st_mode & 07777, 0700u) << c.what;
        EXPECT_EQ(second_start(), InstanceRole::forwarded) << c.what;
    }
}

// The runtime folder is used only where every socket of the process fits a socket address
// there (108 bytes with the closing zero): the endpoint, the one a start listens on while it
// waits for the guard (".PID", at most 7 digits), and the web view's (40 bytes of name); else
// the starts meet in the temporary folder.
TEST_F(SingleInstanceFolder, ARuntimeFolderWithoutRoomForEverySocketIsNotUsed) {
    const std::size_t address_room = sizeof(sockaddr_un::sun_path);
    const std::string long_identifier = std::string(identifier) + std::string(21, 'i');
    // The longest socket: the web view's, or for a long identifier the early endpoint.
    const std::size_t helper_room = 1 + 40;
    const std::size_t early_room = 1 + long_identifier.size() + 4 + 8;
    const struct {
        const char *what;
        std::string identifier;
        std::size_t length; // of the runtime folder's path
        bool used;
    } cases[] = {
        {"the web view's socket in 107 bytes", identifier, address_room - 1 - helper_room, true},
        {"the web view's socket in 108 bytes", identifier, address_room - helper_room, false},
        {"the early endpoint in 107 bytes", long_identifier, address_room - 1 - early_room, true},
        {"the early endpoint in 108 bytes", long_identifier, address_room - early_room, false},
        {"room for the endpoint only", identifier, address_room - 40, false},
        {"no room for the endpoint", identifier, address_room - 10, false},
    };
    int index = 0;
    for (const auto &c : cases) {
        const std::string parent = (folder.path() / std::to_string(index)).string();
        ::mkdir(parent.c_str(), 0700);
        const std::string runtime = parent + "/" + std::string(c.length - parent.size() - 1, 'r');
        ASSERT_EQ(runtime.size(), c.length);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0) << c.what;
        env.set("XDG_RUNTIME_DIR", runtime);
        auto base = use_temporary("t" + std::to_string(index++));
        const std::string used = c.used ? runtime : fallback(base);

        SingleInstance first = single_instance_check({c.identifier, 10'000ms, {}});
        ASSERT_EQ(first.role, InstanceRole::serving) << c.what;
        EXPECT_EQ(first.folder, std::filesystem::path(used)) << c.what;
        EXPECT_TRUE(std::filesystem::exists(used + "/" + c.identifier + "-siw")) << c.what;
        EXPECT_EQ(c.used, !std::filesystem::is_empty(runtime)) << c.what;
    }
}

// Without a runtime folder of the session, the guard's folder is found through a link in the
// user's own folder, to a folder of a name nobody can guess in the temporary folder: names that
// others took there first do not matter, and every start of the user follows the same link.
TEST_F(SingleInstanceFolder, WithoutARuntimeFolderStartsMeetThroughALinkInTheirOwnFolder) {
    env.unset("XDG_RUNTIME_DIR");
    const auto base = use_temporary("t");
    // Every fixed name is taken, as another user could take them in /tmp.
    for (int index = 0; index < 64; ++index) {
        write_file(fallback(base, index == 0 ? "" : ("-" + std::to_string(index)).c_str()), "");
    }
    const std::filesystem::path own = folder.path() / "own" / "data";
    const std::string link = (own / (std::string(identifier) + "-run")).string();
    const auto settings = [&](std::chrono::milliseconds wait) {
        return SingleInstanceSettings{identifier, wait, {}, OwnFolder{own, {}}};
    };

    std::optional<SingleInstance> first = single_instance_check(settings(10'000ms));
    ASSERT_EQ(first->role, InstanceRole::serving);
    ASSERT_TRUE(first->folder);
    const std::filesystem::path used = *first->folder;
    EXPECT_EQ(used.parent_path(), base);
    EXPECT_THAT(used.filename().string(), ::testing::MatchesRegex("quorvel-[A-Za-z0-9]{6}"));
    EXPECT_EQ(info_of(used).st_mode & 07777, 0700u);
    EXPECT_EQ(info_of(own).st_mode & 07777, 0700u);
    EXPECT_EQ(std::filesystem::read_symlink(link), used);
    EXPECT_TRUE(guard_in(used));

    EXPECT_EQ(while_serving([&] { return single_instance_check(settings(10'000ms)).role; }),
              InstanceRole::forwarded);
    EXPECT_EQ(
        while_serving([&] {
            return single_instance_forward(identifier, {"/", {"q"}}, 10'000ms, OwnFolder{own, {}});
        }),
        ForwardResult::taken);

    // A link that no longer leads to a private folder of ours is replaced; what it led to is
    // left as it was.
    first.reset();
    struct Case {
        const char *what;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"the folder is gone, as after a restart", [&] { std::filesystem::remove_all(used); }},
        {"the folder is open to everyone",
         [&] {
             std::filesystem::create_directory(used);
             ::chmod(used.c_str(), 0777);
         }},
        {"the link leads to a plain file",
         [&] {
             std::filesystem::remove_all(used);
             write_file(used, "");
         }},
    };
    for (const auto &c : cases) {
        c.spoil();
        const struct stat before = info_of(used);
        SingleInstance again = single_instance_check(settings(10'000ms));
        ASSERT_EQ(again.role, InstanceRole::serving) << c.what;
        ASSERT_TRUE(again.folder) << c.what;
        EXPECT_NE(*again.folder, used) << c.what;
        EXPECT_EQ(std::filesystem::read_symlink(link), *again.folder) << c.what;
        EXPECT_EQ(info_of(used).st_mode, before.st_mode) << c.what;
        EXPECT_EQ(while_serving([&] { return single_instance_check(settings(10'000ms)).role; }),
                  InstanceRole::forwarded)
            << c.what;
        std::filesystem::remove_all(*again.folder);
    }
    std::filesystem::remove_all(used);
}

// Starts that find no link at the same moment take turns making it, so they agree on one folder.
TEST_F(SingleInstanceFolder, StartsThatMakeTheLinkTogetherAgreeOnOneFolder) {
    env.unset("XDG_RUNTIME_DIR");
    use_temporary("t");
    const std::filesystem::path own = folder.path() / "data";
    constexpr int starts = 8;
    for (int round = 0; round < 5; ++round) {
        std::filesystem::remove_all(own);
        std::vector<std::future<std::optional<std::filesystem::path>>> found;
        // No wait: a start that finds the guard held goes on without it, and says so.
        ::testing::internal::CaptureStderr();
        for (int start = 0; start < starts; ++start) {
            found.push_back(std::async(std::launch::async, [&] {
                return single_instance_check({identifier, 0ms, {}, OwnFolder{own, {}}}).folder;
            }));
        }
        std::vector<std::optional<std::filesystem::path>> folders;
        for (auto &result : found) {
            folders.push_back(result.get());
        }
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(folders.front()) << "round " << round;
        EXPECT_THAT(folders, Each(folders.front())) << "round " << round;
    }
}

// An own folder that cannot serve (here: its condition is not met) is left untouched, and the
// starts meet under the fixed names.
TEST_F(SingleInstanceFolder, AnOwnFolderThatCannotServeIsNotMade) {
    env.unset("XDG_RUNTIME_DIR");
    const auto base = use_temporary("t");
    const std::filesystem::path own = folder.path() / "unmade" / "data";
    const OwnFolder refused{own, [](const std::filesystem::path &) {
                                return std::optional<std::string>("it cannot serve");
                            }};

    SingleInstance first = single_instance_check({identifier, 10'000ms, {}, refused});
    ASSERT_EQ(first.role, InstanceRole::serving);
    EXPECT_EQ(first.folder, std::filesystem::path(fallback(base)));
    EXPECT_FALSE(std::filesystem::exists(own.parent_path()));
}

// Where the temporary folder will not do (the endpoint's path would not fit a socket address
// there, or others can write it), starts still agree on one instance, in /tmp; where no path can
// fit, the instance says so instead of running silently without an endpoint.
TEST_F(SingleInstanceFolder, StartsMeetInTmpWhereTheTemporaryFolderWillNotDo) {
    env.unset("XDG_RUNTIME_DIR");
    // The fallback then lies in /tmp, beside other starts of this user: a name of our own.
    const std::string own = std::string(identifier) + ".test-" + std::to_string(::getpid());
    struct Case {
        const char *what;
        std::string identifier;
        std::string temporary; // the temporary folder's name in the test's folder
        unsigned mode;         // the temporary folder's
        std::chrono::milliseconds wait;
        InstanceRole later; // what the two later starts are
        const char *said;   // what the first start says
    };
    const Case cases[] = {
        {"a temporary folder with a long path", own, std::string(150, 't'), 0700, 10'000ms,
         InstanceRole::forwarded, ""},
        {"a temporary folder others can write", own, "open", 0777, 10'000ms,
         InstanceRole::forwarded, ""},
        {"an identifier too long for any endpoint", own + std::string(90, 'i'), "t", 0700, 300ms,
         InstanceRole::unguarded, "no private folder where the single-instance guard fits"},
    };
    // What the cases leave in /tmp goes at the end, also when a case stops the test early:
    // their guard files, and the folders they made there if nothing else is in them.
    struct LeftInTmp {
        std::vector<std::string> names;
        std::vector<std::string> existed;
        std::vector<std::string> guards;
        ~LeftInTmp() {
            std::error_code ignored;
            for (const std::string &name : names) {
                for (const std::string &guard : guards) {
                    std::filesystem::remove(name + "/" + guard + "-sim", ignored);
                }
                if (std::ranges::find(existed, name) == existed.end() && is_empty_folder(name)) {
                    std::filesystem::remove(name, ignored);
                }
            }
        }
    } left;
    const std::string shared = "/tmp/quorvel-" + std::to_string(::geteuid());
    for (int index = 0; index < 32; ++index) {
        left.names.push_back(index == 0 ? shared : shared + "-" + std::to_string(index));
        if (std::filesystem::exists(left.names.back())) {
            left.existed.push_back(left.names.back());
        }
    }
    for (const auto &c : cases) {
        left.guards.push_back(c.identifier);
    }
    for (const auto &c : cases) {
        auto base = use_temporary(c.temporary);
        ::chmod(base.c_str(), c.mode);
        ::testing::internal::CaptureStderr();
        SingleInstance first = single_instance_check({c.identifier, c.wait, {}});
        EXPECT_TRUE(std::filesystem::is_empty(base)) << c.what;
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(first.role, c.later == InstanceRole::forwarded ? InstanceRole::serving
                                                                 : InstanceRole::unguarded)
            << c.what;
        if (*c.said) {
            EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
        } else {
            EXPECT_EQ(said, "") << c.what;
        }
        for (int start = 0; start < 2; ++start) {
            EXPECT_EQ(
                while_serving([&] {
                    ::testing::internal::CaptureStderr();
                    InstanceRole role = single_instance_check({c.identifier, c.wait, {}}).role;
                    ::testing::internal::GetCapturedStderr();
                    return role;
                }),
                c.later)
                << c.what;
        }
    }
}

TEST_F(SingleInstanceFolder, AListenerOfAnotherUserIsNotForwardedTo) {
    if (!root()) {
        GTEST_SKIP() << "needs root to set up: a listener of another user";
    }
    env.set("XDG_RUNTIME_DIR", folder.path());
    ::chmod(folder.path().c_str(), 0700);
    const std::string base = (folder.path() / identifier).string();
    // The guard is held, as by a first instance.
    int lock = ::open((base + "-sim").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    // The endpoint is served by a process of user 65534; it tells how many bytes each
    // connection brought.
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (base + "-siw").c_str());
        // Bound as root in our folder, listening as the other user: the listener's credentials
        // are the ones in effect at listen().
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 8) != 0) {
            ::_exit(1);
        }
        // Gone with the test, also when it stops early (the setting does not survive setuid).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        char one = 1;
        (void)!::write(ready[1], &one, 1);
        while (true) {
            int peer = ::accept(fd, nullptr, nullptr);
            std::uint32_t bytes = 0;
            char chunk[4096];
            for (ssize_t got; (got = ::read(peer, chunk, sizeof chunk)) > 0;) {
                bytes += static_cast<std::uint32_t>(got);
            }
            ::close(peer);
            (void)!::write(report[1], &bytes, sizeof bytes);
        }
    }
    ::close(ready[1]);
    ::close(report[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    auto bytes_received = [&] {
        std::uint32_t bytes = 0xffffffff;
        EXPECT_EQ(::read(report[0], &bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
        return bytes;
    };

    EXPECT_EQ(single_instance_forward(identifier, {"/secret/folder", {"q", "arg"}}, 1'000ms),
              ForwardResult::other_user);
    EXPECT_EQ(bytes_received(), 0u);

    ::testing::internal::CaptureStderr();
    SingleInstance start = single_instance_check({identifier, 10'000ms, {}});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(start.role, InstanceRole::unguarded);
    EXPECT_EQ(bytes_received(), 0u);
    const std::string message = "belongs to another user";
    ASSERT_NE(said.find(message), std::string::npos) << said;
    EXPECT_EQ(said.find(message, said.find(message) + 1), std::string::npos) << said;

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(report[0]);
    ::close(lock);
}

TEST_F(SingleInstanceFolder, AFallbackNameTakenByOthersLeadsToAnotherPrivateFolder) {
    env.unset("XDG_RUNTIME_DIR");
    struct Case {
        const char *what;
        void (*take)(const std::string &name);
    };
    const Case cases[] = {
        // Root hands a folder to another user; anyone else links to root's own.
        {"another user's folder",
         [](const std::string &name) {
             if (::geteuid() == 0) {
                 ::mkdir(name.c_str(), 0700);
                 (void)!::chown(name.c_str(), 65534, 65534);
             } else {
                 (void)!::symlink("/", name.c_str());
             }
         }},
        {"a folder of ours open to everyone",
         [](const std::string &name) {
             ::mkdir(name.c_str(), 0700);
             ::chmod(name.c_str(), 0777);
         }},
        {"a plain file", [](const std::string &name) { write_file(name, ""); }},
    };
    int index = 0;
    for (const auto &c : cases) {
        // Short names: the endpoint's path must fit a socket address for any user's number.
        auto base = use_temporary("t" + std::to_string(index++));
        const std::string taken = fallback(base);
        c.take(taken);
        const struct stat before = info_of(taken);

        SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
        ASSERT_EQ(first.role, InstanceRole::serving) << c.what;
        const std::string used = fallback(base, "-1");
        EXPECT_TRUE(guard_in(used)) << c.what;
        const struct stat info = info_of(used);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.what;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << c.what;
        EXPECT_EQ(info.st_uid, ::geteuid()) << c.what;
        EXPECT_EQ(second_start(), InstanceRole::forwarded) << c.what;

        // What someone else put there is left as it was.
        const struct stat after = info_of(taken);
        EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        EXPECT_FALSE(std::filesystem::exists(taken + "/" + identifier + "-sim")) << c.what;

        // Freed again, the first name does not split the starts: they still find the instance.
        std::filesystem::remove_all(taken);
        EXPECT_EQ(second_start(), InstanceRole::forwarded) << c.what;
        EXPECT_FALSE(std::filesystem::exists(taken)) << c.what;
    }
}

} // namespace
} // namespace quorvel

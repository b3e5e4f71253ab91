#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const char *const identifier = "com.quorvel.desktop";

TEST(SingleInstanceText, JoinsAndSplitsAtBars) {
    struct Case {
        ForwardedStart start;
        std::string text;
    };
    const Case cases[] = {
        {{"/home/u", {"/usr/bin/quorvel"}}, "/home/u|/usr/bin/quorvel"},
        {{"", {"/usr/bin/quorvel", "a", ""}}, "|/usr/bin/quorvel|a|"},
        {{"/tmp", {"q", "ünï", "two words"}}, "/tmp|q|ünï|two words"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(single_instance_text(c.start), c.text);
        ForwardedStart back = single_instance_split(c.text);
        EXPECT_EQ(back.cwd, c.start.cwd) << c.text;
        EXPECT_EQ(back.args, c.start.args) << c.text;
    }
    // A bar inside an argument cannot survive the text: it splits there.
    EXPECT_THAT(single_instance_split("/w|q|a|b").args, ElementsAre("q", "a", "b"));
    ForwardedStart no_bar = single_instance_split("/only");
    EXPECT_EQ(no_bar.cwd, "/only");
    EXPECT_TRUE(no_bar.args.empty());
}

// Every case gets its own runtime folder; the guard's files live there.
class SingleInstanceGuard : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(folder.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    }

    std::string name(const char *suffix) const {
        return (folder.path() / (std::string(identifier) + suffix)).string();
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

    TempFolder folder;
};

TEST_F(SingleInstanceGuard, FirstStartServesAndASecondStartIsForwarded) {
    std::vector<ForwardedStart> received;
    SingleInstance first = single_instance_check(
        {identifier, 10'000ms, [&](ForwardedStart s) { received.push_back(s); }});
    ASSERT_EQ(first.role, InstanceRole::first);

    ForwardedStart sent{"/some/where", {"/usr/bin/quorvel", "--x", "ünï"}};
    EXPECT_EQ(while_serving([&] { return single_instance_forward(identifier, sent, 10'000ms); }),
              ForwardResult::taken);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].cwd, sent.cwd);
    EXPECT_EQ(received[0].args, sent.args);

    // The guard as a second start sees it: held, answered, so this start is forwarded.
    SingleInstance second = while_serving([&] {
        return single_instance_check({identifier, 10'000ms, [](ForwardedStart) {}});
    });
    EXPECT_EQ(second.role, InstanceRole::forwarded);
    ASSERT_EQ(received.size(), 2u);
    ASSERT_FALSE(received[1].args.empty());
    EXPECT_NE(received[1].args[0].find("single_instance_test"), std::string::npos);
}

TEST_F(SingleInstanceGuard, HeldGuardWithoutALiveEndpointRunsAFullInstance) {
    int lock = ::open(name("-sim").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    SingleInstance no_socket = single_instance_check({identifier, 10'000ms, {}});
    EXPECT_EQ(no_socket.role, InstanceRole::full);

    // A socket file left by an instance that has ended: nobody accepts on it.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, name("-siw").c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::close(stale);
    auto started = std::chrono::steady_clock::now();
    SingleInstance stale_socket = single_instance_check({identifier, 10'000ms, {}});
    EXPECT_EQ(stale_socket.role, InstanceRole::full);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ::close(lock);

    // Once the guard is free again the next start takes it and replaces the old socket file.
    SingleInstance next = single_instance_check({identifier, 10'000ms, {}});
    EXPECT_EQ(next.role, InstanceRole::first);
    EXPECT_EQ(while_serving([&] {
                  return single_instance_forward(identifier, {"/", {"q"}}, 10'000ms);
              }),
              ForwardResult::taken);
}

TEST_F(SingleInstanceGuard, AnInstanceThatNeverTakesTheMessageEndsTheWait) {
    SingleInstance first = single_instance_check({identifier, 10'000ms, {}});
    ASSERT_EQ(first.role, InstanceRole::first);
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
    ASSERT_EQ(first.role, InstanceRole::first);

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
        return got;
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
        ASSERT_EQ(first.role, InstanceRole::first);
    }
    EXPECT_EQ(single_instance_forward(identifier, {"/", {"q"}}, 1'000ms),
              ForwardResult::no_listener);
    EXPECT_EQ(single_instance_check({identifier, 10'000ms, {}}).role, InstanceRole::first);
}

} // namespace
} // namespace quorvel

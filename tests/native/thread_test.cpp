/*
 * Tests the thread helpers: run_on_own_thread runs a function on a new thread with the requested
 * stack size and waits for it, and the system task pool runs work on worker threads and posts
 * answers back to the GLib main loop.
 */
#include "platform/thread.h"

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "platform/task_pool.h"

namespace quorvel {
namespace {

TEST(OwnThread, RunsWithTheAskedStackAndWaits) {
    std::size_t stack = 0;
    bool other_thread = false;
    auto caller = std::this_thread::get_id();
    auto done = run_on_own_thread("ctx-build", 8 * 1024 * 1024, [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        other_thread = std::this_thread::get_id() != caller;
    });
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, 8u * 1024 * 1024);
    // A stack of half the address space cannot be had, so the call reports failure and does not
    // run the function.
    EXPECT_FALSE(run_on_own_thread("huge", SIZE_MAX / 2, [] {}).has_value());
}

TEST(SystemTaskPool, WorkRunsOffTheLoopAndAnswersOnIt) {
    TaskPool pool = system_task_pool();
    auto main_id = std::this_thread::get_id();
    std::atomic<int> answered = 0;
    std::atomic<bool> worker_elsewhere = true, answer_on_main = true;
    for (int i = 0; i < 2; ++i) {
        pool.spawn([&] {
            // Both flags start true and are and-ed on every round, so one wrong thread in either
            // of the two rounds makes a flag false for good.
            worker_elsewhere = worker_elsewhere && std::this_thread::get_id() != main_id;
            pool.to_main([&] {
                answer_on_main = answer_on_main && std::this_thread::get_id() == main_id;
                ++answered;
            });
        });
    }
    // Answers run only while the default main context is iterated; the 5000-spin cap stops a lost
    // answer from hanging the test.
    for (int spins = 0; answered < 2 && spins < 5000; ++spins) {
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_EQ(answered, 2);
    EXPECT_TRUE(worker_elsewhere);
    EXPECT_TRUE(answer_on_main);
}

} // namespace
} // namespace quorvel

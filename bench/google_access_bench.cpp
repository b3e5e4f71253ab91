// google_drive_access answered from the cache, through the dispatcher and the task pool, next
// to a command that does nothing on the same pool and to a main-thread command: a cache hit
// costs no more than the trip itself.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/command_table.h"
#include "google/oauth.h"

using namespace quorvel;

namespace {

// A pool like the program's (a worker thread per task); answers are handed back at once.
TaskPool bench_pool() {
    return {[](std::function<void()> task) { std::thread(std::move(task)).detach(); },
            [](std::function<void()> job) { job(); }};
}

// Calls and waits for the answer.
struct Waiter {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
    bool ok = false;
};

template <typename Invoke> void round_trips(benchmark::State &state, Invoke invoke) {
    for (auto _ : state) {
        auto waiter = std::make_shared<Waiter>();
        CommandCall call;
        call.respond = [waiter](CommandReply reply) {
            std::lock_guard guard(waiter->lock);
            waiter->answered = true;
            waiter->ok = reply.ok;
            waiter->done.notify_one();
        };
        invoke(call);
        std::unique_lock guard(waiter->lock);
        waiter->done.wait(guard, [&] { return waiter->answered; });
        if (!waiter->ok) {
            state.SkipWithError("the command failed");
            break;
        }
    }
}

void trivial_pool_command(benchmark::State &state) {
    Framework framework;
    framework.pool = bench_pool();
    static constexpr CommandRow rows[] = {
        {"noop", true, [](CommandContext &) -> CommandResult { return json_null(); }}};
    round_trips(state, [&](CommandCall &call) {
        call.name = "noop";
        call.args = std::string("{}");
        invoke_with_table(framework, call, rows);
    });
}
BENCHMARK(trivial_pool_command)->UseRealTime();

void access_cache_hit(benchmark::State &state) {
    Framework framework;
    framework.pool = bench_pool();
    framework.runtime.slot =
        CachedAccessToken{"ya29.cached", std::chrono::system_clock::now() + std::chrono::hours(1)};
    round_trips(state, [&](CommandCall &call) {
        call.name = "google_drive_access";
        call.args = std::string(R"({"interactive":false})");
        invoke_handler(framework, call);
    });
}
BENCHMARK(access_cache_hit)->UseRealTime();

void main_thread_command(benchmark::State &state) {
    Framework framework;
    framework.pool = bench_pool();
    round_trips(state, [&](CommandCall &call) {
        call.name = "google_drive_config";
        call.args = std::string("{}");
        invoke_handler(framework, call);
    });
}
BENCHMARK(main_thread_command)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

#pragma once
// Work beside the calling thread.

#include <future>
#include <system_error>

namespace quorvel {

// Runs `work` on a thread of its own; when no thread can be started, it runs here instead once
// the future is waited for.
template <typename Work> std::future<void> run_beside(Work work) {
    try {
        return std::async(std::launch::async, std::move(work));
    } catch (const std::system_error &) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

} // namespace quorvel

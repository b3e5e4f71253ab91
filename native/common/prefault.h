#pragma once
// Backing large buffers with memory ahead of their use, off the thread that fills them.

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>

namespace quorvel {

// Asks the system to give [data, data + bytes) memory now, as writing to each page would,
// without touching what it holds (so another thread may be writing there meanwhile). Does
// nothing where the system has no such request.
void prefault_for_writing(void *data, std::size_t bytes);

// Prefaulting on a thread of its own, a step at a time from the front; destroying the handle
// stops it and waits for the step under way. Without a thread nothing is prefaulted: the pages
// then come as they are written.
struct BackgroundPrefault {
    std::atomic<bool> stop{false};
    std::future<void> done;
    ~BackgroundPrefault();
};

std::unique_ptr<BackgroundPrefault> prefault_in_background(void *data, std::size_t bytes);

} // namespace quorvel

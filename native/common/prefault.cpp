#include "common/prefault.h"

#include <algorithm>
#include <cstdint>

#include "common/parallel.h"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace quorvel {

void prefault_for_writing(void *data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr std::uintptr_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (last > first) {
        // Older kernels refuse the request; the pages then come as they are written.
        (void)::madvise(reinterpret_cast<void *>(first), last - first, MADV_POPULATE_WRITE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

BackgroundPrefault::~BackgroundPrefault() {
    stop = true;
    if (done.valid()) {
        done.wait();
    }
}

std::unique_ptr<BackgroundPrefault> prefault_in_background(void *data, std::size_t bytes) {
    auto handle = std::make_unique<BackgroundPrefault>();
    // Without a thread the work is deferred to the wait in the destructor, after `stop`: none.
    handle->done = run_beside([at = static_cast<char *>(data), bytes, stop = &handle->stop] {
        constexpr std::size_t step = 1 << 20;
        for (std::size_t done = 0; done < bytes && !stop->load(std::memory_order_relaxed);
             done += step) {
            prefault_for_writing(at + done, std::min(step, bytes - done));
        }
    });
    return handle;
}

} // namespace quorvel

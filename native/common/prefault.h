#pragma once
// Backing large buffers with memory ahead of their use, off the thread that fills them.

#include <cstddef>

namespace quorvel {

// Asks the system to give [data, data + bytes) memory now, as writing to each page would,
// without touching what it holds (so another thread may be writing there meanwhile). Does
// nothing where the system has no such request.
void prefault_for_writing(void *data, std::size_t bytes);

} // namespace quorvel

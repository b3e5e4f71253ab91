#pragma once
// A hint for large buffers filled once, front to back: huge pages spare most of their page
// faults. No effect where the system has no such hint.

#include <cstddef>

namespace quorvel {

void advise_huge_pages(void *data, std::size_t bytes);

} // namespace quorvel

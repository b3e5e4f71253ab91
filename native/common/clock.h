#pragma once
// The wall clock as a value, so tests can set the time.

#include <chrono>
#include <functional>

namespace quorvel {

using Clock = std::function<std::chrono::system_clock::time_point()>;

} // namespace quorvel

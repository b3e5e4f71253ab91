#pragma once
// A thread with a stack of a chosen size, joined before returning.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace quorvel {

// Runs `body` on a new thread named `name` with `stack_bytes` of stack and waits for it.
// The error is the system's description when the thread cannot be created.
std::expected<void, std::string> run_on_own_thread(const std::string &name, std::size_t stack_bytes,
                                                   std::function<void()> body);

} // namespace quorvel

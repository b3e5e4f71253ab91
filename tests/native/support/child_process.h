#pragma once
// Test helper for children a test forks: none outlives the test process.

#include <sys/types.h>

namespace quorvel::testing {

// Call first thing in a child just forked from the test, with the test's pid from before
// the fork: the child is killed (SIGKILL) when the test process ends, however it ends
// (a timeout's kill, a crash, a failed assertion that skips the clean-up). The thread that
// forked must live as long as the child may run; the tests fork from their main thread.
void end_with_parent(pid_t parent);

} // namespace quorvel::testing

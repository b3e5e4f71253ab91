#pragma once
// The framework's task pool over the system's main loop.

#include <functional>

namespace quorvel {

// `spawn` runs a task on a worker thread (blocking allowed); `to_main` runs a function on the
// main loop.
struct TaskPool {
    std::function<void(std::function<void()>)> spawn;
    std::function<void(std::function<void()>)> to_main;
};

// `spawn`: a new worker thread per task; `to_main`: queued on the main loop.
TaskPool system_task_pool();

} // namespace quorvel

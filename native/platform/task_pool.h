#pragma once
// The framework's task pool over the system's main loop.

#include "commands/dispatcher.h"

namespace quorvel {

// `spawn`: a new worker thread per task; `to_main`: queued on the main loop.
TaskPool system_task_pool();

} // namespace quorvel

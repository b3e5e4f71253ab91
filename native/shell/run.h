#pragma once
// The program's run sequence and the single-instance callback.

#include <string>

#include "commands/app_handle.h"
#include "platform/single_instance.h"

namespace quorvel {

// Assembles the application and runs the window event loop; returns only through a fatal
// stop when the application cannot be run.
void run();

// A second start was forwarded to us: bring "main" forward. The forwarded arguments and
// working folder are not used.
void focus_main_window(const AppHandle &app, const ForwardedArgs &args, const std::string &cwd);

} // namespace quorvel

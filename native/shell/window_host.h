#pragma once
// The window: the main window with its web view over the embedded pages, the page-to-native
// command call and the window event loop. Each system's window lives in shell/<system>/
// (shell/linux/: GTK 4 + WebKitGTK).

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "platform/single_instance.h"
#include "shell/app_context.h"

namespace quorvel {

// Starts the window system, applies the single-instance guard (a second start returns 0
// before any window exists), creates the context's window when the loop is ready and runs
// the loop until that window closes. The error is why the application could not be built;
// a window or web view that cannot be created is a fatal stop.
std::expected<int, std::string> run_window_app(const AppContext &context, Framework &framework,
                                               std::function<void(ForwardedStart)> on_forward);

// Restores, shows and focuses the window `label`; does nothing when there is none.
void present_window(std::string_view label);

} // namespace quorvel

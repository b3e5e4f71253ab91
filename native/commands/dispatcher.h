#pragma once
// The page-to-native command call: the fixed command table, argument decoding with its
// messages, and where each command runs.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "commands/app_handle.h"
#include "google/oauth_runtime.h"
#include "platform/task_pool.h"

namespace quorvel {

// What the page gets back: the result as JSON text, or the error text.
struct CommandReply {
    bool ok = false;
    std::string body;
};

using Responder = std::function<void(CommandReply)>;

// JSON text of the arguments object, or raw bytes when the call carried a bytes payload.
using CommandArgs = std::variant<std::string, std::vector<std::uint8_t>>;

struct CommandCall {
    std::string name;
    CommandArgs args;
    WindowHandle window;
    Responder respond; // called exactly once, on the main thread
};

struct Framework {
    AppHandle app;
    OAuthRuntime runtime;
    TaskPool pool;
};

// Takes the call when its name is one of the program's commands (then answers it exactly
// once, now or later); returns false and leaves `call` untouched otherwise.
bool invoke_handler(Framework &framework, CommandCall &call);

} // namespace quorvel

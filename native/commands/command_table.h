#pragma once
// The rows of the command table: one per program command, each a name, where it runs and
// the function that reads its arguments in order and runs its body.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "commands/args.h"
#include "commands/dispatcher.h"
#include "common/json.h"

namespace quorvel {

// What a row's function gets: the framework's values and the page's arguments.
struct CommandContext {
    Framework &framework;
    WindowHandle &window;
    CommandArgReader &args;
};

using CommandResult = std::expected<Json, std::string>;
using CommandHandler = CommandResult (*)(CommandContext &);

struct CommandRow {
    std::string_view name;
    bool runs_on_pool; // false: on the main thread, where the call arrives
    CommandHandler handler;
};

// The program's table.
std::span<const CommandRow> command_table();

// invoke_handler over any table (tests use their own rows).
bool invoke_with_table(Framework &framework, CommandCall &call, std::span<const CommandRow> rows);

} // namespace quorvel

/*
 * Looks a call's name up in a row table, decodes its arguments, runs the row's function and turns
 * the result into a reply. Main-thread rows are answered before returning. Pool rows move the call
 * into shared ownership, run on the pool, and post the reply back through to_main.
 */
#include "commands/dispatcher.h"

#include <memory>

#include "commands/command_table.h"

namespace quorvel {
namespace {

// Success sends the Json's text as the body; failure sends the message text.
CommandReply to_reply(CommandResult result) {
    if (result) {
        return {true, std::move(result->text)};
    }
    return {false, std::move(result.error())};
}

CommandReply run_row(Framework &framework, const CommandRow &row, CommandCall &call) {
    // The arguments are moved out of the call, so after this the call's args no longer hold the
    // page's text.
    auto reader = read_command_args(call.name, std::move(call.args));
    CommandContext context{framework, call.window, reader};
    return to_reply(row.handler(context));
}

} // namespace

bool invoke_with_table(Framework &framework, CommandCall &call, std::span<const CommandRow> table) {
    // Linear search where the first row with the name wins, so a duplicate name later in the table
    // is never reached.
    const CommandRow *row = nullptr;
    for (const auto &candidate : table) {
        if (candidate.name == call.name) {
            row = &candidate;
            break;
        }
    }
    // Nothing has been moved yet, so the call is left as it came.
    if (!row) {
        return false;
    }
    if (!row->runs_on_pool) {
        auto reply = run_row(framework, *row, call);
        call.respond(std::move(reply));
        return true;
    }
    // The task owns the call; shared so the pool may copy the task without copying arguments.
    auto owned = std::make_shared<CommandCall>(std::move(call));
    // framework is captured by reference and row by pointer, so both must outlive the task.
    framework.pool.spawn([&framework, row, owned] {
        // The reply is held by shared_ptr so the main-thread lambda stays copyable.
        auto reply = std::make_shared<CommandReply>(run_row(framework, *row, *owned));
        framework.pool.to_main([owned, reply] { owned->respond(std::move(*reply)); });
    });
    return true;
}

bool invoke_handler(Framework &framework, CommandCall &call) {
    return invoke_with_table(framework, call, command_table());
}

} // namespace quorvel

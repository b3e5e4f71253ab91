#include "commands/dispatcher.h"

#include <memory>

#include "backup/local_backup.h"
#include "commands/command_table.h"
#include "commands/export.h"
#include "google/drive_config.h"
#include "google/drive_connect.h"
#include "google/drive_connection.h"
#include "google/drive_sync.h"
#include "google/oauth.h"

namespace quorvel {
namespace {

// One row per command. A row's function reads the page's arguments in the command's order
// (arg_text / arg_bool / arg_u64) and returns the first failure or the body's result.
constexpr CommandRow rows[] = {
    {"save_export", false, save_export_command},
    {"open_external", false, open_external_command},
    {"google_drive_config", false,
     [](CommandContext& c) -> CommandResult { return google_drive_config(c.framework.app); }},
    {"google_drive_access", true,
     [](CommandContext& c) -> CommandResult {
         auto interactive = arg_bool(c.args, "interactive");
         if (!interactive) {
             return std::unexpected(interactive.error());
         }
         return google_drive_access(c.framework.app, c.framework.runtime, *interactive);
     }},
    {"google_drive_sign_out", false,
     [](CommandContext& c) -> CommandResult {
         return google_drive_sign_out(c.framework.app, c.framework.runtime);
     }},
    {"local_backup_list", false, local_backup_list_command},
    {"local_backup_read", false, local_backup_read_command},
    {"local_backup_write", false, local_backup_write_command},
    {"drive_status", false,
     [](CommandContext& c) -> CommandResult { return drive_status(c.framework.app); }},
    {"drive_disconnect", false,
     [](CommandContext& c) -> CommandResult { return drive_disconnect(c.framework.app); }},
    {"drive_rotate_writer", false,
     [](CommandContext& c) -> CommandResult { return drive_rotate_writer(c.framework.app); }},
    {"drive_connect", true,
     [](CommandContext& c) -> CommandResult {
         auto token = arg_text(c.args, "accessToken");
         if (!token) {
             return std::unexpected(token.error());
         }
         return drive_connect(c.framework.app, *token);
     }},
    {"drive_put", true,
     [](CommandContext& c) -> CommandResult {
         auto token = arg_text(c.args, "accessToken");
         if (!token) {
             return std::unexpected(token.error());
         }
         auto body = arg_text(c.args, "body");
         if (!body) {
             return std::unexpected(body.error());
         }
         return drive_put(c.framework.app, *token, *body);
     }},
    {"drive_pull", true,
     [](CommandContext& c) -> CommandResult {
         auto token = arg_text(c.args, "accessToken");
         if (!token) {
             return std::unexpected(token.error());
         }
         return drive_pull(c.framework.app, *token);
     }},
};

CommandReply to_reply(CommandResult result) {
    if (result) {
        return {true, std::move(result->text)};
    }
    return {false, std::move(result.error())};
}

CommandReply run_row(Framework& framework, const CommandRow& row, CommandCall& call) {
    auto reader = read_command_args(call.name, std::move(call.args));
    CommandContext context{framework, call.window, reader};
    return to_reply(row.handler(context));
}

} // namespace

std::span<const CommandRow> command_table() { return rows; }

bool invoke_with_table(Framework& framework, CommandCall& call, std::span<const CommandRow> table) {
    const CommandRow* row = nullptr;
    for (const auto& candidate : table) {
        if (candidate.name == call.name) {
            row = &candidate;
            break;
        }
    }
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
    framework.pool.spawn([&framework, row, owned] {
        auto reply = std::make_shared<CommandReply>(run_row(framework, *row, *owned));
        framework.pool.to_main([owned, reply] { owned->respond(std::move(*reply)); });
    });
    return true;
}

bool invoke_handler(Framework& framework, CommandCall& call) {
    return invoke_with_table(framework, call, rows);
}

} // namespace quorvel

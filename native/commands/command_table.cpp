/*
 * The program's command table: a constant array of rows, each pairing a command name with whether
 * it runs on the task pool and a capture-free lambda that reads its arguments from the reader,
 * stops at the first failing read and otherwise calls the command body with services taken from
 * the app handle. command_table hands the array out as a span, and the dispatcher looks rows up by
 * name. Because each arg_text moves the value out of the reader, a lambda reads each key exactly
 * once and then passes on the value it got.
 */
#include "commands/command_table.h"

#include "backup/local_backup.h"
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
    {"save_export", false,
     [](CommandContext &c) -> CommandResult {
         // The order of the reads decides which message the page sees when several arguments are
         // wrong. Here a bad "b64" is reported even if "name" and "mime" are also missing.
         auto b64 = arg_text(c.args, "b64");
         if (!b64) {
             return std::unexpected(std::move(b64.error()));
         }
         auto name = arg_text(c.args, "name");
         if (!name) {
             return std::unexpected(std::move(name.error()));
         }
         auto mime = arg_text(c.args, "mime");
         if (!mime) {
             return std::unexpected(std::move(mime.error()));
         }
         // The three texts are moved on, since the reader no longer holds them after arg_text.
         return save_export(c.window.save_dialog, std::move(*b64), std::move(*name),
                            std::move(*mime));
     }},
    {"open_external", false,
     [](CommandContext &c) -> CommandResult {
         auto url = arg_text(c.args, "url");
         if (!url) {
             return std::unexpected(std::move(url.error()));
         }
         // Only the URL reaches open_external; its checks and the opener come from the app handle.
         return open_external(c.framework.app.open_url, std::move(*url));
     }},
    {"google_drive_config", false,
     [](CommandContext &c) -> CommandResult {
         // This row reads no keys. Because read_command_args never fails on its own, any arguments
         // the page sends here are ignored and never reported.
         return google_drive_config(c.framework.app.google_client_id);
     }},
    {"google_drive_access", true,
     [](CommandContext &c) -> CommandResult {
         // This row runs on the pool, so the read and the body happen off the main thread. The
         // dispatcher sends the reply back to the main thread.
         auto interactive = arg_bool(c.args, "interactive");
         if (!interactive) {
             return std::unexpected(std::move(interactive.error()));
         }
         // A reference to the shared app handle, so the long argument list does not repeat the
         // path to it.
         const AppHandle &app = c.framework.app;
         return google_drive_access(app.https, app.google, app.google_client_id, app.credentials,
                                    app.open_url, app.now, c.framework.runtime, *interactive);
     }},
    {"google_drive_sign_out", false,
     [](CommandContext &c) -> CommandResult {
         return google_drive_sign_out(c.framework.app.credentials, c.framework.runtime);
     }},
    {"local_backup_list", false,
     [](CommandContext &c) -> CommandResult { return local_backup_list(c.framework.app.folders); }},
    {"local_backup_read", false,
     [](CommandContext &c) -> CommandResult {
         auto name = arg_text(c.args, "name");
         if (!name) {
             return std::unexpected(std::move(name.error()));
         }
         // The name is passed as an lvalue here, unlike the moved texts in save_export.
         return local_backup_read(c.framework.app.folders, *name);
     }},
    {"local_backup_write", false,
     [](CommandContext &c) -> CommandResult {
         auto body = arg_text(c.args, "body");
         if (!body) {
             return std::unexpected(std::move(body.error()));
         }
         // "retention" is read only after "body" succeeds, so a bad body hides a bad retention.
         auto retention = arg_u64(c.args, "retention");
         if (!retention) {
             return std::unexpected(std::move(retention.error()));
         }
         const AppHandle &app = c.framework.app;
         return local_backup_write(app.folders, app.now, *body, *retention);
     }},
    {"drive_status", false,
     [](CommandContext &c) -> CommandResult {
         const AppHandle &app = c.framework.app;
         return drive_status(app.folders, app.google_client_id);
     }},
    {"drive_disconnect", false,
     [](CommandContext &c) -> CommandResult { return drive_disconnect(c.framework.app.folders); }},
    {"drive_rotate_writer", false,
     [](CommandContext &c) -> CommandResult {
         const AppHandle &app = c.framework.app;
         return drive_rotate_writer(app.folders, app.google_client_id);
     }},
    {"drive_connect", true,
     [](CommandContext &c) -> CommandResult {
         // The key is the camel-case "accessToken" and must match the page's spelling exactly. The
         // three pool rows that take a token all read it first.
         auto token = arg_text(c.args, "accessToken");
         if (!token) {
             return std::unexpected(std::move(token.error()));
         }
         const AppHandle &app = c.framework.app;
         return drive_connect(app.folders, app.https, app.google, app.google_client_id, *token);
     }},
    {"drive_put", true,
     [](CommandContext &c) -> CommandResult {
         auto token = arg_text(c.args, "accessToken");
         if (!token) {
             return std::unexpected(std::move(token.error()));
         }
         auto body = arg_text(c.args, "body");
         if (!body) {
             return std::unexpected(std::move(body.error()));
         }
         const AppHandle &app = c.framework.app;
         return drive_put(app.folders, app.https, app.google, *token, *body);
     }},
    {"drive_pull", true,
     [](CommandContext &c) -> CommandResult {
         auto token = arg_text(c.args, "accessToken");
         if (!token) {
             return std::unexpected(std::move(token.error()));
         }
         const AppHandle &app = c.framework.app;
         return drive_pull(app.folders, app.https, app.google, *token);
     }},
};

} // namespace

// The rows have static storage, so the span stays valid for the whole program. The dispatcher
// relies on that when it keeps a row pointer in a pool task.
std::span<const CommandRow> command_table() {
    return rows;
}

} // namespace quorvel

// The six Drive commands through the command table: argument reading and where they run.

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "support/temp_folder.h"

namespace quorvel {
namespace {

// Counts the tasks handed to the pool hook and keeps the last reply a handler delivered, so each
// case can tell a command run on the pool from one answered directly.
struct Ran {
    int pool_tasks = 0;
    std::optional<CommandReply> reply;
};

// Dispatches one command by name and returns the reply its callback delivered. The reply is
// cleared first, so a handler that never answers fails the second expectation and yields a default
// CommandReply instead of the previous case's reply. Both hooks run tasks inline, so any reply
// already exists when invoke_handler returns.
CommandReply call(Framework &framework, Ran &ran, const std::string &name,
                  const std::string &args) {
    ran.reply.reset();
    CommandCall c{name, args, {}, [&ran](CommandReply reply) { ran.reply = std::move(reply); }};
    EXPECT_TRUE(invoke_handler(framework, c)) << name;
    EXPECT_TRUE(ran.reply.has_value()) << name;
    return ran.reply.value_or(CommandReply{});
}

TEST(DriveCommands, ArgumentsAndThreads) {
    TempFolder temp;
    Framework framework;
    Ran ran;
    // Points the settings folder at an empty temporary folder, so nothing is saved and status
    // reports not connected.
    framework.app.folders.config_dir = [dir = temp.path()] {
        return std::optional<std::filesystem::path>(dir);
    };
    // Runs each pool task at once on the calling thread and counts it; the loop compares the count
    // before and after every command.
    framework.pool.spawn = [&ran](std::function<void()> task) {
        ++ran.pool_tasks;
        task();
    };
    // Tasks posted back to the main thread also run inline, so a pool task's reply arrives before
    // call returns.
    framework.pool.to_main = [](std::function<void()> task) { task(); };

    // on_pool is true for the connect, put and pull cases, each expected to hand exactly one task
    // to the pool, including the cases that fail on their arguments; status, disconnect and rotate
    // answer without the pool.
    struct Case {
        std::string name;
        std::string args;
        bool ok;
        std::string body;
        bool on_pool;
    } cases[] = {
        {"drive_status", "{}", true,
         R"({"configured":false,"connected":false,"accountId":"","email":"","writerId":""})",
         false},
        {"drive_disconnect", R"({"app":1})", true, "null", false},
        {"drive_rotate_writer", "{}", false, "Connect Google Drive first.", false},
        {"drive_connect", R"({"accessToken":"t"})", false,
         "Google Drive connection is not configured in this build.", true},
        {"drive_connect", "{}", false,
         "invalid args `accessToken` for command `drive_connect`: command drive_connect missing "
         "required key accessToken",
         true},
        {"drive_put", R"({"access_token":"t","body":"{}"})", false,
         "invalid args `accessToken` for command `drive_put`: command drive_put missing required "
         "key accessToken",
         true},
        {"drive_put", R"({"accessToken":"t"})", false,
         "invalid args `body` for command `drive_put`: command drive_put missing required key body",
         true},
        {"drive_put", R"({"accessToken":"t","body":"{}"})", false, "Connect Google Drive first.",
         true},
        {"drive_pull", R"({"accessToken":null})", false,
         "invalid args `accessToken` for command `drive_pull`: invalid type: null, expected a "
         "string",
         true},
        {"drive_pull", R"({"accessToken":"t"})", false, "Connect Google Drive first.", true},
    };
    // Every row is checked for ok, body text and a pool-task delta of exactly 1 or 0.
    for (const auto &c : cases) {
        const int before = ran.pool_tasks;
        const CommandReply reply = call(framework, ran, c.name, c.args);
        EXPECT_EQ(reply.ok, c.ok) << c.name << " " << c.args;
        EXPECT_EQ(reply.body, c.body) << c.name << " " << c.args;
        EXPECT_EQ(ran.pool_tasks - before, c.on_pool ? 1 : 0) << c.name;
    }
}

} // namespace
} // namespace quorvel

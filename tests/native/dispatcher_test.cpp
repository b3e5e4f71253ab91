/*
 * Checks how commands are dispatched: a table of rows maps a name and a flag to a handler, each
 * handler reads typed arguments through arg_text, arg_bool or arg_u64 and returns a JSON result or
 * an error text, and the reply reaches the caller through the call's respond function. TestLoop
 * gives the framework a TaskPool whose tasks run on real threads and whose main-loop jobs wait in
 * a queue until the test drains them. That lets a test see which rows answer at once on the
 * calling thread and which answer later through the main loop, while Answers records each reply
 * with the thread that delivered it. DispatchTest runs calls against the test rows or the
 * program's own rows, InvokeTest goes through framework_invoke with a stubbed open_url, and the
 * last test pins the text format_arg_float gives for doubles.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "commands/command_table.h"
#include "google/drive_config.h"
#include "shell/ipc.h"

using namespace quorvel;

namespace {

// Rows shaped like the program's commands, reading the same kinds of arguments.
CommandResult read_text(CommandContext &c) {
    // The error is handed on unchanged; the full message the tests expect carries the key and
    // command name around this text.
    auto name = arg_text(c.args, "name");
    if (!name)
        return std::unexpected(name.error());
    return json_string(*name);
}
CommandResult read_bool(CommandContext &c) {
    auto interactive = arg_bool(c.args, "interactive");
    if (!interactive)
        return std::unexpected(interactive.error());
    return json_bool(*interactive);
}
CommandResult read_u64(CommandContext &c) {
    auto retention = arg_u64(c.args, "retention");
    if (!retention)
        return std::unexpected(retention.error());
    return json_uint(*retention);
}
// Reads b64, name and mime in that order and stops at the first failure, so {"b64":"","name":"a"}
// fails on mime; the values themselves are dropped and success is always true.
CommandResult read_save_payload(CommandContext &c) {
    for (auto key : {"b64", "name", "mime"}) {
        auto value = arg_text(c.args, key);
        if (!value)
            return std::unexpected(value.error());
    }
    return json_bool(true);
}
CommandResult read_put(CommandContext &c) {
    auto token = arg_text(c.args, "accessToken");
    if (!token)
        return std::unexpected(token.error());
    auto body = arg_text(c.args, "body");
    if (!body)
        return std::unexpected(body.error());
    // Answers with the decoded body length, so body "b" gives 1.
    return json_uint(body->size());
}
// A large text read before a small one: taking the first must not lose the second.
CommandResult read_body_first(CommandContext &c) {
    auto body = arg_text(c.args, "body");
    if (!body)
        return std::unexpected(body.error());
    auto token = arg_text(c.args, "accessToken");
    if (!token)
        return std::unexpected(token.error());
    // For 5,000,000 y characters and token tok this gives "5000000 tok yyy", which shows both
    // values survived the reads.
    return json_string(std::to_string(body->size()) + " " + *token + " " + body->substr(0, 3));
}
CommandResult fail_in_body(CommandContext &) {
    // The reply body is this text exactly, with no invalid-args prefix, as the test below expects.
    return std::unexpected("Connect Google Drive first.");
}
CommandResult client_id(CommandContext &c) {
    // Reads only the framework's value, so keys a page sends under app cannot change the result.
    return json_string(c.framework.app.google_client_id);
}

// Only a broken dispatcher makes a test wait this long for something it waits for.
constexpr std::chrono::seconds broken_bound{60};

// Two pool tasks of this row finish only when both have started: they must run at once.
struct Partners {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
};
// One shared instance for every task of the drive_pull row; the pool test resets started before
// using it.
Partners partners;
CommandResult wait_for_partner(CommandContext &c) {
    auto token = arg_text(c.args, "accessToken");
    if (!token)
        return std::unexpected(token.error());
    std::unique_lock guard(partners.lock);
    ++partners.started;
    partners.changed.notify_all();
    // With a single task running, started never reaches 2, wait_for times out after broken_bound
    // and the row answers with an error instead of a result.
    if (!partners.changed.wait_for(guard, broken_bound, [] { return partners.started >= 2; }))
        return std::unexpected("partner never started");
    return json_string(*token);
}

// The flag is true only for drive_put and drive_pull, the rows the tests expect to run as pool
// tasks and answer through the main loop; the other rows answer on the calling thread.
constexpr CommandRow test_rows[] = {
    {"read_text", false, read_text},        {"read_bool", false, read_bool},
    {"read_u64", false, read_u64},          {"save_export", false, read_save_payload},
    {"drive_put", true, read_put},          {"read_body_first", false, read_body_first},
    {"fail_in_body", false, fail_in_body},  {"client_id", false, client_id},
    {"drive_pull", true, wait_for_partner},
};

// A framework whose pool runs tasks on real threads and whose main loop the test drains.
struct TestLoop {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::function<void()>> main_queue;
    std::vector<std::thread> workers;
    // Captured when the fixture is built on the test's own thread, so a reply recorded with this
    // id was delivered on that thread.
    std::thread::id main_thread = std::this_thread::get_id();

    // The first function starts one thread per task and keeps it for joining; the second queues a
    // job for the main loop and wakes run_until.
    TaskPool pool() {
        return {[this](std::function<void()> task) {
                    std::lock_guard guard(lock);
                    workers.emplace_back(std::move(task));
                },
                [this](std::function<void()> job) {
                    {
                        std::lock_guard guard(lock);
                        main_queue.push_back(std::move(job));
                    }
                    posted.notify_all();
                }};
    }
    // Runs queued main-loop jobs until `done` holds, waiting for each job to be posted; gives
    // up only after a bound no working dispatcher comes near.
    template <class Done> void run_until(Done done) {
        // One deadline for the whole drain, not per job, so a dispatcher that keeps posting jobs
        // without ever answering still ends the wait.
        const auto bound = std::chrono::steady_clock::now() + broken_bound;
        while (!done()) {
            std::function<void()> job;
            {
                std::unique_lock guard(lock);
                // On timeout the queue is still empty and this returns with done false; the
                // caller's next check then fails instead of hanging.
                if (!posted.wait_until(guard, bound, [&] { return !main_queue.empty(); }))
                    return;
                job = std::move(main_queue.front());
                main_queue.pop_front();
            }
            // Runs outside the lock because a job may post further jobs, and posting takes the
            // same non-recursive mutex.
            job();
        }
    }
    // Waits until every pool task has ended.
    void join_pool() {
        std::vector<std::thread> ended;
        {
            std::lock_guard guard(lock);
            // Swapping under the lock and joining outside it lets running tasks still post to the
            // main queue; threads started after the swap stay in workers for a later call.
            ended.swap(workers);
        }
        for (auto &worker : ended)
            worker.join();
    }
    // Waits until every pool task has ended, then runs what they left for the main loop.
    void finish_pool() {
        join_pool();
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard guard(lock);
                if (main_queue.empty())
                    return;
                job = std::move(main_queue.front());
                main_queue.pop_front();
            }
            // Jobs run one at a time outside the lock, and any a job posts are picked up by the
            // next pass until the queue is empty.
            job();
        }
    }
    // Joining here keeps any worker thread from being destroyed while still joinable, which would
    // end the program.
    ~TestLoop() { join_pool(); }
};

// A reply and its thread id are pushed together under the lock, so index i in both vectors belongs
// to the same answer.
struct Answers {
    std::mutex lock;
    std::vector<CommandReply> replies;
    std::vector<std::thread::id> threads;
    std::size_t size() {
        std::lock_guard guard(lock);
        return replies.size();
    }
};

CommandCall make_call(std::string name, CommandArgs args, Answers &answers) {
    CommandCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    // Captures answers by reference, so the Answers object must outlive every call to respond.
    call.respond = [&answers](CommandReply reply) {
        std::lock_guard guard(answers.lock);
        answers.replies.push_back(std::move(reply));
        answers.threads.push_back(std::this_thread::get_id());
    };
    return call;
}

// Runs one call through the test rows and gives its only answer.
CommandReply call_rows(Framework &framework, TestLoop &loop, std::string name, CommandArgs args) {
    Answers answers;
    auto call = make_call(std::move(name), std::move(args), answers);
    // Pool rows answer only through the main loop, so the drain below is what delivers their
    // reply; main-thread rows have answered already and the drain does nothing.
    EXPECT_TRUE(invoke_with_table(framework, call, test_rows));
    loop.run_until([&] { return answers.size() > 0; });
    EXPECT_EQ(answers.size(), 1u);
    // Falls back to an empty reply when nothing arrived, so a failed run reports through the
    // expectation above instead of reading past an empty vector.
    return answers.replies.empty() ? CommandReply{} : answers.replies.front();
}

struct DispatchTest : testing::Test {
    // loop is declared before framework, so framework is destroyed first and the loop's destructor
    // then joins any thread left.
    TestLoop loop;
    Framework framework;
    void SetUp() override { framework.pool = loop.pool(); }
    // No task outlives the framework it runs against.
    void TearDown() override { loop.join_pool(); }
};

// For retention, read_u64 and "invalid value: integer `-1`, expected u64" this gives "invalid args
// `retention` for command `read_u64`: invalid value: integer `-1`, expected u64".
std::string args_error(std::string key, std::string command, std::string reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

TEST_F(DispatchTest, ArgumentValuesAndMessages) {
    struct Case {
        std::string command, args;
        bool ok;
        std::string body; // result JSON, or the reason after the message's prefix
    };
    const std::string u64_type = "invalid type: ";
    // Integers from 0 to the u64 maximum pass; negatives within the signed 64-bit range are
    // reported as integer values, numbers past either range or with a fraction or exponent as
    // floating point, a duplicate key keeps its last value, and any argument text that is not a
    // strict JSON object reports the key as missing.
    const Case cases[] = {
        {"read_u64", R"({"retention":14})", true, "14"},
        {"read_u64", R"({"retention":0})", true, "0"},
        {"read_u64", R"({"retention":18446744073709551615})", true, "18446744073709551615"},
        {"read_u64", R"({"retention":14.0})", false,
         "invalid type: floating point `14.0`, expected u64"},
        {"read_u64", R"({"retention":"14"})", false, "invalid type: string \"14\", expected u64"},
        {"read_u64", R"({"retention":-1})", false, "invalid value: integer `-1`, expected u64"},
        {"read_u64", R"({"retention":-9223372036854775808})", false,
         "invalid value: integer `-9223372036854775808`, expected u64"},
        {"read_u64", R"({"retention":-9223372036854775809})", false,
         "invalid type: floating point `-9.223372036854776e18`, expected u64"},
        {"read_u64", R"({"retention":-0})", false,
         "invalid type: floating point `-0.0`, expected u64"},
        {"read_u64", R"({"retention":1e3})", false,
         "invalid type: floating point `1000.0`, expected u64"},
        {"read_u64", R"({"retention":1E+15})", false,
         "invalid type: floating point `1000000000000000.0`, expected u64"},
        {"read_u64", R"({"retention":1e16})", false,
         "invalid type: floating point `1e16`, expected u64"},
        {"read_u64", R"({"retention":1.5e-7})", false,
         "invalid type: floating point `1.5e-7`, expected u64"},
        {"read_u64", R"({"retention":1e-5})", false,
         "invalid type: floating point `0.00001`, expected u64"},
        {"read_u64", R"({"retention":0.25})", false,
         "invalid type: floating point `0.25`, expected u64"},
        {"read_u64", R"({"retention":18446744073709551616})", false,
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"read_u64", R"({"retention":1e-400})", false,
         "invalid type: floating point `0.0`, expected u64"},
        {"read_u64", R"({"retention":-0.001e-999})", false,
         "invalid type: floating point `-0.0`, expected u64"},
        {"read_u64", R"({"retention":null})", false, "invalid type: null, expected u64"},
        {"read_u64", R"({"retention":[14]})", false, "invalid type: sequence, expected u64"},
        {"read_u64", R"({"retention":{"n":14}})", false, "invalid type: map, expected u64"},
        {"read_bool", R"({"interactive":true})", true, "true"},
        {"read_bool", R"({"interactive":false})", true, "false"},
        {"read_bool", R"({"interactive":1})", false,
         "invalid type: integer `1`, expected a boolean"},
        {"read_bool", R"({"interactive":"true"})", false,
         "invalid type: string \"true\", expected a boolean"},
        {"read_text", R"({"name":"  a b "})", true, R"("  a b ")"},
        {"read_text", R"({"name":"\u00e9\ud83d\ude00\n"})", true,
         "\"\xC3\xA9\xF0\x9F\x98\x80\\n\""},
        {"read_text", R"({"name":null})", false, "invalid type: null, expected a string"},
        {"read_text", R"({"name":false})", false,
         "invalid type: boolean `false`, expected a string"},
        {"read_text", R"({"name":-3})", false, "invalid type: integer `-3`, expected a string"},
        {"read_text", R"({"name":1.0})", false,
         "invalid type: floating point `1.0`, expected a string"},
        {"read_text", R"({"name":"x", "name":"y"})", true, R"("y")"},
        {"read_text", R"({"Name":"x"})", false, "command read_text missing required key name"},
        {"read_text", R"({})", false, "command read_text missing required key name"},
        // Anything but an object: every key is missing.
        {"read_text", R"([{"name":"x"}])", false, "command read_text missing required key name"},
        {"read_text", R"("name")", false, "command read_text missing required key name"},
        {"read_text", R"(null)", false, "command read_text missing required key name"},
        {"read_text", "", false, "command read_text missing required key name"},
        // Text that is not strict JSON counts the same.
        {"read_text", R"({"name":"x"} x)", false, "command read_text missing required key name"},
        {"read_text", R"({"name":"x",})", false, "command read_text missing required key name"},
        {"read_text", R"({"name":'x'})", false, "command read_text missing required key name"},
        {"read_text", R"({"name":"\ud800"})", false, "command read_text missing required key name"},
        {"read_text", "{\"name\":\"\xC3\x28\"}", false,
         "command read_text missing required key name"},
        {"read_text", "{\"name\":\"a\tb\"}", false, "command read_text missing required key name"},
        {"read_text", R"({"name":"x","n":1e400})", false,
         "command read_text missing required key name"},
        {"read_text", R"({"name":"x","n":01})", false,
         "command read_text missing required key name"},
        // Reading order: the first failing key decides.
        {"save_export", R"({"b64":"","name":null})", false,
         "invalid type: null, expected a string"},
        {"save_export", R"({"b64":"","name":"a"})", false,
         "command save_export missing required key mime"},
        {"save_export", R"({"name":"a","mime":"b"})", false,
         "command save_export missing required key b64"},
        {"save_export", R"({"b64":"","name":"a","mime":"b"})", true, "true"},
        {"drive_put", R"({"access_token":"t","body":"b"})", false,
         "command drive_put missing required key accessToken"},
        {"drive_put", R"({"accessToken":"t","body":"b","extra":[1,{"x":null}]})", true, "1"},
        {"fail_in_body", R"({})", false, "Connect Google Drive first."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        auto reply = call_rows(framework, loop, c.command, c.args);
        EXPECT_EQ(reply.ok, c.ok);
        // Successful results and fail_in_body's own text are compared whole; every other failure
        // is checked against the prefixed message below.
        if (c.ok || c.command == "fail_in_body") {
            EXPECT_EQ(reply.body, c.body);
        } else {
            // Each test row reads one fixed key, except save_export, which gets an empty key here.
            const std::string key = c.command == "read_u64"    ? "retention"
                                    : c.command == "read_bool" ? "interactive"
                                    : c.command == "drive_put" ? "accessToken"
                                    : c.command == "read_text" ? "name"
                                                               : "";
            if (key.empty()) { // save_export: the failing key differs per case
                // The failing key for save_export varies per case, so only the prefix and the
                // reason at the end are checked.
                EXPECT_TRUE(reply.body.ends_with("`: " + c.body)) << reply.body;
                EXPECT_TRUE(reply.body.starts_with("invalid args `")) << reply.body;
            } else {
                EXPECT_EQ(reply.body, args_error(key, c.command, c.body));
            }
        }
    }
}

// The program's own rows read their arguments in their order before any body runs.
TEST_F(DispatchTest, ProgramCommandsArgumentEdgeCases) {
    struct Case {
        std::string command;
        // Built from either JSON text or a byte vector, and a byte payload fails at the first key
        // a row reads.
        CommandArgs args;
        std::string key, reason;
    };
    const Case cases[] = {
        {"drive_put", std::string(R"({"access_token":"t","body":"b"})"), "accessToken",
         "command drive_put missing required key accessToken"},
        {"save_export", std::string(R"({"b64":"","name":null})"), "name",
         "invalid type: null, expected a string"},
        {"local_backup_write", std::string(R"({"body":"{}","retention":14.0})"), "retention",
         "invalid type: floating point `14.0`, expected u64"},
        {"local_backup_write", std::string(R"({"body":"{}","retention":"14"})"), "retention",
         "invalid type: string \"14\", expected u64"},
        {"local_backup_write", std::string(R"({"retention":-1})"), "body",
         "command local_backup_write missing required key body"},
        {"local_backup_write", std::string(R"({"body":"{}","retention":-1})"), "retention",
         "invalid value: integer `-1`, expected u64"},
        {"google_drive_access", std::string(R"({"interactive":1})"), "interactive",
         "invalid type: integer `1`, expected a boolean"},
        {"drive_connect", std::string(R"({"accessToken":["t"]})"), "accessToken",
         "invalid type: sequence, expected a string"},
        {"drive_pull", std::string("[]"), "accessToken",
         "command drive_pull missing required key accessToken"},
        {"local_backup_read", std::vector<std::uint8_t>{1}, "name",
         "command local_backup_read expected a value for key name but the IPC call used a bytes "
         "payload"},
        {"open_external", std::string(R"({"url":{"href":"x"}})"), "url",
         "invalid type: map, expected a string"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        Answers answers;
        auto call = make_call(c.command, c.args, answers);
        // invoke_handler uses the program's own table, so these messages come from the real rows;
        // the body-only local_backup_write case shows body is read before retention.
        ASSERT_TRUE(invoke_handler(framework, call));
        loop.run_until([&] { return answers.size() > 0; });
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_FALSE(answers.replies[0].ok);
        EXPECT_EQ(answers.replies[0].body, args_error(c.key, c.command, c.reason));
    }
}

TEST_F(DispatchTest, StringMismatchShowsEscapedText) {
    auto reply = call_rows(framework, loop, "read_u64", R"({"retention":"a\"b\\c\n\u0001\u007f"})");
    EXPECT_EQ(reply.body, args_error("retention", "read_u64",
                                     "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\\u{7f}\", "
                                     "expected u64"));
}

TEST_F(DispatchTest, BytesPayloadNamesTheFirstKey) {
    // With a byte payload the first key save_export reads, b64, is the one named in the error.
    auto reply = call_rows(framework, loop, "save_export", std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, args_error("b64", "save_export",
                                     "command save_export expected a value for key b64 but the IPC "
                                     "call used a bytes payload"));
}

TEST_F(DispatchTest, PageKeysNeverReplaceFrameworkValues) {
    framework.app.google_client_id = "from-the-build";
    // Keys named like framework fields inside the arguments leave the framework's own value
    // untouched.
    auto reply = call_rows(framework, loop, "client_id",
                           R"({"app":{"google_client_id":"page"},"window":1,"runtime":null})");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.body, R"("from-the-build")");
}

TEST_F(DispatchTest, MainThreadCommandAnswersBeforeReturning) {
    Answers answers;
    auto call = make_call("read_bool", std::string(R"({"interactive":true})"), answers);
    // read_bool's flag is false, so it answers on this thread before invoke_with_table returns,
    // without draining the loop.
    ASSERT_TRUE(invoke_with_table(framework, call, test_rows));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.threads[0], loop.main_thread);
}

TEST_F(DispatchTest, PoolCommandsRunAtOnceAndAnswerOnceOnTheMainLoop) {
    // Resets the shared counter so an earlier run cannot let a single task through.
    partners.started = 0;
    Answers answers;
    for (auto token : {"first", "second"}) {
        auto call =
            make_call("drive_pull", "{\"accessToken\":\"" + std::string(token) + "\"}", answers);
        // Each wait_for_partner task blocks until both have started, so the test passes within the
        // bound only if the pool runs the two at once.
        ASSERT_TRUE(invoke_with_table(framework, call, test_rows));
    }
    // Pool replies wait in the main queue, so none has reached answers yet.
    EXPECT_EQ(answers.size(), 0u); // nothing answered before the main loop runs
    loop.run_until([&] { return answers.size() == 2; });
    // Once both tasks have ended, whatever they posted has run: still one answer each.
    loop.finish_pool();
    ASSERT_EQ(answers.size(), 2u);
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(answers.replies[i].ok) << answers.replies[i].body;
        EXPECT_EQ(answers.threads[i], loop.main_thread);
        bodies.push_back(answers.replies[i].body);
    }
    // The two tasks may answer in either order, so bodies are sorted before comparing.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{R"("first")", R"("second")"}));
}

TEST_F(DispatchTest, PoolCommandArgumentErrorAnswersOnTheMainLoop) {
    // An argument error in a pool row still arrives through the main loop, since call_rows drains
    // it before reading the reply.
    auto reply = call_rows(framework, loop, "drive_put", R"({"accessToken":7})");
    EXPECT_EQ(reply.body, args_error("accessToken", "drive_put",
                                     "invalid type: integer `7`, expected a string"));
}

TEST_F(DispatchTest, LargeTextArgumentArrivesWhole) {
    std::string body(5'000'000, 'x');
    // After unescaping the body keeps its 5,000,000 characters, so the reply must read 5000000.
    body[123] = '"'; // escaped in the JSON below
    std::string json = R"({"accessToken":"t","body":")";
    for (char c : body) {
        if (c == '"')
            json += '\\';
        json += c;
    }
    json += "\"}";
    auto reply = call_rows(framework, loop, "drive_put", json);
    EXPECT_EQ(reply.body, std::to_string(body.size()));

    const std::string plain(5'000'000, 'y');
    // Token first, body first, and a token written with an escape must all decode to tok next to
    // the whole large body.
    for (const auto &args : {R"({"accessToken":"tok","body":")" + plain + "\"}",
                             R"({"body":")" + plain + R"(","accessToken":"tok"})",
                             R"({"body":")" + plain + R"(","accessToken":"t\u006fk"})"}) {
        reply = call_rows(framework, loop, "read_body_first", args);
        EXPECT_EQ(reply.body, "\"5000000 tok yyy\"");
    }
}

// The program's table through the framework's entry point.
struct InvokeTest : testing::Test {
    Framework framework;
    std::vector<std::string> opened;
    // No pool is set up and no loop is drained here, so every command used in these tests must
    // answer before framework_invoke returns.
    CommandReply invoke(std::string name, CommandArgs args) {
        Answers answers;
        framework_invoke(framework, make_call(std::move(name), std::move(args), answers));
        EXPECT_EQ(answers.size(), 1u);
        return answers.replies.empty() ? CommandReply{} : answers.replies.front();
    }
    void SetUp() override {
        // URLs containing "broken" fail with a fixed error text; all others are recorded in opened
        // and succeed.
        framework.app.open_url =
            [this](const std::string &url) -> std::expected<void, std::string> {
            if (url.find("broken") != std::string::npos) {
                return std::unexpected("Operation not supported (os error 95)");
            }
            opened.push_back(url);
            return {};
        };
    }
};

TEST_F(InvokeTest, DriveConfigIgnoresItsArguments) {
    // The surrounding space and newline are trimmed from the client id in the reply, and every
    // argument form, even bytes or text that is not JSON, gives the same result.
    framework.app.google_client_id = " 123-abc.apps.googleusercontent.com\n";
    const std::string expected =
        R"({"configured":true,"clientId":"123-abc.apps.googleusercontent.com",)"
        R"("scope":"https://www.googleapis.com/auth/drive.file"})";
    for (CommandArgs args :
         {CommandArgs(std::string("{}")), CommandArgs(std::string("[1]")),
          CommandArgs(std::string("{\"clientId\":\"x\",\"app\":{}}")),
          CommandArgs(std::string("not json")), CommandArgs(std::vector<std::uint8_t>{0})}) {
        auto reply = invoke("google_drive_config", args);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.body, expected);
    }
}

TEST_F(InvokeTest, NamesMatchWholeAndExactly) {
    for (std::string name :
         {"Google_drive_config", "google_drive_config ", " google_drive_config",
          "google-drive-config", "google_drive_conf", "", "nope", "GOOGLE_DRIVE_CONFIG"}) {
        // Only an exact, case-sensitive match finds a command; the message repeats the name, so
        // the empty name gives "Command  not found".
        auto reply = invoke(name, std::string("{}"));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.body, "Command " + name + " not found");
    }
}

TEST_F(InvokeTest, PluginCommands) {
    struct Case {
        std::string name, args;
        bool ok;
        std::string body;
    };
    const Case cases[] = {
        {"plugin:google-auth|sign_in", "{}", false, "plugin google-auth not found"},
        {"plugin:google-auth|sign_out", "{}", false, "plugin google-auth not found"},
        {"plugin:google-auth|refresh_token", "{}", false, "plugin google-auth not found"},
        {"plugin:google-auth|other", "{}", false,
         "Command plugin:google-auth|other not allowed by ACL"},
        {"plugin:app|version", "{}", false, "Command plugin:app|version not allowed by ACL"},
        {"plugin:opener|open_path", R"({"path":"/tmp"})", false,
         "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:opener", "{}", false, "Command plugin:opener not allowed by ACL"},
        {"plugin:opener|open_url", R"({"url":"https://example.com/a"})", true, "null"},
        {"plugin:opener|open_url", R"({"url":"mailto:a@example.com"})", true, "null"},
        {"plugin:opener|open_url", R"({"url":"TEL:+123"})", true, "null"},
        {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", false,
         "Not allowed to open url file:///etc/passwd"},
        {"plugin:opener|open_url", R"j({"url":"javascript:alert(1)"})j", false,
         "Not allowed to open url javascript:alert(1)"},
        {"plugin:opener|open_url", R"({"url":"https://broken.example/"})", false,
         "Operation not supported (os error 95)"},
        {"plugin:opener|open_url", R"({"href":"https://example.com/"})", false,
         "invalid args `url` for command `open_url`: command open_url missing required key url"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        // https, mailto and an upper-case TEL scheme reach open_url; file and javascript URLs are
        // refused before the stub, and the stub's error text is passed through unchanged.
        auto reply = invoke(c.name, c.args);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.body, c.body);
    }
    // Only the three accepted URLs were opened; the broken one failed inside the stub before being
    // recorded.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a", "mailto:a@example.com",
                                                "TEL:+123"}));
}

TEST(ArgFloatFormat, ShortestRoundTrip) {
    const std::pair<double, std::string> cases[] = {
        {14.0, "14.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e3, "1000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {-2.5e-10, "-2.5e-10"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"}};
    for (const auto &[value, text] : cases) {
        // Integral values below 1e16 get a trailing ".0" while 1e16 switches to exponent form;
        // 1e-5 prints plainly but 1e-6 uses an exponent.
        EXPECT_EQ(format_arg_float(value), text);
    }
}

} // namespace

// Argument decoding of the largest calls the pages make (a 55,000,000-character text), and
// a small call through the dispatcher for scale.
#include <benchmark/benchmark.h>

#include "commands/args.h"
#include "shell/ipc.h"

using namespace quorvel;

namespace {

// The decoded body is always this long: each "\n" escape takes the place of one letter, so it
// decodes to one character.
constexpr std::size_t large_text = 55'000'000;

// {"body":"…","retention":14}; `escape_every` > 0 puts a "\n" escape at that spacing.
std::string large_args(std::size_t escape_every) {
    std::string json = R"({"body":")";
    // The extra room is one byte per escape for its second character: 55,000,000 / 64 = 859,375
    // for spacing 64, or 1 byte when there are no escapes. The 32 covers the 26-character wrapper.
    json.reserve(large_text + large_text / (escape_every ? escape_every : large_text) + 32);
    for (std::size_t i = 0; i < large_text; ++i) {
        // With spacing 64, positions 63, 127, … hold the escape, and every other position holds
        // 'a'…'z' in turn.
        if (escape_every && i % escape_every == escape_every - 1) {
            json += "\\n";
        } else {
            json.push_back(static_cast<char>('a' + i % 26));
        }
    }
    json += R"(","retention":14})";
    return json;
}

// range(0) is the escape spacing: 0 for plain text, 64 for an escape every 64 characters.
void decode_large_text(benchmark::State &state) {
    const std::string json = large_args(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        CommandArgs args = json; // the call owns its arguments; copying them is not decoding
        state.ResumeTiming();
        auto reader = read_command_args("local_backup_write", std::move(args));
        auto body = arg_text(reader, "body");
        auto retention = arg_u64(reader, "retention");
        // The run is failed if the body is missing or short, or if retention cannot be read.
        if (!body || body->size() != large_text || !retention) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(body->data());
    }
    // Bytes are counted over the whole JSON text, backslashes and wrapper included.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(decode_large_text)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

void small_command_call(benchmark::State &state) {
    Framework framework;
    framework.app.google_client_id = "123456789012-abc.apps.googleusercontent.com";
    benchmark::IterationCount answered = 0;
    for (auto _ : state) {
        CommandCall call;
        call.name = "google_drive_config";
        call.args = std::string("{}");
        // reply.ok adds 1 or 0, so the check after the loop fails whenever any reply was missing
        // or not ok.
        call.respond = [&answered](CommandReply reply) { answered += reply.ok; };
        framework_invoke(framework, std::move(call));
    }
    if (answered != state.iterations()) {
        state.SkipWithError("unanswered calls");
    }
}
BENCHMARK(small_command_call);

} // namespace

BENCHMARK_MAIN();

// save_export of a 40 MB export with the dialog answered at once, against a plain write of the
// same bytes to the same folder. Figures: time per export; bytes/s over the 40 MB of content.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/export.h"
#include "common/base64.h"
#include "common/json.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// 40 MiB; a multiple of 8, so the 8-byte fill loop below covers every byte.
constexpr std::size_t content_size = 41'943'040;

// Built once, on first use, from the fixed seed 42, so each run writes the same bytes.
const std::vector<std::uint8_t> &content() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(content_size);
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
            const std::uint64_t value = random();
            std::memcpy(out.data() + i, &value, 8);
        }
        return out;
    }();
    return bytes;
}

// 41,943,040 bytes encode to 55,924,056 base64 characters, which is the "55 MB" of the dispatched
// arguments.
const std::string &content_b64() {
    static const std::string text = base64_encode(std::span<const std::uint8_t>(content()));
    return text;
}

// A folder under the build directory, created on first use and removed by main after the runs.
const fs::path &folder() {
    static const fs::path path = [] {
        fs::path p = fs::path(QUORVEL_BINARY_DIR) / "bench-export";
        fs::create_directories(p);
        return p;
    }();
    return path;
}

// The dialog returns target at once without asking, so save_export writes there every time.
WindowHandle answering_window(const fs::path &target) {
    WindowHandle window;
    window.save_dialog = [target](const SaveDialogRequest &) {
        return std::optional<fs::path>(target);
    };
    return window;
}

void plain_write(benchmark::State &state) {
    const auto &bytes = content();
    const fs::path target = folder() / "plain.bin";
    for (auto _ : state) {
        // trunc makes each iteration rewrite the whole file. Checking the stream after close also
        // catches a failed flush.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            state.SkipWithError("plain write failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content_size));
}

void decode(benchmark::State &state) {
    const std::string &text = content_b64();
    // The buffer is left uninitialised, because decoding fills it.
    auto buffer =
        std::make_unique_for_overwrite<std::uint8_t[]>(base64_decoded_capacity(text.size()));
    for (auto _ : state) {
        auto size = base64_decode_canonical_into(
            text, std::span<std::uint8_t>(buffer.get(), base64_decoded_capacity(text.size())));
        benchmark::DoNotOptimize(size);
    }
    // Throughput is counted over the 40 MiB of decoded content, not the longer text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content_size));
}

// The command body: decode, dialog, write, close.
void save_export_body(benchmark::State &state) {
    const WindowHandle window = answering_window(folder() / "export.bin");
    for (auto _ : state) {
        state.PauseTiming();
        // The copy is kept out of the timing.
        std::string b64 = content_b64(); // the body takes its text by value
        state.ResumeTiming();
        auto result =
            save_export(window.save_dialog, std::move(b64), "export.bin", "application/pdf");
        // Success means a result whose text is "true".
        if (!result || result->text != "true") {
            state.SkipWithError("save_export failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content_size));
}

// The same through the dispatcher: reading the 55 MB arguments object included.
void save_export_dispatched(benchmark::State &state) {
    Framework framework;
    // Built once outside the loop: the base64 text plus the name and mime members, about 55.9 MB.
    std::string args = "{\"b64\":\"" + content_b64() + "\",\"name\":\"export.bin\",\"mime\":\"" +
                       "application/pdf\"}";
    for (auto _ : state) {
        state.PauseTiming();
        CommandCall call;
        call.name = "save_export";
        // Copying the arguments and setting up the call are kept out of the timing.
        call.args = args;
        call.window = answering_window(folder() / "export.bin");
        bool saved = false;
        // saved stays false unless respond has run with ok and body "true" by the time
        // invoke_handler returns.
        call.respond = [&](const CommandReply &reply) { saved = reply.ok && reply.body == "true"; };
        state.ResumeTiming();
        invoke_handler(framework, call);
        if (!saved) {
            state.SkipWithError("save_export failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content_size));
}

BENCHMARK(plain_write)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(decode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(save_export_body)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(save_export_dispatched)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the program with 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The error_code overload keeps a failed removal from throwing; main still returns 0.
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}

// Base64 decode of the largest export text against memcpy of the same text, in one run.
// Compare the bytes_per_second of the decode rows with the memcpy row.
#include "common/base64.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string &export_text() {
    static const std::string text = [] {
        std::vector<std::uint8_t> bytes(41'943'040);
        std::mt19937_64 random(1);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        return quorvel::base64_encode(bytes);
    }();
    return text;
}

void memcpy_text(benchmark::State &state) {
    const std::string &text = export_text();
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decode_into_buffer(benchmark::State &state) {
    const std::string &text = export_text();
    std::vector<std::uint8_t> out(quorvel::base64_decoded_capacity(text.size()));
    for (auto _ : state) {
        auto size = quorvel::base64_decode_canonical_into(text, out);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// As save_export uses it: a fresh buffer of the implied size each time.
void decode_with_allocation(benchmark::State &state) {
    const std::string &text = export_text();
    for (auto _ : state) {
        auto decoded = quorvel::base64_decode_canonical(text);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(memcpy_text)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_into_buffer)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_with_allocation)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

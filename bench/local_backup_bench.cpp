// The local backup store on the main thread: checking a 40 MB envelope, writing one beside a
// plain write + fsync of the same bytes, and listing a full folder.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <simdjson.h>

#include "backup/local_backup.h"
#include "commands/app_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

// Each record added below is far shorter than 300 bytes, so both generated envelopes close just
// under this size.
constexpr std::size_t target_size = 40'000'000;

// Business data as the panel writes it: many small records, numbers and short texts.
std::string record_envelope() {
    std::string text = R"({"format":"quorvel-local-backup","schema":1,)"
                       R"("createdAt":"2026-12-12T15:00:00.000Z","data":{"db":{"records":[)";
    // The test runs before each record is added, so the last record starts below 39,999,700 bytes
    // and the closed envelope stays under 40,000,000 bytes.
    for (std::size_t i = 0; text.size() < target_size - 300; ++i) {
        // A comma goes before every record except the first, which keeps the array valid JSON.
        if (i) {
            text.push_back(',');
        }
        text += R"({"id":"r)" + std::to_string(i) + R"(","customer":"Customer )" +
                std::to_string(i % 977) + R"(","amount":)" + std::to_string(i % 100000) + "." +
                std::to_string(i % 100) + R"(,"paid":)" + (i % 3 ? "true" : "false") +
                R"(,"tags":["north","q)" + std::to_string(i % 4) +
                R"("],"note":"Delivered \u00e9 on time"})";
    }
    // Closes, in order, the records array, the db object, the data object and the envelope.
    text += "]}}}";
    return text;
}

// One long note: mostly string content.
std::string text_envelope() {
    // The header ends by opening the qvNotes string, so nearly all 40 MB is the content of a
    // single string.
    std::string text = R"({"format":"quorvel-local-backup","schema":1,)"
                       R"("createdAt":"2026-12-12T15:00:00.000Z","data":{"qvNotes":")";
    // The sentence is repeated until the text is within 100 bytes of target_size, and it is
    // shorter than that margin.
    while (text.size() < target_size - 100) {
        text += "Meeting with the supplier about the spring order; prices stay. ";
    }
    // Closes the note string, the data object and the envelope.
    text += "\"}}";
    return text;
}

// A function-local static builds the 40 MB record envelope once, on first use, and shares it among
// the benchmarks that read records, so building it never counts toward a timing.
const std::string &records() {
    static const std::string text = record_envelope();
    return text;
}

// mkdtemp rewrites the six trailing X's in place and creates a fresh directory under
// QUORVEL_BINARY_DIR. A failure aborts, because no benchmark that needs it can run.
fs::path bench_folder(const char *name) {
    std::string pattern = (fs::path(QUORVEL_BINARY_DIR) / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

// The lambda captures root by value, so data_dir keeps working after the caller's path is gone and
// sends every backup call into the temporary folder.
AppHandle app_at(const fs::path &root) {
    AppHandle app;
    app.folders.data_dir = [root] { return std::optional<fs::path>(root); };
    return app;
}

void BM_check_records(benchmark::State &state) {
    const std::string &body = records();
    for (auto _ : state) {
        auto result = local_backup_check(body);
        // A failed check ends the run with the check's own message instead of timing an error
        // path.
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
    }
    // Bytes processed equal iterations times body size, which lets the library report throughput
    // per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_check_records)->Unit(benchmark::kMillisecond);

void BM_check_text(benchmark::State &state) {
    // The text envelope is built before the timed loop, so generating it never enters the
    // measurement.
    const std::string body = text_envelope();
    for (auto _ : state) {
        auto result = local_backup_check(body);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_check_text)->Unit(benchmark::kMillisecond);

// A general DOM reader over the same bytes, for comparison with the check above.
void BM_parse_records_simdjson_dom(benchmark::State &state) {
    const std::string &body = records();
    for (auto _ : state) {
        // The parser is constructed and allocated inside the loop, so each iteration pays its
        // setup cost. local_backup_max_depth gives simdjson the same nesting limit as the check.
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.allocate(body.size(), local_backup_max_depth) != simdjson::SUCCESS ||
            parser.parse(body).get(root) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson refused the envelope");
            break;
        }
        // DoNotOptimize keeps the parse result alive so the compiler cannot discard the work.
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_parse_records_simdjson_dom)->Unit(benchmark::kMillisecond);

// A plain write of the same bytes: a new file, written, flushed to the disk and closed.
double plain_write_ms(const fs::path &path, const std::string &body) {
    const auto start = std::chrono::steady_clock::now();
    // O_EXCL makes the open fail if the file already exists, so every call needs a new path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop continues from done. A return of 0 or -1
    // leaves done short, and the check below then aborts.
    while (fd >= 0 && done < body.size()) {
        const ssize_t wrote = ::write(fd, body.data() + done, body.size() - done);
        if (wrote <= 0) {
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // An open, a short write or an fsync failure aborts the whole run rather than reporting a time
    // for a partial write. The timing covers open, write, fsync and close.
    if (fd < 0 || done != body.size() || ::fsync(fd) != 0) {
        std::perror("plain write");
        std::abort();
    }
    ::close(fd);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// local_backup_write of a 40 MB body, each iteration beside a plain write + fsync of the same
// bytes into the same folder, so both see the same disk. The time shown is the backup's;
// `ratio` is backup time / plain time over the run.
void BM_write_vs_plain(benchmark::State &state) {
    const fs::path root = bench_folder("bench-local-backup-write");
    const AppHandle app = app_at(root);
    const std::string &body = records();
    // The plain files go into the same automatic-backups folder the backups use, so both writes
    // land on the same directory and disk.
    const fs::path folder = root / "automatic-backups";
    // Steady state: the folder already holds `retention` backups, so each write also prunes.
    for (int i = 0; i < 7; ++i) {
        if (!local_backup_write(app.folders, app.now, body, 7)) {
            state.SkipWithError("could not fill the folder");
            return;
        }
    }
    double plain_total = 0;
    double backup_total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        // The counter n gives each iteration a fresh name, which O_EXCL requires. The file is
        // removed again at the end of the iteration.
        const fs::path plain = folder / ("plain-" + std::to_string(n++) + ".json");
        plain_total += plain_write_ms(plain, body);
        const auto start = std::chrono::steady_clock::now();
        auto result = local_backup_write(app.folders, app.now, body, 7);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        backup_total += ms;
        // With UseManualTime, the reported time is this value in seconds, so the plain write and
        // the file removal stay out of the backup's figure.
        state.SetIterationTime(ms / 1000);
        fs::remove(plain); // outside both timings
    }
    // plain_ms is the mean plain time per iteration. For example, backups totalling 600 ms against
    // plain writes totalling 400 ms over 12 iterations give ratio 1.5 and plain_ms 33.3.
    state.counters["plain_ms"] = plain_total / static_cast<double>(n);
    state.counters["ratio"] = backup_total / plain_total;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    // Removes the temporary root together with every backup written into it.
    fs::remove_all(root);
}
// Each iteration writes 40 MB twice, so the count is fixed at 12 iterations and 3 repetitions.
// Each repetition creates and fills its own folder.
BENCHMARK(BM_write_vs_plain)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12)
    ->Repetitions(3);

void BM_list_sixty(benchmark::State &state) {
    const fs::path root = bench_folder("bench-local-backup-list");
    const AppHandle app = app_at(root);
    const std::string envelope = R"({"format":"quorvel-local-backup","schema":1,)"
                                 R"("createdAt":"2026-12-12T15:00:00.000Z","data":{}})";
    // The backup folder is created here, because the files below are written directly rather than
    // through local_backup_write.
    fs::create_directories(root / "automatic-backups");
    for (int i = 0; i < 60; ++i) {
        char name[64];
        // The name takes a 13-digit zero-padded number and 16 hex digits, 50 characters in all.
        // For i = 0 the hex part is sixteen zeros. The result fits the 64-byte buffer with room
        // for the terminating zero.
        std::snprintf(name, sizeof name, "Quorvel-backup-%013lld-%016x.json",
                      1'797'087'600'000LL + i, static_cast<unsigned>(i * 7919));
        std::FILE *file = std::fopen((root / "automatic-backups" / name).c_str(), "wb");
        std::fwrite(envelope.data(), 1, envelope.size(), file);
        std::fclose(file);
    }
    // Only the listing is timed; the sixty files are written once before the loop.
    for (auto _ : state) {
        auto result = local_backup_list(app.folders);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        // Using the listed text's data keeps the listing from being optimised away.
        benchmark::DoNotOptimize(result->text.data());
    }
    fs::remove_all(root);
}
// A listing is quick, so times are shown in microseconds, and only the aggregates of 10
// repetitions are reported.
BENCHMARK(BM_list_sixty)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly();

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();

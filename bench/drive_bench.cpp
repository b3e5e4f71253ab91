// Drive sync against the fake Google over loopback TLS:
// - drive_pull of four 32 MiB sync files, next to curl fetching the same four files from the
//   same server in the same run (goal: at most twice curl's time), and the four downloads
//   alone through the program's HTTPS client;
// - the peak resident memory of one drive_pull in a fresh process (goal: at most 3 x 128 MiB);
// - drive_put of a 40 MB state: its re-serialisation alone (goal: 500 MB/s or more) for four
//   shapes of state (see StateKind), the strict check alone and a plain copy for scale, the
//   upload alone, and the whole command.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/json_scan.h"
#include "google/drive_connection.h"
#include "google/drive_requests.h"
#include "google/drive_sync.h"
#include "support/fake_drive.h"
#include "support/temp_folder.h"

extern char **environ;

namespace {

using namespace quorvel;
using quorvel::testing::fake_drive_token;
using quorvel::testing::json_quoted;

constexpr std::size_t file_bytes = 32 * 1024 * 1024;
const std::string marker_id = std::string(40, 'M') + "-_9";
const std::string writer = std::string(43, 'W');

struct World {
    std::unique_ptr<quorvel::testing::FakeGoogle> fake;
    TempFolder temp;
    AppHandle app;
    std::string folder;
    std::vector<std::string> ids;
};

World *made_world = nullptr; // stopped at the end of main

World &world() {
    static World *made = [] {
        auto *w = new World;
        made_world = w;
        w->fake = quorvel::testing::fake_google_start();
        quorvel::testing::drive_reset(*w->fake);
        w->app = quorvel::testing::drive_app(*w->fake, w->temp.path());
        w->folder = quorvel::testing::drive_add(*w->fake, R"({"name":"Quorvel","folder":true})");
        for (char c = 'a'; c < 'e'; ++c) {
            w->ids.push_back(quorvel::testing::drive_add(
                *w->fake, R"({"name":"Quorvel-sync-)" + std::string(43, 'o') + "-" +
                              std::string(22, c) + R"(.json","parents":[)" +
                              json_quoted(w->folder) + R"(],"fill":{"bytes":)" +
                              std::to_string(file_bytes) + R"(,"folderId":)" +
                              json_quoted(marker_id) + "}}"));
        }
        if (!drive_settings_save(w->app.folders,
                                 {w->folder, marker_id, writer, "bench@example.com"})) {
            std::abort();
        }
        return w;
    }();
    return *made;
}

// Sync states of about `bytes` bytes, members not in order, as the pages hand them over:
// - small_records: 150-byte versions, every object out of order, an escape and a fraction in
//   each (a worst case: the versions the pages write are {clock, node}, in order);
// - invoices: one version {clock, node} per invoice of about 1 KB;
// - leaf_paths: one version {clock, node} per field of an invoice;
// - encrypted: the encrypted envelope, one long base64 text.
enum class StateKind { small_records, invoices, leaf_paths, encrypted };

// A number as the pages' JSON.stringify writes it (for the values used here).
std::string js_number(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string make_state(StateKind kind, std::size_t bytes) {
    if (kind == StateKind::encrypted) {
        std::string out = R"({"format":"quorvel-drive-encrypted","schema":1,)"
                          R"("kdf":{"name":"PBKDF2","hash":"SHA-256","iterations":310000,)"
                          R"("salt":"c2FsdHNhbHRzYWx0c2FsdA=="},)"
                          R"("cipher":{"name":"AES-GCM","iv":"aXZpdml2aXZpdml2"},"data":")";
        for (std::size_t i = 0; out.size() < bytes - 2; ++i) {
            out += static_cast<char>(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/"[i * 7 % 54]);
        }
        return out + "\"}";
    }
    std::string out = R"({"schema":1,"format":"quorvel-drive-sync","nodes":{)";
    for (std::size_t i = 0; out.size() < bytes - 2000; ++i) {
        const std::string n = std::to_string(i);
        if (i) {
            out += ',';
        }
        if (kind == StateKind::small_records) {
            // Every object out of order, an escape and a fraction in each: the dense worst case.
            out += R"("records/item-)" + n + R"(":[{"value":{"name":"Item )" + n + R"(","qty":)" +
                   n + R"(,"price":)" + std::to_string(i % 1000) +
                   R"(.25,"tags":["a","b"],"note":"caf\u00e9 \"q\""},"by":"writer-1","at":)" +
                   std::to_string(1'700'000'000'000ULL + i) + "}]";
            continue;
        }
        if (kind == StateKind::leaf_paths) {
            // One version per leaf of the business data, paths in the order they changed.
            static const char *const fields[] = {"number", "date",  "customer", "total",
                                                 "status", "notes", "currency", "paid"};
            const std::string path = "db/invoices/" + std::to_string(i / 8) + "/" + fields[i % 8];
            const std::string leaf = i % 8 == 3   ? js_number(static_cast<double>(i % 5000) + 0.5)
                                     : i % 8 == 7 ? "false"
                                                  : json_quoted("text of " + std::to_string(i));
            out += json_quoted(path) + R"(:[{"clock":{")" + std::string(43, 'w') + R"(":)" + n +
                   R"(},"node":)" + leaf + "}]";
            continue;
        }
        // An invoice as the planner keeps it: about 1 KB, fields in the order the page set them.
        out += R"("db/invoices/)" + n + R"(":[{"clock":{")" + std::string(43, 'w') + R"(":)" + n +
               R"(,")" + std::string(43, 'a') + R"(":3},"node":{"number":"INV-)" + n +
               R"(","date":"2026-11-)" + std::to_string(10 + i % 18) +
               R"(","customer":{"name":"Customer )" + n +
               R"( Ltd","email":"billing@example.com","address":"12 Harbour Road, Port Town"},)"
               R"("lines":[)";
        for (int line = 0; line < 4; ++line) {
            out += std::string(line ? "," : "") + R"({"description":"Consulting, line )" +
                   std::to_string(line) + R"(","qty":)" + std::to_string(line + 1) +
                   R"(,"price":120.5,"amount":)" + js_number(120.5 * (line + 1)) + "}";
        }
        out += R"(],"notes":")" + std::string(300, 'n') +
               R"(","total":1205,"status":"sent","currency":"EUR"}}])";
    }
    out += R"(},"clock":{"writer-1":12345},"devices":{}})";
    return out;
}

const std::string &state_40mb(StateKind kind = StateKind::small_records) {
    static const std::string states[] = {make_state(StateKind::small_records, 40'000'000),
                                         make_state(StateKind::invoices, 40'000'000),
                                         make_state(StateKind::leaf_paths, 40'000'000),
                                         make_state(StateKind::encrypted, 40'000'000)};
    return states[static_cast<int>(kind)];
}

void BM_DrivePull(benchmark::State &state) {
    World &w = world();
    for (auto _ : state) {
        auto result = drive_pull(w.app.folders, w.app.https, w.app.google, fake_drive_token);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(result->text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * file_bytes));
}
BENCHMARK(BM_DrivePull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The four downloads alone, through the program's HTTPS client (no checks, no parsing).
void BM_DriveDownloadsOnly(benchmark::State &state) {
    World &w = world();
    for (auto _ : state) {
        auto client = drive_http_client(w.app.https, w.app.google);
        for (const auto &id : w.ids) {
            auto bytes = drive_download_file(*client, fake_drive_token, id);
            if (!bytes) {
                state.SkipWithError(bytes.error().c_str());
                return;
            }
            benchmark::DoNotOptimize(bytes->data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * file_bytes));
}
BENCHMARK(BM_DriveDownloadsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// curl fetching the same four files over one connection, as one process.
void BM_CurlSameFourFiles(benchmark::State &state) {
    World &w = world();
    std::vector<std::string> args = {"curl",
                                     "-sS",
                                     "--fail",
                                     "--cacert",
                                     w.fake->ca_file,
                                     "-H",
                                     "Authorization: Bearer " + fake_drive_token};
    for (const auto &id : w.ids) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(w.fake->origin + "/drive/v3/files/" + id + "?alt=media");
    }
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start curl");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4 * file_bytes));
}
BENCHMARK(BM_CurlSameFourFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One drive_pull in a fresh copy of this program: its peak resident memory, and the part of
// it the pull added.
void BM_DrivePullPeakMemory(benchmark::State &state) {
    World &w = world();
    for (auto _ : state) {
        std::string dir = w.temp.path().string();
        char *argv[] = {const_cast<char *>("drive_bench"),
                        const_cast<char *>("--pull-once"),
                        dir.data(),
                        w.fake->origin.data(),
                        w.fake->ca_file.data(),
                        nullptr};
        int out[2];
        if (pipe(out) != 0) {
            std::abort();
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t pid = 0;
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char buffer[128] = {};
        const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        long before_kib = 0;
        long after_kib = 0;
        if (n <= 0 || std::sscanf(buffer, "%ld %ld", &before_kib, &after_kib) != 2 ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the pull in a fresh process failed");
            return;
        }
        state.counters["peak_MiB"] = static_cast<double>(after_kib) / 1024.0;
        state.counters["pull_added_MiB"] = static_cast<double>(after_kib - before_kib) / 1024.0;
        state.counters["limit_MiB"] = 3 * 128;
    }
}
BENCHMARK(BM_DrivePullPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the StateKind.
void BM_DrivePutReserialise(benchmark::State &state) {
    const std::string &body = state_40mb(static_cast<StateKind>(state.range(0)));
    for (auto _ : state) {
        auto content = sync_file_content(body, marker_id);
        if (!content) {
            state.SkipWithError(content.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(content->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DrivePutReserialise)
    ->ArgName("state")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// For scale: the strict check alone of the same state, and a copy of it into fresh memory.
void BM_DrivePutScanAlone(benchmark::State &state) {
    const std::string &body = state_40mb();
    JsonScanOptions options;
    options.representable = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(json_scan(body, options).has_value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DrivePutScanAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DrivePutCopyAlone(benchmark::State &state) {
    const std::string &body = state_40mb();
    for (auto _ : state) {
        std::string copy(body);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DrivePutCopyAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DriveUpload40MB(benchmark::State &state) {
    World &w = world();
    const std::string content = *sync_file_content(state_40mb(), marker_id);
    auto client = drive_http_client(w.app.https, w.app.google);
    for (auto _ : state) {
        auto file = drive_upload_file(*client, fake_drive_token, w.folder, "bench-upload.json",
                                      "application/json", content);
        if (!file) {
            state.SkipWithError(file.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_DriveUpload40MB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Last: its uploads add files of this writer to the folder.
void BM_DrivePut40MB(benchmark::State &state) {
    World &w = world();
    const std::string &body = state_40mb();
    for (auto _ : state) {
        auto result = drive_put(w.app.folders, w.app.https, w.app.google, fake_drive_token, body);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DrivePut40MB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident size of this process so far (KiB), counted from its start: unlike
// getrusage's, it does not carry over the spawning process's peak.
long peak_resident_kib() {
    FILE *status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib;
}

// --pull-once CONFIG_DIR ORIGIN CA: prints the resident peak before and after one pull (KiB).
int pull_once(char **argv) {
    quorvel::testing::FakeGoogle fake;
    fake.origin = argv[3];
    fake.ca_file = argv[4];
    AppHandle app = quorvel::testing::drive_app(fake, argv[2]);
    const long before = peak_resident_kib();
    auto result = drive_pull(app.folders, app.https, app.google, fake_drive_token);
    const long after = peak_resident_kib();
    std::printf("%ld %ld\n", before, after);
    return result && result->text.size() > 4 * file_bytes ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::string(argv[1]) == "--pull-once") {
        return pull_once(argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete made_world; // stops the fake Google and removes the folder
    return 0;
}

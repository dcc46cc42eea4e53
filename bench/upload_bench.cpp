// Publishing a tile folder to the local HTTPS object store (tests/fixtures/object_store_server.py,
// four server processes), as COS and as Qiniu, with no added latency and with 20 ms per request.
// Each run is the whole run_upload in a fresh child process against a fresh store; the line gives wall time, files/s, MB/s, the most and the
// mean requests in flight at the server, the TLS connections opened, and the child's peak RSS.
//
//   quorvelin_upload_bench [--files 5000] [--kb 20] [--latency 20]   (--help lists the options)
//
// Eight requests in flight for the whole run means 5000 files at 20 ms take 12.5 s.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_args.h"
#include "process_status.h"

#include "cloud/cloud_settings.h"
#include "cloud/output_upload.h"
#include "fixtures/python_server.h"
#include "fixtures/temp_folder.h"
#include "platform/credential_store.h"
#include "platform/https_client.h"

namespace {

using namespace quorvelin;
using bench::status_mib;

// A tile folder {z}/{x}_{y}.png under "tiles", with an "index.html"; bytes of no pattern so
// that nothing along the way could shrink them.
std::uint64_t make_folder(const std::filesystem::path& root, int files, int kb) {
    // Starts from an empty folder, so a rerun leaves no earlier tiles behind and the returned
    // total matches what is on disk.
    std::filesystem::remove_all(root);
    // The xorshift state must start nonzero: a zero state stays zero and every byte would come out
    // 0.
    std::uint32_t x = 2463534242u;
    // One buffer of kb × 1024 bytes, refilled for every file so that no two files share content.
    std::string bytes(static_cast<std::size_t>(kb) * 1024, '\0');
    std::uint64_t total = 0;
    // The last of `files` is index.html, so 5000 files give 4999 tiles; with files of 1 or less
    // only index.html is written.
    for (int i = 0; i < files - 1; ++i) {
        // A zoom level holds 2500 tiles: i from 0 to 2499 goes under 10, 2500 to 4998 under 11.
        const int z = 10 + i / 2500;
        // Within a level x is i % 2500 / 50 and y is i % 50; i = 2551 gives tiles/11/1_1.png.
        const std::filesystem::path file = root / "tiles" / std::to_string(z) /
                                           (std::to_string(i % 2500 / 50) + "_" + std::to_string(i % 50) + ".png");
        std::filesystem::create_directories(file.parent_path());
        // Three shift-xor steps per byte, keeping the low byte of the state; the state carries on
        // across files.
        for (auto& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xFF);
        }
        std::ofstream(file, std::ios::binary) << bytes;
        total += bytes.size();
    }
    std::ofstream(root / "index.html", std::ios::binary) << "<!doctype html><title>bench</title>";
    // 35 is the length of the index.html text written above, added to the tile bytes.
    return total + 35;
}

// One request to the store itself on its own port; any transport failure or status other than 200
// ends the whole bench with exit code 1, so a caller only ever sees a body.
std::string control(const test::PythonServer& server, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    HttpsClient client;
    HttpRequest r;
    r.method = method;
    r.url = "https://localhost:" + server.port_text() + path;
    r.body = body;
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    auto response = client.send(r);
    if (!response || response->status != 200) {
        std::fprintf(stderr, "control request %s failed: %s\n", path.c_str(),
                     response ? response->body.c_str() : response.error().c_str());
        std::exit(1);
    }
    return response->body;
}

// One printed line. `bytes` and `files` are the folder's totals; the floor run uses them only for
// its body size and PUT count.
struct Run {
    std::string provider;  // "cos", "qiniu", or "floor" for the transport alone
    int latency_ms;
    std::filesystem::path folder;
    std::uint64_t bytes;
    std::size_t files;
};

// Starts a store for this run, points the clients at it through the environment, then forks; the
// child uploads and prints, the parent only waits, and the server object ends with this call.
void measure(const std::filesystem::path& data, const Run& run) {
    const nlohmann::json config = {
        {"cos", {{"secretId", "AKID-bench"}, {"secretKey", "bench-secret"}, {"bucket", "b-125"}, {"region", "ap-test"}}},
        {"qiniu", {{"ak", "QAK-bench"}, {"sk", "bench-secret"}, {"bucket", "qb"}}},
        {"latencyMs", run.latency_ms},
        {"keepBodies", false}};
    // A fresh store for every run, in several processes so that the interpreter lock of one
    // does not set the pace.
    test::PythonServer server("object_store_server.py", {"--workers", "4", "--config", config.dump()});
    // Set before the fork so the child inherits them and its HTTPS clients trust the store's
    // certificate and send both providers' requests to it.
    setenv("QUORVELIN_CA_FILE", server.ca_file().c_str(), 1);
    setenv("QUORVELIN_COS_DOMAIN", ("localhost:" + server.port_text()).c_str(), 1);
    setenv("QUORVELIN_QINIU_UPLOAD_DOMAIN", ("localhost:" + server.port_text()).c_str(), 1);

    // Text still buffered here would be copied into the child and printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        MemoryCredentialStore credentials;
        CloudSettings settings = cloud_settings_default();
        settings.provider = run.provider == "cos" ? StorageProvider::cos : StorageProvider::qiniu;
        settings.cosSecretId = "AKID-bench";
        settings.cosSecretKey = "bench-secret";
        settings.cosBucket = "b-125";
        settings.cosRegion = "ap-test";
        settings.qiniuAccessKey = "QAK-bench";
        settings.qiniuSecretKey = "bench-secret";
        settings.qiniuBucket = "qb";
        // The settings go into `data` with the secrets in the in-memory store, the place
        // run_upload reads them back from.
        if (auto stored = store_cloud_settings(data, settings, &credentials); !stored) {
            std::fprintf(stderr, "settings: %s\n", stored.error().c_str());
            _exit(1);
        }
        if (run.provider == "floor") {
            // The transport alone: eight threads, each with its own client, PUT as many bodies
            // of the same size as fast as answers come (the store refuses them unsigned, after
            // its latency), with no file reading and no signing.
            const auto t0 = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            // Rounded up so no file is left out: with eight threads 5000 files give 625 each,
            // while 5001 give 626 each and 5008 PUTs, which is why the line prints per_thread ×
            // kUploadThreads.
            const std::size_t per_thread = (run.files + kUploadThreads - 1) / kUploadThreads;
            for (int k = 0; k < kUploadThreads; ++k) {
                threads.emplace_back([&, k] {
                    HttpsClient client;
                    HttpRequest r;
                    r.method = "PUT";
                    // The mean file size, rounded down, index.html included.
                    r.body.assign(run.bytes / run.files, 'x');
                    r.headers = {{"Content-Type", "image/png"}};
                    for (std::size_t i = 0; i < per_thread; ++i) {
                        // A distinct key per thread and index, so no PUT replaces another.
                        r.url = "https://b-125.cos.ap-test.localhost:" + server.port_text() + "/floor/" +
                                std::to_string(k) + "/" + std::to_string(i);
                        // Only a failed send ends the child, at once and with code 1, skipping the
                        // thread joins.
                        if (!client.send(r)) std::_Exit(1);
                    }
                });
            }
            for (auto& t : threads) t.join();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("floor  %3d ms latency  %5zu PUTs  wall %7.2f s  (plain requests of the same size, no files, "
                        "no signing)\n",
                        run.latency_ms, per_thread * kUploadThreads, seconds);
            std::fflush(stdout);
            // _exit leaves out the parent's exit handlers and destructors in the child; stdout is
            // flushed by hand just before.
            _exit(0);
        }
        UploadOutputRequest request;
        request.outputDir = run.folder.string();
        request.projectName = "bench";
        // Taken before the upload, so the line shows how far the peak rose above it.
        const double start_rss = status_mib("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        auto result = run_upload(data, request, &credentials, [](const UploadProgress&) {});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!result) {
            std::printf("%-6s %3d ms  failed: %s\n", run.provider.c_str(), run.latency_ms, result.error().c_str());
            _exit(1);
        }
        const double peak_rss = status_mib("VmHWM");  // before the counts are fetched
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // User plus system time of the whole child, all upload threads included.
        const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                           usage.ru_stime.tv_usec / 1e6;
        const auto state = nlohmann::json::parse(control(server, "GET", "/_control/stats"));
        // Files/s and CPU per file use the count run_upload reports, MB/s the folder's byte total.
        std::printf("%-6s %3d ms latency  %5llu files (%llu failed)  wall %7.2f s  %7.0f files/s  %6.1f MB/s  "
                    "in flight max %2d mean %5.2f  TLS connections %2d  peak RSS %6.1f MiB (start %5.1f)  "
                    "client CPU %.0f us/file\n",
                    run.provider.c_str(), run.latency_ms, static_cast<unsigned long long>(result->total),
                    static_cast<unsigned long long>(result->failed), seconds, result->total / seconds,
                    run.bytes / seconds / 1e6, state["maxInFlight"].get<int>(), state["meanInFlight"].get<double>(),
                    state["connections"].get<int>(), peak_rss, start_rss, cpu / result->total * 1e6);
        if (result->failed != 0) std::printf("       %s\n", result->message.c_str());
        std::fflush(stdout);
        _exit(0);
    }
    // The child's exit status is not looked at: a failed run shows only through the line it
    // printed.
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    long long files_option = 5000;
    long long kb_option = 20;
    long long latency_option = 20;
    quorvelin::bench::read_bench_options(argc, argv,
                                         "usage: quorvelin_upload_bench [--files N] [--kb N] [--latency MS]\n"
                                         "\n"
                                         "Publishes a generated tile folder to the local HTTPS object store, as COS\n"
                                         "and as Qiniu, without and with added latency per request.\n"
                                         "\n"
                                         "  --files N      files in the folder (default 5000)\n"
                                         "  --kb N         kilobytes per file (default 20)\n"
                                         "  --latency MS   added milliseconds per request in the slow runs (default 20)\n"
                                         "  --help         this text\n",
                                         {{"--files", &files_option, nullptr, 1}, {"--kb", &kb_option, nullptr, 1},
                                          {"--latency", &latency_option, nullptr, 0}});
    // Caps keep the casts to int in range and the generated folder bounded.
    const int files = static_cast<int>(std::min<long long>(files_option, 10'000'000));
    const int kb = static_cast<int>(std::min<long long>(kb_option, 1'000'000));
    const int latency = static_cast<int>(std::min<long long>(latency_option, 60'000));

    const test::TempFolder work_folder({.prefix = "quorvelin-upload-bench-"});
    const std::filesystem::path& work = work_folder.path();
    const std::uint64_t bytes = make_folder(work / "out", files, kb);
    // A fifth of the files, at least 2 so the small folder holds one tile besides index.html: 5000
    // files give 1000.
    const int small_files = std::max(2, files / 5);
    const std::uint64_t small_bytes = make_folder(work / "small", small_files, kb);

    // Before any HTTPS client is made, the control requests and every child's included.
    https_global_init();

    std::printf("%d files of %d KB (%.1f MB) to a local HTTPS object store; 8 upload threads\n", files, kb,
                bytes / 1e6);
    const std::filesystem::path data = work / "data";
    const auto n = static_cast<std::size_t>(files);
    const auto small_n = static_cast<std::size_t>(small_files);
    // Each provider first without added latency, then with it; the small COS run comes first so
    // its peak memory can be set beside the full one.
    const Run runs[] = {
        {"cos", 0, work / "small", small_bytes, small_n},  // memory does not grow with the file count
        {"cos", 0, work / "out", bytes, n},
        {"qiniu", 0, work / "out", bytes, n},
        {"floor", 0, work / "out", bytes, n},
        {"cos", latency, work / "out", bytes, n},
        {"qiniu", latency, work / "out", bytes, n},
        {"floor", latency, work / "out", bytes, n},
    };
    // Every run gets its own store and child process, so no run's memory or connections carry into
    // the next.
    for (const auto& run : runs) measure(data, run);
    // With 5000 files at 20 ms this gives 5000 × 20 / 1000 / 8 = 12.5 s.
    std::printf("with %d ms per request, eight requests in flight take %.2f s for %d files\n", latency,
                files * latency / 1000.0 / 8, files);
    return 0;
}

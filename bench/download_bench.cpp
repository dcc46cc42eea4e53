// The installer download of a large file from a local HTTPS server (the tests' scripted server,
// a Python process): throughput, peak resident memory and the number of progress events.
//
//   quorvelin_download_bench [--mib 1024] [--dir /tmp]
//
// The file goes to a temporary HOME/Downloads under --dir and is removed afterwards. The server
// is written in Python, so the figure is a lower bound on what the download itself can take.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_args.h"
#include "process_status.h"
#include "fixtures/scripted_server.h"
#include "fixtures/temp_folder.h"
#include "platform/https_client.h"
#include "update/installer_download.h"

using quorvelin::bench::status_mib;

int main(int argc, char** argv) {
    // The option table below requires at least 1 MiB.
    long long mib = 1024;
    std::string dir_text = std::filesystem::temp_directory_path().string();
    quorvelin::bench::read_bench_options(argc, argv,
                                         "usage: quorvelin_download_bench [--mib N] [--dir PATH]\n"
                                         "\n"
                                         "Downloads an installer of N MiB from a local HTTPS server into a fresh home\n"
                                         "folder under PATH: throughput, peak RSS, progress events.\n"
                                         "\n"
                                         "  --mib N      size of the installer (default 1024)\n"
                                         "  --dir PATH   where the home folder is made (default the temporary folder)\n"
                                         "  --help       this text\n",
                                         {{"--mib", &mib, nullptr, 1}, {"--dir", nullptr, &dir_text}});
    const std::filesystem::path dir = dir_text;
    // Shifting by 20 turns MiB into bytes: 1024 MiB gives 1073741824 bytes.
    const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;

    quorvelin::https_global_init();
    quorvelin::test::ScriptedServer server;
    // The server answers this one path with status 200 and a body of exactly size bytes, the
    // figure the file on disk is compared with.
    server.script({{"/dl/installer.deb", quorvelin::Json{{"status", 200}, {"body_size", size}}}});
    // Set with overwrite before the download starts: the server's CA file and the update site
    // domain with the server's port.
    setenv("QUORVELIN_CA_FILE", server.ca_file().c_str(), 1);
    setenv("QUORVELIN_UPDATE_SITE_DOMAIN", ("pemtra.localhost:" + std::to_string(server.port())).c_str(), 1);
    // HOME points at a fresh folder under dir, so the downloaded file lands inside it and goes
    // when home is destroyed at the end of main.
    const quorvelin::test::TempFolder home({.prefix = "quorvelin-bench-home-", .parent = dir});
    setenv("HOME", home.path().c_str(), 1);

    std::uint64_t events = 0;
    std::uint64_t last_received = 0;
    // VmRSS before the download, printed beside the VmHWM peak afterwards.
    const double rss_before = status_mib("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    auto result = quorvelin::download_installer(
        [&](std::uint64_t received, std::uint64_t) {
            ++events;
            last_received = received;
        },
        server.url("pemtra.localhost", "/dl/installer.deb"), "1.0.0");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    int rc = 0;
    if (!result) {
        std::printf("download failed: %s\n", result.error().c_str());
        rc = 1;
    } else {
        std::error_code ec;
        // With an error code, file_size returns the largest unsigned value on failure, which never
        // equals size, so that case prints WRONG SIZE and sets rc to 1.
        const auto on_disk = std::filesystem::file_size(result->path, ec);
        std::printf("downloaded %llu MiB in %.2f s: %.1f MiB/s\n", static_cast<unsigned long long>(mib), seconds,
                    static_cast<double>(mib) / seconds);
        std::printf("file %llu bytes (%s), reply bytes %llu, last event %llu\n",
                    static_cast<unsigned long long>(on_disk), on_disk == size ? "complete" : "WRONG SIZE",
                    static_cast<unsigned long long>(result->bytes), static_cast<unsigned long long>(last_received));
        std::printf("progress events %llu\n", static_cast<unsigned long long>(events));
        // VmHWM is the process's peak resident set over its whole life, download included.
        std::printf("peak RSS %.1f MiB (before the download %.1f MiB)\n", status_mib("VmHWM"), rss_before);
        if (on_disk != size) rc = 1;
    }
    return rc;
}

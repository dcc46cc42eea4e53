// Reading and adding to a large cut history: how long `list_cut_history` and `add_cut_history`
// hold the caller and how much memory they take, for a history file of a given size and shape.
//
//   strings   each entry's project holds one long text (a picture in a data address, say)
//   numbers   each project is a list of small numbers, written pretty as the core writes
//   objects   each project is a list of empty objects, written pretty as the core writes
//   compact   each project is a list of empty objects, written on one line: the most values
//             per byte a file can hold (not the core's own layout)
//
// The file is written piece by piece, so the generator takes no memory of its own. The peak
// resident memory (VmHWM) is reset before each command and read after it.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "app/cut_history.h"
#include "app/dispatcher.h"
#include "bench_args.h"
#include "common/json_write.h"
#include "fixtures/command_wait.h"
#include "fixtures/temp_folder.h"
#include "process_status.h"

namespace {

using namespace quorvelin;

constexpr const char* kUsage =
    "quorvelin_history_bench [--shape strings|numbers|objects|compact] [--mb N] [--entries N]\n"
    "  Writes a cut_history.json of about N MB (default 60) in N entries (default 6) of the\n"
    "  shape, then times list_cut_history and add_cut_history on it and prints each one's peak\n"
    "  resident memory.\n";

// Streams the payload of one project (`bytes` long, about) to `out`.
void write_project(std::FILE* out, const std::string& shape, std::size_t bytes) {
    if (shape == "strings") {
        std::fputs("\"data:image/png;base64,", out);
        const std::string chunk(4096, 'A');
        for (std::size_t n = 0; n < bytes; n += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), out);
        std::fputs("\"", out);
        return;
    }
    const bool pretty = shape != "compact";
    const std::string element = shape == "numbers" ? "0" : "{}";
    const std::string separator = pretty ? ",\n      " : ",";
    std::fputs(pretty ? "[\n      " : "[", out);
    std::string chunk;
    for (int i = 0; i < 1024; ++i) chunk += (i > 0 ? separator : "") + element;
    for (std::size_t n = 0; n < bytes; n += chunk.size()) {
        if (n > 0) std::fputs(separator.c_str(), out);
        std::fwrite(chunk.data(), 1, chunk.size(), out);
    }
    std::fputs(pretty ? "\n    ]" : "]", out);
}

// Writes the history: `entries` entries whose projects share `total` bytes.
void write_history(const std::filesystem::path& file, const std::string& shape, std::size_t total, int entries) {
    std::vector<CutHistoryItem> items(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        CutHistoryItem& item = items[static_cast<std::size_t>(i)];
        item.id = "entry-" + std::to_string(i);
        item.createdAt = "2026-06-15 18:20:05";
        item.title = "西湖景区手绘图";
        item.outputDir = "/home/user/maps/out-" + std::to_string(i);
        item.project = "@@PROJECT@@";
    }
    const OrderedJson skeleton = cut_history_json(items);
    const std::string layout = shape == "compact" ? write_json(skeleton) : write_json_pretty(skeleton);
    const std::string marker = "\"@@PROJECT@@\"";
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::size_t at = 0;
    for (std::size_t found; (found = layout.find(marker, at)) != std::string::npos; at = found + marker.size()) {
        std::fwrite(layout.data() + at, 1, found - at, out);
        write_project(out, shape, total / static_cast<std::size_t>(entries));
    }
    std::fputs(layout.c_str() + at, out);
    std::fclose(out);
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void run(const char* name, const std::string& args, CommandEnv& env) {
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    std::optional<CommandReply> handled = test::wait_for_command(name, Json::parse(args), env);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const CommandReply reply = handled ? std::move(*handled) : CommandReply{false, "no such command"};
    std::printf("%-18s %6.2f s  peak %7.0f MiB  %s, reply %zu bytes\n", name, seconds, bench::status_mib("VmHWM"),
                reply.ok ? "ok" : "failed", reply.body.size());
    if (!reply.ok) std::printf("  %s\n", reply.body.substr(0, 200).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string shape = "numbers";
    long long mb = 60;
    long long entries = 6;
    bench::read_bench_options(argc, argv, kUsage,
                              {{"--shape", nullptr, &shape}, {"--mb", &mb, nullptr, 1}, {"--entries", &entries, nullptr, 1}});
    if (shape != "strings" && shape != "numbers" && shape != "objects" && shape != "compact") {
        std::fprintf(stderr, "unknown shape %s\n%s", shape.c_str(), kUsage);
        return 2;
    }
    test::TempFolder temp;
    const std::filesystem::path folder = temp.path();
    const std::filesystem::path file = folder / kCutHistoryFileName;
    write_history(file, shape, static_cast<std::size_t>(mb) * 1000 * 1000, static_cast<int>(entries));
    std::printf("shape %s: %.1f MB in %lld entries\n", shape.c_str(),
                static_cast<double>(std::filesystem::file_size(file)) / 1e6, entries);

    CommandEnv env;
    env.app_data_dir = [folder]() -> Result<std::filesystem::path> { return folder; };
    run("list_cut_history", "{}", env);
    run("add_cut_history",
        R"({"item":{"id":"","createdAt":"","title":"t","imagePath":"/i.png","outputDir":"/new","project":null}})", env);
    std::printf("after: %.1f MB\n", static_cast<double>(std::filesystem::file_size(file)) / 1e6);
    return 0;
}

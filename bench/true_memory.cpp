#include "true_memory.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace quorvelin_bench {

namespace {

// RssAnon + RssFile in bytes; RssShmem is left out, the memory files are counted whole below.
double process_bytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0, total = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "RssAnon: %llu kB", &kb) == 1 || std::sscanf(line, "RssFile: %llu kB", &kb) == 1) {
            total += kb;
        }
    }
    std::fclose(f);
    return static_cast<double>(total) * 1024.0;
}

// The allocated bytes of every file in memory among the open descriptors: a memfd, or a file
// in a temporary folder that is memory (tmpfs, ramfs); each file once.
double memory_file_bytes() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    double total = 0;
    std::set<std::pair<dev_t, ino_t>> seen;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        struct statfs fs {};
        struct stat info {};
        if (::statfs(link.c_str(), &fs) != 0 || ::stat(link.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) continue;
        if (seen.emplace(info.st_dev, info.st_ino).second) total += static_cast<double>(info.st_blocks) * 512.0;
    }
    ::closedir(dir);
    return total;
}

}  // namespace

TrueMemory sample_true_memory() {
    TrueMemory m;
    m.process_mb = process_bytes() / 1e6;
    m.memory_file_mb = memory_file_bytes() / 1e6;
    return m;
}

TruePeakSampler::TruePeakSampler() {
    thread_ = std::thread([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
            take(sample_true_memory());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

void TruePeakSampler::take(const TrueMemory& now) {
    if (now.total() > peak_.total()) peak_ = now;
    if (now.process_mb > process_peak_mb_) process_peak_mb_ = now.process_mb;
}

TruePeakSampler::~TruePeakSampler() { stop(); }

TrueMemory TruePeakSampler::stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    take(sample_true_memory());
    return peak_;
}

}  // namespace quorvelin_bench

#include "true_memory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The allocated bytes of every memfd among the open descriptors.
double memory_file_bytes() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    double total = 0;
    char target[256];
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strncmp(target, "/memfd:", 7) != 0) continue;
        struct stat info {};
        if (::stat(link.c_str(), &info) == 0) total += static_cast<double>(info.st_blocks) * 512.0;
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
            const TrueMemory now = sample_true_memory();
            if (now.total() > peak_.total()) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

TruePeakSampler::~TruePeakSampler() { stop(); }

TrueMemory TruePeakSampler::stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
    const TrueMemory last = sample_true_memory();
    if (last.total() > peak_.total()) peak_ = last;
    return peak_;
}

}  // namespace quorvelin_bench

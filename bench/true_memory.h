#pragma once
// What a process really holds in memory, sampled from inside it: its own pages (anonymous and
// file-backed, as /proc/self/status counts them) plus every page allocated in a file in memory
// it has open, mapped or not: an anonymous memory file (memfd), or a temporary file in a folder
// that is memory (tmpfs). The resident set alone misses the latter: pages written into such a
// file with pwrite are never part of it.

#include <atomic>
#include <thread>

namespace quorvelin_bench {

// RssAnon + RssFile of /proc/self/status plus the allocated bytes of every open file in memory,
// in MB (10^6 bytes); the pages of such files mapped into the process are counted once.
struct TrueMemory {
    double process_mb = 0;
    double memory_file_mb = 0;
    double total() const { return process_mb + memory_file_mb; }
};
TrueMemory sample_true_memory();

// Samples every few milliseconds on a thread of its own until stopped; the largest total seen.
class TruePeakSampler {
public:
    TruePeakSampler();
    ~TruePeakSampler();
    TruePeakSampler(const TruePeakSampler&) = delete;
    TruePeakSampler& operator=(const TruePeakSampler&) = delete;
    // Stops sampling (once) and returns the sample of the largest total.
    TrueMemory stop();
    // The largest process part seen (after stop()): the files in memory shrink as a cut gives
    // their rows back while its own memory grows, so the two peaks come at different times.
    double process_peak_mb() const { return process_peak_mb_; }

private:
    void take(const TrueMemory& now);

    std::atomic<bool> stop_{false};
    TrueMemory peak_;
    double process_peak_mb_ = 0;
    std::thread thread_;
};

}  // namespace quorvelin_bench

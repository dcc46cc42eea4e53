#pragma once
// The figures of this process in /proc/self/status, for the benchmarks' memory lines.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace quorvelin::bench {

// A line of /proc/self/status in MiB ("VmHWM", "VmRSS", "RssAnon", "RssFile", ...); -1 when
// there is no such line.
inline double status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0 && line[std::strlen(key)] == ':') {
            return std::atof(line.c_str() + std::strlen(key) + 1) / 1024.0;
        }
    }
    return -1;
}

}  // namespace quorvelin::bench

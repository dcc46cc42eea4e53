#pragma once
// Command-line options of the smaller benchmarks: "--name value" pairs, each a whole number
// or a path; --help prints the usage; anything else is refused, so that a mistyped option
// never silently runs the whole benchmark with its defaults.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace quorvelin::bench {

struct BenchOption {
    const char* name;            // "--files"
    long long* number = nullptr;  // set for a whole number of at least `min`
    std::string* text = nullptr;  // set for a path
    long long min = 0;
};

// Reads the options, or exits: 0 after printing `usage` for --help, 2 with a message for an
// unknown option, a missing value or a number out of range.
inline void read_bench_options(int argc, char** argv, const char* usage, std::initializer_list<BenchOption> options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        const BenchOption* found = nullptr;
        for (const BenchOption& o : options) {
            if (std::strcmp(argv[i], o.name) == 0) found = &o;
        }
        if (found == nullptr || i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s %s (--help lists the options)\n", argv[0],
                         found == nullptr ? "unknown option" : "no value for", argv[i]);
            std::exit(2);
        }
        const char* value = argv[++i];
        if (found->text != nullptr) {
            *found->text = value;
            continue;
        }
        char* end = nullptr;
        const long long v = std::strtoll(value, &end, 10);
        if (*value == '\0' || *end != '\0' || v < found->min) {
            std::fprintf(stderr, "%s: %s wants a whole number of at least %lld, not '%s'\n", argv[0], found->name,
                         found->min, value);
            std::exit(2);
        }
        *found->number = v;
    }
}

}  // namespace quorvelin::bench

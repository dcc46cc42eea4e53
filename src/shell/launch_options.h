#pragma once
// The executable's command line.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace quorvelin {

struct LaunchOptions {
    bool serve = false;                 // --serve: the loopback browser mode
    std::optional<std::uint16_t> port;  // --port N (browser mode; 0 or absent: any free port)
    bool automation = false;            // --automation: the window may be driven by WebDriver
    bool help = false;                  // --help
};

Result<LaunchOptions> parse_launch_options(int argc, const char* const* argv);

std::string usage_text();

}  // namespace quorvelin

#pragma once
// The executable's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvelin {

struct LaunchOptions {
    bool serve = false;                 // --serve: the loopback browser mode
    std::optional<std::uint16_t> port;  // --port N (browser mode; 0: any free port)
    bool automation = false;            // --automation: the window may be driven by WebDriver
    bool help = false;                  // --help
};

// The browser mode's port when none is given: a fixed one, so that the page keeps its origin
// (and with it the settings in its web storage) from one launch to the next.
inline constexpr std::uint16_t kDefaultBrowserPort = 41420;

Result<LaunchOptions> parse_launch_options(int argc, const char* const* argv);

// The ports the browser mode tries, in order: the given one alone, else the default port and
// then any free port (0), taken only when the default port cannot be had.
std::vector<std::uint16_t> browser_ports(const LaunchOptions& options);

std::string usage_text();

}  // namespace quorvelin

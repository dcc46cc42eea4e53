/*
 * Turns the command line into LaunchOptions, derives the ports the browser mode tries and builds
 * the help text. Arguments are read in one pass; each unknown option, bad port or missing value
 * ends it with an error text. The checks between options run only once every argument has been
 * seen, so their order on the command line does not matter.
 */
#include "shell/launch_options.h"

#include <charconv>
#include <string_view>

namespace quorvelin {

namespace {

// The whole text must be digits for a value of at most 65535: "8080x" fails the end check, "70000"
// the range, and "" is refused outright.
Result<std::uint16_t> read_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return make_error("not a port number: " + std::string(text));
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<LaunchOptions> parse_launch_options(int argc, const char* const* argv) {
    LaunchOptions out;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--serve") {
            out.serve = true;
        } else if (arg == "--automation") {
            out.automation = true;
        } else if (arg == "--help" || arg == "-h") {
            out.help = true;
        } else if (arg == "--port" || arg.starts_with("--port=")) {
            std::string_view value;
            if (arg == "--port") {
                // A trailing "--port" is an error; otherwise the next argument is taken as the
                // value even when it looks like an option, and read_port then refuses it.
                if (i + 1 >= argc) return make_error("--port needs a number");
                value = argv[++i];
            } else {
                // 7 is the length of "--port=", so "--port=0" gives "0"; "--port=" gives an empty
                // value, which read_port refuses.
                value = arg.substr(7);
            }
            auto port = read_port(value);
            if (!port) return std::move(port).take_error();
            // A repeated --port is not refused: the last one wins.
            out.port = *port;
        } else {
            return make_error("unknown option: " + std::string(arg));
        }
    }
    // Run after the loop, so "--port 1 --serve" passes as well as "--serve --port 1".
    if (out.port && !out.serve) return make_error("--port is used only with --serve");
    if (out.automation && out.serve) return make_error("--automation is used only with the window");
    return out;
}

std::vector<std::uint16_t> browser_ports(const LaunchOptions& options) {
    // A given port is tried alone, 0 included, with no fallback.
    if (options.port) return {*options.port};
    return {kDefaultBrowserPort, 0};
}

std::string usage_text() {
    return std::string("Usage: quorvelin [--serve [--port N] | --automation]\n") +
           "\n"
           "Opens the application window. Without a display (neither DISPLAY nor WAYLAND_DISPLAY,\n"
           "or the display cannot be opened) it starts the browser mode instead.\n"
           "\n"
           "  --serve     serve the interface to a web browser on 127.0.0.1 only; the first line\n"
           "              printed is the address to open (it carries this launch's access token)\n"
           "  --port N    the port of --serve (0: any free port); without it the browser mode\n"
           "              takes port " + std::to_string(kDefaultBrowserPort) + ", or any free port when that one is taken, so\n"
           "              that the page keeps its settings from one launch to the next\n"
           "  --automation\n"
           "              let a WebDriver session (WebKitWebDriver, as the window tests use)\n"
           "              drive the window; started that way by the driver, never needed otherwise\n"
           "  --help      show this text\n";
}

}  // namespace quorvelin

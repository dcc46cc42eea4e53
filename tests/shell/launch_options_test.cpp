// The executable's command line.

#include "shell/launch_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin {
namespace {

// The program name is put first as argv[0], as on a real command line, so the parser sees only the
// options after it.
Result<LaunchOptions> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quorvelin");
    return parse_launch_options(static_cast<int>(args.size()), args.data());
}

TEST(LaunchOptions, Forms) {
    auto window = parse({});
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->serve);

    // A port may follow --port as a separate word or after "=". Options may come in either order,
    // and 0 is a valid port.
    auto serve = parse({"--serve", "--port", "8123"});
    ASSERT_TRUE(serve);
    EXPECT_TRUE(serve->serve);
    EXPECT_EQ(serve->port, 8123);
    EXPECT_EQ(parse({"--port=0", "--serve"})->port, 0);
    EXPECT_TRUE(parse({"--help"})->help);

    // These are refused: --port without a value, a port above 65535, a negative port, a number
    // with trailing characters, --port without --serve, an unknown option, and a bare word.
    for (auto bad : std::vector<std::vector<const char*>>{
             {"--serve", "--port"}, {"--serve", "--port", "65536"}, {"--serve", "--port", "-1"},
             {"--serve", "--port", "80x"}, {"--port", "80"}, {"--display=:0"}, {"serve"}}) {
        EXPECT_FALSE(parse(bad)) << bad.back();
    }
}

TEST(LaunchOptions, BrowserPorts) {
    // Without --port: the fixed default first, any free port only after it.
    EXPECT_EQ(browser_ports(*parse({"--serve"})), (std::vector<std::uint16_t>{kDefaultBrowserPort, 0}));
    EXPECT_EQ(browser_ports(*parse({})), (std::vector<std::uint16_t>{kDefaultBrowserPort, 0}));
    // A given port is the only one tried, 0 included.
    EXPECT_EQ(browser_ports(*parse({"--serve", "--port", "8123"})), (std::vector<std::uint16_t>{8123}));
    EXPECT_EQ(browser_ports(*parse({"--serve", "--port=0"})), (std::vector<std::uint16_t>{0}));
    EXPECT_NE(usage_text().find("41420"), std::string::npos);
}

}  // namespace
}  // namespace quorvelin

// The installer download against a local HTTPS server standing in for the maker's site, into a
// temporary home folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/dispatcher.h"
#include "fixtures/command_call.h"
#include "fixtures/scripted_server.h"
#include "fixtures/temp_folder.h"
#include "update/installer_download.h"

namespace quorvelin {
namespace {

namespace fs = std::filesystem;
using test::ScriptedServer;
using Event = std::pair<std::uint64_t, std::uint64_t>;

// Records each progress callback as a (received, total) pair; the mutex lets the callback run on
// another thread than the one reading the list.
class Events {
public:
    DownloadProgressFn fn() {
        return [this](std::uint64_t received, std::uint64_t total) {
            std::lock_guard lock(mutex_);
            list_.emplace_back(received, total);
        };
    }
    // Returns a copy taken under the lock, so the caller can look at it while more events arrive.
    std::vector<Event> list() {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::vector<Event> list_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Yields an empty string when the file cannot be opened.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// True when the file holds exactly the first `size` scripted pattern bytes.
::testing::AssertionResult holds_pattern(const fs::path& p, std::uint64_t size) {
    const std::string bytes = read_file(p);
    if (bytes.size() != size) return ::testing::AssertionFailure() << p << " has " << bytes.size() << " bytes";
    for (std::uint64_t i = 0; i < size; ++i) {
        // Body byte i from the server is test::pattern_byte(i), so a dropped, repeated or shifted
        // piece shows up as the first differing offset.
        if (static_cast<unsigned char>(bytes[i]) != test::pattern_byte(i)) {
            return ::testing::AssertionFailure() << p << " differs at byte " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

// Lists the names directly in dir; the error_code overload makes a missing folder give an empty
// set instead of throwing.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// A scripted status 200 reply carrying size pattern bytes.
Json body(std::uint64_t size) { return Json{{"status", 200}, {"body_size", size}}; }
// A scripted 302 reply whose only extra header is Location.
Json redirect_to(const std::string& location) {
    return Json{{"status", 302}, {"headers", Json::array({Json::array({"Location", location})})}};
}

class InstallerDownload : public ::testing::Test {
protected:
    // One HTTPS server serves every test in the suite; its CA file, its host and port as the
    // update domain, and the .deb installer extension are set in the environment before any test
    // runs.
    static void SetUpTestSuite() {
        server_ = new ScriptedServer();
        setenv("QUORVELIN_CA_FILE", server_->ca_file().c_str(), 1);
        setenv("QUORVELIN_UPDATE_SITE_DOMAIN", ("pemtra.localhost:" + std::to_string(server_->port())).c_str(), 1);
        setenv("QUORVELIN_INSTALLER_EXTENSION", ".deb", 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Each test gets a fresh temporary home, so Downloads starts absent and names from earlier
    // tests cannot collide.
    void SetUp() override {
        setenv("HOME", home_.c_str(), 1);
        downloads_ = home_ / "Downloads";
    }
    // An HTTPS URL on the allowed host with the server's port.
    std::string site(const std::string& path) const { return server_->url("pemtra.localhost", path); }

    static ScriptedServer* server_;
    test::TempFolder home_folder_{{.prefix = "quorvelin-home-"}};
    const fs::path home_ = home_folder_.path();
    fs::path downloads_;
};
ScriptedServer* InstallerDownload::server_ = nullptr;

TEST_F(InstallerDownload, AddressRefusedBeforeAnything) {
    // The route map is empty, so any request that reached the server would show up in requests().
    server_->script({}, body(10));
    const std::string port = std::to_string(server_->port());
    // Refused are plain http, another host, an upper-case host, a port followed by more host text,
    // a URL with no path, another scheme and an empty string; each gives the same message, no
    // progress event, no request and no Downloads folder.
    for (const std::string& url : {
             "http://pemtra.localhost:" + port + "/a.deb",
             "https://other.localhost:" + port + "/a.deb",
             "https://PEMTRA.LOCALHOST:" + port + "/a.deb",
             "https://pemtra.localhost:" + port + ".other.localhost/a.deb",
             "https://pemtra.localhost:" + port,
             "ftp://pemtra.localhost:" + port + "/a.deb",
             std::string(""),
         }) {
        Events events;
        auto r = download_installer(events.fn(), url, "1.0.0");
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error(), "更新地址无效，仅支持官网下载") << url;
        EXPECT_TRUE(events.list().empty());
    }
    EXPECT_FALSE(fs::exists(downloads_));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(InstallerDownload, KnownSizeEventsAndFile) {
    constexpr std::uint64_t kSize = 10'000'000;
    server_->script({{"/dl/app_1.2.0.deb", body(kSize)}});
    Events events;
    // Surrounding spaces and the newline are trimmed, and the query goes to the server unchanged.
    // The file name comes from the last path segment before the query, not from the slash inside
    // it. The version argument plays no part when the URL names a file.
    auto r = download_installer(events.fn(), "  " + site("/dl/app_1.2.0.deb?sig=a/b.c") + "\n", "9.9.9");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->path, (downloads_ / "app_1.2.0.deb").string());
    EXPECT_EQ(r->bytes, kSize);
    EXPECT_TRUE(holds_pattern(downloads_ / "app_1.2.0.deb", kSize));
    EXPECT_EQ(names_in(downloads_), std::set<std::string>{"app_1.2.0.deb"});

    const auto list = events.list();
    ASSERT_GE(list.size(), 3u);
    // The first event is 0 of the known size, and the full size is reported twice as the last two
    // events.
    EXPECT_EQ(list.front(), (Event{0, kSize}));
    EXPECT_EQ(list[list.size() - 1], (Event{kSize, kSize}));
    EXPECT_EQ(list[list.size() - 2], (Event{kSize, kSize}));
    // Events between the first and the final pair are at least 100,000 bytes apart, except
    // possibly the one just before the final pair; 10,000,000 / 100,000 bounds their number, which
    // gives the 102 limit below.
    for (std::size_t i = 1; i + 1 < list.size(); ++i) {
        EXPECT_EQ(list[i].second, kSize);
        if (i + 2 < list.size()) {
            EXPECT_GE(list[i].first - list[i - 1].first, 100'000u) << i;
        }
        // No event is late by more than one piece of at most 64 KiB.
        EXPECT_LT(list[i].first - list[i - 1].first, 100'000u + 65'536u) << i;
    }
    EXPECT_LE(list.size(), 102u);

    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/dl/app_1.2.0.deb?sig=a/b.c");
    EXPECT_EQ(ScriptedServer::header(requests[0], "User-Agent"), "quorvelin-update-download");
    EXPECT_EQ(ScriptedServer::header(requests[0], "Accept"), "");  // no header of libcurl's own
    EXPECT_EQ(requests[0]["headers"].size(), 2u) << requests[0]["headers"].dump();  // Host and User-Agent
}

TEST_F(InstallerDownload, HeadThenNothingKeepsThePart) {
    // The head states 1000 bytes; no body byte follows before the server closes.
    for (const double stall : {0.0, 0.5}) {
        // The head states 1000 bytes; both a head_only value of 0 and one of 0.5 must end in the
        // same read failure.
        server_->script({{"/a.deb", Json{{"status", 200}, {"body_size", 1000}, {"head_only", stall}}}});
        Events events;
        auto r = download_installer(events.fn(), site("/a.deb"), "1");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("读取下载数据失败：")) << r.error();
        // The failed download keeps an empty .part file and reports only the opening 0-of-1000
        // event.
        EXPECT_EQ(names_in(downloads_), std::set<std::string>{"a.deb.part"});
        EXPECT_EQ(fs::file_size(downloads_ / "a.deb.part"), 0u);
        EXPECT_EQ(events.list(), (std::vector<Event>{{0, 1000}}));
    }
}

TEST_F(InstallerDownload, AFileSwappedInAtThePartNameIsNeverReported) {
    // While the download runs (at its first progress report, when its ".part" file exists),
    // the ".part" name is taken over: the file the download writes is moved away, and a
    // script or a link is put in its place.
    const fs::path victim = home_ / "victim.txt";
    struct Case {
        std::string what;
        std::function<void(const fs::path& part)> plant;
        std::function<void(const fs::path& part)> check;
    };
    const Case cases[] = {
        {"a script",
         [](const fs::path& part) { write_file(part, "#!/bin/sh\necho planted\n"); },
         [](const fs::path& part) { EXPECT_EQ(read_file(part), "#!/bin/sh\necho planted\n"); }},
        {"a link",
         [&](const fs::path& part) {
             write_file(victim, "precious");
             fs::create_symlink(victim, part);
         },
         [&](const fs::path& part) {
             EXPECT_TRUE(fs::is_symlink(part));
             EXPECT_EQ(read_file(victim), "precious");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(downloads_);
        fs::remove(victim);
        server_->script({{"/inst.deb", body(300'000)}});
        const fs::path part = downloads_ / "inst.deb.part";
        bool swapped = false;
        auto r = download_installer(
            [&](std::uint64_t, std::uint64_t) {
                // The swap happens once, at the first progress call, when the .part file exists
                // and is being written.
                if (swapped) return;
                swapped = true;
                // The file the download is writing is renamed away, and a new file or link takes
                // the .part name before the body finishes.
                fs::rename(part, home_ / "moved-away");
                c.plant(part);
            },
            site("/inst.deb"), "1");
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(r.ok()) << r->path;
        // The download notices that the file at the .part name is not the one it wrote and refuses
        // to finish; the planted item stays, and the moved file holds all 300,000 written bytes.
        EXPECT_EQ(r.error(), "完成下载失败：下载中的文件 inst.deb.part 已被替换，未使用");
        EXPECT_EQ(names_in(downloads_), std::set<std::string>{"inst.deb.part"});
        c.check(part);
        EXPECT_TRUE(holds_pattern(home_ / "moved-away", 300'000));  // what the download wrote
        fs::remove(home_ / "moved-away");
    }
}

TEST_F(InstallerDownload, ChunkedBodyWithoutSize) {
    constexpr std::uint64_t kSize = 1'000'000;
    // Chunked transfer sends no length, so total is reported as 0 until the final event.
    server_->script({{"/latest", Json{{"status", 200}, {"body_size", kSize}, {"chunked", true}}}});
    Events events;
    auto r = download_installer(events.fn(), site("/latest"), "v2.0.1");
    ASSERT_TRUE(r.ok()) << r.error();
    // The path /latest has no file name, so the name is a fixed prefix, an underscore, the version
    // with its leading v dropped, and .deb.
    const fs::path expected = downloads_ / "Corvenna手绘地图瓦片切图工具_2.0.1.deb";
    EXPECT_EQ(r->path, expected.string());
    EXPECT_TRUE(holds_pattern(expected, kSize));
    const auto list = events.list();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.front(), (Event{0, 0}));
    EXPECT_EQ(list.back(), (Event{kSize, kSize}));
    for (std::size_t i = 1; i + 1 < list.size(); ++i) {
        EXPECT_EQ(list[i].second, 0u);
        EXPECT_GE(list[i].first - list[i - 1].first, 262'144u);
    }
    EXPECT_EQ(list.size(), 5u);  // 0, three steps of 256 KiB or more, the end
}

TEST_F(InstallerDownload, NotFoundLeavesNoFile) {
    server_->script({{"/a.deb", Json{{"status", 404}, {"body", "gone"}}}});
    // A null progress callback is accepted.
    auto r = download_installer(nullptr, site("/a.deb"), "1");
    ASSERT_FALSE(r.ok());
    // A non-2xx status fails with its code and reason, and no .part file is kept.
    EXPECT_EQ(r.error(), "下载失败 HTTP 404 Not Found");
    EXPECT_TRUE(names_in(downloads_).empty());
}

TEST_F(InstallerDownload, DownloadsFolderThatCannotBeMade) {
    // HOME points at a regular file, so creating HOME/Downloads fails with ENOTDIR. Because no
    // request is recorded, the folder must be made before connecting.
    write_file(home_ / "file", "x");
    setenv("HOME", (home_ / "file").c_str(), 1);
    server_->script({{"/a.deb", body(10)}});
    auto r = download_installer(nullptr, site("/a.deb"), "1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "创建下载目录失败：" + std::error_code(ENOTDIR, std::system_category()).message());
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(InstallerDownload, EarlyCloseKeepsPartThenRetrySucceeds) {
    constexpr std::uint64_t kSize = 1'000'000;
    // The first request gets at most 300,000 bytes before the close; the second gets the full
    // body.
    server_->script({{"/a.deb", Json::array({Json{{"status", 200}, {"body_size", kSize}, {"close_after", 300'000}},
                                             body(kSize)})}});
    auto first = download_installer(nullptr, site("/a.deb"), "1");
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().starts_with("读取下载数据失败：")) << first.error();
    EXPECT_EQ(names_in(downloads_), std::set<std::string>{"a.deb.part"});
    EXPECT_LE(fs::file_size(downloads_ / "a.deb.part"), 300'000u);

    auto second = download_installer(nullptr, site("/a.deb"), "1");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->path, (downloads_ / "a.deb").string());
    EXPECT_TRUE(holds_pattern(downloads_ / "a.deb", kSize));
    // The retry reuses the leftover .part name instead of picking a new one, and only a.deb
    // remains.
    EXPECT_EQ(names_in(downloads_), std::set<std::string>{"a.deb"});
}

TEST_F(InstallerDownload, TakesTheNextFreeName) {
    fs::create_directories(downloads_);
    // a.deb and a-1.deb already exist, so the download takes a-2.deb and both old files keep their
    // contents.
    write_file(downloads_ / "a.deb", "old");
    write_file(downloads_ / "a-1.deb", "older");
    server_->script({{"/a.deb", body(1000)}});
    auto r = download_installer(nullptr, site("/a.deb"), "1");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->path, (downloads_ / "a-2.deb").string());
    EXPECT_TRUE(holds_pattern(downloads_ / "a-2.deb", 1000));
    EXPECT_EQ(read_file(downloads_ / "a.deb"), "old");
    EXPECT_EQ(read_file(downloads_ / "a-1.deb"), "older");
}

TEST_F(InstallerDownload, LinkPlantedAtPartNameLeavesItsTargetAlone) {
    fs::create_directories(downloads_);
    const fs::path victim = home_ / "victim.txt";
    write_file(victim, "precious");
    // A symbolic link to a file outside Downloads already sits at a.deb.part.
    fs::create_symlink(victim, downloads_ / "a.deb.part");
    // A hard link as well, under the next name's part.
    write_file(downloads_ / "b.deb", "b");
    const fs::path victim2 = home_ / "victim2.txt";
    write_file(victim2, "also precious");
    // b.deb exists, so b's download moves on to b-1, whose .part name is a hard link to another
    // outside file; writing in place through it would change that file.
    fs::create_hard_link(victim2, downloads_ / "b-1.deb.part");

    server_->script({{"/a.deb", body(5000)}, {"/b.deb", body(6000)}});
    auto a = download_installer(nullptr, site("/a.deb"), "1");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(holds_pattern(a->path, 5000));
    auto b = download_installer(nullptr, site("/b.deb"), "1");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_TRUE(holds_pattern(b->path, 6000));
    // Both downloads succeed while neither outside file changes, so an existing .part name is not
    // written through.
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(victim2), "also precious");
    EXPECT_EQ(read_file(downloads_ / "b.deb"), "b");
}

TEST_F(InstallerDownload, FinishedFileNeverReplacesOneThatAppeared) {
    // The reply holds after 100,000 bytes until the user's file has appeared.
    server_->script({{"/a.deb", Json{{"status", 200}, {"body_size", 400'000}, {"hold_after", Json::array({100'000, "a-go"})}}}});
    auto pending = std::async(std::launch::async, [this] { return download_installer(nullptr, site("/a.deb"), "1"); });
    // Polls every 20 ms, for up to 3000 rounds or 60 s, until the .part file appears, so the
    // user's file is created while the download is under way.
    for (int i = 0; i < 3000 && !fs::exists(downloads_ / "a.deb.part"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(downloads_ / "a.deb.part"));
    write_file(downloads_ / "a.deb", "the user's own file");
    server_->release("a-go");
    auto r = pending.get();
    ASSERT_TRUE(r.ok()) << r.error();
    // a.deb appeared mid-download, so the finished file goes to a-1.deb instead of replacing it.
    EXPECT_EQ(r->path, (downloads_ / "a-1.deb").string());
    EXPECT_TRUE(holds_pattern(downloads_ / "a-1.deb", 400'000));
    EXPECT_EQ(read_file(downloads_ / "a.deb"), "the user's own file");
}

TEST_F(InstallerDownload, TwoAtOnceGiveTwoIntactFiles) {
    constexpr std::uint64_t kSize = 2'000'000;
    // Each reply pauses after 500,000 bytes, so the two downloads of one name overlap.
    server_->script({{"/a.deb", Json{{"status", 200}, {"body_size", kSize}, {"stall_after", Json::array({500'000, 1.5})}}}});
    auto one = std::async(std::launch::async, [this] { return download_installer(nullptr, site("/a.deb"), "1"); });
    auto two = std::async(std::launch::async, [this] { return download_installer(nullptr, site("/a.deb"), "1"); });
    auto r1 = one.get();
    auto r2 = two.get();
    ASSERT_TRUE(r1.ok()) << r1.error();
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_NE(r1->path, r2->path);
    EXPECT_TRUE(holds_pattern(r1->path, kSize));
    EXPECT_TRUE(holds_pattern(r2->path, kSize));
    // The two concurrent runs end as a.deb and a-1.deb, each with the complete pattern and nothing
    // else left over.
    EXPECT_EQ(names_in(downloads_), (std::set<std::string>{"a.deb", "a-1.deb"}));
}

TEST_F(InstallerDownload, RedirectsOnlyOnTheMakersSiteOverHttps) {
    const std::string port = std::to_string(server_->port());
    // A www subdomain of the allowed host is a valid redirect target; another host and plain http
    // are not.
    Json routes = {
        {"/moved.deb", redirect_to(server_->url("www.pemtra.localhost", "/real.deb"))},
        {"/real.deb", body(3000)},
        {"/away.deb", redirect_to(server_->url("other.localhost", "/real.deb"))},
        {"/plain.deb", redirect_to("http://pemtra.localhost:" + port + "/real.deb")},
    };
    // hop0 to hop5 each redirect to the next and hop6 returns a body, so a start at hop0 takes six
    // redirects and a start at hop1 takes five.
    for (int i = 0; i < 6; ++i) {
        routes["/hop" + std::to_string(i)] = redirect_to(site("/hop" + std::to_string(i + 1)));
    }
    routes["/hop6"] = body(100);
    server_->script(routes);

    auto moved = download_installer(nullptr, site("/moved.deb"), "1");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->path, (downloads_ / "moved.deb").string());
    EXPECT_TRUE(holds_pattern(downloads_ / "moved.deb", 3000));

    for (const char* path : {"/away.deb", "/plain.deb", "/hop0"}) {
        auto r = download_installer(nullptr, site(path), "1");
        ASSERT_FALSE(r.ok()) << path;
        // A refused redirect and a sixth redirect both fail with the general download-failure
        // prefix.
        EXPECT_TRUE(r.error().starts_with("下载失败：")) << path << ": " << r.error();
    }
    auto five = download_installer(nullptr, site("/hop1"), "1");  // five redirects: followed
    ASSERT_TRUE(five.ok()) << five.error();

    int sixth_hop_asked = 0;
    for (const Json& request : server_->requests()) {
        // No request reaches the other host, so a redirect there is refused before it is followed.
        EXPECT_NE(request["host"], "other.localhost:" + port);
        if (request["path"] == "/hop6") ++sixth_hop_asked;
    }
    EXPECT_EQ(sixth_hop_asked, 1) << "only the run of five redirects reaches /hop6";
    // The file is named after the URL first asked for, not the redirect target; hop1 has no .deb
    // extension, so the fixed prefix with version 1 is used.
    EXPECT_EQ(names_in(downloads_), (std::set<std::string>{"moved.deb", "Corvenna手绘地图瓦片切图工具_1.deb"}));
}

using test::RecordingSink;
using test::call_command;

TEST_F(InstallerDownload, Command) {
    server_->script({{"/q.deb", body(70'000)}});
    RecordingSink sink;
    CommandEnv env;
    env.events = &sink;
    // The command takes req as a two-element array of URL and version, answers with path and bytes
    // as JSON, and sends each progress report as an update-download-progress event.
    const CommandReply ok = call_command("download_app_update", Json{{"req", Json::array({site("/q.deb"), "1.0.0"})}}, env);
    ASSERT_TRUE(ok.ok) << ok.body;
    EXPECT_EQ(ok.body, R"({"path":")" + (downloads_ / "q.deb").string() + R"(","bytes":70000})");
    ASSERT_GE(sink.events.size(), 3u);
    for (const auto& [name, payload] : sink.events) EXPECT_EQ(name, "update-download-progress");
    EXPECT_EQ(sink.events.front().second, R"({"received":0,"total":70000})");
    EXPECT_EQ(sink.events.back().second, R"({"received":70000,"total":70000})");

    // A req object without version fails argument parsing, and the message names the missing
    // field.
    const CommandReply missing = call_command("download_app_update", Json::parse(R"({"req":{"url":"x"}})"), env);
    EXPECT_EQ(missing.body, "invalid args `req` for command `download_app_update`: missing field `version`");
    // A URL off the allowed host returns the same refusal text as the direct call.
    const CommandReply refused = call_command("download_app_update", Json::parse(R"({"req":{"url":"https://evil/a.deb","version":"1"}})"), env);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body, "更新地址无效，仅支持官网下载");
}

}  // namespace
}  // namespace quorvelin

#pragma once
// Shared pieces of the store tests: a temporary folder and a way to call a command.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/dispatcher.h"

namespace quorvelin::test {

// A new empty folder, removed with everything in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvelin-store-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Names in `folder`, sorted, one per line.
inline std::string folder_listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

// Calls a synchronous command through the dispatcher and gives its one reply.
inline CommandReply call(const std::string& name, const std::string& args_json, CommandEnv& env) {
    std::promise<CommandReply> promise;
    const bool handled = invoke_dispatch(
        name, Json::parse(args_json), [&](CommandReply r) { promise.set_value(std::move(r)); }, env);
    EXPECT_TRUE(handled) << name;
    if (!handled) return CommandReply{false, "not handled"};
    return promise.get_future().get();
}

// An environment whose application data folder is `folder`.
inline CommandEnv env_with_folder(const std::filesystem::path& folder) {
    CommandEnv env;
    env.app_data_dir = [folder]() -> Result<std::filesystem::path> { return folder; };
    return env;
}

inline CommandEnv env_without_home() {
    CommandEnv env;
    env.app_data_dir = []() -> Result<std::filesystem::path> { return make_error("unknown path"); };
    return env;
}

}  // namespace quorvelin::test

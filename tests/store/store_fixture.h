#pragma once
// Shared pieces of the store tests: files read and written whole and a way to call a command
// (the temporary folder is fixtures/temp_folder.h).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "fixtures/command_call.h"
#include "fixtures/temp_folder.h"

namespace quorvelin::test {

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

// Calls a command through the dispatcher with its arguments as JSON text and gives its reply.
inline CommandReply call(const std::string& name, const std::string& args_json, CommandEnv& env) {
    return call_command(name, Json::parse(args_json), env);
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

#pragma once
// The system temporary folder pointed at a folder of the test's own, so that leftovers show.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pixel_store/test_images.h"

namespace quorvelin::testing {

// Sets TMPDIR to a fresh folder for its lifetime.
class TempFolder {
public:
    TempFolder() : path(scratch.path / "tmp") {
        std::filesystem::create_directories(path);
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TempFolder() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
        return out;
    }
    // Mappings of this process backed by a deleted ".tmp" file of this folder.
    int mapped_temp_files() const {
        std::ifstream maps("/proc/self/maps");
        const std::regex pattern(std::regex_replace(path.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                 R"(/\.tmp[A-Za-z0-9]{6} \(deleted\)$)");
        int n = 0;
        for (std::string line; std::getline(maps, line);) n += std::regex_search(line, pattern) ? 1 : 0;
        return n;
    }

    ScratchDir scratch;
    std::filesystem::path path;

private:
    std::optional<std::string> saved_;
};

}  // namespace quorvelin::testing

#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/manifest.h"

namespace quorvelin {

Result<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::filesystem::path(home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return make_error("unknown path");
}

Result<std::filesystem::path> app_data_dir() {
    // A relative value is not a data folder (the XDG rules say to ignore it): taking it would
    // put the application's files wherever the process happens to run.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return std::filesystem::path(xdg) / kAppIdentifier;
    }
    auto home = home_dir();
    if (!home) return std::move(home).take_error();
    return *home / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> downloads_dir() {
    auto home = home_dir();
    if (!home) return std::move(home).take_error();
    return *home / "Downloads";
}

std::filesystem::path temp_dir() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

}  // namespace quorvelin

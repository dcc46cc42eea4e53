#pragma once
// The per-user folders the core uses.

#include <filesystem>

#include "common/result.h"

namespace quorvelin {

// The home folder: HOME when set and not empty, else the user database's entry.
// Fails with "unknown path" when neither gives one.
Result<std::filesystem::path> home_dir();

// The application data folder: $XDG_DATA_HOME when it is an absolute path, else the home folder
// joined with ".local/share"; then joined with the application identifier. Not created here.
Result<std::filesystem::path> app_data_dir();

// The Downloads folder: the home folder joined with "Downloads". Not created here.
Result<std::filesystem::path> downloads_dir();

// The system temporary folder.
std::filesystem::path temp_dir();

}  // namespace quorvelin

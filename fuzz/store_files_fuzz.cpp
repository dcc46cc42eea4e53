// The files the core reads back: the cut history, project files and the object-storage
// settings file, each read from disk as the commands read them and written out again.

#include <cstddef>
#include <cstdint>

#include "app/cut_history.h"
#include "app/project_file.h"
#include "cloud/cloud_settings.h"
#include "common/json_write.h"
#include "fuzz_files.h"

using namespace quorvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = fuzz::scratch_folder();

    fuzz::write_input(std::string(kCutHistoryFileName), data, size);
    LoadedHistory history = load_cut_history(folder);
    if (!history.unreadable) (void)write_json_pretty(cut_history_json(history.items));

    const auto project = fuzz::write_input("project.json", data, size);
    if (auto value = load_project_file(project)) {
        (void)write_json(*value);
        (void)write_json_pretty(*value);
    }

    fuzz::write_input("cloud_settings.json", data, size);
    (void)write_json(cloud_settings_json(load_cloud_settings(folder, nullptr)));
    return 0;
}

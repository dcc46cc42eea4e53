#pragma once
// Each area's commands, added to the dispatcher's table.

#include <vector>

#include "app/dispatcher.h"

namespace quorvelin {

// cancel_cut
void add_core_commands(std::vector<CommandEntry>& table);
// build_affine, probe_image
void add_intake_commands(std::vector<CommandEntry>& table);
// start_cut
void add_cut_commands(std::vector<CommandEntry>& table);
// list_cut_history, add_cut_history, remove_cut_history, save_project, load_project,
// get_cloud_settings, set_cloud_settings
void add_store_commands(std::vector<CommandEntry>& table);
// upload_output_dir
void add_cloud_commands(std::vector<CommandEntry>& table);
// search_tianditu
void add_search_commands(std::vector<CommandEntry>& table);
// check_app_update, download_app_update
void add_update_commands(std::vector<CommandEntry>& table);

}  // namespace quorvelin

// Command arguments: JSON text read as the bridge reads a call's arguments (checked against the
// JSON library's own reader), then every record reader of the commands over it, as an argument
// object and as the record itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/cut_history.h"
#include "app/project_file.h"
#include "cloud/cloud_settings.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/json_write.h"
#include "georef/affine.h"
#include "georef/cut_request.h"

using namespace quorvelin;

namespace {

void read_records(const Json& value) {
    if (auto r = read_start_cut_request(value)) (void)r->options.imagePath.size();
    if (auto r = read_build_affine_request(value)) {
        if (auto fitted = build_affine(*r)) (void)write_json(*fitted);
    }
    if (auto r = read_save_project_request(value)) (void)write_json_pretty(r->data);
    if (auto r = read_cut_history_item(value)) {
        fill_cut_history_item(*r);
        (void)write_json_pretty(cut_history_json({*r}));
    }
    if (auto r = read_cloud_settings(value)) (void)write_json(cloud_settings_json(*r));
    (void)read_path(value);
    (void)read_control_points(value);
    (void)read_geo_bounds(value);
}

// The core's reader agrees with the JSON library's own: the same value, or a failure where
// the library fails too, except for what only the core refuses (nesting too deep, a byte
// order mark); the strict reader differs only by refusing repeated keys.
void check_reader(std::string_view text, const Result<Json>& parsed) {
    const Json library = Json::parse(text, nullptr, false);
    if (parsed) {
        if (library.is_discarded() || library != *parsed) __builtin_trap();
    } else if (!library.is_discarded() && !text.starts_with("\xEF\xBB\xBF") &&
               parsed.error().find(": nesting deeper than ") == std::string::npos) {
        __builtin_trap();
    }
    const auto strict = parse_json_strict(text);
    if (strict ? !parsed || *strict != *parsed
               : parsed ? !strict.error().starts_with("duplicate field `") : strict.error() != parsed.error()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_json(text);
    check_reader(text, parsed);
    if (!parsed) return 0;
    const Json& args = *parsed;
    (void)write_json(args);
    read_records(args);
    // As the argument object of each command.
    (void)read_arg(args, "req", "start_cut", read_start_cut_request);
    (void)read_arg(args, "req", "build_affine", read_build_affine_request);
    (void)read_arg(args, "req", "save_project", read_save_project_request);
    (void)read_arg(args, "path", "load_project", read_path);
    (void)read_arg(args, "item", "add_cut_history", read_cut_history_item);
    (void)read_arg(args, "id", "remove_cut_history", read_string);
    (void)read_arg(args, "settings", "set_cloud_settings", read_cloud_settings);
    if (args.is_object()) {
        for (const auto& [key, value] : args.items()) read_records(value);
    }
    return 0;
}

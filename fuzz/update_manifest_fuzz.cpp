// The update manifest from the maker's site: the manifest text as the update check reads it,
// the reply built from it, and the installer's file name made from its address and version.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_write.h"
#include "common/trim.h"
#include "update/app_version.h"
#include "update/installer_name.h"
#include "update/update_manifest.h"

using namespace quorvelin;

namespace {

// A name that stays one plain file name in the Downloads folder ("." and ".." are never
// taken: creating them fails and the numbered names go on).
void check_file_name(const std::string& name) {
    if (name.empty()) __builtin_trap();
    for (const char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
    }
}

void check_installer_names(std::string_view address, std::string_view version) {
    (void)is_maker_site_address(address, "pemtra.cn");
    const std::string name = installer_file_name(address, version, ".deb");
    check_file_name(name);
    for (const int k : {1, kNumberedNames, kNumberedNames + 1}) {
        const std::string numbered = numbered_file_name(name, k, 1700000000);
        if (numbered == "." || numbered == "..") __builtin_trap();
        check_file_name(numbered);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto manifest = read_remote_manifest(text)) {
        if (trim_unicode_view(manifest->version).empty()) __builtin_trap();
        const UpdateInfo info = update_info_from(*manifest, "1.2.0", "https://www.pemtra.cn/tessaron/quorvelin.html");
        if (info.page_url.empty()) __builtin_trap();
        (void)write_json(update_info_json(info));
        check_installer_names(info.download_url, info.latest_version);
    }

    // The whole input as a version and as an installer address.
    (void)parse_version(text);
    (void)is_newer_version(text, "1.2.0");
    (void)is_newer_version("1.2.0", text);
    check_installer_names(text, text);
    return 0;
}

/*
 * Decides whether an address belongs to the maker's site and what the downloaded installer is
 * called. installer_file_name takes the address's last segment, or builds a name from the product
 * name and the version. plain_name_chars keeps either one to a single file name.
 * numbered_file_name then gives the other names tried when that name is taken.
 */
#include "update/installer_name.h"

#include "common/text_encoding.h"
#include "common/trim.h"
#include "common/utf8.h"
#include "platform/manifest.h"
#include "update/app_version.h"

namespace quorvelin {

bool is_maker_site_address(std::string_view address, std::string_view domain) {
    if (domain.empty()) return false;
    const std::string bare = "https://" + std::string(domain) + "/";
    const std::string www = "https://www." + std::string(domain) + "/";
    return address.starts_with(bare) || address.starts_with(www);
}

namespace {

// "/", "\" and control characters (0-31, 127) as "_".
std::string plain_name_chars(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) c = '_';
    }
    return out;
}

}  // namespace

std::string installer_file_name(std::string_view address, std::string_view version,
                                std::string_view fallback_extension) {
    std::string_view path = address.substr(0, address.find('?'));
    const std::size_t slash = path.rfind('/');
    const std::string_view segment =
        trim_unicode_view(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!segment.empty() && segment.find('.') != std::string_view::npos) {
        if (segment.find('%') != std::string_view::npos) {
            const std::string decoded = percent_decode(segment);
            // When the decoded bytes are not valid UTF-8, the raw segment is kept instead, so
            // "%FF.dmg" stays as written.
            return plain_name_chars(is_valid_utf8(decoded) ? std::string_view(decoded) : segment);
        }
        return plain_name_chars(segment);
    }
    std::string v = strip_version_prefix(version);
    if (v.empty()) v = "latest";
    v = plain_name_chars(v);
    std::string collapsed;
    for (char c : v) {
        // A "." right after another one is skipped, so "1..2" becomes "1.2".
        if (c == '.' && !collapsed.empty() && collapsed.back() == '.') continue;
        collapsed.push_back(c);
    }
    // The extension is a build setting; it too stays within one file name.
    return std::string(kProductName) + "_" + collapsed + plain_name_chars(fallback_extension);
}

std::string numbered_file_name(std::string_view name, int k, std::int64_t unix_time) {
    if (k == 0) return std::string(name);
    std::string stem(name);
    std::string ext;
    if (name == "." || name == "..") {
        stem = "installer";
    } else if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
        stem = std::string(name.substr(0, dot));
        ext = std::string(name.substr(dot + 1));
    }
    const std::string number = k <= kNumberedNames ? std::to_string(k) : std::to_string(unix_time);
    return ext.empty() ? stem + "-" + number : stem + "-" + number + "." + ext;
}

}  // namespace quorvelin

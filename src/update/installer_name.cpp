#include "update/installer_name.h"

#include "common/trim.h"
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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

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

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string installer_file_name(std::string_view address, std::string_view version,
                                std::string_view fallback_extension) {
    std::string_view path = address.substr(0, address.find('?'));
    const std::size_t slash = path.rfind('/');
    const std::string_view segment =
        trim_unicode_view(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!segment.empty() && segment.find('.') != std::string_view::npos) {
        if (segment.find('%') != std::string_view::npos) {
            const std::string decoded = percent_decode(segment);
            return plain_name_chars(is_valid_utf8(decoded) ? std::string_view(decoded) : segment);
        }
        return plain_name_chars(segment);
    }
    std::string v = strip_version_prefix(version);
    if (v.empty()) v = "latest";
    v = plain_name_chars(v);
    std::string collapsed;
    for (char c : v) {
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

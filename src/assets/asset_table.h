#pragma once
// The embedded front-end files: the page build's four files, Brotli-compressed at build time
// into a constant table keyed by path, and the content hash record of the script.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvelin {

struct EmbeddedAsset {
    std::string_view path;          // "/index.html", "/favicon.png", "/assets/index-<hash>.js", ...
    std::string_view content_type;  // "text/html", "image/png", "text/javascript", "text/css"
    std::span<const std::uint8_t> compressed;  // Brotli (RFC 7932)
    std::size_t plain_size;         // bytes after decompression
};

// The table (generated at build time).
std::span<const EmbeddedAsset> asset_table();

// The script's hash record: "'sha256-" + Base64(SHA-256(plain script)) + "'".
std::string_view script_hash_record();

struct ServedAsset {
    std::string path;          // the table key that answered
    std::string content_type;
    std::string bytes;         // decompressed
};

// Answers a request path by the serving rules: "" or "/" means "/index.html"; then the exact
// key, the path + ".html", the path + "/index.html", and finally "/index.html".
// Empty only when the table has no "/index.html" or decompression fails.
std::optional<ServedAsset> serve_asset(std::string_view request_path);

}  // namespace quorvelin

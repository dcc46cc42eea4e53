/*
 * Looks up a request path in a table of Brotli-compressed embedded files and decompresses the
 * match. find_asset tries candidate keys in a fixed order and falls back to the index page;
 * serve_from turns the chosen entry into its plain bytes, key and content type.
 */
#include "assets/asset_serving.h"

#include <brotli/decode.h>

#include <string>

namespace quorvelin {
namespace {

const EmbeddedAsset* exact(std::span<const EmbeddedAsset> table, std::string_view key) {
    for (const EmbeddedAsset& entry : table) {
        if (entry.path == key) return &entry;
    }
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& entry) {
    // The buffer is sized to the recorded plain size, and decoded_size passes in that capacity and
    // comes back as the bytes written, so both a shorter output and data that needs more room
    // fail.
    std::string plain(entry.plain_size, '\0');
    std::size_t decoded_size = plain.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        entry.compressed.size(), entry.compressed.data(), &decoded_size,
        reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.plain_size) return std::nullopt;
    return plain;
}

}  // namespace

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    constexpr std::string_view kIndex = "/index.html";
    if (request_path.empty() || request_path == "/") return exact(table, kIndex);
    if (const EmbeddedAsset* hit = exact(table, request_path)) return hit;
    const std::string path(request_path);
    if (const EmbeddedAsset* hit = exact(table, path + ".html")) return hit;
    if (const EmbeddedAsset* hit = exact(table, path + "/index.html")) return hit;
    // Any unmatched path, such as "/about" with neither "/about.html" nor "/about/index.html"
    // present, gets the index page.
    return exact(table, kIndex);
}

std::optional<ServedAsset> serve_from(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    const EmbeddedAsset* entry = find_asset(table, request_path);
    if (entry == nullptr) return std::nullopt;
    std::optional<std::string> bytes = decompress(*entry);
    if (!bytes) return std::nullopt;
    return ServedAsset{std::string(entry->path), std::string(entry->content_type), std::move(*bytes)};
}

std::optional<ServedAsset> serve_asset(std::string_view request_path) {
    return serve_from(asset_table(), request_path);
}

}  // namespace quorvelin

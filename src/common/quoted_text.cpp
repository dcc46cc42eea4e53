#include "common/quoted_text.h"

#include <algorithm>

#include "common/text_encoding.h"
#include "common/utf8.h"

namespace quorvelin {

namespace {

void blank(std::string& text, std::string_view secret) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), kBlankedSecret);
        at += kBlankedSecret.size();
    }
}

// Cuts valid UTF-8 `text` after kQuotedTextChars characters and marks a cut or a `more`.
std::string bounded(std::string text, bool more) {
    const std::size_t keep = utf8_prefix_bytes(text, kQuotedTextChars);
    if (keep < text.size()) {
        text.resize(keep);
        more = true;
    }
    if (more) text += "…";
    return text;
}

}  // namespace

std::string quoted_text(std::string_view bytes, bool more) {
    // Only the start can be quoted: the rest need not be decoded at all.
    const std::size_t room = kQuotedTextChars * 4 + 4;
    if (bytes.size() > room) {
        bytes = bytes.substr(0, room);
        more = true;
    }
    return bounded(utf8_lossy(bytes), more);
}

std::string quoted_reply_body(std::string_view bytes, bool more, std::vector<std::string_view> secrets) {
    std::string text = utf8_lossy(bytes);
    std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (const std::string_view secret : secrets) {
        if (!secret.empty()) blank(text, secret);
    }
    return bounded(std::move(text), more);
}

}  // namespace quorvelin

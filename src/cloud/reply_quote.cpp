/*
 * Turns a failed reply's body into a bounded quote: the bytes become UTF-8 text, secrets are
 * blanked, and only then is the text cut by characters.
 */
#include "cloud/reply_quote.h"

#include <algorithm>

#include "common/text_encoding.h"

namespace quorvelin {

namespace {

void blank(std::string& text, std::string_view secret) {
    std::size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
        text.replace(at, secret.size(), kBlankedSecret);
        // The search resumes after the inserted text, so the replacement itself is never searched
        // again.
        at += kBlankedSecret.size();
    }
}

// The byte length of the first `chars` characters of UTF-8 text (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < chars; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
}

}  // namespace

std::string quoted_reply_body(std::string_view bytes, bool more, std::vector<std::string_view> secrets) {
    std::string text = utf8_lossy(bytes);
    // Longest first: with "abc" and "abcdef" as secrets, "abcdef" is blanked whole rather than
    // leaving "***def".
    std::sort(secrets.begin(), secrets.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (const std::string_view secret : secrets) {
        if (!secret.empty()) blank(text, secret);
    }
    const std::size_t keep = prefix_bytes(text, kQuotedReplyChars);
    if (keep < text.size()) {
        text.resize(keep);
        more = true;
    }
    if (more) text += "…";
    return text;
}

}  // namespace quorvelin

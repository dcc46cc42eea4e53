#pragma once
// Object keys and public addresses of a published output folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvelin {

// Every character other than an ASCII letter, digit or "_" becomes "-"; runs of "-" become
// one; "-" and "_" go from both ends; at most 64 characters; "project" when nothing is left.
std::string sanitize_key_segment(std::string_view text);

// Trimmed of white space, then of every "/" at both ends.
std::string clean_key_text(std::string_view text);

// The last component of an output folder path when it is a name that is valid UTF-8 ("out/"
// gives "out"); nothing for a path ending in ".." or naming the root.
std::optional<std::string> output_folder_name(std::string_view output_dir);

// The key prefix of an upload, cleaned (may be empty only for a request prefix made of
// blanks and slashes):
//  - the request's `keyPrefix` cleaned, when that is not empty;
//  - else the settings' `keyPrefix` cleaned, "/" and the segment, or the segment alone, where
//    the segment is the sanitised trimmed `projectName` or, without one, the sanitised
//    folder name (or "tiles") + "-" + `now`.
std::string upload_key_prefix(const std::optional<std::string>& request_prefix,
                              const std::optional<std::string>& project_name, std::string_view output_dir,
                              std::string_view settings_prefix, std::uint64_t now);

// Whether `text` may become part of an object key: it holds no control character (a byte below
// 0x20, or 0x7f) anywhere, not even where a trim would take it away.
bool is_key_text(std::string_view text);

// The rule for the request's `keyPrefix`: ok for key text (is_key_text), else the reason
// "invalid value: string \"…\", expected a key prefix without control characters".
Status check_key_prefix(std::string_view key_prefix);

// prefix + "/" + relative path, or the relative path alone when the prefix is empty.
std::string object_key(std::string_view prefix, std::string_view relative_path);

// The base with the path (trimmed of white space and of "/" at both ends) appended after a
// "/", or the base alone when nothing is left of the path.
std::string join_url_path(std::string_view base, std::string_view path);

// The public address of the published folder: the base (trimmed, without "/" at its end,
// "https://" put in front when it has neither "http://" nor "https://") joined with the
// prefix; nothing when the base is empty.
std::optional<std::string> public_folder_address(std::string_view base, std::string_view prefix);

}  // namespace quorvelin

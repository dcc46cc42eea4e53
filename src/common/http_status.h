#pragma once
// HTTP status codes as the core reports them.

#include <string>
#include <string_view>

namespace quorvelin {

// A status of the 2xx class.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

// The status as a message carries it: its number, a blank and its reason phrase ("404 Not Found").
std::string status_text(long status);

}  // namespace quorvelin

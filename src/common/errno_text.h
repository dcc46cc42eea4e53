#pragma once
// The system's text for an error number.

#include <string>
#include <system_error>

namespace quorvelin {

// The system's words for `err` (an errno value), as in "No such file or directory".
inline std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace quorvelin

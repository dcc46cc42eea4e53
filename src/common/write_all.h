#pragma once
// Writing a whole buffer through a descriptor.

#include <string_view>

#include "common/result.h"

namespace quorvelin {

// Writes every byte of `bytes` to `fd` at its current position: a short write goes on with the
// rest, an interrupted one is tried again. Failure: the system's text (a write that takes no
// byte at all: "Input/output error"); what was written before stays.
Status write_all(int fd, std::string_view bytes);

}  // namespace quorvelin

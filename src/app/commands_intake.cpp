#include "app/commands.h"
#include "common/json_read.h"
#include "georef/affine.h"
#include "georef/cut_request.h"

namespace quorvelin {

// build_affine: fit the transform to the request's control points and reply the
// BuildAffineResult; a reading failure is an argument failure of `req`.
Result<std::string> build_affine_command(const Json& args, CommandEnv& /*env*/) {
    auto request = read_arg(args, "req", "build_affine", read_build_affine_request);
    if (!request) return std::move(request).take_error();
    auto reply = build_affine(request.value());
    if (!reply) return std::move(reply).take_error();
    return reply_json(reply.value());
}

void add_intake_commands(std::vector<CommandEntry>& table) {
    table.push_back({"build_affine", RunMode::sync, "", build_affine_command});
}

}  // namespace quorvelin

#include "app/commands.h"
#include "common/json_read.h"
#include "georef/affine.h"
#include "georef/cut_request.h"
#include "pixel_store/image_probe.h"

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

namespace {

// Sends one "image-progress" event to every window; without an event sink nothing is sent.
void emit_image_progress(EventSink* events, double percent, const std::string& message) {
    if (events != nullptr) events->emit_json("image-progress", image_progress_json(percent, message));
}

}  // namespace

// probe_image: runs on a worker of the task runtime; replies the ProbeImageResult or the
// job's text unchanged.
Result<std::string> probe_image_command(const Json& args, CommandEnv& env) {
    auto request = read_arg(args, "req", "probe_image", read_probe_image_request);
    if (!request) return std::move(request).take_error();
    EventSink* events = env.events;
    auto result = run_probe_job(request->path, [events](double percent, const std::string& message) {
        emit_image_progress(events, percent, message);
    });
    if (!result) return std::move(result).take_error();
    return reply_json(to_json(result.value()));
}

void add_intake_commands(std::vector<CommandEntry>& table) {
    table.push_back({"build_affine", RunMode::sync, "", build_affine_command});
    table.push_back({"probe_image", RunMode::async, "加载任务异常: {}", probe_image_command});
}

}  // namespace quorvelin

#include <atomic>
#include <memory>

#include "app/commands.h"
#include "common/json_read.h"
#include "georef/cut_request.h"
#include "tiler/cut_job.h"
#include "tiler/cut_progress.h"

namespace quorvelin {

// start_cut: reads `req`, clears the cut-cancel flag, runs the cut on this worker thread and
// replies its CutResult. Progress goes out as "cut-progress" events.
Result<std::string> start_cut(const Json& args, CommandEnv& env) {
    auto request = read_arg(args, "req", "start_cut", read_start_cut_request);
    if (!request) return std::move(request).take_error();
    env.state->cancel_flag->store(false, std::memory_order_release);
    std::shared_ptr<const std::atomic<bool>> cancel = env.state->cancel_flag;
    EventSink* events = env.events;
    const CutProgressSink sink = [events](const CutProgress& progress) {
        if (events == nullptr) return;
        try {
            events->emit_json("cut-progress", cut_progress_json(progress));
        } catch (...) {
            // A failed send never changes the course of the cut.
        }
    };
    auto result = run_cut_job(*request, sink, std::move(cancel));
    if (!result) return std::move(result).take_error();
    return reply_json(cut_result_json(*result));
}

void add_cut_commands(std::vector<CommandEntry>& table) {
    table.push_back({"start_cut", RunMode::async, "切图任务异常: {}", start_cut});
}

}  // namespace quorvelin

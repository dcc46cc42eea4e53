#pragma once
// Starting a thread of one's own through a starter that a test can replace, so that the
// system's refusal (a thread limit, a crowded session) can be shown on purpose.

#include <exception>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errno_text.h"
#include "common/result.h"

namespace quorvelin {

// Starts `work` on a new thread of its own, detached; throws std::system_error when the system
// cannot make one, as std::thread does.
using ThreadStarter = std::function<void(std::function<void()> work)>;
inline void start_detached_thread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// The text of work that cannot run for want of a thread: "无法启动后台任务：{reason}".
inline std::string no_thread_text(const std::string& reason) { return "无法启动后台任务：" + reason; }

// Starts `work` with `start`. Fails with the system's words for why no thread could start
// ("Resource temporarily unavailable"); `work` is then dropped unrun.
inline Status try_start_thread(const ThreadStarter& start, std::function<void()> work) {
    try {
        start(std::move(work));
        return ok_status();
    } catch (const std::system_error& e) {
        const std::error_category& category = e.code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            return make_error(errno_text(e.code().value()));
        }
        return make_error(e.what());
    } catch (const std::bad_alloc&) {
        return make_error("memory allocation failed");
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

}  // namespace quorvelin

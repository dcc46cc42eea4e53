/*
 * Builds the application context from the manifest constants and the given assets, and runs a
 * build function on a thread with an 8 MiB stack, blocking until it ends. BuildJob carries the
 * function in and the built context back out between the two threads.
 */
#include "shell/app_context.h"

#include <pthread.h>

#include "common/errno_text.h"

namespace quorvelin {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct BuildJob {
    const std::function<AppContext()>* build;
    std::optional<AppContext> context;
};

void* run_build(void* data) {
    auto* job = static_cast<BuildJob*>(data);
    job->context = (*job->build)();
    return nullptr;
}

std::string thread_failure(int code) {
    return "unable to create thread with 8MiB stack: " + errno_text(code);
}

}  // namespace

AppContext generate_app_context(std::span<const EmbeddedAsset> assets, std::string_view script_hash,
                                std::function<std::optional<ServedAsset>(std::string_view)> serve) {
    return AppContext{kProductName, kAppIdentifier, kAppVersion, kMainWindow, assets, script_hash, std::move(serve)};
}

Result<AppContext> build_on_large_stack(const std::function<AppContext()>& build) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return make_error(thread_failure(rc));
    int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
    BuildJob job{&build, std::nullopt};
    pthread_t thread;
    // A failed stack-size call skips the create but still reaches the destroy below.
    if (rc == 0) rc = pthread_create(&thread, &attr, run_build, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return make_error(thread_failure(rc));
    // The join orders the thread's write to job.context before the move below.
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

}  // namespace quorvelin

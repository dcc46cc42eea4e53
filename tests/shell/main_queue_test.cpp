// The browser mode's main thread: jobs run in the order posted, and one that lets an exception
// out ends only itself.

#include "shell/main_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

namespace quorvelin {
namespace {

TEST(MainQueue, AJobThatThrowsEndsOnlyItself) {
    MainQueue queue;
    std::vector<int> ran;
    const std::function<void()> throwers[] = {
        [] { throw std::runtime_error("broken"); },
        [] { throw std::bad_alloc(); },
        [] { throw 5; },
    };
    int k = 0;
    for (const auto& thrower : throwers) {
        queue.post([&ran, &thrower, n = k++] {
            ran.push_back(n);
            thrower();
        });
    }
    queue.post([&] {
        ran.push_back(k);
        queue.stop();
    });
    queue.run();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace quorvelin

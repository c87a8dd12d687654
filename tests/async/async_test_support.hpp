#pragma once
// Helpers of the async runtime's tests.
//
// Coroutine lambdas here take what they use as parameters, never as
// captures: parameters live in the coroutine's frame, while a capturing
// lambda's captures die with the lambda object, possibly before the task ends.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/async.hpp"

namespace async_test {

// Starts a task on the runtime and gives its future.
template <class T>
std::future<T> start(base::Runtime& runtime, base::Task<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
}

// Runs a task on the runtime and waits for its result (or its exception).
template <class T>
T run(base::Runtime& runtime, base::Task<T> task) {
    return start(runtime, std::move(task)).get();
}

// Waits until `done` holds; for states that no callback announces.
template <class Predicate>
void wait_until(Predicate done) {
    while (!done()) std::this_thread::yield();
}

// Tells whether the coroutine frame that its token was passed to (as a
// parameter) has been destroyed.
class FrameProbe {
public:
    std::shared_ptr<int> token() { return std::move(token_); }
    bool frame_gone() const { return watch_.expired(); }

private:
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::weak_ptr<int> watch_ = token_;
};

}  // namespace async_test

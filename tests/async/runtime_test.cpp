// The scheduler, the blocking pool, detached tasks and shutting down.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "async_test_support.hpp"

namespace {

using async_test::run;
using async_test::start;
using base::Runtime;
using base::Task;

TEST(RunBlocking, GivesTheResultOfTheCall) {
    Runtime runtime(2, 2);
    EXPECT_EQ(run(runtime, runtime.run_blocking([] { return std::string("done"); })), "done");

    // A move-only result.
    auto owned = run(runtime, runtime.run_blocking([] { return std::make_unique<int>(7); }));
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(*owned, 7);

    // No result: the call has run by the time the task resumes.
    bool ran = false;
    run(runtime, [](Runtime& rt, bool& flag) -> Task<void> {
        co_await rt.run_blocking([&flag] { flag = true; });
    }(runtime, ran));
    EXPECT_TRUE(ran);
}

int read_gone_disk() { throw std::runtime_error("disk gone"); }

TEST(RunBlocking, PassesTheCallsExceptionToTheAwaiter) {
    Runtime runtime(2, 2);
    const auto message = [](Runtime& rt, auto fn) -> Task<std::string> {
        try {
            co_await rt.run_blocking(fn);
        } catch (const std::runtime_error& error) {
            co_return error.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(run(runtime, message(runtime, [] { read_gone_disk(); })), "disk gone");
    EXPECT_EQ(run(runtime, message(runtime, [] { return read_gone_disk(); })), "disk gone");
}

// With one scheduler thread, a task waiting for a blocking call must leave
// that thread free: here the call only returns once another task has run.
TEST(RunBlocking, LeavesTheSchedulerFreeForOtherTasks) {
    Runtime runtime(1, 1);
    std::promise<void> call_started;
    std::promise<void> other_task_ran;
    std::shared_future<void> release = other_task_ran.get_future().share();

    struct Threads {
        std::thread::id before, during, after;
    };
    auto waiting = start(runtime, [](Runtime& rt, std::promise<void>& started,
                                     std::shared_future<void> gate) -> Task<Threads> {
        Threads seen;
        seen.before = std::this_thread::get_id();
        auto call = [&started, gate] {
            started.set_value();
            gate.wait();
            return std::this_thread::get_id();
        };
        seen.during = co_await rt.run_blocking(std::move(call));
        seen.after = std::this_thread::get_id();
        co_return seen;
    }(runtime, call_started, release));

    call_started.get_future().wait();
    runtime.spawn([](std::promise<void>& ran) -> Task<void> {
        ran.set_value();
        co_return;
    }(other_task_ran));

    const Threads seen = waiting.get();
    EXPECT_NE(seen.during, seen.before);
    EXPECT_EQ(seen.after, seen.before);  // resumed on the one scheduler thread
}

Task<void> throw_from_task() {
    co_await boost::asio::this_coro::executor;
    throw std::logic_error("broken invariant");
}

TEST(RuntimeDeathTest, AnExceptionEscapingASpawnedTaskEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime runtime(1, 1);
            runtime.spawn(throw_from_task());
            std::promise<void>().get_future().wait();  // the task ends the process
        },
        "uncaught exception: broken invariant");
}

// Tasks still suspended when the runtime goes are unwound, not leaked, and
// the runtime's destruction does not wait for them.
TEST(RuntimeShutdown, UnwindsSuspendedAndUnstartedTasks) {
    async_test::FrameProbe suspended;
    async_test::FrameProbe unstarted;
    {
        Runtime runtime(2, 1);
        std::promise<void> waiting;
        runtime.spawn([](std::shared_ptr<int>, std::promise<void>& ready) -> Task<void> {
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                              std::chrono::steady_clock::time_point::max());
            ready.set_value();
            co_await forever.async_wait(boost::asio::use_awaitable);
        }(suspended.token(), waiting));
        waiting.get_future().wait();

        runtime.shutdown();
        runtime.shutdown();  // a second call does nothing
        // Work given after the stop never runs; it is dropped with the runtime.
        runtime.spawn([](std::shared_ptr<int>) -> Task<void> {
            ADD_FAILURE() << "a task ran after shutdown";
            co_return;
        }(unstarted.token()));
        EXPECT_FALSE(suspended.frame_gone());
    }
    EXPECT_TRUE(suspended.frame_gone());
    EXPECT_TRUE(unstarted.frame_gone());
}

}  // namespace

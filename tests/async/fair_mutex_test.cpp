// The fair async lock and the value it guards.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "async_test_support.hpp"

namespace {

using async_test::FrameProbe;
using async_test::run;
using async_test::start;
using async_test::wait_until;
using base::FairMutex;
using base::Runtime;
using base::Task;

bool is_locked(FairMutex& mutex) { return !mutex.try_lock().owns_lock(); }

// Queues one task on the lock and waits until it is parked there.
std::future<void> queue_on(Runtime& runtime, FairMutex& mutex, Task<void> task) {
    const std::size_t before = mutex.waiters();
    auto done = start(runtime, std::move(task));
    wait_until([&] { return mutex.waiters() > before; });
    return done;
}

TEST(FairMutex, ServesWaitersInTheOrderTheyAsked) {
    Runtime runtime(4, 1);
    FairMutex mutex;
    std::vector<int> order;  // guarded by the lock itself
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.owns_lock());

    std::vector<std::future<void>> done;
    for (int i = 0; i < 50; ++i) {
        done.push_back(queue_on(runtime, mutex, [](FairMutex& m, std::vector<int>& seen, int me) -> Task<void> {
            auto guard = co_await m.lock();
            seen.push_back(me);
        }(mutex, order, i)));
    }
    holder.unlock();
    for (auto& task : done) task.get();

    std::vector<int> expected(50);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(is_locked(mutex));
}

// Unlocking hands the lock to the first waiter at once: nobody can take it
// in between, whether or not that waiter has resumed yet.
TEST(FairMutex, UnlockHandsTheLockToTheFirstWaiter) {
    Runtime runtime(2, 1);
    FairMutex mutex;
    std::promise<void> finish;
    auto holder = mutex.try_lock();
    auto waiter = queue_on(runtime, mutex, [](FairMutex& m, std::shared_future<void> gate) -> Task<void> {
        auto guard = co_await m.lock();
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        gate.wait();
    }(mutex, finish.get_future().share()));

    holder.unlock();
    EXPECT_TRUE(is_locked(mutex));
    finish.set_value();
    waiter.get();
    EXPECT_FALSE(is_locked(mutex));
}

TEST(FairMutex, AdmitsOneHolderAtATimeUnderContention) {
    constexpr int tasks = 64;
    constexpr int rounds = 200;
    Runtime runtime(8, 1);
    FairMutex mutex;
    int counter = 0;  // a plain int: only the lock protects it
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};

    std::vector<std::future<void>> done;
    for (int t = 0; t < tasks; ++t) {
        done.push_back(start(runtime, [](FairMutex& m, int& count, std::atomic<bool>& in,
                                         std::atomic<int>& overlapped) -> Task<void> {
            for (int round = 0; round < rounds; ++round) {
                auto guard = co_await m.lock();
                if (in.exchange(true)) ++overlapped;
                ++count;
                if (round % 4 == 0) {
                    // Suspend while holding it, so that other threads contend.
                    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
                }
                in = false;
            }
        }(mutex, counter, inside, overlaps)));
    }
    for (auto& task : done) task.get();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(counter, tasks * rounds);
}

TEST(FairMutexGuard, ReleasesExactlyTheLockItOwns) {
    struct Case {
        std::string name;
        std::function<void(FairMutex&, FairMutex&)> steps;
        bool first_locked_after;  // while the steps' guards are gone
    };
    using Guard = FairMutex::Guard;
    const std::vector<Case> cases = {
        {"destroying a guard unlocks", [](FairMutex& a, FairMutex&) { Guard g = a.try_lock(); }, false},
        {"a default guard owns nothing",
         [](FairMutex&, FairMutex&) {
             Guard g;
             EXPECT_FALSE(g.owns_lock());
         },
         false},
        {"a moved-from guard does not unlock",
         [](FairMutex& a, FairMutex&) {
             Guard target;
             {
                 Guard source = a.try_lock();
                 target = Guard(std::move(source));
                 EXPECT_FALSE(source.owns_lock());
             }
             EXPECT_TRUE(target.owns_lock());
             EXPECT_TRUE(is_locked(a));
         },
         false},
        {"move assignment releases the lock the target held",
         [](FairMutex& a, FairMutex& b) {
             Guard on_a = a.try_lock();
             Guard on_b = b.try_lock();
             on_a = std::move(on_b);
             EXPECT_FALSE(is_locked(a));
             EXPECT_TRUE(is_locked(b));
         },
         false},
        {"self move assignment keeps the lock",
         [](FairMutex& a, FairMutex&) {
             Guard g = a.try_lock();
             Guard& same = g;
             g = std::move(same);
             EXPECT_TRUE(g.owns_lock());
             EXPECT_TRUE(is_locked(a));
         },
         false},
        {"a second unlock does not release a later holder",
         [](FairMutex& a, FairMutex&) {
             Guard first = a.try_lock();
             first.unlock();
             Guard later = a.try_lock();
             EXPECT_TRUE(later.owns_lock());
             first.unlock();
             EXPECT_TRUE(is_locked(a));
         },
         false},
        {"try_lock fails while held",
         [](FairMutex& a, FairMutex&) {
             Guard g = a.try_lock();
             EXPECT_FALSE(a.try_lock().owns_lock());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FairMutex first;
        FairMutex second;
        c.steps(first, second);
        EXPECT_EQ(is_locked(first), c.first_locked_after);
        EXPECT_FALSE(is_locked(second));
    }
}

TEST(AsyncLocked, GuardsItsValueAcrossTasks) {
    struct Queue {
        std::vector<int> pending;
        bool ready = false;
    };
    Runtime runtime(4, 1);
    base::AsyncLocked<Queue> queue;

    std::vector<std::future<void>> done;
    for (int i = 0; i < 100; ++i) {
        done.push_back(start(runtime, [](base::AsyncLocked<Queue>& q, int item) -> Task<void> {
            auto access = co_await q.lock();
            access->pending.push_back(item);
        }(queue, i)));
    }
    for (auto& task : done) task.get();

    const auto taken = run(runtime, [](base::AsyncLocked<Queue>& q) -> Task<std::vector<int>> {
        auto access = co_await q.lock();
        access->ready = true;
        std::vector<int> items = std::move(access->pending);
        access->pending.clear();
        access.unlock();
        // Unlocked early: taking it again in the same task does not wait forever.
        auto again = co_await q.lock();
        EXPECT_TRUE((*again).ready);
        EXPECT_TRUE(again->pending.empty());
        co_return items;
    }(queue));
    std::vector<int> sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(sorted, expected);
}

// A task parked on a lock, or holding one, when its runtime goes: the task
// is unwound without being resumed, and the lock, which outlives the
// runtime, stays usable.
TEST(FairMutexShutdown, UnwindsParkedTasksAndKeepsTheLockUsable) {
    const auto park_on = [](FairMutex& m, std::shared_ptr<int>) -> Task<void> {
        auto guard = co_await m.lock();
        ADD_FAILURE() << "a parked task was resumed after shutdown";
    };

    {
        SCOPED_TRACE("the lock outlives the runtime");
        FairMutex mutex;
        FrameProbe probe;
        auto holder = mutex.try_lock();
        {
            Runtime runtime(2, 1);
            queue_on(runtime, mutex, park_on(mutex, probe.token()));
        }
        EXPECT_TRUE(probe.frame_gone());
        holder.unlock();  // skips the dropped waiter
        EXPECT_FALSE(is_locked(mutex));
        EXPECT_EQ(mutex.waiters(), 0u);
    }
    {
        SCOPED_TRACE("the parked task holds another lock");
        FairMutex held_by_task;
        FairMutex awaited;
        FrameProbe probe;
        auto holder = awaited.try_lock();
        {
            Runtime runtime(2, 1);
            queue_on(runtime, awaited, [](FairMutex& mine, FairMutex& other, std::shared_ptr<int>) -> Task<void> {
                auto kept = co_await mine.lock();
                auto never = co_await other.lock();
            }(held_by_task, awaited, probe.token()));
            EXPECT_TRUE(is_locked(held_by_task));
        }
        EXPECT_TRUE(probe.frame_gone());
        EXPECT_FALSE(is_locked(held_by_task));  // released by the unwinding
        holder.unlock();
        EXPECT_FALSE(is_locked(awaited));
    }
}

}  // namespace

#pragma once
// The async runtime: a multi-thread scheduler running C++20 coroutines
// (Boost.Asio awaitables), a blocking pool for calls that must not hold a
// scheduler thread, fair async locks and async child processes.
//
// Tasks are `base::Task<T>`; start one with `runtime.spawn(...)` and keep no
// handle, or `co_await` it from another task.
//
// g++ 12 destroys twice a lambda that captures by value something with a
// destructor (a std::string, a shared_ptr), or an aggregate with such members
// (`platform::ProcessSpec{...}`), when it is created inside a `co_await`
// expression: a use-after-free. Create it in a statement of its own and pass
// it in by name:
//     auto read = [path] { return platform::read_file(path); };
//     auto text = co_await runtime.run_blocking(std::move(read));
// Lambdas without captures, or capturing only references, integers and raw
// pointers, and temporaries of classes with constructors are not affected.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/platform.hpp"

namespace base {

template <class T = void>
using Task = boost::asio::awaitable<T>;

class Runtime {
public:
    // `workers` scheduler threads (0: one per core, at least 2) and
    // `blocking` threads for blocking calls.
    explicit Runtime(unsigned workers = 0, unsigned blocking = 8);
    // Stops the scheduler and joins every thread. Tasks still suspended are
    // destroyed here, their locals unwound, without being resumed.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor();
    // The blocking pool's executor, for work that must not hold a scheduler
    // thread; `run_blocking` is the usual way to use it.
    boost::asio::any_io_executor blocking_executor();

    // Starts a task and keeps no handle to it. An exception that escapes the
    // task is a programming error and ends the process.
    void spawn(Task<void> task);

    // Runs `fn` on the blocking pool; the awaiting task resumes on its own
    // executor with fn's result, or with the exception fn threw.
    template <class F>
    Task<std::invoke_result_t<F>> run_blocking(F fn);

    // Stops accepting work and waits for the threads to end; a blocking call
    // that is running is waited for. Idempotent. Must not be called from one
    // of the runtime's own threads.
    void shutdown();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A fair async lock: one holder at a time, waiters served in the order in
// which they asked. A waiting task is suspended and holds no thread. On
// unlock the lock passes straight to the first waiter, which is resumed on
// its own executor, so a newcomer can never overtake a waiter.
class FairMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(FairMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return owner_ != nullptr; }

    private:
        FairMutex* owner_ = nullptr;
    };

    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    Task<Guard> lock();
    // Takes the lock only when it is free (and so nobody waits); the guard
    // owns nothing otherwise.
    Guard try_lock();
    // The number of tasks waiting for the lock (with those of a runtime that
    // has shut down, until the next unlock drops them).
    std::size_t waiters() const;

    struct Waiter;

private:
    void release();
    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value guarded by a fair async lock.
template <class T>
class AsyncLocked {
public:
    class Access {
    public:
        Access(FairMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { guard_.unlock(); }

    private:
        FairMutex::Guard guard_;
        T* value_;
    };

    explicit AsyncLocked(T value = T{}) : value_(std::move(value)) {}
    Task<Access> lock() { co_return Access(co_await mutex_.lock(), value_); }

private:
    FairMutex mutex_;
    T value_;
};

// Runs an outside program as an async child process: both output pipes are
// read while it runs, the awaiting task holds no thread, no time-out.
Task<platform::OsResult<platform::ProcessOutput>> run_child(Runtime& runtime, platform::ProcessSpec spec);

}  // namespace base

#include "base/async_impl.hpp"

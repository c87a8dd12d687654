// The scheduler, the blocking pool and the fair lock of the async runtime.

#include "base/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>
#include <unordered_set>
#include <vector>

namespace asio = boost::asio;

namespace base {

// ---------------------------------------------------------------- runtime

struct Runtime::Impl {
    // Declared before the pool so that it is destroyed after it: jobs the
    // pool drops still hold tasks whose unwinding is posted here.
    asio::io_context scheduler;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{scheduler.get_executor()};
    std::vector<std::thread> workers;
    asio::thread_pool blocking;
    std::mutex stop_mutex;
    bool stopped = false;

    explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
};

namespace {

[[noreturn]] void die(const char* what, const char* detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail);
    std::fflush(stderr);
    std::terminate();
}

[[noreturn]] void die_of(const char* what, const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        die(what, e.what());
    } catch (...) {
        die(what, "an exception of unknown type");
    }
}

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking) : impl_(std::make_unique<Impl>(std::max(blocking, 1u))) {
    if (workers == 0) workers = std::max(std::thread::hardware_concurrency(), 2u);
    impl_->workers.reserve(workers);
    try {
        for (unsigned i = 0; i < workers; ++i) {
            impl_->workers.emplace_back([scheduler = &impl_->scheduler] {
                try {
                    scheduler->run();
                } catch (...) {
                    die_of("The async runtime's scheduler failed", std::current_exception());
                }
            });
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return impl_->scheduler.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

void Runtime::spawn(Task<void> task) {
    asio::co_spawn(impl_->scheduler, std::move(task), [](const std::exception_ptr& error) {
        if (error) die_of("An async task ended with an uncaught exception", error);
    });
}

void Runtime::shutdown() {
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) return;
    if (impl_->scheduler.get_executor().running_in_this_thread() ||
        impl_->blocking.get_executor().running_in_this_thread()) {
        die("The async runtime cannot be shut down", "called from one of its own threads");
    }
    impl_->keep_running.reset();
    impl_->scheduler.stop();
    for (auto& worker : impl_->workers) worker.join();
    impl_->workers.clear();
    // A blocking call cannot be interrupted; one that runs is waited for, the
    // ones still queued are dropped with the pool.
    impl_->blocking.stop();
    impl_->blocking.join();
    impl_->stopped = true;
}

// ---------------------------------------------------------------- fair lock

namespace {

// A parked task's completion handler, its type erased.
class Resume {
public:
    Resume() = default;
    template <class Handler>
        requires(!std::is_same_v<Handler, Resume>)
    explicit Resume(Handler handler) : impl_(std::make_unique<Of<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }
    // Resumes the task through its own executor, never inline.
    void post() && { std::exchange(impl_, nullptr)->post(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post() = 0;
    };
    template <class Handler>
    struct Of final : Base {
        explicit Of(Handler h) : handler(std::move(h)) {}
        void post() override { asio::post(std::move(handler)); }
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

// Guards every parked waiter's handler and its link to the parking service.
std::mutex parking_mutex;

class Parking;

}  // namespace

struct FairMutex::Waiter {
    Resume resume;
    Parking* parking = nullptr;  // set while `resume` is parked

    ~Waiter();
    // Takes the handler back if it is still parked; empty when the
    // execution context it belongs to has already dropped it.
    Resume unpark();
};

namespace {

// Keeps track, per execution context, of the tasks parked in a FairMutex.
// A lock can outlive the context its waiters run on; when that context shuts
// down, their handlers must be destroyed while it still exists, because
// destroying a task's handler posts the unwinding of its coroutine there.
class Parking : public asio::execution_context::service {
public:
    using key_type = Parking;
    static inline asio::execution_context::id id;

    explicit Parking(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Both called with parking_mutex held.
    void add(FairMutex::Waiter* waiter) { parked_.insert(waiter); }
    void remove(FairMutex::Waiter* waiter) { parked_.erase(waiter); }

private:
    void shutdown() override {
        std::vector<Resume> dropped;
        {
            std::lock_guard lock(parking_mutex);
            for (FairMutex::Waiter* waiter : parked_) {
                dropped.push_back(std::move(waiter->resume));
                waiter->parking = nullptr;
            }
            parked_.clear();
        }
        // `dropped` goes out of scope here, outside the lock.
    }

    std::unordered_set<FairMutex::Waiter*> parked_;
};

}  // namespace

Resume FairMutex::Waiter::unpark() {
    std::lock_guard lock(parking_mutex);
    if (parking == nullptr) return {};
    parking->remove(this);
    parking = nullptr;
    return std::move(resume);
}

FairMutex::Waiter::~Waiter() {
    // Only a lock destroyed with tasks still waiting gets here with a parked
    // handler; those tasks are unwound without being resumed.
    Resume dropped = unpark();
}

Task<FairMutex::Guard> FairMutex::lock() {
    if (Guard guard = try_lock(); guard.owns_lock()) co_return guard;

    const auto executor = co_await asio::this_coro::executor;
    Parking& parking = asio::use_service<Parking>(asio::query(executor, asio::execution::context));
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &parking](auto handler) {
            std::unique_lock lock(mutex_);
            if (!locked_) {
                // Released between the first look and now.
                locked_ = true;
                lock.unlock();
                asio::post(std::move(handler));
                return;
            }
            auto waiter = std::make_shared<Waiter>();
            {
                std::lock_guard parked(parking_mutex);
                waiter->resume = Resume(std::move(handler));
                waiter->parking = &parking;
                parking.add(waiter.get());
            }
            waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
    // The releasing holder handed the lock over before resuming us.
    co_return Guard(this);
}

FairMutex::Guard FairMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
}

std::size_t FairMutex::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void FairMutex::release() {
    Resume next;
    {
        std::lock_guard lock(mutex_);
        // Waiters whose runtime has shut down were dropped; skip them.
        while (!next && !waiters_.empty()) {
            next = waiters_.front()->unpark();
            waiters_.pop_front();
        }
        locked_ = static_cast<bool>(next);
    }
    // Resumed through its executor, never from inside this call, so a chain
    // of hand-overs cannot grow the stack.
    if (next) std::move(next).post();
}

FairMutex::Guard& FairMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void FairMutex::Guard::unlock() {
    if (FairMutex* owner = std::exchange(owner_, nullptr)) owner->release();
}

}  // namespace base

// Async child processes of the POSIX backend. The output pipes and the end
// of the child are awaited through the scheduler's reactor, so a running
// child holds no thread, and both pipes are drained at once, so a child that
// fills one while the other is being read cannot stall.

#include "platform/async_child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <variant>

namespace asio = boost::asio;
using boost::system::error_code;

namespace platform {
namespace {

using Descriptor = asio::posix::stream_descriptor;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

bool is_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Reads a pipe to its end: no error at the end, else the read's error.
asio::awaitable<error_code> read_to_end(Descriptor& pipe, std::string& text) {
    auto [error, size] = co_await asio::async_read(pipe, asio::dynamic_buffer(text), as_result);
    static_cast<void>(size);
    co_return error == asio::error::eof ? error_code() : error;
}

// Waits until `watch` turns readable, or a moment has passed. The reactor
// reports a change of readiness once, and may report it before the wait is
// queued; the caller therefore looks again after each wait, and the moment
// bounds a wait whose report came too early. (Nothing here touches `watch`
// once the wait is queued: the wait may end, and its caller's frame with
// `watch` in it, on another thread at once.)
asio::awaitable<error_code> await_readable(Descriptor& watch) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer recheck(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    const auto ended = co_await (watch.async_wait(Descriptor::wait_read, as_result) || recheck.async_wait(as_result));
    if (ended.index() != 0) co_return error_code();
    const auto [error] = std::get<0>(ended);
    co_return error == asio::error::operation_aborted ? error_code() : error;
}

// Waits for the child to end and reaps it, giving its exit code.
asio::awaitable<OsResult<int>> wait_for_exit(asio::any_io_executor blocking, std::intptr_t pid) {
    // A process descriptor turns readable when the process ends. (Called
    // through syscall: this C library's header declares pidfd_open without
    // C linkage.)
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        // Without process descriptors, a thread of the blocking pool waits.
        co_return co_await asio::co_spawn(
            blocking, [pid]() -> asio::awaitable<OsResult<int>> { co_return wait_process(pid); }, asio::use_awaitable);
    }
    Descriptor watch(co_await asio::this_coro::executor, fd);
    while (!is_readable(fd)) {
        if (const error_code error = co_await await_readable(watch)) {
            co_return std::unexpected(os_error_from_code(error.value()));
        }
    }
    co_return wait_process(pid);
}

}  // namespace

asio::awaitable<OsResult<ProcessOutput>> run_child_async(ProcessSpec spec, asio::any_io_executor blocking) {
    auto started = start_process(spec);
    if (!started) co_return std::unexpected(started.error());

    const auto executor = co_await asio::this_coro::executor;
    Descriptor out_pipe(executor, static_cast<int>(started->stdout_fd));
    Descriptor err_pipe(executor, static_cast<int>(started->stderr_fd));
    ProcessOutput output;

    using namespace asio::experimental::awaitable_operators;
    auto [out_error, err_error, exit_code] = co_await (read_to_end(out_pipe, output.out) &&
                                                       read_to_end(err_pipe, output.err) &&
                                                       wait_for_exit(std::move(blocking), started->pid));
    co_return child_outcome(std::move(output), out_error, err_error, exit_code);
}

}  // namespace platform

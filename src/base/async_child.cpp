// Async child processes. The output pipes and the end of the child are
// awaited through the scheduler's reactor, so a running child holds no
// thread, and both pipes are drained at once, so a child that fills one while
// the other is being read cannot stall.

#include "base/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace asio = boost::asio;
using boost::system::error_code;

namespace base {
namespace {

using Descriptor = asio::posix::stream_descriptor;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

bool is_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Reads a pipe to its end: no error at the end, else the read's error.
Task<error_code> read_to_end(Descriptor& pipe, std::string& text) {
    auto [error, size] = co_await asio::async_read(pipe, asio::dynamic_buffer(text), as_result);
    static_cast<void>(size);
    co_return error == asio::error::eof ? error_code() : error;
}

// Waits until `watch` turns readable. The reactor reports a change of
// readiness once, and may report it before the wait is queued; so once the
// wait is queued, a direct look cancels it when the descriptor is readable
// already. An aborted wait is no error: the caller looks again.
Task<error_code> await_readable(Descriptor& watch) {
    auto [error] = co_await asio::async_initiate<decltype(as_result), void(error_code)>(
        [&watch](auto handler) {
            watch.async_wait(Descriptor::wait_read, std::move(handler));
            if (is_readable(watch.native_handle())) watch.cancel();
        },
        as_result);
    co_return error == asio::error::operation_aborted ? error_code() : error;
}

// Waits for the child to end and reaps it, giving its exit code.
Task<platform::OsResult<int>> wait_for_exit(Runtime& runtime, std::intptr_t pid) {
    // A process descriptor turns readable when the process ends. (Called
    // through syscall: this C library's header declares pidfd_open without
    // C linkage.)
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        // Without process descriptors, a thread of the blocking pool waits.
        co_return co_await runtime.run_blocking([pid] { return platform::wait_process(pid); });
    }
    Descriptor watch(co_await asio::this_coro::executor, fd);
    while (!is_readable(fd)) {
        if (const error_code error = co_await await_readable(watch)) {
            co_return std::unexpected(platform::os_error_from_code(error.value()));
        }
    }
    co_return platform::wait_process(pid);
}

}  // namespace

Task<platform::OsResult<platform::ProcessOutput>> run_child(Runtime& runtime, platform::ProcessSpec spec) {
    auto started = platform::start_process(spec);
    if (!started) co_return std::unexpected(started.error());

    const auto executor = co_await asio::this_coro::executor;
    Descriptor out_pipe(executor, started->stdout_fd);
    Descriptor err_pipe(executor, started->stderr_fd);
    platform::ProcessOutput output;

    using namespace asio::experimental::awaitable_operators;
    auto [out_error, err_error, exit_code] = co_await (read_to_end(out_pipe, output.out) &&
                                                       read_to_end(err_pipe, output.err) &&
                                                       wait_for_exit(runtime, started->pid));
    if (!exit_code) co_return std::unexpected(exit_code.error());
    for (const error_code& error : {out_error, err_error}) {
        if (error) co_return std::unexpected(platform::os_error_from_code(error.value()));
    }
    output.exit_code = *exit_code;
    co_return output;
}

}  // namespace base

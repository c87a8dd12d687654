// Async child processes of the Win32 backend. The output pipes are read with
// overlapped reads and the process handle is waited on through the
// scheduler's completion port, so a running child holds no scheduler thread,
// and both pipes are drained at once, so a child that fills one while the
// other is being read cannot stall.

#include "platform/async_child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <windows.h>

#include <string>

namespace asio = boost::asio;
using boost::system::error_code;

namespace platform {
namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Reads a pipe to its end (the writer gone): no error then, else the read's.
asio::awaitable<error_code> read_to_end(asio::windows::stream_handle& pipe, std::string& text) {
    auto [error, size] = co_await asio::async_read(pipe, asio::dynamic_buffer(text), as_result);
    static_cast<void>(size);
    const bool ended = error == asio::error::eof || error == asio::error::broken_pipe ||
                       error.value() == ERROR_BROKEN_PIPE;
    co_return ended ? error_code() : error;
}

// Waits for the child to end and gives its exit code.
asio::awaitable<OsResult<int>> wait_for_exit(asio::windows::object_handle& process) {
    auto [error] = co_await process.async_wait(as_result);
    if (error) co_return std::unexpected(os_error_from_code(error.value()));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.native_handle(), &code)) co_return std::unexpected(last_os_error());
    co_return static_cast<int>(code);
}

}  // namespace

asio::awaitable<OsResult<ProcessOutput>> run_child_async(ProcessSpec spec, asio::any_io_executor) {
    auto started = start_process(spec);
    if (!started) co_return std::unexpected(started.error());

    const auto executor = co_await asio::this_coro::executor;
    // Each takes over its handle and closes it.
    asio::windows::stream_handle out_pipe(executor, reinterpret_cast<HANDLE>(started->stdout_fd));
    asio::windows::stream_handle err_pipe(executor, reinterpret_cast<HANDLE>(started->stderr_fd));
    asio::windows::object_handle process(executor, reinterpret_cast<HANDLE>(started->pid));
    ProcessOutput output;

    using namespace asio::experimental::awaitable_operators;
    auto [out_error, err_error, exit_code] = co_await (read_to_end(out_pipe, output.out) &&
                                                       read_to_end(err_pipe, output.err) &&
                                                       wait_for_exit(process));
    co_return child_outcome(std::move(output), out_error, err_error, exit_code);
}

}  // namespace platform

#pragma once
// Child processes awaited on the async runtime's executor. Portable header;
// each backend awaits the output pipes and the end of the child with what
// its system offers (a reactor here, a completion port on Windows), so a
// running child holds no thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/platform.hpp"

namespace platform {

// Runs the program to its end (as start_process starts it), reading both
// output pipes at once. `blocking` is an executor where a blocking wait may
// run when the system offers no way to await the child's end.
boost::asio::awaitable<OsResult<ProcessOutput>> run_child_async(ProcessSpec spec,
                                                                boost::asio::any_io_executor blocking);

// The outcome of a child whose output was read into `output`: the end's
// error first, then a read's, else the output with the exit code.
OsResult<ProcessOutput> child_outcome(ProcessOutput output, boost::system::error_code out_error,
                                      boost::system::error_code err_error, const OsResult<int>& exit_code);

}  // namespace platform

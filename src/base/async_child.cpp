// Async child processes: the platform awaits the child on the scheduler's
// executor; a blocking wait, where one is needed, goes to the blocking pool.

#include "base/async.hpp"
#include "platform/async_child.hpp"

namespace base {

Task<platform::OsResult<platform::ProcessOutput>> run_child(Runtime& runtime, platform::ProcessSpec spec) {
    co_return co_await platform::run_child_async(std::move(spec), runtime.blocking_executor());
}

}  // namespace base

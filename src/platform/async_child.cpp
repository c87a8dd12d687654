// What every backend's async child shares.

#include "platform/async_child.hpp"

namespace platform {

OsResult<ProcessOutput> child_outcome(ProcessOutput output, boost::system::error_code out_error,
                                      boost::system::error_code err_error, const OsResult<int>& exit_code) {
    if (!exit_code) return std::unexpected(exit_code.error());
    for (const boost::system::error_code& error : {out_error, err_error}) {
        if (error) return std::unexpected(os_error_from_code(error.value()));
    }
    output.exit_code = *exit_code;
    return output;
}

}  // namespace platform

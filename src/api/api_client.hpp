#pragma once
// The one HTTPS client of the program, shared by every request to the maker's
// service. A cheap handle: copies share one connection pool.

#include <memory>
#include <string>

#include "base/result.hpp"

namespace zelvo_dock_lib::api {

class ApiClient {
public:
    struct Impl;
    ApiClient() = default;
    explicit ApiClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Impl* impl() const { return impl_.get(); }

private:
    std::shared_ptr<Impl> impl_;
};

// Builds the shared client, or gives the error text of why it cannot be built.
base::Result<ApiClient> build_api_client();

}  // namespace zelvo_dock_lib::api

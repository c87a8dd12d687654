#pragma once
// The single-instance facility. The first process of a program takes the
// instance lock and opens an endpoint; a later process finds the lock taken,
// hands its working directory and arguments over to the running instance and
// ends before any window exists. How the two meet is the backend's
// (hand_over.hpp); this part is portable.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"
#include "framework/hand_over.hpp"

namespace framework::detail {

class SingleInstanceFacility final : public Plugin {
public:
    explicit SingleInstanceFacility(SingleInstancePlugin settings) : settings_(std::move(settings)) {}
    std::string_view name() const override { return "single-instance"; }
    base::Result<PluginStart> start(AppHandle app, const std::vector<std::string>& args) override;
    void loop_starting(AppHandle app) override;

private:
    SingleInstancePlugin settings_;
    std::unique_ptr<InstanceEndpoint> endpoint_;
};

}  // namespace framework::detail

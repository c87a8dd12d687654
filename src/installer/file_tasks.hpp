#pragma once
// File operations of installs and uninstalls run on the runtime's blocking
// pool, so that a slow disk never holds a scheduler thread.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async.hpp"
#include "base/result.hpp"

namespace zelvo_dock_lib::installer {

// The error description when the pool could not carry the operation out.
inline constexpr std::string_view background_task_failed = "background task failed";

// Runs `fn`, which gives a platform::OsResult, on the blocking pool and gives
// its value or the system's error text.
//
// Pass a named function object: g++ 12 destroys a lambda or a braced
// temporary that is written out inside a co_await expression twice.
template <class F>
auto run_file_task(base::Runtime& runtime, F fn)
    -> base::Task<base::Result<typename std::invoke_result_t<F>::value_type>> {
    using Outcome = std::invoke_result_t<F>;
    std::optional<Outcome> outcome;
    try {
        outcome.emplace(co_await runtime.run_blocking(std::move(fn)));
    } catch (const std::exception&) {
        outcome.reset();
    }
    if (!outcome) co_return base::fail(std::string(background_task_failed));
    if (!*outcome) co_return base::fail(outcome->error().text());
    if constexpr (std::is_void_v<typename Outcome::value_type>) {
        co_return base::ok();
    } else {
        co_return std::move(**outcome);
    }
}

}  // namespace zelvo_dock_lib::installer

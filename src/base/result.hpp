#pragma once
// Errors are values: a Result holds either the value or one plain error text,
// the form in which every failure of this program finally reaches the page.

#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

}  // namespace base

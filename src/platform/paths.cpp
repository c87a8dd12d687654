// Path text that every backend shares, on its separators.

#include "platform/platform.hpp"

namespace platform {

std::string join_path(std::string_view base, std::string_view component) {
    std::string joined(base);
    if (!joined.empty() && !is_path_separator(joined.back())) joined.push_back(path_separator());
    joined.append(component);
    return joined;
}

}  // namespace platform

#pragma once
// The contents that the crash test's writer cycles through: each of its own
// length and letter, so that a mix of two can never pass for one of them.

#include <cstddef>
#include <string>

namespace test_support {

inline constexpr std::size_t payload_count = 4;

inline std::string payload(std::size_t index) {
    return std::string(256 * 1024 + index * 4099, static_cast<char>('a' + index));
}

}  // namespace test_support

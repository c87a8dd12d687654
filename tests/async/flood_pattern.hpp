#pragma once
// The bytes the child helper floods its output streams with, known to the
// tests so that they can check every byte arrived in order.

#include <cstddef>
#include <string>

inline std::string flood_pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
    return bytes;
}

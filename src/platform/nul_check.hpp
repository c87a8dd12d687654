#pragma once
// Shared by every backend: a path, program name or argument that holds a NUL
// character cannot reach the system whole. The system's calls take C strings
// (or, on Windows, a command line and names that end at the first NUL), so
// such a text would silently stand for the shorter text before the NUL: a
// different file. Every call that hands a text to the system refuses one that
// holds a NUL with `nul_character_error()` instead.

#include <expected>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace platform::detail {

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// True when any of the texts holds a NUL.
template <class... Texts>
bool any_holds_nul(const Texts&... texts) {
    return (holds_nul(texts) || ...);
}

inline std::unexpected<OsError> refuse_nul() { return std::unexpected(nul_character_error()); }

// Whether a process's program, arguments or working folder hold a NUL.
inline bool spec_holds_nul(const ProcessSpec& spec) {
    if (holds_nul(spec.program)) return true;
    if (spec.working_dir && holds_nul(*spec.working_dir)) return true;
    for (const std::string& arg : spec.args) {
        if (holds_nul(arg)) return true;
    }
    return false;
}

}  // namespace platform::detail

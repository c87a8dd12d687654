#pragma once
// The form in which the file calls of the Win32 backend hand a path to the
// system.
//
// Windows normalises a plain path before it acts on it: it stops at MAX_PATH
// (260 characters), strips a trailing dot or blank from a name and takes a
// device name such as "CON" or "aux.txt" in any folder for the device. A
// folder that holds such names, or lies deeper than that, then cannot be
// reached. The extended-length form ("\\?\C:\...", "\\?\UNC\server\share\...")
// turns that normalisation off: the path goes to the file system as it
// stands, up to about 32,767 characters. So an absolute path is first
// normalised here the way the system would (a '/' becomes '\', "." and ".."
// are resolved, repeated separators collapse) and then given the prefix.

#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace platform::win32 {

// A UTF-16 path in extended-length form when it is absolute (a drive's
// "C:\" or a share's "\\server\share"); a relative path ("a\b", "C:a",
// "\a"), one already in "\\?\" or "\\.\" form, and an incomplete share are
// kept as they are, for the system to resolve.
std::wstring extended_length(std::wstring_view path);

// The UTF-16 of a path for a file call, in the form above. A path holding a
// NUL, or text that is not UTF-8, is refused.
OsResult<std::wstring> file_call_path(std::string_view path);

}  // namespace platform::win32

#pragma once
// Unicode text helpers: trimming of White_Space, UTF-8 validation and lossy
// decoding, UTF-16 conversion, Base64.

#include <string>
#include <string_view>

namespace base::text {

// Removes Unicode White_Space (the whole property, not only ASCII) from both
// ends of UTF-8 text. Invalid sequences are kept as they are.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// UTF-8 with every ill-formed sequence replaced by U+FFFD (one replacement per
// maximal subpart, as Unicode recommends).
std::string from_utf8_lossy(std::string_view bytes);

// UTF-8 to UTF-16 (code units in native order) and back; ill-formed input is
// replaced by U+FFFD.
std::u16string to_utf16(std::string_view utf8);
std::string from_utf16(std::u16string_view utf16);

// Base64 (RFC 4648): the standard alphabet, padded with "=".
std::string base64(std::string_view bytes);

// ASCII-only case change, leaving other bytes untouched.
std::string ascii_lower(std::string_view text);

}  // namespace base::text

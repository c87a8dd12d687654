#pragma once
// Brotli compression for tests that build embedded-file tables at run time.

#include <brotli/encode.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace framework_test {

inline std::vector<std::uint8_t> brotli_encode(std::string_view bytes) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    std::size_t size = out.size();
    if (BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()) == BROTLI_FALSE) {
        return {};
    }
    out.resize(size);
    return out;
}

}  // namespace framework_test

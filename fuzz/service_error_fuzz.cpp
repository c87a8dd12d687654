// Feeds an arbitrary status and body to the text of the service's failed
// replies: it must never fail, and must give exactly one of its three kinds
// of text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/service.hpp"

using namespace zelvo_dock_lib::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string text = service_error_message(status, body);
    if (status == 429) {
        if (text != rate_limited_text) std::abort();
        return 0;
    }
    const auto envelope = base::json::read<ErrorEnvelope>(body);
    const std::string expected =
        envelope ? envelope->error.code + ": " + envelope->error.message : std::string(service_error_text);
    if (text != expected) std::abort();
    // An envelope that reads must still read once written back.
    if (envelope && !base::json::read<ErrorEnvelope>(base::json::write(*envelope))) std::abort();
    return 0;
}

// Feeds arbitrary bytes to the single-instance hand-over reader, as the
// running instance meets them: the message on the stream (kind, length,
// text) read whole and in pieces, and the text read into the working
// directory and the arguments. Reading must never fail; the pieces must give
// what the whole gives; a complete message must be exactly what the later
// process would have sent; the text's pieces are valid UTF-8 without "|" and
// read back as themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "framework/hand_over.hpp"

namespace {

using framework::detail::HandOverMessageReader;

void check_piece(std::string_view piece) {
    if (!base::text::is_valid_utf8(piece) || piece.find('|') != std::string_view::npos ||
        piece.find('\0') != std::string_view::npos) {
        std::abort();
    }
}

void check_text(std::string_view text) {
    const auto read = framework::detail::read_hand_over_text(text);
    check_piece(read.cwd);
    for (const auto& arg : read.args) check_piece(arg);
    const std::string again = framework::detail::hand_over_text(read.cwd, read.args);
    if (framework::detail::read_hand_over_text(again) != read) std::abort();
    // Text that was valid to its zero byte is exactly what was sent.
    const std::string_view sent = text.substr(0, text.find('\0'));
    if (base::text::is_valid_utf8(sent) && again != std::string(sent) + '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    HandOverMessageReader whole;
    const std::size_t taken = whole.feed(input);
    // The same bytes in pieces of a size the input chooses.
    HandOverMessageReader pieces;
    const std::size_t step = size > 0 ? 1 + data[size - 1] % 13 : 1;
    std::size_t at = 0;
    while (at < size && pieces.state() == HandOverMessageReader::State::reading) {
        at += pieces.feed(input.substr(at, step));
    }
    if (pieces.state() != whole.state() || pieces.text() != whole.text() || at != taken || taken > size) std::abort();
    switch (whole.state()) {
        case HandOverMessageReader::State::reading:
            if (taken != size || whole.missing() == 0) std::abort();
            break;
        case HandOverMessageReader::State::complete:
            if (whole.missing() != 0 ||
                framework::detail::hand_over_message(whole.text()) != input.substr(0, taken)) {
                std::abort();
            }
            check_text(whole.text());
            break;
        case HandOverMessageReader::State::refused:
            if (taken != 8 || whole.feed(input) != 0) std::abort();
            break;
    }
    check_text(input);
    return 0;
}

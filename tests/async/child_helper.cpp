// The outside program of the child-process tests.
//   child_helper args A B ...       writes each argument and a NUL to stdout
//   child_helper flood BYTES        writes BYTES bytes to stdout and to stderr,
//                                   alternating between them in small pieces
//   child_helper exit CODE [TEXT]   writes TEXT to stderr, ends with CODE
//   child_helper relay PATH         copies what arrives through the named pipe
//                                   PATH to stdout, until its writer closes it

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "flood_pattern.hpp"

namespace {

// Writes the bytes and passes them on at once, so that the two streams
// really alternate; a failed write ends the program.
void emit(std::FILE* stream, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() || std::fflush(stream) != 0) {
        std::_Exit(90);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) emit(stdout, std::string(argv[i]) + '\0');
        return 0;
    }
    if (mode == "flood" && argc == 3) {
        const std::size_t total = std::stoul(argv[2]);
        const std::string out = flood_pattern(total, 1);
        const std::string err = flood_pattern(total, 2);
        constexpr std::size_t piece = 4096;
        for (std::size_t at = 0; at < total; at += piece) {
            emit(stdout, std::string_view(out).substr(at, piece));
            emit(stderr, std::string_view(err).substr(at, piece));
        }
        return 0;
    }
    if (mode == "exit" && argc >= 3) {
        if (argc > 3) emit(stderr, argv[3]);
        return std::atoi(argv[2]);
    }
    if (mode == "relay" && argc == 3) {
        std::ifstream pipe(argv[2], std::ios::binary);
        if (!pipe) return 91;
        emit(stdout, std::string(std::istreambuf_iterator<char>(pipe), std::istreambuf_iterator<char>()));
        return 0;
    }
    return 99;
}

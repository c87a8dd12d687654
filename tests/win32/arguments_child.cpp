// A program that writes the arguments platform::program_arguments gives it,
// each as its UTF-8 bytes followed by a NUL, to its standard output.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/platform.hpp"

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    for (const auto& arg : platform::program_arguments(argc, argv)) {
        std::fwrite(arg.c_str(), 1, arg.size() + 1, stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

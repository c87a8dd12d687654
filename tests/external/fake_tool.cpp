// A stand-in for the link opener and the folder dialog; see fake_tool.hpp.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fake_tool.hpp"

namespace fake = zelvo_test::fake_tool;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (const char* log = std::getenv(fake::log_variable); log != nullptr && *log != '\0') {
        std::ofstream(log, std::ios::binary | std::ios::app) << base::json::write(args) << "\n";
    }
    if (const char* text = std::getenv(fake::print_variable); text != nullptr) std::cout << text << std::flush;
    if (const char* code = std::getenv(fake::exit_variable); code != nullptr && *code != '\0') {
        std::cerr << "The stand-in was told to fail.\n";
        return std::atoi(code);
    }
    return 0;
}

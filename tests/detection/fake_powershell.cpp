// A stand-in for "powershell.exe" that answers the product-version read of
// plug-in bundles; see fake_powershell.hpp.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fake_powershell.hpp"

namespace fake = zelvo_test::fake_powershell;

namespace {

int refuse(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

// The text after the marker on the file's first marker line, without its
// line end; empty when the file has no such line.
std::string product_version_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(fake::version_marker)) continue;
        line.erase(0, fake::version_marker.size());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);

    if (const char* log = std::getenv(fake::log_variable); log != nullptr && *log != '\0') {
        std::ofstream(log, std::ios::binary | std::ios::app) << base::json::write(args) << "\n";
    }

    if (args.size() != 6 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-Command" ||
        args[3] != fake::version_script || args[4] != "--") {
        return refuse("The stand-in PowerShell was started with unexpected arguments.");
    }
    const std::string& target = args[5];

    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (!std::filesystem::exists(status)) return refuse("Get-Item : Cannot find path '" + target + "'.");

    // A folder has no version information: PowerShell prints nothing.
    std::string output;
    if (!std::filesystem::is_directory(status)) {
        const std::string version = product_version_of(target);
        if (!version.empty()) output = version + "\r\n";
    }
    std::cout << output << std::flush;

    if (const char* code = std::getenv(fake::exit_variable); code != nullptr && *code != '\0') {
        std::cerr << "The stand-in PowerShell was told to fail.\n";
        return std::atoi(code);
    }
    return 0;
}

// A stand-in for "powershell.exe" that answers the product-version read of
// plug-in bundles; see fake_powershell.hpp.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fake_powershell.hpp"
#include "platform/platform.hpp"

namespace fake = zelvo_test::fake_powershell;

namespace {

int refuse(const std::string& message) {
    std::cerr << message << "\n";
    return 1;
}

// The text after the marker on the file's first marker line, without its
// line end; empty when the file has no such line.
std::string product_version_of(const std::string& path) {
    const auto content = platform::read_file(path);
    if (!content) return {};
    std::istringstream in(*content);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(fake::version_marker)) continue;
        line.erase(0, fake::version_marker.size());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    return {};
}

// PowerShell's single-quote characters: the ASCII one and the four
// typographic ones (UTF-8).
std::size_t quote_length(std::string_view text) {
    if (text.starts_with('\'')) return 1;
    for (std::string_view quote : {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"}) {
        if (text.starts_with(quote)) return quote.size();
    }
    return 0;
}

// The target of the version-read command, or nothing when the command is not
// one, or its literal is ended early by a quote that is not doubled.
std::optional<std::string> target_of(std::string_view command) {
    constexpr std::string_view prefix = "$p='";
    constexpr std::string_view suffix = "'; (Get-Item -LiteralPath $p).VersionInfo.ProductVersion";
    if (!command.starts_with(prefix) || !command.ends_with(suffix)) return std::nullopt;
    std::string_view literal = command.substr(prefix.size(), command.size() - prefix.size() - suffix.size());
    std::string target;
    while (!literal.empty()) {
        const std::size_t first = quote_length(literal);
        if (first == 0) {
            target += literal.front();
            literal.remove_prefix(1);
            continue;
        }
        const std::size_t second = quote_length(literal.substr(first));
        if (second == 0) return std::nullopt;
        target.append(literal.substr(first, second));
        literal.remove_prefix(first + second);
    }
    return target;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = platform::program_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());  // the program itself

    if (const char* log = std::getenv(fake::log_variable); log != nullptr && *log != '\0') {
        std::ofstream(log, std::ios::binary | std::ios::app) << base::json::write(args) << "\n";
    }

    if (args.size() != 4 || args[0] != "-NoProfile" || args[1] != "-NonInteractive" || args[2] != "-Command") {
        return refuse("The stand-in PowerShell was started with unexpected arguments.");
    }
    const std::optional<std::string> parsed = target_of(args[3]);
    if (!parsed) return refuse("The stand-in PowerShell cannot run this command: " + args[3]);
    const std::string& target = *parsed;

    const platform::FileType type = platform::file_type(target);
    if (type == platform::FileType::none) return refuse("Get-Item : Cannot find path '" + target + "'.");

    // A folder has no version information: PowerShell prints nothing.
    std::string output;
    if (type != platform::FileType::directory) {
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

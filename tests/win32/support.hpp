#pragma once
// Shared helpers of the Windows tests.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace win32_test {

inline const std::string child_program = ZELVO_TEST_CHILD;

inline platform::ProcessSpec child(std::vector<std::string> args) { return {child_program, std::move(args), std::nullopt}; }

// Splits NUL-terminated items.
inline std::vector<std::string> items(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
        out.push_back(bytes.substr(start, end - start));
    }
    return out;
}

inline void put(const std::string& path, const std::string& content) {
    auto file = platform::File::create_truncate(path);
    if (!file || !file->write_all(content)) throw std::runtime_error("cannot write " + path);
}

inline std::string slurp(const std::string& path) {
    auto content = platform::read_file(path);
    return content ? *content : "<unreadable: " + content.error().text() + ">";
}

// The names in a folder.
inline std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(folder))) {
        const auto name = entry.path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A path below the absolute `base` that is longer than `length` characters,
// made of folder names of the kind preset and sample libraries have.
inline std::string deep_path(const std::string& base, std::size_t length) {
    std::string path = base;
    for (int level = 1; path.size() <= length; ++level) {
        path = platform::join_path(path, "Factory Presets and Samples, Part " + std::to_string(level));
    }
    return path;
}

// The extended-length form of an absolute drive path, written out here so
// that a fixture made with it does not rest on the backend under test.
inline std::wstring literal_path(const std::string& absolute) {
    std::wstring wide = std::filesystem::u8path(absolute).wstring();
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    return L"\\\\?\\" + wide;
}

// What the stand-in "powershell.exe" recorded in its log: each run as the
// list of its arguments.
inline std::vector<std::vector<std::string>> stand_in_runs(const std::string& log) {
    std::vector<std::vector<std::string>> runs;
    const auto content = platform::read_file(log);
    if (!content) return runs;
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        const std::size_t count = std::stoul(line.substr(0, colon));
        std::vector<std::string> args(1);
        for (std::size_t i = colon + 1; i < line.size(); ++i) {
            if (line[i] == ',') {
                args.emplace_back();
                continue;
            }
            args.back().push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
            ++i;
        }
        if (count == 0) args.clear();
        runs.push_back(std::move(args));
    }
    return runs;
}

}  // namespace win32_test

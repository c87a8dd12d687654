#pragma once
// Small helpers for tests that touch the environment and the disk.

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"

namespace test_support {

// Sets or unsets one environment variable and restores it when destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value)
        : name_(std::move(name)), old_(platform::get_env(name_)) {
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (auto set = platform::set_env(name_, value); !set) throw std::runtime_error(set.error().text());
    }
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder under the system's temporary folder, removed with all its
// content when destroyed.
class TempFolder {
public:
    TempFolder() {
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device seed;
        std::mt19937 generator(seed());
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = "zelvo-test-";
            for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(generator)]);
            std::error_code ec;
            if (std::filesystem::create_directory(base / name, ec)) {
                path_ = (base / name).string();
                return;
            }
            if (ec) throw std::system_error(ec, "create_directory");
        }
        throw std::runtime_error("no free name for a temporary folder");
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return platform::join_path(path_, name); }

private:
    std::string path_;
};

}  // namespace test_support

#include "updater/updater.hpp"

#include <string>
#include <utility>

#include "base/text.hpp"
#include "zelvo/build_config.hpp"

namespace zelvo_dock_lib::updater {
namespace {

// The Windows program reads its own path into a buffer of this many UTF-16
// units; a path that fills it is treated as unknown, and so it is here.
constexpr std::size_t path_buffer_units = 260;

using SetText = void (*)(const char*);
using SetKey = int (*)(const char*);
using SetDetails = void (*)(const char16_t*, const char16_t*, const char16_t*);
using SetWideText = void (*)(const char16_t*);
using SetInt = void (*)(int);
using Action = void (*)();

template <class Fn>
Fn entry_point(const platform::Library& library, const char* name) {
    return reinterpret_cast<Fn>(library.symbol(name));
}

std::optional<std::string> library_path_beside(const std::string& executable) {
    if (base::text::to_utf16(executable).size() >= path_buffer_units) return std::nullopt;
    const auto cut = executable.find_last_of("/\\");
    if (cut == std::string::npos) return std::nullopt;
    return executable.substr(0, cut + 1) + std::string(library_file_name);
}

}  // namespace

std::string feed_address() { return std::string(zelvo::build::api_base_url) + std::string(feed_path); }

Bridge::Bridge(ExecutablePath executable_path) : executable_path_(std::move(executable_path)) {}

bool Bridge::load_library() {
    if (library_) return true;
    const auto executable = executable_path_();
    if (!executable) return false;
    const auto path = library_path_beside(*executable);
    if (!path) return false;
    auto library = platform::Library::open(*path);
    if (!library || !library->loaded()) return false;
    library_ = std::move(*library);
    return true;
}

int Bridge::configure(bool automatic_check, const char16_t* version) {
    if (!load_library()) return result_not_loaded;
    const auto set_automatic = entry_point<SetInt>(*library_, "win_sparkle_set_automatic_check_for_updates");
    if (configured_) {
        if (set_automatic == nullptr) return result_missing_entry_point;
        set_automatic(automatic_check ? 1 : 0);
        return result_done;
    }

    const auto set_appcast_url = entry_point<SetText>(*library_, "win_sparkle_set_appcast_url");
    const auto set_public_key = entry_point<SetKey>(*library_, "win_sparkle_set_eddsa_public_key");
    const auto set_app_details = entry_point<SetDetails>(*library_, "win_sparkle_set_app_details");
    const auto set_build_version = entry_point<SetWideText>(*library_, "win_sparkle_set_app_build_version");
    const auto set_interval = entry_point<SetInt>(*library_, "win_sparkle_set_update_check_interval");
    const auto init = entry_point<Action>(*library_, "win_sparkle_init");
    if (set_appcast_url == nullptr || set_public_key == nullptr || set_app_details == nullptr ||
        set_build_version == nullptr || set_interval == nullptr || set_automatic == nullptr || init == nullptr) {
        return result_missing_entry_point;
    }

    const std::string feed = feed_address();
    const std::u16string company(company_name);
    const std::u16string application(application_name);
    set_appcast_url(feed.c_str());
    if (set_public_key(zelvo::build::update_public_key) != 1) return result_key_refused;
    set_app_details(company.c_str(), application.c_str(), version);
    set_build_version(version);
    set_interval(check_interval_seconds);
    set_automatic(automatic_check ? 1 : 0);
    init();
    configured_ = true;
    return result_done;
}

int Bridge::check_with_ui() {
    if (!load_library() || !configured_) return result_not_loaded;
    const auto check = entry_point<Action>(*library_, "win_sparkle_check_update_with_ui");
    if (check == nullptr) return result_missing_entry_point;
    check();
    return result_done;
}

Bridge& process_bridge() {
    static Bridge bridge;
    return bridge;
}

bool load_updater_library() { return process_bridge().load_library(); }

int updater_configure(bool automatic_check, const char16_t* version) {
    return process_bridge().configure(automatic_check, version);
}

int updater_check_with_ui() { return process_bridge().check_with_ui(); }

base::Status status_of(int result) {
    if (result == result_done) return base::ok();
    return base::fail(std::string(update_service_unavailable));
}

base::Status apply_automatic_check(bool automatic_check) {
    const std::u16string version = base::text::to_utf16(zelvo::build::version);
    return status_of(updater_configure(automatic_check, version.c_str()));
}

base::Status check_for_updates() { return status_of(updater_check_with_ui()); }

}  // namespace zelvo_dock_lib::updater

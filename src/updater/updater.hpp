#pragma once
// The bridge to the self-update library, "WinSparkle.dll" beside the
// executable: loaded at run time, configured and started once, afterwards
// told only the automatic-check setting. A build without the library runs
// normally and answers one error text wherever updates are asked for.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::updater {

inline constexpr std::string_view update_service_unavailable =
    "The Zelvo Dock update service is not available in this build.";

inline constexpr std::string_view library_file_name = "WinSparkle.dll";
inline constexpr std::string_view feed_path = "/dock/updates/windows/appcast.xml";
inline constexpr std::u16string_view company_name = u"Zelvo Audio";
inline constexpr std::u16string_view application_name = u"Zelvo Dock";
inline constexpr int check_interval_seconds = 86400;

// Result codes of the bridge operations.
inline constexpr int result_done = 0;
inline constexpr int result_not_loaded = 1;  // or, for the check, not configured yet
inline constexpr int result_missing_entry_point = 2;
inline constexpr int result_key_refused = 3;

// The update feed's address: the service's base address and the feed path.
std::string feed_address();

// The bridge's state: the loaded library and whether a configuration has
// completed. The program uses one per process (`process_bridge`); tests make
// their own with a stand-in for the executable's path.
class Bridge {
public:
    using ExecutablePath = std::function<platform::OsResult<std::string>()>;

    explicit Bridge(ExecutablePath executable_path = platform::executable_path);

    // True when the library is loaded afterwards. A failed load keeps
    // nothing, so the next call tries again.
    bool load_library();
    // `version` is NUL-terminated UTF-16 text. Gives a result code 0 to 3.
    int configure(bool automatic_check, const char16_t* version);
    // Shows the library's own update dialog. Gives a result code 0 to 2.
    int check_with_ui();

    bool configured() const { return configured_; }

private:
    ExecutablePath executable_path_;
    std::optional<platform::Library> library_;
    bool configured_ = false;
};

// The one bridge of the process. All callers run on the main thread.
Bridge& process_bridge();

bool load_updater_library();
int updater_configure(bool automatic_check, const char16_t* version);
int updater_check_with_ui();

// 0 is success; every other result code gives `update_service_unavailable`.
base::Status status_of(int result);

// Configures the library with the program's version and the given
// automatic-check setting.
base::Status apply_automatic_check(bool automatic_check);

// The body of the command `check_for_updates`.
base::Status check_for_updates();

}  // namespace zelvo_dock_lib::updater

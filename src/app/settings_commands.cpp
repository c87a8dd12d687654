#include "app/settings_commands.hpp"

#include "updater/updater.hpp"

namespace zelvo_dock_lib::app {

base::Status apply_update_settings(const storage::DockSettings& settings) {
    return updater::apply_automatic_check(settings.check_dock_updates_automatically);
}

storage::DockSettings get_settings() { return storage::load_settings(); }

base::Status save_settings(const storage::DockSettings& settings) {
    if (auto saved = storage::save_settings_file(settings); !saved) return saved;
    return apply_update_settings(settings);
}

}  // namespace zelvo_dock_lib::app

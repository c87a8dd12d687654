#pragma once
// The settings commands of the page and the hand-over of the automatic-check
// setting to the self-update library.

#include "base/result.hpp"
#include "storage/settings.hpp"

namespace zelvo_dock_lib::app {

// Passes the automatic-check setting on to the self-update library.
base::Status apply_update_settings(const storage::DockSettings& settings);

// The bodies of the commands `get_settings` and `save_settings`.
storage::DockSettings get_settings();
base::Status save_settings(const storage::DockSettings& settings);

}  // namespace zelvo_dock_lib::app

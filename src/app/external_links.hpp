#pragma once
// Opening the maker's web pages in the user's default browser. Only https
// links to the maker's web domain or one of its sub-domains are handed to
// the system's link opener; anything else is refused before a process starts.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::app {

inline constexpr std::string_view link_invalid_text = "This link is invalid.";
inline constexpr std::string_view link_not_verified_text = "Zelvo Dock only opens verified Zelvo Audio links.";

// "Could not open the link: {error}" when the opener cannot be started.
std::string link_open_error(const platform::OsError& error);
// "Could not open the link." when the opener ends with a non-zero exit code.
std::string link_open_failed();

// The link's serialised form when it is an https link to the maker's web
// domain or a sub-domain of it, else the refusal text.
base::Result<std::string> verified_link(std::string_view url);

// The command line of the system's link opener for a serialised link.
platform::ProcessSpec link_opener_command(std::string href);

// The command `open_external`: checks the link and waits for the opener.
// Runs on the main thread.
base::Status open_external(std::string_view url);

}  // namespace zelvo_dock_lib::app

#pragma once
// The public root certificates that the client trusts, built into the program
// so that no certificate store of the system is consulted at run time.

#include <string_view>

namespace zelvo_dock_lib::api {

// The certificates as one PEM text.
std::string_view root_certificates_pem();

}  // namespace zelvo_dock_lib::api

#pragma once
// The arguments a stand-in program was started with, after its own name, as
// UTF-8. One source per system (CMake picks it): on Windows they come from
// the wide command line, since main's argv holds them in the ANSI code page.

#include <string>
#include <vector>

namespace zelvo_test {

std::vector<std::string> stand_in_arguments(int argc, char** argv);

}  // namespace zelvo_test

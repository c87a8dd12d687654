#include "stand_in_arguments.hpp"

namespace zelvo_test {

std::vector<std::string> stand_in_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

}  // namespace zelvo_test

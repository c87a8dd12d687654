// The parts of File that every backend shares: moving and closing on
// destruction. Backends open, write, flush and close.

#include <utility>

#include "platform/platform.hpp"

namespace platform {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

File::~File() { close(); }

}  // namespace platform

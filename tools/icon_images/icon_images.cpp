// zelvo-icon-images: draws the program icon at each given size and writes
// it as an 8-bit RGBA PNG named "icon-<size>.png" into the folder.
//
//   zelvo-icon-images <folder> <size>...
//
// The executable's icon group is built from these files (src/app/resources).

#include <png.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/program_icon.hpp"

namespace {

bool write_icon(const std::string& folder, int size) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    zelvo_dock_lib::app::draw_program_icon(size, pixels);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size);
    image.height = static_cast<png_uint_32>(size);
    image.format = PNG_FORMAT_RGBA;
    const std::string path = folder + "/icon-" + std::to_string(size) + ".png";
    if (png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr) == 0) {
        std::fprintf(stderr, "zelvo-icon-images: cannot write %s: %s\n", path.c_str(), image.message);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zelvo-icon-images <folder> <size>...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string_view text = argv[i];
        int size = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (error != std::errc{} || end != text.data() + text.size() || size < 1 || size > 256) {
            std::fprintf(stderr, "zelvo-icon-images: not an icon size from 1 to 256: %s\n", argv[i]);
            return 2;
        }
        if (!write_icon(argv[1], size)) return 1;
    }
    return 0;
}

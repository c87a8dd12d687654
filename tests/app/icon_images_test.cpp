// The PNG images of the executable's icon group (src/app/resources) are the
// program icon's drawing at each size, so that they cannot drift from the
// window icon.

#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/program_icon.hpp"

namespace {

TEST(IconImages, AreTheProgramIconDrawnAtEachSize) {
    for (const int size : {32, 16, 24, 48, 64, 256}) {
        const std::string path = std::string(ZELVO_SOURCE_DIR) + "/src/app/resources/icon-" + std::to_string(size) + ".png";
        SCOPED_TRACE(path);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
        EXPECT_EQ(image.width, static_cast<png_uint_32>(size));
        EXPECT_EQ(image.height, static_cast<png_uint_32>(size));
        EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));
        image.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
        ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
        if (image.width != static_cast<png_uint_32>(size) || image.height != static_cast<png_uint_32>(size)) continue;

        std::vector<std::uint8_t> drawing(pixels.size());
        zelvo_dock_lib::app::draw_program_icon(size, drawing);
        const auto differs = std::mismatch(pixels.begin(), pixels.end(), drawing.begin()).first;
        const auto pixel = (differs - pixels.begin()) / 4;
        EXPECT_TRUE(differs == pixels.end()) << "pixel " << pixel % size << "," << pixel / size
                                         << " differs from the drawing";
    }
}

}  // namespace

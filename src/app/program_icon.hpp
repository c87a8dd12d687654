#pragma once
// The program icon: a rounded dark-green tile with a light ring around an
// amber centre, drawn at any square size. The window icon is its 32-pixel
// drawing; the executable's icon group carries PNG images of it at the sizes
// Windows asks for (resources/, made by tools/icon_images).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelvo_dock_lib::app {

struct IconColour {
    std::uint8_t r, g, b, a;
};

// The colour of pixel (x, y) of the icon drawn `size` pixels square. The
// drawing lies on a grid of 64 units across; each pixel takes the colour at
// its centre, so the drawing is symmetric at every size. Coordinates are
// kept in whole numbers by measuring in 1/size of a unit.
constexpr IconColour program_icon_pixel(int size, int x, int y) {
    constexpr IconColour tile{22, 58, 54, 255};
    constexpr IconColour ring{95, 211, 181, 255};
    constexpr IconColour centre{240, 196, 92, 255};
    const long long s = size;
    const long long corner = 14 * s;              // corner radius
    const long long low = 2 * s, high = 62 * s;   // tile edges
    const long long middle = 32 * s;
    const long long px = (2LL * x + 1) * 32, py = (2LL * y + 1) * 32;
    const long long dx = px < low + corner ? low + corner - px : (px > high - corner ? px - (high - corner) : 0);
    const long long dy = py < low + corner ? low + corner - py : (py > high - corner ? py - (high - corner) : 0);
    const bool inside_tile = px > low && px < high && py > low && py < high && dx * dx + dy * dy <= corner * corner;
    const long long cx = px - middle, cy = py - middle;
    const long long distance = cx * cx + cy * cy;
    IconColour colour{0, 0, 0, 0};
    if (inside_tile) colour = tile;
    if (distance <= 22 * 22 * s * s && distance >= 16 * 16 * s * s) colour = ring;
    if (distance <= 9 * 9 * s * s) colour = centre;
    return colour;
}

// Draws the icon `size` pixels square into `pixels` (size * size * 4 bytes)
// as 8-bit RGBA, rows top to bottom.
constexpr void draw_program_icon(int size, std::span<std::uint8_t> pixels) {
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const IconColour colour = program_icon_pixel(size, x, y);
            const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)) * 4;
            pixels[at] = colour.r;
            pixels[at + 1] = colour.g;
            pixels[at + 2] = colour.b;
            pixels[at + 3] = colour.a;
        }
    }
}

template <int Size>
constexpr std::array<std::uint8_t, std::size_t{Size} * Size * 4> draw_program_icon() {
    std::array<std::uint8_t, std::size_t{Size} * Size * 4> pixels{};
    draw_program_icon(Size, pixels);
    return pixels;
}

}  // namespace zelvo_dock_lib::app

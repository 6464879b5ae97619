// The four wallpaper bitmaps the boot code preloads into RAM for the
// firmware: 320 x 240 BMP images at 4 bits per pixel.
#pragma once

#include <cstdint>
#include <string>

namespace velora {

class Board;

struct Wallpaper {
    const char* name;
    uint32_t address;
};

// Each bitmap has a slot of this size from its address.
inline constexpr uint32_t kWallpaperSlot = 0x10000;

inline constexpr Wallpaper kWallpapers[] = {
    {"sby", 0x0c210000}, {"sbyneg", 0x0c220000}, {"foto", 0x0c230000}, {"fotopeq", 0x0c240000},
};

// DIR/<name>.bmp: the file load_wallpapers reads for `w`.
std::string wallpaper_path(const std::string& dir, const Wallpaper& w);

// Checks that `bytes` is a bitmap the firmware can show (BMP signature,
// 320 x 240, 4 bits per pixel, uncompressed, pixel array inside the file and
// inside its slot); throws ImageError naming `path` and the fault otherwise.
void check_wallpaper(const std::string& path, const std::string& bytes);

// Loads DIR/<name>.bmp of each wallpaper at its address. Throws FileError
// for a missing file, ImageError for a file that is no such bitmap or does
// not fit its slot.
void load_wallpapers(Board& board, const std::string& dir);

} // namespace velora

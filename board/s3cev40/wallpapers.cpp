#include "s3cev40/wallpapers.h"

#include "s3cev40/board.h"

#include <fmt/format.h>
#include <string_view>

namespace velora {

namespace {
// A bitmap file may carry more than its picture (only its slot is loaded),
// but not without end.
constexpr size_t kMaxWallpaperFile = 16u << 20;

uint32_t le(const std::string& b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
}
} // namespace

void check_wallpaper(const std::string& path, const std::string& bytes)
{
    const auto bad = [&](const char* why) { throw ImageError(fmt::format("{}: {}", path, why)); };
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M')
        bad("not a BMP file");
    const uint32_t offset = le(bytes, 10, 4);
    const int32_t width = int32_t(le(bytes, 18, 4));
    const int32_t height = int32_t(le(bytes, 22, 4));
    if (width != 320 || height != 240)
        bad("not a 320 x 240 bottom-up bitmap");
    if (le(bytes, 28, 2) != 4)
        bad("not 4 bits per pixel");
    if (le(bytes, 30, 4) != 0)
        bad("compressed bitmaps are not supported");
    if (offset > bytes.size() || bytes.size() - offset < 38400)
        bad("pixel array runs past the end of the file");
    if (offset > kWallpaperSlot - 38400)
        bad("pixel array lies beyond the bitmap's 64 KiB slot");
}

void load_wallpapers(Board& board, const std::string& dir)
{
    for (const Wallpaper& w : kWallpapers) {
        const std::string path = fmt::format("{}/{}.bmp", dir, w.name);
        std::string bytes;
        try {
            bytes = read_file(path, kMaxWallpaperFile);
        } catch (const FileTooLarge&) {
            throw ImageError(fmt::format("{}: larger than {} MiB, no wallpaper", path, kMaxWallpaperFile >> 20));
        }
        check_wallpaper(path, bytes);
        // What follows the pixels (if anything) would land in the next
        // bitmap's slot: only the slot is loaded.
        board.load_bytes(w.address, std::string_view(bytes).substr(0, kWallpaperSlot), path);
    }
}

} // namespace velora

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
    const auto bad = [&](const std::string& why) { throw ImageError(fmt::format("{}: {}", path, why)); };
    // The file header (14 bytes) and the size of the info header after it.
    if (bytes.size() < 18 || bytes[0] != 'B' || bytes[1] != 'M')
        bad("not a BMP file");
    const uint32_t info_size = le(bytes, 14, 4);
    // The info headers BMP writers use: OS/2's 12-byte core header, then
    // Windows' 40, 52, 56, 108 (version 4) and 124 (version 5) bytes.
    const bool core = info_size == 12;
    if (!core && info_size != 40 && info_size != 52 && info_size != 56 && info_size != 108 && info_size != 124)
        bad(fmt::format("not a BMP file: unknown info header size {}", info_size));
    const size_t headers = 14 + size_t(info_size);
    if (bytes.size() < headers)
        bad("not a BMP file: the info header runs past the end of the file");
    const int32_t width = core ? int32_t(le(bytes, 18, 2)) : int32_t(le(bytes, 18, 4));
    const int32_t height = core ? int32_t(le(bytes, 20, 2)) : int32_t(le(bytes, 22, 4));
    const uint32_t planes = le(bytes, core ? 22 : 26, 2);
    const uint32_t bits = le(bytes, core ? 24 : 28, 2);
    const uint32_t compression = core ? 0 : le(bytes, 30, 4);
    const uint32_t offset = le(bytes, 10, 4);
    if (planes != 1)
        bad(fmt::format("not a BMP file: {} colour planes (a bitmap has one)", planes));
    if (width != 320 || height != 240)
        bad("not a 320 x 240 bottom-up bitmap");
    if (bits != 4)
        bad("not 4 bits per pixel");
    if (compression != 0)
        bad("compressed bitmaps are not supported");
    if (offset < headers)
        bad(fmt::format("pixel array at offset {} lies inside the headers ({} bytes)", offset, headers));
    if (offset > bytes.size() || bytes.size() - offset < 38400)
        bad("pixel array runs past the end of the file");
    if (offset > kWallpaperSlot - 38400)
        bad("pixel array lies beyond the bitmap's 64 KiB slot");
}

std::string wallpaper_path(const std::string& dir, const Wallpaper& w) { return fmt::format("{}/{}.bmp", dir, w.name); }

void load_wallpapers(Board& board, const std::string& dir)
{
    for (const Wallpaper& w : kWallpapers) {
        const std::string path = wallpaper_path(dir, w);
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

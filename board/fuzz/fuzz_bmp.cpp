// The wallpaper check on arbitrary bytes: a bitmap it takes has its pixel
// array after its headers and within the file and its slot.
#include "fuzz_target.h"
#include "s3cev40/image_loader.h"
#include "s3cev40/wallpapers.h"

#include <string>

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        check_wallpaper("input.bmp", bytes);
    } catch (const ImageError&) {
        return 0;
    }
    const auto le32 = [&](size_t at) {
        return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
               uint32_t(data[at + 3]) << 24;
    };
    const uint32_t offset = le32(10), info = le32(14);
    if (offset < 14 + info || offset + 38400ull > size || offset + 38400ull > kWallpaperSlot)
        __builtin_trap();
    return 0;
}

// The boot code's image loader on arbitrary bytes: an ELF file or a raw
// binary, into a RAM of the board's size.
#include "fuzz_target.h"
#include "s3cev40/board.h"
#include "s3cev40/image_loader.h"

#include <memory>
#include <string>

using namespace velora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto ram = std::make_unique<uint8_t[]>(Board::kRamSize);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const LoadedImage image =
            load_image_bytes("input", bytes, ram.get(), Board::kRamBase, Board::kRamSize, kImageBase, kImageEnd);
        // Everything it loaded lies in the image area.
        if (image.low < kImageBase || image.high > kImageEnd || image.low > image.high)
            __builtin_trap();
        for (const FunctionSymbol& f : image.functions)
            (void)image.symbolize(f.address + f.size / 2);
    } catch (const ImageError&) {
    }
    return 0;
}

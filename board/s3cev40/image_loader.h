// The boot code's loader: puts a firmware image into RAM as the resident
// boot code would, from an ELF file (its loadable program headers, with the
// zero-initialised part of each segment cleared) or from a raw binary placed
// at the load address. Symbols of an ELF image are kept for the debugger-
// style calls of the test fixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace velora {

// The image cannot be loaded: not an image the boot code understands.
struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file cannot be opened or read at all.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file holds more than the reader takes from it (an endless device such
// as /dev/zero among them).
struct FileTooLarge : FileError {
    using FileError::FileError;
};

// Where the boot code places a firmware image: from its entry address up to
// the first wallpaper bitmap.
inline constexpr uint32_t kImageBase = 0x0c100000;
inline constexpr uint32_t kImageEnd = 0x0c210000;
// Larger files are no image (an ELF file with its debugging sections is far
// smaller).
inline constexpr size_t kMaxImageFile = 16u << 20;
// What read_file takes when the caller names no bound.
inline constexpr size_t kDefaultReadLimit = 64u << 20;

// A function of the image, for naming code addresses.
struct FunctionSymbol {
    uint32_t address = 0, size = 0;
    std::string name;
};

struct LoadedImage {
    uint32_t low = 0, high = 0;                 // address range written
    std::map<std::string, uint32_t> symbols;    // empty for a raw binary
    std::vector<FunctionSymbol> functions;      // by address
    bool elf = false;

    // "name+0x1c" for an address inside a function of the image ("name" at
    // its first instruction), empty when no function holds it.
    std::string symbolize(uint32_t address) const;
};

// Copies the image into `ram` (which starts at ram_base) and returns what it
// loaded. Everything it loads must lie in [raw_load_address, image_end), and
// its first bytes at raw_load_address, where the boot code enters it. Throws
// ImageError naming the file and what is wrong with it: also for a raw file
// that cannot be ARM code (text, only zero bytes, a first word the ARM7TDMI
// never executes).
LoadedImage load_image(const std::string& path, uint8_t* ram, uint32_t ram_base, uint32_t ram_size,
                       uint32_t raw_load_address, uint32_t image_end = kImageEnd);

// load_image of a file's bytes already read; `path` names them in errors.
LoadedImage load_image_bytes(const std::string& path, const std::string& bytes, uint8_t* ram, uint32_t ram_base,
                             uint32_t ram_size, uint32_t raw_load_address, uint32_t image_end = kImageEnd);

// Reads a whole file of at most `limit` bytes. Throws FileError when it
// cannot (a directory among them), FileTooLarge when it holds more.
std::string read_file(const std::string& path, size_t limit = kDefaultReadLimit);

// Asked when a read of read_file is interrupted by a signal: true gives the
// read up (FileError) instead of waiting on, so a program asked to stop is
// not held by a pipe that never ends. Unset, interrupted reads are retried.
inline bool (*read_interrupted)() = nullptr;

} // namespace velora

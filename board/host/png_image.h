// PNG files of the panel: 320 x 240, 8-bit greyscale, grey density v of 16
// stored as the grey level 255 - 17 v (density 0 white, 15 black).
#pragma once

#include "s3c44b0x/lcd_controller.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velora {

inline uint8_t grey_of_density(uint8_t density) { return uint8_t(255 - 17 * (density & 0xf)); }

// Writes the panel picture; throws FileError naming `path` when the file
// cannot be written.
void write_png(const std::string& path, const PanelImage& densities);

// An 8-bit greyscale picture read back (any PNG is converted to it).
struct GreyImage {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> grey;   // row-major
};
// Throws FileError for a file that cannot be read, ImageError for one that
// is no PNG.
GreyImage read_png(const std::string& path);

// True when a new file could be created at `path` (its directory exists and
// is writable, or the file exists and is writable); the check made before a
// run so that a screenshot does not fail halfway through.
bool can_write_file(const std::string& path);

} // namespace velora

// The boot ROM image, assembled from board/rom/boot.S at build time.
#pragma once

#include <cstddef>

namespace velora {
extern const unsigned char kBootRom[];
extern const size_t kBootRomSize;
} // namespace velora

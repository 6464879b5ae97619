// The memory map the CPU engine tests give a bare engine: a small ROM at 0,
// RAM where the board has it with code and data areas, a device window and
// an address nothing is mapped at.
#pragma once

#include <cstdint>

namespace velora::test {

constexpr uint32_t kRomBase = 0x00000000, kRomSize = 0x1000;
constexpr uint32_t kRamBase = 0x0c000000, kRamSize = 0x10000;
constexpr uint32_t kCode = kRamBase + 0x100;
constexpr uint32_t kData = kRamBase + 0x8000;
constexpr uint32_t kDevice = 0x01d00000;
constexpr uint32_t kUnmapped = 0x08000000;

} // namespace velora::test

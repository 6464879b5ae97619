// The memory map the CPU engine tests give a bare engine: a small ROM at 0,
// RAM where the board has it with code and data areas, a device window and
// an address nothing is mapped at.
#pragma once

#include "cpu_cost.h"

#include <cstdint>

namespace velora::test {

} // namespace velora::test

// The ARM side of the Thumb workload: an ARM function that Thumb code calls
// and that calls Thumb code in turn.
#include "thumb_workload.h"

extern "C" {

__attribute__((noinline)) uint32_t arm_side_mix(uint32_t x)
{
    const uint32_t y = thumb_square_plus(x ^ 0x5a5a5a5au);
    return (y >> 3) + x * 0x9e3779b9u;
}
}

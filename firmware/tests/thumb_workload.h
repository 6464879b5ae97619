// A workload for Thumb state, shared by the Thumb test image (thumb.elf,
// where thumb_workload.cpp is Thumb code and thumb_arm_side.cpp ARM code)
// and the host test that computes the same lines natively.
#ifndef THUMB_WORKLOAD_H
#define THUMB_WORKLOAD_H

#include <stdint.h>

extern "C" {

// Cases of the workload (0 .. THUMB_WORKLOAD_CASES - 1).
inline constexpr unsigned THUMB_WORKLOAD_CASES = 8;

// The result line of a case, "name 0x12345678\n", into out (at least 48
// bytes); `rounds` repeats its work that often (the result is the same).
void thumb_workload_line(unsigned which, unsigned rounds, char *out);

// Thumb code called from ARM code and back.
uint32_t thumb_square_plus(uint32_t x);
// ARM code called from Thumb code: calls thumb_square_plus.
uint32_t arm_side_mix(uint32_t x);
// A branch-to-self in Thumb code, where the image ends (IRQ and FIQ off).
void thumb_halt(void) __attribute__((noreturn));
}

#endif

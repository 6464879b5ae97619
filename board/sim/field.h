// A bit field of a device register, named once next to the register and
// used for every read, write and mask of it:
//
//   constexpr Field PRESCALER{8, 8};
//   prescaler = PRESCALER.get(wtcon);
//   wtcon = PRESCALER.set(wtcon, 127);
#pragma once

#include <cstdint>

namespace velora {

struct Field {
    unsigned shift;
    unsigned width = 1;

    constexpr uint32_t mask() const { return (width >= 32 ? ~0u : (1u << width) - 1) << shift; }
    constexpr uint32_t get(uint32_t reg) const { return (reg & mask()) >> shift; }
    constexpr bool test(uint32_t reg) const { return (reg & mask()) != 0; }
    // `reg` with the field replaced by `value` (cut to the field's width).
    constexpr uint32_t set(uint32_t reg, uint32_t value) const
    {
        return (reg & ~mask()) | ((value << shift) & mask());
    }
    // The register value with only this field, holding `value`.
    constexpr uint32_t of(uint32_t value) const { return set(0, value); }
    // A field of the same width `n` places higher (the same field of the
    // next channel, line or pin).
    constexpr Field at(unsigned n, unsigned stride) const { return {shift + n * stride, width}; }
};

// The low `n` bits (a word length, a count's width).
constexpr uint32_t bits_below(unsigned n) { return n >= 32 ? ~0u : (1u << n) - 1; }

} // namespace velora

// Common shape of a memory-mapped device model: the board maps each model at
// its base address and forwards the CPU's accesses as offsets into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velora {

class MmioDevice {
public:
    virtual ~MmioDevice() = default;
    virtual const char* name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
};

// Reports an access the hardware would not make sense of (an offset with no
// register, a write to a read-only register): logged, never fatal. Only the
// first few reports are printed so a firmware loop cannot flood the console.
void guest_error(const char* device, const char* what, uint32_t offset, uint32_t value = 0);
unsigned guest_error_count();

// Keeps writes in a byte/halfword-aware way: a narrow write merges into the
// addressed bytes of a 32-bit register.
inline uint32_t merge_write(uint32_t old, uint32_t offset, unsigned size, uint32_t value)
{
    if (size >= 4)
        return value;
    const unsigned shift = (offset & 3) * 8;
    const uint32_t mask = (size == 1 ? 0xffu : 0xffffu) << shift;
    return (old & ~mask) | ((value << shift) & mask);
}

inline uint32_t narrow_read(uint32_t word, uint32_t offset, unsigned size)
{
    if (size >= 4)
        return word;
    const unsigned shift = (offset & 3) * 8;
    return (word >> shift) & (size == 1 ? 0xffu : 0xffffu);
}

} // namespace velora

/*
 * Keeps the three cache-control registers as stored words and calls on_change after a reset or an
 * accepted write, when syscfg() and ncachbe() already give the new values.
 */
#include "s3c44b0x/syscfg.h"

namespace velora {

void SystemConfig::reset()
{
    syscfg_ = kResetSyscfg;
    ncachbe_[0] = ncachbe_[1] = 0;
    // The constructor runs reset() before anyone can set on_change, and calling an empty
    // std::function throws.
    if (on_change)
        on_change();
}

uint32_t SystemConfig::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    switch (offset & ~3u) {
    case SYSCFG: v = syscfg_; break;
    case NCACHBE0: v = ncachbe_[0]; break;
    case NCACHBE1: v = ncachbe_[1]; break;
    default: guest_error("read of unknown register", offset); break;
    }
    return narrow_read(v, offset, size);
}

void SystemConfig::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case SYSCFG: syscfg_ = merge_write(syscfg_, offset, size, value) & kSyscfgBits; break;
    case NCACHBE0: ncachbe_[0] = merge_write(ncachbe_[0], offset, size, value); break;
    case NCACHBE1: ncachbe_[1] = merge_write(ncachbe_[1], offset, size, value); break;
    // Nothing changed, so on_change is skipped.
    default: guest_error("write of unknown register", offset, value); return;
    }
    if (on_change)
        on_change();
}

} // namespace velora

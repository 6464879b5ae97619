/*
 * Stores the memory controller's registers for the simulated CPU and signals the board when their
 * values may have changed. An access is rounded down to its word register. A write is merged with
 * the old value, cut to the bits the register has and, except for BANKSIZE, followed by on_change.
 * A reset uses the same callback, once, after the registers have their new values.
 */
#include "s3c44b0x/memctl.h"

namespace velora {

namespace {
// The bits each register has.
constexpr uint32_t kBwsconBits = 0xfffffff9u;   // DW0 and ENDIAN read the pins
constexpr uint32_t kBankconBits = 0x7fff, kBankcon67Bits = 0x1ffff;
constexpr uint32_t kRefreshBits = 0xff07ff, kBanksizeBits = 0x37, kMrsrBits = 0x3ff;
} // namespace

void MemoryController::reset()
{
    bwscon_ = kOmPins;
    for (unsigned b = 0; b < 8; ++b)
        bankcon_[b] = b < 6 ? kResetBankcon : kResetBankcon67;
    refresh_ = kResetRefresh;
    mrsrb6_ = mrsrb7_ = kResetMrsr;
    banksize_ = 0;
    // Empty while the constructor runs reset(), hence the test.
    if (on_change)
        on_change();
}

uint32_t MemoryController::read(uint32_t offset, unsigned size)
{
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    if (reg == BWSCON)
        v = bwscon_;
    else if (reg >= BANKCON0 && reg < REFRESH)
        v = bankcon_[(reg - BANKCON0) / 4];
    else if (reg == REFRESH)
        v = refresh_;
    else if (reg == BANKSIZE)
        v = banksize_;
    else if (reg == MRSRB6)
        v = mrsrb6_;
    else if (reg == MRSRB7)
        v = mrsrb7_;
    else
        guest_error("read of unknown register", offset);
    return narrow_read(v, offset, size);
}

void MemoryController::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t reg = offset & ~3u;
    if (reg == BWSCON) {
        // DW0 survives any write: a written 0x6 is masked to 0, then kOmPins puts back 0x2.
        bwscon_ = (merge_write(bwscon_, offset, size, value) & kBwsconBits) | kOmPins;
    } else if (reg >= BANKCON0 && reg < REFRESH) {
        const unsigned b = (reg - BANKCON0) / 4;
        // Offset 0x20 gives b = (0x20 - 0x04) / 4 = 7, so the 17-bit mask applies; banks 0 to 5
        // keep 15 bits.
        bankcon_[b] = merge_write(bankcon_[b], offset, size, value) & (b < 6 ? kBankconBits : kBankcon67Bits);
    } else if (reg == REFRESH) {
        refresh_ = merge_write(refresh_, offset, size, value) & kRefreshBits;
    } else if (reg == BANKSIZE) {
        banksize_ = merge_write(banksize_, offset, size, value) & kBanksizeBits;
        return;
    } else if (reg == MRSRB6) {
        mrsrb6_ = merge_write(mrsrb6_, offset, size, value) & kMrsrBits;
    } else if (reg == MRSRB7) {
        mrsrb7_ = merge_write(mrsrb7_, offset, size, value) & kMrsrBits;
    } else {
        guest_error("write of unknown register", offset, value);
        // Nothing was stored, so on_change is not called.
        return;
    }
    if (on_change)
        on_change();
}

} // namespace velora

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
    regs_.bwscon = kOmPins;
    for (unsigned b = 0; b < 8; ++b)
        regs_.bankcon[b] = b < 6 ? kResetBankcon : kResetBankcon67;
    regs_.refresh = kResetRefresh;
    regs_.mrsrb6 = regs_.mrsrb7 = kResetMrsr;
    banksize_ = 0;
    if (on_change)
        on_change();
}

uint32_t MemoryController::read(uint32_t offset, unsigned size)
{
    const uint32_t reg = offset & ~3u;
    uint32_t v = 0;
    if (reg == BWSCON)
        v = regs_.bwscon;
    else if (reg >= BANKCON0 && reg < REFRESH)
        v = regs_.bankcon[(reg - BANKCON0) / 4];
    else if (reg == REFRESH)
        v = regs_.refresh;
    else if (reg == BANKSIZE)
        v = banksize_;
    else if (reg == MRSRB6)
        v = regs_.mrsrb6;
    else if (reg == MRSRB7)
        v = regs_.mrsrb7;
    else
        guest_error("read of unknown register", offset);
    return narrow_read(v, offset, size);
}

void MemoryController::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t reg = offset & ~3u;
    if (reg == BWSCON) {
        regs_.bwscon = (merge_write(regs_.bwscon, offset, size, value) & kBwsconBits) | kOmPins;
    } else if (reg >= BANKCON0 && reg < REFRESH) {
        const unsigned b = (reg - BANKCON0) / 4;
        regs_.bankcon[b] = merge_write(regs_.bankcon[b], offset, size, value) & (b < 6 ? kBankconBits : kBankcon67Bits);
    } else if (reg == REFRESH) {
        regs_.refresh = merge_write(regs_.refresh, offset, size, value) & kRefreshBits;
    } else if (reg == BANKSIZE) {
        banksize_ = merge_write(banksize_, offset, size, value) & kBanksizeBits;
        return;
    } else if (reg == MRSRB6) {
        regs_.mrsrb6 = merge_write(regs_.mrsrb6, offset, size, value) & kMrsrBits;
    } else if (reg == MRSRB7) {
        regs_.mrsrb7 = merge_write(regs_.mrsrb7, offset, size, value) & kMrsrBits;
    } else {
        guest_error("write of unknown register", offset, value);
        return;
    }
    if (on_change)
        on_change();
}

} // namespace velora

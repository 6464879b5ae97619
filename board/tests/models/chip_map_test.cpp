// The chip's register space as a program meets it: every block at its
// base, UART1 and the ADC among them, and the blocks the board leaves out
// named, holding their settings and reporting once what would have had an
// effect.
#include "s3c44b0x/chip.h"

#include <gtest/gtest.h>
#include <string>

namespace velora {
namespace {

// Builds a whole chip and reaches its registers by address, as the bus would: at() finds the
// mapping that holds an address and gives the device and the offset to use with it. The tests
// check where the blocks sit, then how the ones without a working model count reports in the
// shared error log. That log keeps not-modelled reports and guest errors as separate counts.
class ChipMap : public ::testing::Test {
protected:
    SimClock clock;
    EventLog events{clock};
    GuestErrorLog errors{nullptr};
    uint8_t ram[16] = {};
    Chip chip{clock, events, errors, ram, 0x0c000000, sizeof ram};

    MmioDevice* at(uint32_t address, uint32_t& offset) const
    {
        // Subtracting the base, once the address is known not to be below it, avoids the overflow
        // that base + size could have. 0x01d6000c in the block at 0x01d60000 gives offset 0xc.
        // With no match, offset is left alone.
        for (const Mapping& m : chip.mappings())
            if (address >= m.base && address - m.base < m.size) {
                offset = address - m.base;
                return m.device;
            }
        return nullptr;
    }
};

TEST_F(ChipMap, EachBlockIsAtItsBase)
{
    const struct { uint32_t base; const char* name; } blocks[] = {
        {0x01d00000, "uart0"}, {0x01d04000, "uart1"}, {0x01d14000, "sio"},    {0x01d18000, "iis"},
        {0x01d20000, "ports"}, {0x01d30000, "watchdog"}, {0x01d40000, "adc"}, {0x01d60000, "iic"},
        {0x01e00000, "intc"},  {0x01e80000, "zdma"},  {0x01f00000, "lcd"},    {0x01f80000, "bdma"},
    };
    for (const auto& b : blocks) {
        // Starts at 1 so that the 0 expected below must have come from at().
        uint32_t offset = 1;
        const MmioDevice* d = at(b.base, offset);
        // ASSERT rather than EXPECT, since the next line calls through the pointer.
        ASSERT_NE(d, nullptr) << b.name;
        EXPECT_STREQ(d->name(), b.name);
        EXPECT_EQ(offset, 0u) << b.name;
    }
}

TEST_F(ChipMap, BlocksLeftOutHoldTheirSettingsAndReportOnceWhatWouldActOnTheChip)
{
    chip.reset();
    const struct { uint32_t address, reset; const char* name; } regs[] = {
        {0x01d60000, 0, "IICCON"},    {0x01d6000c, 0, "IICDS"},   {0x01d18000, 0x100, "IISCON"},
        {0x01d14000, 0, "SIOCON"},    {0x01e80000, 0, "ZDCON0"},  {0x01e8002c, 0, "ZDICNT1"},
        {0x01f80020, 0, "BDCON1"},    {0x01f80018, 0, "BDCCNT0"},
    };
    for (const auto& r : regs) {
        SCOPED_TRACE(r.name);
        uint32_t offset = 0;
        MmioDevice* d = at(r.address, offset);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->read(offset, 4), r.reset);
        // Taken anew for each register, because the count runs on over the whole table.
        const unsigned before = errors.not_modelled();
        d->write(offset, 4, r.reset);
        EXPECT_EQ(errors.not_modelled(), before) << "the reset value does nothing";
        d->write(offset, 4, 0x5a);
        EXPECT_EQ(errors.not_modelled(), before + 1);
        EXPECT_NE(errors.last().find(r.name), std::string::npos) << errors.last();
        // A different value from the last, so the silence is due to the register having reported
        // already, not to an unchanged setting.
        d->write(offset, 4, 0x5b);
        EXPECT_EQ(errors.not_modelled(), before + 1) << "once";
        EXPECT_EQ(d->read(offset, 4), 0x5bu) << "holds what was written";
    }
    EXPECT_EQ(errors.guest_errors(), 0u);
    // Offset 0x10 is inside the block's mapping but just past IICDS at 0xc, so the device itself
    // answers and reports a guest error.
    uint32_t offset = 0;
    at(0x01d60010, offset)->read(offset, 4);
    EXPECT_EQ(errors.guest_errors(), 1u) << "no register there";

    // The timers' outputs and DMA, once each.
    PwmTimers& t = chip.timers();
    const unsigned before = errors.not_modelled();
    t.write(PwmTimers::TCON, 4, PwmTimers::INVERTER.of(1));
    t.write(PwmTimers::TCON, 4, PwmTimers::DEAD_ZONE.of(1));
    t.write(PwmTimers::TCFG1, 4, PwmTimers::DMA_MODE.of(1));
    t.write(PwmTimers::TCFG1, 4, PwmTimers::DMA_MODE.of(2));
    // Four writes make two reports: the TCON pair shares one and the TCFG1 pair the other.
    EXPECT_EQ(errors.not_modelled(), before + 2);
}

} // namespace
} // namespace velora

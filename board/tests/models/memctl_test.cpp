// The memory controller's and SYSCFG's registers: the chip's reset values,
// the bits each keeps, the OM pins' DW0, and the notice of every change the
// board passes on to the timing model.
#include "s3c44b0x/memctl.h"
#include "s3c44b0x/syscfg.h"
#include "sim/device.h"

#include <gtest/gtest.h>

namespace velora::test {
namespace {

// Register writes are checked by reading back which bits stay, and a counter hooked to on_change
// shows which writes send a notice. The error log is attached first so that accesses outside the
// registers can be counted.
TEST(MemoryControllerModel, RegistersResetAndKeepTheirBits)
{
    GuestErrorLog errors;
    MemoryController m;
    m.attach(errors);
    unsigned changes = 0;
    m.on_change = [&] { ++changes; };
    const struct {
        uint32_t offset, reset, written, read;
    } cases[] = {
        {MemoryController::BWSCON, 0x2, 0xffffffff, 0xfffffffb},   // DW0 stays the pins' 01, ENDIAN 0
        {MemoryController::BWSCON, 0x2, 0x11110100, 0x11110102},
        {MemoryController::BANKCON0, 0x700, 0xffffffff, 0x7fff},
        {MemoryController::BANKCON0 + 5 * 4, 0x700, 0x400, 0x400},
        {MemoryController::BANKCON0 + 6 * 4, 0x18008, 0xffffffff, 0x1ffff},
        {MemoryController::BANKCON0 + 7 * 4, 0x18008, 0x18000, 0x18000},
        {MemoryController::REFRESH, 0xac0000, 0xffffffff, 0xff07ff},
        {MemoryController::BANKSIZE, 0, 0xffffffff, 0x37},
        {MemoryController::MRSRB6, 0x20, 0xffffffff, 0x3ff},
        {MemoryController::MRSRB7, 0x20, 0x30, 0x30},
    };
    for (const auto& c : cases) {
        // A reset before each case keeps the rows independent, as several use the same register.
        // The notice count is taken after it, so a notice from the reset itself would not matter.
        m.reset();
        EXPECT_EQ(m.read(c.offset, 4), c.reset) << std::hex << c.offset;
        const unsigned before = changes;
        m.write(c.offset, 4, c.written);
        // Bits 1 and 2 of BWSCON ignore writes: 0x11110100 reads back as 0x11110102.
        EXPECT_EQ(m.read(c.offset, 4), c.read) << std::hex << c.offset;
        // A write to BANKSIZE must give no notice; the other registers in the table give exactly
        // one.
        EXPECT_EQ(changes, before + (c.offset == MemoryController::BANKSIZE ? 0 : 1)) << std::hex << c.offset;
    }
    // A narrow write merges into its bytes.
    m.reset();
    // The byte at offset 1 covers bits 8 to 15, so the reset value 0x700 becomes 0x400 and the low
    // byte stays 0.
    m.write(MemoryController::BANKCON0 + 1, 1, 0x04);
    EXPECT_EQ(m.bankcon(0), 0x400u);
    EXPECT_EQ(errors.guest_errors(), 0u);
    m.read(0x34, 4);
    m.write(0x40, 4, 1);
    EXPECT_EQ(errors.guest_errors(), 2u) << "offsets with no register";
}

// The first read comes without a reset call, so construction alone must leave the reset value.
TEST(SystemConfigModel, CacheModeAndNonCacheableAreas)
{
    GuestErrorLog errors;
    SystemConfig s;
    s.attach(errors);
    unsigned changes = 0;
    s.on_change = [&] { ++changes; };
    EXPECT_EQ(s.read(SystemConfig::SYSCFG, 4), 0x01u) << "the chip's reset: cache and write buffer off";
    // Six bits are kept: 0xff reads back as 0x3f.
    s.write(SystemConfig::SYSCFG, 4, 0xff);
    EXPECT_EQ(s.syscfg(), 0x3fu);
    EXPECT_EQ(SystemConfig::CM.get(s.syscfg()), 3u);
    EXPECT_TRUE(SystemConfig::WE.test(s.syscfg()));
    s.write(SystemConfig::NCACHBE1, 4, 0x0c200c10);
    EXPECT_EQ(s.ncachbe(1), 0x0c200c10u);
    EXPECT_EQ(s.read(SystemConfig::NCACHBE0, 4), 0u);
    // One notice came from each of the two writes and none from the reads.
    EXPECT_EQ(changes, 2u);
    s.reset();
    EXPECT_EQ(s.syscfg(), 0x01u);
    EXPECT_EQ(s.ncachbe(1), 0u);
    EXPECT_EQ(errors.guest_errors(), 0u);
}

} // namespace
} // namespace velora::test

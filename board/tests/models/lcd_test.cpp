// The LCD controller alone on a small RAM: what reaches the panel with port
// D, the controller's clock and the frame's end address.
#include "model_bench.h"
#include "s3c44b0x/io_ports.h"
#include "s3c44b0x/lcd_controller.h"

#include <algorithm>
#include <vector>

namespace velora::test {
namespace {

using L = LcdController;

class LcdModelTest : public ::testing::Test, protected ModelBench {
protected:
    static constexpr uint32_t kRamBase = 0x0c000000;
    static constexpr uint32_t kFrame = kRamBase + 0x100;
    static constexpr uint32_t kFrameBytes = 320 * 240 / 2;

    LcdModelTest() : ram(kFrameBytes + 0x1000), lcd(events, ports, clk, ram.data(), kRamBase, uint32_t(ram.size()))
    {
        lcd.attach(errors);
        for (uint32_t i = 0; i < kFrameBytes; ++i)
            ram[kFrame - kRamBase + i] = uint8_t(0x11 * (1 + i / 160 % 15));   // row y: density 1 + y % 15
        ports.write(IoPorts::PCOND, 4, L::kPcondLcd);
        // 16 greys, 4-bit single scan, 320 x 240, BSWP, the frame at kFrame.
        lcd.write(L::LCDCON2, 4, L::LINEVAL.of(239) | L::HOZVAL.of(79));
        lcd.write(L::LCDSADDR3, 4, L::PAGEWIDTH.of(80));
        lcd.write(L::LCDSADDR1, 4, L::MODESEL.of(L::kGrey16) | kFrame >> 1);
        set_end(kFrameBytes);
        lcd.write(L::LCDCON1, 4, L::DISMODE.of(L::kSingleScan4) | L::ENVID.of(1));
    }
    void set_end(uint32_t bytes)
    {
        lcd.write(L::LCDSADDR2, 4, L::BSWP.of(1) | L::LCDBASEL.of(((kFrame + bytes) & 0x3fffff) >> 1));
    }
    uint8_t row_density(unsigned y) const { return lcd.render()[y * kPanelWidth + 7]; }
    bool blank() const
    {
        const PanelImage p = lcd.render();
        return std::all_of(p.begin(), p.end(), [](uint8_t v) { return v == 0; });
    }

    EventLog events{clock};
    IoPorts ports{intc, {irq::EINT0, irq::EINT1, irq::EINT2, irq::EINT3}, irq::EINT4567};
    std::vector<uint8_t> ram;
    L lcd;
};

TEST_F(LcdModelTest, ThePanelShowsTheFrameOnlyWithPortDAndTheClock)
{
    EXPECT_EQ(row_density(0), 1u);
    EXPECT_EQ(row_density(239), 1 + 239 % 15);
    const struct { const char* what; uint32_t pcond, clkcon; } cases[] = {
        {"port D as inputs", 0, ClockPower::kClkconReset},
        {"one pin of port D as an output", (L::kPcondLcd & ~3u) | 1u, ClockPower::kClkconReset},
        {"LCD controller clock off", L::kPcondLcd, ClockPower::kClkconReset & ~ClockPower::CLK_LCDC.mask()},
    };
    for (const auto& c : cases) {
        ports.write(IoPorts::PCOND, 4, c.pcond);
        clk.write(ClockPower::CLKCON, 4, c.clkcon);
        EXPECT_TRUE(blank()) << c.what;
        ports.write(IoPorts::PCOND, 4, L::kPcondLcd);
        clk.write(ClockPower::CLKCON, 4, ClockPower::kClkconReset);
        EXPECT_FALSE(blank()) << c.what << ", set back";
    }
}

TEST_F(LcdModelTest, TheFrameEndsAtLcdbaselAndStartsOver)
{
    set_end(100 * 160);   // 100 lines
    EXPECT_EQ(row_density(99), 1 + 99 % 15);
    EXPECT_EQ(row_density(100), 1u) << "line 100 shows the frame's first line again";
    EXPECT_EQ(row_density(150), 1 + 50 % 15);
    set_end(0);   // at the start: met only after wrapping the bank
    EXPECT_EQ(row_density(239), 1 + 239 % 15);
}

TEST_F(LcdModelTest, ModesTheBoardDoesNotShowAreReportedAndBlank)
{
    lcd.write(L::LCDSADDR1, 4, L::MODESEL.of(L::kGrey4) | kFrame >> 1);
    EXPECT_EQ(errors.not_modelled(), 1u);
    EXPECT_TRUE(blank());
    EXPECT_EQ(errors.guest_errors(), 0u);
    lcd.read(0x80, 4);
    EXPECT_EQ(errors.guest_errors(), 1u) << "no register there";
}

} // namespace
} // namespace velora::test

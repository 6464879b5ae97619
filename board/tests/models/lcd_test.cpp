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

// An LCD controller renders a frame from a small RAM, and the tests compare the panel image and
// register values with what was programmed. The constructor sets up port D, the geometry, the
// addresses and finally the video enable, so a test starts with a visible picture and changes just
// the setting it is about. Rendering depends on state outside the controller too: port D's
// configuration and the clocks block of the bench. The RAM vector is declared before the
// controller, which is given its data pointer.
class LcdModelTest : public ::testing::Test, protected ModelBench {
protected:
    static constexpr uint32_t kRamBase = 0x0c000000;
    static constexpr uint32_t kFrame = kRamBase + 0x100;
    // Two 4-bit pixels share a byte, so a line takes 160 bytes and the frame 38400.
    static constexpr uint32_t kFrameBytes = 320 * 240 / 2;

    LcdModelTest() : ram(kFrameBytes + 0x1000), lcd(clock, events, ports, clk, ram.data(), kRamBase, uint32_t(ram.size()))
    {
        lcd.attach(errors);
        for (uint32_t i = 0; i < kFrameBytes; ++i)
            ram[kFrame - kRamBase + i] = uint8_t(0x11 * (1 + i / 160 % 15));   // row y: density 1 + y % 15
        ports.write(IoPorts::PCOND, 4, L::kPcondLcd);
        // 16 greys, 4-bit single scan, 320 x 240, BSWP, the frame at kFrame.
        lcd.write(L::LCDCON2, 4, L::LINEVAL.of(239) | L::HOZVAL.of(79));
        // The page width counts halfwords: 80 of them make the 160 bytes of a line. The start
        // address below is halved for the same reason.
        lcd.write(L::LCDSADDR3, 4, L::PAGEWIDTH.of(80));
        lcd.write(L::LCDSADDR1, 4, L::MODESEL.of(L::kGrey16) | kFrame >> 1);
        set_end(kFrameBytes);
        // The video is enabled last, once the geometry and both addresses are in place.
        lcd.write(L::LCDCON1, 4, L::DISMODE.of(L::kSingleScan4) | L::ENVID.of(1));
    }
    void set_end(uint32_t bytes)
    {
        // The register takes the low 22 bits of the end address, in halfwords. For the full frame,
        // 0x0c000100 + 0x9600 = 0x0c009700 becomes 0x9700, then 0x4b80. BSWP shares the register,
        // so it has to be written again with every new end.
        lcd.write(L::LCDSADDR2, 4, L::BSWP.of(1) | L::LCDBASEL.of(((kFrame + bytes) & 0x3fffff) >> 1));
    }
    // One pixel stands for the row, which works because the constructor fills a line with a single
    // density.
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
    // Each case breaks one condition and then restores both registers. The picture must return
    // without reprogramming the controller, and the next case starts from a working setup.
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

TEST_F(LcdModelTest, RegistersResetAsTheChipAndKeepOnlyTheirBits)
{
    lcd.reset();
    const struct { L::Reg reg; uint32_t reset, bits; } cases[] = {
        {L::LCDCON1, 0, 0x003fffff},   // LINECNT reads 0 with the video off
        {L::LCDSADDR1, 0, 0x1fffffff}, {L::LCDSADDR2, 0, 0x3fffffff}, {L::LCDSADDR3, 0, 0x000fffff},
        {L::BLUELUT, 0, 0xffff},       {L::DP1_2, 0xa5a5, 0xffff},    {L::DP4_7, 0xba5da65, 0x0fffffff},
        {L::DP3_5, 0xa5a5f, 0xfffff},  {L::DP2_3, 0xd6b, 0xfff},      {L::DP5_7, 0xeb7b5ed, 0x0fffffff},
        {L::DP3_4, 0x7dbe, 0xffff},    {L::DP4_5, 0x7ebdf, 0xfffff},  {L::DP6_7, 0x7fdfbfe, 0x0fffffff},
        {L::LCDCON3, 0, 0x7},          {L::DITHMODE, 0, 0x7ffff},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lcd.read(c.reg, 4), c.reset) << std::hex << c.reg;
        // LCDCON1 is written with bit 0, the video enable, clear. Otherwise the line counter would
        // run and its field would not read 0 in the comparison below.
        lcd.write(c.reg, 4, c.reg == L::LCDCON1 ? 0xfffffffe : 0xffffffff);
        EXPECT_EQ(lcd.read(c.reg, 4), c.reg == L::LCDCON1 ? 0x003ffffe : c.bits) << std::hex << c.reg;
    }
}

TEST_F(LcdModelTest, TheColourModeIsReportedAndBlank)
{
    // The video is still on from the constructor, so the blank panel comes from the mode alone.
    // The report is expected from the write itself, before anything is rendered, and counts as not
    // modelled instead of as a guest error.
    lcd.write(L::LCDSADDR1, 4, L::MODESEL.of(L::kColour) | kFrame >> 1);
    EXPECT_EQ(errors.not_modelled(), 1u);
    EXPECT_TRUE(blank());
    EXPECT_EQ(errors.guest_errors(), 0u);
    lcd.read(0x80, 4);
    EXPECT_EQ(errors.guest_errors(), 1u) << "no register there";
}

TEST_F(LcdModelTest, FourGreyAndMonochromePanelsShowTheFrameBuffer)
{
    // One byte pattern in every byte: 0xe4 = pixel values 3 2 1 0 in
    // 4-grey mode, 1 1 1 0 0 1 0 0 in monochrome; 0x1b the reverse order.
    const struct { uint32_t mode; uint8_t byte; uint32_t lut; std::vector<uint8_t> first; unsigned line_bytes; } cases[] = {
        {L::kGrey4, 0xe4, 0xfa50, {15, 10, 5, 0, 15, 10, 5, 0}, 80},
        {L::kGrey4, 0x1b, 0x8421, {1, 2, 4, 8, 1, 2, 4, 8}, 80},
        {L::kMono, 0xe4, 0, {15, 15, 15, 0, 0, 15, 0, 0}, 40},
        {L::kGrey16, 0xe4, 0, {14, 4, 14, 4, 14, 4, 14, 4}, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " byte " << int(c.byte));
        // The whole RAM gets the pattern, so pixels fetched from a wrong address inside it could
        // go unnoticed; the cleared last line is what pins down the line length.
        std::fill(ram.begin(), ram.end(), c.byte);
        // The last line of the frame a different byte: the line length
        // follows the bits a pixel takes.
        for (unsigned i = 0; i < c.line_bytes; ++i)
            ram[kFrame - kRamBase + 239 * c.line_bytes + i] = 0;
        // In 4-grey mode a pixel value picks one of four 4-bit entries, value 0 the lowest. With
        // 0xfa50, the byte 0xe4 (values 3 2 1 0) gives 15, 10, 5, 0.
        lcd.write(L::BLUELUT, 4, c.lut);
        // 320 pixels take 160, 80 or 40 bytes at 4, 2 or 1 bits each, and the page width is half
        // of that in halfwords.
        lcd.write(L::LCDSADDR3, 4, L::PAGEWIDTH.of(c.line_bytes / 2));
        lcd.write(L::LCDSADDR1, 4, L::MODESEL.of(c.mode) | kFrame >> 1);
        set_end(240 * c.line_bytes);
        const PanelImage p = lcd.render();
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 8), c.first);
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 312, p.begin() + 320), c.first) << "to the line's end";
        EXPECT_EQ(p[238 * kPanelWidth + 319], c.first[7]);
        // Zero bytes still go through the table in 4-grey mode: with 0x8421 the last line shows
        // density 1, not 0.
        const uint8_t zero = c.mode == L::kGrey4 ? c.lut & 0xf : 0;
        EXPECT_EQ(p[239 * kPanelWidth + 100], zero) << "the last line";
    }
    EXPECT_EQ(errors.not_modelled(), 0u);
}

TEST_F(LcdModelTest, LinecntCountsEachFramesLinesDownAtTheProgrammedTiming)
{
    // The firmware's setting: CLKVAL 28 at 64 MHz, VCLK 1.143 MHz, 80 VCLK
    // a line plus WLH and WDLY of 4 MCLK each.
    const struct { uint32_t con1_timing, lineblank; Picos line; } cases[] = {
        {L::CLKVAL.of(28), 0, 80 * 56 * clk.mclk_period() + 8 * clk.mclk_period()},
        {L::CLKVAL.of(10) | L::WLH.of(3) | L::WDLY.of(1), 5, 80 * 20 * clk.mclk_period() + (16 + 8 + 40) * clk.mclk_period()},
    };
    for (const auto& c : cases) {
        // Switching the video off and on again makes a new frame begin at the current time, which
        // `start` below relies on.
        lcd.write(L::LCDCON1, 4, 0);
        EXPECT_EQ(L::LINECNT.get(lcd.read(L::LCDCON1, 4)), 0u) << "0 while the video is off";
        lcd.write(L::LCDCON2, 4, L::LINEVAL.of(239) | L::HOZVAL.of(79) | L::LINEBLANK.of(c.lineblank));
        lcd.write(L::LCDCON1, 4, c.con1_timing | L::DISMODE.of(L::kSingleScan4) | L::ENVID.of(1));
        // The first case takes 80 * 56 + 8 = 4488 MCLK a line. The second takes 80 * 20 = 1600
        // plus 16 for WLH, 8 for WDLY and 40 for LINEBLANK, 1664 in all.
        EXPECT_EQ(lcd.line_time(), c.line);
        EXPECT_EQ(lcd.frame_time(), 240 * c.line);
        const Picos start = clock.now();
        const auto linecnt = [&] { return L::LINECNT.get(lcd.read(L::LCDCON1, 4)); };
        EXPECT_EQ(linecnt(), 239u);
        // The counter must hold until one picosecond before the line ends and step exactly at the
        // boundary, where stable_until says the value stops being valid.
        run_to(start + c.line - 1);
        EXPECT_EQ(linecnt(), 239u);
        EXPECT_EQ(lcd.stable_until(L::LCDCON1), start + c.line) << "holds to the next line";
        run_to(start + c.line);
        EXPECT_EQ(linecnt(), 238u);
        // The last line counts 0 for its full length; the counter goes back to 239 only at 240
        // lines.
        run_to(start + 239 * c.line);
        EXPECT_EQ(linecnt(), 0u);
        run_to(start + 240 * c.line);
        EXPECT_EQ(linecnt(), 239u) << "the next frame";
        // Ones written into the counter field must not disturb the timing, mode and enable bits
        // beside it.
        lcd.write(L::LCDCON1, 4, lcd.read(L::LCDCON1, 4) | L::LINECNT.mask());
        EXPECT_EQ(lcd.read(L::LCDCON1, 4) & ~L::LINECNT.mask(), c.con1_timing | L::DISMODE.of(L::kSingleScan4) | L::ENVID.of(1))
            << "LINECNT is read only";
    }
    EXPECT_NEAR(1.0 / (double(240 * cases[0].line) / double(kPicosPerSecond)), 59.4, 0.05) << "frames a second";
}

} // namespace
} // namespace velora::test

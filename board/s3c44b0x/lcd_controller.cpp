/*
 * Computes the panel picture and line counter on demand from the registers, RAM and simulated
 * time, with no work between calls. write() keeps the registers and notes in video_since_ when
 * video was switched on, the origin for line_count() and stable_until(). render() first asks
 * shows_frame() whether a picture reaches the panel, then gets each pixel's byte through
 * frame_byte().
 */
#include "s3c44b0x/lcd_controller.h"

#include <algorithm>

namespace velora {

namespace {
constexpr uint32_t kBankMask = 0x3fffff;   // a 4 MB bank: address bits 21..0
} // namespace

// Only references and the RAM pointer are kept, so all of them must outlive the controller.
LcdController::LcdController(SimClock& clock, EventLog& events, const IoPorts& ports, const ClockPower& clk,
                             const uint8_t* ram, uint32_t ram_base, uint32_t ram_size)
    : clock_(clock), events_(events), ports_(ports), clk_(clk), ram_(ram), ram_base_(ram_base), ram_size_(ram_size)
{
    reset();
}

void LcdController::reset() { regs_ = kReset; }

uint32_t LcdController::read(uint32_t offset, unsigned size)
{
    const uint32_t r = offset & ~3u;
    if (r / 4 >= kRegisters) {
        guest_error("read of unknown register", offset);
        return 0;
    }
    uint32_t v = regs_[r / 4];
    if (r == LCDCON1)
        v = LINECNT.set(v, line_count());
    return narrow_read(v, offset, size);
}

Picos LcdController::line_time() const
{
    const uint32_t con1 = reg(LCDCON1), con2 = reg(LCDCON2);
    const Picos mclk = clk_.mclk_period();
    const uint32_t clkval = std::max<uint32_t>(CLKVAL.get(con1), 2);
    const Picos vclk = 2 * clkval * mclk;
    // With HOZVAL 79, CLKVAL 8, WLH and WDLY 0 and LINEBLANK 10, a line takes 80 x 16 + 4 + 4 + 80
    // = 1368 MCLK periods. The smallest settings still give 12, so callers can divide by the
    // result while the MCLK period is not zero.
    const uint32_t blank_clocks = 4 * (WLH.get(con1) + 1) + 4 * (WDLY.get(con1) + 1) + 8 * LINEBLANK.get(con2);
    return (HOZVAL.get(con2) + 1) * vclk + blank_clocks * mclk;
}

uint32_t LcdController::line_count() const
{
    if (!enabled())
        return 0;
    const uint32_t lines = LINEVAL.get(reg(LCDCON2)) + 1;
    const uint64_t line = uint64_t((clock_.now() - video_since_) / line_time()) % lines;
    // With LINEVAL 239 and 241.5 lines elapsed, line is 241 % 240 = 1 and the count reads 238.
    return uint32_t(lines - 1 - line);
}

Picos LcdController::stable_until(uint32_t offset) const
{
    if ((offset & ~3u) != LCDCON1)
        return 0;
    if (!enabled())
        return kNever;
    const Picos line = line_time();
    // Rounds up to the next line start, and exactly on a boundary gives the following one, so the
    // result lies after the current time.
    return video_since_ + ((clock_.now() - video_since_) / line + 1) * line;
}

void LcdController::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t r = offset & ~3u;
    if (r / 4 >= kRegisters) {
        guest_error("write of unknown register", offset, value);
        return;
    }
    const bool was_on = enabled();
    regs_[r / 4] = merge_write(regs_[r / 4], offset, size, value) & kBits[r / 4];
    if (r == LCDCON1)
        regs_[r / 4] = LINECNT.set(regs_[r / 4], 0);   // read only
    // Set before the watchers run, so one that reads LINECNT sees the new frame. Rewriting LCDCON1
    // with ENVID still set does not restart the count.
    if (enabled() && !was_on)
        video_since_ = clock_.now();
    if (enabled() != was_on) {
        events_.log("lcd %s", enabled() ? "on" : "off");
        for (auto& f : on_video_change)
            f(enabled());
    }
    if (enabled() && (r == LCDCON1 || r == LCDSADDR1))
        check_mode();
}

// Reports a setting the panel cannot show, once per write that selects it.
void LcdController::check_mode() const
{
    if (MODESEL.get(reg(LCDSADDR1)) == kColour)
        not_modelled("the colour mode is not modelled (MODESEL)", LCDSADDR1, reg(LCDSADDR1));
    else if (DISMODE.get(reg(LCDCON1)) == kDualScan4)
        not_modelled("dual-scan panels are not modelled (DISMODE)", LCDCON1, reg(LCDCON1));
}

uint32_t LcdController::frame_address() const
{
    const uint32_t saddr1 = reg(LCDSADDR1);
    return (LCDBANK.get(saddr1) << 22) | (LCDBASEU.get(saddr1) << 1);
}

bool LcdController::shows_frame() const
{
    if (!enabled() || MODESEL.get(reg(LCDSADDR1)) == kColour)
        return false;
    // One port D pin in another function is enough to blank the whole picture.
    if (!clk_.clock_on(ClockPower::CLK_LCDC) || (ports_.pcon(IoPorts::D) & 0xffff) != kPcondLcd)
        return false;
    const uint32_t dismode = DISMODE.get(reg(LCDCON1));
    return dismode == kSingleScan4 || dismode == kSingleScan8;
}

// The byte `offset` bytes after the frame's first byte, as the DMA fetches
// it: inside the frame's bank, starting over at LCDBASEU at LCDBASEL, in the
// order BSWP selects.
uint8_t LcdController::frame_byte(uint32_t offset) const
{
    const uint32_t start = frame_address();
    // The mask drops the bank bits of start and handles an end below it: start 0x3ff000 and end
    // 0x1000 give 0x2000 bytes. Equal addresses give 0, which becomes the full bank and keeps the
    // modulo below valid.
    uint32_t length = ((LCDBASEL.get(reg(LCDSADDR2)) << 1) - start) & kBankMask;
    if (length == 0)
        length = kBankMask + 1;
    uint32_t in_bank = ((start & kBankMask) + offset % length) & kBankMask;
    if (!BSWP.test(reg(LCDSADDR2)))
        in_bank ^= 3;
    const uint32_t address = (start & ~kBankMask) | in_bank;
    // The first test keeps the subtraction from wrapping below zero, and subtracting avoids
    // overflow in base plus size.
    if (address < ram_base_ || address - ram_base_ >= ram_size_)
        return 0;
    return ram_[address - ram_base_];
}

void LcdController::render(PanelImage& out) const
{
    out.fill(0);
    if (!shows_frame())
        return;
    const uint32_t con1 = reg(LCDCON1), con2 = reg(LCDCON2), saddr3 = reg(LCDSADDR3);
    const unsigned per_clock = DISMODE.get(con1) == kSingleScan8 ? 8 : 4;
    const unsigned line_pixels = per_clock * (HOZVAL.get(con2) + 1);
    const unsigned lines = LINEVAL.get(con2) + 1;
    const uint32_t line_bytes = 2 * (PAGEWIDTH.get(saddr3) + OFFSIZE.get(saddr3));
    // Larger frames are cropped at the right and bottom, while line_bytes keeps the full stride.
    const unsigned width = line_pixels < kPanelWidth ? line_pixels : kPanelWidth;
    const unsigned height = lines < kPanelHeight ? lines : kPanelHeight;
    const uint32_t mode = MODESEL.get(reg(LCDSADDR1));
    const unsigned bits = mode == kGrey16 ? 4 : mode == kGrey4 ? 2 : 1;
    const unsigned per_byte = 8 / bits;
    const uint32_t lut = reg(BLUELUT);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const uint8_t b = frame_byte(y * line_bytes + x / per_byte);
            // For 2 bits a pixel and x = 5 the shift is 8 - 2 x 2 = 4, so byte 0x6c gives v = 2,
            // and the density then comes from BLUELUT bits 11..8.
            const unsigned v = b >> (8 - bits * (x % per_byte + 1)) & ((1u << bits) - 1);
            out[y * kPanelWidth + x] = uint8_t(mode == kGrey16 ? v : mode == kGrey4 ? lut >> (4 * v) & 0xf : v * 15);
        }
}

PanelImage LcdController::render() const
{
    // Left uninitialised because render() fills every pixel before anything else.
    PanelImage image;
    render(image);
    return image;
}

} // namespace velora

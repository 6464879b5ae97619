#include "s3c44b0x/lcd_controller.h"

namespace velora {

namespace {
constexpr uint32_t kBankMask = 0x3fffff;   // a 4 MB bank: address bits 21..0
} // namespace

LcdController::LcdController(EventLog& events, const IoPorts& ports, const ClockPower& clk, const uint8_t* ram,
                             uint32_t ram_base, uint32_t ram_size)
    : events_(events), ports_(ports), clk_(clk), ram_(ram), ram_base_(ram_base), ram_size_(ram_size)
{
    reset();
}

void LcdController::reset() { regs_ = {}; }

uint32_t LcdController::read(uint32_t offset, unsigned size)
{
    const uint32_t r = offset & ~3u;
    if (r / 4 >= kRegisters) {
        guest_error("read of unknown register", offset);
        return 0;
    }
    return narrow_read(regs_[r / 4], offset, size);
}

void LcdController::write(uint32_t offset, unsigned size, uint32_t value)
{
    const uint32_t r = offset & ~3u;
    if (r / 4 >= kRegisters) {
        guest_error("write of unknown register", offset, value);
        return;
    }
    const bool was_on = enabled();
    regs_[r / 4] = merge_write(regs_[r / 4], offset, size, value);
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
    if (MODESEL.get(reg(LCDSADDR1)) != kGrey16)
        not_modelled("only the 16-grey mode is modelled (MODESEL)", LCDSADDR1, reg(LCDSADDR1));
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
    if (!enabled() || MODESEL.get(reg(LCDSADDR1)) != kGrey16)
        return false;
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
    uint32_t length = ((LCDBASEL.get(reg(LCDSADDR2)) << 1) - start) & kBankMask;
    if (length == 0)
        length = kBankMask + 1;
    uint32_t in_bank = ((start & kBankMask) + offset % length) & kBankMask;
    if (!BSWP.test(reg(LCDSADDR2)))
        in_bank ^= 3;
    const uint32_t address = (start & ~kBankMask) | in_bank;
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
    const unsigned width = line_pixels < kPanelWidth ? line_pixels : kPanelWidth;
    const unsigned height = lines < kPanelHeight ? lines : kPanelHeight;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; x += 2) {
            const uint8_t b = frame_byte(y * line_bytes + x / 2);
            out[y * kPanelWidth + x] = b >> 4;
            if (x + 1 < width)
                out[y * kPanelWidth + x + 1] = b & 0xf;
        }
}

PanelImage LcdController::render() const
{
    PanelImage image;
    render(image);
    return image;
}

} // namespace velora

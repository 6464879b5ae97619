// S3C44B0X LCD controller and the board's 320 x 240 STN panel.
//
// Modelled: the frame the controller would send to the panel, computed
// from the registers and RAM whenever a front end asks for it (the DMA reads
// the buffer continuously, so a change shows on the next frame):
// - LCDCON1: ENVID (bit 0): while 0 no frame is sent and the panel shows
//   blank (every pixel density 0); DISMODE (bits 6..5) for the pixels a line
//   carries, 4 x (HOZVAL + 1) on a 4-bit single-scan interface, 8 x
//   (HOZVAL + 1) on the 8-bit one.
// - LCDCON2: LINEVAL (bits 9..0), LINEVAL + 1 lines; HOZVAL (bits 20..10).
// - LCDSADDR1: MODESEL (bits 28..27), LCDBANK (bits 26..21) = address bits
//   27..22 of the frame, LCDBASEU (bits 20..0) = address bits 21..1 of its
//   first byte. The bank stays fixed for the whole frame: an address that
//   runs past the 4 MB bank wraps to its start, as on the chip.
// - LCDSADDR2: LCDBASEL (bits 20..0) = address bits 21..1 of the first byte
//   after the frame: the DMA reads from LCDBASEU up to there and starts over
//   at LCDBASEU, so a frame end set too early repeats the frame's first bytes
//   in the lines below it (an end at or below the start is only met after
//   wrapping the bank). BSWP (bit 29): with BSWP = 1 bytes are shown in
//   ascending address order; with BSWP = 0 the controller takes each 32-bit
//   word as the little-endian bus delivers it, most significant byte first,
//   so the four bytes of a word are shown in the order +3, +2, +1, +0.
//   Inside a byte the high nibble is the left pixel.
// - LCDSADDR3: PAGEWIDTH (bits 8..0) and OFFSIZE (bits 19..9), in half-words:
//   line y starts (PAGEWIDTH + OFFSIZE) x 2 x y bytes after the first byte.
// - MODESEL: 16 greys (4 bits a pixel, shown as grey density v of 16, 0
//   white, 15 black), 4 greys (2 bits a pixel; value v shows the density in
//   BLUELUT bits 4v + 3 .. 4v) and monochrome (1 bit a pixel, 1 black).
//   Inside a byte the leftmost pixel is in the highest bits. Pixels the
//   frame does not cover stay 0; bytes that are not in RAM read as 0.
// - Frame timing: VCLK = MCLK / (2 x CLKVAL) (CLKVAL below 2 counts as 2);
//   a line takes HOZVAL + 1 VCLK periods plus WLH and WDLY (4, 8, 12 or 16
//   MCLK periods each) and LINEBLANK x 8 MCLK periods; a frame LINEVAL + 1
//   lines. LINECNT (LCDCON1 bits 31..22, read only) counts each frame's
//   lines down from LINEVAL to 0, from simulated time since ENVID was set
//   (at the MCLK of the read); it reads 0 while ENVID is off.
// - The panel only gets the controller's signals while port D's eight pins
//   are in their LCD function (PCOND 10 each) and CLKCON's LCD controller
//   clock runs: otherwise it shows blank.
// - Every change of ENVID is logged ("lcd on", "lcd off").
// Every register keeps only the bits it has and resets as the chip does.
// Stored only: LCDCON3 (self-refresh), MVAL and MMODE, the colour look-up
// tables REDLUT/GREENLUT, the dithering patterns DP1_2..DP6_7 and DITHMODE
// (the panel shows its levels exactly, without dithering), the signal
// polarities. Not modelled (reported when selected; the panel shows blank):
// the colour mode and dual-scan panels.
#pragma once

#include "s3c44b0x/clkpower.h"
#include "s3c44b0x/io_ports.h"
#include "sim/device.h"
#include "sim/event_log.h"
#include "sim/field.h"
#include "sim/sim_clock.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace velora {

constexpr unsigned kPanelWidth = 320;
constexpr unsigned kPanelHeight = 240;
// Grey densities of the panel, row-major from the top-left pixel.
using PanelImage = std::array<uint8_t, kPanelWidth * kPanelHeight>;

class LcdController : public MmioDevice {
public:
    static constexpr uint32_t kBase = 0x01f00000;
    enum Reg : uint32_t {
        LCDCON1 = 0x00, LCDCON2 = 0x04, LCDSADDR1 = 0x08, LCDSADDR2 = 0x0c, LCDSADDR3 = 0x10,
        REDLUT = 0x14, GREENLUT = 0x18, BLUELUT = 0x1c,
        DP1_2 = 0x20, DP4_7 = 0x24, DP3_5 = 0x28, DP2_3 = 0x2c,
        DP5_7 = 0x30, DP3_4 = 0x34, DP4_5 = 0x38, DP6_7 = 0x3c,
        LCDCON3 = 0x40, DITHMODE = 0x44,
    };
    static constexpr unsigned kRegisters = DITHMODE / 4 + 1;
    // The bits each register has and its reset value (the dithering
    // patterns reset to the chip's recommended ones), in offset order.
    static constexpr std::array<uint32_t, kRegisters> kBits = {
        0xffffffff, 0xffffffff, 0x1fffffff, 0x3fffffff, 0x000fffff, 0xffffffff, 0xffffffff, 0x0000ffff,
        0x0000ffff, 0x0fffffff, 0x000fffff, 0x00000fff, 0x0fffffff, 0x0000ffff, 0x000fffff, 0x0fffffff,
        0x00000007, 0x0007ffff,
    };
    static constexpr std::array<uint32_t, kRegisters> kReset = {
        0, 0, 0, 0, 0, 0, 0, 0, 0xa5a5, 0xba5da65, 0xa5a5f, 0xd6b, 0xeb7b5ed, 0x7dbe, 0x7ebdf, 0x7fdfbfe, 0, 0,
    };
    // LCDCON1, LCDCON2
    static constexpr Field ENVID{0}, DISMODE{5, 2}, WDLY{8, 2}, WLH{10, 2}, CLKVAL{12, 10}, LINECNT{22, 10};
    static constexpr Field LINEVAL{0, 10}, HOZVAL{10, 11}, LINEBLANK{21, 11};
    // LCDSADDR1, LCDSADDR2, LCDSADDR3
    static constexpr Field LCDBASEU{0, 21}, LCDBANK{21, 6}, MODESEL{27, 2};
    static constexpr Field LCDBASEL{0, 21}, BSWP{29};
    static constexpr Field PAGEWIDTH{0, 9}, OFFSIZE{9, 11};
    // Port D's pins in their LCD function: 10 in each 2-bit field of PCOND.
    static constexpr uint32_t kPcondLcd = 0xaaaa;
    enum DisMode : uint32_t { kDualScan4 = 0, kSingleScan4 = 1, kSingleScan8 = 2 };
    enum ModeSel : uint32_t { kMono = 0, kGrey4 = 1, kGrey16 = 2, kColour = 3 };

    // `ram` is the board's RAM of `ram_size` bytes at `ram_base`, from which
    // the frame is read.
    // The panel's signals leave through port D, and the controller runs on
    // its CLKCON clock.
    LcdController(SimClock& clock, EventLog& events, const IoPorts& ports, const ClockPower& clk, const uint8_t* ram,
                  uint32_t ram_base, uint32_t ram_size);
    const char* name() const override { return "lcd"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // Video output enabled (ENVID set).
    bool enabled() const { return ENVID.test(reg(LCDCON1)); }
    // Each is called with the new state when ENVID changes.
    std::vector<std::function<void(bool)>> on_video_change;
    // The panel as it shows now.
    void render(PanelImage& out) const;
    PanelImage render() const;
    // Address of the frame's first byte, from LCDSADDR1.
    uint32_t frame_address() const;
    uint32_t reg(Reg r) const { return regs_[r / 4]; }
    // One line and one frame at the current MCLK.
    Picos line_time() const;
    Picos frame_time() const { return line_time() * (LINEVAL.get(reg(LCDCON2)) + 1); }
    // LINECNT as it reads now.
    uint32_t line_count() const;
    // LCDCON1 moves by itself (LINECNT) while ENVID is set: its read holds
    // until the next line starts.
    Picos stable_until(uint32_t offset) const override;

private:
    bool shows_frame() const;
    uint8_t frame_byte(uint32_t offset) const;
    void check_mode() const;

    SimClock& clock_;
    EventLog& events_;
    const IoPorts& ports_;
    const ClockPower& clk_;
    const uint8_t* ram_;
    uint32_t ram_base_, ram_size_;
    std::array<uint32_t, kRegisters> regs_{};
    Picos video_since_ = 0;   // when ENVID was set
};

} // namespace velora

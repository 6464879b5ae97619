// Benchmark image: the riding display's hot path, the LCD driver's glyph
// and pixel drawing (lcd_puts down to its per-pixel plot), in a loop of a
// given number of strings. The same source is linked twice: for the board
// (hotpath.elf, entered by the boot code at main and called by the bench
// through hotpath_run) and for QEMU's versatilepb machine
// (hotpath-qemu-N.elf, which runs it N times from its own start-up and
// exits through semihosting), so both run the same instructions.
#include "lcd.h"
#include "system.h"

extern "C" {

__attribute__((noinline)) void hotpath_run(uint32 strings)
{
    for (uint32 i = 0; i < strings; ++i)
        lcd_puts(static_cast<uint16>((i & 7) * 40), static_cast<uint16>(((i >> 3) & 7) * 16), BLACK,
                 "12.3 km/h");
}

int main(void)
{
    sys_init();
    hotpath_run(1);
    for (;;) {
    }
}

}

// Text and drawing on the LCD: a frame, a title in large letters, grey
// bars of the four shades and a diagonal of pixels. Written in C++ against
// the same headers a C program uses.
#include "lcd.h"
#include "system.h"
#include "uart.h"

extern "C" int main(void)
{
    sys_init();
    uart0_init();
    lcd_init();
    lcd_on();
    lcd_clear();

    lcd_draw_box(0, 0, LCD_WIDTH - 1, LCD_HEIGHT - 1, BLACK, 4);
    lcd_puts_x2(88, 24, BLACK, "VELORA");
    lcd_puts(72, 64, DARKGRAY, "programs of one's own");
    const uint8 shades[] = {WHITE, LIGHTGRAY, DARKGRAY, BLACK};
    for (uint16 i = 0; i < 4; ++i)
        for (uint16 y = 100; y < 140; ++y)
            lcd_draw_hline(40 + 60 * i, 90 + 60 * i, y, shades[i], 1);
    lcd_draw_box(40, 100, 270, 139, BLACK, 1);
    for (uint16 x = 0; x < 120; ++x)
        lcd_putpixel(100 + x, 150 + x / 4, BLACK);
    lcd_putint(40, 200, BLACK, -1234);
    lcd_puthex(160, 200, BLACK, 0xc0ffee);
    uart0_puts("lcd-draw: drawn\n");
    for (;;) {
    }
}

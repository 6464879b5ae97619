// 320 x 240 LCD in 16 grey levels: controller set-up, frame buffer drawing
// and text in the built-in 8 x 16 font (normal and double size).
#ifndef LCD_H
#define LCD_H

#include "common_types.h"

BSP_CONST(uint16, LCD_WIDTH, 320);
BSP_CONST(uint16, LCD_HEIGHT, 240);
// Sixteen grey levels need 4 bits, so two pixels share a byte: 320 * 240 / 2 = 38400 bytes.
BSP_CONST(uint32, LCD_BUFFER_SIZE, LCD_WIDTH * LCD_HEIGHT / 2);

// Grey densities, 0 lightest, 15 darkest.
BSP_CONST(uint8, WHITE, 0x0);
// The four named shades are evenly spaced, 5 apart, over the range 0 to 15.
BSP_CONST(uint8, LIGHTGRAY, 0x5);
BSP_CONST(uint8, DARKGRAY, 0xa);
BSP_CONST(uint8, BLACK, 0xf);

#ifdef __cplusplus
extern "C" {
#endif

void lcd_init(void);
void lcd_on(void);
void lcd_off(void);
uint8 lcd_status(void);

void lcd_clear(void);
void lcd_putpixel(uint16 x, uint16 y, uint8 color);
uint8 lcd_getpixel(uint16 x, uint16 y);
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width);
// Both y ends come before x, whereas lcd_draw_hline takes both x ends before y; all three are
// uint16, so the compiler accepts swapped arguments.
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width);
void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width);
void lcd_putWallpaper(const uint8 *bmp);

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch);
void lcd_puts(uint16 x, uint16 y, uint8 color, const char *s);
void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i);
void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch);
// Double size makes each character 16 x 32 pixels, so a row has room for 320 / 16 = 20.
void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char *s);
void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i);
void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i);

#ifdef __cplusplus
}
#endif

#endif

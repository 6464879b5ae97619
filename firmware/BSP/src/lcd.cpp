// LCD controller set-up and the frame buffer: 320 x 240 pixels, 16 grey
// levels, two pixels a byte (even x in the high nibble), 160 bytes a row.
// Pixels outside the screen are ignored, so no drawing ever writes outside
// the buffer. Text is drawn opaque with the 8 x 16 font.
#include "lcd.h"
#include "format.h"
#include "system.h"

extern "C" const uint8 font[4096];

static constexpr uint32 LCD_ROW_BYTES = LCD_WIDTH / 2;
static constexpr uint32 FONT_GLYPH_BYTES = 16;
static constexpr uint32 FONT_WIDTH = 8;

// Controller set-up values: 4-bit single-scan panel, 16 grey levels,
// CLKVAL 28 (VCLK = 64 MHz / 56), 240 lines of 320 pixels.
static constexpr uint32 DITHMODE_VALUE = 0x12210;
static constexpr uint32 DP1_2_VALUE = 0xa5a5;
static constexpr uint32 DP4_7_VALUE = 0xba5da65;
static constexpr uint32 DP3_5_VALUE = 0xa5a5f;
static constexpr uint32 DP2_3_VALUE = 0xd6b;
static constexpr uint32 DP5_7_VALUE = 0xeb7b5ed;
static constexpr uint32 DP3_4_VALUE = 0x7dbe;
static constexpr uint32 DP4_5_VALUE = 0x7ebdf;
static constexpr uint32 DP6_7_VALUE = 0x7fdfbfe;
static constexpr uint32 LCDCON1_VALUE = (28u << 12) | (1u << 5);   // CLKVAL, DISMODE 01
static constexpr uint32 LCDCON2_VALUE = (79u << 10) | 239u;        // HOZVAL, LINEVAL
static constexpr uint32 LCDSADDR1_MODESEL_16GREY = 0x10000000;
static constexpr uint32 LCDSADDR2_BSWP = 0x20000000;
static constexpr uint32 LCDSADDR_ADDR_MASK = 0x003fffff;          // address bits 21..0
static constexpr uint32 LCDSADDR3_PAGEWIDTH = LCD_ROW_BYTES / 2;   // half-words a row
static constexpr uint32 LCDCON1_ENVID = 1u << 0;
static_assert(LCDCON1_VALUE == 0x1c020 && LCDCON2_VALUE == 0x13cef && LCDSADDR3_PAGEWIDTH == 0x50);

// 38400 bytes, zero (all WHITE) at load; 16-byte aligned, far inside one
// 4 MB bank since the whole image lies in 0x0c100000..0x0c210000.
alignas(16) static constinit uint8 lcd_buffer[LCD_BUFFER_SIZE] asm("lcd_buffer") = {};
static constinit uint8 state = 0;

// Sets pixel (x, y) if it lies on the screen; only the low 4 bits of color count.
static void lcd_plot(int32 x, int32 y, uint8 color)
{
    if (x < 0 || x >= LCD_WIDTH || y < 0 || y >= LCD_HEIGHT) {
        return;
    }
    uint32 i = static_cast<uint32>(x) / 2 + static_cast<uint32>(y) * LCD_ROW_BYTES;
    uint32 shift = (x & 1) == 0 ? 4 : 0;
    uint32 byte = lcd_buffer[i];
    byte &= ~(0xfu << shift);
    byte |= (static_cast<uint32>(color) & 0xfu) << shift;   // the other pixel is kept
    lcd_buffer[i] = static_cast<uint8>(byte);
}

// Draws a glyph; scale 1 gives an 8 x 16 cell, scale 2 a 16 x 32 cell in
// which each font pixel is a 2 x 2 block. Every pixel of the cell is written.
static void lcd_glyph(int32 x, int32 y, uint8 color, char ch, int32 scale)
{
    const uint8 *glyph = &font[static_cast<uint8>(ch) * FONT_GLYPH_BYTES];
    for (int32 r = 0; r < static_cast<int32>(FONT_GLYPH_BYTES); ++r) {
        uint8 bits = glyph[r];
        for (int32 k = 0; k < static_cast<int32>(FONT_WIDTH); ++k) {
            uint8 v = (bits & (0x80 >> k)) != 0 ? color : WHITE;
            if (scale == 1) {
                lcd_plot(x + k, y + r, v);
            } else {
                int32 px = x + 2 * k;
                int32 py = y + 2 * r;
                lcd_plot(px, py, v);
                lcd_plot(px, py + 1, v);
                lcd_plot(px + 1, py, v);
                lcd_plot(px + 1, py + 1, v);
            }
        }
    }
}

static void lcd_text(int32 x, int32 y, uint8 color, const char *s, int32 scale)
{
    for (; *s != '\0'; ++s) {
        lcd_glyph(x, y, color, *s, scale);
        x += static_cast<int32>(FONT_WIDTH) * scale;
    }
}

// Signed decimal: '-' for negative values, then the digits. The buffer has
// room for all ten digits of a 32-bit magnitude, so any int32 is drawn.
static void lcd_decimal(int32 x, int32 y, uint8 color, int32 i, int32 scale)
{
    char buf[DECIMAL_DIGITS_SIZE];
    uint32 magnitude = static_cast<uint32>(i);
    if (i < 0) {
        lcd_glyph(x, y, color, '-', scale);
        magnitude = 0u - magnitude;
        x += static_cast<int32>(FONT_WIDTH) * scale;
    }
    lcd_text(x, y, color, decimal_digits(buf, magnitude), scale);
}

// Unsigned lowercase hexadecimal, 1 to 8 digits.
static void lcd_hex(int32 x, int32 y, uint8 color, uint32 i, int32 scale)
{
    char buf[HEX_DIGITS_SIZE];
    lcd_text(x, y, color, hex_digits(buf, i), scale);
}

extern "C" {

// Programs the controller for the frame buffer; video output stays off.
void lcd_init(void)
{
    uint32 base = reinterpret_cast<uint32>(lcd_buffer);
    DITHMODE = DITHMODE_VALUE;
    DP1_2 = DP1_2_VALUE;
    DP4_7 = DP4_7_VALUE;
    DP3_5 = DP3_5_VALUE;
    DP2_3 = DP2_3_VALUE;
    DP5_7 = DP5_7_VALUE;
    DP3_4 = DP3_4_VALUE;
    DP4_5 = DP4_5_VALUE;
    DP6_7 = DP6_7_VALUE;
    REDLUT = 0;
    GREENLUT = 0;
    BLUELUT = 0;
    LCDCON1 = LCDCON1_VALUE;
    LCDCON2 = LCDCON2_VALUE;
    LCDCON3 = 0;
    LCDSADDR1 = LCDSADDR1_MODESEL_16GREY | (base >> 1);
    LCDSADDR2 = LCDSADDR2_BSWP | (((base + LCD_BUFFER_SIZE) & LCDSADDR_ADDR_MASK) >> 1);
    LCDSADDR3 = LCDSADDR3_PAGEWIDTH;
    lcd_off();
}

void lcd_on(void)
{
    LCDCON1 = LCDCON1 | LCDCON1_ENVID;
    state = 1;
}

// Video output off (ENVID cleared); lcd_status then reports 0.
void lcd_off(void)
{
    LCDCON1 = LCDCON1 & ~LCDCON1_ENVID;
    state = 0;
}

uint8 lcd_status(void)
{
    return state;
}

// Every pixel WHITE, column by column from the left.
void lcd_clear(void)
{
    for (int32 x = 0; x < LCD_WIDTH; ++x) {
        for (int32 y = 0; y < LCD_HEIGHT; ++y) {
            lcd_plot(x, y, WHITE);
        }
    }
}

void lcd_putpixel(uint16 x, uint16 y, uint8 color)
{
    lcd_plot(x, y, color);
}

// The whole byte holding pixel (x, y): pixel x AND NOT 1 in the high
// nibble, x OR 1 in the low one. 0 for a pixel off the screen.
uint8 lcd_getpixel(uint16 x, uint16 y)
{
    if (x >= LCD_WIDTH || y >= LCD_HEIGHT) {
        return 0;
    }
    return lcd_buffer[x / 2u + y * LCD_ROW_BYTES];
}

// Columns xleft..xright, width rows from y - width / 2.
void lcd_draw_hline(uint16 xleft, uint16 xright, uint16 y, uint8 color, uint16 width)
{
    int32 top = static_cast<int32>(y) - width / 2;
    for (int32 x = xleft; x <= xright; ++x) {
        for (int32 r = top; r < top + width; ++r) {
            lcd_plot(x, r, color);
        }
    }
}

// Rows yup..ydown, width columns from x - width / 2.
void lcd_draw_vline(uint16 yup, uint16 ydown, uint16 x, uint8 color, uint16 width)
{
    int32 left = static_cast<int32>(x) - width / 2;
    for (int32 y = yup; y <= ydown; ++y) {
        for (int32 k = left; k < left + width; ++k) {
            lcd_plot(k, y, color);
        }
    }
}

void lcd_draw_box(uint16 xleft, uint16 yup, uint16 xright, uint16 ydown, uint8 color, uint16 width)
{
    lcd_draw_hline(xleft, xright, yup, color, width);
    lcd_draw_hline(xleft, xright, ydown, color, width);
    lcd_draw_vline(yup, ydown, xleft, color, width);
    lcd_draw_vline(yup, ydown, xright, color, width);
}

// Copies a 320 x 240, 4-bit BMP: pixel array at the offset stored at byte
// 10, rows bottom-up, each byte complemented (index v shows as grey 15 - v).
void lcd_putWallpaper(const uint8 *bmp)
{
    uint32 header_size = bmp[10] | (bmp[11] << 8) | (bmp[12] << 16) | (static_cast<uint32>(bmp[13]) << 24);
    const uint8 *src = bmp + header_size;
    for (uint32 y_src = 0; y_src < LCD_HEIGHT; ++y_src) {
        uint32 offset_src = y_src * LCD_ROW_BYTES;
        uint32 offset_dst = (LCD_HEIGHT - 1 - y_src) * LCD_ROW_BYTES;
        for (uint32 x = 0; x < LCD_ROW_BYTES; ++x) {
            lcd_buffer[offset_dst + x] = static_cast<uint8>(~src[offset_src + x]);
        }
    }
}

void lcd_putchar(uint16 x, uint16 y, uint8 color, char ch)
{
    lcd_glyph(x, y, color, ch, 1);
}

void lcd_puts(uint16 x, uint16 y, uint8 color, const char *s)
{
    lcd_text(x, y, color, s, 1);
}

void lcd_putint(uint16 x, uint16 y, uint8 color, int32 i)
{
    lcd_decimal(x, y, color, i, 1);
}

void lcd_puthex(uint16 x, uint16 y, uint8 color, uint32 i)
{
    lcd_hex(x, y, color, i, 1);
}

void lcd_putchar_x2(uint16 x, uint16 y, uint8 color, char ch)
{
    lcd_glyph(x, y, color, ch, 2);
}

void lcd_puts_x2(uint16 x, uint16 y, uint8 color, const char *s)
{
    lcd_text(x, y, color, s, 2);
}

void lcd_putint_x2(uint16 x, uint16 y, uint8 color, int32 i)
{
    lcd_decimal(x, y, color, i, 2);
}

void lcd_puthex_x2(uint16 x, uint16 y, uint8 color, uint32 i)
{
    lcd_hex(x, y, color, i, 2);
}

}

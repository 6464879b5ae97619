// The LCD: the firmware's frame-buffer drawing (pixels, lines, boxes,
// wallpapers, text, clipping) and the controller model that shows the
// buffer on the panel (address decoding, ENVID, byte swap, screenshots).
#include "fixture.h"
#include "panel_text.h"
#include "host/png_image.h"
#include "host/script.h"

#include <climits>
#include <cstdio>
#include <set>

namespace velora::test {
namespace {

// A pixel is a 4-bit density from 0 for white to 15 for black, so a buffer of zero bytes is a
// white screen.
constexpr uint32_t kWhite = 0x0, kLightGray = 0x5, kDarkGray = 0xa, kBlack = 0xf;
// 240 rows of 160 bytes, two pixels to a byte.
constexpr uint32_t kBufferBytes = 38400;
constexpr uint32_t kFreeRam = 0x0c500000;   // free RAM for bitmaps, strings and moved frames
constexpr uint32_t LCDCON1 = 0x01f00000, LCDCON2 = 0x01f00004, LCDSADDR1 = 0x01f00008,
                   LCDSADDR2 = 0x01f0000c, LCDSADDR3 = 0x01f00010, LCDCON3 = 0x01f00040;

using Pixel = std::pair<unsigned, unsigned>;

// Drawing tests call the firmware and then read the frame buffer in RAM through pixel(), inked()
// or PanelText. Tests of the panel itself compare it with that same buffer.
class LcdTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        // lcd_init leaves the display off, so a test that looks at the panel calls lcd_on itself.
        // Drawing into the buffer works either way.
        call("lcd_init");
        call("lcd_clear");
    }
    // Looked up by symbol, so the tests follow the buffer wherever the firmware is linked.
    uint32_t buffer() { return addr("lcd_buffer"); }
    uint8_t byte(uint32_t i) { return harness.read8(buffer() + i); }
    uint8_t pixel(unsigned x, unsigned y)
    {
        // The even pixel is the high nibble. Pixel (5, 5) is in byte 5 * 160 + 2 = 802, in the low
        // nibble.
        const uint8_t b = byte(y * 160 + x / 2);
        return x % 2 ? b & 0xf : b >> 4;
    }
    // Every pixel of the buffer that is not WHITE.
    std::set<Pixel> inked()
    {
        std::set<Pixel> s;
        for (unsigned y = 0; y < 240; ++y)
            for (unsigned x = 0; x < 320; ++x)
                if (pixel(x, y) != kWhite)
                    s.insert({x, y});
        return s;
    }
    // Both bounds are inclusive and both x bounds come before the y bounds, unlike the corner
    // order of lcd_draw_box. A first bound above its last gives an empty set.
    static std::set<Pixel> rect(unsigned x0, unsigned x1, unsigned y0, unsigned y1)
    {
        std::set<Pixel> s;
        for (unsigned y = y0; y <= y1; ++y)
            for (unsigned x = x0; x <= x1; ++x)
                s.insert({x, y});
        return s;
    }
    // The frame buffer as the panel should show it.
    PanelImage frame_buffer_image()
    {
        PanelImage img;
        for (unsigned y = 0; y < 240; ++y)
            for (unsigned x = 0; x < 320; ++x)
                img[y * 320 + x] = pixel(x, y);
        return img;
    }
    void put_string(uint32_t at, const std::string& s)
    {
        // The loop runs one step past the text to write the terminating zero.
        for (size_t i = 0; i <= s.size(); ++i)
            harness.write8(at + uint32_t(i), i < s.size() ? uint8_t(s[i]) : 0);
    }
    // A BMP at kFreeRam whose pixel array starts at `offset`, the bytes in
    // between filled with junk, row r of the array holding row_byte(r, x).
    template <typename F> void put_bmp(uint32_t offset, F row_byte)
    {
        // With junk before the pixel array, a reader that ignores the offset field would put wrong
        // bytes on the screen. The signature and the offset are written over the junk afterwards.
        for (uint32_t i = 0; i < offset; ++i)
            harness.write8(kFreeRam + i, uint8_t(0xa5 ^ i));
        harness.write8(kFreeRam, 'B');
        harness.write8(kFreeRam + 1, 'M');
        // Bytes 10 to 13 of a BMP header hold the pixel-array offset, lowest byte first: 118 is
        // stored as 0x76, 0, 0, 0.
        for (unsigned i = 0; i < 4; ++i)
            harness.write8(kFreeRam + 10 + i, uint8_t(offset >> (8 * i)));
        // A row of 320 pixels at 4 bits is 160 bytes, already a multiple of four, so BMP's row
        // padding does not arise.
        for (unsigned r = 0; r < 240; ++r)
            for (unsigned x = 0; x < 160; ++x)
                harness.write8(kFreeRam + offset + r * 160 + x, row_byte(r, x));
    }
};

// lcd_getpixel returns the whole byte, both neighbours included, so (0, 0) and (1, 0) give the
// same 0xf5. lcd_putpixel must therefore change only its own nibble.
TEST_F(LcdTest, PixelsShareTheirByteAndGetpixelReturnsIt)
{
    call("lcd_putpixel", {0, 0, kBlack});
    call("lcd_putpixel", {1, 0, kLightGray});
    EXPECT_EQ(byte(0), 0xf5);
    EXPECT_EQ(call("lcd_getpixel", {0, 0}), 0xf5u);
    EXPECT_EQ(call("lcd_getpixel", {1, 0}), 0xf5u);
    call("lcd_putpixel", {0, 0, kDarkGray});
    EXPECT_EQ(byte(0), 0xa5) << "the odd pixel of the byte is kept";

    call("lcd_putpixel", {319, 239, kBlack});
    // Pixel (319, 239) falls in byte 239 * 160 + 159 = 38399, the last one.
    EXPECT_EQ(byte(kBufferBytes - 1), 0x0f) << "the last pixel is the low nibble of the last byte";
    EXPECT_EQ(call("lcd_getpixel", {318, 239}), 0x0fu);

    call("lcd_clear");
    for (uint32_t i = 0; i < kBufferBytes; ++i)
        ASSERT_EQ(byte(i), 0) << i;
}

// A line of width w starts w / 2 rows before its centre and covers w rows, so an even width has
// its extra row on the low side: width 4 around 50 covers 48 to 51. The arguments are start, end,
// centre, colour and width; for vline the span runs along y.
TEST_F(LcdTest, LinesCoverTheirSpanAndCentredRowsOfTheirWidth)
{
    // hline(10, 20, 50, BLACK, width) and vline(10, 20, 50, BLACK, width).
    const struct { uint32_t width; int first, last; } widths[] = {
        {1, 50, 50}, {2, 49, 50}, {3, 49, 51}, {4, 48, 51}, {5, 48, 52}, {0, 1, 0},
    };
    for (const auto& w : widths) {
        call("lcd_clear");
        call("lcd_draw_hline", {10, 20, 50, kBlack, w.width});
        EXPECT_EQ(inked(), w.width ? rect(10, 20, unsigned(w.first), unsigned(w.last)) : std::set<Pixel>{})
            << "hline width " << w.width;
        call("lcd_clear");
        call("lcd_draw_vline", {10, 20, 50, kBlack, w.width});
        EXPECT_EQ(inked(), w.width ? rect(unsigned(w.first), unsigned(w.last), 10, 20) : std::set<Pixel>{})
            << "vline width " << w.width;
    }
    call("lcd_clear");
    // Start 20 is beyond end 10. The corners are not swapped, and the line is simply empty.
    call("lcd_draw_hline", {20, 10, 50, kBlack, 3});
    call("lcd_draw_vline", {20, 10, 50, kBlack, 3});
    EXPECT_TRUE(inked().empty()) << "a reversed span draws nothing";
}

TEST_F(LcdTest, BoxEdgesSpanTheirCornersAndLeaveTheOuterCornersOpen)
{
    // The arguments are x0, y0, x1, y1, colour and width. Each edge is a centred line between the
    // corners, so edges stick out two pixels sideways but not lengthwise, which leaves a 2 by 2
    // notch outside each corner.
    call("lcd_draw_box", {10, 10, 310, 230, kBlack, 5});
    std::set<Pixel> expected = rect(10, 310, 8, 12);
    for (const auto& part : {rect(10, 310, 228, 232), rect(8, 12, 10, 230), rect(308, 312, 10, 230)})
        expected.insert(part.begin(), part.end());
    // The horizontal edges have 301 * 5 pixels each and the vertical ones 221 * 5, 5220 in all.
    // Each corner has a 3 by 3 overlap counted twice, so 36 come off.
    EXPECT_EQ(expected.size(), 5184u);
    EXPECT_EQ(inked(), expected);
    // Points in the notches: (8, 8) is left of the top edge, which starts at x = 10, and above the
    // left edge, which starts at y = 10.
    for (const Pixel& p : {Pixel{8, 8}, Pixel{9, 9}, Pixel{311, 8}, Pixel{312, 232}})
        EXPECT_EQ(pixel(p.first, p.second), kWhite) << p.first << "," << p.second;
}

TEST_F(LcdTest, WallpaperRowsAreStoredBottomUpAndComplemented)
{
    const auto pattern = [](unsigned r, unsigned x) { return uint8_t(r * 3 + x * 7 + 1); };
    put_bmp(118, pattern);
    call("lcd_putWallpaper", {kFreeRam});
    // Stored row 0 goes to the bottom screen row. Its first byte, pattern 1, must show up as 0xfe
    // at byte 239 * 160 = 38240.
    for (unsigned r = 0; r < 240; ++r)
        for (unsigned x = 0; x < 160; ++x)
            ASSERT_EQ(byte((239 - r) * 160 + x), uint8_t(~pattern(r, x))) << "stored row " << r << " byte " << x;
    std::vector<uint8_t> at118(kBufferBytes);
    for (uint32_t i = 0; i < kBufferBytes; ++i)
        at118[i] = byte(i);

    // Clearing first makes sure the second picture is really drawn and not left over from the
    // first.
    call("lcd_clear");
    put_bmp(182, pattern);
    call("lcd_putWallpaper", {kFreeRam});
    for (uint32_t i = 0; i < kBufferBytes; ++i)
        ASSERT_EQ(byte(i), at118[i]) << "the pixel-array offset of the header is honoured, byte " << i;

    // Stored byte 0x0f complements to 0xf0, black on the even pixel and white on the odd one. The
    // zero bytes of the other rows become 0xff, solid black.
    put_bmp(118, [](unsigned r, unsigned) { return uint8_t(r == 0 ? 0x0f : 0x00); });
    call("lcd_putWallpaper", {kFreeRam});
    for (unsigned x = 0; x < 320; ++x)
        ASSERT_EQ(pixel(x, 239), x % 2 ? kWhite : kBlack) << "bottom row alternates from x = 0, x " << x;
    for (unsigned x = 0; x < 320; ++x)
        ASSERT_EQ(pixel(x, 0), kBlack) << "index 0 shows black";
}

TEST_F(LcdTest, CharacterCellsAreOpaqueAtBothSizes)
{
    // One byte a row, the leftmost pixel in bit 7. Row 3 is 0x10, which is 0x80 >> 3, so column 3
    // is inked.
    static constexpr uint8_t kA[16] = {0x00, 0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6,
                                       0xfe, 0xc6, 0xc6, 0xc6, 0x00, 0x00, 0x00, 0x00};
    // At width 200 the top edge alone reaches down to row 99, so every white pixel found below was
    // written by a character cell and not left from the clear.
    call("lcd_draw_box", {0, 0, 100, 100, kBlack, 200});   // everything under the cells black
    call("lcd_putchar", {0, 0, kBlack, 'A'});
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned k = 0; k < 8; ++k)
            ASSERT_EQ(pixel(k, r), (kA[r] & (0x80 >> k)) ? kBlack : kWhite) << "column " << k << " row " << r;
    EXPECT_EQ(pixel(3, 3), kBlack);
    EXPECT_EQ(pixel(8, 0), kBlack) << "nothing outside the cell";

    call("lcd_putchar_x2", {20, 0, kDarkGray, 'A'});
    // Each font pixel becomes a 2 by 2 block, hence the halved row and column in the glyph lookup.
    for (unsigned r = 0; r < 32; ++r)
        for (unsigned k = 0; k < 16; ++k)
            ASSERT_EQ(pixel(20 + k, r), (kA[r / 2] & (0x80 >> (k / 2))) ? kDarkGray : kWhite)
                << "column " << k << " row " << r;
    EXPECT_EQ(pixel(26, 6), kDarkGray) << "font pixel (3, 3) is the block at 6..7, 6..7";
    EXPECT_EQ(pixel(27, 7), kDarkGray);

    unsigned x = 40;
    // These codes draw an empty cell rather than being skipped, so each has to erase the black
    // behind it. A newline does not move the text either.
    for (uint32_t blank : {0x20u, 0x0au, 0x80u, 0xd0u, 0xffu}) {
        call("lcd_putchar", {x, 0, kBlack, blank});
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned k = 0; k < 8; ++k)
                ASSERT_EQ(pixel(x + k, r), kWhite) << "code 0x" << std::hex << blank;
        x += 8;
    }
}

TEST_F(LcdTest, StringsAndNumbersAdvanceOneCellACharacter)
{
    struct Case { const char* fn; uint32_t arg; bool string; const char* text; TextSize size; };
    // Numbers are written without padding or prefix, and zero is one digit. INT32_MIN is included
    // because its magnitude does not fit a signed 32-bit integer.
    const Case cases[] = {
        {"lcd_puts", 0, true, "SPD", kNormal},
        {"lcd_puts_x2", 0, true, "AVG --.-", kDouble},
        {"lcd_puts", 0, true, "", kNormal},
        {"lcd_putint", uint32_t(-42), false, "-42", kNormal},
        {"lcd_putint_x2", uint32_t(-42), false, "-42", kDouble},
        {"lcd_putint", 0, false, "0", kNormal},
        {"lcd_putint", 99999999, false, "99999999", kNormal},
        {"lcd_putint", uint32_t(INT32_MIN), false, "-2147483648", kNormal},
        {"lcd_puthex", 0x1a2b, false, "1a2b", kNormal},
        {"lcd_puthex", 0, false, "0", kNormal},
        {"lcd_puthex", 0xffffffff, false, "ffffffff", kNormal},
        {"lcd_puthex_x2", 0xbeef, false, "beef", kDouble},
    };
    for (const Case& c : cases) {
        call("lcd_clear");
        const std::string expected = c.text;
        uint32_t arg = c.arg;
        // The string functions take an address, so the text is put into RAM first and the argument
        // replaced by its location.
        if (c.string) {
            put_string(kFreeRam, c.text);
            arg = kFreeRam;
        }
        call(c.fn, {10, 20, kBlack, arg});
        const PanelText panel = PanelText::from_frame_buffer(board);
        const unsigned s = unsigned(c.size), n = unsigned(expected.size());
        EXPECT_EQ(panel.text_at(10, 20, n, c.size), expected) << c.fn << " " << c.text;
        // The size's value is the cell scale: the eight double characters of "AVG --.-" fill 128
        // by 32 pixels. If the ink of the whole screen equals the ink in that box, nothing was
        // drawn elsewhere. For the empty string the box is empty, so there must be no ink at all.
        EXPECT_EQ(panel.ink_count(0, 0, 320, 240), panel.ink_count(10, 20, 8 * s * n, 16 * s))
            << c.fn << " " << c.text << ": ink outside its cells";
    }
    // New text overwrites old text in place.
    put_string(kFreeRam, "88");
    call("lcd_puts", {0, 100, kBlack, kFreeRam});
    put_string(kFreeRam, "1");
    // The second cell held an 8. Only an opaque cell leaves a readable 1 there.
    call("lcd_puts", {8, 100, kBlack, kFreeRam});
    EXPECT_EQ(text_at(board, 0, 100, 2), "81");
}

// Takes a copy of the 512 bytes on either side of the buffer, draws across every edge of the
// screen, and compares. The checks in between make sure that clipping drops only the part off the
// screen, not the whole shape.
TEST_F(LcdTest, DrawingOffTheScreenNeverWritesOutsideTheBuffer)
{
    constexpr uint32_t kGuard = 512;
    std::vector<uint8_t> before(kGuard), after(kGuard);
    for (uint32_t i = 0; i < kGuard; ++i) {
        before[i] = harness.read8(buffer() - kGuard + i);
        after[i] = harness.read8(buffer() + kBufferBytes + i);
    }
    put_string(kFreeRam, "ABCDEFGHIJ");
    call("lcd_putpixel", {320, 0, kBlack});
    // Without clipping, (0, 240) would be byte 38400, the first one after the buffer.
    call("lcd_putpixel", {0, 240, kBlack});
    call("lcd_putpixel", {65535, 65535, kBlack});
    // Runs past the right edge and, being 5 wide around row 239, covers rows 237 to 241, so it is
    // cut on two sides.
    call("lcd_draw_hline", {300, 400, 239, kBlack, 5});
    EXPECT_EQ(pixel(319, 239), kBlack) << "the on-screen part is drawn";
    EXPECT_EQ(pixel(300, 237), kBlack);
    call("lcd_draw_hline", {0, 319, 1, kBlack, 6});   // rows -2 .. 3
    EXPECT_EQ(pixel(0, 3), kBlack);
    EXPECT_EQ(pixel(0, 4), kWhite);
    call("lcd_draw_vline", {230, 300, 319, kBlack, 5});
    call("lcd_draw_box", {0, 0, 319, 239, kBlack, 9});
    // The cell would span x 310 to 325 and y 225 to 256, crossing the bottom right corner.
    call("lcd_putchar_x2", {310, 225, kBlack, 'W'});
    call("lcd_puts", {300, 230, kBlack, kFreeRam});
    call("lcd_putint_x2", {250, 220, kBlack, uint32_t(-12345678)});
    call("lcd_getpixel", {320, 240});
    for (uint32_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(harness.read8(buffer() - kGuard + i), before[i]) << "byte " << kGuard - i << " before the buffer";
        ASSERT_EQ(harness.read8(buffer() + kBufferBytes + i), after[i]) << "byte " << i << " after the buffer";
    }
    // A width of 9 around row 0 covers rows -4 to 4.
    EXPECT_EQ(pixel(100, 4), kBlack) << "the box's top edge, 9 wide, reaches row 4";
    EXPECT_EQ(pixel(100, 5), kWhite);
}

TEST_F(LcdTest, StatusFollowsOnAndOffAndThePanelShowsTheBufferOnlyWhileOn)
{
    std::string log;
    {
        char* text = nullptr;
        size_t size = 0;
        FILE* events = open_memstream(&text, &size);
        board.events().open(events);
        EXPECT_EQ(call("lcd_status"), 0u);
        // Drawing while the display is off still changes the buffer, so the blank panel below
        // comes from the video being off and not from an empty frame.
        call("lcd_draw_box", {20, 20, 300, 220, kBlack, 3});
        call("lcd_putWallpaper", {0x0c230000});
        EXPECT_FALSE(board.lcd_on());
        const PanelImage off = board.panel();
        EXPECT_TRUE(std::all_of(off.begin(), off.end(), [](uint8_t v) { return v == 0; }))
            << "a blank panel before lcd_on";

        call("lcd_on");
        EXPECT_EQ(call("lcd_status"), 1u);
        EXPECT_TRUE(board.lcd_on());
        EXPECT_TRUE(board.panel() == frame_buffer_image()) << "the panel shows the frame buffer";
        call("lcd_putpixel", {5, 5, kDarkGray});
        // No refresh call is needed, since the panel is made from the buffer's current contents.
        EXPECT_EQ(board.panel()[5 * 320 + 5], kDarkGray) << "a change shows at once";

        call("lcd_off");
        EXPECT_EQ(call("lcd_status"), 0u);
        EXPECT_FALSE(board.lcd_on());
        call("lcd_on");
        call("lcd_init");
        EXPECT_EQ(call("lcd_status"), 0u) << "lcd_init ends with lcd_off";
        // The log is detached before the stream is closed, so the board cannot write to a closed
        // file. After fclose the text and its size are final, and the buffer is freed by the
        // caller.
        board.events().open(nullptr);
        std::fclose(events);
        log.assign(text, size);
        std::free(text);
    }
    std::string changes;
    // Takes the word after each " lcd " up to the end of its line; the 5 is the length of that
    // marker.
    for (size_t at = log.find(" lcd "); at != std::string::npos; at = log.find(" lcd ", at + 1))
        changes += log.substr(at + 5, log.find('\n', at) - at - 5) + " ";
    // The last off comes from lcd_init, which ran while the display was on.
    EXPECT_EQ(changes, "on off on off ") << "one event per change of ENVID\n" << log;
}

TEST_F(LcdTest, ScreenshotIsThePanelPixelForPixel)
{
    call("lcd_putWallpaper", {0x0c240000});
    // One box for each density, left edges 18 pixels apart, so every grey level appears in the
    // image.
    for (uint32_t grey = 0; grey < 16; ++grey)
        call("lcd_draw_box", {8 + 18 * grey, 200, 20 + 18 * grey, 230, grey, 4});
    call("lcd_on");
    const std::string file = testing::TempDir() + "/lcd_test_screenshot.png";
    ScriptPlayer player(board);
    // The capture is scheduled 1 ms ahead, and the file exists only after the clock has moved past
    // that, hence the idle of 2 ms.
    player.screenshot(board.clock().now() + ms(1), file);
    idle(ms(2));
    const GreyImage png = read_png(file);
    ASSERT_EQ(png.width, 320u);
    ASSERT_EQ(png.height, 240u);
    // Densities map to 8-bit greys as 255 - 17 * density: 0 gives 255, 10 gives 85 and 15 gives 0.
    unsigned mismatches = 0;
    for (unsigned y = 0; y < 240; ++y)
        for (unsigned x = 0; x < 320; ++x)
            mismatches += png.grey[y * 320 + x] != 255 - 17 * pixel(x, y);
    EXPECT_EQ(mismatches, 0u);
    // Column 8 + 18 * 15 = 278 lies on the left edge of the last box, which is 4 wide and covers
    // 276 to 279.
    EXPECT_EQ(png.grey[215 * 320 + 8 + 18 * 15], 0) << "density 15 is black";
    std::remove(file.c_str());
}

TEST_F(LcdTest, ControllerSetUpPointsThePanelAtTheBuffer)
{
    EXPECT_EQ(harness.read_register(LCDCON1), 0x1c020u);
    EXPECT_EQ(harness.read_register(LCDCON2), 0x13cefu);
    EXPECT_EQ(harness.read_register(LCDCON3), 0u);
    // The address registers hold halfword addresses, so the buffer address is shifted right by one
    // before the mode bits are added.
    EXPECT_EQ(harness.read_register(LCDSADDR1), 0x10000000u | buffer() >> 1);
    // The end address keeps only its 22 bits within the 4 MB bank, and 0x20000000 is the byte-swap
    // bit.
    EXPECT_EQ(harness.read_register(LCDSADDR2), 0x20000000u | ((buffer() + kBufferBytes) & 0x3fffff) >> 1);
    EXPECT_EQ(harness.read_register(LCDSADDR3), 0x50u);
    EXPECT_EQ(board.lcd().frame_address(), buffer());
}

// --- The controller model, with frames placed by hand ---

class LcdControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No firmware runs here. The registers are written directly, so a frame can be placed
        // where the firmware would never put it.
        board.power_on();
        // Port D carries the panel's signals, as start-up sets it.
        harness.write_register(reg::PCOND, LcdController::kPcondLcd);
        // The firmware's settings, for a frame at kFreeRam.
        harness.write_register(LCDCON2, 0x13cef);
        harness.write_register(LCDSADDR3, 0x50);
        place(kFreeRam, true);
        // Bit 0, ENVID, turns the video on. It is written last, when the frame's address and
        // layout are already set.
        harness.write_register(LCDCON1, 0x1c021);
    }
    void place(uint32_t address, bool bswp)
    {
        harness.write_register(LCDSADDR1, 0x10000000 | address >> 1);
        // For a frame at 0x0c500000 the end is 0x0c509600; the low 22 bits are 0x109600, and
        // halved 0x84b00.
        harness.write_register(LCDSADDR2, (bswp ? 0x20000000 : 0) | ((address + kBufferBytes) & 0x3fffff) >> 1);
    }
    // The second term changes every 256 bytes, so a frame shifted by a whole 256-byte block does
    // not look the same.
    static uint8_t pattern(uint32_t i) { return uint8_t(i * 37 + (i >> 8)); }
    void fill(uint32_t address, uint32_t bytes)
    {
        for (uint32_t i = 0; i < bytes; ++i)
            harness.write8(address + i, pattern(i));
    }
    // The density of pixel (x, y) when byte i of the frame is pattern(map(i)).
    template <typename Map> unsigned mismatches(Map map)
    {
        const PanelImage p = board.panel();
        unsigned bad = 0;
        for (unsigned y = 0; y < 240; ++y)
            for (unsigned x = 0; x < 320; ++x) {
                // The map turns a position on the panel, counted in bytes, into the index of the
                // frame byte expected there, so each addressing mode is tested by one small
                // function.
                const uint8_t b = pattern(map(y * 160 + x / 2));
                bad += p[y * 320 + x] != (x % 2 ? b & 0xf : b >> 4);
            }
        return bad;
    }
    // Must stay declared before the harness, which is constructed from it.
    Board board;
    Harness harness{board};
};

TEST_F(LcdControllerTest, FrameAnywhereInRamIsShown)
{
    for (uint32_t address : {kFreeRam, 0x0c000000u, 0x0c7f0000u, 0x0c123456u}) {
        fill(address, kBufferBytes);
        place(address, true);
        EXPECT_EQ(board.lcd().frame_address(), address);
        EXPECT_EQ(mismatches([](uint32_t i) { return i; }), 0u) << std::hex << address;
    }
    // The worked example of the set-up: a buffer at 0x0c200000.
    harness.write_register(LCDSADDR1, 0x16100000);
    EXPECT_EQ(board.lcd().frame_address(), 0x0c200000u);
}

TEST_F(LcdControllerTest, FrameStaysInsideItsFourMegabyteBank)
{
    // The first 256 bytes end at 0x0c3fffff. The rest is written from 0x0c000000 and not
    // 0x0c400000, because the address counter does not carry into the bank number.
    const uint32_t start = 0x0c3fff00;   // 256 bytes before the end of the bank
    for (uint32_t i = 0; i < kBufferBytes; ++i)
        harness.write8(i < 256 ? start + i : 0x0c000000 + (i - 256), pattern(i));
    place(start, true);
    EXPECT_EQ(mismatches([](uint32_t i) { return i; }), 0u) << "the frame wraps to the start of the bank";
}

TEST_F(LcdControllerTest, ByteSwapOffShowsEachWordMostSignificantByteFirst)
{
    fill(kFreeRam, kBufferBytes);
    place(kFreeRam, false);
    // XOR with 3 reverses the bytes within a word: position 0 shows byte 3, and position 1 shows
    // byte 2.
    EXPECT_EQ(mismatches([](uint32_t i) { return i ^ 3; }), 0u);
    place(kFreeRam, true);
    EXPECT_EQ(mismatches([](uint32_t i) { return i; }), 0u);
}

TEST_F(LcdControllerTest, LinesFollowPageWidthAndOffset)
{
    fill(kFreeRam, 240 * 180);
    // Page width and offset count halfwords: 0x50 is 160 bytes, and 10 in the field from bit 9 is
    // 20 bytes.
    harness.write_register(LCDSADDR3, 0x50 | 10 << 9);   // 160 bytes shown, 20 skipped a line
    // The frame's end moves with the longer lines: 240 x 180 bytes on.
    harness.write_register(LCDSADDR2, 0x20000000 | ((kFreeRam + 240 * 180) & 0x3fffff) >> 1);
    EXPECT_EQ(mismatches([](uint32_t i) { return i / 160 * 180 + i % 160; }), 0u);
}

TEST_F(LcdControllerTest, VideoOffShowsABlankPanelAndLogsTheChange)
{
    fill(kFreeRam, kBufferBytes);
    char* text = nullptr;
    size_t size = 0;
    FILE* events = open_memstream(&text, &size);
    board.events().open(events);
    // The same settings with ENVID clear. SetUp had turned the video on before the log was opened,
    // so this is the first event in it.
    harness.write_register(LCDCON1, 0x1c020);
    const PanelImage off = board.panel();
    EXPECT_TRUE(std::all_of(off.begin(), off.end(), [](uint8_t v) { return v == 0; }));
    harness.write_register(LCDCON1, 0x1c020);   // no change, no event
    harness.write_register(LCDCON1, 0x1c021);
    EXPECT_EQ(mismatches([](uint32_t i) { return i; }), 0u);
    board.events().open(nullptr);
    std::fclose(events);
    const std::string log(text, size);
    std::free(text);
    // Register writes take no board time here, so both events carry time zero.
    EXPECT_EQ(log, "0.000 lcd off\n0.000 lcd on\n");
}

} // namespace
} // namespace velora::test

// The panel reader the scenario tests rely on, checked on text that the
// firmware's own drawing functions put into the frame buffer.
#include "fixture.h"
#include "panel_text.h"
#include "host/png_image.h"

#include <cstdio>
#include <unistd.h>

namespace velora::test {
namespace {

// Draws text with the firmware's own lcd functions and checks that PanelText reads the same
// characters back. Strings travel through free RAM at kText, where puts() leaves them before it
// calls the drawing function. The reader is built from the frame buffer, from the live panel or
// from a PNG of it, and is asked for cells by pixel position, size and ink. What matches no glyph
// there must read as '?', and a cleared cell as a blank.
constexpr uint32_t kText = 0x0c500000;   // free RAM for string arguments
constexpr uint32_t kBlack = 0xf, kLightGray = 0x5;

class PanelTextTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        start_up();
        call("lcd_clear");
    }
    void puts(const char* fn, unsigned x, unsigned y, const std::string& s, uint32_t color = kBlack)
    {
        // The loop runs one step past the last character to write the terminating zero, so a
        // shorter string never shows the tail of a longer one.
        for (size_t i = 0; i <= s.size(); ++i)
            harness.write8(kText + uint32_t(i), i < s.size() ? uint8_t(s[i]) : 0);
        call(fn, {x, y, color, kText});
    }
};

TEST_F(PanelTextTest, ReadsBothSizesAsTheFirmwareDrawsThem)
{
    puts("lcd_puts", 10, 20, "SPD 10.2 Km/h");
    puts("lcd_puts_x2", 3, 100, "AVG --.-");
    call("lcd_putchar", {300, 220, kBlack, 0xd1});
    const PanelText panel = PanelText::from_frame_buffer(board);

    EXPECT_EQ(panel.text_at(10, 20, 13), "SPD 10.2 Km/h");
    EXPECT_EQ(panel.text_at(3, 100, 8, kDouble), "AVG --.-");
    EXPECT_EQ(panel.cell(300, 220), char(0xf1)) << "0xd1 and 0xf1 share one glyph";
    EXPECT_EQ(panel.text_at(200, 0, 3), "   ") << "cleared cells are blanks";
    EXPECT_EQ(panel.cell(3, 100), '?') << "a double-size cell read at normal size";
    EXPECT_EQ(panel.cell(11, 20), '?') << "a cell read one pixel off";

    // Normal cells are 8 pixels wide and double ones 16: four characters precede each match,
    // giving 10 + 4 * 8 = 42 and 3 + 4 * 16 = 67.
    EXPECT_EQ(panel.find_text("10.2"), (TextPos{42, 20}));
    EXPECT_EQ(panel.find_text("--.-", kDouble), (TextPos{67, 100}));
    EXPECT_EQ(panel.find_text("--.-"), std::nullopt) << "the double-size text is no normal-size text";
    EXPECT_EQ(panel.find_text("10.3"), std::nullopt);
}

TEST_F(PanelTextTest, ThePanelShowsWhatTheFrameBufferHolds)
{
    call("lcd_init");
    puts("lcd_puts_x2", 70, 105, "36.8");
    EXPECT_EQ(PanelText::from_panel(board).text_at(70, 105, 4, kDouble), "    ") << "video output off";
    call("lcd_on");
    EXPECT_EQ(PanelText::from_panel(board).text_at(70, 105, 4, kDouble), "36.8");
    const std::string png = testing::TempDir() + "/panel_text_" + std::to_string(getpid()) + ".png";
    write_png(png, board.panel());
    EXPECT_EQ(PanelText::from_png(board, png).text_at(70, 105, 4, kDouble), "36.8");
    std::remove(png.c_str());
}

TEST_F(PanelTextTest, OtherColoursAndPicturesReadAsUnknown)
{
    puts("lcd_puts", 0, 0, "AB", kLightGray);
    call("lcd_putWallpaper", {0x0c240000});   // the riding background
    puts("lcd_puts", 0, 0, "AB", kLightGray);
    // "CD" starts two cells after "AB", in the default black.
    puts("lcd_puts", 16, 0, "CD");
    const PanelText panel = PanelText::from_frame_buffer(board);
    EXPECT_EQ(panel.text_at(0, 0, 4), "??CD");
    EXPECT_EQ(panel.text_at(0, 0, 2, kNormal, kLightGray), "AB") << "read with its own ink";
    EXPECT_EQ(panel.text_at(200, 90, 2), "??") << "the bicycle of the picture";
}

} // namespace
} // namespace velora::test

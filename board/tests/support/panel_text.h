// Reads text off the screen the way a rider reads it: the 8 x 16 cells of
// the firmware's font at normal size, and the 16 x 32 cells of its double
// size (every font pixel a 2 x 2 block), matched against the font table the
// image carries (symbol `font`: 256 glyphs of 16 bytes, row r = byte r,
// bit 7 = leftmost column). The pixels come from the firmware's frame buffer
// (symbol `lcd_buffer`: 160 bytes a row, even x in the high nibble) or from
// any other 320 x 240 picture of grey densities, such as the panel the LCD
// controller model shows.
//
// A cell reads as its character when every pixel is either the ink colour
// or WHITE and the ink forms a glyph of the font; as ' ' when it is all
// WHITE; as '?' otherwise (a picture, a half-drawn cell, another colour).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velora {
class Board;
}

namespace velora::test {

enum class TextSize : unsigned { Normal = 1, Double = 2 };
constexpr TextSize kNormal = TextSize::Normal;
constexpr TextSize kDouble = TextSize::Double;

struct TextPos {
    unsigned x = 0, y = 0;
    bool operator==(const TextPos&) const = default;
};

class PanelText {
public:
    static constexpr unsigned kWidth = 320;
    static constexpr unsigned kHeight = 240;
    static constexpr uint8_t kWhite = 0x0;
    static constexpr uint8_t kBlack = 0xf;
    using Font = std::array<uint8_t, 4096>;

    // The firmware's frame buffer and font as they are in RAM now.
    static PanelText from_frame_buffer(const Board& board);
    // The panel as the LCD controller model shows it now (blank while the
    // video output is off).
    static PanelText from_panel(const Board& board);
    // A screenshot written by the board (grey level 255 - 17 x density).
    static PanelText from_png(const Board& board, const std::string& path);
    // Any picture: density(x, y) for x < 320, y < 240, read once here.
    static PanelText from_pixels(const Board& board, const std::function<uint8_t(unsigned, unsigned)>& density);
    static Font font_of(const Board& board);

    PanelText(const Font& font, std::vector<uint8_t> pixels);

    uint8_t pixel(unsigned x, unsigned y) const { return pixels_[y * kWidth + x]; }
    // The character in the cell whose top-left pixel is (x, y).
    char cell(unsigned x, unsigned y, TextSize size = kNormal, uint8_t ink = kBlack) const;
    // `cells` consecutive cells from (x, y) to the right.
    std::string text_at(unsigned x, unsigned y, unsigned cells, TextSize size = kNormal,
                        uint8_t ink = kBlack) const;
    // Top-left pixel of the first place (rows from the top, then from the
    // left) where `text` can be read, at any pixel position.
    std::optional<TextPos> find_text(const std::string& text, TextSize size = kNormal, uint8_t ink = kBlack) const;
    // Pixels in [x, x + w) x [y, y + h) as characters ('.' WHITE, '#' BLACK,
    // a hex digit for the other greys): for failure messages.
    std::string picture(unsigned x, unsigned y, unsigned w, unsigned h) const;
    // Pixels of the rectangle that are not WHITE.
    unsigned ink_count(unsigned x, unsigned y, unsigned w, unsigned h) const;

private:
    std::optional<char> glyph_char(const std::array<uint8_t, 16>& rows) const;

    std::vector<std::pair<std::array<uint8_t, 16>, char>> glyphs_;
    std::vector<uint8_t> pixels_;
};

// Shorthands on the frame buffer of a board.
std::string text_at(const Board& board, unsigned x, unsigned y, unsigned cells, TextSize size = kNormal);
std::optional<TextPos> find_text(const Board& board, const std::string& text, TextSize size = kNormal);

} // namespace velora::test

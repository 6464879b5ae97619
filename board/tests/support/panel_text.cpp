/*
 * Turns a 320 x 240 picture of 4-bit densities back into characters by comparing it with the font
 * in the board's RAM. Each factory gathers one density per pixel and a copy of the font, and the
 * constructor turns that font into a list of bitmap and character pairs. Reading goes from pixels
 * to a bitmap to a character, while searching turns the wanted text into bitmaps and compares
 * those with the pixels. An object keeps no link to the board, so it is a snapshot that later
 * drawing by the firmware does not change.
 */
#include "panel_text.h"

#include "s3cev40/board.h"
#include "host/png_image.h"

#include <stdexcept>

namespace velora::test {

namespace {

constexpr unsigned kGlyphRows = 16;
constexpr unsigned kGlyphColumns = 8;
// Two pixels share a byte: 320 * 240 / 2 = 38400 bytes.
constexpr unsigned kFrameBufferBytes = PanelText::kWidth * PanelText::kHeight / 2;
constexpr unsigned kBytesPerRow = PanelText::kWidth / 2;

bool blank(const std::array<uint8_t, 16>& rows)
{
    for (uint8_t r : rows)
        if (r)
            return false;
    return true;
}

} // namespace

PanelText::Font PanelText::font_of(const Board& board)
{
    Font font{};
    const uint32_t base = board.symbol("font");
    // Symbols are CPU addresses while ram() is indexed from the start of RAM, hence the
    // subtraction of kRamBase.
    for (unsigned i = 0; i < font.size(); ++i)
        font[i] = board.ram()[base + i - Board::kRamBase];
    return font;
}

PanelText PanelText::from_frame_buffer(const Board& board)
{
    const uint32_t base = board.symbol("lcd_buffer");
    std::vector<uint8_t> pixels(kWidth * kHeight);
    for (unsigned i = 0; i < kFrameBufferBytes; ++i) {
        const uint8_t b = board.ram()[base + i - Board::kRamBase];
        // Byte 161, for example, is the second byte of row 1 and holds the pixels x = 2 and x = 3.
        const unsigned y = i / kBytesPerRow, x = 2 * (i % kBytesPerRow);
        pixels[y * kWidth + x] = b >> 4;
        pixels[y * kWidth + x + 1] = b & 0xf;
    }
    return PanelText(font_of(board), std::move(pixels));
}

PanelText PanelText::from_panel(const Board& board)
{
    const PanelImage image = board.panel();
    return PanelText(font_of(board), std::vector<uint8_t>(image.begin(), image.end()));
}

PanelText PanelText::from_png(const Board& board, const std::string& path)
{
    const GreyImage image = read_png(path);
    if (image.width != kWidth || image.height != kHeight)
        throw std::invalid_argument(path + ": not a 320 x 240 screenshot");
    return from_pixels(board, [&](unsigned x, unsigned y) {
        // Inverts grey = 255 - 17 * density; adding 8 rounds to the nearest step. Grey 204 gives
        // (51 + 8) / 17 = 3, and grey 0 gives 263 / 17 = 15, so the result stays within 4 bits.
        return uint8_t((255 - image.grey[y * kWidth + x] + 8) / 17);
    });
}

PanelText PanelText::from_pixels(const Board& board, const std::function<uint8_t(unsigned, unsigned)>& density)
{
    std::vector<uint8_t> pixels(kWidth * kHeight);
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x)
            pixels[y * kWidth + x] = density(x, y) & 0xf;
    return PanelText(font_of(board), std::move(pixels));
}

// The printable characters are listed first, so a bitmap that two codes
// share reads as the printable one; the two codes of the n with a tilde
// read as the lowercase one (0xf1).
PanelText::PanelText(const Font& font, std::vector<uint8_t> pixels) : pixels_(std::move(pixels))
{
    // pixel() indexes the vector without a bounds check, so every reader relies on this size.
    if (pixels_.size() != kWidth * kHeight)
        throw std::invalid_argument("a panel picture has 320 x 240 pixels");
    std::vector<unsigned> order;
    for (unsigned ch = 0x21; ch <= 0x7e; ++ch)
        order.push_back(ch);
    order.push_back(0xf1);
    for (unsigned ch = 0; ch < 256; ++ch)
        if ((ch < 0x21 || ch > 0x7e) && ch != 0xf1)
            order.push_back(ch);
    for (unsigned ch : order) {
        std::array<uint8_t, 16> rows;
        for (unsigned r = 0; r < kGlyphRows; ++r)
            rows[r] = font[16 * ch + r];
        // Blank glyphs stay out of the list: an empty cell reads as a space, and find_text can't
        // find any other character whose glyph is blank.
        if (!blank(rows))
            glyphs_.emplace_back(rows, char(ch));
    }
}

std::optional<char> PanelText::glyph_char(const std::array<uint8_t, 16>& rows) const
{
    if (blank(rows))
        return ' ';
    // The first match wins, which is what gives the order of the list its meaning.
    for (const auto& [g, ch] : glyphs_)
        if (g == rows)
            return ch;
    return std::nullopt;
}

char PanelText::cell(unsigned x, unsigned y, TextSize size, uint8_t ink) const
{
    const unsigned s = unsigned(size);
    // Tested before any pixel is read. At normal size x = 312 still fits, as 312 + 8 = 320, but
    // 313 reads as '?'.
    if (x + kGlyphColumns * s > kWidth || y + kGlyphRows * s > kHeight)
        return '?';
    std::array<uint8_t, 16> rows{};
    for (unsigned r = 0; r < kGlyphRows; ++r)
        for (unsigned k = 0; k < kGlyphColumns; ++k) {
            // The top-left pixel of each s x s block stands for one font pixel, and the rest of
            // the block must equal it. Normal-size text read at double size therefore usually
            // gives '?'.
            const uint8_t v = pixel(x + s * k, y + s * r);
            if (v != ink && v != kWhite)
                return '?';
            for (unsigned dy = 0; dy < s; ++dy)
                for (unsigned dx = 0; dx < s; ++dx)
                    if (pixel(x + s * k + dx, y + s * r + dy) != v)
                        return '?';
            // With white as the ink no bit is set, so an all-white cell still reads as a space.
            if (v == ink && ink != kWhite)
                rows[r] |= uint8_t(0x80 >> k);
        }
    return glyph_char(rows).value_or('?');
}

std::string PanelText::text_at(unsigned x, unsigned y, unsigned cells, TextSize size, uint8_t ink) const
{
    std::string s;
    const unsigned advance = kGlyphColumns * unsigned(size);
    // The result has one character per requested cell; those past the right edge come back as '?'.
    for (unsigned i = 0; i < cells; ++i)
        s.push_back(cell(x + i * advance, y, size, ink));
    return s;
}

std::optional<TextPos> PanelText::find_text(const std::string& text, TextSize size, uint8_t ink) const
{
    if (text.empty())
        return std::nullopt;
    const unsigned s = unsigned(size);
    const unsigned w = kGlyphColumns * s * unsigned(text.size()), h = kGlyphRows * s;
    if (w > kWidth || h > kHeight)
        return std::nullopt;
    // A cell to look for, as the glyph rows its character has.
    std::vector<std::array<uint8_t, 16>> wanted;
    for (char c : text) {
        std::array<uint8_t, 16> rows{};
        if (c != ' ') {
            bool found = false;
            // Searches by character rather than by bitmap, so a code that shares its bitmap with
            // another is found too, although cell() would report the one listed first.
            for (const auto& [g, ch] : glyphs_)
                if (ch == c) {
                    rows = g;
                    found = true;
                    break;
                }
            if (!found)
                return std::nullopt;
        }
        wanted.push_back(rows);
    }
    auto cell_is = [&](unsigned x, unsigned y, const std::array<uint8_t, 16>& rows) {
        for (unsigned r = 0; r < kGlyphRows * s; ++r)
            for (unsigned k = 0; k < kGlyphColumns * s; ++k) {
                // Dividing by s maps a screen pixel to its font pixel: at double size, columns 6
                // and 7 both test bit 0x80 >> 3. Unset bits must be white, so a space matches only
                // an all-white cell.
                const bool on = rows[r / s] & (0x80 >> (k / s));
                if (pixel(x + k, y + r) != (on ? ink : kWhite))
                    return false;
            }
        return true;
    };
    // The bounds include the last position that fits: four double-size characters are 64 wide, so
    // x runs up to 256.
    for (unsigned y = 0; y + h <= kHeight; ++y)
        for (unsigned x = 0; x + w <= kWidth; ++x) {
            bool all = true;
            for (size_t i = 0; all && i < wanted.size(); ++i)
                all = cell_is(x + unsigned(i) * kGlyphColumns * s, y, wanted[i]);
            if (all)
                return TextPos{x, y};
        }
    return std::nullopt;
}

std::string PanelText::picture(unsigned x, unsigned y, unsigned w, unsigned h) const
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    // Clipped at the panel's edges, so a rectangle reaching outside gives fewer or shorter rows.
    for (unsigned j = y; j < y + h && j < kHeight; ++j) {
        for (unsigned i = x; i < x + w && i < kWidth; ++i) {
            const uint8_t v = pixel(i, j);
            s.push_back(v == kWhite ? '.' : v == kBlack ? '#' : kDigits[v]);
        }
        s.push_back('\n');
    }
    return s;
}

unsigned PanelText::ink_count(unsigned x, unsigned y, unsigned w, unsigned h) const
{
    unsigned n = 0;
    for (unsigned j = y; j < y + h && j < kHeight; ++j)
        for (unsigned i = x; i < x + w && i < kWidth; ++i)
            n += pixel(i, j) != kWhite;
    return n;
}

std::string text_at(const Board& board, unsigned x, unsigned y, unsigned cells, TextSize size)
{
    // Each call copies the font and the whole frame buffer again, so two calls may see different
    // screens if the firmware ran in between.
    return PanelText::from_frame_buffer(board).text_at(x, y, cells, size);
}

std::optional<TextPos> find_text(const Board& board, const std::string& text, TextSize size)
{
    return PanelText::from_frame_buffer(board).find_text(text, size);
}

} // namespace velora::test

/*
 * Turns the board's current state into one finished SDL frame. A Layout is computed once from the
 * scale, and both the drawing and the mouse hit test read it, so a click lands on what is seen.
 * BoardFace::draw repaints everything on each call: background, panel texture, display, LEDs,
 * controls, status line, then the help on top, and presents last. The draw_* helpers take the
 * board as const and keep nothing between frames; what does persist is the layout, the texture and
 * the density buffer. Later shapes cover earlier ones, so the order of the calls matters
 * throughout.
 */
#include "host/window_face.h"

#include "s3cev40/board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velora {

namespace {

// ---------------------------------------------------------------------------
// Colours and the small drawing helpers.

struct Rgb { uint8_t r, g, b; };

constexpr Rgb kPcb{0x1d, 0x4d, 0x36};
constexpr Rgb kSilk{0xe6, 0xe9, 0xdf};
constexpr Rgb kBezel{0x17, 0x19, 0x18};
constexpr Rgb kPanelOff{0x7d, 0x85, 0x72};
constexpr Rgb kSegsBack{0x1a, 0x0b, 0x0a};
constexpr Rgb kSegLit{0xff, 0x3b, 0x24};
constexpr Rgb kSegDark{0x3d, 0x16, 0x12};
constexpr Rgb kLedLit{0xff, 0x4a, 0x2e};
constexpr Rgb kLedGlow{0x9a, 0x3a, 0x26};
constexpr Rgb kLedDark{0x4a, 0x1c, 0x16};
constexpr Rgb kKeyFace{0xd9, 0xd9, 0xd2};
constexpr Rgb kKeyEdge{0x8d, 0x8f, 0x88};
constexpr Rgb kKeyDown{0x6e, 0x72, 0x6c};
constexpr Rgb kKeyText{0x22, 0x24, 0x22};
constexpr Rgb kButtonFace{0x2b, 0x2d, 0x2c};
constexpr Rgb kButtonDown{0x0c, 0x0c, 0x0c};
constexpr Rgb kButtonRim{0xa9, 0xab, 0xa4};
// Besides the rim of a held button, this is the accent for the chosen pace, the pause notice and
// the frame and title of the help.
constexpr Rgb kButtonPressedRim{0xf2, 0xc9, 0x4c};
// Shared by the recording mark and by the debugger, halt and failure notices, so a change here
// recolours all of them.
constexpr Rgb kRecord{0xff, 0x5a, 0x4a};

// A reflective STN panel: density 0 is the pale yellow-green background,
// 15 the dark blue-green of a fully driven pixel, linear in between.
constexpr Rgb kPanelLight{0xc8, 0xd2, 0xa6};
constexpr Rgb kPanelDark{0x1c, 0x2a, 0x24};

// Gives an opaque ARGB value in the layout of the panel texture. density must lie in 0..15:
// outside it a channel could leave its 8 bits and spill into its neighbours.
uint32_t panel_colour(int density)
{
    // Adding 7 before dividing by 15 rounds to the nearest step. For density 8 the red channel is
    // (200 * 7 + 28 * 8 + 7) / 15 = 108.
    const auto mix = [density](uint8_t light, uint8_t dark) {
        return uint32_t((light * (15 - density) + dark * density + 7) / 15);
    };
    return 0xff000000u | mix(kPanelLight.r, kPanelDark.r) << 16 | mix(kPanelLight.g, kPanelDark.g) << 8 |
           mix(kPanelLight.b, kPanelDark.b);
}

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph { char c; uint8_t rows[7]; };
// Letters are stored as capitals, except for an extra small x. A new character needs an entry
// here, or it shows as a blank.
constexpr Glyph kFont[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'A', {0x0e, 0x11, 0x11, 0x11, 0x1f, 0x11, 0x11}}, {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}}, {'D', {0x1c, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1c}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}}, {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}}, {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d}}, {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}}, {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}}, {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0a, 0x04, 0x04, 0x04}}, {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x0c}}, {':', {0x00, 0x0c, 0x0c, 0x00, 0x0c, 0x0c, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1f, 0x00, 0x00, 0x00}}, {'<', {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}},
    {'>', {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}}, {'x', {0x00, 0x00, 0x11, 0x0a, 0x04, 0x0a, 0x11}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}}, {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}}, {'+', {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00}},
    {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1f}}, {',', {0x00, 0x00, 0x00, 0x00, 0x0c, 0x04, 0x08}},
};

// Finds a character by linear search; the pointer leads into the static table and is never owned.
// A null result is normal: the space has no entry, and text() leaves a gap for it.
const Glyph* glyph(char c)
{
    // Small letters fold to capitals, but x keeps its own glyph, which the speed factor "x0.50"
    // uses.
    if (c >= 'a' && c <= 'z' && c != 'x')
        c = char(c - 'a' + 'A');
    for (const Glyph& g : kFont)
        if (g.c == c)
            return &g;
    return nullptr;
}

// A thin wrapper around a borrowed renderer, cheap enough to build for each frame. The draw colour
// is state of the renderer: the shapes set it themselves, while hline() uses whatever was set
// last.
class Painter {
public:
    explicit Painter(SDL_Renderer* r) : r_(r) {}

    void colour(Rgb c) { SDL_SetRenderDrawColor(r_, c.r, c.g, c.b, 0xff); }
    void fill(int x, int y, int w, int h, Rgb c)
    {
        colour(c);
        const SDL_Rect rect{x, y, w, h};
        SDL_RenderFillRect(r_, &rect);
    }
    void frame(int x, int y, int w, int h, Rgb c)
    {
        colour(c);
        const SDL_Rect rect{x, y, w, h};
        SDL_RenderDrawRect(r_, &rect);
    }
    // Both ends are included, so x0 equal to x1 still gives one pixel.
    void hline(int x0, int x1, int y) { SDL_RenderDrawLine(r_, x0, y, x1, y); }
    // For each row, finds the largest dx with dx * dx + dy * dy within the squared radius and
    // draws one line across. Radius 3 gives rows of 1, 5, 5, 7, 5, 5 and 1 pixels; the full width
    // is 2 * radius + 1.
    void disc(int cx, int cy, int radius, Rgb c)
    {
        colour(c);
        for (int dy = -radius; dy <= radius; ++dy) {
            int dx = 0;
            while ((dx + 1) * (dx + 1) + dy * dy <= radius * radius)
                ++dx;
            hline(cx - dx, cx + dx, cy + dy);
        }
    }
    // Text in the 5 x 7 font, `size` screen pixels a font pixel.
    void text(int x, int y, const char* s, int size, Rgb c)
    {
        colour(c);
        // The step is five columns and one blank. It sits in the loop header so that a character
        // without a glyph still advances, which is how spaces work.
        for (; *s; ++s, x += 6 * size) {
            const Glyph* g = glyph(*s);
            if (!g)
                continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (g->rows[row] >> (4 - col) & 1) {
                        const SDL_Rect px{x + col * size, y + row * size, size, size};
                        SDL_RenderFillRect(r_, &px);
                    }
        }
    }
    // The blank column after the last character is not counted: "REC" at size 1 is 3 * 6 - 1 = 17
    // wide. An empty string gives -size, so callers that place text after it should test for empty
    // first.
    static int text_width(const char* s, int size) { return int(std::strlen(s)) * 6 * size - size; }
    void text_centred(int cx, int y, const char* s, int size, Rgb c)
    {
        text(cx - text_width(s, size) / 2, y, s, size, c);
    }

    // A segment of the digit: a bar with pointed ends, `len` long and `t` thick.
    void hsegment(int x, int y, int len, int t, Rgb c)
    {
        colour(c);
        // Each row is shortened at both ends by its distance from row t / 2. With len 38 and t 8,
        // row 0 covers x + 4 to x + 33 and row 4 the full 38 pixels.
        for (int i = 0; i < t; ++i) {
            const int d = std::abs(i - t / 2);
            hline(x + d, x + len - 1 - d, y + i);
        }
    }
    // The same bar turned upright: x is its left edge, y its top, and each column is shortened by
    // its distance from column t / 2.
    void vsegment(int x, int y, int len, int t, Rgb c)
    {
        colour(c);
        for (int i = 0; i < t; ++i) {
            const int d = std::abs(i - t / 2);
            SDL_RenderDrawLine(r_, x + i, y + d, x + i, y + len - 1 - d);
        }
    }

private:
    SDL_Renderer* r_;
};

} // namespace

// ---------------------------------------------------------------------------
// Layout.

Layout::Layout(int scale)
{
    // Only the panel grows with the scale. The column on the right keeps its fixed size and moves
    // along with the panel's right edge.
    panel = {kMargin + kBezel, kMargin + kBezel, kPanelWidthPx * scale, kPanelHeightPx * scale};
    const int column_x = panel.x + panel.w + kBezel + kMargin + 8;
    segs = {column_x + 8, kMargin, 64, 104};
    led_x = column_x + kColumn - 40;
    led_y[0] = kMargin + 24;
    led_y[1] = kMargin + 74;
    const int keypad_y = segs.y + segs.h + 44;
    // Keys run row by row, four to a row. Key 6 is in column 2 of row 1, at column_x + 96 and
    // keypad_y + 48.
    for (int k = 0; k < kKeyInputs; ++k)
        controls[k] = {column_x + (k % 4) * (kKey + kKeyGap), keypad_y + (k / 4) * (kKey + kKeyGap), kKey, kKey};
    const int buttons_y = keypad_y + 4 * kKey + 3 * kKeyGap + 26;
    controls[kLeftButtonInput] = {column_x + 6, buttons_y, kButtonW, kButtonH};
    controls[kRightButtonInput] = {column_x + kColumn - 6 - kButtonW, buttons_y, kButtonW, kButtonH};
    const int column_bottom = buttons_y + kButtonH + 16;
    // The status line goes below whichever is taller, panel or column. The column's sizes are
    // fixed, so buttons_y is 376, column_bottom 430, and status_y never less than 434.
    status_y = std::max(panel.y + panel.h + kBezel + 8, column_bottom + 4);
    width = column_x + kColumn + kMargin;
    height = status_y + 14 + kMargin / 2;
}

// Tests the same rectangles that are drawn, in unscaled window pixels. The right and bottom edges
// lie outside, so the gaps between keys answer -1. A push button reacts over its whole rectangle,
// not just its round cap.
int Layout::control_at(int x, int y) const
{
    const SDL_Point p{x, y};
    for (int i = 0; i < kInputCount; ++i)
        if (SDL_PointInRect(&p, &controls[i]))
            return i;
    return -1;
}

// ---------------------------------------------------------------------------
// The parts of the face.

namespace {

// The numbers 0 to 7 passed to seg() are cast to Segs::Segment, so the enum must keep the order a
// to g, then the point. Unlit segments are drawn too, in a dim red.
void draw_segs(Painter& p, const Layout& layout, const Board& board)
{
    const SDL_Rect& r = layout.segs;
    p.fill(r.x - 4, r.y - 4, r.w + 8, r.h + 8, kBezel);
    p.fill(r.x, r.y, r.w, r.h, kSegsBack);
    const Segs& segs = board.segs();
    const auto seg = [&segs](int s) { return segs.lit(Segs::Segment(s)) ? kSegLit : kSegDark; };
    // The bars' boxes overlap at the corners, but their pointed ends fit together: with these
    // values the tip of a starts at (x + 5, y + 4) and that of f at (x + 4, y + 5). Changing t,
    // len or gap moves all segments, and the digit must still fit the rectangle set in Layout.
    constexpr int t = 8, len = 38, gap = 1;
    const int x = r.x + 10, y = r.y + 10;
    p.hsegment(x + t / 2 + gap, y, len, t, seg(0));                                // a
    p.vsegment(x + len + t / 2 + 2 * gap - t / 2, y + t / 2 + gap, len, t, seg(1));  // b
    p.vsegment(x + len + t / 2 + 2 * gap - t / 2, y + len + t / 2 + 3 * gap, len, t, seg(2)); // c
    p.hsegment(x + t / 2 + gap, y + 2 * len + 4 * gap, len, t, seg(3));               // d
    p.vsegment(x, y + len + t / 2 + 3 * gap, len, t, seg(4));                         // e
    p.vsegment(x, y + t / 2 + gap, len, t, seg(5));                                   // f
    p.hsegment(x + t / 2 + gap, y + len + 2 * gap, len, t, seg(6));                   // g
    p.fill(x + len + t + 4, y + 2 * len + 4 * gap, 6, 6, seg(7));                     // point
    p.text_centred(r.x + r.w / 2, r.y + r.h + 8, "SEGS", 1, kSilk);
}

void draw_leds(Painter& p, const Layout& layout, const Board& board)
{
    const bool lit[2] = {board.led_left(), board.led_right()};
    static constexpr const char* kLabels[2] = {"LED L", "LED R"};
    for (int i = 0; i < 2; ++i) {
        const int cx = layout.led_x, cy = layout.led_y[i];
        p.disc(cx, cy, 13, kBezel);
        // A lit LED is built from the outside in: a glow two pixels wider than the lens, the lens,
        // then a small highlight up and to the left. Any other order would hide the smaller discs.
        if (lit[i]) {
            p.disc(cx, cy, 11, kLedGlow);
            p.disc(cx, cy, 9, kLedLit);
            p.disc(cx - 3, cy - 3, 2, Rgb{0xff, 0xc8, 0xb8});
        } else {
            p.disc(cx, cy, 9, kLedDark);
        }
        p.text_centred(cx, cy + 17, kLabels[i], 1, kSilk);
    }
}

// The pressed look comes from the board's own keypad and buttons, not from the mouse, so an input
// shows however it reached the board.
void draw_controls(Painter& p, const Layout& layout, const Board& board)
{
    for (int k = 0; k < kKeyInputs; ++k) {
        const SDL_Rect& r = layout.controls[k];
        const bool down = board.keypad().key_down(unsigned(k));
        p.fill(r.x, r.y, r.w, r.h, kKeyEdge);
        // A released key leaves three extra pixels of edge at the bottom and looks raised: its
        // face is 38 x 35. A held one shrinks to 34 x 34 and its label drops two pixels.
        const int inset = down ? 4 : 2;
        p.fill(r.x + inset, r.y + inset, r.w - 2 * inset, r.h - 2 * inset - (down ? 0 : 3),
               down ? kKeyDown : kKeyFace);
        const std::string label = Keypad::key_name(unsigned(k));
        p.text_centred(r.x + r.w / 2, r.y + r.h / 2 - 8 + (down ? 2 : 0), label.c_str(), 2,
                       down ? kKeyFace : kKeyText);
    }
    const SDL_Rect& k0 = layout.controls[0];
    p.text(k0.x, k0.y - 13, "KEYPAD 0-9 A-F", 1, kSilk);
    static constexpr const char* kLabels[2] = {"< LEFT", "RIGHT >"};
    for (int b = 0; b < 2; ++b) {
        // Relies on the right button's input number directly following the left one's.
        const SDL_Rect& r = layout.controls[kLeftButtonInput + b];
        const bool down = board.buttons().down(b == 0 ? PushButtons::Left : PushButtons::Right);
        p.fill(r.x, r.y, r.w, r.h, kButtonRim);
        p.fill(r.x + 3, r.y + 3, r.w - 6, r.h - 6, kBezel);
        const int radius = 12;
        // The rim is what remains visible of the larger disc: two pixels when released, four when
        // held.
        p.disc(r.x + r.w / 2, r.y + r.h / 2, radius, down ? kButtonPressedRim : kButtonRim);
        p.disc(r.x + r.w / 2, r.y + r.h / 2, radius - (down ? 4 : 2), down ? kButtonDown : kButtonFace);
        p.text_centred(r.x + r.w / 2, r.y + r.h + 5, kLabels[b], 1, kSilk);
    }
}

// Builds the line from left to right: each optional part is drawn at cursor and then moves it past
// its own width and a gap. Nothing wraps or is shortened, so a long text can run past the window's
// edge.
void draw_status(Painter& p, const Layout& layout, const Board& board, const FaceStatus& status)
{
    char line[96];
    // Whole milliseconds, cut off rather than rounded: 12345.9 ms shows as "SIM 12.345 S".
    const Picos ms = board.clock().now() / kPicosPerMs;
    std::snprintf(line, sizeof line, "SIM %llu.%03llu S", (unsigned long long)(ms / 1000),
                  (unsigned long long)(ms % 1000));
    const int x = layout.panel.x - Layout::kBezel, y = layout.status_y;
    p.text(x, y, line, 1, kSilk);
    int cursor = x + Painter::text_width(line, 1) + 18;
    // An empty pace stands for real time. The pointer is dereferenced here, so it must not be
    // null.
    if (*status.pace) {
        p.text(cursor, y, status.pace, 1, kButtonPressedRim);
        cursor += Painter::text_width(status.pace, 1) + 12;
    }
    // At the normal pace the factor appears only below 0.97, so small dips do not make it flicker
    // in and out. With a chosen pace it is always shown, to tell what is really reached.
    if (status.speed < 0.97 || *status.pace) {
        std::snprintf(line, sizeof line, "x%.2f", status.speed);
        p.text(cursor, y, line, 1, kSilk);
        cursor += Painter::text_width(line, 1) + 18;
    }
    if (status.paused) {
        p.text(cursor, y, "PAUSED (SPACE)", 1, kButtonPressedRim);
        cursor += Painter::text_width("PAUSED (SPACE)", 1) + 18;
    }
    if (status.debugger) {
        p.text(cursor, y, "GDB: CPU STOPPED", 1, kRecord);
        cursor += Painter::text_width("GDB: CPU STOPPED", 1) + 18;
    }
    if (board.halted()) {
        const std::string shown = status.stop_text.empty() ? "HALTED" : "HALTED: " + status.stop_text;
        p.text(cursor, y, shown.c_str(), 1, kRecord);
        cursor += Painter::text_width(shown.c_str(), 1) + 18;
    }
    if (!status.failure.empty()) {
        const std::string shown = "FAILED: " + status.failure;
        p.text(cursor, y, shown.c_str(), 1, kRecord);
        cursor += Painter::text_width(shown.c_str(), 1) + 18;
    }
    // Last on the line, so cursor need not move on. A new part placed after it would have to
    // advance cursor first.
    if (status.recording) {
        p.disc(cursor + 3, y + 3, 3, kRecord);
        p.text(cursor + 10, y, "REC", 1, kRecord);
    }
}

// The keys of the window, over the panel.
void draw_help(Painter& p, const Layout& layout)
{
    static constexpr const char* kLines[] = {
        "KEYS",
        "",
        "0-9 A-F       KEYPAD KEYS (OR CLICK THEM)",
        "HOLD 0 3 S    STANDBY, AND AGAIN TO RIDE ON",
        "HOLD 1 3 S    SET-UP AGAIN",
        "< >  ARROWS   PUSH BUTTONS: SLOWER, FASTER",
        "SPACE         PAUSE, RESUME",
        "N             ONE STEP OF 10 MS WHILE PAUSED",
        "F2 F3 F4      SPEED 1X, 10X, AS FAST AS IT GOES",
        "F1            THIS HELP",
        "ESC           QUIT",
    };
    const SDL_Rect& r = layout.panel;
    // Double-size text needs a panel at least twice its native width, so a scale of 1 falls back
    // to single size.
    const int size = r.w >= 2 * kPanelWidthPx ? 2 : 1;
    p.fill(r.x, r.y, r.w, r.h, kBezel);
    p.frame(r.x + 4, r.y + 4, r.w - 8, r.h - 8, kButtonPressedRim);
    int y = r.y + 14 * size;
    for (const char* line : kLines) {
        // Compares pointers, not text: only the first entry of the table is the title.
        p.text(r.x + 12 * size, y, line, size, line == kLines[0] ? kButtonPressedRim : kSilk);
        y += 10 * size;
    }
}

} // namespace

// The renderer is borrowed and must outlive this object, since destroying an SDL renderer also
// frees its textures. A failed texture leaves texture_ null, so check ok() before drawing.
BoardFace::BoardFace(SDL_Renderer* renderer, int scale) : renderer_(renderer), layout_(scale)
{
    // SDL reads this hint when a texture is created, so it must come first. It keeps the enlarged
    // panel pixels sharp instead of blurred.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kPanelWidthPx,
                                 kPanelHeightPx);
}

BoardFace::~BoardFace()
{
    if (texture_)
        SDL_DestroyTexture(texture_);
}

// Repaints the whole window, because the back buffer cannot be relied on after a present.
void BoardFace::draw(const Board& board, const FaceStatus& status)
{
    Painter p(renderer_);
    p.fill(0, 0, layout_.width, layout_.height, kPcb);
    const SDL_Rect& panel = layout_.panel;
    p.fill(panel.x - Layout::kBezel, panel.y - Layout::kBezel, panel.w + 2 * Layout::kBezel,
           panel.h + 2 * Layout::kBezel, kBezel);

    if (board.lcd_on()) {
        board.lcd().render(densities_);
        void* pixels;
        int pitch;
        // Locked pixels are for writing only, so every one is filled. If the lock fails, the copy
        // below shows what the texture held before.
        if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
            // The 16 colours are mixed once per frame, so each pixel costs just a lookup.
            uint32_t palette[16];
            for (int d = 0; d < 16; ++d)
                palette[d] = panel_colour(d);
            for (int y = 0; y < kPanelHeightPx; ++y) {
                // pitch counts bytes and may exceed the width times four, so each row's start is
                // found in bytes before the cast.
                auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch);
                for (int x = 0; x < kPanelWidthPx; ++x)
                    row[x] = palette[densities_[y * kPanelWidthPx + x] & 0xf];
            }
            SDL_UnlockTexture(texture_);
        }
        // The texture holds one texel per panel pixel; this copy stretches it to the scaled
        // rectangle.
        SDL_RenderCopy(renderer_, texture_, nullptr, &panel);
    } else {
        p.fill(panel.x, panel.y, panel.w, panel.h, kPanelOff);
        p.text_centred(panel.x + panel.w / 2, panel.y + panel.h / 2 - 7, "LCD OFF", 2, Rgb{0x5c, 0x63, 0x54});
    }
    draw_segs(p, layout_, board);
    draw_leds(p, layout_, board);
    draw_controls(p, layout_, board);
    draw_status(p, layout_, board, status);
    // After the other parts, so that it covers the panel, while the controls and the status line
    // stay visible.
    if (status.help)
        draw_help(p, layout_);
    SDL_RenderPresent(renderer_);
}

} // namespace velora

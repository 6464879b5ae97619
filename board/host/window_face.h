// The board's face as the window draws it: the LCD panel in its bezel, the
// 8-segment display, the two LEDs, the keypad and the push buttons, and a
// status line (simulated time, speed against real time, halted, recording).
#pragma once

#include "host/window_input.h"
#include "s3c44b0x/lcd_controller.h"

#include <SDL.h>

#include <string>

namespace velora {

class Board;

constexpr int kPanelWidthPx = int(kPanelWidth);
constexpr int kPanelHeightPx = int(kPanelHeight);

// Where everything is: the panel in its bezel on the left, the 8-segment
// display and the LEDs, the keypad and the push buttons in a column on the
// right, the status line under the panel.
struct Layout {
    static constexpr int kMargin = 16;
    static constexpr int kBezel = 10;
    static constexpr int kKey = 42;
    static constexpr int kKeyGap = 6;
    static constexpr int kColumn = 4 * kKey + 3 * kKeyGap;
    static constexpr int kButtonW = 74, kButtonH = 38;

    explicit Layout(int scale);
    // The input whose control covers (x, y), or -1.
    int control_at(int x, int y) const;

    SDL_Rect panel, segs;
    int led_x, led_y[2];
    SDL_Rect controls[kInputCount];   // by input number
    int status_y, width, height;
};

// What the status line shows besides the board's own state.
struct FaceStatus {
    double speed = 1.0;      // simulated time per wall time, when below 1
    bool recording = false;
    std::string stop_text;   // once halted: what stopped the board, if known
    const char* pace = "";   // the chosen speed when not real time ("10X", "MAX")
    bool paused = false;
    bool debugger = false;   // a debugger holds the CPU
    bool help = false;       // the key-help overlay
    std::string failure;     // a failed expectation that stopped the board
};

// Draws the board's face with one renderer, the panel through a streaming
// texture of its pixels.
class BoardFace {
public:
    BoardFace(SDL_Renderer* renderer, int scale);
    ~BoardFace();
    BoardFace(const BoardFace&) = delete;
    BoardFace& operator=(const BoardFace&) = delete;

    // False when the panel's texture could not be created.
    bool ok() const { return texture_ != nullptr; }
    const Layout& layout() const { return layout_; }
    void draw(const Board& board, const FaceStatus& status);

private:
    SDL_Renderer* renderer_;
    SDL_Texture* texture_ = nullptr;
    Layout layout_;
    PanelImage densities_{};
};

} // namespace velora

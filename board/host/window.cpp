#include "host/window.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace velora {

namespace {

constexpr int kPanelW = int(kPanelWidth);
constexpr int kPanelH = int(kPanelHeight);
constexpr int kKeys = int(Keypad::kKeys);
constexpr int kLeftButton = InjectedInput::kLeftButton;
constexpr int kRightButton = InjectedInput::kRightButton;
constexpr int kInputs = 18;   // 16 keys and the two push buttons
constexpr Picos kFrame = kPicosPerSecond / 60;
// The board is run in pieces of at most this much simulated time, so a slow
// stretch of firmware cannot hold the window for long.
constexpr Picos kRunPiece = 2 * kPicosPerMs;
// Wall time a frame may spend running the board before it draws anyway.
constexpr double kRunBudgetMs = 25.0;
// Falling further behind the wall clock than this gives up the difference:
// the board then runs as fast as it can instead of catching up in a burst.
constexpr Picos kMaxLag = 200 * kPicosPerMs;

// ---------------------------------------------------------------------------
// Board access: what the window shows and what its inputs drive.

void drive_input(Board& board, int input, bool down)
{
    if (input < kKeys)
        board.keypad().set_key(unsigned(input), down);
    else
        board.buttons().set(input == kLeftButton ? PushButtons::Left : PushButtons::Right, down);
}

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
constexpr Rgb kButtonPressedRim{0xf2, 0xc9, 0x4c};
constexpr Rgb kRecord{0xff, 0x5a, 0x4a};

// A reflective STN panel: density 0 is the pale yellow-green background,
// 15 the dark blue-green of a fully driven pixel, linear in between.
constexpr Rgb kPanelLight{0xc8, 0xd2, 0xa6};
constexpr Rgb kPanelDark{0x1c, 0x2a, 0x24};

uint32_t panel_colour(int density)
{
    const auto mix = [density](uint8_t light, uint8_t dark) {
        return uint32_t((light * (15 - density) + dark * density + 7) / 15);
    };
    return 0xff000000u | mix(kPanelLight.r, kPanelDark.r) << 16 | mix(kPanelLight.g, kPanelDark.g) << 8 |
           mix(kPanelLight.b, kPanelDark.b);
}

// 5 x 7 glyphs, one byte a row, bit 4 the leftmost column.
struct Glyph { char c; uint8_t rows[7]; };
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

const Glyph* glyph(char c)
{
    if (c >= 'a' && c <= 'z' && c != 'x')
        c = char(c - 'a' + 'A');
    for (const Glyph& g : kFont)
        if (g.c == c)
            return &g;
    return nullptr;
}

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
    void hline(int x0, int x1, int y) { SDL_RenderDrawLine(r_, x0, y, x1, y); }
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
    static int text_width(const char* s, int size) { return int(std::strlen(s)) * 6 * size - size; }
    void text_centred(int cx, int y, const char* s, int size, Rgb c) { text(cx - text_width(s, size) / 2, y, s, size, c); }

    // A segment of the digit: a bar with pointed ends, `len` long and `t` thick.
    void hsegment(int x, int y, int len, int t, Rgb c)
    {
        colour(c);
        for (int i = 0; i < t; ++i) {
            const int d = std::abs(i - t / 2);
            hline(x + d, x + len - 1 - d, y + i);
        }
    }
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

// ---------------------------------------------------------------------------
// Layout: the panel in its bezel on the left, the 8-segment display and the
// LEDs, the keypad and the push buttons in a column on the right, the status
// line under the panel.

struct Layout {
    static constexpr int kMargin = 16;
    static constexpr int kBezel = 10;
    static constexpr int kKey = 42;
    static constexpr int kKeyGap = 6;
    static constexpr int kColumn = 4 * kKey + 3 * kKeyGap;
    static constexpr int kButtonW = 74, kButtonH = 38;

    explicit Layout(int scale)
    {
        panel = {kMargin + kBezel, kMargin + kBezel, kPanelW * scale, kPanelH * scale};
        const int column_x = panel.x + panel.w + kBezel + kMargin + 8;
        segs = {column_x + 8, kMargin, 64, 104};
        led_x = column_x + kColumn - 40;
        led_y[0] = kMargin + 24;
        led_y[1] = kMargin + 74;
        const int keypad_y = segs.y + segs.h + 44;
        for (int k = 0; k < kKeys; ++k)
            controls[k] = {column_x + (k % 4) * (kKey + kKeyGap), keypad_y + (k / 4) * (kKey + kKeyGap), kKey, kKey};
        const int buttons_y = keypad_y + 4 * kKey + 3 * kKeyGap + 26;
        controls[kLeftButton] = {column_x + 6, buttons_y, kButtonW, kButtonH};
        controls[kRightButton] = {column_x + kColumn - 6 - kButtonW, buttons_y, kButtonW, kButtonH};
        const int column_bottom = buttons_y + kButtonH + 16;
        status_y = std::max(panel.y + panel.h + kBezel + 8, column_bottom + 4);
        width = column_x + kColumn + kMargin;
        height = status_y + 14 + kMargin / 2;
    }

    int control_at(int x, int y) const
    {
        const SDL_Point p{x, y};
        for (int i = 0; i < kInputs; ++i)
            if (SDL_PointInRect(&p, &controls[i]))
                return i;
        return -1;
    }

    SDL_Rect panel, segs;
    int led_x, led_y[2];
    SDL_Rect controls[kInputs];
    int status_y, width, height;
};

// ---------------------------------------------------------------------------
// Inputs: each key or button is held by the keyboard, the mouse or an
// injected edge; the board sees it down while any of them holds it.

int keypad_key(SDL_Keycode sym)
{
    if (sym >= SDLK_0 && sym <= SDLK_9)
        return int(sym - SDLK_0);
    if (sym >= SDLK_a && sym <= SDLK_f)
        return 10 + int(sym - SDLK_a);
    if (sym >= SDLK_KP_1 && sym <= SDLK_KP_9)
        return 1 + int(sym - SDLK_KP_1);
    if (sym == SDLK_KP_0)
        return 0;
    if (sym == SDLK_LEFT)
        return kLeftButton;
    if (sym == SDLK_RIGHT)
        return kRightButton;
    return -1;
}

const char* input_name(int input)
{
    static constexpr const char* kNames[kInputs] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                                    "9", "a", "b", "c", "d", "e", "f", "left", "right"};
    return kNames[input];
}

// The replay script of a session: one input edge a line.
class Recorder {
public:
    bool open(const std::string& path)
    {
        file_ = std::fopen(path.c_str(), "w");
        if (!file_)
            return false;
        std::fprintf(file_,
                     "# Inputs of a velora-board window session, replayable headless.\n"
                     "# Each edge was applied between two frames, at the simulated time given here;\n"
                     "# a replay applies it at the same time and so repeats the session:\n"
                     "#   velora-board --headless --script FILE --until <end time below> IMAGE\n");
        std::fflush(file_);
        return true;
    }
    void edge(Picos at, int input, bool down)
    {
        if (!file_)
            return;
        std::fprintf(file_, "%s %s %s %s\n", time(at).c_str(), input < kKeys ? "key" : "button",
                     input_name(input), down ? "down" : "up");
        std::fflush(file_);
    }
    void close(Picos at)
    {
        if (!file_)
            return;
        std::fprintf(file_, "# session ended at %s\n", time(at).c_str());
        std::fclose(file_);
        file_ = nullptr;
    }
    ~Recorder()
    {
        if (file_)
            std::fclose(file_);
    }

    // Milliseconds with three decimals: a whole number of microseconds.
    static std::string time(Picos at)
    {
        const Picos us = at / kPicosPerUs;
        char buf[48];
        std::snprintf(buf, sizeof buf, "%llu.%03llums", (unsigned long long)(us / 1000),
                      (unsigned long long)(us % 1000));
        return buf;
    }

private:
    FILE* file_ = nullptr;
};

// ---------------------------------------------------------------------------
// The session.

// The video driver to open: the one SDL_VIDEODRIVER names, else the first
// driver for a real display that can be reached. SDL would otherwise fall
// back to its offscreen driver and "open" a window nobody sees.
bool display_driver(std::string& name)
{
    if (const char* chosen = SDL_getenv("SDL_VIDEODRIVER"); chosen && *chosen) {
        name = chosen;
        return true;
    }
    const auto set = [](const char* var) {
        const char* v = SDL_getenv(var);
        return v && *v;
    };
    for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) {
        const std::string driver = SDL_GetVideoDriver(i);
        if (driver == "offscreen" || driver == "dummy" || driver == "evdev")
            continue;
        if (driver == "x11" && !set("DISPLAY"))
            continue;
        if (driver == "wayland" && !set("WAYLAND_DISPLAY"))
            continue;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver.c_str());
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            name = driver;
            return true;
        }
    }
    SDL_SetError("no display (DISPLAY and WAYLAND_DISPLAY are not set)");
    return false;
}

struct SdlVideo {
    bool ok = false;
    SdlVideo()
    {
        // The command line keeps its own SIGINT handling.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        std::string driver;
        if (!display_driver(driver))
            return;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver.c_str());
        ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    ~SdlVideo()
    {
        if (ok)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
};

class Session {
public:
    Session(Board& board, const WindowOptions& options)
        : board_(board), options_(options), layout_(options.scale)
    {
        for (const InjectedInput& in : options.inject)
            if (in.input >= 0 && in.input <= InjectedInput::kClose)
                injections_.push_back(in);
        std::stable_sort(injections_.begin(), injections_.end(),
                         [](const InjectedInput& a, const InjectedInput& b) { return a.at < b.at; });
    }
    ~Session()
    {
        if (texture_)
            SDL_DestroyTexture(texture_);
        if (renderer_)
            SDL_DestroyRenderer(renderer_);
        if (window_)
            SDL_DestroyWindow(window_);
    }

    int run();

private:
    bool open();
    void handle(const SDL_Event& e);
    void apply_inputs();
    void run_board();
    void draw();
    void draw_segs(Painter& p);
    void draw_leds(Painter& p);
    void draw_controls(Painter& p);
    void draw_status(Painter& p);
    void release_keyboard() { keyboard_.fill(false); }
    void push_injections();

    Board& board_;
    const WindowOptions& options_;
    Layout layout_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    Recorder recorder_;
    std::vector<InjectedInput> injections_;
    size_t next_injection_ = 0;

    // Held by the keyboard; pressed since the last frame (a press released
    // within one frame still lasts until the next); what the board has.
    std::array<bool, kInputs> keyboard_{}, tapped_{}, applied_{};
    int mouse_ = -1;
    bool quit_ = false;

    // Simulated time the board has been run to (a whole microsecond), and the
    // pair of wall and simulated times that real-time pacing counts from.
    Picos reached_ = 0;
    std::chrono::steady_clock::time_point wall_anchor_;
    Picos sim_anchor_ = 0;
    double speed_ = 1.0;
    PanelImage densities_{};
};

bool Session::open()
{
    window_ = SDL_CreateWindow("Velora - virtual S3CEV40", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               layout_.width, layout_.height, 0);
    if (!window_)
        return false;
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (!renderer_)
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer_)
        return false;
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kPanelW,
                                 kPanelH);
    return texture_ != nullptr;
}

void Session::handle(const SDL_Event& e)
{
    switch (e.type) {
    case SDL_QUIT:
        quit_ = true;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        if (e.key.keysym.sym == SDLK_ESCAPE) {
            if (e.type == SDL_KEYDOWN)
                quit_ = true;
            break;
        }
        if (e.key.repeat)
            break;
        const int input = keypad_key(e.key.keysym.sym);
        if (input >= 0) {
            keyboard_[input] = e.type == SDL_KEYDOWN;
            tapped_[input] = tapped_[input] || keyboard_[input];
        }
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT) {
            mouse_ = layout_.control_at(e.button.x, e.button.y);
            if (mouse_ >= 0)
                tapped_[mouse_] = true;
        }
        break;
    case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT)
            mouse_ = -1;
        break;
    case SDL_WINDOWEVENT:
        // Key releases that happen elsewhere never arrive: let go of them all.
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            release_keyboard();
            mouse_ = -1;
        }
        break;
    default:
        break;
    }
}

// Queues the synthetic events that are due as SDL events, handled with the
// user's own in the same frame.
void Session::push_injections()
{
    while (next_injection_ < injections_.size() && injections_[next_injection_].at <= reached_) {
        const InjectedInput& in = injections_[next_injection_++];
        SDL_Event e{};
        if (in.input == InjectedInput::kClose && in.via == InjectedInput::Via::Mouse) {
            e.type = SDL_QUIT;
        } else if (in.input == InjectedInput::kClose) {
            e.type = SDL_KEYDOWN;
            e.key.state = SDL_PRESSED;
            e.key.windowID = SDL_GetWindowID(window_);
            e.key.keysym.sym = SDLK_ESCAPE;
        } else if (in.via == InjectedInput::Via::Keyboard) {
            e.type = in.down ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.state = in.down ? SDL_PRESSED : SDL_RELEASED;
            e.key.windowID = SDL_GetWindowID(window_);
            e.key.keysym.sym = in.input == kLeftButton    ? SDLK_LEFT
                               : in.input == kRightButton ? SDLK_RIGHT
                               : in.input < 10            ? SDL_Keycode(SDLK_0 + in.input)
                                                          : SDL_Keycode(SDLK_a + in.input - 10);
        } else {
            const SDL_Rect& r = layout_.controls[in.input];
            e.type = in.down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            e.button.state = in.down ? SDL_PRESSED : SDL_RELEASED;
            e.button.windowID = SDL_GetWindowID(window_);
            e.button.button = SDL_BUTTON_LEFT;
            e.button.clicks = 1;
            e.button.x = r.x + r.w / 2;
            e.button.y = r.y + r.h / 2;
        }
        SDL_PushEvent(&e);
    }
}

// Applies every change of the held inputs at the time the board has reached,
// keys first in code order, then the buttons.
void Session::apply_inputs()
{
    for (int i = 0; i < kInputs; ++i) {
        const bool down = keyboard_[i] || mouse_ == i || tapped_[i];
        tapped_[i] = false;
        if (down == applied_[i])
            continue;
        applied_[i] = down;
        drive_input(board_, i, down);
        recorder_.edge(reached_, i, down);
    }
}

// Runs the board up to the simulated time that matches the wall time since
// the start, in pieces, for at most a frame's budget of wall time.
void Session::run_board()
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double wall_ps = std::chrono::duration<double, std::pico>(start - wall_anchor_).count();
    Picos target = sim_anchor_ + Picos(wall_ps);
    if (options_.until)
        target = std::min(target, *options_.until);
    target -= target % kPicosPerUs;
    const Picos from = reached_;
    while (reached_ < target) {
        const Picos piece = std::min(target, reached_ + kRunPiece);
        const Board::Stop stop =
            options_.run_to ? options_.run_to(piece) : board_.run_to(piece, Board::kCallReturn);
        // Held by a debugger: time stands still. A halted board stays as it
        // is while the window shows what stopped it, up to the end time.
        if (stop == Board::Stop::Debug)
            break;
        reached_ = piece;
        if (std::chrono::duration<double, std::milli>(Clock::now() - start).count() > kRunBudgetMs)
            break;
    }
    const double spent = std::chrono::duration<double, std::pico>(Clock::now() - start).count();
    if (spent > 0 && reached_ > from)
        speed_ = 0.9 * speed_ + 0.1 * std::min(1.0, double(reached_ - from) / spent);
    if (target - reached_ > kMaxLag) {
        wall_anchor_ = Clock::now();
        sim_anchor_ = reached_;
    }
}

void Session::draw_segs(Painter& p)
{
    const SDL_Rect& r = layout_.segs;
    p.fill(r.x - 4, r.y - 4, r.w + 8, r.h + 8, kBezel);
    p.fill(r.x, r.y, r.w, r.h, kSegsBack);
    const Segs& segs = board_.segs();
    const auto seg = [&segs](int s) { return segs.lit(Segs::Segment(s)) ? kSegLit : kSegDark; };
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

void Session::draw_leds(Painter& p)
{
    const bool lit[2] = {board_.led_left(), board_.led_right()};
    static constexpr const char* kLabels[2] = {"LED L", "LED R"};
    for (int i = 0; i < 2; ++i) {
        const int cx = layout_.led_x, cy = layout_.led_y[i];
        p.disc(cx, cy, 13, kBezel);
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

void Session::draw_controls(Painter& p)
{
    for (int k = 0; k < kKeys; ++k) {
        const SDL_Rect& r = layout_.controls[k];
        const bool down = board_.keypad().key_down(unsigned(k));
        p.fill(r.x, r.y, r.w, r.h, kKeyEdge);
        const int inset = down ? 4 : 2;
        p.fill(r.x + inset, r.y + inset, r.w - 2 * inset, r.h - 2 * inset - (down ? 0 : 3),
               down ? kKeyDown : kKeyFace);
        const char label[2] = {input_name(k)[0], 0};
        p.text_centred(r.x + r.w / 2, r.y + r.h / 2 - 8 + (down ? 2 : 0), label, 2, down ? kKeyFace : kKeyText);
    }
    const SDL_Rect& k0 = layout_.controls[0];
    p.text(k0.x, k0.y - 13, "KEYPAD 0-9 A-F", 1, kSilk);
    static constexpr const char* kLabels[2] = {"< LEFT", "RIGHT >"};
    for (int b = 0; b < 2; ++b) {
        const SDL_Rect& r = layout_.controls[kLeftButton + b];
        const bool down = board_.buttons().down(b == 0 ? PushButtons::Left : PushButtons::Right);
        p.fill(r.x, r.y, r.w, r.h, kButtonRim);
        p.fill(r.x + 3, r.y + 3, r.w - 6, r.h - 6, kBezel);
        const int radius = 12;
        p.disc(r.x + r.w / 2, r.y + r.h / 2, radius, down ? kButtonPressedRim : kButtonRim);
        p.disc(r.x + r.w / 2, r.y + r.h / 2, radius - (down ? 4 : 2), down ? kButtonDown : kButtonFace);
        p.text_centred(r.x + r.w / 2, r.y + r.h + 5, kLabels[b], 1, kSilk);
    }
}

void Session::draw_status(Painter& p)
{
    char line[96];
    const Picos ms = board_.clock().now() / kPicosPerMs;
    std::snprintf(line, sizeof line, "SIM %llu.%03llu S", (unsigned long long)(ms / 1000),
                  (unsigned long long)(ms % 1000));
    const int x = layout_.panel.x - Layout::kBezel, y = layout_.status_y;
    p.text(x, y, line, 1, kSilk);
    int cursor = x + Painter::text_width(line, 1) + 18;
    if (speed_ < 0.97) {
        std::snprintf(line, sizeof line, "x%.2f", speed_);
        p.text(cursor, y, line, 1, kSilk);
        cursor += Painter::text_width(line, 1) + 18;
    }
    if (board_.halted()) {
        const std::string text = options_.stop_text ? options_.stop_text() : std::string();
        const std::string shown = text.empty() ? "HALTED" : "HALTED: " + text;
        p.text(cursor, y, shown.c_str(), 1, kRecord);
        cursor += Painter::text_width(shown.c_str(), 1) + 18;
    }
    if (!options_.record.empty()) {
        p.disc(cursor + 3, y + 3, 3, kRecord);
        p.text(cursor + 10, y, "REC", 1, kRecord);
    }
}

void Session::draw()
{
    Painter p(renderer_);
    p.fill(0, 0, layout_.width, layout_.height, kPcb);
    const SDL_Rect& panel = layout_.panel;
    p.fill(panel.x - Layout::kBezel, panel.y - Layout::kBezel, panel.w + 2 * Layout::kBezel,
           panel.h + 2 * Layout::kBezel, kBezel);

    if (board_.lcd_on()) {
        board_.lcd().render(densities_);
        void* pixels;
        int pitch;
        if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
            uint32_t palette[16];
            for (int d = 0; d < 16; ++d)
                palette[d] = panel_colour(d);
            for (int y = 0; y < kPanelH; ++y) {
                auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch);
                for (int x = 0; x < kPanelW; ++x)
                    row[x] = palette[densities_[y * kPanelW + x] & 0xf];
            }
            SDL_UnlockTexture(texture_);
        }
        SDL_RenderCopy(renderer_, texture_, nullptr, &panel);
    } else {
        p.fill(panel.x, panel.y, panel.w, panel.h, kPanelOff);
        p.text_centred(panel.x + panel.w / 2, panel.y + panel.h / 2 - 7, "LCD OFF", 2, Rgb{0x5c, 0x63, 0x54});
    }
    draw_segs(p);
    draw_leds(p);
    draw_controls(p);
    draw_status(p);
    SDL_RenderPresent(renderer_);
}

int Session::run()
{
    if (options_.scale < 1 || options_.scale > 8) {
        std::fprintf(stderr, "velora-board: window scale %d: use 1 to 8\n", options_.scale);
        return 2;
    }
    if (!options_.record.empty() && !recorder_.open(options_.record)) {
        std::fprintf(stderr, "velora-board: %s: cannot write the record file: %s\n", options_.record.c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (!open()) {
        std::fprintf(stderr, "velora-board: cannot open the window: %s\n", SDL_GetError());
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    reached_ = board_.clock().now();
    reached_ -= reached_ % kPicosPerUs;
    sim_anchor_ = reached_;
    wall_anchor_ = Clock::now();
    auto next_frame = wall_anchor_;
    int code = 0;
    for (;;) {
        if (options_.serve)
            options_.serve();
        push_injections();
        SDL_Event e;
        while (SDL_PollEvent(&e))
            handle(e);
        if (quit_)
            break;
        if (options_.stop_requested && options_.stop_requested()) {
            code = 130;
            break;
        }
        apply_inputs();
        if (options_.until && reached_ >= *options_.until)
            break;
        try {
            run_board();
        } catch (...) {
            recorder_.close(reached_);
            throw;
        }
        draw();
        next_frame += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::pico>(kFrame));
        const auto now = Clock::now();
        if (next_frame > now)
            SDL_Delay(uint32_t(std::chrono::duration<double, std::milli>(next_frame - now).count()));
        else
            next_frame = now;
    }
    recorder_.close(reached_);
    return code;
}

} // namespace

bool window_available()
{
    SdlVideo video;
    return video.ok;
}

int run_window(Board& board, const WindowOptions& options)
{
    SdlVideo video;
    if (!video.ok) {
        std::fprintf(stderr, "velora-board: no display for the window: %s\n", SDL_GetError());
        return 2;
    }
    Session session(board, options);
    return session.run();
}

} // namespace velora

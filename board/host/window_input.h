// The window's inputs: the 16 keypad keys and the two push buttons, held by
// the keyboard, the mouse or a synthetic event, and what they become for the
// board and for a recording.
#pragma once

#include "host/script.h"
#include "host/window.h"

#include <SDL.h>

#include <array>

namespace velora {

// Inputs are numbered 0..15 for the keypad's keys, then the two push
// buttons (the numbering of InjectedInput).
constexpr int kKeyInputs = 16;
constexpr int kLeftButtonInput = InjectedInput::kLeftButton;
constexpr int kRightButtonInput = InjectedInput::kRightButton;
constexpr int kInputCount = 18;

// The input a key of the keyboard holds (0-9, a-f, the keypad's digits, the
// left and right arrows), or -1.
int input_of_key(SDL_Keycode sym);

// The edge of an input as a script action: what the board is given and the
// recording writes.
ScriptAction input_action(int input, bool down);

// The SDL event a synthetic input stands for: a key of the keyboard, a left
// click in the middle of `control`, or the window's close request.
SDL_Event injected_event(const InjectedInput& in, const SDL_Rect& control, uint32_t window_id);

// Which inputs are held. The board sees an input down while the keyboard or
// the mouse holds it, or when it was pressed since the last frame: a press
// released within one frame still lasts until the next.
class HeldInputs {
public:
    void keyboard(int input, bool down);
    void mouse_down(int input);
    void mouse_up() { mouse_ = -1; }
    // Key releases that happen in another window never arrive.
    void release_all();

    // Calls edge(input, down) for each input whose state the board must
    // change, keys first in code order, then the buttons; ends the frame.
    template <class Edge> void changes(Edge&& edge)
    {
        for (int i = 0; i < kInputCount; ++i) {
            const bool down = keyboard_[size_t(i)] || mouse_ == i || tapped_[size_t(i)];
            tapped_[size_t(i)] = false;
            if (down == applied_[size_t(i)])
                continue;
            applied_[size_t(i)] = down;
            edge(i, down);
        }
    }

private:
    std::array<bool, kInputCount> keyboard_{}, tapped_{}, applied_{};
    int mouse_ = -1;
};

} // namespace velora

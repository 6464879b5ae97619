// The window's inputs: the 16 keypad keys and the two push buttons, held by
// the keyboard, the mouse or a synthetic event, and what they become for the
// board and for a recording.
#pragma once

#include "host/script.h"
#include "host/window.h"
#include "sim/sim_clock.h"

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

// The shortest press the board is given: a key tapped on the keyboard may be
// released within one frame (about 17 ms), and the keypad's driver takes a
// press shorter than its 30 ms debounce for contact bounce, as the chip on a
// real keypad would. A tap is held for this long of simulated time instead.
constexpr Picos kShortestPress = 100 * kPicosPerMs;

// Which inputs are held. The board sees an input down while the keyboard or
// the mouse holds it, when it was pressed since the last frame (a press
// released within one frame still lasts until the next), and for at least
// kShortestPress of simulated time from its press.
class HeldInputs {
public:
    void keyboard(int input, bool down);
    void mouse_down(int input);
    void mouse_up() { mouse_ = -1; }
    // Key releases that happen in another window never arrive.
    void release_all();

    // Calls edge(input, down) for each input whose state the board must
    // change at simulated time `now`, keys first in code order, then the
    // buttons; ends the frame.
    template <class Edge> void changes(Picos now, Edge&& edge)
    {
        for (size_t i = 0; i < size_t(kInputCount); ++i) {
            const bool held = keyboard_[i] || mouse_ == int(i) || tapped_[i];
            const bool down = held || (applied_[i] && now < pressed_at_[i] + kShortestPress);
            tapped_[i] = false;
            if (down == applied_[i])
                continue;
            applied_[i] = down;
            if (down)
                pressed_at_[i] = now;
            edge(int(i), down);
        }
    }

private:
    std::array<bool, kInputCount> keyboard_{}, tapped_{}, applied_{};
    std::array<Picos, kInputCount> pressed_at_{};
    int mouse_ = -1;
};

} // namespace velora

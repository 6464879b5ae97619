/*
 * Translates between SDL keys, input numbers and script actions, and records which inputs are
 * held. A key symbol becomes an input number, and an edge of that input becomes an action for the
 * keypad or a push button; the other way round, an injected input becomes an SDL event. HeldInputs
 * gathers presses in keyboard_, mouse_ and tapped_, from which changes() works out the edges once
 * per frame.
 */
#include "host/window_input.h"

#include "s3cev40/push_buttons.h"

namespace velora {

int input_of_key(SDL_Keycode sym)
{
    if (sym >= SDLK_0 && sym <= SDLK_9)
        return int(sym - SDLK_0);
    if (sym >= SDLK_a && sym <= SDLK_f)
        return 10 + int(sym - SDLK_a);
    // SDL numbers the number pad 1 to 9 and then 0, so KP_0 falls outside this range and needs its
    // own test.
    if (sym >= SDLK_KP_1 && sym <= SDLK_KP_9)
        return 1 + int(sym - SDLK_KP_1);
    if (sym == SDLK_KP_0)
        return 0;
    if (sym == SDLK_LEFT)
        return kLeftButtonInput;
    if (sym == SDLK_RIGHT)
        return kRightButtonInput;
    return -1;
}

ScriptAction input_action(int input, bool down)
{
    ScriptAction a;
    a.down = down;
    if (input < kKeyInputs) {
        a.kind = ScriptAction::Kind::Key;
        a.target = unsigned(input);
    } else {
        a.kind = ScriptAction::Kind::Button;
        a.target = input == kLeftButtonInput ? PushButtons::Left : PushButtons::Right;
    }
    return a;
}

namespace {
SDL_Keycode key_of_input(int input)
{
    if (input == kLeftButtonInput)
        return SDLK_LEFT;
    if (input == kRightButtonInput)
        return SDLK_RIGHT;
    // Input 12 gives SDLK_a + 2, the C key.
    return input < 10 ? SDL_Keycode(SDLK_0 + input) : SDL_Keycode(SDLK_a + input - 10);
}
} // namespace

SDL_Event injected_event(const InjectedInput& in, const SDL_Rect& control, uint32_t window_id)
{
    SDL_Event e{};
    if (in.input == InjectedInput::kClose && in.via == InjectedInput::Via::Mouse) {
        e.type = SDL_QUIT;
    } else if (in.input == InjectedInput::kClose) {
        e.type = SDL_KEYDOWN;
        e.key.state = SDL_PRESSED;
        e.key.windowID = window_id;
        e.key.keysym.sym = SDLK_ESCAPE;
    } else if (in.input > InjectedInput::kClose) {
        // Indexed by distance from kPause, so the entries must keep the order of InjectedInput's
        // numbering.
        static constexpr SDL_Keycode kWindowKeys[] = {SDLK_SPACE, SDLK_n, SDLK_F2, SDLK_F3, SDLK_F4, SDLK_F1};
        e.type = in.down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = in.down ? SDL_PRESSED : SDL_RELEASED;
        e.key.windowID = window_id;
        e.key.keysym.sym = kWindowKeys[in.input - InjectedInput::kPause];
    } else if (in.via == InjectedInput::Via::Keyboard) {
        e.type = in.down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = in.down ? SDL_PRESSED : SDL_RELEASED;
        e.key.windowID = window_id;
        e.key.keysym.sym = key_of_input(in.input);
    } else {
        e.type = in.down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.state = in.down ? SDL_PRESSED : SDL_RELEASED;
        e.button.windowID = window_id;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.clicks = 1;
        e.button.x = control.x + control.w / 2;
        e.button.y = control.y + control.h / 2;
    }
    return e;
}

void HeldInputs::keyboard(int input, bool down)
{
    keyboard_[size_t(input)] = down;
    // A release leaves tapped_ set, so a press and release within one frame still reach changes(),
    // which clears it.
    tapped_[size_t(input)] = tapped_[size_t(input)] || down;
}

void HeldInputs::mouse_down(int input)
{
    mouse_ = input;
    // A negative input means the mouse holds nothing and must not index the array.
    if (input >= 0)
        tapped_[size_t(input)] = true;
}

void HeldInputs::release_all()
{
    // applied_ stays as it is, so the next changes() can still report the releases.
    keyboard_.fill(false);
    mouse_ = -1;
}

} // namespace velora

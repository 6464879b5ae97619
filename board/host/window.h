// The board's window: the LCD panel, the LEDs, the 8-segment display, the
// keypad and the two push buttons drawn with SDL2, the board run in real
// time behind it, and the inputs of a session recorded as a replay script.
//
// Input timing: the window runs the board frame by frame up to the simulated
// time that matches the wall time since the start. Mouse and keyboard edges
// are applied between two frames, at the simulated time the board has reached
// then (a whole microsecond), and a recording writes each edge with exactly
// that time. A headless run of the recorded script therefore applies every
// edge at the same simulated time and reproduces the session.
#pragma once

#include "s3cev40/board.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// An input edge injected into a window session as a synthetic SDL event, as
// if the user had made it: the tests drive the window with these (no display
// needed with SDL_VIDEODRIVER=dummy). `input` is 0..15 for a keypad key,
// kLeftButton or kRightButton for a push button; the event is a key of the
// keyboard (0-9, a-f, the arrow keys) or a left click on the drawn control,
// and is pushed once the board has reached `at`. kClose ends the session:
// Escape on the keyboard, or the window's close button (Via::Mouse). The
// window's own keys follow, pressed on the keyboard: kPause (space), kStep
// (N), kSpeed1, kSpeed10, kSpeedMax (F2, F3, F4), kHelp (F1).
struct InjectedInput {
    static constexpr int kLeftButton = 16;
    static constexpr int kRightButton = 17;
    static constexpr int kClose = 18;
    static constexpr int kPause = 19;
    static constexpr int kStep = 20;
    static constexpr int kSpeed1 = 21;
    static constexpr int kSpeed10 = 22;
    static constexpr int kSpeedMax = 23;
    static constexpr int kHelp = 24;
    enum class Via { Keyboard, Mouse };
    Picos at = 0;
    int input = 0;
    bool down = true;
    Via via = Via::Keyboard;
};

struct WindowOptions {
    std::optional<Picos> until;            // end the session at this simulated time
    int scale = 2;                         // panel pixels are scale x scale screen pixels
    std::string record;                    // write the session's inputs here as a script
    std::vector<InjectedInput> inject;     // synthetic inputs (tests)
    std::function<bool()> stop_requested;  // polled once a frame (SIGINT in the command line)
    // A debugger between the window and the board: served once a frame, and
    // runs the board in place of Board::run_to. While it holds the CPU, the
    // window goes on drawing and simulated time stands still.
    std::function<void()> serve;
    std::function<Board::Stop(Picos)> run_to;
    // Shown in the status line once the board has halted (what stopped it).
    std::function<std::string()> stop_text;
    // True while a debugger holds the CPU: the status line says so.
    std::function<bool()> debugger_holds;
    // Bytes that arrive on UART0 as they come (standard input with
    // --uart-in -): read without waiting once a frame, given to the board at
    // the time it has reached and recorded as `uart` lines. -1: none.
    int uart_in_fd = -1;
    // A failed expectation of the script: shown in the status line. As for
    // a halted board, run_to then leaves the board stopped (it answers
    // Stop::Requested) while the window goes on to its end.
    std::function<std::string()> failure_text;
};

// True when SDL can open a video display; otherwise `why` (when given)
// says what is missing.
bool window_available(std::string* why = nullptr);

// Runs the powered-on board in a window until --until is reached, the window
// is closed or Escape is pressed (result 0), or stop_requested answers true
// (result 130). A board that halts stays stopped while the window goes on.
// Returns 2 when the window or the record file cannot be opened or written.
// A CpuFault from the board propagates after the window has closed.
int run_window(Board& board, const WindowOptions& options);

} // namespace velora

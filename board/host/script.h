// Timed input for a board run: the --script file and the --screenshot
// option, and the scheduled key and button changes of the tests.
//
// Script format: one event a line; `#` starts a comment (whole line or
// trailing); blank lines are skipped. A line is TIME COMMAND ARGS, TIME a
// time from power-on with the units of --until (500ms, 2.5s, 1m, 1h) or
// +TIME, that much after the previous line's TIME. Times never go back: a
// TIME before the previous line's is an error. Commands:
//   key K down | key K up            K = 0..9, a..f (A..F accepted)
//   press key K DURATION             down at TIME, up DURATION later
//   button left|right down|up
//   press button left|right DURATION
//   screenshot FILE                  the panel as a PNG (FILE: rest of line)
//   uart TEXT                        TEXT arrives on UART0; rest of the line,
//                                    \n line feed, \r carriage return,
//                                    \t tab, \\ backslash, \# number sign
// Events at the same time run in the order of their lines; the release of
// a press comes in time order among the later lines.
#pragma once

#include "sim/sim_clock.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

class Board;

// A line that is no event: "FILE:LINE: why".
struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ScriptAction {
    enum class Kind { Key, Button, Screenshot, Uart };
    Kind kind = Kind::Key;
    unsigned target = 0;   // key 0..15, or PushButtons::Button
    bool down = false;
    std::string text;      // screenshot file, or the bytes for UART0
};

struct ScriptEvent {
    Picos at = 0;          // from the script's origin
    ScriptAction action;
    unsigned line = 0;     // 0 for events not from a file
};

struct Script {
    std::vector<ScriptEvent> events;   // in time order
};

// Parses script text; `name` names it in errors. Throws ScriptError.
Script parse_script(std::string_view text, const std::string& name);
// Reads and parses a script file: FileError when it cannot be read.
Script load_script(const std::string& path);

// Applies scheduled actions to a board at their simulated times, as the
// clock reaches them while the board runs.
class ScriptPlayer {
public:
    explicit ScriptPlayer(Board& board);
    ScriptPlayer(const ScriptPlayer&) = delete;
    ScriptPlayer& operator=(const ScriptPlayer&) = delete;

    // Schedules every event of the script at `origin` + its time.
    void play(const Script& script, Picos origin = 0);
    // Parses `text` (relative times from `origin`) and schedules it.
    void play(std::string_view text, Picos origin);
    void at(Picos t, ScriptAction action);
    void key(Picos t, unsigned key, bool down);
    void button(Picos t, unsigned button, bool down);
    void screenshot(Picos t, const std::string& file);
    size_t pending() const { return queue_.size(); }

private:
    struct Entry {
        Picos at;
        uint64_t order;
        ScriptAction action;
    };
    void fire();
    void apply(const ScriptAction& action);
    void rearm();

    Board& board_;
    std::vector<Entry> queue_;   // sorted by (at, order)
    uint64_t next_order_ = 0;
    EventTimer timer_;
};

} // namespace velora

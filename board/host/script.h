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
//   adc CH VOLTS                     ADC input CH (0..7) at VOLTS (0 to 2.5,
//                                    a decimal number) from TIME on
// Events at the same time run in the order of their lines; the release of
// a press comes in time order among the later lines.
//
// This module is the one home of the format: the parser, the writer the
// window's recorder uses, how times and inputs are spelt, and the player.
#pragma once

#include "sim/sim_clock.h"

#include <cstdio>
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
    enum class Kind { Key, Button, Screenshot, Uart, Adc };
    Kind kind = Kind::Key;
    unsigned target = 0;   // key 0..15, PushButtons::Button, or ADC input 0..7
    double volts = 0;      // an ADC input's voltage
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

// Larger script files are refused (a script of a day of rides is a small
// fraction of it).
inline constexpr size_t kMaxScriptFile = 4u << 20;

// Parses script text; `name` names it in errors. Throws ScriptError.
Script parse_script(std::string_view text, const std::string& name);
// Reads and parses a script file: FileError when it cannot be read or is
// larger than kMaxScriptFile.
Script load_script(const std::string& path);

// A time as a script line writes it, in the shortest exact form: "2s",
// "1500ms", "0.25ms".
std::string format_time(Picos t);
// A time in milliseconds with three decimals, "1500.000ms": whole
// microseconds, as recordings write them (a time between is cut down).
std::string format_time_us(Picos t);
// The command of an action as a script line writes it: "key 5 down",
// "button left up", "screenshot FILE", "uart TEXT" (with its escapes). A
// screenshot's file name is written as it is: one with a # in it would
// not read back.
std::string format_action(const ScriptAction& action);

// Applies an action to the board now: a key or button edge, a screenshot
// (FileError when it cannot be written), text arriving on UART0.
void apply_action(Board& board, const ScriptAction& action);

// Writes a script: comment lines and one event a line. Every write is
// flushed, so a session that ends abruptly leaves what it had so far.
class ScriptWriter {
public:
    ScriptWriter() = default;
    ScriptWriter(const ScriptWriter&) = delete;
    ScriptWriter& operator=(const ScriptWriter&) = delete;
    ~ScriptWriter();

    // False (with errno set) when the file cannot be created.
    bool open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }
    // "# text" for each line of `text`.
    void comment(std::string_view text);
    // "TIME COMMAND": the time as format_time_us writes it.
    void event(Picos at, const ScriptAction& action);
    // Closes the file; false when any write failed (errno from the first
    // failure).
    bool close();

private:
    void put(const std::string& line);
    FILE* file_ = nullptr;
    bool failed_ = false;
    int error_ = 0;
};

// Applies scheduled actions to a board at their simulated times, as the
// clock reaches them while the board runs.
class ScriptPlayer {
public:
    explicit ScriptPlayer(Board& board);
    ScriptPlayer(const ScriptPlayer&) = delete;
    ScriptPlayer& operator=(const ScriptPlayer&) = delete;

    // The run ends at `end`: actions scheduled after it are dropped, so
    // none of them is applied when the last slice of the run overshoots.
    void end_at(Picos end) { end_ = end; }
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
    // Heap order: the entry due first (then scheduled first) on top.
    static bool later(const Entry& a, const Entry& b)
    {
        return a.at > b.at || (a.at == b.at && a.order > b.order);
    }
    void fire();
    void rearm();

    Board& board_;
    std::vector<Entry> queue_;   // a heap by `later`: each action costs log n
    uint64_t next_order_ = 0;
    Picos end_ = kNever;
    EventTimer timer_;
};

} // namespace velora

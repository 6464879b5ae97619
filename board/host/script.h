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
//   (TEXT of a wait or expect: the rest of the line after one blank)
//   wait DURATION uart TEXT          holds the script until UART0 has sent
//                                    TEXT (since power-on or the last wait);
//                                    fails when it has not within DURATION
//   expect uart TEXT                 TEXT was sent since power-on or the last
//                                    wait
//   expect led left|right on|off
//   expect segs 0xNN                 the 8-segment display's byte
//   expect lcd on|off                the LCD controller's video output
//   expect screenshot FILE           the panel equals the PNG pixel for pixel
//   repeat N every DURATION COMMAND  COMMAND N times, DURATION apart, from
//                                    TIME (no wait or repeat inside)
// Events at the same time run in the order of their lines; the release of
// a press comes in time order among the later lines.
//
// A wait takes no time in the script as written: when it ends, the lines
// after it run later by as long as it held (from its TIME to the moment
// TEXT came), so a +TIME line after a wait counts from that moment. The
// release of a press begun before a wait stays where it was. This keeps a
// run deterministic: the same firmware and script give the same times.
//
// This module is the one home of the format: the parser, the writer the
// window's recorder uses, how times and inputs are spelt, and the player.
#pragma once

#include "sim/sim_clock.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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

struct GreyImage;

struct ScriptAction {
    enum class Kind { Key, Button, Screenshot, Uart, Adc, Expect, Wait };
    // What an expectation (Kind::Expect) looks at; a wait looks at UART0.
    enum class Check { Uart, Led, Segs, Lcd, Screenshot };
    Kind kind = Kind::Key;
    unsigned target = 0;   // key 0..15, PushButtons::Button, Leds::Led, or ADC input 0..7
    double volts = 0;      // an ADC input's voltage
    bool down = false;     // for an expectation: on
    std::string text;      // screenshot file, or the bytes for UART0
    Check check = Check::Uart;
    unsigned value = 0;    // the byte `expect segs` wants
    Picos within = 0;      // how long a wait may hold
    std::string written;   // an expectation's command as the line has it
    std::shared_ptr<const GreyImage> picture;   // what `expect screenshot` wants
};

struct ScriptEvent {
    Picos at = 0;          // from the script's origin, as written
    ScriptAction action;
    unsigned line = 0;     // 0 for events not from a file
    unsigned segment = 0;  // how many waits come before the event's line
    unsigned repetition = 0;   // 1.. for the copies of a repeat, else 0
};

struct Script {
    std::string name;                  // the file, as errors and reports name it
    std::vector<ScriptEvent> events;   // in time order
};

// One expectation of a run: an expect or wait line of a script, or the
// command line's --expect-text or --fail-text.
struct Expectation {
    enum class State { Pending, Passed, Failed };
    std::string name;      // "12: expect led left on", "--fail-text TEXT"
    std::string group;     // the script file, or "options"
    State state = State::Pending;
    std::string message;   // the failure's line
    Picos at = 0;          // when it passed or failed
};

// A JUnit XML report of the expectations: a test suite per group, a test
// case each, a failure with its line, skipped for those not reached.
std::string junit_report(const std::vector<Expectation>& expectations, double wall_seconds);

// Larger script files are refused (a script of a day of rides is a small
// fraction of it).
inline constexpr size_t kMaxScriptFile = 4u << 20;

// The bytes of a TEXT with the escapes of the uart command (\n, \r, \t,
// \\, \#); false with `why` set for a bad escape or an empty text.
bool decode_text(std::string_view raw, std::string& out, std::string& why);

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
// Expectations and waits are the player's: nothing happens here.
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
// clock reaches them while the board runs, checks the expectations and
// holds a script at its waits. The first expectation that fails stops the
// board's run (Board::stop_run) and the player: nothing more is applied.
class ScriptPlayer {
public:
    explicit ScriptPlayer(Board& board);
    ScriptPlayer(const ScriptPlayer&) = delete;
    ScriptPlayer& operator=(const ScriptPlayer&) = delete;

    // The run ends at `end`: actions scheduled after it are dropped, so
    // none of them is applied when the last slice of the run overshoots.
    void end_at(Picos end) { end_ = end; }
    // Schedules every event of the script at `origin` + its time (those
    // after a wait once it has ended). One script with waits at a time.
    void play(const Script& script, Picos origin = 0);
    // Parses `text` (relative times from `origin`) and schedules it.
    void play(std::string_view text, Picos origin);
    void at(Picos t, ScriptAction action);
    void key(Picos t, unsigned key, bool down);
    void button(Picos t, unsigned button, bool down);
    void screenshot(Picos t, const std::string& file);
    size_t pending() const { return queue_.size(); }

    // --expect-text: fails at finish() unless UART0 has sent `text`;
    // --fail-text: fails as soon as it has. `shown` names it in reports.
    void expect_text(const std::string& text, const std::string& shown);
    void fail_text(const std::string& text, const std::string& shown);
    // Whether uart_sent() must see UART0's output.
    bool watches_uart() const { return watch_uart_; }
    // A byte UART0 has sent.
    void uart_sent(char ch);
    // At the end of the run: a wait still holding and an --expect-text
    // not met fail now.
    void finish();
    // Called once with the line of the first failure.
    std::function<void(const std::string&)> on_failure;
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }
    const std::vector<Expectation>& expectations() const { return expectations_; }

private:
    struct Entry {
        Picos at;
        uint64_t order;
        ScriptAction action;
        int run = -1;          // the script run a wait or expectation belongs to
        size_t expectation = 0;
        unsigned line = 0;
        size_t segment = 0;
    };
    // A script being played: its events by segment (the lines between two
    // waits), scheduled one segment at a time.
    struct Run {
        std::string name;
        Picos origin = 0;
        Picos shift = 0;       // how long the waits so far have held
        std::vector<std::vector<std::pair<ScriptEvent, size_t>>> segments;
    };
    struct TextWatch {
        std::string text, shown;
        size_t expectation = 0;
        bool fail_when_seen = false;
        bool seen = false;
    };
    // Heap order: the entry due first (then scheduled first) on top.
    static bool later(const Entry& a, const Entry& b)
    {
        return a.at > b.at || (a.at == b.at && a.order > b.order);
    }
    void fire();
    void rearm();
    void schedule_segment(int run, size_t segment);
    void check(const Entry& e);
    void start_wait(const Entry& e);
    void wait_ended(bool came);
    void pass(size_t expectation);
    void fail(size_t expectation, const std::string& message);
    std::string where(const Entry& e) const;

    Board& board_;
    std::vector<Entry> queue_;   // a heap by `later`: each action costs log n
    uint64_t next_order_ = 0;
    Picos end_ = kNever;
    EventTimer timer_;

    std::vector<Run> runs_;
    std::vector<Expectation> expectations_;
    std::vector<TextWatch> watches_;
    size_t longest_watch_ = 0;
    std::string tail_;           // the last bytes sent, for the watches
    bool watch_uart_ = false;
    bool keep_log_ = false;
    std::string log_;            // sent since power-on or the last wait
    std::string log_since_ = "power-on";
    std::optional<Entry> waiting_;   // the wait holding its script
    EventTimer wait_timer_;
    bool failed_ = false;
    std::string failure_;
};

} // namespace velora

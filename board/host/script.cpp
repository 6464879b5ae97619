/*
 * Parses timed script lines into events, writes such lines, and plays them against a Board while
 * judging expectations. parse_script gives each event a time, a source line and a segment; a wait
 * ends its segment. ScriptPlayer keeps the coming entries in a heap served by one timer: play
 * queues the first segment, fire runs what is due, and uart_sent looks for the texts of waits and
 * text options. The first failure empties the queue and stops the board. finish judges an
 * unfinished wait and the text options, and junit_report lists the outcomes.
 */
#include "host/script.h"

#include "s3cev40/board.h"
#include "host/excerpt.h"
#include "host/png_image.h"
#include "host/time_arg.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>

namespace velora {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The line without its comment: a '#' that no backslash escapes.
std::string_view strip_comment(std::string_view line)
{
    // A backslash takes the next character with it, so `a\#b # note` gives `a\#b `, while in `\\#`
    // the # does start a comment. The escapes stay in the line for decode_text to replace.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\')
            ++i;
        else if (line[i] == '#')
            return line.substr(0, i);
    }
    return line;
}

// Splits off the first word of `rest`.
std::string_view next_word(std::string_view& rest)
{
    rest = trim(rest);
    size_t end = 0;
    while (end < rest.size() && !blank(rest[end]))
        ++end;
    const std::string_view word = rest.substr(0, end);
    // Trimmed again, so that callers can test `rest` for empty to see the end of the line.
    rest = trim(rest.substr(end));
    return word;
}

// The first word of `rest`, leaving in `rest` what follows the one blank
// after it: the TEXT of a wait or an expectation keeps its leading blanks.
std::string_view word_before_text(std::string_view& rest)
{
    rest = trim(rest);
    size_t end = 0;
    while (end < rest.size() && !blank(rest[end]))
        ++end;
    const std::string_view word = rest.substr(0, end);
    // min keeps substr in range when the word ends the line. For `uart  ok` with two blanks the
    // word is `uart` and one blank stays in front of `ok`.
    rest = rest.substr(std::min(end + 1, rest.size()));
    return word;
}

} // namespace

// Replaces the escapes of a raw UART text. On false, `why` holds the reason and `out` only what
// was decoded up to there, so use `out` only after true.
bool decode_text(std::string_view raw, std::string& out, std::string& why)
{
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        if (++i == raw.size()) {
            why = "a backslash ends the UART text (write \\\\ for one)";
            return false;
        }
        switch (raw[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case '#': out.push_back('#'); break;
        default:
            why = fmt::format("unknown escape '\\{}' in the UART text (\\n, \\r, \\t, \\\\, \\#)",
                              excerpt(raw.substr(i, 1)));
            return false;
        }
    }
    // An empty text is refused because a search for it would succeed at once, whatever the UART
    // had sent.
    if (out.empty()) {
        why = "uart needs a text";
        return false;
    }
    return true;
}

namespace {

// Turns the words of one script line into values, or throws ScriptError with the script name and
// line number in front. It holds `name_` by reference, so that string must outlive the parser.
class LineParser {
public:
    LineParser(const std::string& name, unsigned line) : name_(name), line_(line) {}

    // [[noreturn]] lets edge and on_off end in a call of fail with no return after it.
    [[noreturn]] void fail(const std::string& why) const
    {
        throw ScriptError(fmt::format("{}:{}: {}", excerpt(name_, 200), line_, why));
    }

    Picos time(std::string_view word, const char* what) const
    {
        const auto t = parse_time(word);
        if (!t)
            fail(fmt::format("{} '{}' is not a time (a number with ms, s, m or h)", what, excerpt(word)));
        return *t;
    }

    unsigned key(std::string_view word) const
    {
        if (word.empty())
            fail("a key (0-9, a-f) is missing");
        const int k = Keypad::key_from_name(word);
        if (k < 0)
            fail(fmt::format("'{}' is no key (0-9, a-f)", excerpt(word)));
        return unsigned(k);
    }

    unsigned button(std::string_view word) const
    {
        if (word.empty())
            fail("a button (left, right) is missing");
        const auto b = PushButtons::button_from_name(word);
        if (!b)
            fail(fmt::format("'{}' is no button (left, right)", excerpt(word)));
        return *b;
    }

    bool edge(std::string_view word) const
    {
        if (word == "down")
            return true;
        if (word == "up")
            return false;
        fail(word.empty() ? std::string("down or up is missing")
                          : fmt::format("expected down or up, not '{}'", excerpt(word)));
    }

    // Called by commands of a fixed shape once their words are taken, so that a leftover word is
    // an error and not ignored.
    void end(std::string_view rest) const
    {
        if (!rest.empty())
            fail(fmt::format("unexpected '{}' at the end of the line", excerpt(rest)));
    }

    // adc CH VOLTS
    void adc(std::string_view rest, ScriptAction& a) const
    {
        // The declarators are evaluated in order, so the input comes from the first word and the
        // voltage from the second.
        const std::string_view ch = next_word(rest), volts = next_word(rest);
        if (ch.size() != 1 || ch[0] < '0' || ch[0] > '7')
            fail(ch.empty() ? std::string("adc needs an input, 0 to 7")
                            : fmt::format("'{}' is no ADC input (0 to 7)", excerpt(ch)));
        if (volts.empty())
            fail("adc needs a voltage");
        double v = 0;
        const auto [stop, ec] = std::from_chars(volts.data(), volts.data() + volts.size(), v);
        // Written as a negated range so that `nan`, which from_chars accepts, is refused too. The
        // test of `stop` refuses trailing characters, as in `1.5V`.
        if (ec != std::errc() || stop != volts.data() + volts.size() || !(v >= 0 && v <= Adc::kReferenceVolts))
            fail(fmt::format("'{}' is no voltage from 0 to {}", excerpt(volts), Adc::kReferenceVolts));
        end(rest);
        a.kind = ScriptAction::Kind::Adc;
        a.target = unsigned(ch[0] - '0');
        a.volts = v;
    }

    std::string uart_text(std::string_view raw) const
    {
        std::string out, why;
        if (!decode_text(raw, out, why))
            fail(why);
        return out;
    }

private:
    const std::string& name_;
    unsigned line_;
};

} // namespace

namespace {

// The most copies one repeat line makes (a day of presses a second), and
// the most events a script may make with its repeats, which bounds the
// memory a script takes.
constexpr unsigned long kMaxRepeat = 100000;
// Tested after each line, so one line may overshoot it first: a repeated press can add 2 x 100000
// events before the script is refused.
constexpr size_t kMaxScriptEvents = 1000000;

bool on_off(const LineParser& p, std::string_view word)
{
    if (word == "on")
        return true;
    if (word == "off")
        return false;
    p.fail(word.empty() ? std::string("on or off is missing")
                        : fmt::format("expected on or off, not '{}'", excerpt(word)));
}

// The expectation after `expect`.
ScriptAction parse_expect(const LineParser& p, std::string_view rest)
{
    ScriptAction a;
    a.kind = ScriptAction::Kind::Expect;
    // `written` is kept for report names and messages. check cuts off the leading `expect ` (7
    // characters) or `expect uart ` (12), so a change of these prefixes must be made there as
    // well.
    a.written = "expect " + std::string(trim(rest));
    const std::string_view what = word_before_text(rest);
    if (what == "uart") {
        a.check = ScriptAction::Check::Uart;
        // Rebuilt with single blanks, whatever blanks the script used, so that the prefix is 12
        // characters long.
        a.written = "expect uart " + std::string(rest);
        a.text = p.uart_text(rest);
        return a;
    }
    rest = trim(rest);
    if (what == "led") {
        a.check = ScriptAction::Check::Led;
        const std::string_view which = next_word(rest);
        if (which == "left")
            a.target = Leds::Left;
        else if (which == "right")
            a.target = Leds::Right;
        else
            p.fail(which.empty() ? std::string("a LED (left, right) is missing")
                                 : fmt::format("'{}' is no LED (left, right)", excerpt(which)));
        // `down` doubles as the wanted state here: true for on.
        a.down = on_off(p, next_word(rest));
        p.end(rest);
    } else if (what == "segs") {
        a.check = ScriptAction::Check::Segs;
        const std::string_view v = next_word(rest);
        unsigned value = 0;
        // Takes `0x` and one or two digits: `0x5` and `0x1F` pass, `0x100` is too long. Other
        // forms get a ready-made parse error, so one message serves both cases.
        const bool hex = v.size() > 2 && v.size() <= 4 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
        const auto [ptr, ec] = hex ? std::from_chars(v.data() + 2, v.data() + v.size(), value, 16)
                                   : std::from_chars_result{v.data(), std::errc::invalid_argument};
        if (ec != std::errc() || ptr != v.data() + v.size())
            p.fail(v.empty() ? std::string("a byte (0x00 to 0xff) is missing")
                             : fmt::format("'{}' is no byte (0x00 to 0xff)", excerpt(v)));
        a.value = value;
        p.end(rest);
    } else if (what == "lcd") {
        a.check = ScriptAction::Check::Lcd;
        a.down = on_off(p, next_word(rest));
        p.end(rest);
    } else if (what == "screenshot") {
        a.check = ScriptAction::Check::Screenshot;
        a.text = std::string(rest);
        if (a.text.empty())
            p.fail("expect screenshot needs a PNG file");
        // The picture is read while parsing, so a missing or wrong-sized file is reported before
        // the script plays. The size test also lets check compare pixel by pixel with one index.
        GreyImage picture;
        try {
            picture = read_png(a.text);
        } catch (const std::runtime_error& e) {
            p.fail(fmt::format("cannot read the expected screenshot: {}", e.what()));
        }
        if (picture.width != kPanelWidth || picture.height != kPanelHeight)
            p.fail(fmt::format("{} is {} x {}, not the panel's {} x {}", excerpt(a.text, 200), picture.width,
                               picture.height, kPanelWidth, kPanelHeight));
        // Shared, so the copies that a repeat makes of this action point to one picture.
        a.picture = std::make_shared<const GreyImage>(std::move(picture));
    } else if (what.empty()) {
        p.fail("expect what? (uart, led, segs, lcd, screenshot)");
    } else {
        p.fail(fmt::format("cannot expect '{}' (uart, led, segs, lcd, screenshot)", excerpt(what)));
    }
    return a;
}

// One command at `at`: its events (a press gives two) appended to `out`.
void parse_command(const LineParser& p, Picos at, std::string_view rest, std::vector<ScriptEvent>& out,
                   bool repeated)
{
    const std::string_view command = next_word(rest);
    ScriptAction a;
    // The three zeros are filled in later: parse_script sets line and segment, and the repeat
    // branch sets the repetition.
    const auto add = [&](Picos t, const ScriptAction& action) { out.push_back({t, action, 0, 0, 0}); };
    if (command == "key" || command == "button") {
        const bool is_key = command == "key";
        a.kind = is_key ? ScriptAction::Kind::Key : ScriptAction::Kind::Button;
        const std::string_view which = next_word(rest);
        a.target = is_key ? p.key(which) : p.button(which);
        a.down = p.edge(next_word(rest));
        p.end(rest);
        add(at, a);
    } else if (command == "press") {
        const std::string_view what = next_word(rest);
        if (what == "key")
            a.kind = ScriptAction::Kind::Key;
        else if (what == "button")
            a.kind = ScriptAction::Kind::Button;
        else
            p.fail(what.empty() ? std::string("press what? (press key K DURATION, press button B DURATION)")
                                : fmt::format("cannot press '{}' (key, button)", excerpt(what)));
        const std::string_view which = next_word(rest);
        a.target = a.kind == ScriptAction::Kind::Key ? p.key(which) : p.button(which);
        const std::string_view duration = next_word(rest);
        if (duration.empty())
            p.fail("press needs a duration");
        const Picos d = p.time(duration, "duration");
        if (d == 0)
            p.fail("a press lasts more than 0s");
        // Tested by subtraction, as at + d could overflow before it is compared.
        if (d >= kNever - at)
            p.fail(fmt::format("duration {} is too long", excerpt(duration)));
        p.end(rest);
        a.down = true;
        // A press becomes two independent events. The release may fall after events of later
        // lines, which is why parse_script sorts at the end.
        add(at, a);
        a.down = false;
        add(at + d, a);
    } else if (command == "screenshot") {
        a.kind = ScriptAction::Kind::Screenshot;
        a.text = std::string(rest);
        if (a.text.empty())
            p.fail("screenshot needs a file name");
        // The path is checked now, though the file is written only when apply_action runs the
        // event.
        if (!can_write_file(a.text))
            p.fail(fmt::format("cannot write screenshot file '{}'", excerpt(a.text, 200)));
        add(at, a);
    } else if (command == "uart") {
        a.kind = ScriptAction::Kind::Uart;
        a.text = p.uart_text(rest);
        add(at, a);
    } else if (command == "adc") {
        p.adc(rest, a);
        add(at, a);
    } else if (command == "expect") {
        add(at, parse_expect(p, rest));
    } else if (command == "wait" || command == "repeat") {
        if (repeated)
            p.fail(fmt::format("repeat cannot repeat a {}", command));
        const bool wait = command == "wait";
        const std::string_view first = next_word(rest);
        if (wait) {
            a.kind = ScriptAction::Kind::Wait;
            if (first.empty())
                p.fail("wait needs a duration (wait DURATION uart TEXT)");
            a.within = p.time(first, "duration");
            if (a.within >= kNever - at)
                p.fail(fmt::format("duration {} is too long", excerpt(first)));
            const std::string_view what = word_before_text(rest);
            if (what != "uart")
                p.fail(what.empty() ? std::string("wait for what? (wait DURATION uart TEXT)")
                                    : fmt::format("cannot wait for '{}' (uart)", excerpt(what)));
            // `first` contains no blanks, so the first ` uart ` in this text is the separator.
            // wait_ended and finish search for it to quote the awaited text.
            a.written = fmt::format("wait {} uart {}", first, rest);
            a.check = ScriptAction::Check::Uart;
            a.text = p.uart_text(rest);
            add(at, a);
            return;
        }
        unsigned long n = 0;
        const auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
        if (first.empty() || ec != std::errc() || ptr != first.data() + first.size() || n == 0 || n > kMaxRepeat)
            p.fail(fmt::format("repeat needs a count from 1 to {}, not '{}'", kMaxRepeat, excerpt(first)));
        if (next_word(rest) != "every")
            p.fail("expected repeat N every DURATION COMMAND");
        const std::string_view every = next_word(rest);
        if (every.empty())
            p.fail("repeat needs a duration after every");
        const Picos d = p.time(every, "duration");
        // A spacing of 0 is accepted for a single copy only. The next test leaves it out, as it
        // divides by `d`.
        if (d == 0 && n > 1)
            p.fail("repeats are more than 0s apart");
        // Dividing avoids an overflow of (n - 1) * d; a repeat that passes has its last copy start
        // before kNever.
        if (d != 0 && Picos(n - 1) >= (kNever - at) / d)
            p.fail(fmt::format("repeat {} every {} goes too far", n, excerpt(every)));
        std::vector<ScriptEvent> once;
        // The command is parsed once at time 0, so its events are offsets: a press of 200ms gives
        // 0 and 200ms, and copy i adds at + i * d to both. Passing true refuses a wait or another
        // repeat inside, which also limits the recursion to one level.
        parse_command(p, 0, rest, once, true);
        for (unsigned long i = 0; i < n; ++i)
            for (ScriptEvent e : once) {
                e.at += at + Picos(i) * d;
                if (e.at < at)
                    p.fail("the repeated command goes too far");
                // Repetitions count from 1, as 0 marks an event outside a repeat.
                e.repetition = unsigned(i + 1);
                out.push_back(std::move(e));
            }
    } else if (command.empty()) {
        p.fail("a command is missing after the time");
    } else {
        p.fail(fmt::format("unknown command '{}' (key, button, press, screenshot, uart, adc, wait, expect, repeat)",
                           excerpt(command)));
    }
}

} // namespace

// Walks the text line by line; times may stay equal but not go back. `1s` followed by `+500ms`
// means 1.5 s, counted from the start of the previous line and not from the end of its press.
// Blank and comment lines still count in the line number, so messages match the file.
Script parse_script(std::string_view text, const std::string& name)
{
    Script script;
    script.name = name;
    Picos previous = 0;
    unsigned number = 0;
    unsigned segment = 0;
    for (size_t pos = 0; pos <= text.size();) {
        // The last line needs no newline: `nl` becomes the text's size, and `pos` then moves past
        // the end and stops the loop.
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        const std::string_view raw = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++number;
        std::string_view rest = trim(strip_comment(raw));
        if (rest.empty())
            continue;
        const LineParser p(name, number);
        std::string_view time_word = next_word(rest);
        Picos at;
        // `rest` was not empty after trimming, so the word has at least one character and front()
        // is valid.
        if (time_word.front() == '+') {
            time_word.remove_prefix(1);
            const Picos d = p.time(time_word, "time");
            if (d >= kNever - previous)
                p.fail(fmt::format("time +{} is too far in the future", excerpt(time_word)));
            at = previous + d;
        } else {
            at = p.time(time_word, "time");
            if (at < previous)
                p.fail(fmt::format("time {} is before the previous line's time {}", excerpt(time_word),
                                   format_time(previous)));
        }
        previous = at;
        const size_t first = script.events.size();
        parse_command(p, at, rest, script.events, false);
        bool wait = false;
        for (size_t i = first; i < script.events.size(); ++i) {
            script.events[i].line = number;
            script.events[i].segment = segment;
            wait = wait || script.events[i].action.kind == ScriptAction::Kind::Wait;
        }
        // The wait itself carries the current segment number, and the lines after it get the next
        // one. The player holds those back until the wait has passed.
        if (wait)
            ++segment;
        if (script.events.size() > kMaxScriptEvents)
            p.fail(fmt::format("the script makes more than {} events", kMaxScriptEvents));
    }
    // Needed because of releases: `1s press key 1 500ms` followed by a line at `+100ms` puts the
    // release, at 1.5 s, after the later line's event. The stable sort keeps script order among
    // equal times.
    std::stable_sort(script.events.begin(), script.events.end(),
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.at < b.at; });
    return script;
}

// The path serves as the script's name, so parse errors begin with path and line. FileTooLarge is
// caught only to word it for scripts; other errors of read_file pass through. The shift by 20
// turns bytes into MiB.
Script load_script(const std::string& path)
{
    std::string text;
    try {
        text = read_file(path, kMaxScriptFile);
    } catch (const FileTooLarge&) {
        throw FileError(fmt::format("{}: larger than {} MiB, too large for a script", path, kMaxScriptFile >> 20));
    }
    return parse_script(text, path);
}

// Tries whole seconds, then whole milliseconds: 2 s gives `2s`, 1.5 s gives `1500ms`. Finer times
// go through a double and come out as fractional milliseconds.
std::string format_time(Picos t)
{
    if (t % kPicosPerSecond == 0)
        return fmt::format("{}s", t / kPicosPerSecond);
    if (t % kPicosPerMs == 0)
        return fmt::format("{}ms", t / kPicosPerMs);
    return fmt::format("{}ms", double(t) / double(kPicosPerMs));
}

// Rounds down to a whole microsecond and prints exactly three decimals: 1234567 us gives
// `1234.567ms`, 5 us gives `0.005ms`.
std::string format_time_us(Picos t)
{
    const Picos us = t / kPicosPerUs;
    return fmt::format("{}.{:03}ms", us / 1000, us % 1000);
}

// Gives an action in script form, without its time. The UART escapes are the five that decode_text
// knows; unescaped, a newline would split the line and a # would start a comment. Expectations and
// waits return the wording kept when they were parsed.
std::string format_action(const ScriptAction& a)
{
    switch (a.kind) {
    case ScriptAction::Kind::Key:
        return fmt::format("key {} {}", Keypad::key_name(a.target), a.down ? "down" : "up");
    case ScriptAction::Kind::Button:
        return fmt::format("button {} {}", PushButtons::button_name(PushButtons::Button(a.target)),
                           a.down ? "down" : "up");
    case ScriptAction::Kind::Screenshot:
        return "screenshot " + a.text;
    case ScriptAction::Kind::Uart: {
        std::string line = "uart ";
        for (const char c : a.text) {
            switch (c) {
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            case '\t': line += "\\t"; break;
            case '\\': line += "\\\\"; break;
            case '#': line += "\\#"; break;
            default: line.push_back(c); break;
            }
        }
        return line;
    }
    case ScriptAction::Kind::Adc: return fmt::format("adc {} {}", a.target, a.volts);
    case ScriptAction::Kind::Expect:
    case ScriptAction::Kind::Wait: return a.written;
    }
    return {};
}

// Closes a file that is still open. An error at this point is lost, so call close to learn whether
// the script was written.
ScriptWriter::~ScriptWriter()
{
    if (file_)
        std::fclose(file_);
}

bool ScriptWriter::open(const std::string& path)
{
    file_ = std::fopen(path.c_str(), "w");
    failed_ = false;
    return file_ != nullptr;
}

// Flushes after each line, so a line does not linger in the stdio buffer and an error shows at the
// line that caused it. After the first failure later lines are dropped and its errno is kept for
// close.
void ScriptWriter::put(const std::string& line)
{
    if (!file_ || failed_)
        return;
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF || std::fflush(file_) != 0) {
        failed_ = true;
        error_ = errno;
    }
}

// Puts `# ` before each line, so that a text with newlines stays a comment throughout. An empty
// text still gives one `# ` line.
void ScriptWriter::comment(std::string_view text)
{
    for (size_t pos = 0; pos <= text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        put("# " + std::string(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
}

// The time is cut to whole microseconds, so two events less than that apart may get the same time
// in the file.
void ScriptWriter::event(Picos at, const ScriptAction& action)
{
    put(format_time_us(at) + " " + format_action(action));
}

// Returns false if a write or the closing failed, with errno set back to the first failure so that
// the caller can describe it. A further call repeats the result without touching the file.
bool ScriptWriter::close()
{
    if (!file_)
        return !failed_;
    if (std::fclose(file_) != 0 && !failed_) {
        failed_ = true;
        error_ = errno;
    }
    file_ = nullptr;
    if (failed_)
        errno = error_;
    return !failed_;
}

// Both timers call back through `this`, so the player must stay at its address while they exist.
// timer_ serves the queue; wait_timer_ fires only when a wait has run out of time.
ScriptPlayer::ScriptPlayer(Board& board)
    : board_(board), timer_(board.clock(), "script", event_priority::kScript, [this] { fire(); }),
      wait_timer_(board.clock(), "script wait", event_priority::kScript, [this] { wait_ended(false); })
{
}

// Queues one action at board time `t`. What lies after `end_` or arrives after a failure is
// dropped without notice. rearm is needed because the new entry may be due before the one the
// timer is set for. next_order_ gives entries of equal time distinct numbers.
void ScriptPlayer::at(Picos t, ScriptAction action)
{
    if (t > end_ || failed_)
        return;
    queue_.push_back(Entry{t, next_order_++, std::move(action)});
    std::push_heap(queue_.begin(), queue_.end(), later);
    rearm();
}

// Registers a whole script but queues only its first segment. Expectations of later segments are
// entered now as well, so those the run does not reach stay Pending and are reported as skipped.
void ScriptPlayer::play(const Script& script, Picos origin)
{
    Run run;
    run.name = script.name.empty() ? std::string("script") : script.name;
    run.origin = origin;
    for (const ScriptEvent& e : script.events) {
        // Stays 0 for other actions, whose index is not read.
        size_t expectation = 0;
        const ScriptAction::Kind kind = e.action.kind;
        if (kind == ScriptAction::Kind::Expect || kind == ScriptAction::Kind::Wait) {
            expectation = expectations_.size();
            Expectation x;
            x.group = run.name;
            x.name = e.repetition ? fmt::format("{}: {} (repetition {})", e.line, e.action.written, e.repetition)
                                  : fmt::format("{}: {}", e.line, e.action.written);
            expectations_.push_back(std::move(x));
            // Only UART checks need the sent bytes kept, so a script without them does not switch
            // on the log.
            if (e.action.check == ScriptAction::Check::Uart) {
                watch_uart_ = true;
                keep_log_ = true;
            }
        }
        if (run.segments.size() <= e.segment)
            run.segments.resize(e.segment + 1);
        run.segments[e.segment].push_back({e, expectation});
    }
    runs_.push_back(std::move(run));
    schedule_segment(int(runs_.size() - 1), 0);
}

// Queues one segment of a run, its times moved by the origin and by `shift`, the time lost in
// earlier waits. With origin 0 and a shift of 1.5 s, a line written for 3 s plays at 4.5 s. Asking
// for a segment past the last does nothing, which is how a script that ends in a wait comes to its
// end.
void ScriptPlayer::schedule_segment(int run, size_t segment)
{
    Run& r = runs_[size_t(run)];
    if (segment >= r.segments.size())
        return;
    for (const auto& [e, expectation] : r.segments[segment]) {
        const Picos t = r.origin + e.at + r.shift;
        if (t > end_ || failed_)
            continue;
        queue_.push_back(Entry{t, next_order_++, e.action, run, expectation, e.line, segment});
        std::push_heap(queue_.begin(), queue_.end(), later);
    }
    rearm();
}

void ScriptPlayer::play(std::string_view text, Picos origin) { play(parse_script(text, "script"), origin); }

// Sets a watch for `text` on the UART; `shown` is the form used in messages. The watch stores the
// index that its expectation gets on the next line, so the two pushes must keep this order.
void ScriptPlayer::expect_text(const std::string& text, const std::string& shown)
{
    watches_.push_back({text, shown, expectations_.size(), false, false});
    expectations_.push_back({"--expect-text " + shown, "options", Expectation::State::Pending, {}, 0});
    longest_watch_ = std::max(longest_watch_, text.size());
    watch_uart_ = true;
}

// Works like expect_text with the sense turned round: uart_sent fails it on a match, and finish
// passes it if none came.
void ScriptPlayer::fail_text(const std::string& text, const std::string& shown)
{
    watches_.push_back({text, shown, expectations_.size(), true, false});
    expectations_.push_back({"--fail-text " + shown, "options", Expectation::State::Pending, {}, 0});
    longest_watch_ = std::max(longest_watch_, text.size());
    watch_uart_ = true;
}

void ScriptPlayer::pass(size_t expectation)
{
    Expectation& x = expectations_[expectation];
    // The first outcome stands: a later pass neither hides a failure nor moves the time of an
    // earlier pass.
    if (x.state != Expectation::State::Pending)
        return;
    x.state = Expectation::State::Passed;
    x.at = board_.clock().now();
}

// Marks the expectation and, on the first failure, ends the play. The queue, both timers and the
// open wait are dropped, so nothing more of the script acts on the board. on_failure is called
// last, when the player's state is settled.
void ScriptPlayer::fail(size_t expectation, const std::string& message)
{
    Expectation& x = expectations_[expectation];
    x.state = Expectation::State::Failed;
    x.at = board_.clock().now();
    x.message = fmt::format("{} (at {:.3f} ms)", message, board_.clock().now_ms());
    if (failed_)
        return;
    failed_ = true;
    failure_ = x.message;
    // fire may be further up the call stack. It works on an entry already taken out of the queue,
    // so clearing does not pull that entry away from it.
    queue_.clear();
    timer_.cancel();
    wait_timer_.cancel();
    waiting_.reset();
    board_.stop_run();
    if (on_failure)
        on_failure(failure_);
}

// "FILE:LINE" of the line an entry comes from.
std::string ScriptPlayer::where(const Entry& e) const
{
    return fmt::format("{}:{}", excerpt(e.run >= 0 ? runs_[size_t(e.run)].name : std::string("script"), 200),
                       e.line);
}

namespace {

std::string quoted_text(std::string_view text) { return fmt::format("\"{}\"", excerpt(text, 200)); }

} // namespace

// Judges an expectation at the moment it is due. `why` stays empty when it holds and otherwise
// says what was found instead; pass or fail follows from that alone.
void ScriptPlayer::check(const Entry& e)
{
    const ScriptAction& a = e.action;
    std::string why;
    switch (a.check) {
    case ScriptAction::Check::Uart:
        // Searches the bytes logged from the start or since the last passed wait. The match is not
        // removed, so two expectations may be met by the same text.
        if (log_.find(a.text) == std::string::npos)
            why = fmt::format("not sent since {}", log_since_);
        break;
    case ScriptAction::Check::Led: {
        const bool lit = a.target == Leds::Left ? board_.led_left() : board_.led_right();
        if (lit != a.down)
            why = fmt::format("it is {}", lit ? "on" : "off");
        break;
    }
    case ScriptAction::Check::Segs:
        if (board_.segs().value() != a.value)
            why = fmt::format("the display shows 0x{:02x}", unsigned(board_.segs().value()));
        break;
    case ScriptAction::Check::Lcd:
        if (board_.lcd_on() != a.down)
            why = fmt::format("it is {}", board_.lcd_on() ? "on" : "off");
        break;
    case ScriptAction::Check::Screenshot: {
        const PanelImage panel = board_.panel();
        const GreyImage& want = *a.picture;
        size_t differ = 0, first = 0;
        // `differ++ == 0` is true only at the first difference, whose index is kept for the
        // message. On a 320 wide panel index 645 becomes x 5, y 2.
        for (size_t i = 0; i < panel.size() && i < want.grey.size(); ++i)
            if (grey_of_density(panel[i]) != want.grey[i] && differ++ == 0)
                first = i;
        if (differ)
            why = fmt::format("{} pixels differ, the first at x {} y {} (grey {} on the panel, {} in the file)",
                              differ, first % kPanelWidth, first / kPanelWidth, grey_of_density(panel[first]),
                              want.grey[first]);
        break;
    }
    }
    if (why.empty())
        pass(e.expectation);
    else
        fail(e.expectation,
             a.check == ScriptAction::Check::Uart
                 ? fmt::format("{}: expected uart {}, {}", where(e), quoted_text(a.written.substr(12)), why)
                 : fmt::format("{}: expected {}, {}", where(e), a.written.substr(7), why));
}

// Text sent before the wait was due counts too. With `boot ok ready` in the log, a wait for `ok`
// passes at once and leaves ` ready`, so the next wait cannot match the same bytes again.
void ScriptPlayer::start_wait(const Entry& e)
{
    waiting_ = e;
    const size_t found = log_.find(e.action.text);
    if (found != std::string::npos) {
        log_.erase(0, found + e.action.text.size());
        wait_ended(true);
        return;
    }
    wait_timer_.arm(board_.clock().now() + e.action.within);
}

// The text of the wait holding the script has come (`came`: the log is cut
// after it), or its time is up.
void ScriptPlayer::wait_ended(bool came)
{
    if (!waiting_)
        return;
    // Copied before the reset, as the entry is still needed for the message and for the next
    // segment.
    const Entry e = *waiting_;
    waiting_.reset();
    wait_timer_.cancel();
    if (!came) {
        fail(e.expectation, fmt::format("{}: expected uart {} within {}, not sent", where(e),
                                        quoted_text(e.action.written.substr(e.action.written.find(" uart ") + 6)),
                                        format_time(e.action.within)));
        return;
    }
    pass(e.expectation);
    log_since_ = fmt::format("the wait of line {}", e.line);
    Run& r = runs_[size_t(e.run)];
    // e.at already contains the earlier shift, so only the new delay is added. A wait due at 2 s
    // and met at 3.5 s adds 1.5 s, which keeps the spacing of the lines after it.
    r.shift += board_.clock().now() - e.at;
    schedule_segment(e.run, e.segment + 1);
}

// Takes one sent byte, first for the open wait and then for the text watches, which work on
// separate buffers. Cutting the log after a wait therefore takes nothing from a watched text.
void ScriptPlayer::uart_sent(char ch)
{
    if (failed_)
        return;
    if (keep_log_) {
        log_.push_back(ch);
        if (waiting_) {
            const std::string& text = waiting_->action.text;
            // Comparing the end of the log is enough, as start_wait has already searched what came
            // before. A text begun before the wait and completed now still matches. `text` refers
            // into `waiting_`, which wait_ended resets, so it must not be used after that call.
            if (log_.size() >= text.size() && log_.compare(log_.size() - text.size(), text.size(), text) == 0) {
                log_.clear();
                wait_ended(true);
            }
        }
    }
    if (watches_.empty())
        return;
    tail_.push_back(ch);
    // Cuts the tail only when it is well over the longest text, not at each byte: with a longest
    // text of 10 it grows to 85 bytes and is then cut to 10. The bytes kept are enough for a match
    // that is still under way.
    if (tail_.size() > 2 * longest_watch_ + 64)
        tail_.erase(0, tail_.size() - longest_watch_);
    for (TextWatch& w : watches_) {
        if (w.seen || tail_.size() < w.text.size() ||
            tail_.compare(tail_.size() - w.text.size(), w.text.size(), w.text) != 0)
            continue;
        w.seen = true;
        if (w.fail_when_seen) {
            fail(w.expectation, fmt::format("--fail-text {}: expected never on UART0, sent", quoted_text(w.shown)));
            return;
        }
        pass(w.expectation);
    }
}

// Call this when the run is over. An open wait fails at once. Otherwise the watches are judged in
// the order they were added, and the first missing text ends that, so undecided ones after it stay
// Pending.
void ScriptPlayer::finish()
{
    if (failed_)
        return;
    if (waiting_) {
        const Entry e = *waiting_;
        fail(e.expectation, fmt::format("{}: expected uart {} within {}, the run ended first", where(e),
                                        quoted_text(e.action.written.substr(e.action.written.find(" uart ") + 6)),
                                        format_time(e.action.within)));
        return;
    }
    for (const TextWatch& w : watches_) {
        // Had this text been seen, the player would have failed then and finish would have
        // returned at its top.
        if (w.fail_when_seen)
            pass(w.expectation);
        else if (!w.seen) {
            fail(w.expectation, fmt::format("--expect-text {}: expected on UART0, not sent", quoted_text(w.shown)));
            return;
        }
    }
}

// key, button and screenshot each build one action and hand it to at, so they share its limits on
// time and failure.
void ScriptPlayer::key(Picos t, unsigned key, bool down)
{
    ScriptAction a;
    a.kind = ScriptAction::Kind::Key;
    a.target = key;
    a.down = down;
    at(t, a);
}

void ScriptPlayer::button(Picos t, unsigned button, bool down)
{
    ScriptAction a;
    a.kind = ScriptAction::Kind::Button;
    a.target = button;
    a.down = down;
    at(t, a);
}

void ScriptPlayer::screenshot(Picos t, const std::string& file)
{
    ScriptAction a;
    a.kind = ScriptAction::Kind::Screenshot;
    a.text = file;
    at(t, a);
}

// Sets the timer for the front entry of the heap. Call it after the queue has changed; otherwise
// the timer may stand for an entry that is gone or miss an earlier one.
void ScriptPlayer::rearm()
{
    if (queue_.empty())
        timer_.cancel();
    else
        timer_.arm(queue_.front().at);
}

// Carries out an action that works on the board. Expectations and waits need the player's log and
// state, so fire handles them itself and they do nothing here.
void apply_action(Board& board, const ScriptAction& a)
{
    switch (a.kind) {
    case ScriptAction::Kind::Key: board.keypad().set_key(a.target, a.down); break;
    case ScriptAction::Kind::Button: board.buttons().set(PushButtons::Button(a.target), a.down); break;
    case ScriptAction::Kind::Screenshot: write_png(a.text, board.panel()); break;
    case ScriptAction::Kind::Uart: board.uart().receive(a.text); break;
    case ScriptAction::Kind::Adc: board.chip().adc().set_voltage(a.target, a.volts); break;
    case ScriptAction::Kind::Expect:
    case ScriptAction::Kind::Wait: break;
    }
}

// Runs every action that is due, in order; a screenshot that cannot be
// written throws FileError out of the board's run.
void ScriptPlayer::fire()
{
    const Picos now = board_.clock().now();
    // The front is read afresh in each round, because a wait that passes at once may queue entries
    // of the next segment that are due now.
    while (!queue_.empty() && queue_.front().at <= now) {
        std::pop_heap(queue_.begin(), queue_.end(), later);
        const Entry e = std::move(queue_.back());
        queue_.pop_back();
        // Set before the action runs, so that the timer already stands for the rest of the queue
        // if write_png throws.
        rearm();
        if (e.action.kind == ScriptAction::Kind::Expect)
            check(e);
        else if (e.action.kind == ScriptAction::Kind::Wait)
            start_wait(e);
        else
            apply_action(board_, e.action);
        if (failed_)
            return;
    }
    rearm();
}

} // namespace velora

namespace velora {

namespace {

// Text for an XML attribute: the five markup characters escaped, control
// characters (which XML 1.0 cannot carry) as spaces.
std::string xml_text(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and turn into a space.
        default: out.push_back(uint8_t(c) < 0x20 ? ' ' : c); break;
        }
    }
    return out;
}

} // namespace

// Builds a JUnit XML report with one testsuite per group and one testcase per expectation. Pending
// ones count as skipped. Only the outer element carries the wall time; the test cases show 0.
std::string junit_report(const std::vector<Expectation>& expectations, double wall_seconds)
{
    using State = Expectation::State;
    // Groups keep the order of their first expectation. The expectations of a group need not stand
    // together, so each group goes through the whole list again below.
    std::vector<std::string> groups;
    for (const Expectation& x : expectations)
        if (std::find(groups.begin(), groups.end(), x.group) == groups.end())
            groups.push_back(x.group);
    size_t failures = 0, skipped = 0;
    for (const Expectation& x : expectations) {
        // A comparison adds 1 when true. With 5 expectations, 1 failed and 2 pending, the report
        // shows 5, 1 and 2, and the other 2 passed.
        failures += x.state == State::Failed;
        skipped += x.state == State::Pending;
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<testsuites name=\"velora-board\" tests=\"{}\" failures=\"{}\" skipped=\"{}\" time=\"{:.3f}\">\n",
                       expectations.size(), failures, skipped, wall_seconds);
    for (const std::string& g : groups) {
        size_t tests = 0, f = 0, s = 0;
        for (const Expectation& x : expectations)
            if (x.group == g) {
                ++tests;
                f += x.state == State::Failed;
                s += x.state == State::Pending;
            }
        out += fmt::format("  <testsuite name=\"{}\" tests=\"{}\" failures=\"{}\" errors=\"0\" skipped=\"{}\">\n",
                           xml_text(g), tests, f, s);
        for (const Expectation& x : expectations) {
            if (x.group != g)
                continue;
            out += fmt::format("    <testcase classname=\"{}\" name=\"{}\" time=\"0\"", xml_text(g),
                               xml_text(x.name));
            if (x.state == State::Passed) {
                out += "/>\n";
                continue;
            }
            out += ">\n";
            if (x.state == State::Failed)
                out += fmt::format("      <failure message=\"{}\" type=\"expectation\">{}</failure>\n",
                                   xml_text(x.message), xml_text(x.message));
            else
                out += "      <skipped message=\"not reached in the run\"/>\n";
            out += "    </testcase>\n";
        }
        out += "  </testsuite>\n";
    }
    out += "</testsuites>\n";
    return out;
}

} // namespace velora

#include "host/script.h"

#include "s3cev40/board.h"
#include "host/excerpt.h"
#include "host/png_image.h"
#include "host/time_arg.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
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
    rest = trim(rest.substr(end));
    return word;
}

class LineParser {
public:
    LineParser(const std::string& name, unsigned line) : name_(name), line_(line) {}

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

    void end(std::string_view rest) const
    {
        if (!rest.empty())
            fail(fmt::format("unexpected '{}' at the end of the line", excerpt(rest)));
    }

    // adc CH VOLTS
    void adc(std::string_view rest, ScriptAction& a) const
    {
        const std::string_view ch = next_word(rest), volts = next_word(rest);
        if (ch.size() != 1 || ch[0] < '0' || ch[0] > '7')
            fail(ch.empty() ? std::string("adc needs an input, 0 to 7")
                            : fmt::format("'{}' is no ADC input (0 to 7)", excerpt(ch)));
        if (volts.empty())
            fail("adc needs a voltage");
        double v = 0;
        const auto [stop, ec] = std::from_chars(volts.data(), volts.data() + volts.size(), v);
        if (ec != std::errc() || stop != volts.data() + volts.size() || !(v >= 0 && v <= Adc::kReferenceVolts))
            fail(fmt::format("'{}' is no voltage from 0 to {}", excerpt(volts), Adc::kReferenceVolts));
        end(rest);
        a.kind = ScriptAction::Kind::Adc;
        a.target = unsigned(ch[0] - '0');
        a.volts = v;
    }

    std::string uart_text(std::string_view raw) const
    {
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                out.push_back(raw[i]);
                continue;
            }
            if (++i == raw.size())
                fail("a backslash ends the UART text (write \\\\ for one)");
            switch (raw[i]) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            case '#': out.push_back('#'); break;
            default:
                fail(fmt::format("unknown escape '\\{}' in the UART text (\\n, \\r, \\t, \\\\, \\#)",
                                 excerpt(raw.substr(i, 1))));
            }
        }
        if (out.empty())
            fail("uart needs a text");
        return out;
    }

private:
    const std::string& name_;
    unsigned line_;
};

} // namespace

Script parse_script(std::string_view text, const std::string& name)
{
    Script script;
    Picos previous = 0;
    unsigned number = 0;
    for (size_t pos = 0; pos <= text.size();) {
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
        const std::string_view command = next_word(rest);
        ScriptAction a;
        if (command == "key" || command == "button") {
            const bool is_key = command == "key";
            a.kind = is_key ? ScriptAction::Kind::Key : ScriptAction::Kind::Button;
            const std::string_view which = next_word(rest);
            a.target = is_key ? p.key(which) : p.button(which);
            a.down = p.edge(next_word(rest));
            p.end(rest);
            script.events.push_back({at, a, number});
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
            if (d >= kNever - at)
                p.fail(fmt::format("duration {} is too long", excerpt(duration)));
            p.end(rest);
            a.down = true;
            script.events.push_back({at, a, number});
            a.down = false;
            script.events.push_back({at + d, a, number});
        } else if (command == "screenshot") {
            a.kind = ScriptAction::Kind::Screenshot;
            a.text = std::string(rest);
            if (a.text.empty())
                p.fail("screenshot needs a file name");
            if (!can_write_file(a.text))
                p.fail(fmt::format("cannot write screenshot file '{}'", excerpt(a.text, 200)));
            script.events.push_back({at, a, number});
        } else if (command == "uart") {
            a.kind = ScriptAction::Kind::Uart;
            a.text = p.uart_text(rest);
            script.events.push_back({at, a, number});
        } else if (command == "adc") {
            p.adc(rest, a);
            script.events.push_back({at, a, number});
        } else if (command.empty()) {
            p.fail("a command is missing after the time");
        } else {
            p.fail(fmt::format("unknown command '{}' (key, button, press, screenshot, uart, adc)",
                               excerpt(command)));
        }
    }
    std::stable_sort(script.events.begin(), script.events.end(),
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.at < b.at; });
    return script;
}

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

std::string format_time(Picos t)
{
    if (t % kPicosPerSecond == 0)
        return fmt::format("{}s", t / kPicosPerSecond);
    if (t % kPicosPerMs == 0)
        return fmt::format("{}ms", t / kPicosPerMs);
    return fmt::format("{}ms", double(t) / double(kPicosPerMs));
}

std::string format_time_us(Picos t)
{
    const Picos us = t / kPicosPerUs;
    return fmt::format("{}.{:03}ms", us / 1000, us % 1000);
}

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
    }
    return {};
}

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

void ScriptWriter::put(const std::string& line)
{
    if (!file_ || failed_)
        return;
    if (std::fputs(line.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF || std::fflush(file_) != 0) {
        failed_ = true;
        error_ = errno;
    }
}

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

void ScriptWriter::event(Picos at, const ScriptAction& action)
{
    put(format_time_us(at) + " " + format_action(action));
}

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

ScriptPlayer::ScriptPlayer(Board& board) : board_(board), timer_(board.clock(), "script", event_priority::kScript, [this] { fire(); }) {}

void ScriptPlayer::at(Picos t, ScriptAction action)
{
    if (t > end_)
        return;
    queue_.push_back(Entry{t, next_order_++, std::move(action)});
    std::push_heap(queue_.begin(), queue_.end(), later);
    rearm();
}

void ScriptPlayer::play(const Script& script, Picos origin)
{
    for (const ScriptEvent& e : script.events)
        at(origin + e.at, e.action);
}

void ScriptPlayer::play(std::string_view text, Picos origin) { play(parse_script(text, "script"), origin); }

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

void ScriptPlayer::rearm()
{
    if (queue_.empty())
        timer_.cancel();
    else
        timer_.arm(queue_.front().at);
}

void apply_action(Board& board, const ScriptAction& a)
{
    switch (a.kind) {
    case ScriptAction::Kind::Key: board.keypad().set_key(a.target, a.down); break;
    case ScriptAction::Kind::Button: board.buttons().set(PushButtons::Button(a.target), a.down); break;
    case ScriptAction::Kind::Screenshot: write_png(a.text, board.panel()); break;
    case ScriptAction::Kind::Uart: board.uart().receive(a.text); break;
    case ScriptAction::Kind::Adc: board.chip().adc().set_voltage(a.target, a.volts); break;
    }
}

// Runs every action that is due, in order; a screenshot that cannot be
// written throws FileError out of the board's run.
void ScriptPlayer::fire()
{
    const Picos now = board_.clock().now();
    while (!queue_.empty() && queue_.front().at <= now) {
        std::pop_heap(queue_.begin(), queue_.end(), later);
        const Entry e = std::move(queue_.back());
        queue_.pop_back();
        rearm();
        apply_action(board_, e.action);
    }
    rearm();
}

} // namespace velora

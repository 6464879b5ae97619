// Timed input: the script format, the player, and the command line's
// --script, --screenshot, --bounce, --events and --status.
#include "command_line.h"
#include "fixture.h"
#include "host/png_image.h"
#include "host/script.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace velora::test {
namespace {

using Kind = ScriptAction::Kind;

// --- The format ---

std::string describe(const ScriptEvent& e)
{
    // Puts an event into one string, time in microseconds, script line and action, so that a
    // mismatch in a test prints something readable.
    std::ostringstream s;
    // The division drops what is below a microsecond, so two events closer together than that look
    // alike here.
    s << e.at / kPicosPerUs << "us:" << e.line << ":";
    switch (e.action.kind) {
    case Kind::Key: s << "key " << Keypad::key_name(e.action.target) << (e.action.down ? " down" : " up"); break;
    case Kind::Button:
        // The action holds its target as a plain number whatever its kind, and a button has to be
        // cast back before its name can be looked up.
        s << "button " << PushButtons::button_name(PushButtons::Button(e.action.target))
          << (e.action.down ? " down" : " up");
        break;
    case Kind::Screenshot: s << "screenshot " << e.action.text; break;
    case Kind::Uart: s << "uart " << e.action.text; break;
    }
    return s.str();
}

std::vector<std::string> parsed(const std::string& text)
{
    // The name t.txt is just what error messages would show; no such file is needed. A bad line
    // throws ScriptError, which fails the calling test.
    std::vector<std::string> out;
    for (const ScriptEvent& e : parse_script(text, "t.txt").events)
        out.push_back(describe(e));
    return out;
}

TEST(ScriptFormat, ReadsEventsInTimeOrder)
{
    // The text mixes tabs, leading blanks, a CR before the newline and a last line without a
    // newline. The screenshot goes to the temporary directory because the parser refuses a file it
    // cannot write.
    const std::string text =
        "# a whole-line comment\n"
        "\n"
        "1s key 5 down   # a trailing comment\n"
        "+200ms key 5 up\n"
        "1.5s press button left 300ms\n"
        "  +100ms   key B   down\r\n"
        "\t2s press key 0 3.5s\n"
        "2s button right down\n"
        "+0.5s uart hello\\n\\\\ \\# not a comment \\t!  # but this is\n"
        "3s screenshot " + testing::TempDir() + "/shot.png\n"
        "3s button right up";
    const std::vector<std::string> expected = {
        "1000000us:3:key 5 down",
        "1200000us:4:key 5 up",
        "1500000us:5:button left down",
        "1600000us:6:key b down",
        "1800000us:5:button left up",
        "2000000us:7:key 0 down",
        "2000000us:8:button right down",
        "2500000us:9:uart hello\n\\ # not a comment \t!",
        "3000000us:10:screenshot " + testing::TempDir() + "/shot.png",
        "3000000us:11:button right up",
        "5500000us:7:key 0 up",
    };
    EXPECT_EQ(parsed(text), expected);
    // A script without events is valid and gives an empty list, not an error.
    EXPECT_TRUE(parsed("").empty());
    EXPECT_TRUE(parsed("# nothing\n\n   \n").empty());
}

TEST(ScriptFormat, BadLinesNameTheirLineAndWhy)
{
    // The number is the line the message must name, counting from 1 with comments included. A time
    // may not be earlier than the one before it, and a plus sign followed by a blank leaves an
    // empty time, hence the '' in that message.
    const struct { std::string text; unsigned line; const char* why; } cases[] = {
        {"1s jump\n", 1, "unknown command 'jump'"},
        {"# ok\nsoon key 5 down\n", 2, "'soon' is not a time"},
        {"5 key 5 down\n", 1, "'5' is not a time"},
        {"1s key g down\n", 1, "'g' is no key"},
        {"1s key 10 down\n", 1, "'10' is no key"},
        {"1s key 5\n", 1, "down or up is missing"},
        {"1s key 5 pressed\n", 1, "expected down or up, not 'pressed'"},
        {"1s key 5 down now\n", 1, "unexpected 'now'"},
        {"1s button middle down\n", 1, "'middle' is no button"},
        {"1s press key 5\n", 1, "press needs a duration"},
        {"1s press key 5 long\n", 1, "duration 'long' is not a time"},
        {"1s press key 5 0s\n", 1, "more than 0s"},
        {"1s press lever 5 1s\n", 1, "cannot press 'lever'"},
        {"2s key 1 down\n1s key 1 up\n", 2, "time 1s is before the previous line's time 2s"},
        {"1s\n", 1, "a command is missing"},
        {"1s screenshot\n", 1, "screenshot needs a file name"},
        {"1s screenshot /nonexistent-dir/x.png\n", 1, "cannot write screenshot file '/nonexistent-dir/x.png'"},
        {"1s uart\n", 1, "uart needs a text"},
        {"1s uart bad \\q escape\n", 1, "unknown escape '\\q'"},
        {"1s uart ends in \\\n", 1, "a backslash ends the UART text"},
        {"+ key 1 down\n", 1, "'' is not a time"},
        {"1s adc\n", 1, "adc needs an input"},
        {"1s adc 8 1.0\n", 1, "'8' is no ADC input"},
        {"1s adc 1\n", 1, "adc needs a voltage"},
        {"1s adc 1 high\n", 1, "'high' is no voltage from 0 to 2.5"},
        {"1s adc 1 3.3\n", 1, "'3.3' is no voltage"},
        {"1s adc 1 -0.5\n", 1, "'-0.5' is no voltage"},
        {"1s adc 1 1.0 V\n", 1, "unexpected 'V'"},
    };
    for (const auto& c : cases) {
        try {
            parse_script(c.text, "input.txt");
            // Reached only when the parser did not throw. ADD_FAILURE notes the text and lets the
            // loop go on with the next case.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ScriptError& e) {
            const std::string msg = e.what();
            // Calling rfind with position 0 tests for a prefix, so the file name and line number
            // must open the message.
            EXPECT_EQ(msg.rfind("input.txt:" + std::to_string(c.line) + ": ", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
            // The command line tests want a refusal on a single line of stderr, so the message
            // must not bring a newline of its own.
            EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
        }
    }
}

// What the writer writes, the parser reads back: every kind of action, with
// the escapes of UART text, at whole microseconds.
TEST(ScriptFormat, WrittenScriptsReadBackToTheSameEvents)
{
    // Sets the fields the listed actions need; the voltage is added separately for the one ADC
    // action.
    const auto action = [](Kind kind, unsigned target, bool down, std::string text = "") {
        ScriptAction a;
        a.kind = kind;
        a.target = target;
        a.down = down;
        a.text = std::move(text);
        return a;
    };
    // The values are picked for what is hard to write: a time with single microseconds, the
    // highest key number 15, a file name with a blank, and a text with newline, backslash, #, tab
    // and CR. The list has to stay in time order to match the events read back by index.
    const std::vector<std::pair<Picos, ScriptAction>> events = {
        {0, action(Kind::Key, 0, true)},
        {1500 * kPicosPerMs + 7 * kPicosPerUs, action(Kind::Key, 15, false)},
        {2 * kPicosPerSecond, action(Kind::Button, PushButtons::Left, true)},
        {2 * kPicosPerSecond, action(Kind::Button, PushButtons::Right, false)},
        {3 * kPicosPerSecond, action(Kind::Screenshot, 0, false, testing::TempDir() + "shot one.png")},
        {3600 * kPicosPerSecond + kPicosPerUs, action(Kind::Uart, 0, false, "a\nb\\c#d\te\r")},
        {3601 * kPicosPerSecond, [&] { auto a = action(Kind::Adc, 7, false); a.volts = 1.2345; return a; }()},
    };
    const std::string path = temp_path("written.txt");
    {
        // The block ends the writer's life before the file is read, and close() has to succeed
        // first, so that buffered text has reached the file.
        ScriptWriter writer;
        ASSERT_TRUE(writer.open(path));
        writer.comment("two lines\nof comment");
        for (const auto& [at, a] : events)
            writer.event(at, a);
        ASSERT_TRUE(writer.close());
    }
    const Script read = load_script(path);
    // An ASSERT, because the loop below uses the same index for both lists.
    ASSERT_EQ(read.events.size(), events.size()) << slurp(path);
    for (size_t i = 0; i < events.size(); ++i) {
        ScriptEvent expected{events[i].first, events[i].second, unsigned(i + 3)};
        EXPECT_EQ(describe(read.events[i]), describe(expected)) << slurp(path);
    }
    // The 999 picoseconds are less than a microsecond and vanish from the output.
    EXPECT_EQ(format_time_us(1500 * kPicosPerMs + 7 * kPicosPerUs + 999), "1500.007ms");

    // A writer whose file fills up says so when it is closed.
    ScriptWriter full;
    // On Linux /dev/full opens normally but refuses what is written with "no space left". Opening
    // therefore succeeds, and the failure has to be remembered or found by the time close()
    // returns.
    ASSERT_TRUE(full.open("/dev/full"));
    full.event(0, events[0].second);
    EXPECT_FALSE(full.close());
}

// --- The player on a running board ---

class ScriptPlayerTest : public FirmwareTest {
protected:
    void SetUp() override
    {
        // This override replaces the fixture's own SetUp, so that has to be called by hand, and
        // before start_up(). The tests then take the current clock as their zero instead of
        // assuming 0.
        FirmwareTest::SetUp();
        start_up();
    }
};

TEST_F(ScriptPlayerTest, AppliesEachEventAtItsTime)
{
    ScriptPlayer player(board);
    const Picos t0 = board.clock().now();
    // Times in the script count from t0, not from the board's power-on. Four lines give five
    // pending events, since the press counts twice.
    player.play("10ms key 7 down\n+5ms button right down\n20ms press key 1 5ms\n30ms key 7 up", t0);
    EXPECT_EQ(player.pending(), 5u);
    // Each check lies 0.1 ms beside an event, which leaves the CPU time to reach it. The keys are
    // a bit mask with one bit per key number, so 1 << 7 | 1 << 1 means that keys 7 and 1 are down.
    const struct { double at_ms; uint16_t keys; bool right; } checks[] = {
        {9.9, 0, false}, {10.1, 1 << 7, false}, {15.1, 1 << 7, true}, {20.1, 1 << 7 | 1 << 1, true},
        {25.1, 1 << 7, true}, {30.1, 0, true},
    };
    for (const auto& c : checks) {
        // The time to idle is worked out from t0 anew in each round, so a small overrun in one
        // step does not add up over the following ones.
        idle(t0 + ms(c.at_ms) - board.clock().now());
        EXPECT_EQ(board.keypad().keys_down(), c.keys) << c.at_ms;
        EXPECT_EQ(board.buttons().down(PushButtons::Right), c.right) << c.at_ms;
    }
    EXPECT_EQ(player.pending(), 0u);
}

// Actions scheduled out of time order run in time order, and those at the
// same time in the order they were scheduled.
TEST_F(ScriptPlayerTest, ActionsAtOneTimeRunInTheOrderTheyWereScheduled)
{
    ScriptPlayer player(board);
    const Picos t0 = board.clock().now();
    // At 5 ms key 2 goes down and up and key 3 down, and at 10 ms key 1 goes down and up. If
    // actions at one time changed places, key 1 or 2 could end up held, and the masks would show
    // its bit. Expected are key 4 alone at 2 ms, then keys 4 and 3.
    player.key(t0 + ms(10), 1, true);
    player.key(t0 + ms(5), 2, true);
    player.key(t0 + ms(10), 1, false);
    player.key(t0 + ms(5), 2, false);
    player.key(t0 + ms(5), 3, true);
    player.key(t0 + ms(1), 4, true);
    const struct { double at_ms; uint16_t keys; } checks[] = {
        {2, 1 << 4}, {7, 1 << 4 | 1 << 3}, {12, 1 << 4 | 1 << 3},
    };
    for (const auto& c : checks) {
        idle(t0 + ms(c.at_ms) - board.clock().now());
        EXPECT_EQ(board.keypad().keys_down(), c.keys) << c.at_ms;
    }
}

// The command line's board passes UART0 output on without keeping it.
TEST_F(ScriptPlayerTest, UartOutputNeedNotBeKept)
{
    std::string passed;
    board.on_uart_output = [&passed](char ch) { passed.push_back(ch); };
    // Turning off keeping must not turn off passing on: the callback still gets " 25" while the
    // board's own copy stays empty.
    board.keep_uart_output(false);
    call("uart0_putint", {25});
    uart();
    EXPECT_EQ(passed, " 25");
    EXPECT_EQ(board.uart_output(), "");
}

TEST_F(ScriptPlayerTest, UartTextArrivesOnTheLine)
{
    constexpr uint32_t kLine = 0x0c500000;
    ScriptPlayer player(board);
    // The text is due 20 ms from now, so the player has to deliver it while the firmware is
    // already inside uart0_gets. The doubled backslash reaches the script as its escape \n, which
    // ends the line and is not part of the string read back.
    player.play("20ms uart 12 volts\\n", board.clock().now());
    call("uart0_gets", {kLine, 32});
    EXPECT_EQ(harness.read_string(kLine), "12 volts");
}

// --- The command line ---

TEST(ScriptCli, BadScriptsAndScreenshotsStopBeforeTheRun)
{
    const std::string bad = temp_path("bad.txt");
    write_file(bad, "# fine\n1s key 5 down\n2s key 5 sideways\n");
    const std::string backwards = temp_path("backwards.txt");
    write_file(backwards, "2s key 5 down\n1s key 5 up\n");
    const std::string elf = VELORA_ELF;
    // Here names is a fragment the message has to contain, so that the user can tell which
    // argument was refused. The screenshot at 5s is well formed and fails only because the run
    // ends at 2s.
    const struct { std::string args; const char* names; } cases[] = {
        {"--script " + bad, "bad.txt:3: expected down or up, not 'sideways'"},
        {"--script " + backwards, "backwards.txt:2: time 1s is before"},
        {"--script /nonexistent/script.txt", "/nonexistent/script.txt"},
        {"--screenshot 5s", "--screenshot 5s"},
        {"--screenshot soon:x.png", "soon"},
        {"--screenshot 1s:", "--screenshot 1s:"},
        {"--screenshot 1s:/nonexistent-dir/x.png", "/nonexistent-dir/x.png"},
        {"--screenshot 5s:" + temp_path("late.png"), "after the end of the run"},
        {"--bounce often", "often"},
        {"--record " + temp_path("rec.txt"), "--record"},
    };
    for (const auto& c : cases) {
        const Result r = run_board("--headless --until 2s " + c.args + " " + elf);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        EXPECT_EQ(lines(r.err), 1u) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << c.args << "\n" << r.err;
        // These runs have no --uart /dev/null, so stdout is not empty merely because the output
        // was sent elsewhere.
        EXPECT_TRUE(r.out.empty()) << c.args << ": the firmware never ran\n" << r.out;
    }
}

TEST(ScriptCli, RecordingCannotBeMixedWithAScript)
{
    // The recording would hold the window's inputs only, so replaying it
    // alone would not give the same run.
    const std::string script = temp_path("fine.txt");
    write_file(script, "1s key 5 down\n");
    // Leaves out --headless on purpose: --record is already refused there, as the test above
    // shows, and this message would not be reached.
    const Result r = run_board("--until 2s --record " + temp_path("rec.txt") + " --script " + script + " " +
                               VELORA_ELF);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("cannot be combined with --script"), std::string::npos) << r.err;
}

TEST(ScriptCli, ScriptedInputIsLoggedAndHeldInputShowsInTheStatus)
{
    const std::string script = temp_path("input.txt"), events = temp_path("events.txt"),
                      status = temp_path("status.json");
    // Key a and the right button are released again, while key 5 and the left button stay down to
    // the end, so that the status has both kinds to tell apart.
    write_file(script,
               "500ms press key a 100ms\n"
               "1s key 5 down\n"
               "1.2s press button right 50ms\n"
               "1.5s button left down\n"
               "1.6s adc 2 1.25\n"
               "1.7s adc 7 2.5\n");
    // The run uses bouncing contacts, yet the log must hold one line per edge, not one per bounce.
    const Result r = run_board("--headless --until 2s --uart /dev/null --bounce 5ms --script " + script +
                               " --events " + events + " --status " + status + " " + VELORA_ELF);
    ASSERT_EQ(r.code, 0) << r.err;
    // Each input edge is applied once the CPU reaches its time: within a
    // few instructions of it.
    std::vector<std::pair<double, std::string>> edges;
    std::istringstream ev(slurp(events));
    for (std::string line; std::getline(ev, line);) {
        const size_t space = line.find(' ');
        const std::string what = line.substr(space + 1);
        // Keeps the scripted keys and buttons and the panel going on; the ADC lines are checked
        // through the status file instead.
        if (what.rfind("key ", 0) == 0 || what.rfind("button ", 0) == 0 || what == "lcd on")
            edges.emplace_back(std::stod(line.substr(0, space)), what);
    }
    const std::vector<std::pair<double, std::string>> expected = {
        {135, "lcd on"}, {500, "key a down"}, {600, "key a up"}, {1000, "key 5 down"},
        {1200, "button right down"}, {1250, "button right up"}, {1500, "button left down"},
    };
    ASSERT_EQ(edges.size(), expected.size()) << slurp(events);
    // Starts at 1 because the time of "lcd on" depends on the firmware, not on the script. Its 135
    // is not compared, just its place as first entry. The others may be off by 0.01 ms, which is
    // 10 microseconds.
    for (size_t i = 1; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].second, expected[i].second);
        EXPECT_NEAR(edges[i].first, expected[i].first, 0.01) << edges[i].second;
    }
    EXPECT_EQ(edges[0].second, "lcd on");
    const std::string json = slurp(status);
    // The status describes the end of the run, so just the inputs still held are listed. The ADC
    // voltages are listed by input number from 0: 1.25 is the third entry for input 2, and 2.5 the
    // last one for input 7.
    for (const char* key : {"\"lcd_on\": true", "\"keys\": [\"5\"]", "\"buttons\": [\"left\"]",
                            "\"adc\": [0, 0, 1.25, 0, 0, 0, 0, 2.5]"})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
}

TEST(ScriptCli, ScreenshotsShowThePanelAtTheirTime)
{
    // At 0 ms the video output is still off; at 500 ms the firmware shows
    // the start-up picture, the foto wallpaper.
    const std::string off = temp_path("off.png"), foto = temp_path("foto.png"), late = temp_path("late.png");
    const std::string script = temp_path("shots.txt");
    // The third picture is asked for by the script and the other two by the option, so both ways
    // are compared with the same wallpaper.
    write_file(script, "700ms screenshot " + late + "\n");
    const Result r = run_board("--headless --until 1s --uart /dev/null --screenshot 0ms:" + off +
                               " --screenshot 500ms:" + foto + " --script " + script + " " + VELORA_ELF);
    ASSERT_EQ(r.code, 0) << r.err;

    const GreyImage blank = read_png(off);
    ASSERT_EQ(blank.grey.size(), 320u * 240u);
    EXPECT_TRUE(std::all_of(blank.grey.begin(), blank.grey.end(), [](uint8_t g) { return g == 255; }))
        << "a blank panel is white";

    const std::string bmp = slurp(std::string(VELORA_WALLPAPERS) + "/foto.bmp");
    // A BMP file holds the offset of its pixels from byte 10 on, lowest byte first. The casts to
    // uint8_t are needed because char may be signed, and a byte from 0x80 up would then spread
    // ones over the upper bits.
    const uint32_t offset = uint8_t(bmp[10]) | uint8_t(bmp[11]) << 8 | uint8_t(bmp[12]) << 16;
    for (const std::string& file : {foto, late}) {
        const GreyImage shot = read_png(file);
        ASSERT_EQ(shot.width, 320u);
        ASSERT_EQ(shot.height, 240u);
        unsigned mismatches = 0;
        for (unsigned y = 0; y < 240; ++y)
            for (unsigned x = 0; x < 320; ++x) {
                // BMP rows run from bottom to top, so panel row 0 is row 239 of the file. A row
                // has 320 pixels of 4 bits, 160 bytes, which is a multiple of 4 and needs no
                // padding.
                const uint8_t b = uint8_t(bmp[offset + (239 - y) * 160 + x / 2]);
                // The left pixel of each pair sits in the upper half of the byte.
                const unsigned index = x % 2 ? b & 0xf : b >> 4;
                // Spreads the 16 indices evenly over 0 to 255: index 15 gives 255, index 10 gives
                // 255 - 17 * 5 = 170 and index 0 gives 0.
                mismatches += shot.grey[y * 320 + x] != 255 - 17 * (15 - index);
            }
        EXPECT_EQ(mismatches, 0u) << file << ": the wallpaper as the firmware shows it";
    }
}

TEST(ScriptCli, AScreenshotThatCannotBeWrittenEndsTheRunWithCodeTwo)
{
    const std::string status = temp_path("full.json");
    // Unlike a missing directory, /dev/full passes the check before the run, and the error shows
    // only when the picture is written at 500ms.
    const Result r = run_board("--headless --until 1s --uart /dev/null --screenshot 500ms:/dev/full --status " +
                               status + " " + std::string(VELORA_ELF));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
    // The status file is still written after the error, and its time shows that the run did not go
    // on to 1s.
    EXPECT_NE(slurp(status).find("\"simulated_ms\": 500."), std::string::npos) << "stopped there\n" << slurp(status);
}

TEST(ScriptCli, WithoutADisplayTheBoardSaysSoAndRunsHeadless)
{
    // Removing both display variables and forcing the x11 driver makes opening a window fail even
    // on a desktop machine, and keeps SDL from falling back to another driver.
    const Result r = run_board("--until 100ms --uart /dev/null " + std::string(VELORA_ELF),
                               "env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11");
    EXPECT_EQ(r.code, 0) << r.err;
    // The missing display is reported in one line on stderr but is no error, so the exit code
    // stays 0.
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("no display"), std::string::npos) << r.err;
}

} // namespace
} // namespace velora::test

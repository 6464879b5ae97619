// Waiting and asserting scripts: wait, expect, repeat, --expect-text,
// --fail-text and the JUnit report, on the trip computer's real image.
#include "command_line.h"
#include "host/png_image.h"
#include "host/script.h"

#include <string>

namespace velora::test {
namespace {

// Returns the path so that callers can both put it on the command line and recognise it at the
// start of an error message.
std::string script_file(const std::string& name, const std::string& text)
{
    const std::string path = temp_path(name);
    write_file(path, text);
    return path;
}

// The number of <testcase> elements of a JUnit file as python3's XML parser
// reads it, "invalid" when it does not parse, with the failures' messages.
std::string junit_summary(const std::string& path)
{
    // The result takes the way through a file because std::system hands back only an exit status,
    // not what the command printed.
    const std::string out = temp_path("junit-summary.txt");
    // The shell sees this program between double quotes, so the Python code uses single quotes and
    // must stay free of $, backquotes and backslashes, which the shell would interpret. The path
    // is appended unquoted and must hold no blanks. On success one line with root tag, test cases,
    // failures and skipped cases comes first, then one line for each failure's message.
    const std::string cmd = "python3 -c \"import sys, xml.etree.ElementTree as E\n"
                            "try:\n"
                            "  r = E.parse(sys.argv[1]).getroot()\n"
                            "except Exception as e:\n"
                            "  print('invalid', e); sys.exit()\n"
                            "c = r.findall('.//testcase')\n"
                            "print(r.tag, len(c), len([x for x in c if x.find('failure') is not None]),"
                            " len([x for x in c if x.find('skipped') is not None]))\n"
                            "for x in c:\n"
                            "  f = x.find('failure')\n"
                            "  if f is not None: print(f.get('message'))\n\" " +
                            path + " >" + out;
    // A report that does not parse still gives 0 here, because sys.exit() without an argument
    // means success. The caller then sees "invalid" in the text it compares.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
}

// Sets the clock (12/05/26, the rest left) and a 26-inch wheel by waiting
// for each set-up screen, then checks the riding trace and the board.
const char* const kRideScript = R"(# the date screen comes after the start-up picture and the blank panel
0s wait 5s uart Keypad => fecha
+300ms repeat 11 every 250ms press key 0 80ms    # day 1 -> 12
+2750ms press key 1 80ms
+250ms repeat 4 every 250ms press key 0 80ms     # month 1 -> 5
+1s press key 1 80ms
+250ms repeat 11 every 250ms press key 0 80ms    # year 15 -> 26
+2750ms press key 1 80ms
+250ms repeat 3 every 250ms press key 1 80ms     # hours, minutes, seconds
+750ms wait 2s uart Keypad => Rueda
+1s repeat 12 every 250ms press key 0 80ms       # wheel 14 -> 26
+3s press key 1 80ms
+0s wait 2s uart Keypad => Down
+0s wait 3s uart  velocidad =  102Km/h
+50ms expect uart  WSize =  81"
+0s expect lcd on
+0s expect led right off
+5s expect uart velMed =  0
)";

// In kRideScript the offset after each repeat is its count times its interval: 11 presses 250 ms
// apart are followed by +2750ms, 12 presses by +3s. Keep that relation when changing a count, or
// the next key no longer falls one interval behind the last press.
TEST(ExpectScripts, ARideSetUpByWaitsPassesAndReportsEachExpectation)
{
    const std::string script = script_file("ride.script", kRideScript);
    const std::string junit = temp_path("ride-junit.xml");
    // The single quotes around the texts are needed: without them the shell would split at the
    // blanks and take the > of => for a redirection. The limit of 40s leaves room for the waits,
    // whose length depends on when the firmware sends its texts.
    const Result r = run_board("--headless --until 40s --uart /dev/null --junit " + junit + " --script " + script +
                               " --expect-text 'Keypad => Down' --fail-text 'KEYPAD FAILURE' " + VELORA_ELF);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Eight expectations of the script (five of them waits) and the two
    // options, none failed, none skipped.
    EXPECT_EQ(junit_summary(junit), "testsuites 10 0 0\n");
}

// Runs one failing expectation per case and checks the same message in two places, on stderr and
// in the JUnit report. The cases cover failures at a script line as well as those of the two text
// options, which have no line to name.
TEST(ExpectScripts, FailuresStopTheRunWithTheirLine)
{
    // A white picture: never the panel while the start-up picture shows.
    const std::string white = temp_path("white.png");
    PanelImage blank{};
    write_png(white, blank);
    // The case about blanks relies on the firmware sending " Keypad" with one blank. One blank
    // after uart separates the text, so three blanks ask for two in front of Keypad, which never
    // come. In the case about text since the wait, the wait is met by "fecha", and Keypad stands
    // before it in the same output, so it no longer counts one second later.
    const struct {
        const char* what;
        std::string script, options;
        // The script's path is replaced by S before the comparison, since it depends on the
        // temporary directory. An empty string means that the exact wording is not compared, and
        // just "expected" and a time must be there.
        std::string line;   // the one line on stderr, after "velora-board: "
    } cases[] = {
        {"a wait that times out", "# the wheel screen comes later\n0s wait 3s uart Keypad => Rueda\n", "",
         "S:2: expected uart \"Keypad => Rueda\" within 3s, not sent (at 3000.000 ms)"},
        {"the blanks TEXT begins with", "0s wait 3s uart   Keypad\n", "",
         "S:1: expected uart \"  Keypad\" within 3s, not sent (at 3000.000 ms)"},
        {"a wrong LED", "1s expect led left off\n+1s expect led right on\n", "",
         "S:2: expected led right on, it is off (at 2000.000 ms)"},
        {"a wrong display byte", "1s expect segs 0x3f\n", "", ""},
        {"a panel on", "10ms expect lcd off\n", "", "S:1: expected lcd off, it is on (at 10.001 ms)"},
        {"a different panel", "500ms expect screenshot " + white + "\n", "", ""},
        {"text not sent since the wait", "0s wait 5s uart fecha\n+1s expect uart Keypad\n", "",
         "S:2: expected uart \"Keypad\", not sent since the wait of line 1 (at 3496.397 ms)"},
        {"--fail-text", "", "--fail-text 'Keypad => fecha'",
         "--fail-text \"Keypad => fecha\": expected never on UART0, sent (at 2496.396 ms)"},
        {"--expect-text", "", "--expect-text 'Keypad => Rueda'",
         "--expect-text \"Keypad => Rueda\": expected on UART0, not sent (at 4000.000 ms)"},
    };
    // The limit of 4s lies behind the failures that have a time of their own, such as 3000.000 ms
    // for a wait of 3s begun at 0s. A missing --expect-text can be judged only when the run is
    // over, hence its 4000.000 ms.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases that test an option still get a script, holding just a comment, so that the same
        // command line serves the whole table.
        const std::string script = script_file("fail.script", c.script.empty() ? "# none\n" : c.script);
        const std::string junit = temp_path("fail-junit.xml");
        const Result r = run_board("--headless --until 4s --uart /dev/null --junit " + junit + " --script " +
                                   script + " " + c.options + " " + VELORA_ELF);
        // Code 7 stands for an expectation that failed, as opposed to 2, which
        // BadLinesNameTheirLineAndWhy wants for a script that cannot be read.
        EXPECT_EQ(r.code, 7) << r.err;
        // This and the prefix check below are ASSERTs because the later substr(14, ...) throws on
        // output shorter than the prefix. A failure here ends the whole test, so the remaining
        // cases do not run.
        ASSERT_EQ(lines(r.err), 1u) << r.err;
        std::string line = r.err.substr(0, r.err.size() - 1);
        ASSERT_EQ(line.rfind("velora-board: ", 0), 0u) << line;
        // 14 is the length of "velora-board: ".
        line.erase(0, 14);
        // Messages of --fail-text and --expect-text begin with the option instead of the path and
        // pass through unchanged.
        if (line.rfind(script, 0) == 0)
            line.replace(0, script.size(), "S");
        if (!c.line.empty())
            EXPECT_EQ(line, c.line);
        else
            EXPECT_NE(line.find("expected"), std::string::npos) << line;
        EXPECT_NE(line.find(" (at "), std::string::npos) << line;
        // The report has the same line as its failure's message.
        const std::string summary = junit_summary(junit);
        EXPECT_NE(summary.find(" 1 "), std::string::npos) << summary;
        // The length is 15 less than the whole: 14 for the prefix and 1 for the newline. The
        // untouched r.err is used, not line, because the report holds the real path and not S.
        EXPECT_NE(summary.find(r.err.substr(14, r.err.size() - 15)), std::string::npos) << summary;
    }
}

TEST(ExpectScripts, AFailureInTheWindowStopsTheBoardThereAndExitsWith7)
{
    // The window (SDL's dummy driver) goes on to --until with the board
    // stopped at the failure: UART0 sends nothing after it.
    const std::string script = script_file("window.script", "0s wait 5s uart Keypad => fecha\n"
                                                            "+10ms expect led right on\n");
    const std::string uart = temp_path("window-uart.txt");
    const std::string status = temp_path("window-status.json");
    // Without --headless the board opens its window, and the dummy driver lets that work on a
    // machine without a display.
    const Result r = run_board("--until 4s --uart " + uart + " --status " + status + " --script " + script + " " +
                                   VELORA_ELF,
                               "SDL_VIDEODRIVER=dummy");
    EXPECT_EQ(r.code, 7) << r.err;
    // The wait is met at 2496.396 ms and the next line comes 10 ms later, so the failure falls on
    // 2506.396 ms. The path before the line number is left out of the comparison.
    EXPECT_NE(r.err.find(":2: expected led right on, it is off (at 2506.396 ms)"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(uart), " Keypad => fecha \n");
    // The simulated time has to stay at the failure even though the window goes on to 4s. A board
    // that kept running would report a later time.
    EXPECT_NE(slurp(status).find("\"simulated_ms\": 2506.396"), std::string::npos) << slurp(status);
}

TEST(ExpectScripts, TheDisplayAndThePanelMatchWhatARunShowed)
{
    // A screenshot of one run is what the next run's panel shows at that
    // time, pixel for pixel; the display byte is read back as it was.
    const std::string shot = temp_path("riding-shot.png");
    const std::string status = temp_path("shot-status.json");
    // The screenshot is taken at 3s and the run ends at 3s, so the picture and the display byte in
    // the status file belong to the same moment. The second script has to check at that time too.
    const std::string first = script_file("shot.script", "3s screenshot " + shot + "\n");
    Result r = run_board("--headless --until 3s --uart /dev/null --status " + status + " --script " + first + " " +
                         VELORA_ELF);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string json = slurp(status);
    // The byte is cut out of the JSON by hand: 8 is the length of "segs": with its quotes and the
    // blank, and stoul stops at the first character that is no digit. A different spacing in the
    // status file would end the test at the ASSERT.
    const size_t at = json.find("\"segs\": ");
    ASSERT_NE(at, std::string::npos);
    const unsigned segs = unsigned(std::stoul(json.substr(at + 8)));
    char byte[8];
    // The status gives the byte in decimal, while expect segs takes it as 0x00 to 0xff, so 63 has
    // to become 0x3f.
    std::snprintf(byte, sizeof byte, "0x%02x", segs);
    const std::string second = script_file("check.script", std::string("3s expect screenshot ") + shot +
                                                               "\n3s expect segs " + byte + "\n");
    r = run_board("--headless --until 3s --uart /dev/null --script " + second + " " + VELORA_ELF);
    EXPECT_EQ(r.code, 0) << r.err;
    // The start-up picture is another panel.
    const std::string later = script_file("later.script", std::string("500ms expect screenshot ") + shot + "\n");
    // The run could go on to 5s, but the comparison at 500ms fails and ends it with code 7.
    r = run_board("--headless --until 5s --uart /dev/null --script " + later + " " + VELORA_ELF);
    EXPECT_EQ(r.code, 7) << r.err;
    EXPECT_NE(r.err.find(":1: expected screenshot " + shot + ", "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pixels differ, the first at x "), std::string::npos) << r.err;
}

TEST(ExpectScripts, AWaitMovesTheLinesAfterItByHowLongItHeld)
{
    // "Keypad => fecha" comes at 2496.396 ms: the wait at 1s holds for
    // 1496.396 ms. A press begun before the wait keeps its release; the
    // lines after it, relative or absolute, move by the hold.
    const std::string script = script_file("shift.script",
                                           "0s press key 7 4s\n"
                                           "1s wait 5s uart Keypad => fecha\n"
                                           "+1s key 5 down\n"
                                           "3s key 6 down\n"
                                           "+0s repeat 2 every 1s press button left 100ms\n");
    const std::string events = temp_path("shift-events.txt");
    const Result r = run_board("--headless --until 8s --uart /dev/null --events " + events + " --script " + script +
                               " " + VELORA_ELF);
    ASSERT_EQ(r.code, 0) << r.err;
    // The log holds other events too, such as the panel going on, so just the lines of keys and
    // buttons are kept for the exact comparison.
    std::string inputs;
    std::istringstream in(slurp(events));
    for (std::string line; std::getline(in, line);)
        if (line.find(" key ") != std::string::npos || line.find(" button ") != std::string::npos)
            inputs += line + "\n";
    // The line +1s counts from the wait at 1s, so it is due at 2s and moves by 1496.396 ms to
    // about 3496.396 ms; the absolute 3s becomes 4496.396 ms in the same way. Key 7 is released at
    // 4000 ms, unmoved, because its press began before the wait. Key 6 and the first button press
    // share one time and keep the order of their lines.
    EXPECT_EQ(inputs, "0.000 key 7 down\n"
                      "3496.397 key 5 down\n"
                      "4000.000 key 7 up\n"
                      "4496.396 key 6 down\n"
                      "4496.396 button left down\n"
                      "4596.396 button left up\n"
                      "5496.396 button left down\n"
                      "5596.396 button left up\n");
}

TEST(ExpectScripts, HelpListsExitCodesScriptCommandsAndWindowKeys)
{
    const Result r = run_board("--help");
    EXPECT_EQ(r.code, 0) << r.err;
    // The blanks around 7 and 5 tie the match to the entries in the list of exit codes, since a
    // bare digit could be found elsewhere in the text.
    for (const char* text : {"--expect-text", "--fail-text", "--junit", "Exit codes:", "  7 ", "  5 ", "130",
                             "wait DURATION uart TEXT", "expect uart TEXT", "expect led left|right on|off",
                             "expect segs 0xNN", "expect lcd on|off", "expect screenshot FILE",
                             "repeat N every DURATION COMMAND", "press key K DURATION", "screenshot FILE",
                             "Window keys:", "Escape", "more than 3 s", "VELORA_HEADLESS"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(ExpectScripts, BadLinesNameTheirLineAndWhy)
{
    // A file that exists but holds no picture has to be refused with the same message as a missing
    // one, and while the script is read, not when the expectation falls due.
    const std::string text = temp_path("not-a-png.png");
    write_file(text, "not a picture\n");
    // Here why is a fragment of the message, so the wording around it may change. The cases
    // include values just past a limit, such as 0x100 for a byte and 0 for a repeat count.
    const struct { std::string text; const char* why; } cases[] = {
        {"1s wait uart x\n", "duration 'uart' is not a time"},
        {"1s wait\n", "wait needs a duration"},
        {"1s wait 2s led left on\n", "cannot wait for 'led' (uart)"},
        {"1s wait 2s uart\n", "uart needs a text"},
        {"1s expect\n", "expect what?"},
        {"1s expect key 5 down\n", "cannot expect 'key'"},
        {"1s expect led middle on\n", "'middle' is no LED"},
        {"1s expect led left lit\n", "expected on or off, not 'lit'"},
        {"1s expect lcd\n", "on or off is missing"},
        {"1s expect segs 75\n", "'75' is no byte (0x00 to 0xff)"},
        {"1s expect segs 0x100\n", "'0x100' is no byte"},
        {"1s expect segs 0xg1\n", "'0xg1' is no byte"},
        {"1s expect screenshot\n", "expect screenshot needs a PNG file"},
        {"1s expect screenshot /nonexistent/x.png\n", "cannot read the expected screenshot"},
        {"1s expect screenshot " + text + "\n", "cannot read the expected screenshot"},
        {"1s expect uart bad \\q\n", "unknown escape '\\q'"},
        {"1s repeat 0 every 1s key 5 down\n", "repeat needs a count from 1 to 100000, not '0'"},
        {"1s repeat many every 1s key 5 down\n", "not 'many'"},
        {"1s repeat 200000 every 1s key 5 down\n", "not '200000'"},
        {"1s repeat 3 each 1s key 5 down\n", "expected repeat N every DURATION COMMAND"},
        {"1s repeat 3 every 0s key 5 down\n", "more than 0s apart"},
        {"1s repeat 3 every 1s\n", "a command is missing"},
        {"1s repeat 3 every 1s wait 1s uart x\n", "repeat cannot repeat a wait"},
        {"1s repeat 3 every 1s repeat 2 every 1s key 5 down\n", "repeat cannot repeat a repeat"},
        {"1s repeat 3 every 1s key 5 sideways\n", "expected down or up, not 'sideways'"},
        {"1s repeat 3 every 2000h key 5 down\n", "goes too far"},
    };
    for (const auto& c : cases) {
        // The comment put in front makes the bad line the second one, which shows that comment
        // lines count in the numbering.
        const std::string script = script_file("bad.script", "# first line\n" + c.text);
        const Result r = run_board("--headless --until 1s --script " + script + " " + VELORA_ELF);
        EXPECT_EQ(r.code, 2) << c.text;
        EXPECT_EQ(r.err.rfind("velora-board: " + script + ":2: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.text << " -> " << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
    }
    // Repeats bound the events a script makes: the sixth line of 200000
    // is one too many.
    std::string many;
    for (int i = 0; i < 6; ++i)
        many += "+0s repeat 100000 every 1ms press key 5 1ms\n";
    const std::string big = script_file("big.script", many);
    const Result b = run_board("--headless --until 1s --script " + big + " " + VELORA_ELF);
    EXPECT_EQ(b.code, 2);
    EXPECT_EQ(b.err, "velora-board: " + big + ":6: the script makes more than 1000000 events\n");
    // After C++ has read the literal, the shell gets 'x\' and leaves the backslash alone between
    // single quotes. The option's text thus ends in a lone backslash and is refused by the same
    // escape rule as uart text in a script.
    const Result r = run_board(std::string("--headless --until 1s --expect-text 'x\\' ") + VELORA_ELF);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--expect-text x\\: a backslash ends the UART text"), std::string::npos) << r.err;
}

} // namespace
} // namespace velora::test

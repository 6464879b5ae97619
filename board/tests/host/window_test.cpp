// The board's window without a display: SDL's dummy video driver, sessions
// driven by synthetic keyboard and mouse events in real time, and their
// recordings replayed headless.
#include "command_line.h"
#include "fixture.h"
#include "host/script.h"
#include "host/time_arg.h"
#include "host/window.h"
#include "host/window_face.h"
#include "host/window_input.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>

namespace velora::test {
namespace {

using Via = InjectedInput::Via;
constexpr int kLeft = InjectedInput::kLeftButton;
constexpr int kRight = InjectedInput::kRightButton;

// Sets (or with nullptr removes) an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvVar()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::vector<std::string> event_lines(const std::string& script)
{
    std::vector<std::string> lines;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

void boot(Board& board)
{
    board.load_image(VELORA_ELF);
    load_wallpapers(board, VELORA_WALLPAPERS);
    board.power_on();
}

class WindowSession : public ::testing::Test {
protected:
    void SetUp() override { boot(board); }

    // Runs a window session and returns its result and the wall time it took.
    int run(const WindowOptions& options, double* wall_s = nullptr)
    {
        const auto start = std::chrono::steady_clock::now();
        const int rc = run_window(board, options);
        if (wall_s)
            *wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return rc;
    }

    EnvVar driver_{"SDL_VIDEODRIVER", "dummy"};
    Board board;
    Harness harness{board};
};

TEST(Window, IsNotAvailableWithoutADisplay)
{
    EnvVar display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr), driver("SDL_VIDEODRIVER", nullptr);
    EXPECT_FALSE(window_available());
    Board board;
    Harness harness{board};
    boot(board);
    WindowOptions options;
    options.until = ms(100);
    EXPECT_EQ(run_window(board, options), 2);
    EXPECT_EQ(board.clock().now(), 0u) << "the board must not run without a window";
}

TEST_F(WindowSession, RunsInRealTimeUpToTheEndTime)
{
    EXPECT_TRUE(window_available());
    WindowOptions options;
    options.until = ms(1500);
    options.record = temp_path("idle.txt");
    double wall = 0;
    ASSERT_EQ(run(options, &wall), 0);
    EXPECT_GE(board.clock().now(), ms(1500));
    EXPECT_LT(board.clock().now(), ms(1501));
    // Paced by the wall clock: a session never runs ahead of real time.
    EXPECT_GE(wall, 1.4);
    const std::string script = slurp(options.record);
    EXPECT_TRUE(event_lines(script).empty()) << script;
    EXPECT_NE(script.find("# session ended at 1500.000ms"), std::string::npos) << script;
}

TEST_F(WindowSession, EscapeAndTheCloseButtonEndTheSession)
{
    for (Via via : {Via::Keyboard, Via::Mouse}) {
        Board b;
        boot(b);
        WindowOptions options;
        options.until = seconds(30);
        options.inject = {{ms(300), InjectedInput::kClose, true, via}};
        EXPECT_EQ(run_window(b, options), 0);
        EXPECT_GE(b.clock().now(), ms(300));
        EXPECT_LT(b.clock().now(), seconds(5));
    }
}

TEST_F(WindowSession, StopRequestEndsTheSessionWith130)
{
    WindowOptions options;
    options.until = seconds(30);
    options.stop_requested = [this] { return board.clock().now() >= ms(200); };
    EXPECT_EQ(run(options), 130);
    EXPECT_LT(board.clock().now(), seconds(5));
}

TEST_F(WindowSession, RejectsABadScaleAndAnUnwritableRecordFile)
{
    WindowOptions bad_scale;
    bad_scale.until = ms(100);
    bad_scale.scale = 0;
    EXPECT_EQ(run(bad_scale), 2);
    WindowOptions bad_record;
    bad_record.until = ms(100);
    bad_record.record = "/nonexistent-dir/rec.txt";
    EXPECT_EQ(run(bad_record), 2);
    EXPECT_EQ(board.clock().now(), 0u);
}

// A recording that fills the disk is an error of the session, not a
// silent loss of the inputs.
TEST_F(WindowSession, ARecordingThatCannotBeWrittenEndsWithTwo)
{
    WindowOptions options;
    options.until = ms(300);
    options.record = "/dev/full";
    options.inject = {{ms(100), 5, true, Via::Keyboard}, {ms(200), 5, false, Via::Keyboard}};
    EXPECT_EQ(run(options), 2);
}

// A press and its release that arrive within one frame still reach the
// board: the key is down from that frame to the next, and for at least the
// shortest press.
TEST_F(WindowSession, APressReleasedWithinOneFrameLastsToTheNextFrame)
{
    WindowOptions options;
    options.until = ms(1200);
    options.record = temp_path("taps.txt");
    for (auto [at, input, via] : {std::tuple{ms(500), 5, Via::Keyboard}, std::tuple{ms(800), 6, Via::Mouse},
                                  std::tuple{ms(1000), kLeft, Via::Mouse}}) {
        options.inject.push_back({at, input, true, via});
        options.inject.push_back({at, input, false, via});
    }
    ASSERT_EQ(run(options), 0);
    const std::vector<std::string> lines = event_lines(slurp(options.record));
    ASSERT_EQ(lines.size(), 6u);
    const char* what[] = {"key 5", "key 6", "button left"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string& down = lines[2 * i];
        const std::string& up = lines[2 * i + 1];
        EXPECT_EQ(down.substr(down.find(' ') + 1), std::string(what[i]) + " down");
        EXPECT_EQ(up.substr(up.find(' ') + 1), std::string(what[i]) + " up");
        EXPECT_GE(*parse_time(up.substr(0, up.find(' '))),
                  *parse_time(down.substr(0, down.find(' '))) + kShortestPress)
            << down << " / " << up;
    }
}

// A rider tapping the keyboard as quickly as it goes (each key released in
// the frame it was pressed) still sets the trip computer up: no tap is
// taken for contact bounce.
TEST_F(WindowSession, OneFrameTapsSetTheTripComputerUp)
{
    WindowOptions options;
    options.until = ms(6500);
    for (auto [at, key] : {std::pair{3300, 0}, {3700, 1}, {4100, 1}, {4500, 1}, {4900, 1}, {5300, 1},
                           {5700, 1}}) {
        options.inject.push_back({ms(at), key, true, Via::Keyboard});
        options.inject.push_back({ms(at), key, false, Via::Keyboard});
    }
    ASSERT_EQ(run(options), 0);
    const std::string uart = board.uart_output();
    EXPECT_EQ(uart.find("KEYPAD FAILURE"), std::string::npos) << uart;
    EXPECT_NE(uart.find(" Keypad => Rueda \n"), std::string::npos) << uart;
}

// The rider's start-up: the date screen (one step of the day, then six
// confirmations), the wheel size (one confirmation), then riding with a
// faster emulated wheel. Keys come from the keyboard and the mouse, the
// right push button from the arrow key and from a click.
TEST_F(WindowSession, RecordedSessionReplaysHeadlessToTheSameRun)
{
    struct Press { double at_ms, length_ms; int input; Via via; };
    const Press presses[] = {
        {3300, 150, 0, Via::Mouse},    {3700, 120, 1, Via::Keyboard}, {4100, 120, 1, Via::Mouse},
        {4500, 120, 1, Via::Keyboard}, {4900, 120, 1, Via::Keyboard}, {5300, 120, 1, Via::Mouse},
        {5700, 120, 1, Via::Keyboard}, {7600, 200, 1, Via::Keyboard}, {9300, 120, kRight, Via::Keyboard},
        {9700, 120, kRight, Via::Mouse},
    };
    WindowOptions options;
    options.until = ms(11000);
    options.record = temp_path("session.txt");
    for (const Press& p : presses) {
        options.inject.push_back({ms(p.at_ms), p.input, true, p.via});
        options.inject.push_back({ms(p.at_ms + p.length_ms), p.input, false, p.via});
    }
    ASSERT_EQ(run(options), 0);
    const std::string recorded = slurp(options.record);

    // One line per edge, in order, each at or after its injection and at a
    // whole microsecond.
    const std::vector<std::string> lines = event_lines(recorded);
    ASSERT_EQ(lines.size(), 2 * std::size(presses)) << recorded;
    const std::regex form(R"((\d+)\.(\d{3})ms (key [0-9a-f]|button (left|right)) (down|up))");
    Picos previous = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
        const Press& p = presses[i / 2];
        const bool down = i % 2 == 0;
        const std::string what = p.input < 16 ? "key " + std::string(1, "0123456789abcdef"[p.input])
                                              : std::string("button ") + (p.input == kLeft ? "left" : "right");
        EXPECT_EQ(m[3].str(), what) << lines[i];
        EXPECT_EQ(m[5].str(), down ? "down" : "up") << lines[i];
        const Picos at = std::stoull(m[1]) * kPicosPerMs + std::stoull(m[2]) * kPicosPerUs;
        EXPECT_GE(at, ms(down ? p.at_ms : p.at_ms + p.length_ms)) << lines[i];
        EXPECT_GE(at, previous) << lines[i];
        previous = at;
    }
    // The session went where the inputs lead: riding, with the trace of
    // revolutions and seconds.
    EXPECT_NE(board.uart_output().find(" Keypad => Rueda \n"), std::string::npos) << board.uart_output();

    // The same run in the board library: same UART0 output, panel and LEDs.
    Board replay;
    boot(replay);
    ScriptPlayer player(replay);
    player.play(load_script(options.record));
    replay.run_until(ms(11000));
    EXPECT_EQ(replay.uart_output(), board.uart_output());
    EXPECT_TRUE(replay.lcd().render() == board.lcd().render()) << "panels differ";
    EXPECT_EQ(replay.led_left(), board.led_left());

    // And with the command line, headless.
    const std::string uart = temp_path("replay-uart.txt");
    const std::string cmd = std::string(VELORA_BOARD) + " --headless --until 11000ms --script " + options.record +
                            " --uart " + uart + " " + VELORA_ELF + " >/dev/null 2>&1 </dev/null";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(uart), board.uart_output());
}

// Space pauses the board where it is: time stands still frame after frame,
// each N runs one step of 10 ms, and space again resumes in real time.
TEST_F(WindowSession, SpacePausesAndNStepsTenMillisecondsAtATime)
{
    WindowOptions options;
    options.until = seconds(30);
    options.record = temp_path("paused.txt");
    options.inject = {{ms(200), InjectedInput::kPause, true}, {ms(200), InjectedInput::kStep, true},
                      {ms(200), InjectedInput::kStep, true}, {ms(200), InjectedInput::kHelp, true}};
    int still_frames = 0;
    Picos last = 0;
    options.stop_requested = [&] {
        const Picos now = board.clock().now();
        still_frames = now == last ? still_frames + 1 : 0;
        last = now;
        return still_frames >= 45;   // about three quarters of a second of frames
    };
    double wall = 0;
    EXPECT_EQ(run(options, &wall), 130);
    // Paused at 200 ms (a frame may end a little later), then two steps.
    EXPECT_GE(board.clock().now(), ms(220));
    EXPECT_LT(board.clock().now(), ms(260));
    EXPECT_GE(wall, 0.7);
    EXPECT_NE(slurp(options.record).find("# session ended at 2"), std::string::npos);

    // Resumed, it runs on in real time to the end.
    Board b;
    boot(b);
    WindowOptions resumed;
    resumed.until = ms(1000);
    resumed.inject = {{ms(100), InjectedInput::kPause, true}, {ms(100), InjectedInput::kPause, true}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_window(b, resumed), 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.9);
    EXPECT_GE(b.clock().now(), ms(1000));
}

// F3 runs the board at ten times real time, F4 as fast as it goes, F2 back
// at real time; the run is the same run.
TEST_F(WindowSession, SpeedKeysRunTenTimesAndAsFastAsPossible)
{
    const struct { int key; Picos until; double most_wall_s; } cases[] = {
        {InjectedInput::kSpeed10, seconds(6), 2.5},     // 0.6 s at ten times
        {InjectedInput::kSpeedMax, seconds(40), 12.0},  // far below its 40 s in real time
    };
    for (const auto& c : cases) {
        Board b;
        boot(b);
        WindowOptions options;
        options.until = c.until;
        options.inject = {{0, c.key, true}};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_window(b, options), 0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(wall, c.most_wall_s) << c.key;
        EXPECT_GE(b.clock().now(), c.until);
        // What the board sent in that time is what a headless run sends.
        Board headless;
        boot(headless);
        headless.run_until(c.until);
        EXPECT_EQ(b.uart_output(), headless.uart_output());
    }
    Board b;
    boot(b);
    WindowOptions back;
    back.until = ms(1200);
    back.inject = {{0, InjectedInput::kSpeed10, true}, {ms(100), InjectedInput::kSpeed1, true}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_window(b, back), 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

// Bytes on the UART input reach UART0 as they come, while the window runs,
// and the recording holds them as `uart` lines that replay headless.
TEST_F(WindowSession, UartInputArrivesAsItComesAndIsRecorded)
{
    Board echo;
    echo.load_bytes(Board::kImageBase, echo_image(), "echo");
    echo.power_on();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    WindowOptions options;
    options.until = ms(1500);
    options.record = temp_path("uart-in.txt");
    options.uart_in_fd = fds[0];
    bool sent = false;
    options.stop_requested = [&] {
        if (!sent && echo.clock().now() >= ms(500)) {
            sent = true;
            EXPECT_EQ(write(fds[1], "hi\\there\n", 9), 9);
            close(fds[1]);
        }
        return false;
    };
    EXPECT_EQ(run_window(echo, options), 0);
    close(fds[0]);
    EXPECT_EQ(echo.uart_output(), "hi\\there\n");
    const std::string recorded = slurp(options.record);
    const auto lines = event_lines(recorded);
    ASSERT_EQ(lines.size(), 1u) << recorded;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"((\d+)\.\d{3}ms uart hi\\\\there\\n)"))) << lines[0];
    EXPECT_GE(*parse_time(lines[0].substr(0, lines[0].find(' '))), ms(500));
}

// What the face shows for the window's own state, drawn into memory: the
// key help over the panel (naming the window's keys and the 3 s holds) and
// the marks of the status line.
TEST_F(WindowSession, TheFaceShowsTheHelpAndTheMarksOfPauseSpeedAndDebugger)
{
    const Layout layout(1);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, layout.width, layout.height, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface, nullptr);
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    ASSERT_NE(renderer, nullptr);
    const auto pixels = [&](const SDL_Rect& r) {
        std::vector<uint32_t> out;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                out.push_back(static_cast<const uint32_t*>(surface->pixels)[y * surface->pitch / 4 + x]);
        return out;
    };
    const SDL_Rect status_line{0, layout.status_y, layout.width, layout.height - layout.status_y};
    {
        BoardFace face(renderer, 1);
        ASSERT_TRUE(face.ok());
        face.draw(board, FaceStatus{});
        const auto plain_panel = pixels(layout.panel), plain_status = pixels(status_line);
        FaceStatus help;
        help.help = true;
        face.draw(board, help);
        EXPECT_NE(pixels(layout.panel), plain_panel) << "the help covers the panel";
        EXPECT_EQ(pixels(status_line), plain_status);
        const struct { const char* what; FaceStatus status; } marks[] = {
            {"paused", {1.0, false, {}, "", true, false, false}},
            {"10x", {10.0, false, {}, "10X", false, false, false}},
            {"debugger", {1.0, false, {}, "", false, true, false}},
        };
        std::vector<std::vector<uint32_t>> seen{plain_status};
        for (const auto& m : marks) {
            face.draw(board, m.status);
            const auto shown = pixels(status_line);
            for (const auto& other : seen)
                EXPECT_NE(shown, other) << m.what << " has a mark of its own";
            EXPECT_EQ(pixels(layout.panel), plain_panel) << m.what;
            seen.push_back(shown);
        }
    }
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
}

} // namespace
} // namespace velora::test

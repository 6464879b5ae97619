// The window on a real X server (Xvfb): the board program opens its window
// whenever DISPLAY names a server, also one that is still starting, and
// says in one line why it runs headless when the display cannot be opened.
#include "command_line.h"

#include <regex>
#include "fixture.h"
#include "host/window.h"
#include "host/window_face.h"

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace velora::test {
namespace {

// An Xvfb server on a display number no other server uses, stopped (by its
// process id) at the end of the scope.
class Xvfb {
public:
    Xvfb()
    {
        // Tests run in parallel start their search at different numbers.
        for (display_ = 140 + getpid() % 400; display_ < 1000; ++display_)
            if (!std::filesystem::exists("/tmp/.X" + std::to_string(display_) + "-lock") &&
                !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_)))
                break;
    }
    // Starts the server and returns at once, before it accepts clients.
    bool start()
    {
        const std::string pid_file = temp_path("xvfb.pid");
        const std::string cmd = "Xvfb :" + std::to_string(display_) +
                                " -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 </dev/null & echo $! >" +
                                pid_file;
        if (std::system(cmd.c_str()) != 0)
            return false;
        pid_ = std::atoi(slurp(pid_file).c_str());
        return pid_ > 0;
    }
    // Waits (a few seconds at most) until the server listens.
    bool wait_until_listening() const
    {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display_);
        for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i)
            usleep(50 * 1000);
        return std::filesystem::exists(socket);
    }
    ~Xvfb()
    {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }
    std::string display() const { return ":" + std::to_string(display_); }
    int number() const { return display_; }

private:
    int display_ = 0;
    pid_t pid_ = -1;
};

bool have_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }
bool have_xdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

TEST(Display, TheWindowOpensOnAnXServerEvenOneThatIsStillStarting)
{
    ASSERT_TRUE(have_xvfb()) << "Xvfb is missing: scripts/install-deps.sh installs it";
    Xvfb server;
    ASSERT_TRUE(server.start());
    // Right after the start: the server may not accept clients yet.
    const std::string env = "env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=" + server.display();
    for (int run = 0; run < 4; ++run) {
        const Result r = run_board("--until 300ms --uart /dev/null " + std::string(VELORA_ELF), env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "") << "run " << run << ": the window must open";
    }
}

// In a window session too, an output that cannot be written ends the run
// with one line and code 2 (the echo image sends UART0 what it receives).
TEST(Display, AFailedOutputEndsAWindowSessionWithTwo)
{
    ASSERT_TRUE(have_xvfb()) << "Xvfb is missing: scripts/install-deps.sh installs it";
    Xvfb server;
    ASSERT_TRUE(server.start());
    const std::string image = temp_path("window-echo.bin"), input = temp_path("window-input.txt");
    write_file(image, echo_image());
    write_file(input, std::string(3000, 'x'));
    const Result r = run_board("--until 30s --uart /dev/full --uart-in " + input + " " + image,
                               "env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=" + server.display());
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("/dev/full: cannot write UART output"), std::string::npos) << r.err;
}

// A user at the real window: xdotool holds key 5 of the keyboard and clicks
// the right push button drawn on the board's face. The recording has each
// edge, and its headless replay gives the window run's UART0 output.
TEST(Display, RealKeysAndClicksAreRecordedAndReplayToTheSameRun)
{
    ASSERT_TRUE(have_xvfb() && have_xdotool()) << "Xvfb or xdotool is missing: scripts/install-deps.sh installs them";
    Xvfb server;
    ASSERT_TRUE(server.start());
    const Layout layout(2);
    const SDL_Rect& right = layout.controls[kRightButtonInput];
    const std::string record = temp_path("xdotool.txt"), window_uart = temp_path("xdotool-window.txt"),
                      replay_uart = temp_path("xdotool-replay.txt");
    const std::string x = "DISPLAY=" + server.display() + " ";
    const std::string cmd =
        "unset WAYLAND_DISPLAY SDL_VIDEODRIVER; " + x + VELORA_BOARD + " --until 6s --uart " + window_uart +
        " --record " + record + " " + VELORA_ELF + " 2>/dev/null </dev/null & pid=$!; " +
        // Until the window is there (xdotool does not wait for a starting
        // server), or the board has ended.
        "w=; while [ -z \"$w\" ] && kill -0 $pid 2>/dev/null; do sleep 0.1; " +
        "w=$(" + x + "xdotool search --name Velora 2>/dev/null | head -1); done; " +
        x + "xdotool windowfocus --sync $w; " +
        x + "xdotool keydown 5 sleep 0.2 keyup 5; " +
        x + "xdotool mousemove --window $w " + std::to_string(right.x + right.w / 2) + " " +
        std::to_string(right.y + right.h / 2) + " mousedown 1 sleep 0.2 mouseup 1; " +
        "wait $pid";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0);
    const std::string recorded = slurp(record);
    for (const char* edge : {"ms key 5 down\n", "ms key 5 up\n", "ms button right down\n", "ms button right up\n"})
        EXPECT_NE(recorded.find(edge), std::string::npos) << edge << " in\n" << recorded;

    const Result replay = run_board("--headless --until 6s --uart " + replay_uart + " --script " + record + " " +
                                    VELORA_ELF);
    EXPECT_EQ(replay.code, 0) << replay.err;
    EXPECT_FALSE(slurp(window_uart).empty());
    EXPECT_EQ(slurp(replay_uart), slurp(window_uart));
}

// The window resized to one and a half times its size: the face scales with it, so a
// click on the push button where it is drawn now still presses it. Keys of
// the window itself (the help, pause and resume) change nothing the board
// records.
TEST(Display, AResizedWindowScalesItsFaceAndClicksFollow)
{
    ASSERT_TRUE(have_xvfb() && have_xdotool()) << "Xvfb or xdotool is missing: scripts/install-deps.sh installs them";
    Xvfb server;
    ASSERT_TRUE(server.start());
    const Layout layout(1);
    const SDL_Rect& right = layout.controls[kRightButtonInput];
    const std::string record = temp_path("resized.txt");
    const std::string x = "DISPLAY=" + server.display() + " ";
    const std::string cmd =
        "unset WAYLAND_DISPLAY SDL_VIDEODRIVER; " + x + VELORA_BOARD + " --scale 1 --until 6s --uart /dev/null --record " +
        record + " " + VELORA_ELF + " 2>/dev/null </dev/null & pid=$!; " +
        "w=; while [ -z \"$w\" ] && kill -0 $pid 2>/dev/null; do sleep 0.1; " +
        "w=$(" + x + "xdotool search --name Velora 2>/dev/null | head -1); done; " +
        x + "xdotool windowmove --sync $w 0 0 windowsize --sync $w " + std::to_string(3 * layout.width / 2) + " " +
        std::to_string(3 * layout.height / 2) + "; sleep 0.3; " +
        x + "xdotool windowfocus --sync $w; " +
        x + "xdotool key F1 key space sleep 0.2 key space key F1; " +
        x + "xdotool mousemove --window $w " + std::to_string(3 * (right.x + right.w / 2) / 2) + " " +
        std::to_string(3 * (right.y + right.h / 2) / 2) + " mousedown 1 sleep 0.2 mouseup 1; " +
        "wait $pid";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0);
    const std::string recorded = slurp(record);
    EXPECT_NE(recorded.find("ms button right down\n"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("ms button right up\n"), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find(" key "), std::string::npos) << "the window's own keys are not the keypad's\n" << recorded;
}

// --uart-in - in the window: what comes on standard input is sent to UART0
// as it comes, and recorded.
TEST(Display, StandardInputIsUart0sReceiveLineInTheWindow)
{
    ASSERT_TRUE(have_xvfb()) << "Xvfb is missing: scripts/install-deps.sh installs it";
    Xvfb server;
    ASSERT_TRUE(server.start());
    const std::string image = temp_path("stdin-echo.bin"), record = temp_path("stdin.txt"),
                      uart = temp_path("stdin-uart.txt");
    write_file(image, echo_image());
    const std::string cmd = "unset WAYLAND_DISPLAY SDL_VIDEODRIVER; (sleep 1; printf 'ab\\n') | DISPLAY=" +
                            server.display() + " " + VELORA_BOARD + " --until 2500ms --uart-in - --uart " + uart +
                            " --record " + record + " " + image + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0);
    EXPECT_EQ(slurp(uart), "ab\n");
    std::smatch m;
    const std::string recorded = slurp(record);
    ASSERT_TRUE(std::regex_search(recorded, m, std::regex(R"(\n(\d+)\.\d{3}ms uart ab\\n\n)"))) << recorded;
    EXPECT_GE(std::stoi(m[1]), 500) << "arrived while the board ran, not before it started";
    // Headless, standard input is read to its end first, like a file.
    const std::string headless = temp_path("stdin-headless.txt");
    const std::string h = "printf 'xyz' | " + std::string(VELORA_BOARD) + " --headless --until 100ms --uart-in - --uart " +
                          headless + " " + image;
    ASSERT_EQ(std::system(h.c_str()), 0);
    EXPECT_EQ(slurp(headless), "xyz");
}

// An X server without -noreset (Xvfb's default) resets whenever its last
// client leaves, and refuses connections while it does: a board that opened
// and closed the display for each check sometimes found none. The check
// keeps its one connection for the session that follows.
TEST(Display, RepeatedChecksAndASessionShareOneConnection)
{
    ASSERT_TRUE(have_xvfb()) << "Xvfb is missing: scripts/install-deps.sh installs it";
    Xvfb server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_until_listening());
    // In a child process, which ends (and with it its connection) before
    // the server is stopped.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("DISPLAY", server.display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        for (int i = 0; i < 300; ++i) {
            std::string why;
            if (!window_available(&why)) {
                std::fprintf(stderr, "check %d: %s\n", i, why.c_str());
                _exit(1);
            }
        }
        Board board;
        board.load_image(VELORA_ELF);
        load_wallpapers(board, VELORA_WALLPAPERS);
        board.power_on();
        WindowOptions options;
        options.until = ms(200);
        const int rc = run_window(board, options);
        _exit(rc == 0 && board.clock().now() >= ms(200) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a check found no display, 2: the session failed";
}

TEST(Display, ADisplayThatCannotBeOpenedIsNamedAndTheRunGoesOnHeadless)
{
    Xvfb unused;   // a display number no server has
    const Result r = run_board("--until 100ms --uart /dev/null " + std::string(VELORA_ELF),
                               "env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=" + unused.display());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("no display (cannot open the x11 display '" + unused.display() + "'"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("running headless"), std::string::npos) << r.err;
}

} // namespace
} // namespace velora::test

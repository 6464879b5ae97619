// The window on a real X server (Xvfb): the board program opens its window
// whenever DISPLAY names a server, also one that is still starting, and
// says in one line why it runs headless when the display cannot be opened.
#include "command_line.h"

#include <csignal>
#include <filesystem>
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

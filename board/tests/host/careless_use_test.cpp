// The board program used carelessly or with ill will: outputs that name a
// wallpaper (beside the program, installed, or given with --wallpapers),
// bounce times no contact has, an unknown engine in the environment, and
// stop signals of every kind at any moment of the start-up.
#include "command_line.h"
#include "host/excerpt.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace velora::test {
namespace {

namespace fs = std::filesystem;

const char* const kPictures[] = {"foto", "sby", "sbyneg", "fotopeq"};

// The four wallpapers copied into `dir`.
void copy_wallpapers(const std::string& dir)
{
    fs::create_directories(dir);
    for (const char* w : kPictures)
        fs::copy_file(std::string(VELORA_WALLPAPERS) + "/" + w + ".bmp", dir + "/" + w + ".bmp",
                      fs::copy_options::overwrite_existing);
}

std::string pictures(const std::string& dir)
{
    std::string all;
    for (const char* w : kPictures)
        all += slurp(dir + "/" + w + ".bmp");
    return all;
}

// Each output option aimed at a wallpaper, for the three places the
// pictures are found: refused with code 2 and one line before anything is
// written, every picture left as it was.
TEST(CarelessUse, AnOutputNamingAWallpaperIsRefusedAndThePictureKept)
{
    // A board program with its pictures beside it, one installed with its
    // pictures in share/, and a directory for --wallpapers.
    const std::string beside = temp_path("beside"), installed = temp_path("prefix"), given = temp_path("given");
    fs::remove_all(beside);
    fs::remove_all(installed);
    fs::create_directories(beside);
    fs::create_directories(installed + "/bin");
    fs::copy_file(VELORA_BOARD, beside + "/velora-board", fs::copy_options::overwrite_existing);
    fs::copy_file(VELORA_BOARD, installed + "/bin/velora-board", fs::copy_options::overwrite_existing);
    copy_wallpapers(beside + "/wallpapers");
    copy_wallpapers(installed + "/share/velora/wallpapers");
    copy_wallpapers(given);
    const std::string link = temp_path("link-to-foto.bmp");
    fs::remove(link);
    fs::create_symlink(given + "/foto.bmp", link);
    const std::string script = temp_path("shoot-wallpaper.script");
    write_file(script, "0s screenshot " + given + "/fotopeq.bmp\n");

    const struct { std::string program, dir, args; } cases[] = {
        {beside + "/velora-board", beside + "/wallpapers", "--uart " + beside + "/wallpapers/foto.bmp"},
        {beside + "/velora-board", beside + "/wallpapers", "--status " + beside + "/wallpapers/sbyneg.bmp"},
        {installed + "/bin/velora-board", installed + "/share/velora/wallpapers",
         "--events " + installed + "/share/velora/wallpapers/sby.bmp"},
        {installed + "/bin/velora-board", installed + "/share/velora/wallpapers",
         "--vcd " + installed + "/bin/../share/velora/wallpapers/fotopeq.bmp"},
        {VELORA_BOARD, given, "--wallpapers " + given + " --uart " + given + "/foto.bmp"},
        {VELORA_BOARD, given, "--wallpapers " + given + " --status " + given + "/sbyneg.bmp"},
        {VELORA_BOARD, given, "--wallpapers " + given + " --screenshot 0s:" + given + "/sby.bmp"},
        {VELORA_BOARD, given, "--wallpapers " + given + " --script " + script},
        {VELORA_BOARD, given, "--wallpapers " + given + " --uart " + link},
    };
    for (const auto& c : cases) {
        const std::string before = pictures(c.dir);
        ASSERT_EQ(before.size(), 4 * slurp(std::string(VELORA_WALLPAPERS) + "/foto.bmp").size());
        const std::string err = temp_path("wp-out.err");
        const std::string cmd = c.program + " --headless --until 100ms " + c.args + " " + VELORA_ELF +
                                " >/dev/null 2>" + err + " </dev/null";
        const int status = std::system(cmd.c_str());
        const std::string said = slurp(err);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), 2) << c.args << "\n" << said;
        EXPECT_EQ(lines(said), 1u) << c.args << "\n" << said;
        EXPECT_NE(said.find("names the same file as wallpaper"), std::string::npos) << c.args << "\n" << said;
        EXPECT_TRUE(pictures(c.dir) == before) << c.args << ": a wallpaper was changed";
    }
    // The same outputs elsewhere are fine.
    const Result ok = run_board("--headless --until 100ms --wallpapers " + given + " --uart /dev/null --status " +
                                temp_path("fine.json") + " " + VELORA_ELF);
    EXPECT_EQ(ok.code, 0) << ok.err;
    fs::remove_all(beside);
    fs::remove_all(installed);
}

// A contact settles within 100 ms (the documented bound) or it is no
// contact: longer bounce is refused, the bound itself runs.
TEST(CarelessUse, BounceBeyondWhatAContactDoesIsRefused)
{
    const struct { std::string args; int code; } cases[] = {
        {"--bounce 100ms", 0},   {"--key-bounce 0.1s", 0}, {"--bounce 100.001ms", 2}, {"--key-bounce 1s", 2},
        {"--bounce 640h", 2},    {"--key-bounce 5124h", 2},
    };
    for (const auto& c : cases) {
        const Result r = run_board("--headless --until 200ms --uart /dev/null " + c.args + " " + VELORA_ELF);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
        if (c.code != 0) {
            EXPECT_EQ(lines(r.err), 1u) << c.args << "\n" << r.err;
            EXPECT_NE(r.err.find("at most 100 ms"), std::string::npos) << c.args << "\n" << r.err;
            EXPECT_NE(r.err.find(c.args.substr(0, c.args.find(' '))), std::string::npos) << r.err;
        }
    }
}

TEST(CarelessUse, AnUnknownEngineInTheEnvironmentIsNamedAsSuch)
{
    const Result env = run_board(std::string("--headless --until 1ms ") + VELORA_ELF, "VELORA_CPU=bogus");
    EXPECT_EQ(env.code, 2) << env.err;
    EXPECT_EQ(lines(env.err), 1u) << env.err;
    EXPECT_NE(env.err.find("VELORA_CPU=bogus"), std::string::npos) << env.err;
    // --cpu given overrides the environment, and a bad one is named as the option.
    const Result opt = run_board(std::string("--headless --cpu z80 --until 1ms ") + VELORA_ELF, "VELORA_CPU=bogus");
    EXPECT_EQ(opt.code, 2) << opt.err;
    EXPECT_NE(opt.err.find("--cpu z80"), std::string::npos) << opt.err;
    const Result fine = run_board(std::string("--headless --cpu arm7tdmi --until 1ms --uart /dev/null ") + VELORA_ELF,
                                  "VELORA_CPU=bogus");
    EXPECT_EQ(fine.code, 0) << fine.err;
}

// Whether `pid` has a handler for SIGTERM (its caught-signals mask).
bool catches_sigterm(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// Every stop signal, sent at many moments of the start-up (from the moment
// the program catches signals, while it reads 16 MiB of --uart-in, the
// image and the pictures) and of the run: the run ends with 128 + the
// signal's number and its status written, every time.
TEST(CarelessUse, EveryStopSignalAtAnyMomentWritesTheStatus)
{
    const std::string input = temp_path("big-uart-in.bin");
    write_file(input, std::string(16u << 20, 'u'));
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};
    const int delays_us[] = {0, 100, 300, 600, 1000, 1500, 2000, 3000, 4000, 6000, 8000, 12000, 20000, 40000};
    int tries = 0;
    for (const int delay : delays_us)
        for (const int sig : signals) {
            if ((tries++ % 3) != 0 && delay > 2000)
                continue;   // fewer tries once the run is under way
            const std::string status = temp_path("early-status.json");
            std::remove(status.c_str());
            const pid_t pid = fork();
            if (pid == 0) {
                std::freopen("/dev/null", "w", stdout);
                std::freopen("/dev/null", "w", stderr);
                execl(VELORA_BOARD, VELORA_BOARD, "--headless", "--until", "1h", "--uart", "/dev/null", "--uart-in",
                      input.c_str(), "--status", status.c_str(), VELORA_ELF, static_cast<char*>(nullptr));
                _exit(127);
            }
            for (int i = 0; i < 20000 && !catches_sigterm(pid); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            kill(pid, sig);
            int st = 0;
            waitpid(pid, &st, 0);
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay) + " us");
            ASSERT_TRUE(WIFEXITED(st)) << "ended by the signal itself";
            EXPECT_EQ(WEXITSTATUS(st), 128 + sig);
            const std::string json = slurp(status);
            EXPECT_EQ(json.rfind("{\"simulated_ms\": ", 0), 0u) << json;
            EXPECT_NE(json.find("\"fault\": null}"), std::string::npos) << json;
        }
}

// A stop signal while the board waits on a pipe that never ends (its
// writer keeps it open, sending nothing): the read gives up, the run ends
// as stopped, with its status.
TEST(CarelessUse, AStopSignalEndsAReadOfAPipeThatNeverEnds)
{
    const std::string fifo = temp_path("never.fifo"), status = temp_path("fifo-status.json");
    std::remove(fifo.c_str());
    std::remove(status.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string cmd = "sleep 30 >" + fifo + " & writer=$!; " + VELORA_BOARD +
                            " --headless --until 1s --uart /dev/null --uart-in " + fifo + " --status " + status +
                            " " + VELORA_ELF + " 2>/dev/null </dev/null & pid=$!; sleep 0.5; kill -TERM $pid; " +
                            "wait $pid; rc=$?; kill $writer; exit $rc";
    const int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 143);
    EXPECT_NE(slurp(status).find("\"simulated_ms\": 0.000"), std::string::npos) << slurp(status);
}

// An X display that takes connections and never answers them: a listening
// socket in the abstract namespace where Xlib looks first for display N.
class SilentDisplay {
public:
    SilentDisplay()
    {
        for (int n = 700 + getpid() % 200; n < 1000 && display_.empty(); ++n) {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + 1, path.c_str(), path.size());
            const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 16) == 0)
                display_ = ":" + std::to_string(n);
            else
                close(fd_);
        }
    }
    ~SilentDisplay() { close(fd_); }
    const std::string& display() const { return display_; }

private:
    int fd_ = -1;
    std::string display_;
};

// A DISPLAY that nothing answers on is no display: the check says so in one
// line within seconds, and a run goes on headless to its end (so `make run`
// plays the demo ride there).
TEST(CarelessUse, ADisplayThatNeverAnswersCountsAsNone)
{
    SilentDisplay silent;
    ASSERT_FALSE(silent.display().empty());
    const std::string env = "env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=" + silent.display() + " timeout 30";
    const auto start = std::chrono::steady_clock::now();
    const Result check = run_board("--check-display", env);
    EXPECT_EQ(check.code, 1) << check.err;
    EXPECT_EQ(lines(check.err), 1u) << check.err;
    EXPECT_NE(check.err.find("'" + silent.display() + "' does not answer"), std::string::npos) << check.err;
    const std::string status = temp_path("silent-display.json");
    const Result run = run_board("--until 2s --uart /dev/null --status " + status + " " + VELORA_ELF, env);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("running headless"), std::string::npos) << run.err;
    EXPECT_NE(slurp(status).find("\"simulated_ms\": 2000.000"), std::string::npos) << slurp(status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

} // namespace
} // namespace velora::test

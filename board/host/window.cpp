// The window session: the real-time loop that runs the board behind the
// board's face, the inputs of each frame and their recording.
#include "host/window.h"

#include "host/excerpt.h"
#include "host/script.h"
#include "host/window_face.h"
#include "host/window_input.h"
#include "host/window_video.h"

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace velora {

namespace {

constexpr Picos kFrame = kPicosPerSecond / 60;
// The board is run in pieces of at most this much simulated time, so a slow
// stretch of firmware cannot hold the window for long.
constexpr Picos kRunPiece = 2 * kPicosPerMs;
// Wall time a frame may spend running the board before it draws anyway.
constexpr double kRunBudgetMs = 25.0;
// Falling further behind the wall clock than this gives up the difference:
// the board then runs as fast as it can instead of catching up in a burst.
constexpr Picos kMaxLag = 200 * kPicosPerMs;
// One step while paused (the N key).
constexpr Picos kStep = 10 * kPicosPerMs;

// How the board's time follows the wall clock.
enum class Pace { RealTime, Ten, AsFastAsPossible };

constexpr const char* kRecordingHeader =
    "Inputs of a velora-board window session, replayable headless.\n"
    "Each edge was applied between two frames, at the simulated time given here;\n"
    "a replay applies it at the same time and so repeats the session:\n"
    "  velora-board --headless --script FILE --until <end time below> IMAGE";

class Session {
public:
    Session(Board& board, const WindowOptions& options) : board_(board), options_(options)
    {
        for (const InjectedInput& in : options.inject)
            if (in.input >= 0 && in.input <= InjectedInput::kHelp)
                injections_.push_back(in);
        std::stable_sort(injections_.begin(), injections_.end(),
                         [](const InjectedInput& a, const InjectedInput& b) { return a.at < b.at; });
    }
    ~Session()
    {
        face_.reset();
        if (renderer_)
            SDL_DestroyRenderer(renderer_);
        if (window_)
            SDL_DestroyWindow(window_);
    }

    int run();

private:
    bool open();
    void handle(const SDL_Event& e);
    void push_injections();
    void apply_inputs();
    void run_board();
    void read_uart_input();
    void window_key(SDL_Keycode sym);
    void set_pace(Pace pace);
    void restart_pacing();
    int finish(int code);
    void record_error(int error) const
    {
        std::fprintf(stderr, "velora-board: %s: cannot write the record file: %s\n",
                     excerpt(options_.record, 200).c_str(), std::strerror(error));
    }

    Board& board_;
    const WindowOptions& options_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    std::unique_ptr<BoardFace> face_;
    ScriptWriter recording_;
    std::vector<InjectedInput> injections_;
    size_t next_injection_ = 0;
    HeldInputs held_;
    bool quit_ = false;

    // Simulated time the board has been run to (a whole microsecond), and the
    // pair of wall and simulated times that real-time pacing counts from.
    Picos reached_ = 0;
    std::chrono::steady_clock::time_point wall_anchor_;
    Picos sim_anchor_ = 0;
    double speed_ = 1.0;
    Pace pace_ = Pace::RealTime;
    bool paused_ = false;
    Picos step_to_ = 0;        // while paused: a step runs the board up to here
    bool help_ = false;
    bool uart_in_open_ = true;
};

bool Session::open()
{
    const Layout layout(options_.scale);
    window_ = SDL_CreateWindow("Velora - virtual S3CEV40", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               layout.width, layout.height, SDL_WINDOW_RESIZABLE);
    if (!window_)
        return false;
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (!renderer_)
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (!renderer_)
        return false;
    // The face is drawn at its own size and scaled to whatever size the
    // window is given (keeping its proportions); mouse positions come back
    // in the face's coordinates.
    SDL_RenderSetLogicalSize(renderer_, layout.width, layout.height);
    face_ = std::make_unique<BoardFace>(renderer_, options_.scale);
    return face_->ok();
}

void Session::handle(const SDL_Event& e)
{
    switch (e.type) {
    case SDL_QUIT:
        quit_ = true;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        if (e.key.keysym.sym == SDLK_ESCAPE) {
            if (e.type == SDL_KEYDOWN)
                quit_ = true;
            break;
        }
        if (e.key.repeat)
            break;
        if (e.type == SDL_KEYDOWN)
            window_key(e.key.keysym.sym);
        const int input = input_of_key(e.key.keysym.sym);
        if (input >= 0)
            held_.keyboard(input, e.type == SDL_KEYDOWN);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT)
            held_.mouse_down(face_->layout().control_at(e.button.x, e.button.y));
        break;
    case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT)
            held_.mouse_up();
        break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
            held_.release_all();
        break;
    default:
        break;
    }
}

// Queues the synthetic events that are due as SDL events, handled with the
// user's own in the same frame.
void Session::push_injections()
{
    while (next_injection_ < injections_.size() && injections_[next_injection_].at <= reached_) {
        const InjectedInput& in = injections_[next_injection_++];
        const SDL_Rect control =
            in.input < kInputCount ? face_->layout().controls[in.input] : SDL_Rect{0, 0, 0, 0};
        SDL_Event e = injected_event(in, control, SDL_GetWindowID(window_));
        SDL_PushEvent(&e);
    }
}

// Applies every change of the held inputs at the time the board has reached,
// and records it with exactly that time.
void Session::apply_inputs()
{
    held_.changes(reached_, [this](int input, bool down) {
        const ScriptAction action = input_action(input, down);
        apply_action(board_, action);
        recording_.event(reached_, action);
    });
}

// Pacing counts from here again: after a pause, a change of speed, a lag.
void Session::restart_pacing()
{
    wall_anchor_ = std::chrono::steady_clock::now();
    sim_anchor_ = reached_;
}

void Session::set_pace(Pace pace)
{
    pace_ = pace;
    restart_pacing();
}

// The window's own keys: pause and resume, a step while paused, the
// speed, the help.
void Session::window_key(SDL_Keycode sym)
{
    switch (sym) {
    case SDLK_SPACE:
        paused_ = !paused_;
        step_to_ = reached_;
        restart_pacing();
        break;
    case SDLK_n:
        if (paused_)
            step_to_ = std::max(step_to_, reached_) + kStep;
        break;
    case SDLK_F2: set_pace(Pace::RealTime); break;
    case SDLK_F3: set_pace(Pace::Ten); break;
    case SDLK_F4: set_pace(Pace::AsFastAsPossible); break;
    case SDLK_F1: help_ = !help_; break;
    default: break;
    }
}

// What has arrived on the UART input since the last frame, without
// waiting: given to the board at the time it has reached, as a script's
// `uart` line would be, and recorded as one.
void Session::read_uart_input()
{
    if (options_.uart_in_fd < 0 || !uart_in_open_)
        return;
    std::string bytes;
    for (;;) {
        pollfd fd{options_.uart_in_fd, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(options_.uart_in_fd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            uart_in_open_ = false;   // the end of the input (or an error): nothing more comes
            break;
        }
        bytes.append(buf, size_t(n));
        if (bytes.size() >= 64 * 1024)
            break;
    }
    if (bytes.empty())
        return;
    ScriptAction action;
    action.kind = ScriptAction::Kind::Uart;
    action.text = bytes;
    apply_action(board_, action);
    recording_.event(reached_, action);
}

// Runs the board up to the simulated time that matches the wall time since
// the start (ten times it at 10x; as far as a frame's budget allows at the
// fastest; a step while paused), in pieces, for at most a frame's budget
// of wall time.
void Session::run_board()
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double wall_ps = std::chrono::duration<double, std::pico>(start - wall_anchor_).count();
    const double factor = pace_ == Pace::Ten ? 10.0 : 1.0;
    Picos target = paused_                           ? std::max(step_to_, reached_)
                   : pace_ == Pace::AsFastAsPossible ? kNever / 2
                                                     : sim_anchor_ + Picos(wall_ps * factor);
    if (options_.until)
        target = std::min(target, *options_.until);
    target -= target % kPicosPerUs;
    const Picos from = reached_;
    while (reached_ < target) {
        const Picos piece = std::min(target, reached_ + kRunPiece);
        const Board::Stop stop =
            options_.run_to ? options_.run_to(piece) : board_.run_to(piece, Board::kCallReturn);
        // Held by a debugger: time stands still. A halted board stays as it
        // is while the window shows what stopped it, up to the end time.
        if (stop == Board::Stop::Debug)
            break;
        reached_ = piece;
        if (std::chrono::duration<double, std::milli>(Clock::now() - start).count() > kRunBudgetMs)
            break;
    }
    const double spent = std::chrono::duration<double, std::pico>(Clock::now() - start).count();
    if (spent > 0 && reached_ > from) {
        const double ratio = double(reached_ - from) / spent;
        speed_ = 0.9 * speed_ + 0.1 * (pace_ == Pace::RealTime ? std::min(1.0, ratio) : ratio);
    }
    if (!paused_ && pace_ != Pace::AsFastAsPossible && target - reached_ > Picos(double(kMaxLag) * factor))
        restart_pacing();
}

// Ends the recording with the session's end time; a recording that could
// not be written turns the result into 2.
int Session::finish(int code)
{
    recording_.comment("session ended at " + format_time_us(reached_));
    if (!recording_.close()) {
        record_error(errno);
        return 2;
    }
    return code;
}

int Session::run()
{
    if (options_.scale < 1 || options_.scale > 8) {
        std::fprintf(stderr, "velora-board: window scale %d: use 1 to 8\n", options_.scale);
        return 2;
    }
    if (!options_.record.empty()) {
        if (!recording_.open(options_.record)) {
            record_error(errno);
            return 2;
        }
        recording_.comment(kRecordingHeader);
    }
    if (!open()) {
        std::fprintf(stderr, "velora-board: cannot open the window: %s\n", one_line(SDL_GetError()).c_str());
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    reached_ = board_.clock().now();
    reached_ -= reached_ % kPicosPerUs;
    sim_anchor_ = reached_;
    wall_anchor_ = Clock::now();
    auto next_frame = wall_anchor_;
    for (;;) {
        if (options_.serve)
            options_.serve();
        push_injections();
        SDL_Event e;
        while (SDL_PollEvent(&e))
            handle(e);
        if (quit_)
            break;
        if (options_.stop_requested && options_.stop_requested())
            return finish(130);
        apply_inputs();
        read_uart_input();
        if (options_.until && reached_ >= *options_.until)
            break;
        try {
            run_board();
        } catch (...) {
            finish(0);
            throw;
        }
        FaceStatus status{speed_, recording_.is_open(), {}, {}};
        if (board_.halted() && options_.stop_text)
            status.stop_text = options_.stop_text();
        status.pace = pace_ == Pace::Ten ? "10X" : pace_ == Pace::AsFastAsPossible ? "MAX" : "";
        status.paused = paused_;
        status.debugger = options_.debugger_holds && options_.debugger_holds();
        status.help = help_;
        if (options_.failure_text)
            status.failure = options_.failure_text();
        face_->draw(board_, status);
        next_frame += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::pico>(kFrame));
        const auto now = Clock::now();
        if (next_frame > now)
            SDL_Delay(uint32_t(std::chrono::duration<double, std::milli>(next_frame - now).count()));
        else
            next_frame = now;
    }
    return finish(0);
}

} // namespace

bool window_available(std::string* why)
{
    // Kept open when it succeeds: the session that follows then does not
    // connect to the display a second time.
    static std::unique_ptr<SdlVideo> kept;
    auto video = std::make_unique<SdlVideo>();
    if (!video->ok) {
        if (why)
            *why = video->error;
        return false;
    }
    if (!kept)
        kept = std::move(video);
    return true;
}

int run_window(Board& board, const WindowOptions& options)
{
    SdlVideo video;
    if (!video.ok) {
        std::fprintf(stderr, "velora-board: no display for the window: %s\n", one_line(video.error).c_str());
        return 2;
    }
    Session session(board, options);
    return session.run();
}

} // namespace velora

// A GDB remote-protocol server for the board: gdb (`target remote :PORT`)
// stops and resumes the CPU, steps it, reads and writes registers and
// memory (device registers through their side-effect-free peek), sets
// breakpoints and watchpoints, and asks the board through `monitor`.
//
// The server listens on the loopback interface only and is driven by the
// front end's loop: serve() answers the debugger, run_to() runs the board
// while the debugger lets it. While the debugger holds the CPU nothing runs
// and simulated time stands still, so a session gives the same run as one
// without the debugger. Packets are bounded (kMaxPacket); a longer one is
// refused.
//
// Replies never block the board: they go out on a non-blocking socket, what
// the client has not taken yet waits in a queue of at most kMaxQueued
// bytes, and a client that lets it grow past that (one that sends without
// reading) is dropped with one line on stderr; the run then goes on as
// after a detach. A Ctrl-C that arrives while the CPU is held between two
// of gdb's own requests (as gdb steps past a breakpoint on its way to a
// `finish`) is kept and answered at the next resume, so it stops the CPU
// at once.
#pragma once

#include "s3cev40/board.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velora {

struct GdbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class GdbServer {
public:
    static constexpr size_t kMaxPacket = 4096;
    // Reply bytes queued for a client beyond what its socket took.
    static constexpr size_t kMaxQueued = 64 * 1024;

    // Listens on 127.0.0.1:port (0: a free port the system picks). Throws
    // GdbError when it cannot. With `hold_at_start` the CPU waits before
    // its first instruction until a debugger continues; without, the board
    // runs from the start and a debugger attaches to the run as it goes
    // (stopping it where it is).
    GdbServer(Board& board, uint16_t port, bool hold_at_start = true);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    // Accepts a debugger, reads what it sent and answers, waiting up to
    // timeout_ms for something to arrive.
    void serve(int timeout_ms);
    // True while the CPU must not run: until the first debugger attaches
    // and continues, and while a debugger has it stopped.
    bool holding() const { return holding_; }
    // Runs the board towards `limit` unless holding; a stop the debugger
    // asked for (breakpoint, watchpoint, step) is reported to it and holds
    // the CPU. A halt is reported to an attached debugger once as a signal,
    // and returned (Stop::Halted) when it continues from there.
    Board::Stop run_to(Picos limit);
    // gdb's kill: the board is to exit.
    bool kill_requested() const { return kill_; }
    // The run has ended with the board's exit code: reported to an attached
    // debugger as the program's exit.
    void run_ended(int code);
    // True while a debugger is connected.
    bool attached() const { return client_ >= 0; }
    // `monitor screenshot FILE`: writes the panel as a PNG; returns what
    // went wrong, empty when written. Unset: the command is refused.
    std::function<std::string(const std::string& file)> screenshot;

private:
    struct Point {
        char type;          // '0'..'4' as in the Z packets
        uint32_t address, length;
    };
    void accept_client();
    void drop_client();
    void receive();
    void handle(const std::string& packet);
    void send_packet(const std::string& body);
    void send_raw(const std::string& bytes);
    bool flush_output();
    void drain_output(int timeout_ms);
    void client_lost();
    void stopped(const std::string& reply);
    void resume(bool step);
    std::string stop_reply_for_debug_end();
    std::string read_registers() const;
    std::string read_memory(uint32_t address, uint32_t length);
    bool write_memory(uint32_t address, const std::string& bytes);
    std::string query(const std::string& packet);
    std::string monitor(const std::string& command);
    std::string banked_registers();
    std::string device_registers(const std::string& device);
    std::string devices();
    void set_register(unsigned n, uint32_t value);
    uint32_t register_value(unsigned n) const;
    std::string point(const std::string& packet, bool insert);
    void arm(const Point& p, bool on);
    void release_points();
    void let_go();

    Board& board_;
    int listen_ = -1;
    int client_ = -1;
    uint16_t port_ = 0;
    bool holding_ = true;
    bool kill_ = false;
    bool ack_ = true;
    bool halt_reported_ = false;
    // gdb takes an ARM watchpoint to stop before the access and steps once
    // to complete it; the board stops after the access, so that step is
    // answered without running.
    bool step_done_ = false;
    // The debugger wrote the image's entry (gdb's `load`): the next resume
    // from there starts the board again through the boot code.
    bool image_loaded_ = false;
    std::string last_stop_ = "S05";
    // A Ctrl-C that came while the CPU was held: the next resume stops at once.
    bool interrupt_pending_ = false;
    std::string in_;          // bytes received, not yet a whole packet
    std::string out_;         // reply bytes the client has not taken yet
    std::vector<Point> points_;
};

} // namespace velora

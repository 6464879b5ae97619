// The virtual S3CEV40: the CPU, the S3C44B0X with its on-chip blocks, the
// board's own devices (keypad, push buttons, LEDs, 8-segment display), RAM
// and the boot ROM, on one simulated time base. Front ends (the command
// line, the window, the tests' harness) drive a Board: they load an image,
// power it on and run it up to a simulated time.
#pragma once

#include "cpu/cpu.h"
#include "s3c44b0x/chip.h"
#include "s3cev40/image_loader.h"
#include "s3cev40/keypad.h"
#include "s3cev40/leds.h"
#include "s3cev40/push_buttons.h"
#include "s3cev40/segs.h"
#include "sim/device.h"
#include "sim/event_log.h"
#include "sim/sim_clock.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// Which engine runs the CPU: our ARM7TDMI interpreter, or Unicorn as the
// reference. UnicornBlockTimed, for the benchmark's comparison only, is
// Unicorn charging whole translated blocks (see make_unicorn_block_timed_cpu);
// no name selects it.
enum class CpuKind { Arm7tdmi, Unicorn, UnicornBlockTimed, Jit };
// Without VELORA_CPU: our core translating where the host is x86-64, else
// interpreting.
#if defined(__x86_64__)
inline constexpr CpuKind kDefaultCpu = CpuKind::Jit;
inline constexpr const char* kDefaultCpuName = "jit";
#else
inline constexpr CpuKind kDefaultCpu = CpuKind::Arm7tdmi;
inline constexpr const char* kDefaultCpuName = "arm7tdmi";
#endif
// The engine named in VELORA_CPU ("arm7tdmi", "jit" or "unicorn"),
// kDefaultCpu when unset; throws std::invalid_argument for another name.
CpuKind default_cpu_kind();
// "arm7tdmi", "jit" or "unicorn"; nullopt for another name.
std::optional<CpuKind> cpu_kind_named(const std::string& name);

// What the CPU was doing when it last entered an exception: where a crash
// report comes from once the firmware has stopped in a fatal handler.
struct ExceptionEntry {
    enum class Kind { None, Undefined, Swi, Irq, Fiq };
    Kind kind = Kind::None;
    uint32_t pc = 0;          // the instruction that faulted, or the interrupted one
    int source = -1;          // an IRQ's source (INTPND bit)
    Picos at = 0;
    // Cpu::exception_returns(mode) right after the entry: while it stays so,
    // the handler has not returned.
    uint64_t returns = 0;
    // r0..r12, sp, lr, pc and cpsr of the interrupted program, then the
    // exception mode's lr and spsr as the entry set them.
    std::array<uint32_t, 17> regs{};
    uint32_t banked_lr = 0, banked_spsr = 0;
};

// Follows the CPU for a trace while set on a board (set_tracer).
class BoardTracer {
public:
    virtual ~BoardTracer() = default;
    // After each instruction that ran (only when the tracer asked for every
    // instruction): its address, the CPSR it ran with, and the time it
    // started at.
    virtual void instruction(uint32_t pc, uint32_t cpsr, Picos at) = 0;
    // The board has just entered an exception or interrupt (`entry` as
    // last_entry(mode) now has it).
    virtual void exception(const ExceptionEntry& entry, ArmMode mode) = 0;
    // The instruction at `pc` returned from `mode` to `to_pc`, restoring
    // CPSR from the SPSR (`subs pc, lr, #4`, `movs pc, lr`, `ldm ... ^`).
    virtual void exception_return(ArmMode mode, uint32_t pc, uint32_t to_pc, uint32_t cpsr) = 0;
    // The watchdog reset the chip while the CPU was at `pc` in `cpsr`.
    virtual void watchdog_reset(uint32_t pc, uint32_t cpsr) = 0;
};

class Board {
public:
    static constexpr uint32_t kRomBase = 0x00000000;
    static constexpr uint32_t kRomSize = 0x00200000;
    static constexpr uint32_t kRamBase = 0x0c000000;
    static constexpr uint32_t kRamSize = 0x00800000;
    // The chip's internal SRAM (the cache's memory while the cache is off).
    static constexpr uint32_t kSramBase = Timing::kSramBase;
    static constexpr uint32_t kSramSize = Timing::kSramSize;
    static constexpr uint32_t kImageBase = velora::kImageBase;
    static constexpr uint32_t kImageEnd = velora::kImageEnd;
    static constexpr uint32_t kHandlerTable = 0x0c7fff00;
    // Fixed places in the boot ROM.
    static constexpr uint32_t kIrqVector = 0x18;
    static constexpr uint32_t kFiqVector = 0x1c;         // FIQ is never vectored
    static constexpr uint32_t kIrqVectorBase = 0x200;   // + 32 * source in vectored mode
    static constexpr uint32_t kCallReturn = 0xf00;      // host calls return here
    static constexpr uint32_t kIdleLoop = 0xf04;        // where the harness parks the CPU
    static constexpr uint32_t kEntryPointWord = 0xffc;  // entry address the boot code jumps to
    static constexpr uint32_t kBranchToSelf = 0xeafffffe;
    static constexpr uint32_t kThumbBranchToSelf = 0xe7fe;
    // How often the board looks for the end of a handler while another
    // interrupt waits for the CPU's IRQ bit to clear (on an engine that does
    // not sample the interrupt lines between instructions).
    static constexpr Picos kIrqPoll = 20 * kPicosPerUs;

    explicit Board(CpuKind cpu = default_cpu_kind());
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads the firmware image (ELF or raw binary); throws FileError/ImageError.
    void load_image(const std::string& path);
    // Copies a file into RAM at `address` (the wallpaper bitmaps).
    void load_blob(uint32_t address, const std::string& path);
    // Copies bytes into RAM at `address`; `name` names them in the
    // ImageError thrown when they do not fit.
    void load_bytes(uint32_t address, std::string_view bytes, const std::string& name);
    // Resets the CPU into the boot code and every device to its reset state.
    // RAM keeps what was loaded.
    void power_on();
    // How often the watchdog has reset the chip since power-on. Each reset
    // restarts the CPU through the boot code with RAM kept, and is logged
    // ("reset watchdog").
    unsigned watchdog_resets() const { return watchdog_resets_; }

    // Runs firmware and devices until the clock reaches `t`. Throws CpuFault
    // for a state the board cannot go on from.
    void run_until(Picos t);
    void run_for(Picos d) { run_until(clock_.now() + d); }

    // Why run_to stopped.
    enum class Stop {
        Deadline,      // the clock reached the limit
        ReachedExit,   // pc reached the exit address
        Debug,         // a breakpoint, watchpoint or instruction limit of the CPU (debug_end())
        Halted,        // the CPU halted, with stop_on_halt set, or a guest error stopped it
        Requested,     // stop_run() was called
    };
    // Runs until the clock reaches `limit` or the pc reaches `exit_address`.
    Stop run_to(Picos limit, uint32_t exit_address);

    // True once the CPU sits in a branch-to-self with IRQ and FIQ disabled
    // and no watchdog counts towards a reset: nothing can ever change its
    // state again (a fatal handler has stopped). True as well once a guest
    // error stopped the run (set_stop_on_guest_error).
    bool halted() const;
    // With this set, the first guest error stops the CPU after the
    // instruction that made it, as a fault: halted() turns true and run_to
    // stops with Stop::Halted once UART0 has sent what was queued.
    void set_stop_on_guest_error(bool on) { stop_on_guest_error_ = on; }
    // The guest error that stopped the run, if one did.
    const std::optional<GuestErrorLog::Report>& guest_error_stop() const { return guest_error_stop_; }
    // Whether the CPU's clock is stopped in a power-down mode (CLKCON's IDLE,
    // SL_IDLE, STOP), waiting for its wake-up.
    bool cpu_sleeping() const { return chip_.clkpower().power_mode() != ClockPower::PowerMode::Normal; }
    // With this set, run_to stops with Stop::Halted once the CPU has halted
    // and UART0 has sent what was queued (a fatal handler's message).
    void set_stop_on_halt(bool on) { stop_on_halt_ = on; }
    // Ends the run_to in progress once the current event has run, with
    // Stop::Requested: for a front end that has seen what ends its run (a
    // failed expectation of a script).
    void stop_run()
    {
        stop_requested_ = true;
        clock_.end_slice();
    }
    // Why the CPU stopped with Stop::Debug.
    RunEnd debug_end() const { return debug_end_; }
    // The last exception the CPU entered in `mode` (UND, SVC for SWI, ABT,
    // IRQ, FIQ); kind None when there was none.
    const ExceptionEntry& last_entry(ArmMode mode) const;

    // While a tracer is set the CPU runs one instruction at a time (with
    // `every_instruction`) or while a handler runs (from an exception entry
    // to its return), so that every return is seen; the run is the same
    // instruction for instruction as without it, only slower. nullptr: no
    // tracer, the CPU at full speed.
    void set_tracer(BoardTracer* tracer, bool every_instruction)
    {
        tracer_ = tracer;
        trace_each_ = every_instruction;
    }

    const LoadedImage& image() const { return image_; }
    uint32_t symbol(const std::string& name) const;
    bool has_symbol(const std::string& name) const;

    // RAM as host memory. Whoever writes code there behind the CPU calls
    // ram_written() afterwards.
    uint8_t* ram() { return ram_.get(); }
    const uint8_t* ram() const { return ram_.get(); }
    void ram_written(uint32_t address, size_t size) { cpu_->code_changed(address, size); }
    // The word at a RAM or ROM address (0 elsewhere).
    uint32_t word_at(uint32_t address) const;
    // The device mapped at `address`, with the offset into it (nullptr when
    // none is).
    MmioDevice* device_at(uint32_t address, uint32_t& offset) const;
    // Every memory-mapped device with its place, in the chip's register
    // space first (the unassigned remainder included).
    const std::vector<Mapping>& mappings() const { return mappings_; }

    // What UART0 has sent since power-on (or the last clear), while kept.
    const std::string& uart_output() const { return uart_output_; }
    void clear_uart_output() { uart_output_.clear(); }
    // Whether uart_output() keeps what UART0 sends (the default). A long run
    // that only passes it to on_uart_output turns this off, so its memory
    // does not grow with the run.
    void keep_uart_output(bool keep)
    {
        keep_uart_output_ = keep;
        if (!keep)
            uart_output_ = std::string();
    }
    // Extra sink for UART0 output (stdout or a file in the command line).
    std::function<void(char)> on_uart_output;

    bool led_left() const { return leds_.lit(Leds::Left); }
    bool led_right() const { return leds_.lit(Leds::Right); }

    // The LCD panel as it shows now: 320 x 240 grey densities (0 white,
    // 15 black), blank while the controller's video output is off.
    PanelImage panel() const { return chip_.lcd().render(); }
    bool lcd_on() const { return chip_.lcd().enabled(); }

    SimClock& clock() { return clock_; }
    const SimClock& clock() const { return clock_; }
    EventLog& events() { return events_; }
    GuestErrorLog& guest_errors() { return guest_errors_; }
    Cpu& cpu() { return *cpu_; }
    const Cpu& cpu() const { return *cpu_; }
    Chip& chip() { return chip_; }
    InterruptController& intc() { return chip_.intc(); }
    ClockPower& clkpower() { return chip_.clkpower(); }
    PwmTimers& timers() { return chip_.timers(); }
    Uart& uart() { return chip_.uart(); }
    Uart& uart1() { return chip_.uart1(); }
    IoPorts& ports() { return chip_.ports(); }
    LcdController& lcd() { return chip_.lcd(); }
    const LcdController& lcd() const { return chip_.lcd(); }
    Rtc& rtc() { return chip_.rtc(); }
    Watchdog& watchdog() { return chip_.watchdog(); }
    SystemConfig& syscfg() { return chip_.syscfg(); }
    MemoryController& memctl() { return chip_.memctl(); }
    Segs& segs() { return segs_; }
    const Segs& segs() const { return segs_; }
    Leds& leds() { return leds_; }
    // Input: keypad().set_key(k, down), buttons().set(PushButtons::Left, down).
    Keypad& keypad() { return keypad_; }
    const Keypad& keypad() const { return keypad_; }
    PushButtons& buttons() { return buttons_; }
    const PushButtons& buttons() const { return buttons_; }

private:
    void take_pending_interrupt();
    void interrupt_lines_changed();
    void take_exception(RunEnd why);
    void record_entry(ExceptionEntry::Kind kind, ArmMode mode, uint32_t pc, int source,
                      const std::array<uint32_t, 17>& before);
    void wake_if_due();
    std::array<uint32_t, 17> registers() const;
    bool at_branch_to_self() const;
    RunEnd traced_run(uint32_t exit_address);
    void reset(bool power_on);

    SimClock clock_;
    EventLog events_{clock_};
    GuestErrorLog guest_errors_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<uint8_t[]> ram_;
    std::unique_ptr<uint8_t[]> rom_;
    std::unique_ptr<uint8_t[]> sram_;
    LoadedImage image_;

    Chip chip_;
    Segs segs_{events_};
    Leds leds_{chip_.ports(), events_};
    Keypad keypad_{clock_, chip_.ports(), events_};
    PushButtons buttons_{clock_, chip_.ports(), events_};
    // Every device a power-on resets, and the memory-mapped ones with their
    // places (the chip's register space first).
    std::vector<Device*> devices_;
    std::vector<Mapping> mappings_;

    std::string uart_output_;
    bool keep_uart_output_ = true;
    bool stop_requested_ = false;
    unsigned watchdog_resets_ = 0;
    bool stop_on_halt_ = false;
    bool stop_on_guest_error_ = false;
    std::optional<GuestErrorLog::Report> guest_error_stop_;
    RunEnd debug_end_ = RunEnd::SliceEnd;
    BoardTracer* tracer_ = nullptr;
    bool trace_each_ = false;
    unsigned open_handlers_ = 0;   // exceptions entered and not yet returned from, while traced
    std::array<ExceptionEntry, 5> entries_{};   // UND, SVC, ABT, IRQ, FIQ
};

} // namespace velora

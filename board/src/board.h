// The virtual S3CEV40: the CPU, the chip's peripherals and the board's
// devices on one simulated time base, plus the resident boot code's loader
// and dispatch. Front ends (the command line, the window, the tests) drive a
// Board: they load an image, power it on and run it up to a simulated time,
// or call single firmware functions in it like a debugger would.
#pragma once

#include "clkpower.h"
#include "cpu/cpu.h"
#include "event_log.h"
#include "image_loader.h"
#include "intc.h"
#include "io_ports.h"
#include "keypad.h"
#include "lcd_controller.h"
#include "push_buttons.h"
#include "pwm_timers.h"
#include "register_file.h"
#include "rtc.h"
#include "segs.h"
#include "sim_clock.h"
#include "uart0.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// Which engine runs the CPU: our ARM7TDMI interpreter, or Unicorn as the
// reference.
enum class CpuKind { Arm7tdmi, Unicorn };
// The engine named in VELORA_CPU ("arm7tdmi" or "unicorn"), Arm7tdmi when
// unset; throws std::invalid_argument for another name.
CpuKind default_cpu_kind();
// "arm7tdmi" or "unicorn"; nullopt for another name.
std::optional<CpuKind> cpu_kind_named(const std::string& name);

class Board {
public:
    static constexpr uint32_t kRomBase = 0x00000000;
    static constexpr uint32_t kRomSize = 0x00200000;
    static constexpr uint32_t kRamBase = 0x0c000000;
    static constexpr uint32_t kRamSize = 0x00800000;
    static constexpr uint32_t kImageBase = 0x0c100000;
    static constexpr uint32_t kHandlerTable = 0x0c7fff00;
    static constexpr uint32_t kKeypadBase = 0x06000000;
    // Fixed places in the boot ROM.
    static constexpr uint32_t kIrqVector = 0x18;
    static constexpr uint32_t kFiqVector = 0x1c;
    static constexpr uint32_t kIrqVectorBase = 0x200;   // + 32 * source in vectored mode
    static constexpr uint32_t kCallReturn = 0xf00;      // host calls return here
    static constexpr uint32_t kIdleLoop = 0xf04;        // where idle_for parks the CPU
    static constexpr uint32_t kEntryPointWord = 0xffc;  // entry address the boot code jumps to
    static constexpr uint32_t kBranchToSelf = 0xeafffffe;
    // How often the board looks for the end of a handler while another
    // interrupt waits for the CPU's IRQ bit to clear (on an engine that does
    // not sample the interrupt lines between instructions).
    static constexpr Picos kIrqPoll = 20 * kPicosPerUs;
    // How long idle_for waits past its time for a handler to finish.
    static constexpr Picos kHandlerGrace = 100 * kPicosPerMs;

    explicit Board(CpuKind cpu = default_cpu_kind());
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads the firmware image (ELF or raw binary); throws FileError/ImageError.
    void load_image(const std::string& path);
    // Copies a file into RAM at `address` (the wallpaper bitmaps).
    void load_blob(uint32_t address, const std::string& path);
    // Resets the CPU into the boot code and every device to its reset state.
    // RAM keeps what was loaded.
    void power_on();

    // Runs firmware and devices until the clock reaches `t`. Throws CpuFault
    // for a state the board cannot go on from.
    void run_until(Picos t);
    void run_for(Picos d) { run_until(clock_.now() + d); }

    // True once the CPU sits in a branch-to-self with IRQ and FIQ disabled:
    // nothing can ever change its state again (a fatal handler has stopped).
    bool halted() const;

    // --- Debugger-style access for the tests ---
    // Powers on and runs the boot code up to the first instruction of the
    // image, with the stacks set up and the CPU in supervisor mode.
    void boot_to_entry();
    // Calls a firmware function with word arguments (the fifth and later on
    // the stack) and runs until it returns (nullopt when it does not return
    // within `limit`).
    // The caller's registers are restored afterwards; the status register
    // keeps what the function left in it (sys_init enables IRQ, for one).
    std::optional<uint32_t> call(const std::string& symbol, const std::vector<uint32_t>& args = {},
                                 Picos limit = 60 * kPicosPerSecond);
    std::optional<uint32_t> call_address(uint32_t address, const std::vector<uint32_t>& args, Picos limit);
    // Lets time pass with the CPU parked in an idle loop: interrupts are
    // still taken as the CPU's IRQ bit and the controller allow. A handler
    // running at the end is let finish (up to kHandlerGrace more); then the
    // CPU returns to where it was.
    void idle_for(Picos d);
    uint32_t symbol(const std::string& name) const;
    bool has_symbol(const std::string& name) const;
    const LoadedImage& image() const { return image_; }

    uint32_t read32(uint32_t address) const;
    uint16_t read16(uint32_t address) const;
    uint8_t read8(uint32_t address) const;
    void write32(uint32_t address, uint32_t value);
    void write8(uint32_t address, uint8_t value);
    std::string read_string(uint32_t address, size_t max = 4096) const;
    // A device register as the CPU would see it (reads may have side effects,
    // as URXH0's does). Throws CpuFault for an address with no device.
    uint32_t read_register(uint32_t address);
    void write_register(uint32_t address, uint32_t value);
    uint8_t* ram() { return ram_.get(); }
    const uint8_t* ram() const { return ram_.get(); }

    // What UART0 has sent since power-on (or the last clear).
    const std::string& uart_output() const { return uart_output_; }
    void clear_uart_output() { uart_output_.clear(); }
    // Extra sink for UART0 output (stdout or a file in the command line).
    std::function<void(char)> on_uart_output;

    // LEDs: port B pin 9 (left) and pin 10 (right), lit while driven low.
    bool led_left() const;
    bool led_right() const;

    // The LCD panel as it shows now: 320 x 240 grey densities (0 white,
    // 15 black), blank while the controller's video output is off.
    PanelImage panel() const { return lcd_.render(); }
    bool lcd_on() const { return lcd_.enabled(); }

    SimClock& clock() { return clock_; }
    const SimClock& clock() const { return clock_; }
    EventLog& events() { return events_; }
    Cpu& cpu() { return *cpu_; }
    const Cpu& cpu() const { return *cpu_; }
    InterruptController& intc() { return intc_; }
    ClockPower& clkpower() { return clkpower_; }
    PwmTimers& timers() { return timers_; }
    Uart0& uart() { return uart_; }
    IoPorts& ports() { return ports_; }
    Segs& segs() { return segs_; }
    const Segs& segs() const { return segs_; }
    LcdController& lcd() { return lcd_; }
    const LcdController& lcd() const { return lcd_; }
    // Input: keypad().set_key(k, down), buttons().set(PushButtons::Left, down).
    Keypad& keypad() { return keypad_; }
    const Keypad& keypad() const { return keypad_; }
    PushButtons& buttons() { return buttons_; }
    const PushButtons& buttons() const { return buttons_; }
    Rtc& rtc() { return rtc_; }
    RegisterFile& watchdog() { return watchdog_; }
    RegisterFile& sysregs() { return sysregs_; }

    // Registers a device model at a base address (page-aligned, `size`
    // bytes). All devices are registered before the first power_on, which
    // maps them and leaves the rest of the chip's register space unassigned.
    void map_device(uint32_t base, uint32_t size, MmioDevice& device);

private:
    enum class Stop { Deadline, ReachedExit };
    Stop run(Picos limit, uint32_t exit_address);
    void take_pending_interrupt();
    void interrupt_lines_changed();
    void take_exception(RunEnd why);
    uint32_t word_at(uint32_t address) const;
    void finish_memory_map();
    MmioDevice& device_at(uint32_t address, uint32_t& offset);
    void on_port_change(IoPorts::Port port, uint32_t before, uint32_t after);
    bool led_lit(uint32_t pin) const;

    SimClock clock_;
    EventLog events_{clock_};
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<uint8_t[]> ram_;
    std::unique_ptr<uint8_t[]> rom_;
    LoadedImage image_;

    InterruptController intc_;
    ClockPower clkpower_;
    PwmTimers timers_{clock_, intc_, clkpower_};
    Uart0 uart_{clock_, clkpower_};
    IoPorts ports_{intc_};
    Segs segs_{events_};
    LcdController lcd_{events_, ram_.get(), kRamBase, kRamSize};
    Keypad keypad_{ports_, events_};
    PushButtons buttons_{clock_, ports_, events_};
    Rtc rtc_{clock_, intc_};
    RegisterFile watchdog_{"watchdog", {{0x0, 0x8021}, {0x4, 0x8000}, {0x8, 0x8000}}};
    RegisterFile sysregs_{"syscfg"};
    RegisterFile sbus_{"sbuscon"};
    RegisterFile memctl_{"memctl"};
    struct Mapping { uint32_t base, size; MmioDevice* device; };
    std::vector<Mapping> mappings_;
    bool mapped_ = false;
    std::deque<Unassigned> unassigned_;

    std::string uart_output_;
    void unpark();
    void finish_parked_handler(Picos limit);
    bool at_branch_to_self() const;

    uint32_t irq_return_ = 0;
    bool parked_ = false;          // idle_for parked the CPU in the idle loop
    uint32_t parked_pc_ = 0, parked_lr_ = 0;
    bool leds_shown_[2] = {false, false};
};

} // namespace velora

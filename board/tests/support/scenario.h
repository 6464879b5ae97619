// Scenario fixture: the trip computer run from `main` on the board, with
// the rider's inputs (keypad keys, push buttons) applied at chosen
// simulated times, and what the rider and the developer see: the panel
// text, UART0, the LEDs and the firmware's globals by symbol.
#pragma once

#include "fixture.h"
#include "panel_text.h"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velora::test {

// What a helper waited for did not come. The helper fails the test with
// `what` and ends it there (gtest reports the exception as the test's end):
// an ASSERT in a helper would only leave the helper, and the test would go
// on reading what is not there.
struct HelperFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] inline void fail_test(const std::string& what)
{
    ADD_FAILURE() << what;
    throw HelperFailed(what);
}

// Interrupt controller bits the scenarios look at.
constexpr uint32_t kBitTimer5 = 1u << 8, kBitTimer4 = irq::bit(irq::TIMER4);
constexpr uint32_t kBitPb = irq::bit(irq::EINT4567), kBitKeypad = irq::bit(irq::EINT1), kBitGlobal = InterruptController::BIT_GLOBAL;

enum class Button { Left, Right };

class ScenarioTest : public FirmwareTest {
protected:
    // --- Time ---
    double now_ms() const { return board.clock().now_ms(); }
    // Runs the firmware (main and its handlers) until the absolute time t ms.
    void run_to_ms(double t) { harness.run_until(ms(t)); }
    void run_ms(double d) { harness.run_for(ms(d)); }
    // Parks the CPU in the boot code's idle loop, so that run_to_ms lets time
    // pass with interrupts served as they come, in pieces as small as
    // wanted: a piece may end inside a handler, the next one goes on there.
    void park()
    {
        parked_pc_ = board.cpu().pc();
        board.cpu().set_reg(Reg::PC, Board::kIdleLoop);
    }
    // Back from the idle loop once no handler runs, for the next call.
    void unpark()
    {
        for (int i = 0; i < 1000 && !(board.cpu().pc() == Board::kIdleLoop && !in_irq_mode()); ++i)
            run_ms(0.01);
        board.cpu().set_reg(Reg::PC, parked_pc_);
    }
    bool in_irq_mode() { return (board.cpu().cpsr() & 0x1f) == uint32_t(ArmMode::IRQ); }
    // Lets time pass to the absolute time t ms with the CPU idle between
    // calls of single firmware functions (interrupts are still taken).
    void idle_to_ms(double t)
    {
        if (ms(t) > board.clock().now())
            harness.idle_for(ms(t) - board.clock().now());
    }

    // --- Inputs ---
    void button(Button b, bool down)
    {
        board.buttons().set(b == Button::Left ? PushButtons::Left : PushButtons::Right, down);
    }
    void key(unsigned k, bool down) { board.keypad().set_key(k, down); }

    // --- Globals by symbol ---
    uint8_t u8(const std::string& name) { return harness.read8(addr(name)); }
    uint16_t u16(const std::string& name) { return harness.read16(addr(name)); }
    uint32_t u32(const std::string& name) { return harness.read32(addr(name)); }
    void set_u8(const std::string& name, uint8_t v) { harness.write8(addr(name), v); }
    void set_u32(const std::string& name, uint32_t v) { harness.write32(addr(name), v); }
    // Lets a handler that is running finish, so that a global written now
    // is not overwritten by the rest of its read-modify-write.
    void settle()
    {
        for (int i = 0; i < 400 && in_irq_mode(); ++i)
            run_ms(0.25);
    }
    uint16_t count_table(unsigned i) { return harness.read16(addr("c") + 2 * i); }

    // --- What is seen ---
    // The panel as the rider sees it, once no handler is drawing.
    PanelText panel()
    {
        settle();
        return PanelText::from_panel(board);
    }
    // A reading of what the main loop redraws: taken again one loop pass
    // later until two readings agree and no cell is half drawn (between
    // key presses the loop runs only while no keypad handler waits).
    static constexpr double kRedrawMs = 150;
    template <class Read>
    std::string stable(Read read)
    {
        std::string last = read();
        for (int i = 0; i < 20; ++i) {
            run_ms(kRedrawMs);
            const std::string again = read();
            if (again == last && again.find('?') == std::string::npos)
                break;
            last = again;
        }
        return last;
    }
    std::string text(unsigned x, unsigned y, unsigned cells, TextSize size = kNormal)
    {
        return stable([&] { return panel().text_at(x, y, cells, size); });
    }
    // UART0 output since the last call of this function.
    std::string new_uart()
    {
        const std::string& all = board.uart_output();
        std::string fresh = all.substr(uart_seen_);
        uart_seen_ = all.size();
        return fresh;
    }

    // Makes the next wait look only at what UART0 sends from now on.
    void skip_uart() { uart_waited_ = board.uart_output().size(); }
    // Runs until UART0 has sent `text` after everything an earlier wait
    // found; false after timeout_ms without it.
    bool wait_uart(const std::string& text, double timeout_ms = 10000)
    {
        const double end = now_ms() + timeout_ms;
        for (;;) {
            const size_t at = board.uart_output().find(text, uart_waited_);
            if (at != std::string::npos) {
                uart_waited_ = at + text.size();
                return true;
            }
            if (now_ms() >= end)
                return false;
            run_ms(5);
        }
    }

    // wait_uart for a helper: a text that does not come fails the test.
    void require_uart(const std::string& text, double timeout_ms = 10000)
    {
        if (!wait_uart(text, timeout_ms))
            fail_test("UART0 did not send \"" + text + "\" within " + std::to_string(int(timeout_ms)) + " ms (at " +
                      std::to_string(now_ms()) + " ms)");
    }

private:
    size_t uart_seen_ = 0;
    size_t uart_waited_ = 0;
    uint32_t parked_pc_ = 0;
};

// One revolution as the trace on UART0 tells it.
struct Revolution {
    int time = 0;        // stopwatch counts of 0.1 ms
    int velocidad = 0;   // tenths of km/h
    int dst = 0;         // mm, after this revolution
    int wsize = 0;       // inch
};

// The revolution traces in `uart`, in order; each must have its exact form.
inline std::vector<Revolution> revolutions_in(const std::string& uart)
{
    static const std::regex kTrace(" tiempo de ciclo = ([ -][0-9]+) ms\n"
                                   " velocidad = ([ -][0-9]+)Km/h\n"
                                   " dst = ([ -][0-9]+) mm \n"
                                   " WSize = ([ -][0-9]+)\" \n");
    std::vector<Revolution> r;
    for (auto it = std::sregex_iterator(uart.begin(), uart.end(), kTrace); it != std::sregex_iterator(); ++it)
        r.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
    return r;
}

// The last of what a trace parser found; none at all (a trace that did not
// come, or changed its form) fails the test.
template <class T>
T last(const std::vector<T>& items)
{
    if (items.empty())
        fail_test("nothing of the kind traced on UART0");
    return items.back();
}

// `uart` without its revolution traces, which come whenever a revolution
// does and are checked on their own.
inline std::string without_revolutions(const std::string& uart)
{
    static const std::regex kTrace(" tiempo de ciclo = [ -][0-9]+ ms\n"
                                   " velocidad = [ -][0-9]+Km/h\n"
                                   " dst = [ -][0-9]+ mm \n"
                                   " WSize = [ -][0-9]+\" \n");
    return std::regex_replace(uart, kTrace, "");
}

// The averages the clock ticks traced in `uart`, in order.
inline std::vector<int> averages_in(const std::string& uart)
{
    static const std::regex kTrace(" velMed = ([ -][0-9]+) \n");
    std::vector<int> v;
    for (auto it = std::sregex_iterator(uart.begin(), uart.end(), kTrace); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoi((*it)[1]));
    return v;
}

// How the riding display shows a speed v in tenths of km/h in its four
// cells: "36.8", "5.30" (a one-digit whole part and the filler 0), and from
// 100 km/h the whole number left-aligned ("125 "), held at 9999.
inline std::string figure(unsigned v)
{
    const unsigned w = v / 10, t = v % 10;
    if (w > 99) {
        std::string s = std::to_string(std::min(w, 9999u));
        return s + std::string(4 - s.size(), ' ');
    }
    if (w > 9)
        return std::to_string(w) + "." + std::to_string(t);
    return std::to_string(w) + "." + std::to_string(t) + "0";
}

// What the rider enters on the set-up screens.
struct SetupEntry {
    unsigned mday = 1, mon = 1, year = 15, hour = 0, min = 0, sec = 0;
    unsigned wheel_inches = 14;
};

// The whole trip computer from power-on, driven with the keypad.
class RideTest : public ScenarioTest {
protected:
    // A tap: held long enough for the scan 60 ms after the press; the
    // handler returns 100 ms after the release.
    static constexpr double kTapMs = 80;
    static constexpr double kSettleMs = 120;

    // Holds key k for hold_ms, then runs until its handler is done. The key
    // goes down once no other handler runs, so the keypad handler starts at
    // once and its stopwatch measures the whole hold.
    void press(unsigned k, double hold_ms, double settle_ms = kSettleMs)
    {
        settle();
        key(k, true);
        run_ms(hold_ms);
        key(k, false);
        run_ms(settle_ms);
    }
    void tap(unsigned k, unsigned times = 1)
    {
        for (unsigned i = 0; i < times; ++i)
            press(k, kTapMs);
    }

    // From the moment the date and time screen opens: key 0 steps each
    // field from its starting value to the entry, key 1 confirms it; then
    // the wheel size likewise.
    void enter_setup(const SetupEntry& e)
    {
        require_uart(" Keypad => fecha \n");
        const unsigned steps[6] = {e.mday - 1, e.mon - 1, (e.year + 100 - 15) % 100, e.hour, e.min, e.sec};
        for (unsigned n : steps) {
            tap(0, n);
            tap(1);
        }
        require_uart(" Keypad => Rueda \n");
        tap(0, e.wheel_inches - 14);
        tap(1);
    }
    // Power-on to the riding mode through the set-up screens.
    void boot_to_riding(const SetupEntry& e = {})
    {
        enter_setup(e);
        require_uart(" Keypad => Down \n");
    }

    // --- The riding display, as the rider reads it ---
    std::string avg() { return text(70, 30, 4, kDouble); }
    std::string spd() { return text(70, 105, 4, kDouble); }
    // Whole kilometres (double size from x 70), the small point on the
    // lower half of the line, the tenths (double size): "2.3", "12.3".
    std::string dst()
    {
        return stable([&] {
            const PanelText p = panel();
            for (unsigned digits = 1; digits <= 4; ++digits) {
                const unsigned point_x = 70 + 16 * digits;
                if (p.cell(point_x, 192) == '.')
                    return p.text_at(70, 182, digits, kDouble) + "." + p.text_at(point_x + 8, 182, 1, kDouble);
            }
            return std::string("?");
        });
    }
    // "HH:MM:SS" of the time of day: hours and minutes double size, the
    // seconds normal size on the lower half of the line.
    std::string time_of_day()
    {
        return stable([&] {
            const PanelText p = panel();
            return p.text_at(195, 28, 5, kDouble) + p.text_at(275, 41, 3);
        });
    }
    // The trip time "HH:MM:SS" from x 234, or "HHH:MM:SS" from 226.
    std::string trip_time()
    {
        return stable([&] {
            const PanelText p = panel();
            std::string hours = p.text_at(226, 197, 3);
            if (hours[0] == ' ')
                hours.erase(0, 1);
            return hours + p.text_at(250, 197, 6);
        });
    }
    std::string standby_clock() { return text(120, 112, 5, kDouble); }

    // The trip time the clock tick advances (hour, min, sec of rtc_time_trans).
    void set_trip_time(unsigned h, unsigned m, unsigned s)
    {
        settle();
        const uint32_t t = addr("rtc_time_trans");
        harness.write8(t + 0, uint8_t(s));
        harness.write8(t + 1, uint8_t(m));
        harness.write8(t + 2, uint8_t(h));
    }
    // Runs until the next clock tick from now has drawn the ride figures.
    void next_tick()
    {
        skip_uart();
        require_uart(" velMed = ", 1500);
        settle();
    }
    // Holds the button that moves the speed index towards `target` until
    // the emulator gets there.
    void ride_at_index(unsigned target)
    {
        const unsigned from = u8("ci");
        if (from == target)
            return;
        const Button b = target > from ? Button::Right : Button::Left;
        button(b, true);
        for (int i = 0; i < 4000 && u8("ci") != target; ++i)
            run_ms(5);
        button(b, false);
        run_ms(150);
        if (u8("ci") != target)
            fail_test("the wheel emulator's index stays at " + std::to_string(u8("ci")) + ", not " +
                      std::to_string(target));
    }
};

} // namespace velora::test

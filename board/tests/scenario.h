// Scenario fixture: the trip computer run from `main` on the board, with
// the rider's inputs (keypad keys, push buttons) applied at chosen
// simulated times, and what the rider and the developer see: the panel
// text, UART0, the LEDs and the firmware's globals by symbol.
#pragma once

#include "fixture.h"
#include "panel_text.h"

#include <string>

namespace velora::test {

// Firmware colours and interrupt bits used by the scenarios.
constexpr uint32_t kBitTimer5 = 1u << 8, kBitTimer4 = 1u << 9, kBitTick = 1u << 20;
constexpr uint32_t kBitPb = 1u << 21, kBitKeypad = 1u << 24, kBitGlobal = 1u << 26;

enum class Button { Left, Right };

class ScenarioTest : public FirmwareTest {
protected:
    // --- Time ---
    double now_ms() const { return board.clock().now_ms(); }
    // Runs the firmware (main and its handlers) until the absolute time t ms.
    void run_to_ms(double t) { board.run_until(ms(t)); }
    void run_ms(double d) { board.run_for(ms(d)); }
    // Parks the CPU in the boot code's idle loop, so that run_to_ms lets time
    // pass with interrupts served as they come, in pieces as small as
    // wanted: a piece may end inside a handler, the next one goes on there.
    void park()
    {
        parked_pc_ = board.cpu().pc();
        board.cpu().set_reg(UC_ARM_REG_PC, Board::kIdleLoop);
    }
    // Back from the idle loop once no handler runs, for the next call.
    void unpark()
    {
        for (int i = 0; i < 1000 && !(board.cpu().pc() == Board::kIdleLoop && !in_irq_mode()); ++i)
            run_ms(0.01);
        board.cpu().set_reg(UC_ARM_REG_PC, parked_pc_);
    }
    bool in_irq_mode() { return (board.cpu().cpsr() & 0x1f) == uint32_t(ArmMode::IRQ); }
    // Lets time pass to the absolute time t ms with the CPU idle between
    // calls of single firmware functions (interrupts are still taken).
    void idle_to_ms(double t)
    {
        if (ms(t) > board.clock().now())
            board.idle_for(ms(t) - board.clock().now());
    }

    // --- Inputs ---
    void button(Button b, bool down)
    {
        board.buttons().set(b == Button::Left ? PushButtons::Left : PushButtons::Right, down);
    }
    void key(unsigned k, bool down) { board.keypad().set_key(k, down); }

    // --- Globals by symbol ---
    uint8_t u8(const std::string& name) { return board.read8(addr(name)); }
    uint16_t u16(const std::string& name) { return board.read16(addr(name)); }
    uint32_t u32(const std::string& name) { return board.read32(addr(name)); }
    void set_u8(const std::string& name, uint8_t v) { board.write8(addr(name), v); }
    void set_u32(const std::string& name, uint32_t v) { board.write32(addr(name), v); }
    uint16_t count_table(unsigned i) { return board.read16(addr("c") + 2 * i); }

    // --- What is seen ---
    PanelText panel() { return PanelText::from_frame_buffer(board); }
    std::string text(unsigned x, unsigned y, unsigned cells, TextSize size = kNormal)
    {
        return panel().text_at(x, y, cells, size);
    }
    // UART0 output since the last call of this function.
    std::string new_uart()
    {
        const std::string& all = board.uart_output();
        std::string fresh = all.substr(uart_seen_);
        uart_seen_ = all.size();
        return fresh;
    }

private:
    size_t uart_seen_ = 0;
    uint32_t parked_pc_ = 0;
};

} // namespace velora::test

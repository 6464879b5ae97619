// INTMSK, TCON and EXTINT are read-modify-written both by the main program
// and by interrupt handlers. Here an interrupt is made to arrive exactly
// inside the main program's update, after its read of the register and
// before its write, and the handler's own update of the same register must
// survive: the firmware keeps IRQ off between the read and the write, so
// the handler runs after the write instead of between the two.
#include "scenario.h"

namespace velora::test {
namespace {

constexpr uint32_t kEint1Shift = 4;   // EXTINT bits 7..4: EINT1, the keypad line

// The read of one read-modify-write: a `ldr rT, [rN, #imm]` following an
// `msr cpsr_c` (the IRQ-off step), with a `str` to the same place before
// the next `msr cpsr_c` (the restore).
struct RmwRead {
    uint32_t address;   // of the ldr
    unsigned rn;
    int32_t offset;
};

bool is_msr_cpsr_c(uint32_t insn) { return (insn & 0x0ffffff0) == 0x0121f000; }
bool is_word_access(uint32_t insn, bool load)
{
    // Single data transfer, immediate offset, pre-indexed, no write-back, word.
    return (insn & 0x0f700000) == (load ? 0x05100000u : 0x05000000u);
}
unsigned rn_of(uint32_t insn) { return insn >> 16 & 0xf; }
int32_t offset_of(uint32_t insn) { return (insn & (1u << 23)) ? int32_t(insn & 0xfff) : -int32_t(insn & 0xfff); }

class SharedRegistersTest : public ScenarioTest {
protected:
    void SetUp() override
    {
        ScenarioTest::SetUp();
        start_up();
        call("timers_init");
    }

    // The read-modify-writes in the code of `function`, in address order.
    std::vector<RmwRead> rmw_reads(const std::string& function)
    {
        const uint32_t start = addr(function);
        std::vector<uint32_t> code;
        for (uint32_t a = start; code.size() < 400; a += 4) {
            code.push_back(harness.read32(a));
            if (code.back() == 0xe12fff1e && code.size() > 1)   // bx lr
                break;
        }
        std::vector<RmwRead> reads;
        for (size_t i = 0; i < code.size(); ++i) {
            if (!is_msr_cpsr_c(code[i]))
                continue;
            for (size_t j = i + 1; j < code.size() && !is_msr_cpsr_c(code[j]); ++j) {
                if (!is_word_access(code[j], true) || rn_of(code[j]) == 15)
                    continue;
                for (size_t k = j + 1; k < code.size() && !is_msr_cpsr_c(code[k]); ++k)
                    if (is_word_access(code[k], false) && rn_of(code[k]) == rn_of(code[j]) &&
                        offset_of(code[k]) == offset_of(code[j])) {
                        reads.push_back({start + 4 * uint32_t(j), rn_of(code[j]), offset_of(code[j])});
                        break;
                    }
                break;
            }
        }
        return reads;
    }

    uint32_t cpu_reg(unsigned r) { return board.cpu().reg(reg_r(unsigned(r))); }

    // Runs the CPU from its pc until it reaches `address` (or `count`
    // instructions have run), outside the board's event loop: nothing
    // happens meanwhile but what the code itself does.
    void step_to(uint32_t address, size_t count = 0)
    {
        const RunEnd why = board.cpu().step(count ? count : Cpu::kNoLimit, address);
        ASSERT_TRUE(why == RunEnd::ReachedExit || why == RunEnd::StepLimit) << int(why);
    }

    // Calls `function` as the main program would and stops it inside its
    // update of the register at `reg`: right after the read, before the
    // write, with IRQ off. Returns the value it read.
    uint32_t call_into_update(const std::string& function, const std::vector<uint32_t>& args, uint32_t reg)
    {
        for (size_t i = 0; i < args.size(); ++i)
            board.cpu().set_reg(reg_r(unsigned(i)), args[i]);
        board.cpu().set_reg(Reg::LR, Board::kCallReturn);
        board.cpu().set_reg(Reg::PC, addr(function));
        for (const RmwRead& r : rmw_reads(function)) {
            step_to(r.address, 10000);
            EXPECT_EQ(board.cpu().pc(), r.address) << function << " did not come to its update";
            if (cpu_reg(r.rn) + uint32_t(r.offset) != reg)
                continue;
            const unsigned rt = harness.read32(r.address) >> 12 & 0xf;
            step_to(Board::kCallReturn, 1);   // the read
            EXPECT_EQ(board.cpu().pc(), r.address + 4);
            EXPECT_TRUE(board.cpu().cpsr() & kCpsrI) << "IRQ off between the read and the write";
            return cpu_reg(rt);
        }
        ADD_FAILURE() << function << " has no update of 0x" << std::hex << reg;
        return 0;
    }

    // Lets the interrupted function end and the waiting handler run.
    void finish(double ms_after)
    {
        harness.run_until(board.clock().now() + ms(50));
        ASSERT_EQ(board.cpu().pc(), Board::kCallReturn) << "the function returned";
        park();
        run_ms(ms_after);
        unpark();
    }
};

TEST_F(SharedRegistersTest, ButtonPressDuringAKeypadOpenKeepsItsMaskChanges)
{
    // The main loop opens a keypad handler (INTMSK: keypad and global
    // unmasked) while the right button is pressed: the button handler masks
    // the buttons and unmasks timer 5 for its debounce.
    harness.write32(Support::kIrqClear, kBitTimer4);
    call("startWheelEmulator", {Support::kCountIrq, 10});
    const uint32_t read = call_into_update("keypad_open", {Support::kCountIrq}, reg::INTMSK);
    EXPECT_TRUE(read & kBitTimer5) << "timer 5 masked when read";
    button(Button::Right, true);
    EXPECT_TRUE(board.intc().pending() & kBitPb) << "the press waits for the write";
    finish(5);
    const uint32_t mask = harness.read_register(reg::INTMSK);
    EXPECT_EQ(mask & (kBitKeypad | kBitGlobal), 0u) << "the main program's update";
    EXPECT_EQ(mask & (kBitPb | kBitTimer5), kBitPb) << "the button handler's update";
    idle(ms(40));   // the debounce ends and the index steps
    EXPECT_EQ(unsigned(u8("ci")), 11u) << "the press is not lost";
}

TEST_F(SharedRegistersTest, RevolutionDuringAStopwatchStopKeepsBothTimers)
{
    // The revolution handler restarts its timer-2 lap timer (TCON bits
    // 15..12); it comes while the main program stops the timer-3 stopwatch
    // (bits 19..16). Afterwards the stopwatch is stopped, as the main
    // program left it, and the lap timer runs, as the handler left it.
    set_u8("standby", 0);
    set_u8("WSize", 81);
    call("startWheelEmulator", {addr("wheelTickHandler"), 0});
    call("timer2_start");
    call("timer3_start");
    idle(ms(20));
    call_into_update("timer3_stop", {}, reg::TCON);
    board.intc().raise(9);   // timer 4: one revolution
    finish(20);
    EXPECT_NE(uart().find(" WSize =  81\" \n"), std::string::npos) << "the revolution was handled";
    EXPECT_FALSE(board.timers().running(3)) << "stopped by the main program";
    EXPECT_EQ(harness.read_register(reg::TCON) >> 16 & 0xf, 0x0u);
    EXPECT_TRUE(board.timers().running(2)) << "restarted by the handler";
    EXPECT_EQ(harness.read_register(reg::TCON) >> 12 & 0xf, 0x1u);
}

TEST_F(SharedRegistersTest, KeyPressDuringTheButtonEdgeSetUpKeepsTheKeypadEdge)
{
    // The keypad's own press handler turns EINT1 to the rising edge to see
    // the release; it comes while the wheel emulator's start sets the
    // EINT6/7 edges in the same register.
    call("keypad_open", {addr("keypad_down_isr")});
    const uint32_t read = call_into_update("startWheelEmulator", {Support::kCountIrq, 0}, reg::EXTINT);
    EXPECT_EQ(read >> kEint1Shift & 0xf, 0x2u) << "EINT1 on the falling edge when read";
    key(0, true);
    EXPECT_TRUE(board.intc().pending() & kBitKeypad);
    finish(5);
    const uint32_t extint = harness.read_register(reg::EXTINT);
    EXPECT_EQ(extint >> 24, 0x22u) << "the main program's update";
    EXPECT_EQ(extint >> kEint1Shift & 0xf, 0x4u) << "the keypad handler's update";
    EXPECT_EQ(harness.read32(reg::ISR_TABLE + 0x20 + 4 * 24), addr("keypad_up_isr"));
}

} // namespace
} // namespace velora::test

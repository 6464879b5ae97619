// Real firmware routines on both CPU engines side by side: the ARM7TDMI core
// and Unicorn, each on its own board booted from the same image, must agree
// after every call on the result, the instruction count, the time, UART0's
// bytes and the whole of RAM (the frame buffer included). The waits (for
// UART0, the keypad, a delay) are where our core skips ahead.
#include "fixture.h"

#include "cpu/arm7tdmi.h"
#include "host/script.h"

#include <cstring>
#include <memory>

namespace velora::test {
namespace {

struct Side {
    explicit Side(CpuKind kind) : board(kind)
    {
        board.load_image(VELORA_ELF);
        load_wallpapers(board, VELORA_WALLPAPERS);
        board.load_blob(Support::kBase, TEST_SUPPORT_BIN);
        harness.boot_to_entry();
    }
    Board board;
    Harness harness{board};
};

// Calls `function` on both sides and checks they agree; returns our result.
uint32_t expect_same_call(Side& ours, Side& reference, const char* function, const std::vector<uint32_t>& args)
{
    SCOPED_TRACE(function);
    const auto a = ours.harness.call(function, args, seconds(5));
    const auto b = reference.harness.call(function, args, seconds(5));
    EXPECT_TRUE(a && b) << "returned";
    if (!a || !b)
        return 0;
    EXPECT_EQ(*a, *b) << "result";
    EXPECT_EQ(ours.board.cpu().instructions(), reference.board.cpu().instructions());
    EXPECT_EQ(ours.board.clock().now(), reference.board.clock().now());
    EXPECT_EQ(ours.board.uart_output(), reference.board.uart_output());
    EXPECT_EQ(std::memcmp(ours.board.ram(), reference.board.ram(), Board::kRamSize), 0) << "RAM";
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(ours.board.cpu().reg(reg_r(i)), reference.board.cpu().reg(reg_r(i))) << "r" << i;
    EXPECT_EQ(ours.board.cpu().cpsr(), reference.board.cpu().cpsr());
    return *a;
}

struct Call {
    const char* function;
    std::vector<uint32_t> args;
};

TEST(EnginesTest, FirmwareRoutinesGiveTheSameStateOnBothEngines)
{
    Side ours(CpuKind::Arm7tdmi), reference(CpuKind::Unicorn);
    ASSERT_STREQ(ours.board.cpu().engine_name(), "arm7tdmi");
    ASSERT_STREQ(reference.board.cpu().engine_name(), "unicorn");
    const Call calls[] = {
        {"sys_init", {}},
        {"lcd_init", {}},
        {"lcd_on", {}},
        {"lcd_clear", {}},
        {"lcd_puts", {10, 20, 15, 0}},   // the string address is filled in below
        {"lcd_draw_box", {5, 5, 300, 200, 10, 3}},
        {"lcd_putWallpaper", {0x0c210000}},
        {"sw_delay_ms", {3}},
        {"timers_init", {}},
        {"timer3_start", {}},
        {"sw_delay_ms", {2}},
        {"timer3_stop", {}},
        {"led_status", {}},
        {"uart0_putint", {uint32_t(-1234567)}},
        {"uart0_puts", {0}},   // the same string
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.function);
        std::vector<uint32_t> args = c.args;
        if (std::string(c.function) == "lcd_puts" || std::string(c.function) == "uart0_puts") {
            // A string in free RAM, the same on both boards.
            for (Side* s : {&ours, &reference}) {
                s->harness.write32(0x0c500000, 0x6c6f6f56);   // "Vool"
                s->harness.write32(0x0c500004, 0x00617265);   // "era"
            }
            args[std::string(c.function) == "lcd_puts" ? 3 : 0] = 0x0c500000;
        }
        expect_same_call(ours, reference, c.function, args);
    }
}

TEST(EnginesTest, WaitsOnTheUartAndTheKeypadEndTheSameOnBothEngines)
{
    // A line longer than UART0's FIFO (the firmware waits for room), a
    // wait for a key pressed 200 ms later (the keypad's line on port G),
    // a wait for a character on its way (UART0's receive count): ours skips
    // the waiting, with every figure as Unicorn's.
    Side ours(CpuKind::Arm7tdmi), reference(CpuKind::Unicorn);
    const auto* core = dynamic_cast<const Arm7tdmiCpu*>(&ours.board.cpu());
    ASSERT_NE(core, nullptr);
    expect_same_call(ours, reference, "sys_init", {});
    const std::string line = std::string(150, '=') + " Velora " + std::string(150, '=');
    for (Side* s : {&ours, &reference})
        for (size_t i = 0; i <= line.size(); ++i)
            s->harness.write8(0x0c500000 + uint32_t(i), uint8_t(line.c_str()[i]));
    const uint64_t before = core->poll_fast_forwards();
    expect_same_call(ours, reference, "uart0_puts", {0x0c500000});
    EXPECT_GT(core->poll_fast_forwards(), before) << "waited for room in the FIFO";

    ScriptPlayer ours_input(ours.board), reference_input(reference.board);
    ours_input.play("200ms press key 5 100ms", ours.board.clock().now());
    reference_input.play("200ms press key 5 100ms", reference.board.clock().now());
    const uint64_t keyed = core->poll_fast_forwards();
    expect_same_call(ours, reference, "keypad_wait_any_keydown", {});
    EXPECT_GT(core->poll_fast_forwards(), keyed) << "waited for the key line";
    // The character goes on the line now, between runs: a scripted one
    // would start when the event is served, which the engines place
    // differently (ours at an instruction, Unicorn at a block).
    for (Side* s : {&ours, &reference})
        s->board.uart().receive("K");
    const uint64_t got = core->poll_fast_forwards();
    EXPECT_EQ(expect_same_call(ours, reference, "uart0_getchar", {}), uint32_t('K'));
    EXPECT_GT(core->poll_fast_forwards(), got) << "waited for the character";
}

} // namespace
} // namespace velora::test

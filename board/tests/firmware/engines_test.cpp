// Real firmware routines on both CPU engines side by side: the ARM7TDMI core
// and Unicorn, each on its own board booted from the same image, must agree
// after every call on the result, the instruction count, the time, UART0's
// bytes and the whole of RAM (the frame buffer included).
#include "fixture.h"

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
        const auto a = ours.harness.call(c.function, args, seconds(5));
        const auto b = reference.harness.call(c.function, args, seconds(5));
        ASSERT_TRUE(a && b) << "returned";
        EXPECT_EQ(*a, *b) << "result";
        EXPECT_EQ(ours.board.cpu().instructions(), reference.board.cpu().instructions());
        EXPECT_EQ(ours.board.clock().now(), reference.board.clock().now());
        EXPECT_EQ(ours.board.uart_output(), reference.board.uart_output());
        EXPECT_EQ(std::memcmp(ours.board.ram(), reference.board.ram(), Board::kRamSize), 0) << "RAM";
        for (unsigned i = 0; i < 16; ++i)
            EXPECT_EQ(ours.board.cpu().reg(reg_r(i)), reference.board.cpu().reg(reg_r(i))) << "r" << i;
        EXPECT_EQ(ours.board.cpu().cpsr(), reference.board.cpu().cpsr());
    }
}

} // namespace
} // namespace velora::test

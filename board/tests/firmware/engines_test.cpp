// Real firmware routines on the CPU engines side by side: the ARM7TDMI core
// interpreting, the same core translating, and Unicorn, each on its own
// board booted from the same image, must agree after every call on the
// result, the instruction count, the time, UART0's bytes and the whole of
// RAM (the frame buffer included). And the code the
// board runs (the firmware image and the boot ROM) holds none of the
// instructions the two engines run differently. The waits (for UART0,
// the keypad, a delay) are where our core skips ahead.
#include "fixture.h"

#include "cpu/arm7tdmi.h"
#include "host/script.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <gelf.h>
#include <memory>
#include <optional>
#include <unistd.h>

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

// Calls `function` on every side and checks the others agree with the
// first (our interpreter); returns its result.
uint32_t expect_same_call(const std::vector<Side*>& sides, const char* function, const std::vector<uint32_t>& args)
{
    SCOPED_TRACE(function);
    std::vector<std::optional<uint32_t>> results;
    for (Side* s : sides)
        results.push_back(s->harness.call(function, args, seconds(5)));
    const Side& ours = *sides[0];
    EXPECT_TRUE(results[0]) << "returned";
    for (size_t k = 1; k < sides.size(); ++k) {
        const Side& other = *sides[k];
        SCOPED_TRACE(other.board.cpu().engine_name());
        EXPECT_TRUE(results[k]) << "returned";
        if (!results[0] || !results[k])
            continue;
        EXPECT_EQ(*results[0], *results[k]) << "result";
        EXPECT_EQ(ours.board.cpu().instructions(), other.board.cpu().instructions());
        EXPECT_EQ(ours.board.clock().now(), other.board.clock().now());
        EXPECT_EQ(ours.board.uart_output(), other.board.uart_output());
        EXPECT_EQ(std::memcmp(ours.board.ram(), other.board.ram(), Board::kRamSize), 0) << "RAM";
        for (unsigned i = 0; i < 16; ++i)
            EXPECT_EQ(ours.board.cpu().reg(reg_r(i)), other.board.cpu().reg(reg_r(i))) << "r" << i;
        EXPECT_EQ(ours.board.cpu().cpsr(), other.board.cpu().cpsr());
    }
    return results[0].value_or(0);
}

struct Call {
    const char* function;
    std::vector<uint32_t> args;
};

TEST(EnginesTest, FirmwareRoutinesGiveTheSameStateOnEveryEngine)
{
    Side ours(CpuKind::Arm7tdmi), translated(CpuKind::Jit), reference(CpuKind::Unicorn);
    ASSERT_STREQ(ours.board.cpu().engine_name(), "arm7tdmi");
    ASSERT_STREQ(translated.board.cpu().engine_name(), "jit");
    ASSERT_STREQ(reference.board.cpu().engine_name(), "unicorn");
    const std::vector<Side*> all = {&ours, &translated, &reference};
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
            for (Side* s : all) {
                s->harness.write32(0x0c500000, 0x6c6f6f56);   // "Vool"
                s->harness.write32(0x0c500004, 0x00617265);   // "era"
            }
            args[std::string(c.function) == "lcd_puts" ? 3 : 0] = 0x0c500000;
        }
        expect_same_call(all, c.function, args);
    }
}

TEST(EnginesTest, WaitsOnTheUartAndTheKeypadEndTheSameOnEveryEngine)
{
    // A line longer than UART0's FIFO (the firmware waits for room), a
    // wait for a key pressed 200 ms later (the keypad's line on port G),
    // a wait for a character scripted 200 ms after that (UART0's receive
    // count): ours skips the waiting, with every figure as Unicorn's and
    // the translator's.
    Side ours(CpuKind::Arm7tdmi), translated(CpuKind::Jit), reference(CpuKind::Unicorn);
    const std::vector<Side*> all = {&ours, &translated, &reference};
    const auto* core = dynamic_cast<const Arm7tdmiCpu*>(&ours.board.cpu());
    ASSERT_NE(core, nullptr);
    expect_same_call(all, "sys_init", {});
    const std::string line = std::string(150, '=') + " Velora " + std::string(150, '=');
    for (Side* s : all)
        for (size_t i = 0; i <= line.size(); ++i)
            s->harness.write8(0x0c500000 + uint32_t(i), uint8_t(line.c_str()[i]));
    const uint64_t before = core->poll_fast_forwards();
    expect_same_call(all, "uart0_puts", {0x0c500000});
    EXPECT_GT(core->poll_fast_forwards(), before) << "waited for room in the FIFO";

    ScriptPlayer ours_input(ours.board), translated_input(translated.board), reference_input(reference.board);
    ours_input.play("200ms press key 5 100ms\n+200ms uart K", ours.board.clock().now());
    translated_input.play("200ms press key 5 100ms\n+200ms uart K", translated.board.clock().now());
    reference_input.play("200ms press key 5 100ms\n+200ms uart K", reference.board.clock().now());
    const uint64_t keyed = core->poll_fast_forwards();
    expect_same_call(all, "keypad_wait_any_keydown", {});
    EXPECT_GT(core->poll_fast_forwards(), keyed) << "waited for the key line";
    const uint64_t got = core->poll_fast_forwards();
    EXPECT_EQ(expect_same_call(all, "uart0_getchar", {}), uint32_t('K'));
    EXPECT_GT(core->poll_fast_forwards(), got) << "waited for the character";
}

// Why the ARM7TDMI core and Unicorn's ARM9 model would run `insn`
// differently, or nullptr (the cases of the engine table in
// docs/architecture.md that an instruction's encoding shows).
const char* engines_differ_on(uint32_t insn)
{
    const uint32_t cond = insn >> 28, rn = (insn >> 16) & 15, rd = (insn >> 12) & 15, rm = insn & 15;
    if (cond == 0xf)
        return "the NV condition";
    if ((insn & 0x0c000000) == 0x0c000000 && (insn & 0x0f000000) != 0x0f000000)
        return "a coprocessor instruction";
    if ((insn & 0x0e000000) == 0x08000000) {   // LDM/STM
        if ((insn & 0xffff) == 0)
            return "an empty register list";
        if (!(insn & (1u << 20)) && (insn & (1u << 15)))
            return "pc stored by stm";
    }
    if ((insn & 0x0c100000) == 0x04000000 && rd == 15)
        return "pc stored by str";
    if ((insn & 0x0e100090) == 0x00000090 && (insn & 0x60) && rd == 15)
        return "pc stored by strh";
    // Data processing with a register-shifted register operand (bit 4 set,
    // bit 7 clear: neither a multiply nor a halfword transfer), outside the
    // tst/teq/cmp/cmn space without S where bx, mrs and msr live.
    if ((insn & 0x0e000090) == 0x00000010 && (insn & 0x01900000) != 0x01000000 &&
        (rn == 15 || rm == 15 || ((insn >> 8) & 15) == 15))
        return "pc read as a register-shifted operand";
    return nullptr;
}

// The ARM code of an ELF file, by its mapping symbols ($a starts ARM code,
// $d data such as a literal pool, $t Thumb code), as address -> word.
std::vector<std::pair<uint32_t, uint32_t>> arm_code_of(const std::string& path)
{
    std::vector<std::pair<uint32_t, uint32_t>> code;
    elf_version(EV_CURRENT);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    struct Mark {
        size_t section;
        uint32_t address;
        char kind;
    };
    std::vector<Mark> marks;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB)
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        for (size_t k = 0; data && k < sh.sh_size / sh.sh_entsize; ++k) {
            GElf_Sym sym;
            const char* name = gelf_getsym(data, int(k), &sym) ? elf_strptr(elf, sh.sh_link, sym.st_name) : nullptr;
            if (name && name[0] == '$' && std::strchr("adt", name[1]) && (name[2] == 0 || name[2] == '.'))
                marks.push_back({sym.st_shndx, uint32_t(sym.st_value), name[1]});
        }
    }
    std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
        return a.section != b.section ? a.section < b.section : a.address < b.address;
    });
    for (size_t m = 0; m < marks.size(); ++m) {
        if (marks[m].kind != 'a')
            continue;
        Elf_Scn* scn = elf_getscn(elf, marks[m].section);
        GElf_Shdr sh;
        if (!scn || !gelf_getshdr(scn, &sh) || !(sh.sh_flags & SHF_EXECINSTR) || sh.sh_type != SHT_PROGBITS)
            continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        const uint32_t end = m + 1 < marks.size() && marks[m + 1].section == marks[m].section
                                 ? marks[m + 1].address
                                 : uint32_t(sh.sh_addr + sh.sh_size);
        for (uint32_t at = marks[m].address; at + 4 <= end; at += 4) {
            uint32_t insn;
            std::memcpy(&insn, static_cast<const uint8_t*>(data->d_buf) + (at - sh.sh_addr), 4);
            code.emplace_back(at, insn);
        }
    }
    elf_end(elf);
    close(fd);
    return code;
}

TEST(EnginesTest, TheCodeTheBoardRunsHoldsNoInstructionTheEnginesRunDifferently)
{
    for (const char* path : {VELORA_ELF, VELORA_BOOT_ELF}) {
        SCOPED_TRACE(path);
        const auto code = arm_code_of(path);
        EXPECT_GT(code.size(), 100u) << "ARM code found by its mapping symbols";
        for (const auto& [address, insn] : code)
            if (const char* why = engines_differ_on(insn))
                ADD_FAILURE() << fmt::format("0x{:08x}: 0x{:08x}, {}", address, insn, why);
    }
    // The classifier itself, on an example of each case and a few plain
    // instructions.
    const std::pair<uint32_t, bool> examples[] = {
        {0xf5d0f000, true},    // NV: pld-like encoding
        {0xee110f10, true},    // mrc p15, 0, r0, c1, c0, 0
        {0xe8900000, true},    // ldm r0, {}
        {0xe92d8000, true},    // push {pc}
        {0xe58df000, true},    // str pc, [sp]
        {0xe081131f, true},    // add r1, r1, pc, lsl r3
        {0xe92d4010, false},   // push {r4, lr}
        {0xe8bd8010, false},   // pop {r4, pc}
        {0xe59f0010, false},   // ldr r0, [pc, #16]
        {0xe08f0001, false},   // add r0, pc, r1
        {0xe0010291, false},   // mul r1, r1, r2
        {0xe1a00311, false},   // lsl r0, r1, r3
        {0xef000000, false},   // swi 0
        {0xe12fff1e, false},   // bx lr
    };
    for (const auto& [insn, differs] : examples)
        EXPECT_EQ(engines_differ_on(insn) != nullptr, differs) << fmt::format("0x{:08x}", insn);
}

} // namespace
} // namespace velora::test

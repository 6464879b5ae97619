// The firmware image as the boot code receives it.
#include "fixture.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace velora::test {
namespace {

// Checks the firmware image without running it, from two sides. The tests on addresses, contents
// and symbols load it into a Board and query what the loader recorded, while the constructor test
// reads the ELF's section headers straight from disk through elf_sections.
struct Section { std::string name; uint64_t addr, size; };

std::vector<Section> elf_sections(const char* path)
{
    std::vector<Section> out;
    elf_version(EV_CURRENT);
    int fd = open(path, O_RDONLY);
    EXPECT_GE(fd, 0);
    Elf* e = elf_begin(fd, ELF_C_READ, nullptr);
    size_t shstrndx = 0;
    // Section names are stored as offsets into a string table, whose index is needed before
    // elf_strptr can resolve them.
    elf_getshdrstrndx(e, &shstrndx);
    for (Elf_Scn* s = nullptr; (s = elf_nextscn(e, s));) {
        GElf_Shdr sh;
        gelf_getshdr(s, &sh);
        // The name is copied into a std::string because elf_strptr points into memory that elf_end
        // releases.
        out.push_back({elf_strptr(e, shstrndx, sh.sh_name), sh.sh_addr, sh.sh_size});
    }
    elf_end(e);
    close(fd);
    return out;
}

TEST(Image, MainIsTheFirstByteAndTheImageEndsBelowTheWallpapers)
{
    Board board;
    Harness harness{board};
    board.load_image(VELORA_ELF);
    EXPECT_EQ(board.symbol("main"), 0x0c100000u);
    EXPECT_EQ(board.image().low, 0x0c100000u);
    EXPECT_LT(board.image().high, 0x0c210000u);
}

TEST(Image, HasNoStaticConstructors)
{
    for (const Section& s : elf_sections(VELORA_ELF)) {
        // A section that is absent passes as well as one of size 0.
        if (s.name == ".init_array" || s.name == ".ctors" || s.name == ".preinit_array")
            EXPECT_EQ(s.size, 0u) << s.name;
    }
}

TEST(Image, RawBinaryBootsLikeTheElf)
{
    Board elf, raw;
    elf.load_image(VELORA_ELF);
    raw.load_image(VELORA_BIN);
    const uint32_t size = raw.image().high - raw.image().low;
    // Without this floor, an empty raw image would let the loop below pass having compared
    // nothing.
    ASSERT_GT(size, 1024u);
    for (uint32_t a = 0x0c100000; a < 0x0c100000 + size; a += 4)
        ASSERT_EQ(elf.word_at(a), raw.word_at(a)) << std::hex << a;
}

TEST(Image, EveryInterfaceFunctionIsInTheImage)
{
    Board board;
    Harness harness{board};
    board.load_image(VELORA_ELF);
    // EXPECT rather than ASSERT, so one run lists every missing name.
    for (const char* name :
         {"sys_init", "uart0_init", "uart0_putchar", "uart0_getchar", "uart0_puts", "uart0_putint",
          "uart0_puthex", "uart0_gets", "uart0_getint", "uart0_gethex", "timers_init", "timer3_start",
          "timer3_stop", "timer3_start_timeout", "timer3_timeout", "timer3_delay_ms", "timer3_delay_s",
          "sw_delay_ms", "sw_delay_s", "timer0_open_tick", "timer0_open_ms", "timer0_close"})
        EXPECT_TRUE(board.has_symbol(name)) << name;
}

} // namespace
} // namespace velora::test

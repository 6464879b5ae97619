// Test fixture: the real firmware image booted on the board library, with
// debugger-style calls of its functions by symbol name.
#pragma once

#include "harness/harness.h"
#include "s3cev40/board.h"
#include "s3cev40/wallpapers.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace velora::test {

constexpr Picos ms(double v) { return Picos(v * double(kPicosPerMs)); }
constexpr Picos seconds(double v) { return Picos(v * double(kPicosPerSecond)); }

// The hand-written routines of testsupport.bin, loaded in free RAM.
struct Support {
    static constexpr uint32_t kBase = 0x0c600000;
    static constexpr uint32_t kCountIrq = kBase + 0x000;
    static constexpr uint32_t kUndefined = kBase + 0x040;
    static constexpr uint32_t kLoadR0 = kBase + 0x050;
    static constexpr uint32_t kSwi = kBase + 0x060;
    static constexpr uint32_t kStoreR0 = kBase + 0x070;
    static constexpr uint32_t kNoteAbort = kBase + 0x080;
    static constexpr uint32_t kIrqWindow = kBase + 0x0a0;
    static constexpr uint32_t kNoteR1 = kBase + 0x0d0;
    static constexpr uint32_t kIrqCount = kBase + 0x100;
    static constexpr uint32_t kIrqClear = kBase + 0x104;
    static constexpr uint32_t kAbortLr = kBase + 0x108;
    static constexpr uint32_t kSeenR1 = kBase + 0x10c;
    static constexpr uint32_t kIrqStores = kBase + 0x110;   // two (address, value) pairs
    static constexpr uint32_t kCountIrqStores = kBase + 0x120;
    static constexpr uint32_t kIdleThenCount = kBase + 0x180;
    static constexpr uint32_t kIdleLoop = kBase + 0x1c0;
    static constexpr uint32_t kWriteClkcon = kBase + 0x200;
    static constexpr uint32_t kHaltHere = kBase + 0x220;
    static constexpr uint32_t kIsprLog = kBase + 0x240;
    static constexpr uint32_t kIsprSeen = kBase + 0x280;   // a count, then the values
};

// Register addresses the tests look at.
namespace reg {
constexpr uint32_t INTCON = 0x01e00000, INTPND = 0x01e00004, INTMOD = 0x01e00008, INTMSK = 0x01e0000c;
constexpr uint32_t I_PSLV = 0x01e00010, I_PMST = 0x01e00014, I_ISPR = 0x01e00020, I_ISPC = 0x01e00024;
constexpr uint32_t PLLCON = 0x01d80000, CLKCON = 0x01d80004, CLKSLOW = 0x01d80008, LOCKTIME = 0x01d8000c;
constexpr uint32_t SYSCFG = 0x01c00000, SBUSCON = 0x01c40000, WTCON = 0x01d30000;
constexpr uint32_t PCONA = 0x01d20000, PDATA = 0x01d20004, PCONB = 0x01d20008, PDATB = 0x01d2000c;
constexpr uint32_t PCONC = 0x01d20010, PDATC = 0x01d20014, PUPC = 0x01d20018;
constexpr uint32_t PCOND = 0x01d2001c, PDATD = 0x01d20020, PUPD = 0x01d20024;
constexpr uint32_t PCONE = 0x01d20028, PDATE = 0x01d2002c, PUPE = 0x01d20030;
constexpr uint32_t PCONF = 0x01d20034, PDATF = 0x01d20038, PUPF = 0x01d2003c;
constexpr uint32_t PCONG = 0x01d20040, PDATG = 0x01d20044, PUPG = 0x01d20048;
constexpr uint32_t SPUCR = 0x01d2004c, EXTINT = 0x01d20050, EXTINTPND = 0x01d20054;
constexpr uint32_t TCFG0 = 0x01d50000, TCFG1 = 0x01d50004, TCON = 0x01d50008;
constexpr uint32_t TCNTB0 = 0x01d5000c, TCNTO3 = 0x01d50038;
constexpr uint32_t ULCON0 = 0x01d00000, UCON0 = 0x01d00004, UFCON0 = 0x01d00008, UMCON0 = 0x01d0000c;
constexpr uint32_t UBRDIV0 = 0x01d00028;
constexpr uint32_t ISR_TABLE = 0x0c7fff00;
} // namespace reg

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        board.load_image(VELORA_ELF);
        load_wallpapers(board, VELORA_WALLPAPERS);
        board.load_blob(Support::kBase, TEST_SUPPORT_BIN);
        harness.boot_to_entry();
    }

    // A test that did not say it expects guest errors fails on any: they
    // are firmware faults the chip would not forgive either.
    void TearDown() override
    {
        EXPECT_EQ(board.guest_errors().guest_errors(), expected_guest_errors_)
            << "last: " << board.guest_errors().last();
    }
    void expect_guest_errors(unsigned n) { expected_guest_errors_ = n; }

    // Calls a firmware function and fails the test if it does not return.
    uint32_t call(const std::string& name, std::initializer_list<uint32_t> args = {},
                  Picos limit = seconds(60))
    {
        auto r = harness.call(name, std::vector<uint32_t>(args), limit);
        if (!r)
            throw std::runtime_error(name + " did not return");
        return *r;
    }

    uint32_t addr(const std::string& name) { return board.symbol(name); }

    void idle(Picos d) { harness.idle_for(d); }

    // Waits until UART0 has sent everything queued and returns all output.
    std::string uart()
    {
        for (int i = 0; i < 1000 && !board.uart().tx_idle(); ++i)
            harness.idle_for(ms(1));
        return board.uart_output();
    }

    // The start-up every driver test begins from, with its output dropped.
    void start_up()
    {
        call("sys_init");
        uart();
        board.clear_uart_output();
    }

    Board board;
    Harness harness{board};
    unsigned expected_guest_errors_ = 0;
};

} // namespace velora::test

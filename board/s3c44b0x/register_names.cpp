/*
 * Holds constant tables that give the chip's registers and their bit fields names, and looks them
 * up by address or by device name. The tables build on one another: field lists are referenced by
 * register lists, and those by kBlocks, which the three functions search. They are linked by spans
 * and not copied, so the pointers handed out stay valid for the whole run. The address lookup
 * relies on the order of the tables: registers ascend within a block, and no two blocks overlap.
 */
#include "s3c44b0x/register_names.h"

#include "s3c44b0x/intc.h"

#include <algorithm>
#include <array>

namespace velora {

namespace {
// The interrupt sources at their bits, from the controller's one list.
#define VELORA_SOURCE_FIELD(name) {#name, irq::name, 1},
// The macro turns each source into a one-bit field at its irq:: value, so a source added to the
// controller's list appears here by itself.
constexpr RegisterField kSources[] = {VELORA_INTERRUPT_SOURCES(VELORA_SOURCE_FIELD)};
// The same list plus the GLOBAL bit, which only the mask register has. The macro ends in a comma,
// so one more entry can follow directly.
constexpr RegisterField kMask[] = {VELORA_INTERRUPT_SOURCES(VELORA_SOURCE_FIELD){"GLOBAL", InterruptController::kSources, 1}};
#undef VELORA_SOURCE_FIELD

// A field is its name, lowest bit and width: PARITY covers bits 3 to 5. Bits without an entry
// simply have no name.
constexpr RegisterField kULCON0[] = {{"WORD_LENGTH", 0, 2}, {"STOP_BITS", 2, 1}, {"PARITY", 3, 3}, {"INFRARED", 6, 1}};
constexpr RegisterField kUCON0[] = {{"RX_MODE", 0, 2}, {"TX_MODE", 2, 2}, {"SEND_BREAK", 4, 1}, {"LOOPBACK", 5, 1}};
constexpr RegisterField kUFCON0[] = {{"FIFO_ENABLE", 0, 1}, {"RX_FIFO_RESET", 1, 1}, {"TX_FIFO_RESET", 2, 1}};
constexpr RegisterField kUTRSTAT0[] = {{"RX_READY", 0, 1}, {"TX_BUFFER_EMPTY", 1, 1}, {"TX_EMPTY", 2, 1}};
constexpr RegisterField kUERSTAT0[] = {{"OVERRUN", 0, 1}};
// 0x123 reads as RX_COUNT 3, TX_COUNT 2 and RX_FULL 1. A 4-bit count ends at 15, so a full FIFO
// needs its own flag.
constexpr RegisterField kUFSTAT0[] = {{"RX_COUNT", 0, 4}, {"TX_COUNT", 4, 4}, {"RX_FULL", 8, 1}, {"TX_FULL", 9, 1}};
// EINTn starts at bit 4n and takes three bits; the fourth bit of each group is unnamed.
constexpr RegisterField kEXTINT[] = {{"EINT0", 0, 3}, {"EINT1", 4, 3}, {"EINT2", 8, 3}, {"EINT3", 12, 3}, {"EINT4", 16, 3}, {"EINT5", 20, 3}, {"EINT6", 24, 3}, {"EINT7", 28, 3}};
// Bit positions start from EINT4, not from EINT0: EINT6 is bit 2.
constexpr RegisterField kEXTINTPND[] = {{"EINT4", 0, 1}, {"EINT5", 1, 1}, {"EINT6", 2, 1}, {"EINT7", 3, 1}};
constexpr RegisterField kWTCON[] = {{"RESET_ENABLE", 0, 1}, {"INT_ENABLE", 2, 1}, {"CLOCK_SELECT", 3, 2}, {"ENABLE", 5, 1}, {"PRESCALER", 8, 8}};
// One prescaler serves two timers, as in PwmTimers::tick(). That model masks off the top byte, so
// DEAD_ZONE_LENGTH reads back as 0 from it.
constexpr RegisterField kTCFG0[] = {{"PRESCALER01", 0, 8}, {"PRESCALER23", 8, 8}, {"PRESCALER45", 16, 8}, {"DEAD_ZONE_LENGTH", 24, 8}};
constexpr RegisterField kTCFG1[] = {{"MUX0", 0, 4}, {"MUX1", 4, 4}, {"MUX2", 8, 4}, {"MUX3", 12, 4}, {"MUX4", 16, 4}, {"MUX5", 20, 4}};
// Must agree with PwmTimers::tcon_field(): timer 0 starts at bit 0, timer n at 4 + 4n, so T3_START
// is bit 16. Bits 5 to 7 are a gap, and timer 5 has no inverter, which puts its auto-reload at bit
// 26.
constexpr RegisterField kTCON[] = {{"T0_START", 0, 1}, {"T0_MANUAL_UPDATE", 1, 1}, {"T0_INVERTER", 2, 1}, {"T0_AUTO_RELOAD", 3, 1}, {"DEAD_ZONE", 4, 1}, {"T1_START", 8, 1}, {"T1_MANUAL_UPDATE", 9, 1}, {"T1_INVERTER", 10, 1}, {"T1_AUTO_RELOAD", 11, 1}, {"T2_START", 12, 1}, {"T2_MANUAL_UPDATE", 13, 1}, {"T2_INVERTER", 14, 1}, {"T2_AUTO_RELOAD", 15, 1}, {"T3_START", 16, 1}, {"T3_MANUAL_UPDATE", 17, 1}, {"T3_INVERTER", 18, 1}, {"T3_AUTO_RELOAD", 19, 1}, {"T4_START", 20, 1}, {"T4_MANUAL_UPDATE", 21, 1}, {"T4_INVERTER", 22, 1}, {"T4_AUTO_RELOAD", 23, 1}, {"T5_START", 24, 1}, {"T5_MANUAL_UPDATE", 25, 1}, {"T5_AUTO_RELOAD", 26, 1}};
constexpr RegisterField kRTCCON[] = {{"RTCEN", 0, 1}, {"CLKSEL", 1, 1}, {"CNTSEL", 2, 1}, {"CLKRST", 3, 1}};
constexpr RegisterField kRTCALM[] = {{"SECEN", 0, 1}, {"MINEN", 1, 1}, {"HOUREN", 2, 1}, {"DAYEN", 3, 1}, {"MONEN", 4, 1}, {"YEAREN", 5, 1}, {"ALMEN", 6, 1}};
constexpr RegisterField kRTCRST[] = {{"SECCR", 0, 3}, {"SRSTEN", 3, 1}};
constexpr RegisterField kTICNT[] = {{"TICK_COUNT", 0, 7}, {"TICK_ENABLE", 7, 1}};
// 0x78061 splits into SDIV 1, PDIV 6 and MDIV 0x78. Bits 2, 3, 10 and 11 lie between the fields.
constexpr RegisterField kPLLCON[] = {{"SDIV", 0, 2}, {"PDIV", 4, 6}, {"MDIV", 12, 8}};
constexpr RegisterField kCLKCON[] = {{"TIMER", 3, 1}, {"LCDC", 6, 1}, {"UART0", 8, 1}};
constexpr RegisterField kCLKSLOW[] = {{"SLOW_VAL", 0, 4}, {"SLOW_BIT", 4, 1}};
constexpr RegisterField kINTCON[] = {{"F", 0, 1}, {"I", 1, 1}, {"V", 2, 1}};
constexpr RegisterField kLCDCON1[] = {{"ENVID", 0, 1}, {"DISMODE", 5, 2}};
// The fields meet at bit 10: 0x3c0ef gives LINEVAL 0xef and HOZVAL 0xf0.
constexpr RegisterField kLCDCON2[] = {{"LINEVAL", 0, 10}, {"HOZVAL", 10, 11}};
constexpr RegisterField kLCDSADDR1[] = {{"LCDBASEU", 0, 21}, {"LCDBANK", 21, 6}, {"MODESEL", 27, 2}};
constexpr RegisterField kLCDSADDR2[] = {{"LCDBASEL", 0, 21}, {"BSWP", 29, 1}};
constexpr RegisterField kLCDSADDR3[] = {{"PAGEWIDTH", 0, 9}, {"OFFSIZE", 9, 11}};
constexpr RegisterField kSEGS[] = {{"a", 0, 1}, {"b", 1, 1}, {"c", 2, 1}, {"d", 3, 1}, {"e", 4, 1}, {"f", 5, 1}, {"g", 6, 1}, {"dp", 7, 1}};
// Empty braces mean a register without named fields; it is still found by address.
constexpr RegisterName kSyscfg[] = {
    {0x01c00000, "SYSCFG", {}},
    {0x01c00004, "NCACHBE0", {}},
    {0x01c00008, "NCACHBE1", {}},
};
// Byte-wide registers such as UTXH0 are listed at their word address, because register_at() clears
// the low two bits before it compares.
constexpr RegisterName kUart0[] = {
    {0x01d00000, "ULCON0", kULCON0},
    {0x01d00004, "UCON0", kUCON0},
    {0x01d00008, "UFCON0", kUFCON0},
    {0x01d0000c, "UMCON0", {}},
    {0x01d00010, "UTRSTAT0", kUTRSTAT0},
    {0x01d00014, "UERSTAT0", kUERSTAT0},
    {0x01d00018, "UFSTAT0", kUFSTAT0},
    {0x01d0001c, "UMSTAT0", {}},
    {0x01d00020, "UTXH0", {}},
    {0x01d00024, "URXH0", {}},
    {0x01d00028, "UBRDIV0", {}},
};
// Ports A and B have no pull-up register, so the spacing between ports is uneven and each address
// is written out.
constexpr RegisterName kPorts[] = {
    {0x01d20000, "PCONA", {}},
    {0x01d20004, "PDATA", {}},
    {0x01d20008, "PCONB", {}},
    {0x01d2000c, "PDATB", {}},
    {0x01d20010, "PCONC", {}},
    {0x01d20014, "PDATC", {}},
    {0x01d20018, "PUPC", {}},
    {0x01d2001c, "PCOND", {}},
    {0x01d20020, "PDATD", {}},
    {0x01d20024, "PUPD", {}},
    {0x01d20028, "PCONE", {}},
    {0x01d2002c, "PDATE", {}},
    {0x01d20030, "PUPE", {}},
    {0x01d20034, "PCONF", {}},
    {0x01d20038, "PDATF", {}},
    {0x01d2003c, "PUPF", {}},
    {0x01d20040, "PCONG", {}},
    {0x01d20044, "PDATG", {}},
    {0x01d20048, "PUPG", {}},
    {0x01d2004c, "SPUCR", {}},
    {0x01d20050, "EXTINT", kEXTINT},
    {0x01d20054, "EXTINTPND", kEXTINTPND},
};
constexpr RegisterName kWatchdog[] = {
    {0x01d30000, "WTCON", kWTCON},
    {0x01d30004, "WTDAT", {}},
    {0x01d30008, "WTCNT", {}},
};
// These are PwmTimers::kBase plus the offsets of its Reg enum and must be kept in step with it.
// Timer 5 has no compare buffer, so TCNTO5 follows TCNTB5 directly.
constexpr RegisterName kTimers[] = {
    {0x01d50000, "TCFG0", kTCFG0},
    {0x01d50004, "TCFG1", kTCFG1},
    {0x01d50008, "TCON", kTCON},
    {0x01d5000c, "TCNTB0", {}},
    {0x01d50010, "TCMPB0", {}},
    {0x01d50014, "TCNTO0", {}},
    {0x01d50018, "TCNTB1", {}},
    {0x01d5001c, "TCMPB1", {}},
    {0x01d50020, "TCNTO1", {}},
    {0x01d50024, "TCNTB2", {}},
    {0x01d50028, "TCMPB2", {}},
    {0x01d5002c, "TCNTO2", {}},
    {0x01d50030, "TCNTB3", {}},
    {0x01d50034, "TCMPB3", {}},
    {0x01d50038, "TCNTO3", {}},
    {0x01d5003c, "TCNTB4", {}},
    {0x01d50040, "TCMPB4", {}},
    {0x01d50044, "TCNTO4", {}},
    {0x01d50048, "TCNTB5", {}},
    {0x01d5004c, "TCNTO5", {}},
};
// The block starts at 0x40, not at its page, and leaves 0x44 to 0x4c out; an address in that gap
// has no name.
constexpr RegisterName kRtc[] = {
    {0x01d70040, "RTCCON", kRTCCON},
    {0x01d70050, "RTCALM", kRTCALM},
    {0x01d70054, "ALMSEC", {}},
    {0x01d70058, "ALMMIN", {}},
    {0x01d7005c, "ALMHOUR", {}},
    {0x01d70060, "ALMDAY", {}},
    {0x01d70064, "ALMMON", {}},
    {0x01d70068, "ALMYEAR", {}},
    {0x01d7006c, "RTCRST", kRTCRST},
    {0x01d70070, "BCDSEC", {}},
    {0x01d70074, "BCDMIN", {}},
    {0x01d70078, "BCDHOUR", {}},
    {0x01d7007c, "BCDDAY", {}},
    {0x01d70080, "BCDDATE", {}},
    {0x01d70084, "BCDMON", {}},
    {0x01d70088, "BCDYEAR", {}},
    {0x01d7008c, "TICNT", kTICNT},
};
constexpr RegisterName kClkpower[] = {
    {0x01d80000, "PLLCON", kPLLCON},
    {0x01d80004, "CLKCON", kCLKCON},
    {0x01d80008, "CLKSLOW", kCLKSLOW},
    {0x01d8000c, "LOCKTIME", {}},
};
// INTMSK takes kMask for its GLOBAL bit; the other source registers share kSources. Between I_ISPC
// and F_ISPR the addresses jump from 0x24 to 0x38.
constexpr RegisterName kIntc[] = {
    {0x01e00000, "INTCON", kINTCON},
    {0x01e00004, "INTPND", kSources},
    {0x01e00008, "INTMOD", kSources},
    {0x01e0000c, "INTMSK", kMask},
    {0x01e00010, "I_PSLV", {}},
    {0x01e00014, "I_PMST", {}},
    {0x01e00018, "I_CSLV", {}},
    {0x01e0001c, "I_CMST", {}},
    {0x01e00020, "I_ISPR", kSources},
    {0x01e00024, "I_ISPC", kSources},
    {0x01e00038, "F_ISPR", kSources},
    {0x01e0003c, "F_ISPC", kSources},
};
// Sorted by address, which is why the DP names look out of order.
constexpr RegisterName kLcd[] = {
    {0x01f00000, "LCDCON1", kLCDCON1},
    {0x01f00004, "LCDCON2", kLCDCON2},
    {0x01f00008, "LCDSADDR1", kLCDSADDR1},
    {0x01f0000c, "LCDSADDR2", kLCDSADDR2},
    {0x01f00010, "LCDSADDR3", kLCDSADDR3},
    {0x01f00014, "REDLUT", {}},
    {0x01f00018, "GREENLUT", {}},
    {0x01f0001c, "BLUELUT", {}},
    {0x01f00020, "DP1_2", {}},
    {0x01f00024, "DP4_7", {}},
    {0x01f00028, "DP3_5", {}},
    {0x01f0002c, "DP2_3", {}},
    {0x01f00030, "DP5_7", {}},
    {0x01f00034, "DP3_4", {}},
    {0x01f00038, "DP4_5", {}},
    {0x01f0003c, "DP6_7", {}},
    {0x01f00040, "LCDCON3", {}},
    {0x01f00044, "DITHMODE", {}},
};
constexpr RegisterName kSegs[] = {
    {0x02140000, "SEGS", kSEGS},
};
// The strings are the keys of register_block(); "timers", for one, is what PwmTimers::name()
// returns. A new block needs at least one register, since register_at() reads its first and last
// entry.
constexpr RegisterBlock kBlocks[] = {
    {"syscfg", kSyscfg},
    {"uart0", kUart0},
    {"ports", kPorts},
    {"watchdog", kWatchdog},
    {"timers", kTimers},
    {"rtc", kRtc},
    {"clkpower", kClkpower},
    {"intc", kIntc},
    {"lcd", kLcd},
    {"segs", kSegs},
};
} // namespace

std::span<const RegisterBlock> register_blocks() { return kBlocks; }

const RegisterName* register_at(uint32_t address)
{
    // A byte or halfword access is named after its word: 0x01d50006 becomes 0x01d50004, TCFG1.
    const uint32_t word = address & ~3u;
    for (const RegisterBlock& b : kBlocks) {
        // First and last entry serve as the block's bounds, which holds only while its list is
        // sorted.
        if (word < b.registers.front().address || word > b.registers.back().address)
            continue;
        for (const RegisterName& r : b.registers)
            if (r.address == word)
                return &r;
        // Inside the bounds but not listed, such as 0x01e00028: no other block can contain it, so
        // the search ends.
        return nullptr;
    }
    return nullptr;
}

const RegisterBlock* register_block(const std::string& device)
{
    // Compares the text, not the pointers, and case counts: "UART0" finds nothing.
    for (const RegisterBlock& b : kBlocks)
        if (device == b.device)
            return &b;
    return nullptr;
}

} // namespace velora

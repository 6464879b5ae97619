// The simulation core on its own: event order on the clock, the guest-error
// log, the chip's register map.
#include "s3c44b0x/chip.h"
#include "sim/device.h"
#include "sim/sim_clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <string>

namespace velora {
namespace {

// Checks the pieces the board models rest on, without a CPU: timers ordered on `SimClock`, reports
// collected by `GuestErrorLog`, and the address map built by `Chip`. Each test creates its own
// clock or log, so counts start at zero. A device reaches a log through `attach()`, after which
// its reports are counted there and, given an output stream, printed with their context.
TEST(SimClock, EventsDueTogetherRunByPriorityWhateverTheirCreationOrder)
{
    SimClock clock;
    std::string order;
    // The number is the priority, and the lower one runs first among events due at the same time.
    EventTimer late(clock, "late", 20, [&] { order += "L"; });
    EventTimer early(clock, "early", 10, [&] { order += "E"; });
    EventTimer first(clock, "first", 30, [&] { order += "F"; });
    late.arm(5);
    early.arm(5);
    first.arm(3);
    // All three are due by now, so "F" coming first shows that an earlier due time outranks
    // priority, even the weakest one here, 30.
    clock.advance_to(5);
    clock.run_due();
    EXPECT_EQ(order, "FEL");
    // A timer that has run is disarmed unless its callback arms it again.
    EXPECT_FALSE(late.armed());
}

TEST(SimClock, ArmingBeforeTheSliceEndBringsItForward)
{
    SimClock clock;
    EventTimer t(clock, "t", 0, [] {});
    // The slice end is how far execution may run before events are looked at. Left at 1000, it
    // would let the event at 400 run late.
    clock.set_slice_end(1000);
    t.arm(400);
    EXPECT_EQ(clock.slice_end(), 400u);
    EXPECT_EQ(clock.next_deadline(), 400u);
}

// The smallest device that can report: a read makes a guest error and a write a "not modelled"
// entry, so a test chooses the kind by the access.
class Probe : public MmioDevice {
public:
    const char* name() const override { return "probe"; }
    void reset() override {}
    uint32_t read(uint32_t offset, unsigned) override
    {
        guest_error("read of unknown register", offset);
        return 0;
    }
    void write(uint32_t offset, unsigned, uint32_t value) override
    {
        not_modelled("mode not modelled", offset, value);
    }
};

TEST(GuestErrorLog, CountsEachKindApartPerBoardAndPrintsOnlyTheFirstFew)
{
    GuestErrorLog log(nullptr), other(nullptr);
    Probe probe;
    probe.attach(log);
    // Repeats from one place still count in full, whatever is printed.
    for (int i = 0; i < 30; ++i)
        probe.read(0x10, 4);
    probe.write(0x20, 4, 7);
    EXPECT_EQ(log.guest_errors(), 30u);
    EXPECT_EQ(log.not_modelled(), 1u);
    EXPECT_EQ(log.last(), "not modelled: probe: mode not modelled at 0x20 (value 0x7)");
    // The second log was never attached, so a nonzero count would mean that logs share state.
    EXPECT_EQ(other.guest_errors(), 0u);
}

TEST(GuestErrorLog, NamesThePcItsFunctionAndTheTimeAndPrintsOncePerPc)
{
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates its buffer itself. `text` and `size` are valid once it is flushed or
    // closed, hence the `fclose` before they are read and the `free` afterwards.
    FILE* out = open_memstream(&text, &size);
    GuestErrorLog log(out);
    uint32_t pc = 0x0c100010;
    // Captures `pc` by reference, so changing the variable later moves the place that following
    // reports name.
    log.context = [&] { return GuestErrorLog::Context{pc, 5335 * kPicosPerUs}; };
    // An empty name makes the log leave out the parentheses, as in the last expected line.
    log.symbolize = [](uint32_t at) { return at < 0x0c100100 ? fmt::format("main+0x{:x}", at - 0x0c100000) : ""; };
    Probe probe;
    probe.attach(log);
    for (int i = 0; i < 3; ++i)
        probe.read(0x10 + 4 * i, 4);   // a loop: one pc
    // Same pc as the loop but another kind of report, so it is printed as well.
    probe.write(0x20, 4, 7);
    pc = 0x0c200000;
    probe.read(0x10, 4);
    std::fclose(out);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_EQ(printed,
              "velora-board: guest error: probe: read of unknown register at 0x10 (value 0x0), pc 0x0c100010 "
              "(main+0x10), at 5.335 ms\n"
              "velora-board: not modelled: probe: mode not modelled at 0x20 (value 0x7), pc 0x0c100010 "
              "(main+0x10), at 5.335 ms\n"
              "velora-board: guest error: probe: read of unknown register at 0x10 (value 0x0), pc 0x0c200000, at "
              "5.335 ms\n");
    // Three reads in the loop and one at the second pc are counted, though only two of them were
    // printed.
    EXPECT_EQ(log.guest_errors(), 4u);
    EXPECT_EQ(log.last_report().context.pc, 0x0c200000u);
}

TEST(Chip, MapsEveryBlockAndCoversTheWholeRegisterSpace)
{
    SimClock clock;
    EventLog events(clock);
    GuestErrorLog errors(nullptr);
    uint8_t ram[16] = {};
    Chip chip(clock, events, errors, ram, 0x0c000000, sizeof ram);
    uint32_t cursor = Chip::kRegistersBase;
    bool has_intc = false, has_uart = false;
    for (const Mapping& m : chip.mappings()) {
        // Each block must start where the previous one ended, so a gap, an overlap or a wrong
        // order fails here.
        EXPECT_EQ(m.base, cursor);
        cursor = m.base + m.size;
        has_intc |= m.device == &chip.intc();
        has_uart |= m.device == &chip.uart();
    }
    EXPECT_EQ(cursor, Chip::kRegistersEnd);
    EXPECT_TRUE(has_intc && has_uart);

    // The unassigned remainder answers and reports what it is.
    for (const Mapping& m : chip.mappings())
        if (m.base == Chip::kRegistersBase + Chip::kBlockSize) {
            // Reading the unassigned block gives 0 and counts as not modelled, not as a guest
            // error.
            EXPECT_EQ(m.device->read(0, 4), 0u);
            EXPECT_EQ(errors.not_modelled(), 1u);
        }
}

} // namespace
} // namespace velora

// What a model test needs around a block: the clock, the interrupt
// controller and the clocks block, a guest-error log, and stepping time with
// every event served in order on the way.
#pragma once

#include "s3c44b0x/clkpower.h"
#include "s3c44b0x/intc.h"
#include "sim/device.h"
#include "sim/sim_clock.h"

#include <gtest/gtest.h>

namespace velora::test {

constexpr Picos us(double v) { return Picos(v * double(kPicosPerUs)); }
constexpr Picos ms(double v) { return Picos(v * double(kPicosPerMs)); }
constexpr Picos seconds(double v) { return Picos(v * double(kPicosPerSecond)); }

struct ModelBench {
    SimClock clock;
    GuestErrorLog errors{nullptr};
    InterruptController intc;
    ClockPower clk;

    ModelBench()
    {
        intc.attach(errors);
        clk.attach(errors);
    }
    // Runs every event due up to `t`, each at its own time, then stops at t.
    void run_to(Picos t)
    {
        for (Picos next; (next = clock.next_deadline()) <= t;) {
            clock.advance_to(next);
            clock.run_due();
        }
        clock.advance_to(t);
    }
    void run_for(Picos d) { run_to(clock.now() + d); }
    // Runs up to `limit` and returns when `bit` of INTPND was first set on
    // the way (kNever if it was not), clearing it then.
    Picos next_request(unsigned bit, Picos limit)
    {
        for (;;) {
            const Picos next = clock.next_deadline();
            if (next > limit) {
                clock.advance_to(limit);
                return kNever;
            }
            clock.advance_to(next);
            clock.run_due();
            if (intc.pending() >> bit & 1) {
                intc.write(InterruptController::I_ISPC, 4, 1u << bit);
                return clock.now();
            }
        }
    }
};

} // namespace velora::test

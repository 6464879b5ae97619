// The keypad alone on the ports: the matrix window, the key line and the
// keys' contact bounce.
#include "model_bench.h"
#include "s3c44b0x/io_ports.h"
#include "s3cev40/keypad.h"
#include "sim/event_log.h"

#include <string>

namespace velora::test {
namespace {

// A keypad wired to real port and interrupt models is pressed through set_key and observed in two
// ways, the key line on port G and the matrix byte. The bench is a base class, so its clock and
// interrupt controller exist before the ports and keypad that are built on them. The bounce test
// moves time with run_to, which serves the contact's events on the way.
class KeypadModelTest : public ::testing::Test, protected ModelBench {
protected:
    KeypadModelTest() { keypad.attach(errors); keypad.reset(); }
    bool key_line() const { return ports.input_level(IoPorts::G, Keypad::kKeyLinePin); }
    // The row of key k driven alone (its select bit 0, the others 1).
    uint8_t row_of(unsigned k) const { return keypad.matrix_byte(0x1e & ~(2u << (k / 4))); }

    EventLog events{clock};
    IoPorts ports{intc, {irq::EINT0, irq::EINT1, irq::EINT2, irq::EINT3}, irq::EINT4567};
    Keypad keypad{clock, ports, events};
};

TEST_F(KeypadModelTest, ADriverRowShowsItsKeysOnTheColumnsAndTheLineGoesLow)
{
    EXPECT_TRUE(key_line());
    // Key 5, for example, is in row 1, column 1: the select is 0x1e & ~4 = 0x1a and the byte reads
    // 0xff & ~4 = 0xfb. Releasing the key before the next one keeps a single key down at a time.
    for (unsigned k = 0; k < Keypad::kKeys; ++k) {
        keypad.set_key(k, true);
        EXPECT_FALSE(key_line()) << k;
        EXPECT_EQ(row_of(k), uint8_t(0xff & ~(0x8u >> (k % 4)))) << "key " << k << ": column " << k % 4;
        EXPECT_EQ(row_of((k + 4) % 16), 0xffu) << "another row: nothing";
        EXPECT_EQ(keypad.matrix_byte(0x1e), 0xffu) << "no row driven";
        keypad.set_key(k, false);
        EXPECT_TRUE(key_line()) << k;
    }
    keypad.write(0, 1, 0);
    EXPECT_EQ(errors.guest_errors(), 1u) << "the window is read-only";
}

TEST_F(KeypadModelTest, ABouncingKeyTogglesItsContactFourTimesWithinTheBounceTime)
{
    const Picos n = ms(8);
    keypad.set_bounce(n);
    for (bool down : {true, false}) {
        const Picos edge = clock.now();
        keypad.set_key(5, down);
        std::string line, matrix;
        for (unsigned step = 0; step <= 9; ++step) {
            // Samples fall in the middle of each eighth of the bounce time, away from the edges:
            // 0.5 ms, 1.5 ms and so on to 9.5 ms. The last two lie past 8 ms and show the settled
            // contact, so the release starts from a steady press.
            run_to(edge + step * n / 8 + n / 16);
            line += key_line() ? 'H' : 'L';
            matrix += row_of(5) == 0xff ? 'o' : 'c';
        }
        EXPECT_EQ(line, down ? "LHLHLHLHLL" : "HLHLHLHLHH") << (down ? "press" : "release");
        EXPECT_EQ(matrix, down ? "cococococc" : "ococococoo") << "the matrix follows";
        EXPECT_EQ(keypad.key_down(5), down) << "the key's state is the press, not the bounce";
    }
}

} // namespace
} // namespace velora::test

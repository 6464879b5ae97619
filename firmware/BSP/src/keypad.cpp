// 16-key matrix keypad: the matrix is read through the keypad window, the
// common key line (low while any key is down) on PDATG bit 1 = EINT1.
#include "keypad.h"
#include "system.h"
#include "timers.h"

// Window offsets selecting the four rows, in scan order.
static constexpr uint32 KEYPAD_ROW0 = 0x1c;   // keys 0x0..0x3
static constexpr uint32 KEYPAD_ROW1 = 0xfb;   // keys 0x4..0x7
static constexpr uint32 KEYPAD_ROW2 = 0xf7;   // keys 0x8..0xb
static constexpr uint32 KEYPAD_ROW3 = 0xef;   // keys 0xc..0xf
static constexpr uint8 KEYPAD_ROW_KEYS = 0x0f;   // 0 bit = key down, bit 3 = column 0

static constexpr uint32 PDATG_KEYLINE = 1u << 1;

// EINT1 trigger field of EXTINT.
static constexpr uint32 EXTINT_EINT1_FIELD = EXTINT_FIELD << EXTINT_SHIFT(1);
static constexpr uint32 EXTINT_EINT1_FALLING = EXTINT_FALLING << EXTINT_SHIFT(1);
static constexpr uint32 EXTINT_EINT1_RISING = EXTINT_RISING << EXTINT_SHIFT(1);
static constexpr uint32 EXTINT_EINT1_HIGH_LEVEL = EXTINT_HIGH_LEVEL << EXTINT_SHIFT(1);

static uint8 keypad_row(uint32 offset)
{
    return static_cast<uint8>(REG8(KEYPAD_ADDR + offset) & KEYPAD_ROW_KEYS);
}

// Code of the single key down in a row of rows 2..4, or KEYPAD_FAILURE.
static uint8 keypad_decode_single(uint8 keys, uint8 first_code)
{
    switch (keys) {
    case 0x7: return first_code;
    case 0xb: return static_cast<uint8>(first_code + 1);
    case 0xd: return static_cast<uint8>(first_code + 2);
    case 0xe: return static_cast<uint8>(first_code + 3);
    default: return KEYPAD_FAILURE;
    }
}

static bool keypad_line_down(void)
{
    return (PDATG & PDATG_KEYLINE) == 0;
}

static void keypad_wait_line_down(void)
{
    while (!keypad_line_down()) {
    }
}

static void keypad_wait_line_up(void)
{
    while (keypad_line_down()) {
    }
}

// ms in stopwatch counts, saturated to the 16-bit counter.
static uint16 keypad_timeout_counts(uint16 ms)
{
    uint32 counts = static_cast<uint32>(ms) * STOPWATCH_COUNTS_PER_MS;
    return static_cast<uint16>(counts > MAX_UINT16 ? MAX_UINT16 : counts);
}

// One press read by keypad_getchartime or keypad_follow_press: where the
// length goes, whether it is read from a keypad handler (the key line went
// down already), and the code found.
struct KeypadPress {
    uint16 *ms;
    bool from_interrupt;
    uint8 code;
};

// A press keypad_follow_press read at its interrupt and still held: its
// code, while EINT1 waits on the high level of the key line for its
// release. A level, not an edge, so that a release that comes while the
// keypad's request is cleared or masked is still seen.
static constinit uint8 followed_code = KEYPAD_FAILURE;
static constinit volatile bool following = false;

// The press part: timed on the timer-3 stopwatch from when it is seen,
// debounced and scanned about 60 ms after it. False when the key is no
// longer down after the debounce (or already up when the interrupt is
// served): contact bounce or too short a tap, KEYPAD_FAILURE.
static bool keypad_press_seen(KeypadPress &press)
{
    if (!press.from_interrupt) {
        keypad_wait_line_down();
    }
    timer3_start();
    if (keypad_line_down()) {
        sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    }
    if (!keypad_line_down()) {
        return false;
    }
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    press.code = keypad_scan();
    return true;
}

// The release part: the length up to now, then the release's debounce.
static void keypad_press_over(KeypadPress &press)
{
    *press.ms = static_cast<uint16>(timer3_stop() / STOPWATCH_COUNTS_PER_MS);
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

// A whole press, its release waited for here.
static void keypad_read_press(void *p)
{
    KeypadPress &press = *static_cast<KeypadPress *>(p);
    if (keypad_press_seen(press)) {
        keypad_wait_line_up();
    }
    keypad_press_over(press);
}

// A followed press, at its interrupt: read, then the release watched for.
static void keypad_follow_down(void *p)
{
    KeypadPress &press = *static_cast<KeypadPress *>(p);
    if (!keypad_press_seen(press)) {
        keypad_press_over(press);
        return;
    }
    followed_code = press.code;
    following = true;
    sys_rmw(EXTINT, EXTINT_EINT1_FIELD, EXTINT_EINT1_HIGH_LEVEL);
    press.code = KEYPAD_HELD;
}

// A followed press, at its release: presses watched for again.
static void keypad_follow_release(void *p)
{
    KeypadPress &press = *static_cast<KeypadPress *>(p);
    keypad_wait_line_up();
    *press.ms = static_cast<uint16>(timer3_stop() / STOPWATCH_COUNTS_PER_MS);
    following = false;
    sys_rmw(EXTINT, EXTINT_EINT1_FIELD, EXTINT_EINT1_FALLING);
    press.code = followed_code;
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

extern "C" {

void keypad_init(void)
{
    timers_init();
}

// The first row gives its highest-priority key even with several down;
// rows 2..4 decode exactly one key down, and an earlier row wins.
uint8 keypad_scan(void)
{
    uint8 keys = keypad_row(KEYPAD_ROW0);
    if (keys != KEYPAD_ROW_KEYS) {
        for (uint8 column = 0; column < 4; ++column) {
            if ((keys & (0x8 >> column)) == 0) {
                return column;
            }
        }
    }
    uint8 code = keypad_decode_single(keypad_row(KEYPAD_ROW1), KEYPAD_KEY4);
    if (code != KEYPAD_FAILURE) {
        return code;
    }
    code = keypad_decode_single(keypad_row(KEYPAD_ROW2), KEYPAD_KEY8);
    if (code != KEYPAD_FAILURE) {
        return code;
    }
    return keypad_decode_single(keypad_row(KEYPAD_ROW3), KEYPAD_KEYC);
}

uint8 keypad_status(uint8 scancode)
{
    if (scancode > KEYPAD_KEYF) {
        return KEYPAD_FAILURE;
    }
    return keypad_scan() == scancode ? KEY_DOWN : KEY_UP;
}

void keypad_wait_keydown(uint8 scancode)
{
    for (;;) {
        while (keypad_scan() != scancode) {
        }
        sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
        if (keypad_scan() == scancode) {
            return;
        }
        keypad_wait_line_up();
        sw_delay_ms(KEYPAD_KEYUP_DELAY);
    }
}

void keypad_wait_keyup(uint8 scancode)
{
    keypad_wait_keydown(scancode);
    keypad_wait_line_up();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

void keypad_wait_any_keydown(void)
{
    keypad_wait_line_down();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

void keypad_wait_any_keyup(void)
{
    keypad_wait_any_keydown();
    keypad_wait_line_up();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

uint8 keypad_getchar(void)
{
    keypad_wait_any_keydown();
    return keypad_scan();
}

// Waits for a press and its release; *ms receives the time from the press
// to the release in milliseconds (6553 at most). The matrix is read about
// 60 ms after the press; returns about 100 ms after the release. A press
// released within the 30 ms debounce gives KEYPAD_FAILURE. Called from a
// keypad handler, the press is the one that raised the interrupt, and the
// waits let every other interrupt be served (the keypad's own is masked).
// A press keypad_follow_press left held is finished here: its release is
// this interrupt (or is waited for).
uint8 keypad_getchartime(uint16 *ms)
{
    KeypadPress press = {ms, sys_in_irq_mode(), KEYPAD_FAILURE};
    sys_call_interruptible(BIT_KEYPAD, following ? keypad_follow_release : keypad_read_press, &press);
    return press.code;
}

uint8 keypad_follow_press(uint16 *ms)
{
    KeypadPress press = {ms, sys_in_irq_mode(), KEYPAD_FAILURE};
    if (!following) {
        sys_call_interruptible(BIT_KEYPAD, keypad_follow_down, &press);
    } else if (keypad_line_down()) {
        return KEYPAD_HELD;
    } else {
        sys_call_interruptible(BIT_KEYPAD, keypad_follow_release, &press);
    }
    return press.code;
}

boolean keypad_held(void)
{
    return following ? TRUE : FALSE;
}

// Waits at most ms for a press, then at most ms again for its release
// (each limit saturated at 6.5535 s); either wait running out gives
// KEYPAD_TIMEOUT. Debounced like keypad_getchartime; ms = 0 times out at once.
uint8 keypad_timeout_getchar(uint16 ms)
{
    uint16 counts = keypad_timeout_counts(ms);

    timer3_start_timeout(counts);
    while (!keypad_line_down() && timer3_timeout() == 0) {
    }
    timer3_stop();
    if (timer3_timeout() == 1) {
        return KEYPAD_TIMEOUT;
    }
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    uint8 code = keypad_scan();

    timer3_start_timeout(counts);
    while (keypad_line_down() && timer3_timeout() == 0) {
    }
    timer3_stop();
    if (timer3_timeout() == 1) {
        return KEYPAD_TIMEOUT;
    }
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    return code;
}

void keypad_open(void (*isr)(void))
{
    SYS_INSTALL_ISR(pISR_KEYPAD, isr);
    EXTINTPND = 0xffffffff;
    I_ISPC = BIT_KEYPAD;
    sys_clear_bits(INTMSK, BIT_GLOBAL | BIT_KEYPAD);
}

// A followed press is dropped: presses are watched for again.
void keypad_close(void)
{
    sys_set_bits(INTMSK, BIT_KEYPAD);
    SYS_INSTALL_ISR(pISR_KEYPAD, isr_KEYPAD_dummy);
    following = false;
    sys_rmw(EXTINT, EXTINT_EINT1_FIELD, EXTINT_EINT1_FALLING);
}

// Press seen: debounce, then watch EINT1 for the release (rising edge).
void keypad_down_isr(void)
{
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    sys_rmw(EXTINT, EXTINT_EINT1_FIELD, EXTINT_EINT1_RISING);
    keypad_open(keypad_up_isr);
    I_ISPC = BIT_KEYPAD;
}

// Release seen: debounce, then watch EINT1 for the next press (falling edge).
void keypad_up_isr(void)
{
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
    sys_rmw(EXTINT, EXTINT_EINT1_FIELD, EXTINT_EINT1_FALLING);
    keypad_open(keypad_down_isr);
    I_ISPC = BIT_KEYPAD;
}

}

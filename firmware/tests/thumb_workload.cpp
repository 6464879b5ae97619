// The Thumb workload: every construct gcc turns into a different mix of
// Thumb formats (loops over arrays, struct copies, switch tables, 64-bit
// arithmetic, division through libgcc, function pointers, calls into ARM
// code), each case folded into one checksum.
#include "thumb_workload.h"

extern "C" {

namespace {

// Members fill 16 bytes with no padding: 8 for the coordinates, 2 for the tag, 6 for the flags.
// Five of these and the length make a Path of 84 bytes.
struct Point {
    int32_t x, y;
    uint16_t tag;
    uint8_t flags[6];
};

struct Path {
    Point points[5];
    uint32_t length;
};

// The result depends on the order of the calls, so reordering the steps of a case changes its
// checksum. Arithmetic wraps at 32 bits.
uint32_t mix(uint32_t h, uint32_t v) { return (h ^ v) * 16777619u + (h >> 7); }

__attribute__((noinline)) uint32_t case_arrays(uint32_t seed)
{
    uint8_t bytes[64];
    uint16_t halves[32];
    int8_t signed_bytes[16];
    int16_t signed_halves[16];
    for (unsigned i = 0; i < 64; ++i)
        bytes[i] = uint8_t(seed * (i + 3) >> 5);
    // Each byte is paired with its mirror from the far end. The sum can pass 16 bits: 255 * 257 +
    // 255 = 65790 is stored as 254.
    for (unsigned i = 0; i < 32; ++i)
        halves[i] = uint16_t(bytes[i] * 257u + bytes[63 - i]);
    for (unsigned i = 0; i < 16; ++i) {
        signed_bytes[i] = int8_t(bytes[i * 4] - 128);
        // Halves below 7232 fall under the int16_t range and wrap, so 0 becomes 25536.
        signed_halves[i] = int16_t(halves[i * 2] - 40000);
    }
    uint32_t h = seed;
    for (unsigned i = 0; i < 16; ++i)
        h = mix(h, uint32_t(signed_bytes[i] * signed_halves[15 - i]));
    for (unsigned i = 0; i < 32; ++i)
        h = mix(h, halves[i] << (i & 15));
    return h;
}

__attribute__((noinline)) Path make_path(uint32_t seed)
{
    Path p{};
    for (unsigned i = 0; i < 5; ++i) {
        p.points[i].x = int32_t(seed >> i) - 1000;
        // The remainder is taken unsigned and negated after the cast, so y stays within -10..0.
        p.points[i].y = -int32_t(seed % (i + 7));
        p.points[i].tag = uint16_t(i * 1111);
        for (unsigned k = 0; k < 6; ++k)
            p.points[i].flags[k] = uint8_t(i + k);
    }
    p.length = seed & 0xff;
    return p;
}

__attribute__((noinline)) uint32_t case_structs(uint32_t seed)
{
    Path a = make_path(seed);
    Path b = a;   // a block copy
    // Reads from a, not b, so the swap below cannot affect it.
    b.points[2] = a.points[4];
    Point swap = b.points[0];
    b.points[0] = b.points[1];
    b.points[1] = swap;
    uint32_t h = b.length;
    for (const Point &p : b.points) {
        h = mix(h, uint32_t(p.x) ^ uint32_t(p.y) << 3);
        h = mix(h, p.tag | uint32_t(p.flags[5]) << 16);
    }
    return h;
}

__attribute__((noinline)) uint32_t classify(uint32_t v)
{
    switch (v & 15) {   // a dense switch: a table
    case 0: return v + 1;
    case 1: return v * 3;
    case 2: return v ^ 0xffff;
    case 3: return v >> 2;
    case 4: return v << 5;
    case 5: return ~v;
    case 6: return v - 77;
    case 7: return v | 0x80000000u;
    case 8: return v & 0x00ff00ffu;
    case 9: return v * v;
    case 10: return v + (v >> 16);
    // The negation cannot overflow: only values ending in hex b get here, never 0x80000000.
    case 11: return uint32_t(-int32_t(v));
    case 12: return v ^ (v << 7);
    default: return v / 3;
    }
}

__attribute__((noinline)) uint32_t case_switch(uint32_t seed)
{
    uint32_t h = 0;
    // The step raises the low four bits by one, so 64 rounds take each of the 16 selector values
    // four times.
    for (uint32_t i = 0; i < 64; ++i)
        h = mix(h, classify(seed + i * 0x01010101u));
    return h;
}

__attribute__((noinline)) uint32_t case_wide(uint32_t seed)
{
    uint64_t acc = 0x0123456789abcdefull ^ seed;
    int64_t s = -int64_t(seed) * 1000003;
    for (unsigned i = 1; i < 40; ++i) {
        acc = acc * 6364136223846793005ull + 1442695040888963407ull;
        // The shift runs from 1 to 29; a shift of 0 would clear acc.
        acc ^= acc >> (i % 29 + 1);
        acc += uint64_t(seed) << (i % 37);
        s = s * 3 - int64_t(acc >> 40) + (s >> 5);
    }
    return uint32_t(acc) ^ uint32_t(acc >> 32) ^ uint32_t(s) ^ uint32_t(uint64_t(s) >> 35);
}

__attribute__((noinline)) uint32_t case_division(uint32_t seed)
{
    uint32_t h = 0;
    for (uint32_t i = 1; i < 48; ++i) {
        const uint32_t u = seed * i + 12345;
        // Adding 1 keeps the divisor within 1..1000, so never zero; i = 1 gives 920.
        const uint32_t d = (i * 7919) % 1000 + 1;
        // The signed divisor is i - 24, with 5 standing in for the zero at i = 24. Shifting u
        // right by 3 also keeps s / -1 at i = 23 from overflowing.
        const int32_t s = int32_t(u) >> 3, sd = int32_t(i) - 24 ? int32_t(i) - 24 : 5;
        h = mix(h, u / d);
        h = mix(h, u % d);
        h = mix(h, uint32_t(s / sd));
        h = mix(h, uint32_t(s % sd));
        const uint64_t w = uint64_t(u) << 20 | i;
        h = mix(h, uint32_t(w / (d * 3 + 1)));
        const int64_t sw = -int64_t(w);
        h = mix(h, uint32_t(sw / int64_t(d + 11)));
    }
    return h;
}

uint32_t op_add(uint32_t a, uint32_t b) { return a + b; }
uint32_t op_sub(uint32_t a, uint32_t b) { return a - b; }
// Rotates left. The outer mask turns a right shift of 32, undefined in C++, into 0, so a count of
// 0 returns a unchanged.
uint32_t op_rot(uint32_t a, uint32_t b) { return (a << (b & 31)) | (a >> ((32 - (b & 31)) & 31)); }
uint32_t op_arm(uint32_t a, uint32_t b) { return arm_side_mix(a + b); }

__attribute__((noinline)) uint32_t case_pointers(uint32_t seed)
{
    static uint32_t (*const kOps[])(uint32_t, uint32_t) = {op_add, op_sub, op_rot, op_arm};
    uint32_t h = seed;
    // Bits 3 and 4 of the running value choose the next function, so one wrong result also changes
    // the later calls.
    for (uint32_t i = 0; i < 32; ++i)
        h = kOps[(h >> 3) & 3](h, i * 5 + 1);
    return h;
}

__attribute__((noinline)) uint32_t case_interwork(uint32_t seed)
{
    uint32_t h = seed;
    for (uint32_t i = 0; i < 16; ++i)
        h = mix(h, arm_side_mix(h + i));
    return h;
}

__attribute__((noinline)) uint32_t case_bits(uint32_t seed)
{
    uint32_t h = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t v = seed * (i + 1);
        uint32_t count = 0;
        // Each step clears the lowest set bit: 1100 becomes 1000, then 0, giving a count of 2.
        for (uint32_t x = v; x; x &= x - 1)
            ++count;
        const int32_t sv = int32_t(v);
        h = mix(h, count | (v >> (i & 31)) << 8);
        h = mix(h, uint32_t(sv >> (i & 31)));
        h = mix(h, v > 0x80000000u ? v - i : i - v);
        h = mix(h, sv < -5 ? uint32_t(sv) * 3u : uint32_t(sv) + 9u);
    }
    return h;
}

struct Case {
    const char *name;
    uint32_t (*run)(uint32_t);
};

// The position of an entry is its case number and also sets its seed, so moving one changes its
// checksum.
const Case kCases[THUMB_WORKLOAD_CASES] = {
    {"arrays", case_arrays},     {"structs", case_structs},     {"switch", case_switch},
    {"wide", case_wide},         {"division", case_division},   {"pointers", case_pointers},
    {"interwork", case_interwork}, {"bits", case_bits},
};

// Writes no terminator; it returns the end so that calls can be chained.
char *put_text(char *out, const char *s)
{
    while (*s)
        *out++ = *s++;
    return out;
}

} // namespace

// Keeps no state, so the timer handler can call it while the workload is inside it.
uint32_t thumb_square_plus(uint32_t x) { return x * x + (x >> 11) + 7; }

void thumb_halt(void)
{
    for (;;) {
    }
}

void thumb_workload_line(unsigned which, unsigned rounds, char *out)
{
    const Case &c = kCases[which % THUMB_WORKLOAD_CASES];
    uint32_t result = 0;
    // Each round starts from the same seed and overwrites the result; zero rounds print
    // 0x00000000. The seed uses which before the modulo, so 8 runs "arrays" with another seed than
    // 0.
    for (unsigned r = 0; r < rounds; ++r)
        result = c.run(0x2545f491u * (which + 1));
    out = put_text(out, c.name);
    out = put_text(out, " 0x");
    // Highest digit first, leading zeros kept: 0x1a prints as 0000001a.
    for (int shift = 28; shift >= 0; shift -= 4)
        *out++ = "0123456789abcdef"[(result >> shift) & 15];
    *out++ = '\n';
    *out = 0;
}
}

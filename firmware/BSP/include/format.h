// Numbers as text, shared by the LCD and UART0 drivers: each function
// writes the digits at the end of the buffer, NUL-terminated, and returns
// a pointer to the first digit.
#ifndef FORMAT_H
#define FORMAT_H

#include "common_types.h"

BSP_CONST(uint32, HEX_DIGITS_SIZE, 9);         // 8 digits of a uint32 and the NUL
BSP_CONST(uint32, DECIMAL_DIGITS_SIZE, 11);    // 10 digits of a uint32 and the NUL
BSP_CONST(uint32, DECIMAL64_DIGITS_SIZE, 21);  // 20 digits of a uint64 and the NUL

#ifdef __cplusplus
// (C++ only: the buffers are passed as arrays of their size.)

// Unsigned lowercase hexadecimal, 1 to 8 digits.
inline char *hex_digits(char (&buf)[HEX_DIGITS_SIZE], uint32 i)
{
    uint32 pos = HEX_DIGITS_SIZE - 1;
    buf[pos] = '\0';
    do {
        uint32 d = i & 0xf;
        buf[--pos] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        i >>= 4;
    } while (i != 0);
    return &buf[pos];
}

// Unsigned decimal, 1 to 10 (or, 64-bit, 20) digits.
template <class Unsigned, uint32 N>
inline char *decimal_digits(char (&buf)[N], Unsigned v)
{
    static_assert(N >= (sizeof(Unsigned) == 8 ? DECIMAL64_DIGITS_SIZE : DECIMAL_DIGITS_SIZE));
    uint32 pos = N - 1;
    buf[pos] = '\0';
    do {
        buf[--pos] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return &buf[pos];
}
#endif

#endif

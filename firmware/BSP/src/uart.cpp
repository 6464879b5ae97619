// UART0 serial console, polled: 115200 baud nominal (114286 at 64 MHz), 8N1.
#include "uart.h"
#include "format.h"
#include "system.h"

static constexpr uint32 UFCON0_FIFO_ENABLE = 0x1;
static constexpr uint32 UMCON0_NO_FLOW_CONTROL = 0x0;
static constexpr uint32 ULCON0_8N1 = 0x3;
static constexpr uint32 UBRDIV0_115200 = 34;    // 64 MHz / (16 x 35)
static constexpr uint32 UCON0_POLLED_RX_TX = 0x5;

static constexpr uint32 UFSTAT0_RX_COUNT = 0xf;     // bits 3..0
static constexpr uint32 UFSTAT0_TX_FULL = 1u << 9;

static constexpr uint32 INT32_MAGNITUDE_MAX = 0x7fffffffu;
static constexpr uint32 INT32_NEG_MAGNITUDE_MAX = 0x80000000u;

// Value of a hexadecimal digit character, or 16 for any other character.
static uint32 hex_digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<uint32>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint32>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint32>(c - 'A' + 10);
    }
    return 16;
}

extern "C" {

void uart0_init(void)
{
    UFCON0 = UFCON0_FIFO_ENABLE;
    UMCON0 = UMCON0_NO_FLOW_CONTROL;
    ULCON0 = ULCON0_8N1;
    UBRDIV0 = UBRDIV0_115200;
    UCON0 = UCON0_POLLED_RX_TX;
}

void uart0_putchar(char ch)
{
    while ((UFSTAT0 & UFSTAT0_TX_FULL) != 0) {
    }
    UTXH0 = static_cast<uint8>(ch);
}

char uart0_getchar(void)
{
    while ((UFSTAT0 & UFSTAT0_RX_COUNT) == 0) {
    }
    return static_cast<char>(URXH0 & 0xff);
}

void uart0_puts(const char *s)
{
    for (; *s != '\0'; ++s) {
        uart0_putchar(*s);
    }
}

// Sign character (space or '-') then the decimal digits. The magnitude is
// taken in unsigned arithmetic so that -2147483648 prints correctly.
void uart0_putint(int32 num)
{
    char buf[DECIMAL_DIGITS_SIZE];
    uint32 magnitude = static_cast<uint32>(num);
    char sign = ' ';
    if (num < 0) {
        sign = '-';
        magnitude = 0u - magnitude;
    }
    uart0_putchar(sign);
    uart0_puts(decimal_digits(buf, magnitude));
}

// A blank (the sign of a positive number, as uart0_putint prints it), then
// the decimal digits.
void uart0_putuint64(uint64 num)
{
    char buf[DECIMAL64_DIGITS_SIZE];
    uart0_putchar(' ');
    uart0_puts(decimal_digits(buf, num));
}

void uart0_puthex(uint32 i)
{
    char buf[HEX_DIGITS_SIZE];
    uart0_puts(hex_digits(buf, i));
}

// One line, consumed whole up to its newline: at most size - 1 characters
// are kept, then NUL. Carriage returns are kept like any other character.
void uart0_gets(char *s, uint16 size)
{
    uint32 len = 0;
    for (;;) {
        char c = uart0_getchar();
        if (c == '\n') {
            break;
        }
        if (len + 1 < size) {
            s[len++] = c;
        }
    }
    if (size != 0) {
        s[len] = '\0';
    }
}

// Signed decimal line: an optional '-' first, decimal digits; every other
// character (a carriage return included) is ignored. The value saturates
// at 2147483647 and -2147483648. At most 31 characters of the line count.
int32 uart0_getint(void)
{
    char buf[UART0_GETINT_BUFSIZE];
    uart0_gets(buf, UART0_GETINT_BUFSIZE);
    bool negative = buf[0] == '-';
    uint32 limit = negative ? INT32_NEG_MAGNITUDE_MAX : INT32_MAGNITUDE_MAX;
    uint32 magnitude = 0;
    for (uint32 k = negative ? 1 : 0; buf[k] != '\0'; ++k) {
        char c = buf[k];
        if (c < '0' || c > '9') {
            continue;
        }
        uint32 digit = static_cast<uint32>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    return negative ? static_cast<int32>(0u - magnitude) : static_cast<int32>(magnitude);
}

// Hexadecimal line of any length: characters that are not hexadecimal
// digits (a carriage return included) are ignored; with more than eight
// digits only the last eight remain.
uint32 uart0_gethex(void)
{
    uint32 value = 0;
    for (;;) {
        char c = uart0_getchar();
        if (c == '\n') {
            break;
        }
        uint32 d = hex_digit_value(c);
        if (d < 16) {
            value = (value << 4) | d;
        }
    }
    return value;
}

}

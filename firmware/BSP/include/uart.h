// UART0 serial console: polled, 115200 baud nominal, 8N1.
#ifndef UART_H
#define UART_H

#include "common_types.h"

// Size of the line buffer uart0_getint reads into (31 characters and NUL).
BSP_CONST(uint16, UART0_GETINT_BUFSIZE, 32);

#ifdef __cplusplus
extern "C" {
#endif

void uart0_init(void);
void uart0_putchar(char ch);
char uart0_getchar(void);
void uart0_puts(const char *s);
void uart0_putint(int32 num);
void uart0_putuint64(uint64 num);   // a blank, then the digits
void uart0_puthex(uint32 i);

// Receives one line into s (size bytes): stores at most size - 1 characters
// and a NUL in place of the newline; the rest of a longer line is read and
// dropped up to its newline. size 0 stores nothing.
void uart0_gets(char *s, uint16 size);

int32 uart0_getint(void);
uint32 uart0_gethex(void);

#ifdef __cplusplus
}
#endif

#endif

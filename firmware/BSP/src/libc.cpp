// The few C library routines the compiler may emit calls to; nothing else
// of a C library is linked. Byte loops only: small and obviously correct.
#include "common_types.h"

typedef __SIZE_TYPE__ size_t;

extern "C" {

void *memcpy(void *dst, const void *src, size_t n)
{
    uint8 *d = static_cast<uint8 *>(dst);
    const uint8 *s = static_cast<const uint8 *>(src);
    while (n != 0) {
        *d++ = *s++;
        --n;
    }
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    uint8 *d = static_cast<uint8 *>(dst);
    const uint8 *s = static_cast<const uint8 *>(src);
    if (d < s) {
        while (n != 0) {
            *d++ = *s++;
            --n;
        }
    } else {
        while (n != 0) {
            --n;
            d[n] = s[n];
        }
    }
    return dst;
}

void *memset(void *dst, int c, size_t n)
{
    uint8 *d = static_cast<uint8 *>(dst);
    while (n != 0) {
        *d++ = static_cast<uint8>(c);
        --n;
    }
    return dst;
}

}

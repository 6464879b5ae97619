// Common integer types, truth values and integer limits of the firmware.
// The board support headers compile as C++20 and as C11: C++ gets typed
// constants (inline constexpr), C gets the same names as enumeration
// constants (plain int constant expressions) or macros.
#ifndef COMMON_TYPES_H
#define COMMON_TYPES_H

typedef __INT8_TYPE__ int8;
typedef __INT16_TYPE__ int16;
typedef __INT32_TYPE__ int32;
typedef __INT64_TYPE__ int64;

typedef __UINT8_TYPE__ uint8;
typedef __UINT16_TYPE__ uint16;
typedef __UINT32_TYPE__ uint32;
typedef __UINT64_TYPE__ uint64;

// An unsigned byte used as a flag.
typedef uint8 boolean;

#ifdef __cplusplus
// A named constant of the given type.
#define BSP_CONST(type, name, value) inline constexpr type name = value
// A function every call of which is inlined (register and CPSR helpers).
#define BSP_INLINE __attribute__((always_inline)) inline
#else
#include <stdbool.h>
#define BSP_CONST(type, name, value) enum { name = (value) }
#define BSP_INLINE __attribute__((always_inline)) static inline
#ifndef static_assert
#define static_assert _Static_assert
#endif
#endif

static_assert(sizeof(int8) == 1 && sizeof(int16) == 2 && sizeof(int32) == 4 && sizeof(int64) == 8,
              "signed types of 8 to 64 bits");
static_assert(sizeof(uint8) == 1 && sizeof(uint16) == 2 && sizeof(uint32) == 4 && sizeof(uint64) == 8,
              "unsigned types of 8 to 64 bits");
static_assert(sizeof(void *) == 4, "pointers and registers are 32-bit words");

BSP_CONST(boolean, TRUE, 1);
BSP_CONST(boolean, FALSE, 0);
BSP_CONST(uint8, ON, 1);
BSP_CONST(uint8, OFF, 0);

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#ifdef __cplusplus
inline constexpr int8 MAX_INT8 = 0x7f;
inline constexpr int8 MIN_INT8 = static_cast<int8>(0x80);
inline constexpr int16 MAX_INT16 = 0x7fff;
inline constexpr int16 MIN_INT16 = static_cast<int16>(0x8000);
inline constexpr int32 MAX_INT32 = 0x7fffffff;
inline constexpr int32 MIN_INT32 = static_cast<int32>(0x80000000u);
inline constexpr int64 MAX_INT64 = 0x7fffffffffffffffll;
inline constexpr int64 MIN_INT64 = static_cast<int64>(0x8000000000000000ull);

inline constexpr uint8 MAX_UINT8 = 0xff;
inline constexpr uint16 MAX_UINT16 = 0xffff;
inline constexpr uint32 MAX_UINT32 = 0xffffffffu;
inline constexpr uint64 MAX_UINT64 = 0xffffffffffffffffull;

inline constexpr uint8 MIN_UINT8 = 0;
inline constexpr uint16 MIN_UINT16 = 0;
inline constexpr uint32 MIN_UINT32 = 0;
inline constexpr uint64 MIN_UINT64 = 0;
#else
#define MAX_INT8 ((int8)0x7f)
#define MIN_INT8 ((int8)(-0x7f - 1))
#define MAX_INT16 ((int16)0x7fff)
#define MIN_INT16 ((int16)(-0x7fff - 1))
#define MAX_INT32 ((int32)0x7fffffff)
#define MIN_INT32 ((int32)(-0x7fffffff - 1))
#define MAX_INT64 ((int64)0x7fffffffffffffffll)
#define MIN_INT64 ((int64)(-0x7fffffffffffffffll - 1))

#define MAX_UINT8 ((uint8)0xff)
#define MAX_UINT16 ((uint16)0xffff)
#define MAX_UINT32 ((uint32)0xffffffffu)
#define MAX_UINT64 ((uint64)0xffffffffffffffffull)

#define MIN_UINT8 ((uint8)0)
#define MIN_UINT16 ((uint16)0)
#define MIN_UINT32 ((uint32)0)
#define MIN_UINT64 ((uint64)0)
#endif

static_assert(MIN_INT8 == -128 && MIN_INT16 == -32768 && MIN_INT32 == -2147483647 - 1, "two's complement limits");
static_assert(MIN_INT64 == -MAX_INT64 - 1, "two's complement limits");

#endif

// Scalar names of every interface of the hardware access and diagnostics libraries.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef uintptr_t UINTN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// A 32-bit status code: severity << 30 | 0x05D00000 | component << 16 | code; 0 success, 1 bad argument.
typedef UINT32 VEK_STATUS;

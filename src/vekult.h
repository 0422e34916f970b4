// The manufacturing (unit-level traceability) data an adapter module decodes from its fuses for the core's
// VekGetUltData: the raw fuse value and its fields, as the part stores them bit-reversed.
#pragma once

#include <cstddef>

#include "vektypes.h"

struct _VEK_ULT_DATA {
    BOOLEAN Valid;
    UINT64 Raw;
    struct {
        UINT8 Fab;
        UINT8 Year;
        UINT8 WorkWeek;
        UINT16 WaferLot;
        UINT32 LotNumber;
        UINT8 LotRun;
        UINT8 XLocation;
        BOOLEAN XLocationNegative;
        UINT8 YLocation;
        BOOLEAN YLocationNegative;
        UINT8 Parity;
    } Ult;
};
typedef struct _VEK_ULT_DATA VEK_ULT_DATA;
static_assert(sizeof(VEK_ULT_DATA) == 40);
static_assert(offsetof(VEK_ULT_DATA, Raw) == 8 && offsetof(VEK_ULT_DATA, Ult) == 16);

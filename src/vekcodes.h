// Status codes of the hardware access library and their registry of texts.
#pragma once

#include "vektypes.h"

enum : VEK_STATUS {
    VEK_SUCCESS = 0,
    VEK_INVALID_PARAMETER = 1,
#define VEK_CODE(name, value, text) name = value,
#include "vekcodes.def"
#undef VEK_CODE
};

// Code layout: severity << 30 | 0x05D00000 | component << 16 | number.
enum : UINT32 {
    VEK_SEVERITY_INFORMATIONAL = 0,
    VEK_SEVERITY_WARNING = 1,
    VEK_SEVERITY_ERROR = 3,
    VEK_COMPONENT_VEK = 0xA,
    VEK_COMPONENT_TOSK = 0xB,
};

struct VEK_CODE_ENTRY {
    UINT32 Used;
    UINT32 Code;
    const CHAR *Text;
};
inline constexpr UINT32 VEK_CODE_REGISTRY_SIZE = 1000;
extern VEK_CODE_ENTRY Global_CodeStruct[VEK_CODE_REGISTRY_SIZE];

VEK_STATUS VekMakeCode(UINT32 Severity, UINT32 Component, UINT32 Code, const CHAR *Text);
const CHAR *VekGetStatusCodeDescription(VEK_STATUS Code);

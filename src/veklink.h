// Link, media and link modes: the process-wide link-mode registry and the calls that take arguments of
// their own besides the readers generated from the slot list (vekndi.h).
#pragma once

#include "vekadapter.h"

// The link-mode registry: entries are taken in index order and never released, so the used ones form a
// prefix of the table.
inline constexpr UINT32 VEK_LINK_MODE_COUNT = 128;
inline constexpr UINT32 VEK_LINK_MODE_NAME_SIZE = 128;
typedef struct _VEK_LINK_MODE_STRUCT {
    UINT8 Used;
    VEK_LINK_MODE Mode;
    CHAR Name[VEK_LINK_MODE_NAME_SIZE];
} VEK_LINK_MODE_STRUCT;
static_assert(sizeof(VEK_LINK_MODE_STRUCT) == 136);
extern VEK_LINK_MODE_STRUCT Global_LinkModeStruct[VEK_LINK_MODE_COUNT];

// Registers the pair when the mode is new and there is room; a longer name keeps its first 127 characters.
// Always returns Mode.
VEK_LINK_MODE _VekMakeLinkMode(VEK_LINK_MODE Mode, const CHAR *Name);
// The registered name, or NULL.
CHAR *VekGetLinkModeString(VEK_LINK_MODE Mode);
// Start-up: an empty registry.
void _VekClearLinkModes();

inline constexpr VEK_LINK_MODE VEK_LINK_MODE_UNKNOWN = 0;
inline constexpr VEK_LINK_MODE VEK_LINK_MODE_FIBER = 1;
inline constexpr VEK_LINK_MODE VEK_LINK_MODE_COPPER = 2;
inline constexpr VEK_LINK_MODE VEK_LINK_MODE_SERDES = 4;

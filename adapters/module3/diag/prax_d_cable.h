// Cable quality of the 10 Gb family (test slot 44): the family's own copper PHY, an external 10GBASE-T PHY and
// serial links graded by their signal-to-noise ratio.
#pragma once

#include "toskcable.h"

// Physical layers whose serial link is graded on the electrical steps (SFP+ copper, 10GBASE-KR, active direct
// attach) and on the optical ones (10GBASE-LR, -LRM, -SR).
inline constexpr UINT32 PRAX_SERIAL_LAYERS_ELECTRICAL = 0x2808;
inline constexpr UINT32 PRAX_SERIAL_LAYERS_OPTICAL = 0x70;

// TRUE when the measurement completed; Lengths in tenths of a metre, *Good when no pair has a fault.
BOOLEAN _ToskPraxPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Lengths[4], BOOLEAN *Good);
VEK_STATUS _ToskPraxGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
VEK_STATUS _ToskPraxGetCableQualityAq(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);
// The record may be null.
VEK_STATUS _ToskPraxGetCableQualitySerialLink(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result,
                                              UINT32 *Quality);

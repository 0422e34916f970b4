// Cable quality of the 40 Gb family's external copper PHY (test slot 44).
#pragma once

#include "toskcable.h"

VEK_STATUS _ToskOstraGetCableQualityAq(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality);

// The frame of the diagnostics back ends: the entry point's claim and hand-over, storing a table's chosen
// functions and closing a supported-test list.
#include "toskbackend.h"

VEK_STATUS _ToskRunBackEndEntry(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node, TOSK_CLAIM_TEST Claim,
                                TOSK_FILLER Filler) {
    if (Claim == nullptr || Filler == nullptr) return VEK_WRONG_MODULE_FOR_DEVICE;
    if (Claim(Location) != TRUE) return VEK_WRONG_MODULE_FOR_DEVICE;
    return Filler(Node);
}

void _ToskStoreSlotChoices(const TOSK_SLOT_CHOICE *Choices, TOSK_FUNCTION_TABLE *Table) {
    if (Choices == nullptr || Table == nullptr) return;
    auto *slots = reinterpret_cast<unsigned char *>(Table);
    for (UINT32 i = 0; i < TOSK_SLOT_COUNT; ++i) {
        // Pending and empty choices hold no function: their slots stay null.
        std::memcpy(slots + i * sizeof(void *), &Choices[i].Function, sizeof(void *));
    }
}

VEK_STATUS _ToskCloseTestList(const TOSK_TEST_LIST *List, UINT32 *Count) {
    *Count = List->Count;
    return List->Count > List->Capacity ? VEK_NOT_ENOUGH_SPACE : VEK_SUCCESS;
}

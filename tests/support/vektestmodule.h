// A test-only adapter module with an in-memory NVM and flash. It stands in for placeholder module 9 while
// installed and claims the PCI function with the ids it is given. Never part of a product program.
#pragma once

#include <vector>

#include "vekadapter.h"
#include "vekmodules.h"

namespace vektest {

struct TestModule {
    UINT16 Vendor = 0x7357;
    UINT16 Device = 0x2468;
    std::vector<UINT16> Nvm = std::vector<UINT16>(64, 0);
    std::vector<UINT8> Flash = std::vector<UINT8>(4096, 0xFF);
    UINT8 Mac[6] = {0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
    UINT32 FailWordAt = 0xFFFFFFFF;  // a word whose access fails with 0xC5DA200A
    bool FailInitialize = false;     // the initialiser fails after it allocated its record
    int LiveRecords = 0;             // interface records allocated and not yet freed
    int Releases = 0;

    // Offload state, copied into the adapter structure when the adapter opens.
    UINT32 OffloadMode = 0;  // the enabled offloads
    UINT32 TsoMss = 0;
    // The custom-tag values the module answers for each offload kind (slot 278).
    struct TagValues {
        UINT32 Low = 0;
        UINT32 High = 0;
        UINT32 SkipOffset = 0;
        UINT32 GreOffset = 0;
        UINT32 NibbleOffset = 0;
    };
    TagValues CtsL2;
    TagValues CtsL3;
    TagValues Sia;
    // What the adapter was told: the SIA values written back (slot 280, also kept in Sia) and the last double
    // VLAN setting (slot 279; -1 until set).
    int SiaUpdates = 0;
    int DoubleVlan = -1;
};

// Installs the module (and the given state) in place of module 9; Uninstall removes it.
void Install(TestModule *Module);
void Uninstall();
// The operations table as the module fills it.
void FillSlots(VEK_NDI_FUNCTION_TABLE *Table);
// The NVM checksum rule of the module: words 0 to 0x3F sum to 0xBABA.
inline constexpr UINT32 kChecksumWord = 0x3F;
inline constexpr UINT16 kChecksumTarget = 0xBABA;

}  // namespace vektest

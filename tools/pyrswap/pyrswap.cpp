// pyrswap: rewrites a byte-swapped VPD image of the 10 Gb adapter in little-endian order.
#include <cstdio>

#include "toolcommon.h"
#include "vekos.h"
#include "vpd.h"

namespace {

constexpr TOOL_TARGET kTarget = {0xC41A, 0x4A9C, 0xE6B9, 0xD85B};
constexpr UINT8 kIdentifierTag = 0x82;

VEK_STATUS ReadAdapterMac(VEK_ADAPTER_HANDLE Handle, UINT8 Mac[6]) { return VekReadAdapterMacAddress(Handle, Mac); }

BOOLEAN CheckAndConvert(TOSK_ADAPTER_NODE *, VEK_ADAPTER_HANDLE Handle, const VEK_DEVICE_LOCATION *Location,
                        void *Context) {
    VPD_OBJECT &vpd = *static_cast<VPD_OBJECT *>(Context);
    UINT8 mac[6] = {};
    const VEK_STATUS mac_status = ReadAdapterMac(Handle, mac);
    std::printf("Candidate device found at %d/%d/0, MAC %s\n", Location->Pci.Bus, Location->Pci.Device,
                ToolMacText(mac).Text);
    if (mac_status != VEK_SUCCESS) ToolReportUnreadableMac(mac_status);

    const UINT16 loaded = LoadVPD(Handle, &vpd);
    if (loaded == TOOL_VPD_UNREADABLE) {
        // Nothing was read, so there is no byte order to judge and nothing is written.
        std::puts("Could not read the VPD from EEPROM!");
        std::printf("Failure code: %d\n", loaded);
        return FALSE;
    }
    std::puts(loaded == 6 ? "Could not read the VPD from EEPROM!" : "not found.");

    std::puts("Checking for Big Endian format...");
    const UINT16 first_word = vpd.Image[0];
    // An image in normal order whose identifier length has 0x82 as its low byte also starts with 0x82 in the
    // high byte; the parse's byte-order flag tells the two apart when the image decodes.
    const bool tag_in_high_byte = (first_word >> 8) == kIdentifierTag;
    const bool big_endian = tag_in_high_byte && (loaded != 0 || IsVPDByteReversed(&vpd));
    if (big_endian) {
        std::puts("Found Big Endian format VPD, fixing image.");
    } else if ((first_word & 0xFF) == kIdentifierTag) {
        std::puts("Little Endian format VPD, no problem.");
    }
    if (!big_endian) {
        std::puts("Device does not need fixing.");
        return mac_status == VEK_SUCCESS;
    }

    for (UINT16 &word : vpd.Image) word = static_cast<UINT16>((word << 8) | (word >> 8));
    vpd.ByteReversed = FALSE;
    if (loaded != 0) {
        std::printf("Failure code: %d\n", loaded);
        return FALSE;
    }
    std::puts("Converted from Big Endian to Little Endian format.");
    std::printf("Saving new VPD... ");
    vpdnvm::SaveOutcome outcome{};
    if (SaveVPD(&vpd, &outcome) == 0) {
        std::puts("Saved!");
        return mac_status == VEK_SUCCESS;
    }
    std::puts("Failed.");
    if (outcome.WordsLeftChanged != 0) {
        ToolReportNvmLeftChanged(Location, outcome.WordsLeftChanged, outcome.FirstWordLeftChanged);
    }
    return FALSE;
}

}  // namespace

int VekMain(int, CHAR **) {
    ToolPrintBanner("pyrswap 1.0.2",
                    "Finds a VPD image stored with the bytes of every word swapped and writes it back in order.",
                    "A tool to correct Ostrand Vale Big Endian VPD.");
    static VPD_OBJECT vpd;
    return ToolRun(kTarget, ReadAdapterMac, CheckAndConvert, &vpd, "\nNo Ostrand Vale devices found!\n");
}

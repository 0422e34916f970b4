// pyrmend: repairs damaged VPD regions of the quad-port gigabit adapter.
#include <cstdio>
#include <cstring>

#include "toolcommon.h"
#include "vekos.h"
#include "vpd.h"

namespace {

// Checks the VPD of each matching port and rebuilds it when loading it gives code 6 or when its
// serial number is still the placeholder. VekMain passes CheckAndRepair to ToolRun, which calls it
// for each target port opened for writing. CheckAndRepair reads the MAC address, loads the VPD and
// decides; Repair then has SynthesizeVpd build the new image and saves it only if every step
// succeeded. The VPD object and a scratch field are shared by all these steps and reused from port
// to port. A readable MAC address is a condition for any repair, since two of the new fields are
// made from it.
constexpr TOOL_TARGET kTarget = {0xC41A, 0x2D7F, 0xE6B9, 0xB3E4};
constexpr UINT16 kPointerWordOffset = 0x2F;
constexpr UINT16 kCapacity = 256;
// The comparison covers the whole array, ten characters and the terminator, so a longer serial
// number that merely begins with this text is not taken for the placeholder.
constexpr CHAR kPlaceholderSerial[] = "~ZQ-SER--~";

// The product data of the rebuilt VPD.
constexpr CHAR kProductName[] = "ZQ Ethernet 1Gb 4-port 428KTB Adapter";
constexpr CHAR kPartNumber[] = "730941-118";
constexpr CHAR kEngineeringChange[] = "B-2817";
constexpr CHAR kPowerAndBus[] = "5W/4W PCIeG2x4 4p 1Gb Velok M144";
constexpr CHAR kV2[] = "2046";
constexpr CHAR kV5[] = "1B";
constexpr CHAR kV1[] = "1.0.02";
constexpr CHAR kV3[] = "2.1.07";
constexpr CHAR kV6[] = "1.3.10";
constexpr CHAR kYA[] = "N/A";
constexpr CHAR kYB[] = "xxxxxxxxxxxxxxxx";
constexpr CHAR kYC[] = "xxxxxxxxxxxxxxxx";

VEK_STATUS ReadNvmMac(VEK_ADAPTER_HANDLE Handle, UINT8 Mac[6]) {
    return VekReadMacAddressFromEeprom(Handle, VEK_MAC_ADDRESS_LAN, Mac);
}

// Fills the scratch field for the next library call. Length counts the text without a terminator
// and none is added, so bytes beyond it may remain from an earlier field. Text must fit into
// Field.Data, as nothing here checks it. A null Key leaves the old key in place, which is used for
// the product name, a field without a keyword.
void SetField(VPD_FIELD &Field, VPD_FIELD_TYPE Type, const CHAR *Key, const CHAR *Text, size_t Length) {
    Field.Type = Type;
    if (Key != nullptr) std::memcpy(Field.Key, Key, 2);
    Field.Length = static_cast<UINT16>(Length);
    std::memcpy(Field.Data, Text, Length);
}

// The fresh image: a minimal VPD in the region the pointer word names, then the fourteen fields in order.
UINT16 SynthesizeVpd(VEK_ADAPTER_HANDLE Handle, const TOOL_MAC_TEXT &Mac, VPD_OBJECT &Vpd, VPD_FIELD &Field) {
    UINT16 result = CreateVPD(Handle, kPointerWordOffset, 0, kCapacity, &Vpd);
    if (result != 0) {
        std::printf("Could not create new VPD: code %d.\n", result);
        return result;
    }
    // The new VPD already has its string field, so the product name is written by finding and
    // modifying that field; the keyword fields after it are created.
    result = FindVPDField(&Vpd, VPD_FIELD_STRING, "", &Field);
    if (result == 0) {
        SetField(Field, VPD_FIELD_STRING, nullptr, kProductName, std::strlen(kProductName));
        result = ModifyVPDField(&Vpd, &Field);
    }
    // The rows are created in this order. The serial number is the MAC text without its first two
    // digits, while V4 holds all twelve: 0211AA22BB33 gives SN 11AA22BB33 and V4 0211AA22BB33.
    const struct {
        VPD_FIELD_TYPE Type;
        const CHAR *Key;
        const CHAR *Text;
        size_t Length;
    } steps[] = {
        {VPD_FIELD_RO_KEYWORD, "PN", kPartNumber, std::strlen(kPartNumber)},
        {VPD_FIELD_RO_KEYWORD, "EC", kEngineeringChange, std::strlen(kEngineeringChange)},
        {VPD_FIELD_RO_KEYWORD, "SN", Mac.Text + 2, 10},
        {VPD_FIELD_RO_KEYWORD, "V0", kPowerAndBus, std::strlen(kPowerAndBus)},
        {VPD_FIELD_RO_KEYWORD, "V2", kV2, std::strlen(kV2)},
        {VPD_FIELD_RO_KEYWORD, "V4", Mac.Text, 12},
        {VPD_FIELD_RO_KEYWORD, "V5", kV5, std::strlen(kV5)},
        {VPD_FIELD_RW_KEYWORD, "V1", kV1, std::strlen(kV1)},
        {VPD_FIELD_RW_KEYWORD, "V3", kV3, std::strlen(kV3)},
        {VPD_FIELD_RW_KEYWORD, "V6", kV6, std::strlen(kV6)},
        {VPD_FIELD_RW_KEYWORD, "YA", kYA, std::strlen(kYA)},
        {VPD_FIELD_RW_KEYWORD, "YB", kYB, std::strlen(kYB)},
        {VPD_FIELD_RW_KEYWORD, "YC", kYC, std::strlen(kYC)},
    };
    for (const auto &step : steps) {
        // The result is carried over from the product name step, so a failure there skips every
        // row, and the first failing code is the one returned.
        if (result != 0) break;
        SetField(Field, step.Type, step.Key, step.Text, step.Length);
        result = CreateVPDField(&Vpd, &Field);
    }
    return result;
}

// Returns FALSE when the repair or its save failed.
BOOLEAN Repair(VEK_ADAPTER_HANDLE Handle, const VEK_DEVICE_LOCATION *Location, BOOLEAN MacRead,
               const TOOL_MAC_TEXT &Mac, VPD_OBJECT &Vpd, VPD_FIELD &Field) {
    if (!MacRead) {
        // The serial number is made from the MAC address: without it there is nothing sound to write.
        std::printf("Failure code: %d\n", TOOL_MAC_UNREADABLE_CODE);
        return FALSE;
    }
    // Nothing is saved until all fields are in place; an image that is only partly built is
    // dropped here.
    const UINT16 result = SynthesizeVpd(Handle, Mac, Vpd, Field);
    if (result != 0) {
        std::printf("Failure code: %d\n", result);
        return FALSE;
    }
    std::puts("New VPD synthesized correctly.");
    std::printf("Saving new VPD... ");
    vpdnvm::SaveOutcome outcome{};
    if (SaveVPD(&Vpd, &outcome) == 0) {
        std::puts("Saved!");
        return TRUE;
    }
    std::puts("Failed.");
    // A failed save does not have to leave traces. Only when some words could not be restored is
    // the port reported as changed, with their number and the lowest one.
    if (outcome.WordsLeftChanged != 0) {
        ToolReportNvmLeftChanged(Location, outcome.WordsLeftChanged, outcome.FirstWordLeftChanged);
    }
    return FALSE;
}

// Working storage for one port at a time: the loaded VPD is replaced by the rebuilt one in the
// same object, and Field serves both the search for the serial number and the building of new
// fields.
struct RepairState {
    VPD_OBJECT Vpd;
    VPD_FIELD Field;
};

// Relies on ToolForEachTarget for a non-null Location and an open adapter. A FALSE return marks
// the whole run as failed, but the ports after this one are still visited.
BOOLEAN CheckAndRepair(TOSK_ADAPTER_NODE *, VEK_ADAPTER_HANDLE Handle, const VEK_DEVICE_LOCATION *Location,
                       void *Context) {
    RepairState &state = *static_cast<RepairState *>(Context);
    UINT8 mac[6] = {};
    const VEK_STATUS mac_status = ReadNvmMac(Handle, mac);
    const BOOLEAN mac_read = mac_status == VEK_SUCCESS;
    const TOOL_MAC_TEXT mac_text = ToolMacText(mac);
    std::printf("Candidate device found at %d/%d/0, MAC %s\n", Location->Pci.Bus, Location->Pci.Device,
                mac_text.Text);
    // An unreadable MAC address does not end the check: the VPD is still examined, and the failure
    // takes effect in the return value or in Repair.
    if (!mac_read) ToolReportUnreadableMac(mac_status);

    BOOLEAN repair = FALSE;
    std::printf("Checking for scenario #1... ");
    const UINT16 loaded = LoadVPD(Handle, &state.Vpd);
    if (loaded == TOOL_VPD_UNREADABLE) {
        // Neither scenario can be told from an image that was not read: nothing is repaired.
        std::printf("Could not read the VPD from EEPROM: code %d (%s).\n", loaded, GetVPDErrorString(loaded));
        return FALSE;
    }
    // This code alone selects the rebuild at once, and the serial number is then not looked at.
    // Other codes, apart from the unreadable one handled above, lead on to the second check.
    if (loaded == 6) {
        std::puts("CONFIRMED!");
        repair = TRUE;
    } else {
        std::puts("not found.");
    }
    if (!repair) {
        std::printf("Checking for scenario #2... ");
        if (FindVPDField(&state.Vpd, VPD_FIELD_RO_KEYWORD, "SN", &state.Field) != 0) {
            std::puts("Error looking for 'SN' field.");
        } else if (std::memcmp(state.Field.Data, kPlaceholderSerial, sizeof kPlaceholderSerial) == 0) {
            std::puts("CONFIRMED!");
            repair = TRUE;
        } else {
            std::puts("not found.");
        }
    }
    if (!repair) {
        std::puts("Device does not need fixing.");
        // A port that needs no repair still counts as a failure when its MAC address could not be
        // read.
        return mac_read;
    }
    return Repair(Handle, Location, mac_read, mac_text, state.Vpd, state.Field);
}

}  // namespace

int VekMain(int, CHAR **) {
    ToolPrintBanner("pyrmend 1.0.2",
                    "Rebuilds the VPD of a port whose image fails to parse or carries a placeholder serial number.",
                    "A tool to repair damaged Quorlan VPD regions");
    // Being static, the state starts zeroed and takes no stack space; it outlives the run that
    // ToolRun makes with a pointer to it.
    static RepairState state;
    return ToolRun(kTarget, ReadNvmMac, CheckAndRepair, &state, "\nNo Quorlan devices found!\n");
}

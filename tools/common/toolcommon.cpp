// The adapter table and the walk over the target ports, shared by the two repair programs.
#include "toolcommon.h"

#include <cstring>

#include "vekcodes.h"
#include "vekidentity.h"
#include "vekos.h"

// Prints the table of supported adapters, then walks the same list again and hands each matching
// port to a program's handler. ToolRun ties the two passes together: it owns the list from
// ToolListAdapters, lends it to ToolForEachTarget and frees it at the end. Both passes open an
// adapter through its list node, copy what they need and release it before going on, so they hold
// one adapter open at a time. An adapter that cannot be opened does not stop a pass; it is
// remembered in a flag and turns the final exit status into a failure.
TOOL_MAC_TEXT ToolMacText(const UINT8 Mac[6]) {
    TOOL_MAC_TEXT text{};
    std::snprintf(text.Text, sizeof text.Text, "%02X%02X%02X%02X%02X%02X", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4],
                  Mac[5]);
    return text;
}

void ToolReportUnreadableMac(VEK_STATUS Status) {
    std::printf("Could not read the MAC address: %s (0x%08X).\n", VekGetStatusCodeDescription(Status),
                static_cast<unsigned>(Status));
}

void ToolReportNvmLeftChanged(const VEK_DEVICE_LOCATION *Location, UINT32 Words, UINT32 FirstWord) {
    if (Words == 1) {
        // The function is printed as a fixed 0 because ToolForEachTarget accepts no other function
        // as a target.
        std::printf("The NVM of the device at %d/%d/0 was left changed: word 0x%04X could not be put back as it was.\n",
                    Location->Pci.Bus, Location->Pci.Device, static_cast<unsigned>(FirstWord));
    } else {
        std::printf("The NVM of the device at %d/%d/0 was left changed: %u words, from word 0x%04X on, could not be "
                    "put back as they were.\n",
                    Location->Pci.Bus, Location->Pci.Device, static_cast<unsigned>(Words),
                    static_cast<unsigned>(FirstWord));
    }
}

void ToolError(const CHAR *Text) {
    // Standard output is buffered apart from standard error. Flushing it first keeps the error
    // after the text that led up to it when both go to the same console.
    std::fflush(stdout);
    std::fputs(Text, stderr);
    std::fflush(stderr);
}

void ToolPrintBanner(const CHAR *NameAndVersion, const CHAR *Notice, const CHAR *Purpose) {
    std::printf("\n%s\n%s\n%s\n\n", NameAndVersion, Notice, Purpose);
}

BOOLEAN PrintAdapterInfo(TOSK_ADAPTER_NODE *List, UINT32 Index, TOOL_MAC_READER ReadMac) {
    TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(List, Index);
    // An index without a node gives no row and does not count as an adapter that failed to open.
    if (node == nullptr) return TRUE;
    if (ToskInitializeAdapter(TOOL_LIST_INIT_FLAGS, node) != VEK_SUCCESS) {
        ToolError("Cannot intialize adapter.\n");
        return FALSE;
    }
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(node);
    CHAR branding[100] = {};
    UINT32 length = sizeof branding;
    VekGetDeviceBrandingString(ToskGetDeviceLocationStruct(node), branding, &length);
    // Zeroed first, so that if the reader leaves it untouched the row shows 000000000000 and not
    // stray bytes.
    UINT8 mac[6] = {};
    ReadMac(handle, mac);
    VEK_ADAPTER_VENDOR_INFO vendor{};
    VekGetVendorInformation(handle, &vendor);
    // Everything the row needs is in local copies by now, so the adapter can be released before
    // printing.
    ToskReleaseAdapter(node);
    // Rows are numbered from 1 while the list counts from 0, so index 0 is printed as 1.
    std::printf("%2d %04X %04X %s %s\n", static_cast<int>(Index + 1), vendor.Vendor, vendor.Device,
                ToolMacText(mac).Text, branding);
    return TRUE;
}

BOOLEAN ToolListAdapters(TOSK_ADAPTER_NODE **List, TOOL_MAC_READER ReadMac, BOOLEAN *AllOpened) {
    *AllOpened = TRUE;
    // Tested before the list is built, so on this path the caller's list pointer stays as it was,
    // which is null in ToolRun.
    if (!VekIsTargetOperatingSystem(nullptr)) {
        ToolError("This OS is not supported by this tool.\n");
        return FALSE;
    }
    if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, List) != VEK_SUCCESS) return FALSE;
    std::printf("## Vend Dev  MAC          Branding-String\n");
    std::printf("-- ---- ---- ------------ ---------------\n");
    const UINT32 count = ToskGetNumberOfAdaptersInList(*List);
    for (UINT32 index = 0; index < count; ++index) {
        // One failure is enough to clear the flag, and no later success sets it again; the other
        // rows are still printed.
        if (!PrintAdapterInfo(*List, index, ReadMac)) *AllOpened = FALSE;
    }
    std::printf("-- ---- ---- ------------ ---------------\n\n");
    return TRUE;
}

BOOLEAN ToolForEachTarget(TOSK_ADAPTER_NODE *List, const TOOL_TARGET &Target, TOOL_TARGET_HANDLER Handle,
                          void *Context, BOOLEAN *TargetSeen) {
    BOOLEAN all_good = TRUE;
    *TargetSeen = FALSE;
    const UINT32 count = ToskGetNumberOfAdaptersInList(List);
    for (UINT32 index = 0; index < count; ++index) {
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(List, index);
        if (node == nullptr) continue;
        const VEK_DEVICE_LOCATION *location = ToskGetDeviceLocationStruct(node);
        if (ToskInitializeAdapter(TOOL_LIST_INIT_FLAGS, node) != VEK_SUCCESS) {
            // A supported adapter that could not be opened may be the target: the run cannot call itself good.
            ToolError("Cannot initialize adapter.\n");
            all_good = FALSE;
            continue;
        }
        VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(node);
        VEK_ADAPTER_VENDOR_INFO vendor{};
        VekGetVendorInformation(handle, &vendor);
        // All four IDs must match, and only function 0 counts, so a four-port adapter with
        // functions 0 to 3 is handed on once. The null test comes before the location is read, and
        // it also guarantees the handler a location it can use.
        const bool target = vendor.Vendor == Target.Vendor && vendor.Device == Target.Device &&
                            vendor.SubVendor == Target.SubVendor && vendor.SubDevice == Target.SubDevice &&
                            location != nullptr && location->Pci.Function == 0;
        // The access flags are given when an adapter is initialised, so the read-only opening has
        // to end before the same node can be opened for writing.
        ToskReleaseAdapter(node);
        if (!target) continue;
        // Only the target is opened with the NVM writable, for its repair.
        *TargetSeen = TRUE;
        // The target already counts as seen, so a failure here makes the run fail without also
        // printing that no target was found.
        if (ToskInitializeAdapter(TOOL_INIT_FLAGS, node) != VEK_SUCCESS) {
            ToolError("Cannot initialize adapter.\n");
            all_good = FALSE;
            continue;
        }
        // A failed repair is recorded and the walk goes on to the next target; the node is
        // released whatever the handler returns.
        if (!Handle(node, ToskGetAdapterHandle(node), location, Context)) all_good = FALSE;
        ToskReleaseAdapter(node);
    }
    return all_good;
}

int ToolRun(const TOOL_TARGET &Target, TOOL_MAC_READER ReadMac, TOOL_TARGET_HANDLER Handle, void *Context,
            const CHAR *NoTargetLine) {
    TOSK_ADAPTER_NODE *list = nullptr;
    BOOLEAN target_seen = FALSE;
    BOOLEAN all_good = TRUE;
    BOOLEAN all_opened = TRUE;
    if (ToolListAdapters(&list, ReadMac, &all_opened)) {
        all_good = ToolForEachTarget(list, Target, Handle, Context, &target_seen);
    }
    // Tested apart from the result of the listing, so a list that exists is freed even if no walk
    // took place.
    if (list != nullptr) ToskFreeAdapterList(&list);
    if (!target_seen) std::fputs(NoTargetLine, stdout);
    // An adapter that failed to open in either pass, or a handler that reported failure, gives the
    // failing status.
    return all_good && all_opened ? TOOL_EXIT_OK : TOOL_EXIT_REPAIR_FAILED;
}

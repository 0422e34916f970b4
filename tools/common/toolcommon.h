// What the two repair programs share: the adapter table, the MAC text and the walk over the target ports.
#pragma once

#include <cstdio>

#include "tosk.h"
#include "vekadapter.h"
#include "vektypes.h"

// Init flags the programs open a target port with for its repair: NVM and flash access.
inline constexpr UINT32 TOOL_INIT_FLAGS = 0x60000000;
// Init flags the programs list and identify every adapter with: the same access with the NVM kept read-only, so
// that an adapter the program does not repair is left as it was (no detection trial words, no checksum repairs,
// no bank commits).
inline constexpr UINT32 TOOL_LIST_INIT_FLAGS = TOOL_INIT_FLAGS | VEK_INIT_FLAG_NVM_READ_ONLY;

// Exit statuses of the programs: every target healthy or repaired, or a repair or save that failed.
inline constexpr int TOOL_EXIT_OK = 0;
inline constexpr int TOOL_EXIT_REPAIR_FAILED = 1;

// Status the repair reports when the MAC address that the serial number is made from cannot be read.
inline constexpr int TOOL_MAC_UNREADABLE_CODE = 1;

// Status of the VPD library for a VPD (or NVM under it) that cannot be read.
inline constexpr UINT16 TOOL_VPD_UNREADABLE = 1;

// Reads the six bytes of an open adapter's MAC address into Mac (zeroed first); the status is returned.
typedef VEK_STATUS (*TOOL_MAC_READER)(VEK_ADAPTER_HANDLE Handle, UINT8 Mac[6]);

// Twelve upper-case hex digits and a terminator.
struct TOOL_MAC_TEXT {
    CHAR Text[13];
};
TOOL_MAC_TEXT ToolMacText(const UINT8 Mac[6]);

// Reports a target port whose MAC address could not be read (the address is shown as read, zeros): a run
// that met one does not claim the port healthy.
void ToolReportUnreadableMac(VEK_STATUS Status);

// Reports a failed save that left words of the port's NVM changed (Words of them, the lowest FirstWord): they
// could not be put back as they were read before the save.
void ToolReportNvmLeftChanged(const VEK_DEVICE_LOCATION *Location, UINT32 Words, UINT32 FirstWord);

// The identity of the one adapter model a program repairs (port 0 only).
struct TOOL_TARGET {
    UINT16 Vendor;
    UINT16 Device;
    UINT16 SubVendor;
    UINT16 SubDevice;
};

// Console lines: the texts a program prints go to standard output; these go to standard error.
void ToolError(const CHAR *Text);

// Banner: an empty line, the name and version, the notice, the purpose and an empty line.
void ToolPrintBanner(const CHAR *NameAndVersion, const CHAR *Notice, const CHAR *Purpose);

// One row of the adapter table for the adapter at Index of the list: "%2d %04X %04X %s %s\n", the adapter opened
// with its NVM read-only. FALSE when the adapter could not be opened (reported on standard error, no row).
BOOLEAN PrintAdapterInfo(TOSK_ADAPTER_NODE *List, UINT32 Index, TOOL_MAC_READER ReadMac);

// Builds the list of supported adapters and prints the adapter table; FALSE (and no table) when the
// operating system is not supported or no list could be built. *AllOpened tells whether every listed adapter
// could be opened.
BOOLEAN ToolListAdapters(TOSK_ADAPTER_NODE **List, TOOL_MAC_READER ReadMac, BOOLEAN *AllOpened);

// Called for each open target port; returns FALSE when its repair or save failed.
typedef BOOLEAN (*TOOL_TARGET_HANDLER)(TOSK_ADAPTER_NODE *Node, VEK_ADAPTER_HANDLE Handle,
                                       const VEK_DEVICE_LOCATION *Location, void *Context);

// Opens each listed adapter in list order (NVM read-only), opens each target port again with NVM and flash
// access and hands it to Handle, and releases every adapter. *TargetSeen tells whether any target port was met;
// returns FALSE when a handler reported a failure or an adapter could not be opened.
BOOLEAN ToolForEachTarget(TOSK_ADAPTER_NODE *List, const TOOL_TARGET &Target, TOOL_TARGET_HANDLER Handle,
                          void *Context, BOOLEAN *TargetSeen);

// A program's run after its banner: lists the adapters (the table printed), hands each target port to Handle,
// frees the list and prints NoTargetLine when no target port was met. The program's exit status.
int ToolRun(const TOOL_TARGET &Target, TOOL_MAC_READER ReadMac, TOOL_TARGET_HANDLER Handle, void *Context,
            const CHAR *NoTargetLine);

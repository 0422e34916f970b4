// Diagnostics back end of the gigabit family: the manageability firmware tests. The firmware interface test sends
// the null command when the host interface is on; the GVR test runs the firmware's self test through host interface
// command 0x42; the status report classifies why GVR is missing or failing.
#include "brel_d.h"
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kDebug = 0x100000;
constexpr VEK_REGISTER kStatus = 0x00034;         // bit 27: a GVR-capable part
constexpr VEK_REGISTER kFirmwareStatus = 0x05B54;  // bits 1-3 mode, 16-18 state, 19-24 codes
constexpr VEK_REGISTER kHostResult = 0x05B6C;     // bits 0-15 the self-test result
constexpr VEK_REGISTER kManageability = 0x05820;
constexpr VEK_REGISTER kHostControl = 0x08F00;    // bit 0 host interface enabled
constexpr VEK_REGISTER kFirmwareClock = 0x08F14;
constexpr UINT32 kGvrCapable = 1u << 27;
// Bits 1-3 hold the mode in place, unshifted, so kModeGvr (0x6) means bits 1 and 2 set and bit 3
// clear.
constexpr UINT32 kModeMask = 0xE;
constexpr UINT32 kModeGvr = 0x6;
constexpr UINT32 kStateMask = 0x70000;
// Bits 15 and 17; the status report wants both set, so a single one of them does not count as a
// LAN path.
constexpr UINT32 kLanPath = 0x28000;
constexpr UINT32 kPacketFilters = 0xFC;
constexpr UINT32 kCommandNull = 0;
constexpr UINT32 kCommandSelfTest = 0x42;
constexpr UINT32 kSelfTestPassed = 0x119;
// With the 100 ms delay before each poll, this bounds the wait for a self-test result to about 4
// seconds.
constexpr UINT32 kResultPolls = 40;
constexpr UINT32 kStateChecks = 5;
constexpr UINT32 kTestIdGvr = 16;

// The status of the register access is dropped; value starts at 0 so that an access that stores
// nothing reads as 0.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

VEK_STATUS Command(TOSK_ADAPTER_NODE *Node, UINT32 Code) {
    return _VekBrelHostInterfaceCommand(_VekHandleToStructurePtr(Node->AdapterHandle), Code);
}

}  // namespace

BOOLEAN _ToskBrelIsDeviceIdGvrCapable(UINT16 DeviceId) { return DeviceId == BREL_DEV_ID_GVR ? TRUE : FALSE; }

// Shifts bits 19-24 down to a six-bit number: a register value of 0x00280000 gives 5. A null Codes
// is accepted and skips the read.
VEK_STATUS _ToskBrelGetGvrFirmwareCodes(TOSK_ADAPTER_NODE *Node, UINT32 *Codes) {
    if (Codes != nullptr) *Codes = (Read(Node->AdapterHandle, kFirmwareStatus) >> 19) & 0x3F;
    return VEK_SUCCESS;
}

// Starts the self test and polls for its result. VEK_SUCCESS means only that the command was
// accepted: when no result appears within the polls, Result is left untouched, so callers set it
// to 0 beforehand and read 0 as "no result".
VEK_STATUS _ToskBrelRunGvrSelfTest(TOSK_ADAPTER_NODE *Node, UINT32 *Result) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // Clears the result half before the command, since a value left from an earlier run would end
    // the polling at once. The upper 16 bits are written back as read.
    VekWriteMacRegister32(handle, kHostResult, Read(handle, kHostResult) & 0xFFFF0000u);
    const VEK_STATUS status = Command(Node, kCommandSelfTest);
    VekMaskedDebugPrint(kDebug, "_ToskBrelRunGvrSelfTest: _VekBrelHostInterfaceCommand returned 0x%08x - %s\n", status,
                        VekGetStatusCodeDescription(status));
    if (status != VEK_SUCCESS) return status;
    for (UINT32 poll = 0; poll < kResultPolls; ++poll) {
        VekDelayMilliseconds(100);
        const UINT32 result = Read(handle, kHostResult) & 0xFFFF;
        if (result != 0) {
            if (Result != nullptr) *Result = result;
            VekMaskedDebugPrint(kDebug, "_ToskBrelRunGvrSelfTest: Result from self test 0x%04x\n", result);
            break;
        }
    }
    return VEK_SUCCESS;
}

// A host interface that is switched off counts as a pass, because there is nothing to send the
// null command to.
VEK_STATUS _ToskBrelTestFirmwareInterface(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_NOT_IMPLEMENTED;
    if ((Read(Node->AdapterHandle, kHostControl) & 0x1) == 0) return VEK_SUCCESS;
    return Command(Node, kCommandNull);
}

VEK_STATUS _ToskBrelTestGvr(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    // _ToskBrelGetGvrStatus takes this code as "GVR not implemented" and then skips its firmware
    // checks.
    if (ToskIsTestSupported(Node, kTestIdGvr) != TRUE) return VEK_NOT_IMPLEMENTED;
    if ((Read(Node->AdapterHandle, kStatus) & kGvrCapable) == 0) {
        VekMaskedDebugPrint(kDebug, "GVR configured on a non-GVR skew!\n");
        return _ToskMakeCode(TOSK_STATUS_GVR_NOT_SUPPORTED);
    }
    // The null command probes the host interface first, so an interface that does not answer gets
    // its own code instead of looking like a failed self test.
    const VEK_STATUS null_status = Command(Node, kCommandNull);
    if (null_status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kDebug, "Host Interface NULL command failed code %x - %s\n", null_status,
                            VekGetStatusCodeDescription(null_status));
        return _ToskMakeCode(TOSK_STATUS_GVR_SELF_DIAGNOSTIC_FAILED);
    }
    // Stays 0 if the polling runs out, which then fails the comparison below and is reported as a
    // BIST failure.
    UINT32 result = 0;
    const VEK_STATUS status = _ToskBrelRunGvrSelfTest(Node, &result);
    if (status != VEK_SUCCESS) return status;
    if (result == kSelfTestPassed) return VEK_SUCCESS;
    VekMaskedDebugPrint(kDebug, "GVR BIST returned 0x%x\n", result);
    return _ToskMakeCode(TOSK_STATUS_GVR_BIST_FAILED);
}

// Runs the GVR test, then looks for the reason behind its outcome. A classified failure still
// returns VEK_SUCCESS, with the verdict in Overall and the reason in Code. The call blocks: on the
// failure path the delays alone can reach about 11 seconds, 4 for each of two self tests, 2 for
// the state checks and 1 for the clock.
VEK_STATUS _ToskBrelGetGvrStatus(TOSK_ADAPTER_NODE *Node, UINT32 *Overall, UINT32 *Code, UINT32 *FirmwareCodes) {
    if (Node == nullptr || Node->AdapterHandle == nullptr || Overall == nullptr || Code == nullptr ||
        FirmwareCodes == nullptr) {
        return VEK_INVALID_PARAMETER;
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    UINT32 result = 0;
    const VEK_STATUS test = _ToskBrelTestGvr(Node);
    *FirmwareCodes = 0;

    if (test == VEK_NOT_IMPLEMENTED) {
        *Overall = TOSK_GVR_NOT_IMPLEMENTED;
        *Code = TOSK_GVR_ADAPTER_NOT_GVR;
        // A capable device ID shows that the part itself is not the reason, so the code is
        // narrowed further from here.
        if (_ToskBrelIsDeviceIdGvrCapable(_VekHandleToStructurePtr(handle)->VendorInfo.Device) == TRUE) {
            VekMaskedDebugPrint(kDebug,
                                "_ToskBrelGetGvrStatus: Gvr Not Implemented - Setting Code = TOSK_GVR_WRONG_NVM_TYPE\n");
            *Code = TOSK_GVR_WRONG_NVM_TYPE;
            if (_VekBrelIsFalnuOnboardNvmFlash(handle) == TRUE) {
                VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: Gvr Not Implemented - NVM is not flash.\n");
                *Code = TOSK_GVR_DISABLED;
            }
        }
        return VEK_NOT_IMPLEMENTED;
    }

    _ToskBrelGetGvrFirmwareCodes(Node, FirmwareCodes);
    *Code = 0;
    if (test == VEK_SUCCESS) {
        *Overall = TOSK_GVR_PASSED;
        // The test above returns only a verdict, so the self test runs again to obtain the result
        // value for Code.
        const VEK_STATUS status = _ToskBrelRunGvrSelfTest(Node, &result);
        if (status == VEK_SUCCESS) {
            *Code = result;
            VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: GVR Pass - Setting BIST result\n");
            return VEK_SUCCESS;
        }
        const UINT32 manageability = Read(handle, kManageability);
        // Comparing with the whole mask demands every bit of it: 0x8000 alone is still a
        // connectivity error. The filters are looked at only once the LAN path is complete, and
        // Code stays 0 if both are.
        if ((manageability & kLanPath) != kLanPath) {
            *Code = TOSK_GVR_LAN_CONNECTIVITY_ERROR;
            VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: GVR Pass - Setting TOSK_GVR_LAN_CONNECTIVITY_ERROR\n");
        } else if ((manageability & kPacketFilters) != kPacketFilters) {
            *Code = TOSK_GVR_PACKET_TYPE_FILTERS_ERROR;
            VekMaskedDebugPrint(kDebug,
                                "_ToskBrelGetGvrStatus: GVR Pass - Setting TOSK_GVR_PACKET_TYPE_FILTERS_ERROR\n");
        }
        return status;
    }

    *Overall = TOSK_GVR_FAILED;
    // The checks below stop at the first cause found, going from the static ones (capability,
    // mode) to those that need time to observe.
    if ((Read(handle, kStatus) & kGvrCapable) == 0) {
        *Code = TOSK_GVR_ADAPTER_NOT_GVR;
        VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: GVR Fail - Setting TOSK_GVR_ADAPTER_NOT_GVR\n");
        return VEK_SUCCESS;
    }
    const UINT32 reference = Read(handle, kFirmwareStatus);
    if ((reference & kModeMask) != kModeGvr) {
        *Code = TOSK_GVR_DISABLED;
        VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: GVR Fail - Setting TOSK_GVR_DISABLED\n");
        return VEK_SUCCESS;
    }
    // Each sample is compared with the same first reading, over about 2 seconds. The XOR keeps
    // only state bits that differ: state 2 against 3 gives 0x20000 ^ 0x30000 = 0x10000, a change,
    // while changes in the mode or code bits are masked out.
    for (UINT32 check = 0; check < kStateChecks; ++check) {
        VekDelayMilliseconds(400);
        if (((Read(handle, kFirmwareStatus) ^ reference) & kStateMask) != 0) {
            *Code = TOSK_GVR_FW_RESET_LOOP;
            VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: GVR Fail - Setting TOSK_GVR_FW_RESET_LOOP\n");
            return VEK_SUCCESS;
        }
    }
    const UINT32 clock = Read(handle, kFirmwareClock);
    VekDelayMilliseconds(1000);
    // Any difference after one second counts as a running clock; its rate is not checked.
    if (Read(handle, kFirmwareClock) == clock) {
        *Code = TOSK_GVR_FW_CLOCK_ERROR;
        VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: GVR Fail - Setting TOSK_GVR_FW_CLOCK_ERROR\n");
        return VEK_SUCCESS;
    }
    // With the other causes ruled out, the self-test value itself becomes the reason; it is 0 if
    // no result arrived in time.
    const VEK_STATUS status = _ToskBrelRunGvrSelfTest(Node, &result);
    if (status != VEK_SUCCESS) return status;
    *Code = result;
    VekMaskedDebugPrint(kDebug, "_ToskBrelGetGvrStatus: GVR Fail - Setting BIST result\n");
    return VEK_SUCCESS;
}

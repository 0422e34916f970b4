// The cable test of the fast-ethernet PHY: register 29 takes 0xA000 to start a reading and 0 to leave the test
// mode; a reading holds the distance count in bits 8:0 (0.8 m each) and two flags, bits 9 and 10, that differ on
// a faulty cable (bit 9 set: open, clear: short).
#include <cstdio>
#include <cstring>

#include "toskcable.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr VEK_REGISTER kControl = 0, kMode = 28, kCableTest = 29;
constexpr UINT16 kStartReading = 0xA000;
constexpr UINT16 kForced100Full = 0x2100;  // 100 Mb/s, full duplex, auto-negotiation off
constexpr UINT16 kSecondRunMode = 0x0040;
constexpr UINT16 kCountMask = 0x01FF, kOpenFlag = 0x0200, kOtherFlag = 0x0400;
constexpr UINT16 kAgreeMask = kCountMask | kOpenFlag | kOtherFlag;
constexpr int kMaxReadings = 100, kAgreeing = 3;

// One reading; false when the PHY could not be reached.
bool Reading(VEK_ADAPTER_HANDLE Handle, UINT16 *Value) {
    if (VekWritePhyRegister16(Handle, kCableTest, kStartReading) != VEK_SUCCESS) return false;
    VekDelayMicroseconds(100);
    return VekReadPhyRegister16(Handle, kCableTest, Value) == VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _ToskFEPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 *Quality, TOSK_CABLE_TEST_RESULT *Result) {
    *Quality = TOSK_CABLE_QUALITY_GOOD;
    if (Result != nullptr) std::memset(Result, 0, sizeof *Result);
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);

    // Readings until the last three agree in count and both flags, at most 100.
    UINT16 last[kAgreeing] = {};
    int taken = 0;
    bool reached = true;
    while (taken < kMaxReadings) {
        UINT16 value = 0;
        if (!Reading(handle, &value)) {
            reached = false;
            break;
        }
        last[taken % kAgreeing] = value;
        ++taken;
        if (taken >= kAgreeing && (last[0] & kAgreeMask) == (last[1] & kAgreeMask) &&
            (last[1] & kAgreeMask) == (last[2] & kAgreeMask))
            break;
    }
    (void)VekWritePhyRegister16(handle, kCableTest, 0);

    // A PHY that cannot be read has measured nothing: no result, not a good cable.
    if (!reached) {
        *Quality = TOSK_CABLE_QUALITY_BAD;
        if (Result != nullptr) Result->CableFault = TOSK_CABLE_FAULT_TEST_ERROR;
        VekDebugPrint("Cable test register could not be read.\n");
        return VEK_SUCCESS;
    }
    const UINT16 reading = last[(taken - 1) % kAgreeing];
    const bool open = (reading & kOpenFlag) != 0;
    if (open == ((reading & kOtherFlag) != 0)) return VEK_SUCCESS;

    *Quality = TOSK_CABLE_QUALITY_BAD;
    if (Result == nullptr) return VEK_SUCCESS;
    const UINT32 code = open ? TOSK_CABLE_FAULT_OPEN : TOSK_CABLE_FAULT_SHORT;
    Result->CableFault = code;
    Result->Pair[0].PairStatus = open ? TOSK_PAIR_STATUS_OPEN : TOSK_PAIR_STATUS_SHORT;
    VekDebugPrint(open ? "Cable open detected.\n" : "Cable short detected.\n");
    Result->FaultyPairCount = 1;
    const UINT32 metres = (reading & kCountMask) * 4u / 5u;
    Result->FaultDistance = metres;
    Result->Pair[0].PairDistance = metres;
    VekDebugPrint("Distance to cable problem: %dm\n", static_cast<int>(metres));
    return VEK_SUCCESS;
}

VEK_STATUS _ToskFEGetCableQuality(TOSK_ADAPTER_NODE *Node, TOSK_CABLE_TEST_RESULT *Result, UINT32 *Quality) {
    if (Node == nullptr || Quality == nullptr) return 1;
    VEK_ADAPTER_HANDLE handle = ToskGetAdapterHandle(Node);
    UINT16 control = 0, mode = 0;
    (void)VekReadPhyRegister16(handle, kControl, &control);
    (void)VekReadPhyRegister16(handle, kMode, &mode);
    (void)VekWritePhyRegister16(handle, kControl, kForced100Full);
    (void)VekWritePhyRegister16(handle, kMode, 0);
    VekDelayMicroseconds(100);
    VEK_STATUS status = _ToskFEPerformTdrCheck(Node, Quality, Result);
    if (status == VEK_SUCCESS && Result != nullptr && *Quality == TOSK_CABLE_QUALITY_GOOD) {
        (void)VekWritePhyRegister16(handle, kMode, kSecondRunMode);
        status = _ToskFEPerformTdrCheck(Node, Quality, Result);
    }
    (void)VekWritePhyRegister16(handle, kMode, mode);
    (void)VekWritePhyRegister16(handle, kControl, control);
    return status;
}

VEK_STATUS _ToskFETdrTest(TOSK_ADAPTER_NODE *Node, CHAR *Text, UINT32 *Abort) {
    (void)Abort;
    if (Node == nullptr) return 1;
    TOSK_CABLE_TEST_RESULT result{};
    UINT32 quality = 0;
    const VEK_STATUS status = _ToskFEGetCableQuality(Node, &result, &quality);
    if (status == VEK_SUCCESS && result.CableFault == TOSK_CABLE_FAULT_NONE && quality != TOSK_CABLE_QUALITY_BAD)
        return VEK_SUCCESS;
    if (Text != nullptr) {
        const char *what = result.CableFault == TOSK_CABLE_FAULT_SHORT  ? "Short\n"
                           : result.CableFault == TOSK_CABLE_FAULT_OPEN ? "Open\n"
                                                                        : "Internal TDR Test Error\n";
        std::snprintf(Text, TOSK_TDR_REPORT_SIZE, "TDR Test located problem: %s", what);
    }
    return _ToskMakeCode(TOSK_STATUS_CABLE_DIAGNOSTIC_FAILURE);
}

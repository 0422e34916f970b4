// Module 0's settings of the chipset-integrated LAN controllers: the interconnect's K1 state, packet-buffer ECC,
// the jumbo-frame workaround of the later generations and the start-up workaround of the newest one.
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "zuvo_osdep.h"

namespace {

// Switches chipset LAN features by changing single bits in MAC registers and by calling the shared
// code for the parts that need the PHY. Most register changes go through one read-modify-write
// helper that ignores access errors. The K1 and jumbo-frame entry points check the handle first
// and turn the shared code's result into a library status.
constexpr UINT32 kDebugChipset = 0x100000;
constexpr VEK_REGISTER kPacketBufferEcc = 0x100C, kCtrlExt = 0x0018, kTuning = 0x5BBC, kTxArbiter = 0x3840;
constexpr UINT32 kEccEnable = 0x10000, kCtrlExtJumbo = 0x1000, kTuningStartUp = 0x2000;
constexpr UINT32 kArbiterClear = 1u << 28, kArbiterSet = 1u << 29;
constexpr UINT32 kRarValid = 0x80000000;

// The entries are not contiguous: entry 15 is at 0x5478, but entry 16 starts at 0x54E0. The high
// half is 4 bytes above the low half.
VEK_REGISTER RarLow(UINT32 Entry) { return Entry < 16 ? 0x5400 + 8 * Entry : 0x54E0 + 8 * (Entry - 16); }

void Modify(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Clear, UINT32 Set) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Register, &value);
    (void)VekWriteMacRegister32(Handle, Register, (value & ~Clear) | Set);
}

}  // namespace

// The shared code changes K1 with the software flag held: it is taken around the call.
s32 _VekBrelSetK1(zuvo_hw *hw, bool Enable) {
    s32 ret = hw->phy.ops.acquire != nullptr ? hw->phy.ops.acquire(hw) : ZUVO_STATUS_SUCCESS;
    // A flag that was not obtained must not be released, so K1 is left alone here. A missing
    // acquire hook counts as success.
    if (ret != ZUVO_STATUS_SUCCESS) return ret;
    ret = zuvo_configure_k1_ukb8lan(hw, Enable);
    if (hw->phy.ops.release != nullptr) hw->phy.ops.release(hw);
    return ret;
}

VEK_STATUS _VekBrelConfigureK1(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VekMaskedDebugPrint(kDebugChipset, "K1 %s\n", Enable ? "enabled" : "disabled");
    return _VekBrelSetK1(_VekBrelHw(Handle), Enable == TRUE) == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS
                                                                                   : VEK_ADAPTER_HANDLE_IS_INVALID;
}

VEK_STATUS _VekWdfConfigureEcc(VEK_ADAPTER_HANDLE Handle, BOOLEAN EnableEcc) {
    UINT32 value = 0;
    // The bit is changed only in a value that was really read; otherwise nothing is written back.
    if (VekReadMacRegister32(Handle, kPacketBufferEcc, &value) != VEK_SUCCESS) return VEK_SUCCESS;
    value = EnableEcc ? value | kEccEnable : value & ~kEccEnable;
    (void)VekWriteMacRegister32(Handle, kPacketBufferEcc, value);
    return VEK_SUCCESS;
}

VEK_STATUS _VekWdf2ConfigureJumboFrames(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VekMaskedDebugPrint(kDebugChipset, "Jumbo Frames workaround %s\n", Enable ? "enabled" : "disabled");
    zuvo_hw *hw = _VekBrelHw(Handle);
    if (Enable) {
        const UINT32 count = VekGetNumberOfRarEntries(Handle);
        (void)VekWriteMacRegister32(Handle, RarLow(count), 0xFFFFFFFF);
        (void)VekWriteMacRegister32(Handle, RarLow(count) + 4, 0xFFFF);
        for (UINT32 entry = 0; entry <= count; ++entry) Modify(Handle, RarLow(entry) + 4, 0, kRarValid);
        if (zuvo_zw_jumbo_workaround_ukb8lan(hw, true) != ZUVO_STATUS_SUCCESS) return VEK_CONFIGURATION_FAILED;
        // The control bit follows only after the shared code has succeeded.
        Modify(Handle, kCtrlExt, 0, kCtrlExtJumbo);
        return VEK_SUCCESS;
    }
    if (zuvo_zw_jumbo_workaround_ukb8lan(hw, false) != ZUVO_STATUS_SUCCESS) return VEK_CONFIGURATION_FAILED;
    Modify(Handle, kCtrlExt, kCtrlExtJumbo, 0);
    return VEK_SUCCESS;
}

void _VekBrelPerformYtcSwWorkaround(VEK_ADAPTER_HANDLE Handle) {
    if (_VekBrelHw(Handle)->mac.type != zuvo_wdf_ytc) return;
    Modify(Handle, kTuning, 0, kTuningStartUp);
    // Bit 28 is cleared and bit 29 set in a single write.
    Modify(Handle, kTxArbiter, kArbiterClear, kArbiterSet);
}

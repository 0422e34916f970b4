// Adapter module 3: MACsec (HalVex) and CM-tag set-up from the second generation on. The adapter's MACsec
// parameters get a test configuration, one transmit and one receive security association are programmed from
// them, and the CM tag is switched.
#include <cstring>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vektxrx.h"

namespace {

// Sets up MACsec in two stages that meet in Handle->MacSecInfo: one function fills that record
// with defaults, the other writes the registers from whatever the record holds. Loading defaults
// therefore changes nothing on the adapter until an enabling set-up runs. The CM tag switch shares
// only the register helpers and the first-generation refusal with them. The helpers drop the
// access status, so VEK_SUCCESS says nothing about the register accesses.
constexpr VEK_REGISTER kTxCtrl = 0x8A04, kTxScl = 0x8A08, kTxSch = 0x8A0C, kTxSa = 0x8A10, kTxPn0 = 0x8A14,
                       kTxKey0 = 0x8A1C;
constexpr VEK_REGISTER kRxCtrl = 0x8F04, kRxScl = 0x8F08, kRxSch = 0x8F0C, kRxSa0 = 0x8F10, kRxSa0Next = 0x8F14,
                       kRxPn0 = 0x8F18, kRxKey0 = 0x8F20;
constexpr VEK_REGISTER kTxSecurity = 0x8800, kRxSecurity = 0x8D00, kCmTagControl = 0x4A90, kCmTagType = 0x8B00;
constexpr UINT32 kDebugRegs = 0x100004;

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) { (void)VekWriteMacRegister32(Handle, Offset, Value); }
void SetPrinted(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value, const CHAR *Format) {
    SetReg(Handle, Offset, Value);
    VekMaskedDebugPrint(kDebugRegs, Format, Value);
}

// The test key both directions use by default: four words assembled here, never stored as a table.
void DefaultKey(UINT32 (&Key)[4]) {
    UINT32 word = 0x5EC0DE01;
    for (UINT32 &k : Key) {
        k = word;
        word = word * 0x9E3779B1u + 0x7F4A7C15u;
    }
}

}  // namespace

VEK_STATUS _VekPraxSetupMacSecDefaults(VEK_ADAPTER_HANDLE Handle) {
    VEK_MACSEC_INFO &info = Handle->MacSecInfo;
    // The clear also settles the fields not named below: DescriptorOnly becomes false, so a set-up
    // from these defaults goes on to the full programming, and RxPortIdentifier becomes 0.
    std::memset(&info, 0, sizeof info);
    info.EnableRxMacSecMode = 2;
    info.EnableTxMacSec = 2;
    info.IncludeSci = TRUE;
    info.PostHalVexHdr = FALSE;
    info.TxPnThreshold = 0xFFFFFF;
    info.TxSaSelect = 1;
    DefaultKey(info.TxKey0);
    DefaultKey(info.RxKey0);
    info.TxSaPn0 = 1;
    info.TxSaPn1 = 1;
    info.RxAnValue[0] = 0;
    info.RxSaSelect = 1;
    info.RxReplayProtectEnable = TRUE;
    UINT8 mac[6] = {};
    (void)VekReadAdapterMacAddress(Handle, mac);
    VekMaskedDebugPrint(0x100000, "Permanent mac %x %x %x %x %x %x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    // The first address byte goes lowest: bytes 1, 2, 3, 4, 5, 6 give 0x04030201 here and 0x0605
    // in the high word. The transmit side packs the address the same way, so by default both
    // directions carry the same SCI.
    info.RxSciLow = UINT32{mac[0]} | UINT32{mac[1]} << 8 | UINT32{mac[2]} << 16 | UINT32{mac[3]} << 24;
    info.RxSciHigh = UINT32{mac[4]} | UINT32{mac[5]} << 8;
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupMacSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable) {
    // The first generation leaves before the defaults are loaded, so its record stays untouched.
    if (Handle->VekMacType == VEK_PRAX_MAC_M401) return Enable == TRUE ? VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE : VEK_SUCCESS;
    if (UseDefault == TRUE) (void)_VekPraxSetupMacSecDefaults(Handle);
    if (Enable != TRUE) return VEK_SUCCESS;
    SetReg(Handle, kTxSecurity, 0);
    SetReg(Handle, kRxSecurity, 0);
    VEK_MACSEC_INFO &info = Handle->MacSecInfo;
    // The two security registers above are already zeroed by now; descriptor-only mode needs
    // nothing more.
    if (info.DescriptorOnly) return VEK_SUCCESS;

    VekMaskedDebugPrint(0x18, "Initializing HalVex configuration settings:\n");
    UINT32 index = 0;
    // The push runs only when both 0x18 bits are on, and index must survive until the matching
    // pop. A return added between the two would leave the pushed mask in force.
    const bool pushed = (VekGetCurrentDebugPrintMask() & 0x18) == 0x18 &&
                        VekDebugPrintCheckAndPushMask(0x18, 0x4, &index, TRUE) == VEK_SUCCESS;

    // With the defaults this is 2 | 0x20, and the threshold 0xFFFFFF adds 0xFFFF00, giving
    // 0xFFFF22. The threshold's low byte is dropped because these control bits live there.
    UINT32 control = (info.EnableTxMacSec & 0x3) | (info.IncludeSci ? 0x20u : 0u);
    // The stored threshold stays as it is: every set-up programs the same bits from it.
    control |= (info.TxPnThreshold >> 8) << 8;
    SetReg(Handle, kTxCtrl, control);
    VekMaskedDebugPrint(0x900004, "HVexTxCtrl Regvalue %08x\n", control);

    UINT8 mac[6] = {};
    (void)VekReadAdapterMacAddress(Handle, mac);
    SetPrinted(Handle, kTxScl, UINT32{mac[0]} | UINT32{mac[1]} << 8 | UINT32{mac[2]} << 16 | UINT32{mac[3]} << 24,
               "HVEXTXSCL = %08X\n");
    SetPrinted(Handle, kTxSch, UINT32{mac[4]} | UINT32{mac[5]} << 8, "HVEXTXSCH = %08X\n");
    // Read and modified so that the other bits survive: a register holding 0x10 becomes 0x08 for
    // selection 1 and 0x18 for selection 2.
    UINT32 sa = Reg(Handle, kTxSa) | 0x8;
    sa = info.TxSaSelect == 2 ? sa | 0x10 : sa & ~0x10u;
    SetPrinted(Handle, kTxSa, sa, "HVEXTXSA = %08X\n");
    // The packet number is written byte-swapped, so 1 goes out as 0x01000000.
    SetPrinted(Handle, kTxPn0, __builtin_bswap32(info.TxSaPn0), "HVEXTXPN0 = %08X\n");
    for (UINT32 w = 0; w < 4; ++w) SetReg(Handle, kTxKey0 + 4 * w, info.TxKey0[w]);

    // Bits 2 to 5 and 7 are cleared first, so that an earlier mode or replay setting cannot mix
    // with the new one. The default mode 2 then gives 0x08, and replay protection adds 0x80.
    UINT32 receive = Reg(Handle, kRxCtrl) & ~0xBCu;
    if (info.PostHalVexHdr == TRUE) receive |= 0x40;
    receive |= (info.EnableRxMacSecMode & 0x3) << 2;
    if (info.RxReplayProtectEnable == TRUE) receive |= 0x80;
    SetReg(Handle, kRxCtrl, receive);
    VekMaskedDebugPrint(0x900004, "HVexRxCtrl Regvalue %x\n", receive);
    SetPrinted(Handle, kRxScl, info.RxSciLow, "HVEXRXSCL = %08X\n");
    SetPrinted(Handle, kRxSch, info.RxPortIdentifier << 16 | info.RxSciHigh, "HVEXRXSCH = %08X\n");
    SetReg(Handle, kRxSa0, (info.RxAnValue[0] & 0x3) | (info.RxSaSelect == 1 ? 0x4u : 0u));
    SetReg(Handle, kRxSa0Next, 1);
    // Unlike the SetPrinted lines, this prints what the register reads back.
    VekMaskedDebugPrint(kDebugRegs, "HVEXRXSA(0) = %08X\n", Reg(Handle, kRxSa0));
    // This is 1 in the swapped form used for transmit; it does not come from the record.
    SetPrinted(Handle, kRxPn0, 0x1000000, "HVEXRXPN(0) = %08X\n");
    for (UINT32 w = 0; w < 4; ++w) SetReg(Handle, kRxKey0 + 4 * w, info.RxKey0[w]);

    if (pushed) (void)VekDebugPrintCheckAndPopMask(0x18, index);
    VekMaskedDebugPrint(0x900018, "HalVex initialization complete.\n");
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxSetupCmTagOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Handle->VekMacType == VEK_PRAX_MAC_M401) return Enable == TRUE ? VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE : VEK_SUCCESS;
    // Drops the low byte and bit 31, so both branches start from the same state: 0x80000012
    // becomes 0, then 0xFF when enabling.
    const UINT32 control = Reg(Handle, kCmTagControl) & 0x7FFFFF00;
    if (Enable == TRUE) {
        SetReg(Handle, kCmTagControl, control | 0xFF);
        // The type is merged into what the register holds, and switching off leaves it there.
        SetReg(Handle, kCmTagType, Reg(Handle, kCmTagType) | 0x88860000);
    } else {
        SetReg(Handle, kCmTagControl, control);
    }
    return VEK_SUCCESS;
}

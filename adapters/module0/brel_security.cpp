// Module 0's security offloads and the physical function's view of its VFs: IPsec security associations (m116
// only), the MAC-security engine, the enabled and supported VF counts and PF mail through the mailbox.
#include <algorithm>
#include <array>
#include <cstring>

#include "module0.h"
#include "pci_i.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekoffload.h"
#include "zuvo_osdep.h"

namespace {

// Loads IPsec and MAC-security settings from the handle's IpSecInfo and MacSecInfo into MAC
// registers, and gives the physical function its VF counts and mailbox access. Both offload setups
// can first fill their info structure with defaults, then stop early if only descriptor use is
// wanted. IPsec entries are written one at a time through index and staging registers, so the
// order of accesses and the busy waits matter. Mail in either direction is bounded by the
// supported VF count, which comes from PCI configuration space and the flash size.
constexpr UINT32 kDebugSetup = 0x18, kDebugError = 0x100000, kDebugValue = 0x4;

enum : VEK_REGISTER {
    kCtrlExt = 0x0018,
    // IPsec
    kRxSaIndex = 0xB400,
    kRxSalt = 0xB404,
    kRxSaControl = 0xB408,
    kRxSpi = 0xB40C,
    kRxKey = 0xB410,
    kRxIpAddress = 0xB420,
    kIpsecControl = 0xB430,
    kTxSaIndex = 0xB450,
    kTxSalt = 0xB454,
    kTxKey = 0xB460,
    // MAC security
    kMsTxControl = 0xB004,
    kMsTxSciLow = 0xB008,
    kMsTxSciHigh = 0xB00C,
    kMsTxSa = 0xB010,
    kMsTxPn0 = 0xB018,
    kMsTxPn1 = 0xB01C,
    kMsTxKey = 0xB020,
    kMsRxControl = 0xB304,
    kMsRxSa = 0xB310,
    kMsRxSaPn = 0xB314,
    kMsRxSaLowPn = 0xB330,
    kMsRxKey = 0xB350,
    kMsRxSciLow = 0xB3D0,
    kMsRxSciHigh = 0xB3E0,
};

// Read and busy are the same bit value in different registers: kRxSaRead goes into the index
// register to request an entry, and kRxSaBusy is polled in the control register.
constexpr UINT32 kRxSaRead = 0x80000000, kRxSaBusy = 0x80000000, kRxSaValid = 0x40000000;
constexpr UINT32 kRxSaIpv6 = 0x10, kRxSaEsp = 0x4, kRxSaProtocol2 = 0x8, kRxSaCountShift = 8, kRxSaCountMask = 0x1FF;
constexpr UINT32 kIpsecDeleteAll = 0x4;
constexpr UINT32 kMaxSecurityAssociations = 256;
// The busy bit's wait: 1000 polls of 100 microseconds at most.
constexpr UINT32 kBusyPolls = 1000, kBusyPollUs = 100;

constexpr UINT32 kMsTxEnableMask = 0x3, kMsTxIncludeSci = 0x20, kMsTxType52 = 0x80, kMsTxThresholdMask = 0xFFFFFF00;
constexpr UINT32 kMsTxSaSet = 0x8, kMsTxSaSecond = 0x10;
constexpr UINT32 kMsRxModeMask = 0xC, kMsRxModeShift = 2, kMsRxFixed = 0x30, kMsRxPostHeader = 0x40,
                 kMsRxReplay = 0x80;
constexpr UINT32 kMsRxSaSelect = 0x4;
constexpr UINT32 kCtrlExtFpgaMacSec = 0x1000;
// The module's fixed MAC-security test key: one word, four times.
constexpr UINT32 kMacSecTestKeyWord = 0x5A3C96E1;

// SR-IOV capability of the m116: total VFs in bits 31:16 of dword 91, enabled VFs in dword 92.
constexpr UINT32 kSriovTotalVfsDword = 91, kSriovNumVfsDword = 92;
// The family has one mailbox per VF, eight in all.
constexpr UINT32 kMailboxes = 8;
constexpr UINT32 kMailPolls = 1000;

VEK_MAC_TYPE MacType(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType & 0xFFFF; }

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

// Reverses the byte order: 0x12345678 becomes 0x78563412.
UINT32 Swap32(UINT32 Value) {
    return (Value >> 24) | ((Value >> 8) & 0xFF00) | ((Value << 8) & 0xFF0000) | (Value << 24);
}

// Waits until the receive SA table is no longer busy; false when it stays busy.
bool WaitRxSaIdle(VEK_ADAPTER_HANDLE Handle) {
    // The waits add up to about 100 ms before the function gives up, not counting the register
    // reads.
    for (UINT32 poll = 0; poll < kBusyPolls; ++poll) {
        if ((Read(Handle, kRxSaControl) & kRxSaBusy) == 0) return true;
        VekDelayMicroseconds(kBusyPollUs);
    }
    return false;
}

// Deletes the receive SA whose salt and key are those of the transmit entry just written: 0, 1 without a match.
VEK_STATUS DeleteRxSa(VEK_ADAPTER_HANDLE Handle, UINT32 Salt, const std::array<UINT32, 4> &Key) {
    // The count field is nine bits wide, so it can hold the full 256 entries. A count of 0 skips
    // the loop and ends in the no-match result.
    const UINT32 count = (Read(Handle, kRxSaControl) >> kRxSaCountShift) & kRxSaCountMask;
    for (UINT32 j = 0; j < count; ++j) {
        // Puts j in the low eight bits and requests the read; the salt and key registers are
        // compared only after the delay that follows.
        Write(Handle, kRxSaIndex, (Read(Handle, kRxSaIndex) & ~0xFFu) | (j & 0xFF) | kRxSaRead);
        VekDelayMicroseconds(100);
        bool match = Read(Handle, kRxSalt) == Salt;
        for (UINT32 w = 0; w < 4 && match; ++w) match = Read(Handle, kRxKey + 4 * w) == Key[w];
        if (!match) continue;
        VekMaskedDebugPrint(kDebugSetup, "Found a match to delete from Rx SA entry\n");
        // This write names no entry: the index written above selects it, so the index must not
        // change between the match and this line.
        Write(Handle, kRxSaControl, Read(Handle, kRxSaControl) & ~kRxSaValid);
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kDebugError, "Error Found no match in Rx table\n");
    return 1;
}

// A key of four zero words marks the end of the caller's table, so a real association cannot use
// one.
bool KeyIsZero(const VEK_IPSEC_SA_INFO &Sa) {
    return Sa.Key[0] == 0 && Sa.Key[1] == 0 && Sa.Key[2] == 0 && Sa.Key[3] == 0;
}

// The station address: bytes 0-3 and 4-5 as two little-endian words.
void StationAddress(VEK_ADAPTER_HANDLE Handle, UINT32 *Low, UINT32 *High) {
    // For 00:01:02:03:04:05 the results are Low 0x03020100 and High 0x0504. The read status is
    // dropped, and the zeroed buffer keeps the outputs defined if nothing is stored.
    UINT8 address[6] = {};
    (void)VekReadAdapterMacAddress(Handle, address);
    *Low = static_cast<UINT32>(address[0]) | static_cast<UINT32>(address[1]) << 8 |
           static_cast<UINT32>(address[2]) << 16 | static_cast<UINT32>(address[3]) << 24;
    *High = static_cast<UINT32>(address[4]) | static_cast<UINT32>(address[5]) << 8;
}

// VFs whose mailbox the PF may use: the VFs it supports, at most the eight mailboxes.
UINT32 MailboxVfLimit(VEK_ADAPTER_HANDLE Handle) {
    // On a MAC type other than the m116 the supported count is 0, so the limit is 0 and both mail
    // functions refuse every VF number.
    return std::min(_VekBrelGetNumOfSupportedVfs(Handle), kMailboxes);
}

}  // namespace

// ---- IPsec ------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetupIpSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable) {
    if (MacType(Handle) != BREL_MAC_M116) return Enable ? VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE : VEK_SUCCESS;
    // Defaults are loaded before the DescriptorOnly test, so it is the default settings that
    // decide whether the registers below are written.
    if (UseDefault == 1) (void)_VekSetupIpSecDefaults(Handle);
    VEK_IPSEC_INFO &info = Handle->IpSecInfo;
    if (Enable != 1 || info.DescriptorOnly) return VEK_SUCCESS;

    VekMaskedDebugPrint(kDebugSetup, "Initializing IpSec configuration settings:\n");
    _VekBrelIpSecSetEnableBit(Handle, info.EnableTxIpSec, info.EnableRxIpSec);
    if (info.DeleteAll) Write(Handle, kIpsecControl, Read(Handle, kIpsecControl) | kIpsecDeleteAll);

    // The caller's table ends at NoOfSaToInit entries, or earlier at an entry without a key.
    const UINT32 entries = info.SaInfo == nullptr ? 0 : std::min<UINT32>(info.NoOfSaToInit, kMaxSecurityAssociations);
    for (UINT32 i = 0; i < entries; ++i) {
        VEK_IPSEC_SA_INFO &sa = info.SaInfo[i];
        // The test comes before the delete handling, so an entry to be deleted also needs a
        // nonzero key to be reached.
        if (KeyIsZero(sa)) break;
        Write(Handle, kTxSaIndex, (Read(Handle, kTxSaIndex) & ~0xFFu) | i);
        // This changes the caller's table, not a copy. After a delete the entry has a zero key, so
        // a later run over the same table stops there.
        if (sa.Delete == 1) std::memset(sa.Key, 0, sizeof sa.Key);
        std::array<UINT32, 4> key{};
        for (UINT32 w = 0; w < 4; ++w) {
            // The old key word is saved before it is overwritten, as the old salt is below: a
            // delete finds the matching receive entry by these values, and after the writes they
            // are gone from the transmit side.
            key[w] = Read(Handle, kTxKey + 4 * w);
            Write(Handle, kTxKey + 4 * w, sa.Key[w]);
        }
        if (sa.Delete == 1) sa.Salt = 0;
        const UINT32 salt = Read(Handle, kTxSalt);
        Write(Handle, kTxSalt, sa.Salt);

        if (sa.Delete == 1) {
            const VEK_STATUS status = DeleteRxSa(Handle, salt, key);
            if (status != VEK_SUCCESS) return status;
            continue;
        }
        // The receive registers are shared by successive entries, so the table must be idle before
        // they are refilled. A timeout returns at once and leaves the earlier entries programmed.
        if (!WaitRxSaIdle(Handle)) return VEK_TIMEOUT_ERROR;
        for (UINT32 w = 0; w < 4; ++w) Write(Handle, kRxKey + 4 * w, sa.Key[w]);
        Write(Handle, kRxSalt, sa.Salt);
        Write(Handle, kRxSpi, Swap32(sa.SpiValue));
        // The SPI and address words are written byte-swapped, while the key and salt go in as they
        // are.
        for (UINT32 w = 0; w < 4; ++w) Write(Handle, kRxIpAddress + 4 * w, Swap32(sa.IpAddress[w]));
        // The three type bits are cleared first so that none carries over from the previous entry.
        // ProtocolType 0 sets neither protocol bit, 2 sets both (0xC), and any other value sets
        // only 0x4.
        UINT32 control = Read(Handle, kRxSaControl) & ~(kRxSaIpv6 | kRxSaEsp | kRxSaProtocol2);
        if (sa.IpType) control |= kRxSaIpv6;
        if (sa.ProtocolType != 0) control |= kRxSaEsp;
        if (sa.ProtocolType == 2) control |= kRxSaProtocol2;
        // The valid bit goes in last, once key, salt, SPI and address are in place.
        Write(Handle, kRxSaControl, control | kRxSaValid);
        if (!WaitRxSaIdle(Handle)) return VEK_TIMEOUT_ERROR;
    }
    VekMaskedDebugPrint(kDebugSetup, "IPSec initialization complete.\n");
    return VEK_SUCCESS;
}

// ---- MAC security -------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetupMacSecDefaults(VEK_ADAPTER_HANDLE Handle) {
    VEK_MACSEC_INFO &info = Handle->MacSecInfo;
    // Resetting the whole structure also clears DescriptorOnly and RxPortIdentifier, which are not
    // assigned below, so earlier caller settings do not survive.
    info = VEK_MACSEC_INFO{};
    info.EnableRxMacSecMode = 2;
    info.EnableTxMacSec = 2;
    info.IncludeSci = TRUE;
    info.PostHalVexHdr = FALSE;
    info.TxPnThreshold = 0xFFFFFF;
    info.TxSaSelect = 1;
    info.TxSaPn0 = 1;
    info.TxSaPn1 = 1;
    info.RxAnValue[0] = 0;
    info.RxSaSelect = 1;
    info.RxReplayProtectEnable = TRUE;
    for (UINT32 w = 0; w < 4; ++w) {
        info.TxKey0[w] = kMacSecTestKeyWord;
        info.RxKey0[w] = kMacSecTestKeyWord;
    }
    // The receive channel gets the adapter's own address, the one the offload setup writes as the
    // transmit channel's. With equal keys on both sides, the two directions match each other.
    StationAddress(Handle, &info.RxSciLow, &info.RxSciHigh);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupMacSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable) {
    if (UseDefault == 1) (void)_VekBrelSetupMacSecDefaults(Handle);
    const VEK_MACSEC_INFO &info = Handle->MacSecInfo;
    // Disabling is handled before the DescriptorOnly test, so it takes effect in that mode too.
    // Only the mode bits are cleared; keys, channel identifiers and packet numbers stay in their
    // registers.
    if (Enable == 0) {
        Write(Handle, kMsTxControl, Read(Handle, kMsTxControl) & ~kMsTxEnableMask);
        Write(Handle, kMsRxControl, Read(Handle, kMsRxControl) & ~kMsRxModeMask);
        return VEK_SUCCESS;
    }
    if (Enable != 1 || info.DescriptorOnly) return VEK_SUCCESS;

    const VEK_MAC_TYPE type = MacType(Handle);
    const bool fpga = Handle->VendorInfo.Device == BREL_DEV_ID_MACSEC_FPGA;
    VekMaskedDebugPrint(kDebugSetup, "Initializing HalVex configuration settings:\n");
    if (type >= 54 && type <= 57) (void)VekConfigureJumboFrames(Handle, FALSE);
    if (fpga) Write(Handle, kCtrlExt, Read(Handle, kCtrlExt) & ~kCtrlExtFpgaMacSec);

    // The packet-number threshold is 24 bits wide, as is the field of bits 31:8.
    UINT32 control = Read(Handle, kMsTxControl) & ~(kMsTxEnableMask | kMsTxIncludeSci | kMsTxThresholdMask);
    // With the defaults, mode 2, the SCI bit and the threshold 0xFFFFFF contribute 0xFFFFFF22, or
    // 0xFFFFFFA2 on type 52. Register bits outside the cleared masks are kept.
    control |= info.EnableTxMacSec & kMsTxEnableMask;
    if (info.IncludeSci) control |= kMsTxIncludeSci;
    if (type == 52) {
        control |= kMsTxType52;
        VekMaskedDebugPrint(kDebugValue, "Regvalue %x\n", control);
    }
    control |= (info.TxPnThreshold << 8) & kMsTxThresholdMask;
    Write(Handle, kMsTxControl, control);

    if (fpga) {
        UINT8 test_address[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
        (void)_VekBrelSetRarEntry(Handle, test_address, 0);
    }
    UINT32 low = 0, high = 0;
    StationAddress(Handle, &low, &high);
    Write(Handle, kMsTxSciLow, low);
    Write(Handle, kMsTxSciHigh, high);

    UINT32 sa = Read(Handle, kMsTxSa) | kMsTxSaSet;
    // Only a TxSaSelect of exactly 2 sets the second-association bit; any other value clears it.
    sa = info.TxSaSelect == 2 ? sa | kMsTxSaSecond : sa & ~kMsTxSaSecond;
    Write(Handle, kMsTxSa, sa);
    // Packet numbers are written byte-swapped, so the default of 1 goes out as 0x01000000.
    Write(Handle, kMsTxPn0, Swap32(info.TxSaPn0));
    Write(Handle, kMsTxPn1, Swap32(info.TxSaPn1));
    for (UINT32 w = 0; w < 4; ++w) Write(Handle, kMsTxKey + 4 * w, info.TxKey0[w]);

    UINT32 rx = Read(Handle, kMsRxControl) & ~(kMsRxModeMask | kMsRxPostHeader | kMsRxReplay);
    // The mode lands in bits 3:2. The defaults contribute 0xB8: 0x8 for mode 2, 0x30 fixed and
    // 0x80 for replay protection.
    rx |= kMsRxFixed | ((info.EnableRxMacSecMode & 0x3) << kMsRxModeShift);
    if (info.PostHalVexHdr) rx |= kMsRxPostHeader;
    if (info.RxReplayProtectEnable) rx |= kMsRxReplay;
    Write(Handle, kMsRxControl, rx);

    Write(Handle, kMsRxSciLow, info.RxSciLow);
    // The shift binds tighter than the OR: the port identifier fills the upper half and address
    // bytes 4 and 5 the lower, so RxSciHigh must stay within 16 bits.
    Write(Handle, kMsRxSciHigh, info.RxPortIdentifier << 16 | info.RxSciHigh);
    // The association number is cut to two bits so that it cannot spill into the select bit above
    // it. The defaults give 0x4.
    Write(Handle, kMsRxSa, (info.RxAnValue[0] & 0x3) | (info.RxSaSelect == 1 ? kMsRxSaSelect : 0));
    Write(Handle, kMsRxSaPn, 1);
    Write(Handle, kMsRxSaLowPn, 0x01000000);
    for (UINT32 w = 0; w < 4; ++w) Write(Handle, kMsRxKey + 4 * w, info.RxKey0[w]);
    VekMaskedDebugPrint(kDebugSetup, "HalVex initialization complete.\n");
    return VEK_SUCCESS;
}

// ---- VF counts and PF mail ------------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetVfDeviceCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    // The type check comes first, so a null Count on another MAC type returns 1 and not
    // VEK_INVALID_PARAMETER. In both cases nothing is written to Count.
    if (MacType(Handle) != BREL_MAC_M116) return 1;
    if (Count == nullptr) return VEK_INVALID_PARAMETER;
    return VekReadPciExConfig32(Handle->DeviceLocation, kSriovNumVfsDword, Count);
}

// The capability's total VFs, as far as the flash holds 64 KB for each.
UINT32 _VekBrelGetNumOfSupportedVfs(VEK_ADAPTER_HANDLE Handle) {
    if (MacType(Handle) != BREL_MAC_M116) return 0;
    UINT32 dword = 0;
    // A failed configuration read counts as no VFs, which also closes the mailbox functions.
    if (VekReadPciExConfig32(Handle->DeviceLocation, kSriovTotalVfsDword, &dword) != VEK_SUCCESS) return 0;
    const UINT32 flash_vfs = _VekBrelGetEepromFlashSize(Handle) / 0x10000;
    if (flash_vfs == 0) {
        VekMaskedDebugPrint(kDebugError, " _VekBrelGetNumOfSupportedVfs: Flash did not have any memory for VFs.");
    }
    // The smaller limit wins: 64 VFs in the capability with a 512 KB flash (0x80000 / 0x10000 = 8)
    // gives 8. An empty flash gives 0, after the message above.
    return std::min(dword >> 16, flash_vfs);
}

VEK_STATUS _VekBrelSendPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    // The null test must stay first, since the range test reads Msg->VfNumber. Bad arguments
    // return 1, while a failed mailbox write returns VEK_TIMEOUT_ERROR.
    if (Msg == nullptr || Msg->VfNumber >= MailboxVfLimit(Handle)) return 1;
    zuvo_hw *hw = _VekBrelHw(Handle);
    return zuvo_write_mbx(hw, Msg->MsgData, Msg->MsgSize, Msg->VfNumber) == ZUVO_STATUS_SUCCESS ? VEK_SUCCESS
                                                                                                 : VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekBrelRcvPhysicalFunctionMail(VEK_ADAPTER_HANDLE Handle, VEK_VIRTUAL_MAIL_MSG *Msg) {
    if (Msg == nullptr || Msg->VfNumber >= MailboxVfLimit(Handle)) return 1;
    zuvo_hw *hw = _VekBrelHw(Handle);
    // The VF's cause bit is cleared as it is seen, so that one message is taken once.
    for (UINT32 poll = 0; poll < kMailPolls; ++poll) {
        // The message is read once, straight after the check succeeds. A failed read ends the call
        // and does not resume polling, because the cause bit that announced the message is already
        // cleared.
        if (zuvo_check_for_msg(hw, Msg->VfNumber) == ZUVO_STATUS_SUCCESS) {
            return zuvo_read_mbx(hw, Msg->MsgData, Msg->MsgSize, Msg->VfNumber) == ZUVO_STATUS_SUCCESS
                       ? VEK_SUCCESS
                       : VEK_TIMEOUT_ERROR;
        }
        // One millisecond between polls makes the whole wait at least one second when no message
        // arrives, and the call blocks for that time.
        VekDelayMilliseconds(1);
    }
    return VEK_TIMEOUT_ERROR;
}

// Adapter module 3: the IPsec security-association tables of the 10 Gb controllers after the first generation,
// programmed from the adapter's SA array: the transmit table of keys and salts, and the receive side's IP, SPI and
// key tables linked by IP index.
#include <cstring>

#include "module3.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekoffload.h"
#include "vekos.h"

namespace {

constexpr VEK_REGISTER kTxCommand = 0x8900, kTxSalt = 0x8904, kTxKey = 0x8908;
constexpr VEK_REGISTER kRxCommand = 0x8E00, kRxIp = 0x8E04, kRxSpi = 0x8E14, kRxIpIndex = 0x8E18, kRxKey = 0x8E1C,
                       kRxSalt = 0x8E2C, kRxMode = 0x8E30;
constexpr UINT32 kWrite = 0x80000000, kRead = 0x40000000, kEnable = 0x1;
// Both fields hold a ten-bit index in bits 12:3, and the receive field also covers the table
// select, so a new receive command replaces both at once. Neither covers bit 0, so table commands
// leave the enable bit alone.
constexpr UINT32 kTxIndexField = 0x1FF8, kRxIndexField = 0x1FFE;
// The receive tables by select (bits 2:1 of the command).
constexpr UINT32 kIpTable = 2, kSpiTable = 4, kKeyTable = 6;
constexpr UINT32 kIpEntries = 128, kSaEntries = 1024;
constexpr UINT32 kModeValid = 0x1, kModeProtocol = 0x4, kModeEsp = 0x8, kModeIpv6 = 0x10;
constexpr UINT32 kPolls = 10000, kPollMicroseconds = 10;

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}
// The hardware tables hold IP addresses and SPIs with their bytes reversed against the SA record:
// 0x0A000001 is written as 0x0100000A. Keys and salts go in unswapped.
UINT32 Swap(UINT32 Value) { return __builtin_bswap32(Value); }

bool Supported(VEK_ADAPTER_HANDLE Handle) {
    return Handle->VekMacType >= VEK_PRAX_MAC_M402 && Handle->VekMacType <= 0x30063;
}

// A table command that did not complete stops the set-up: the tables are then in no known state.
thread_local bool g_timed_out = false;

// Starts a command and polls until the hardware clears its bit; FALSE (and the message) when it never does.
bool Command(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Clear, UINT32 Set, UINT32 Bit,
             const CHAR *Failure) {
    // After one time-out, further commands on this thread are dropped at once until
    // _VekPraxSetupIpSecOffload clears the flag. Otherwise each remaining table step could wait
    // out its own full limit.
    if (g_timed_out) return false;
    // The old index is cleared before the new one goes in, as the OR alone would mix the two.
    // Writing key entry 5 with the receive side enabled gives 0x80000000 | 0x28 | 6 | 1 =
    // 0x8000002F.
    SetReg(Handle, Register, (Reg(Handle, Register) & ~Clear) | Set | Bit);
    // Waits for about 100 ms at most, 10000 polls of 10 microseconds. The delay is also taken
    // after the poll that succeeds, before the caller goes on.
    for (UINT32 poll = 0; poll < kPolls; ++poll) {
        if ((Reg(Handle, Register) & Bit) == 0) {
            VekDelayMicroseconds(kPollMicroseconds);
            return true;
        }
        VekDelayMicroseconds(kPollMicroseconds);
    }
    VekMaskedDebugPrint(0x20, "%s", Failure);
    g_timed_out = true;
    return false;
}

bool SameAddress(const UINT32 (&Table)[4], const VEK_IPSEC_SA_INFO &Sa) {
    for (UINT32 i = 0; i < 4; ++i) {
        if (Table[i] != Sa.IpAddress[i]) return false;
    }
    return true;
}

// The IP entry at `Index` as the SA holds addresses (each word swapped back).
void LoadIp(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 (&Address)[4]) {
    // The load brings the entry into the data registers, so they must be read before the next
    // table command replaces their contents.
    _VekPraxIpSecLoadRxSaTableEntry(Handle, Index, kIpTable);
    for (UINT32 i = 0; i < 4; ++i) Address[i] = Swap(Reg(Handle, kRxIp + 4 * i));
}

// The IP index holding the SA's address, or kIpEntries.
UINT32 FindIp(VEK_ADAPTER_HANDLE Handle, const VEK_IPSEC_SA_INFO &Sa) {
    // A time-out ends the search with the same result as no match. The callers cannot tell the two
    // apart, which is why the set-up replaces the final status when the flag is set.
    for (UINT32 i = 0; i < kIpEntries && !g_timed_out; ++i) {
        UINT32 address[4];
        LoadIp(Handle, i, address);
        if (SameAddress(address, Sa)) return i;
    }
    return kIpEntries;
}

// The first IP entry holding no address, or kIpEntries.
UINT32 FreeIp(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 i = 0; i < kIpEntries && !g_timed_out; ++i) {
        UINT32 address[4];
        LoadIp(Handle, i, address);
        // Four zero words are what WriteIp leaves behind when it is given no address, so a cleared
        // entry is found here again.
        if ((address[0] | address[1] | address[2] | address[3]) == 0) return i;
    }
    return kIpEntries;
}

void WriteIp(VEK_ADAPTER_HANDLE Handle, UINT32 Index, const UINT32 *Address) {
    // The data registers are filled before the store command, which writes whatever they hold at
    // that moment.
    for (UINT32 i = 0; i < 4; ++i) SetReg(Handle, kRxIp + 4 * i, Address == nullptr ? 0 : Swap(Address[i]));
    _VekPraxIpSecStoreRxSaTableEntry(Handle, Index, kIpTable);
}

}  // namespace

UINT32 _VekPraxGetIpSecMaxSaCount(VEK_ADAPTER_HANDLE Handle) { return Supported(Handle) ? kSaEntries : 0; }

// The array is taken as packed from the front: counting ends at the first entry whose key and salt
// are both zero, and entries behind such a gap are not counted.
UINT32 _VekPraxGetUsedSaCount(VEK_ADAPTER_HANDLE Handle) {
    const VEK_IPSEC_SA_INFO *sa = Handle->IpSecInfo.SaInfo;
    if (sa == nullptr) return 0;
    const UINT32 max = VekGetIpSecMaxSecurityAssociations(Handle);
    UINT32 used = 0;
    while (used < max) {
        const VEK_IPSEC_SA_INFO &entry = sa[used];
        if ((entry.Key[0] | entry.Key[1] | entry.Key[2] | entry.Key[3] | entry.Salt) == 0) break;
        ++used;
    }
    return used;
}

// Changes bit 0 of each command register and keeps the rest. Both directions are set on each call,
// and any value other than TRUE switches that direction off.
void _VekPraxIpSecSetEnableBit(VEK_ADAPTER_HANDLE Handle, BOOLEAN Transmit, BOOLEAN Receive) {
    SetReg(Handle, kTxCommand, (Reg(Handle, kTxCommand) & ~kEnable) | (Transmit == TRUE ? kEnable : 0));
    SetReg(Handle, kRxCommand, (Reg(Handle, kRxCommand) & ~kEnable) | (Receive == TRUE ? kEnable : 0));
}

void _VekPraxIpSecStoreTxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    (void)Command(Handle, kTxCommand, kTxIndexField, (Index & 0x3FF) << 3, kWrite,
                  "Write Incomplete in VekIpSecStoreTxSaTableEntry function");
}

void _VekPraxIpSecUpdateTxSaTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    VEK_IPSEC_SA_INFO &sa = Handle->IpSecInfo.SaInfo[Index];
    // A transmit entry is deleted by storing a zero key and salt at its index. They are cleared in
    // the adapter's array too, so the set-up has to look at the key before it calls this.
    if (sa.Delete == 1) {
        std::memset(sa.Key, 0, sizeof sa.Key);
        sa.Salt = 0;
    }
    for (UINT32 i = 0; i < 4; ++i) SetReg(Handle, kTxKey + 4 * i, sa.Key[i]);
    SetReg(Handle, kTxSalt, sa.Salt);
    _VekPraxIpSecStoreTxSaTableEntry(Handle, Index);
}

void _VekPraxIpSecLoadRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Table) {
    (void)Command(Handle, kRxCommand, kRxIndexField, Table | (Index & 0x3FF) << 3, kRead,
                  "Read Incomplete in VekIpSecLoadRxSaTableEntry function");
}

void _VekPraxIpSecStoreRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 Index, UINT32 Table) {
    (void)Command(Handle, kRxCommand, kRxIndexField, Table | (Index & 0x3FF) << 3, kWrite,
                  "Write Incomplete in VekIpSecStoreRxSaTableEntry function");
}

// An SPI of zero marks a free slot. The search leaves the registers loaded with the slot it found,
// including that slot's old IP index, so the caller must set kRxIpIndex afterwards.
UINT32 _VekPraxIpSecGetAvailableSpiTableEntry(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 i = 0; i < kSaEntries && !g_timed_out; ++i) {
        _VekPraxIpSecLoadRxSaTableEntry(Handle, i, kSpiTable);
        if (Reg(Handle, kRxSpi) == 0) return i;
    }
    return kSaEntries;
}

void _VekPraxIpSecUpdateHwRxSpiTable(VEK_ADAPTER_HANDLE Handle, const VEK_IPSEC_SA_INFO *Sa, UINT32 Index) {
    // The store also takes the IP index currently in kRxIpIndex, so the caller must have set or
    // loaded the right one first.
    SetReg(Handle, kRxSpi, Swap(Sa->SpiValue));
    _VekPraxIpSecStoreRxSaTableEntry(Handle, Index, kSpiTable);
}

void _VekPraxIpSecUpdateHwRxKeyTable(VEK_ADAPTER_HANDLE Handle, const VEK_IPSEC_SA_INFO *Sa, UINT32 Index,
                                     BOOLEAN Delete) {
    UINT32 mode = 0;
    if (Delete == TRUE) {
        for (UINT32 i = 0; i < 4; ++i) SetReg(Handle, kRxKey + 4 * i, 0);
        SetReg(Handle, kRxSalt, 0);
    } else {
        for (UINT32 i = 0; i < 4; ++i) SetReg(Handle, kRxKey + 4 * i, Sa->Key[i]);
        SetReg(Handle, kRxSalt, Sa->Salt);
        // Bits outside these flags are kept from the register. An IPv6 entry with ProtocolType 2
        // adds 0x1 + 0x4 + 0x8 + 0x10 = 0x1D, an IPv4 entry with ProtocolType 1 adds 0x5. Deleting
        // writes a mode of 0, which leaves the valid bit clear.
        mode = Reg(Handle, kRxMode) & ~(kModeIpv6 | kModeProtocol | kModeEsp);
        if (Sa->IpType == TRUE) mode |= kModeIpv6;
        if (Sa->ProtocolType != 0) mode |= kModeProtocol;
        if (Sa->ProtocolType == 2) mode |= kModeEsp;
        mode |= kModeValid;
    }
    SetReg(Handle, kRxMode, mode);
    _VekPraxIpSecStoreRxSaTableEntry(Handle, Index, kKeyTable);
}

// Links the three receive tables: the address gets an IP index, an SPI slot records that index,
// and the key goes into the key table under the same number as the slot.
VEK_STATUS _VekPraxIpSecAddRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 *UsedIps, VEK_IPSEC_SA_INFO *Sa) {
    if (UsedIps == nullptr || Sa == nullptr) return VEK_INVALID_PARAMETER;
    bool is_new = false;
    UINT32 ip = FindIp(Handle, *Sa);
    if (ip == kIpEntries) {
        // A new address takes the first free entry, never one in use: a full table is refused with nothing
        // written.
        ip = FreeIp(Handle);
        if (ip == kIpEntries) {
            VekMaskedDebugPrint(0x38, "Ipaddress table is full. No more IP addresses will be added.\n");
            return VEK_NOT_ENOUGH_SPACE;
        }
        SetReg(Handle, kRxIpIndex, ip);
        WriteIp(Handle, ip, Sa->IpAddress);
        ++*UsedIps;
        is_new = true;
    }
    UINT32 slot = kSaEntries;
    for (UINT32 i = 0; i < kSaEntries && !g_timed_out; ++i) {
        _VekPraxIpSecLoadRxSaTableEntry(Handle, i, kSpiTable);
        if (Reg(Handle, kRxIpIndex) != ip) continue;
        // The same address and SPI again reuse their slot, so adding an association twice rewrites
        // its key and does not take up a second slot.
        if (Swap(Reg(Handle, kRxSpi)) == Sa->SpiValue) {
            slot = i;
            break;
        }
        // The address has only just been entered, so a slot that already carries its IP index is
        // treated as left over and is reused. If the slots all hold IP index 0, a new address at
        // index 0 takes slot 0 here, while one at index 1 goes on to the search for a free slot.
        if (is_new) {
            _VekPraxIpSecUpdateHwRxSpiTable(Handle, Sa, i);
            slot = i;
            break;
        }
    }
    if (slot == kSaEntries) {
        slot = _VekPraxIpSecGetAvailableSpiTableEntry(Handle);
        if (slot >= kSaEntries) return VEK_NOT_ENOUGH_SPACE;
        // The search above has overwritten this register by loading slots, so the IP index is set
        // once more before the store.
        SetReg(Handle, kRxIpIndex, ip);
        SetReg(Handle, kRxSpi, Swap(Sa->SpiValue));
        _VekPraxIpSecUpdateHwRxSpiTable(Handle, Sa, slot);
    }
    _VekPraxIpSecUpdateHwRxKeyTable(Handle, Sa, slot, FALSE);
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxIpSecDeleteRxSaTableEntry(VEK_ADAPTER_HANDLE Handle, UINT32 *UsedIps, VEK_IPSEC_SA_INFO *Sa) {
    if (UsedIps == nullptr || Sa == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 ip = FindIp(Handle, *Sa);
    // An address that is not in the table counts as already deleted.
    if (ip == kIpEntries) return VEK_SUCCESS;
    UINT32 pointing = 0;
    // Counting stops at two because the question is whether exactly one slot uses the address.
    // With one, the IP entry can be cleared; with more, other associations still need it.
    for (UINT32 i = 0; i < kSaEntries && pointing < 2 && !g_timed_out; ++i) {
        _VekPraxIpSecLoadRxSaTableEntry(Handle, i, kSpiTable);
        if (Reg(Handle, kRxIpIndex) == ip && Reg(Handle, kRxSpi) != 0) ++pointing;
    }
    if (pointing == 1) {
        WriteIp(Handle, ip, nullptr);
        // The set-up starts this count at zero even when the table holds addresses from earlier,
        // so it must not be taken below zero.
        if (*UsedIps > 0) --*UsedIps;
    }
    // Copied because the record is zeroed at the first match while the loop goes on comparing. The
    // zeroed record also makes the SPI update write 0, which marks the slot as free.
    const UINT32 spi = Sa->SpiValue;
    for (UINT32 i = 0; i < kSaEntries && !g_timed_out; ++i) {
        _VekPraxIpSecLoadRxSaTableEntry(Handle, i, kSpiTable);
        if (Reg(Handle, kRxIpIndex) != ip || Swap(Reg(Handle, kRxSpi)) != spi) continue;
        std::memset(static_cast<void *>(Sa), 0, sizeof *Sa);
        _VekPraxIpSecUpdateHwRxSpiTable(Handle, Sa, i);
        _VekPraxIpSecUpdateHwRxKeyTable(Handle, Sa, i, TRUE);
    }
    return VEK_SUCCESS;
}

// Clears the IP entries, then the SPI, receive key and transmit entries index by index. The
// adapter's SA array is left as it is, so the set-up can program it straight afterwards.
void _VekPraxIpSecDeleteAllSaInHw(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 i = 0; i < kIpEntries && !g_timed_out; ++i) WriteIp(Handle, i, nullptr);
    const UINT32 max = VekGetIpSecMaxSecurityAssociations(Handle);
    for (UINT32 i = 0; i < max && !g_timed_out; ++i) {
        SetReg(Handle, kRxSpi, 0);
        _VekPraxIpSecStoreRxSaTableEntry(Handle, i, kSpiTable);
        SetReg(Handle, kRxMode, Reg(Handle, kRxMode) & ~kModeValid);
        for (UINT32 w = 0; w < 4; ++w) SetReg(Handle, kRxKey + 4 * w, 0);
        SetReg(Handle, kRxSalt, 0);
        _VekPraxIpSecStoreRxSaTableEntry(Handle, i, kKeyTable);
        for (UINT32 w = 0; w < 4; ++w) SetReg(Handle, kTxKey + 4 * w, 0);
        SetReg(Handle, kTxSalt, 0);
        _VekPraxIpSecStoreTxSaTableEntry(Handle, i);
    }
}

VEK_STATUS _VekPraxSetupIpSecOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN UseDefault, BOOLEAN Enable) {
    // Switching off is a success on types without the feature, since there is nothing to undo;
    // switching on is refused.
    if (!Supported(Handle)) return Enable == TRUE ? VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE : VEK_SUCCESS;
    if (UseDefault == TRUE) (void)_VekSetupIpSecDefaults(Handle);
    if (Enable == FALSE) {
        _VekPraxIpSecSetEnableBit(Handle, FALSE, FALSE);
        return VEK_SUCCESS;
    }
    if (Enable != TRUE) return VEK_SUCCESS;
    SetReg(Handle, 0x8800, 4);
    SetReg(Handle, 0x8808, 0x15);
    SetReg(Handle, 0x8D00, 0);
    VEK_IPSEC_INFO &info = Handle->IpSecInfo;
    // Descriptor-only operation ends here: the three registers above are written, but the enable
    // bits and the tables stay untouched.
    if (info.DescriptorOnly == TRUE) return VEK_SUCCESS;

    VekMaskedDebugPrint(0x18, "Initializing IpSec configuration settings:\n");
    UINT32 index = 0;
    // Remembers whether the debug mask was really pushed, so that the pop at the end runs only
    // then and with the matching index.
    const bool pushed = (VekGetCurrentDebugPrintMask() & 0x18) == 0x18 &&
                        VekDebugPrintCheckAndPushMask(0x18, 0x4, &index, TRUE) == VEK_SUCCESS;
    g_timed_out = false;
    _VekPraxIpSecSetEnableBit(Handle, info.EnableTxIpSec, info.EnableRxIpSec);
    if (info.DeleteAll == TRUE) _VekPraxIpSecDeleteAllSaInHw(Handle);
    // The first failure is the answer; a command that never completes stops the set-up.
    VEK_STATUS status = VEK_SUCCESS;
    UINT32 used_ips = 0;
    const UINT32 max = VekGetIpSecMaxSecurityAssociations(Handle);
    for (UINT32 i = 0; info.SaInfo != nullptr && i < max && !g_timed_out; ++i) {
        VEK_IPSEC_SA_INFO &sa = info.SaInfo[i];
        // The first entry with a zero key ends the list, even if it has a salt, unlike the count
        // in _VekPraxGetUsedSaCount. The test comes before the transmit update, which zeroes the
        // key of an entry marked for deletion.
        if ((sa.Key[0] | sa.Key[1] | sa.Key[2] | sa.Key[3]) == 0) break;
        _VekPraxIpSecUpdateTxSaTable(Handle, i);
        VEK_STATUS result;
        if (sa.Delete == 1) {
            result = _VekPraxIpSecDeleteRxSaTableEntry(Handle, &used_ips, &sa);
        } else {
            result = _VekPraxIpSecAddRxSaTableEntry(Handle, &used_ips, &sa);
            if (result == VEK_INVALID_PARAMETER) VekMaskedDebugPrint(0x38, "Invalid parameter at index = %d\n", i);
        }
        // A refused entry does not end the loop: when the IP table is full, a later association
        // with an address already in it can still be added.
        if (status == VEK_SUCCESS) status = result;
    }
    if (g_timed_out) status = VEK_TIMEOUT_ERROR;
    // Cleared again on the way out, so that table calls made on this thread after the set-up are
    // not dropped.
    g_timed_out = false;
    if (pushed) (void)VekDebugPrintCheckAndPopMask(0x18, index);
    VekMaskedDebugPrint(0x18, "IpSec initialization complete.\n");
    return status;
}

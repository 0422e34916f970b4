// Adapter module 3: receive-side scaling (redirection table and hash key), the filter counts, the 5-tuple filters
// and the CTS/SIA header-insertion registers of the 10 Gb controllers after the first generation.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "module3.h"
#include "prax_api.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekndi.h"
#include "vekoffload.h"

namespace {

// kRetaHigh is a biased base: RetaRegister adds 4 times the whole register number to it, so
// register 32 lands at 0xEE00 + 0x80 = 0xEE80. Subtracting 32 from the index as well would move
// the writes below the table.
constexpr VEK_REGISTER kReta = 0x5C00, kRetaHigh = 0xEE00, kRssKey = 0x5C80, kMrqc = 0x5818, kRxcsum = 0x5000;
constexpr UINT32 kRxcsumRss = 0x2000, kMrqcRss = 0x1, kMrqcArrangement = 0xF, kMrqcHashes = 0x338000;
// Ten registers of four key bytes each, so VekRssRandomKey must hold at least 40 bytes.
constexpr UINT32 kKeyRegisters = 10;
constexpr UINT32 kRetaEntries = 128;
constexpr UINT32 kRetaRegistersLow = 32;  // at 0x5C00; the fourth generation has 96 more at 0xEE80

// Filter counts after the first generation, by filter type (the first generation has none).
constexpr UINT32 kFilterCounts[] = {8, 128, 8191};  // EtherType, 5-tuple, flow director
// kFilterCounts is indexed by the enumerator's number, so renumbering these types would hand out
// another type's count.
static_assert(VEK_HW_FILTER_TYPE_ETHER == 0 && VEK_HW_FILTER_TYPE_TUPLE == 1);

// 5-tuple filter n's registers.
constexpr VEK_REGISTER kTupleSource = 0xE000, kTupleDest = 0xE200, kTuplePorts = 0xE400, kTupleControl = 0xE600,
                       kTupleQueue = 0xE800;
// Bits 21 to 27, the seven bits that RxQueue & 0x7F fills once shifted left by 21; queue 5 gives
// 0x00A00000.
constexpr UINT32 kTupleQueueField = 0x0FE00000;
constexpr UINT32 kTupleControlPool = 0x40000000, kTupleControlQueueEnable = 0x80000000;

constexpr VEK_REGISTER kSiaLow = 0x5B00, kSiaHigh = 0x5B04, kCtsL2Low = 0x5B80, kCtsL2High = 0x5B84,
                       kCtsL3Low = 0x5B88, kCtsL3High = 0x5B8C;
constexpr UINT32 kCtsL2 = 0x10000000, kCtsL3 = 0x20000000, kSia = 0x40000000;

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    // The status of the read is dropped, so the value starts at 0: a read that stores nothing
    // yields 0 and cannot be told from a register that holds 0.
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
VEK_STATUS SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    return VekWriteMacRegister32(Handle, Offset, Value);
}

bool IsG1(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_PRAX_MAC_M401; }
// The fourth generation and its SoC variants.
bool IsG4(VEK_ADAPTER_HANDLE Handle) {
    // Relies on the order of the enumerators: a type inserted between M404 and VF counts as fourth
    // generation and gets the 128-register redirection table.
    return Handle->VekMacType >= VEK_PRAX_MAC_M404 && Handle->VekMacType < VEK_PRAX_MAC_VF;
}

// Redirection register i: the first 32 at 0x5C00, the fourth generation's others from 0xEE80.
VEK_REGISTER RetaRegister(UINT32 Index) { return Index < kRetaRegistersLow ? kReta + 4 * Index : kRetaHigh + 4 * Index; }

// Swaps unconditionally, whatever the byte order of the host: 0x0A000001 becomes 0x0100000A.
UINT32 Swap32(UINT32 Value) { return __builtin_bswap32(Value); }
UINT16 Swap16(UINT16 Value) { return __builtin_bswap16(Value); }

}  // namespace

// ---- Filter counts ------------------------------------------------------------------------------------------------

UINT32 _VekPraxGetFilterCount(VEK_ADAPTER_HANDLE Handle, VEK_HW_FILTER_TYPE Type) {
    if (IsG1(Handle)) return 0;
    const UINT32 type = static_cast<UINT32>(Type);
    // The cast to unsigned makes this one comparison enough: a type past the table, or a negative
    // one, gets 0 instead of reading outside the array.
    return type < std::size(kFilterCounts) ? kFilterCounts[type] : 0;
}

// ---- Receive-side scaling -----------------------------------------------------------------------------------------

VEK_STATUS _VekPraxGetRssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *QueueCount, UINT32 *RdTableEntries) {
    if (QueueCount == nullptr || RdTableEntries == nullptr) return VEK_INVALID_PARAMETER;
    *QueueCount = 0;
    // Success here comes with zero queues and with RdTableEntries left untouched, so a caller has
    // to initialise that variable itself.
    if (IsG1(Handle)) return VEK_SUCCESS;
    *RdTableEntries = kRetaEntries;
    if (Handle->RssInfo.VmdqEnabled != TRUE) {
        *QueueCount = 16;
        return VEK_SUCCESS;
    }
    // With pools on, the queues in question are those of one pool. A setting of 0 falls back to
    // 16; a number other than 0, 2 or 4 returns 1, with the queue count still 0 but the entry
    // count already stored.
    switch (Handle->RssInfo.NoOfRssQueuesPerPool) {
    case 0: *QueueCount = 16; return VEK_SUCCESS;
    case 2:
    case 4: *QueueCount = Handle->RssInfo.NoOfRssQueuesPerPool; return VEK_SUCCESS;
    default: return 1;
    }
}

// Spreads the table's entries over the queues in turn. The status of the specs call is ignored
// because a queue count of 0 already stands for each case in which there is nothing to spread.
VEK_STATUS _VekPraxSetupRssRedirectionTable(VEK_ADAPTER_HANDLE Handle) {
    UINT32 queues = 0, entries = 0;
    (void)_VekPraxGetRssHwSpecs(Handle, &queues, &entries);
    // Also keeps the modulo below from dividing by zero.
    if (queues == 0) return VEK_SUCCESS;
    // Each register holds four entries, so the fourth generation gets 512 entries and the others
    // 128.
    const UINT32 registers = IsG4(Handle) ? kRetaEntries : kRetaRegistersLow;
    for (UINT32 i = 0; i < registers; ++i) {
        UINT32 value = 0;
        // Entry 4 * i + j goes into byte j, lowest byte first. With 16 queues register 1 becomes
        // 0x07060504; with 4 queues it becomes 0x03020100.
        for (UINT32 j = 0; j < 4; ++j) value |= ((4 * i + j) % queues & 0xF) << (8 * j);
        (void)SetReg(Handle, RetaRegister(i), value);
    }
    return VEK_SUCCESS;
}

UINT32 _VekPraxGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    // The fourth generation reads the entry's own register; the earlier ones wrap over their 128 entries.
    const VEK_REGISTER reg = IsG4(Handle) ? RetaRegister((Index / 4) % kRetaEntries) : kReta + (Index & 0x7C);
    // An entry is one byte, so Index & 3 picks the byte in the register. Index 6 reads register 1
    // and shifts by 16. On the earlier generations index 130 wraps to entry 2, since 130 & 0x7C is
    // 0.
    return (Reg(Handle, reg) >> (8 * (Index & 3))) & 0xF;
}

// Anything but TRUE switches RSS off, and that zeroes the whole of 0x5818, pool arrangement
// included. When switching on, the table, the hash selection and the key are written before the
// bit in 0x5000 is set.
VEK_STATUS _VekPraxSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enable != TRUE) {
        (void)SetReg(Handle, kMrqc, 0);
        (void)SetReg(Handle, kRxcsum, Reg(Handle, kRxcsum) & ~kRxcsumRss);
        return VEK_SUCCESS;
    }
    (void)_VekPraxSetupRssRedirectionTable(Handle);
    VekDelayMilliseconds(100);
    // RSS within the pools where the pools' arrangement is on (10, 11); otherwise RSS alone, written over whatever
    // arrangement an earlier set-up left (a traffic-class bit ORed in would make another arrangement of it).
    UINT32 mrqc = Reg(Handle, kMrqc);
    if ((mrqc & 0xFFFF) != 10 && (mrqc & 0xFFFF) != 11) mrqc = (mrqc & ~kMrqcArrangement) | kMrqcRss;
    (void)SetReg(Handle, kMrqc, mrqc | kMrqcHashes);
    for (UINT32 i = 0; i < kKeyRegisters; ++i) {
        UINT32 value = 0;
        // Key bytes go in lowest first: register 2, at 0x5C88, takes bytes 8 to 11 with byte 8 at
        // the bottom. Widening to UINT32 before the shift keeps a byte of 0x80 or more out of a
        // signed int's sign bit at j = 3.
        for (UINT32 j = 0; j < 4; ++j) value |= UINT32{VekRssRandomKey[4 * i + j]} << (8 * j);
        (void)SetReg(Handle, kRssKey + 4 * i, value);
    }
    (void)SetReg(Handle, kRxcsum, Reg(Handle, kRxcsum) | kRxcsumRss);
    return VEK_SUCCESS;
}

// ---- 5-tuple filters ----------------------------------------------------------------------------------------------

void _VekPraxDisable5TupleFilter(VEK_ADAPTER_HANDLE Handle, UINT32 Filter) {
    // The filters' registers lie four bytes apart in each bank. The queue register is read and
    // written back so that bits outside the queue field survive; the other four are simply zeroed.
    // Filter is not checked here, so callers keep it below the 5-tuple count.
    const VEK_REGISTER at = 4 * Filter;
    (void)SetReg(Handle, kTupleQueue + at, Reg(Handle, kTupleQueue + at) & ~kTupleQueueField);
    (void)SetReg(Handle, kTupleControl + at, 0);
    (void)SetReg(Handle, kTupleSource + at, 0);
    (void)SetReg(Handle, kTupleDest + at, 0);
    (void)SetReg(Handle, kTuplePorts + at, 0);
}

// Programs the hardware from Handle->FiveTupleInfo, or clears every filter when Enable is FALSE.
// On the first generation the count is 0, so the loops do nothing.
VEK_STATUS _VekPraxSetupTupleFilters(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VekMaskedDebugPrint(0x10000, "In function _VekPraxSetupTupleFilters\n");
    const UINT32 count = _VekPraxGetFilterCount(Handle, VEK_HW_FILTER_TYPE_TUPLE);
    if (Enable == FALSE) {
        for (UINT32 n = 0; n < count; ++n) _VekPraxDisable5TupleFilter(Handle, n);
        return VEK_SUCCESS;
    }
    const VEK_5TUPLE_INFO &info = Handle->FiveTupleInfo;
    // An Enable value that is neither TRUE nor FALSE is refused. FilterInfo must point to at least
    // count entries, 128 where there are filters, because the loop below indexes it without a
    // length.
    if (Enable != TRUE || info.FilterInfo == nullptr) return VEK_INITIALIZATION_FAILED;
    // Clearing comes before programming, so entries skipped below end up off. Without DeleteAll a
    // skipped entry leaves its hardware filter as it was.
    if (info.DeleteAll == TRUE) {
        for (UINT32 n = 0; n < count; ++n) _VekPraxDisable5TupleFilter(Handle, n);
    }
    for (UINT32 n = 0; n < count; ++n) {
        const VEK_5TUPLE_FILTER_INFO &f = info.FilterInfo[n];
        // Tested before the address, so a disabled entry is cleared even if its source address is
        // 0.
        if (f.Disable == 1) {
            _VekPraxDisable5TupleFilter(Handle, n);
            continue;
        }
        // A source address of 0 marks an unused entry, so a filter for that address cannot be
        // expressed here.
        if (f.SourceIpaddress == 0) continue;
        const VEK_REGISTER at = 4 * n;
        (void)SetReg(Handle, kTupleSource + at, Swap32(f.SourceIpaddress));
        (void)SetReg(Handle, kTupleDest + at, Swap32(f.DestIpaddress));
        (void)SetReg(Handle, kTuplePorts + at, UINT32{Swap16(f.DestPort)} << 16 | Swap16(f.SourcePort));
        // Protocol sits in bits 0-1, priority in bits 2-4 and the mask in bits 25-29. Protocol 1,
        // priority 1 and mask 0 give 0x40000005, or 0xC0000005 with the queue enabled. Masking
        // each field first keeps an oversized value out of its neighbours.
        UINT32 control = (f.ProtocolType & 3u) | (f.Priority & 7u) << 2 | (f.Mask & 0x1Fu) << 25 | kTupleControlPool;
        if (f.QueueEnable == TRUE) control |= kTupleControlQueueEnable;
        (void)SetReg(Handle, kTupleControl + at, control);
        (void)SetReg(Handle, kTupleQueue + at,
                     (Reg(Handle, kTupleQueue + at) & ~kTupleQueueField) | (f.RxQueue & 0x7Fu) << 21);
    }
    return VEK_SUCCESS;
}

// Hands VekSetTupleParams a table in which filter 0 alone has values, and that one is marked
// disabled. Taken through _VekPraxSetupTupleFilters, such a table clears all filters, clears
// filter 0 again and skips the rest.
VEK_STATUS _VekPraxSetupTupleDefaults(VEK_ADAPTER_HANDLE Handle) {
    constexpr UINT32 kFilters = 128;
    // The table belongs to this function and is freed on return, so info.FilterInfo points to live
    // memory only until then.
    std::unique_ptr<VEK_5TUPLE_FILTER_INFO[]> filters(new (std::nothrow) VEK_5TUPLE_FILTER_INFO[kFilters]);
    // Without memory the defaults are left unset and the caller still sees success.
    if (filters == nullptr) return VEK_SUCCESS;
    // The array comes from new without initialisation; zeroing it is what makes entries 1 to 127
    // count as unused through their source address of 0.
    std::memset(filters.get(), 0, sizeof(VEK_5TUPLE_FILTER_INFO) * kFilters);
    VEK_5TUPLE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.DeleteAll = TRUE;
    VEK_5TUPLE_FILTER_INFO &first = filters[0];
    first.SourceIpaddress = 20;
    first.DestIpaddress = 21;
    first.SourcePort = 20;
    first.DestPort = 21;
    first.RxQueue = 1;
    first.Priority = 1;
    first.QueueEnable = TRUE;
    first.Disable = TRUE;
    info.FilterInfo = filters.get();
    (void)VekSetTupleParams(Handle, &info, TRUE);
    return VEK_SUCCESS;
}

// ---- CTS and SIA header insertion ---------------------------------------------------------------------------------

VEK_STATUS _VekPraxEnableCtsSiaHeader(VEK_ADAPTER_HANDLE Handle, UINT32 Offloads, BOOLEAN Enable) {
    (void)SetReg(Handle, kCtsL2High, 0x7FFFFFFF);
    (void)SetReg(Handle, kCtsL3High, 0x7FFFFFFF);
    (void)SetReg(Handle, kSiaHigh, 0x7FFFFFFF);
    // The three writes above leave bit 31 clear in each high register, and each enabling branch
    // below sets it in one of them. An earlier insertion is thus off before another starts, and a
    // call with Enable not TRUE ends here.
    if (Enable != TRUE) return VEK_SUCCESS;
    // Successive set-ups take different header lengths from the platform's generator.
    const auto r = [] { return static_cast<UINT32>(std::rand()); };
    // Offloads is tested as a mask, but one branch at most runs: L2 wins over L3, and L3 over SIA.
    // The L2 length is 2 to 31 from bit 18, the L3 length 1 to 15 from bit 19.
    if (Offloads & kCtsL2) {
        (void)SetReg(Handle, kCtsL2Low, (r() % 30 + 2) << 18);
        (void)SetReg(Handle, kCtsL2High, 0x80008909);
    } else if (Offloads & kCtsL3) {
        (void)SetReg(Handle, kCtsL3Low, 1);
        (void)SetReg(Handle, kCtsL3High, ((r() % 15 + 1) << 19) | 0x80000000 | 0x3263);
    } else if (Offloads & kSia) {
        // The length is 2 to 29. Length 4 with gre 1 and nibble 0 gives 0x00110000.
        // _VekPraxGetCtsSiaHeaderInfo reports these same shifts, so the two must change together.
        const UINT32 length = r() % 28 + 2, gre = r() % 2, nibble = r() % 2;
        (void)SetReg(Handle, kSiaLow, length << 18 | gre << 16 | nibble << 17);
        (void)SetReg(Handle, kSiaHigh, 0x80000000);
    }
    return VEK_SUCCESS;
}

// ---- Receive addresses, EtherType and FCoE filters, double VLAN, VXLAN ---------------------------------------------

namespace {

constexpr VEK_REGISTER kEtherTypeFilter = 0x5128, kEtherTypeQueue = 0xEC00, kCmTagControl = 0x4A90,
                       kCmTagType = 0x8B00;
constexpr UINT16 kBcnType = 0x8886;
// kBcnFilter already contains kFilterEnable and the BCN type in its low half; kBcnTypeBits is the
// same type moved to the upper half.
constexpr UINT32 kFilterEnable = 0x80000000, kBcnFilter = 0x90008886, kBcnTypeBits = 0x88860000;
constexpr UINT32 kQueueEnable = 0x80000000, kQueueField = 0x007F0000;
// kFcoeFilter and kFcoeQueue are the registers of EtherType filter 2 (0x5128 + 8 and 0xEC00 + 8),
// so FCoE and a user of filter 2 overwrite each other's settings.
constexpr VEK_REGISTER kFcoeRedirection = 0xED10, kFcoeControl = 0xED00, kFcoeFilter = 0x5130, kFcoeQueue = 0xEC08;
constexpr VEK_REGISTER kDmaTxControl = 0x4A80, kExtendedControl = 0x18, kVxlanPort = 0x507C;
constexpr UINT32 kDmaTxDoubleVlan = 0x8, kExtendedDoubleVlan = 0x4000000;

}  // namespace

// Without a shared-code structure the count is 0, so a loop over the entries does nothing.
UINT32 _VekPraxGetNumberOfRarEntries(VEK_ADAPTER_HANDLE Handle) {
    struct prax_hw *hw = _VekPraxShared(Handle);
    return hw == nullptr ? 0 : prax_get_num_rx_addrs(hw);
}

BOOLEAN _VekPraxIsRscCapable(VEK_ADAPTER_HANDLE Handle) {
    return (Handle->OffloadInfo.SupportedOffload & 0x20000) != 0 ? TRUE : FALSE;
}

VEK_STATUS _VekPraxEnableEth2FilterRx(VEK_ADAPTER_HANDLE Handle, UINT8 RxQueue, UINT8 FilterNumber, UINT16 EtherType,
                                      BOOLEAN Enable) {
    const UINT32 filters = _VekPraxGetFilterCount(Handle, VEK_HW_FILTER_TYPE_ETHER);
    const UINT32 queues = VekGetRxQueueCount(Handle);
    // Comes before the range check, so an adapter without these filters or without receive queues
    // answers "not implemented" whatever numbers were passed.
    if (IsG1(Handle) || filters == 0 || queues == 0) return VEK_NOT_IMPLEMENTED;
    // A filter or queue past the count is refused: taken modulo the count it would name, and change, another one.
    if (FilterNumber >= filters || RxQueue >= queues) return VEK_INVALID_PARAMETER;
    const UINT32 n = FilterNumber, queue = RxQueue;
    // Only FALSE disables here; any other value goes on to set the filter up, unlike RSS, where
    // only TRUE enables.
    if (Enable == FALSE) {
        (void)SetReg(Handle, kCmTagType, 0);
        (void)SetReg(Handle, kCmTagControl, 0);
        (void)SetReg(Handle, kEtherTypeFilter + 4 * n, 0);
        // The filter's queue goes with it: left on, it would steer the frames of the next user of the filter.
        const VEK_REGISTER at = kEtherTypeQueue + 4 * n;
        (void)SetReg(Handle, at, Reg(Handle, at) & ~(kQueueEnable | kQueueField));
        return VEK_SUCCESS;
    }
    // BCN also needs the two tag registers. The control update keeps bits 8 to 30, clears bit 31
    // and sets the low byte to 0xFF, so 0x80000012 becomes 0x000000FF.
    if (EtherType == kBcnType) {
        (void)SetReg(Handle, kCmTagType, Reg(Handle, kCmTagType) | kBcnTypeBits);
        (void)SetReg(Handle, kCmTagControl, (Reg(Handle, kCmTagControl) & 0x7FFFFF00) | 0xFF);
        VekMaskedDebugPrint(0x100000, "Queue %d and filter %d for BCN\n", queue, n);
        (void)SetReg(Handle, kEtherTypeFilter + 4 * n, kBcnFilter);
    } else {
        // The filter matches the type asked for (not the BCN type).
        (void)SetReg(Handle, kEtherTypeFilter + 4 * n, kFilterEnable | EtherType);
    }
    // The old queue number is cleared before the new one is ORed in, or the two would merge: 5
    // over 2 would give 7. Filter 1 with queue 5 puts 0x80050000 into 0xEC04, besides the bits
    // that are kept.
    const VEK_REGISTER at = kEtherTypeQueue + 4 * n;
    (void)SetReg(Handle, at, (Reg(Handle, at) & ~kQueueField) | kQueueEnable | queue << 16);
    return VEK_SUCCESS;
}

namespace {
// Eight redirection registers on every generation. A table of 64 from 0xED10 would run into the flow director's
// control and cloud-mode words at 0xEE00-0xEE0C, so enabling FCoE switched the flow director off; each entry holds
// its index AND 7, so the first eight carry the whole exchange-id mapping.
constexpr UINT32 kFcoeRedirections = 8;
// Eight registers end at 0xED30; the gap up to 0xEE00 has room for 60.
static_assert(kFcoeRedirection + 4 * kFcoeRedirections <= 0xEE00, "FCoE redirection runs into the flow director");
UINT32 FcoeRedirections(VEK_ADAPTER_HANDLE) { return kFcoeRedirections; }
}  // namespace

VEK_STATUS _VekPraxEnableRxFcoeFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return 1;
    VekMaskedDebugPrint(0x100000, "Entering VekPraxEnableRxFcoeFiltering\n");
    const UINT32 count = FcoeRedirections(Handle);
    // A failed redirection write stops the loop and becomes the return value, but the filter,
    // queue and control registers are written all the same. The queue update clears bits 26 and
    // 31, the latter being the queue enable bit of the EtherType filters.
    if (Enable == TRUE) {
        VEK_STATUS status = VEK_SUCCESS;
        for (UINT32 i = 0; i < count && status == VEK_SUCCESS; ++i) {
            status = SetReg(Handle, kFcoeRedirection + 4 * i, i & 7);
        }
        (void)SetReg(Handle, kFcoeFilter, 0x88008906);
        (void)SetReg(Handle, kFcoeQueue, Reg(Handle, kFcoeQueue) & 0x7BFFFFFF);
        (void)SetReg(Handle, kFcoeControl, 1);
        return status;
    }
    // The mask 0x77FF76F9 is the complement of 0x88008906, so exactly the bits that enabling
    // writes to the filter are removed. The control register loses bit 0 and keeps its other bits.
    for (UINT32 i = 0; i < count; ++i) (void)SetReg(Handle, kFcoeRedirection + 4 * i, 0);
    (void)SetReg(Handle, kFcoeFilter, Reg(Handle, kFcoeFilter) & 0x77FF76F9);
    (void)SetReg(Handle, kFcoeControl, Reg(Handle, kFcoeControl) & ~1u);
    return 1;
}

VEK_STATUS _VekPraxSetLegacyRxFcoeFiltering(VEK_ADAPTER_HANDLE Handle, BOOLEAN SetLegacy) {
    // Both values replace the whole control register and both set bit 0, the bit that enabling
    // FCoE sets; the legacy choice differs in bit 1 alone.
    if (SetLegacy == TRUE) {
        VekMaskedDebugPrint(0x100000, "Testing FCoE in LEGACY mode.");
        (void)SetReg(Handle, kFcoeControl, 3);
    } else {
        (void)SetReg(Handle, kFcoeControl, 1);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxEnableDoubleVlanTag(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    // Both registers are read up front, so the decision and the values written back rest on the
    // same reading.
    const UINT32 dma = Reg(Handle, kDmaTxControl), extended = Reg(Handle, kExtendedControl);
    const bool dma_on = (dma & kDmaTxDoubleVlan) != 0, extended_on = (extended & kExtendedDoubleVlan) != 0;
    if (Enable == TRUE) {
        // Both bits must be on to return early. If just one is, both registers are written, which
        // brings a half-configured adapter back into step; the disabling branch does the same in
        // reverse.
        if (dma_on && extended_on) return VEK_SUCCESS;
        (void)SetReg(Handle, kDmaTxControl, dma | kDmaTxDoubleVlan);
        (void)SetReg(Handle, kExtendedControl, extended | kExtendedDoubleVlan);
    } else {
        if (!dma_on && !extended_on) return VEK_SUCCESS;
        (void)SetReg(Handle, kDmaTxControl, dma & ~kDmaTxDoubleVlan);
        (void)SetReg(Handle, kExtendedControl, extended & ~kExtendedDoubleVlan);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekM404ConfigureVxlanUdpPort(VEK_ADAPTER_HANDLE Handle, UINT16 Port) {
    // The port is widened to 32 bits, so the upper half of the register is written as 0.
    return SetReg(Handle, kVxlanPort, Port);
}

VEK_STATUS _VekPraxGetCtsSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, VEK_OFFLOAD_CAPABILITIES Offload, UINT32 *Low,
                                       UINT32 *High, UINT32 *SkipOffset, UINT32 *GreOffset, UINT32 *NibbleOffset) {
    // Lets a caller pass null for any output it does not need.
    const auto put = [](UINT32 *Out, UINT32 Value) {
        if (Out != nullptr) *Out = Value;
    };
    const UINT32 offload = static_cast<UINT32>(Offload);
    // Compared for equality, not as a mask, so a combination of flags falls through to the last
    // branch. The offsets are shift counts into the low register, matching those in
    // _VekPraxEnableCtsSiaHeader; GreOffset and NibbleOffset are stored for SIA alone.
    if (offload == kCtsL2) {
        put(Low, Reg(Handle, kCtsL2Low));
        put(High, Reg(Handle, kCtsL2High));
        put(SkipOffset, 18);
    } else if (offload == kCtsL3) {
        put(Low, Reg(Handle, kCtsL3Low));
        put(High, Reg(Handle, kCtsL3High));
        put(SkipOffset, 19);
    } else if (offload == kSia) {
        put(Low, Reg(Handle, kSiaLow));
        put(High, Reg(Handle, kSiaHigh));
        put(SkipOffset, 18);
        put(GreOffset, 16);
        put(NibbleOffset, 17);
    } else {
        // The offsets are not stored here, so the caller's variables keep what they held.
        put(Low, 0);
        put(High, 0);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekPraxUpdateSiaHeaderInfo(VEK_ADAPTER_HANDLE Handle, UINT32 Low, UINT32 High) {
    // Each register is written only when its value differs, so repeating a call with the same
    // header costs two reads and no write.
    if (Reg(Handle, kSiaLow) != Low) (void)SetReg(Handle, kSiaLow, Low);
    if (Reg(Handle, kSiaHigh) != High) (void)SetReg(Handle, kSiaHigh, High);
    return VEK_SUCCESS;
}

BOOLEAN _VekPraxCheckMacAdrForQueue(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac, UINT32 Queue) {
    if (Mac == nullptr) return FALSE;
    UINT32 pools = 0, per_pool = 0;
    BOOLEAN contiguous = FALSE;
    (void)VekGetNoOfVmdqPoolsSupported(Handle, &pools, &per_pool, &contiguous);
    if (per_pool == 0) per_pool = 1;  // no pools: every queue its own
    const UINT32 entries = VekGetNumberOfRarEntries(Handle);
    bool matched = false;
    for (UINT32 e = 0; e < entries; ++e) {
        // Reset for each entry, so a lookup that stores nothing leaves valid at FALSE and cannot
        // produce a match from the previous entry's address.
        UINT8 address[6] = {};
        UINT64 pool_bits = 0;
        BOOLEAN valid = FALSE;
        (void)VekGetRarEntry(Handle, e, address, &pool_bits, &valid);
        if (!IsG1(Handle)) {
            // With four queues per pool, queue 6 belongs to pool 1 if pools are contiguous (6 / 4)
            // and to pool 2 if they are interleaved (6 % 4). The test against 64 comes first
            // because shifting a 64-bit value by 64 or more is undefined.
            const UINT32 pool = contiguous == TRUE ? Queue / per_pool : Queue % per_pool;
            matched = matched || (pool < 64 && ((pool_bits >> pool) & 1) != 0);
        } else {
            // On the first generation pool_bits is compared as a plain number, not tested as a bit
            // mask.
            matched = matched || pool_bits == Queue || pool_bits == Queue % per_pool;
        }
        if (matched && valid == TRUE && std::memcmp(address, Mac, 6) == 0) return TRUE;
    }
    return FALSE;
}

// Module 0's queue counts and receive steering: the queues of each controller generation, receive-side scaling
// (redirection table and hash key), the 5-tuple and ethertype filters, the congestion-management tag, the
// receive-address check for a queue and the two-priority packet-buffer split of the DCE arbiter test.
#include <cstring>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"
#include "vekos.h"
#include "vektxrx.h"

namespace {

// Steers received traffic by reading and writing MAC registers through Reg and SetReg, and picks
// queue counts and supported features from the MAC type. RSS setup first obtains a queue count,
// fills the redirection table from it, and only then sets the enable bits and loads the key. The
// tuple defaults build a temporary filter table and pass it to the tuple setter, while the tuple
// setup reads its table from Handle->FiveTupleInfo. Some registers are shared: kMrqc by RSS and
// the arbiter, kCtrlExt by the arbiter and the congestion tag, kCmTag and kCmTagTx by the
// congestion tag and the ethertype filter.
constexpr VEK_REGISTER kReta = 0x5C00, kRssKey = 0x5C80, kMrqc = 0x5818, kRxcsum = 0x5000;
constexpr VEK_REGISTER kTupleControl = 0x59E0, kTuplePort = 0x5A80, kTupleExtension = 0x5AA0;
constexpr VEK_REGISTER kEthertypeFilter = 0x5CB0, kCmTag = 0xB200, kCmTagTx = 0x35A4, kCtrlExt = 0x0018;
constexpr UINT32 kRssEnable = 0x330002, kRxcsumRss = 0x2000;
constexpr UINT32 kRetaEntries = 128, kRetaRegisters = 32, kKeyRegisters = 10;

// The comparisons below need the type code alone, so the upper 16 bits of the field are masked
// off; with any of them set, a range test on the raw value would fail.
VEK_MAC_TYPE MacType(const VEK_ADAPTER_STRUCTURE *Adapter) { return Adapter->VekMacType & 0xFFFF; }

UINT32 Reg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    // The read status is dropped, so the zero start makes a read that stores nothing yield 0
    // instead of an indeterminate value.
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void SetReg(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}

// Queue counts (transmit / receive) by MAC type code.
struct QueueCounts {
    VEK_MAC_TYPE From, To;
    UINT32 Tx, Rx;
};
// The first matching row wins, so the wide 20 to 59 row must stay behind the narrower rows it
// overlaps. Type 31 gets 2/2 from its own row, while type 56 falls through to the wide one and
// gets 2/1. A type in no row, such as 61, keeps the caller's default of one queue each way.
constexpr QueueCounts kQueueCounts[] = {
    {50, 51, 1, 1}, {31, 31, 2, 2}, {52, 55, 2, 2}, {57, 57, 2, 2}, {20, 59, 2, 1},
    {60, 60, 4, 4}, {68, 68, 4, 4}, {62, 62, 16, 16}, {64, 65, 8, 8}, {67, 67, 8, 8}, {69, 69, 2, 2},
};
// The chipset LAN parts that keep one queue each way (our own device ids).
constexpr UINT16 kSingleQueueDevices[] = {0x2DC1, 0x2DC2, 0x2DC3, 0x2DC4};

// The tuple filters' protocols by the filter table's ProtocolType (TCP, UDP, SCTP).
constexpr UINT32 kTupleProtocols[] = {0x06, 0x11, 0x84};

}  // namespace

// ---- Queue counts ----------------------------------------------------------------------------------------------------------

void _VekBrelDetermineQueueCounts(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 InitFlags) {
    VEK_ZUVO_INTERFACE *record = _VekBrelInterface(Adapter);
    const VEK_MAC_TYPE type = MacType(Adapter);
    record->NumberOfTxQueues = record->NumberOfRxQueues = 1;
    for (const QueueCounts &row : kQueueCounts) {
        if (type >= row.From && type <= row.To) {
            record->NumberOfTxQueues = row.Tx;
            record->NumberOfRxQueues = row.Rx;
            break;
        }
    }
    // Types 50 and 51 leave the table with one queue each way and rise to two only if the PHY
    // register read succeeds and returns one of the two accepted values. The read is attempted
    // only when the init flags include VEK_INIT_FLAG_TX_RX.
    if ((type == 50 || type == 51) && (InitFlags & VEK_INIT_FLAG_TX_RX) && record->Shared.phy.type != zuvo_phy_uzf) {
        UINT16 value = 0;
        if (VekReadPhyRegister16Ex(Adapter, 0x308, 0x13, &value) == VEK_SUCCESS && (value == 0x3C7 || value == 0x1FF)) {
            record->NumberOfTxQueues = record->NumberOfRxQueues = 2;
        }
    }
    // This runs last so that the device list overrides both the table and the PHY result. Only a
    // count of exactly 2 is lowered.
    if (type >= 20 && type <= 59) {
        for (UINT16 device : kSingleQueueDevices) {
            if (Adapter->VendorInfo.Device != device) continue;
            if (record->NumberOfTxQueues == 2) record->NumberOfTxQueues = 1;
            if (record->NumberOfRxQueues == 2) record->NumberOfRxQueues = 1;
        }
    }
}

// ---- Receive-side scaling --------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelGetRssHwSpecs(VEK_ADAPTER_HANDLE Handle, UINT32 *QueueCount, UINT32 *RdTableEntries) {
    // Both outputs are optional. With VMDq on, the queue count is 0 and RdTableEntries is not
    // written, so a caller that reads it must set it beforehand.
    if (QueueCount != nullptr) *QueueCount = 0;
    if (Handle->RssInfo.VmdqEnabled) return VEK_SUCCESS;
    const VEK_MAC_TYPE type = MacType(Handle);
    if (QueueCount != nullptr) *QueueCount = type == 68 ? 4 : type == 69 ? 2 : 8;
    if (RdTableEntries != nullptr) *RdTableEntries = kRetaEntries;
    return VEK_SUCCESS;
}

UINT32 _VekBrelGetQueueFromRDTable(VEK_ADAPTER_HANDLE Handle, UINT32 Index) {
    // Four one-byte entries share a register: bits 6:2 of the index give the register's byte
    // offset and bits 1:0 the byte within it. Index 37 reads offset 0x24 and shifts by 8. The
    // masks also wrap the index at 128, so 130 reads entry 2.
    return (Reg(Handle, kReta + (Index & 0x7C)) >> (8 * (Index & 3))) & 0xF;
}

VEK_STATUS _VekBrelSetupRssRedirectionTable(VEK_ADAPTER_HANDLE Handle) {
    UINT32 queues = 0, entries = 0;
    (void)_VekGetRssHwSpecs(Handle, &queues, &entries);
    // Entry k is k mod the queue count: without queues (VMDq takes them) there is no table to write.
    if (queues == 0) return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    for (UINT32 i = 0; i < kRetaRegisters; ++i) {
        UINT32 value = 0;
        // The lowest entry goes into the lowest byte. With 8 queues the first two registers become
        // 0x03020100 and 0x07060504; with 2 queues each register is 0x01000100.
        for (UINT32 j = 0; j < 4; ++j) value |= ((4 * i + j) % queues & 0xF) << (8 * j);
        SetReg(Handle, kReta + 4 * i, value);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupRss(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (Enable != TRUE) {
        // The whole register is zeroed, so bit 0, which the arbiter setup also sets, goes with the
        // RSS bits.
        SetReg(Handle, kMrqc, 0);
        SetReg(Handle, kRxcsum, Reg(Handle, kRxcsum) & ~kRxcsumRss);
        return VEK_SUCCESS;
    }
    // The table comes before the enable bits, so a failure here, as under VMDq, returns with RSS
    // still as it was.
    const VEK_STATUS status = _VekBrelSetupRssRedirectionTable(Handle);
    if (status != VEK_SUCCESS) return status;
    VekDelayMilliseconds(100);
    SetReg(Handle, kMrqc, Reg(Handle, kMrqc) | kRssEnable);
    for (UINT32 i = 0; i < kKeyRegisters; ++i) {
        UINT32 value = 0;
        // Key bytes are packed lowest first, four to a register, so VekRssRandomKey must hold at
        // least 40 bytes.
        for (UINT32 j = 0; j < 4; ++j) value |= UINT32{VekRssRandomKey[4 * i + j]} << (8 * j);
        SetReg(Handle, kRssKey + 4 * i, value);
    }
    SetReg(Handle, kRxcsum, Reg(Handle, kRxcsum) | kRxcsumRss);
    return VEK_SUCCESS;
}

// ---- Filters ---------------------------------------------------------------------------------------------------------------

UINT32 _VekBrelGetFilterCount(VEK_ADAPTER_HANDLE Handle, VEK_HW_FILTER_TYPE Type) {
    if (Type == VEK_HW_FILTER_TYPE_ETHER) return 8;
    // Tuple filters exist only for type codes from 64 up. The zero for other types makes the loops
    // over the filters do nothing.
    if (Type == VEK_HW_FILTER_TYPE_TUPLE) return MacType(Handle) > 63 ? 8 : 0;
    return 0;
}

void _VekBrelDisableTupleFilter(VEK_ADAPTER_HANDLE Handle, UINT32 FilterNumber) {
    SetReg(Handle, kTupleControl + 4 * FilterNumber, 0);
    // Only the fields the setup fills are cleared; the masks carry the remaining bits of the port
    // and extension registers over unchanged.
    SetReg(Handle, kTuplePort + 4 * FilterNumber, Reg(Handle, kTuplePort + 4 * FilterNumber) & 0x0FFE0000);
    SetReg(Handle, kTupleExtension + 4 * FilterNumber, Reg(Handle, kTupleExtension + 4 * FilterNumber) & 0xFFF80000);
}

VEK_STATUS _VekBrelSetupTupleFilters(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VekMaskedDebugPrint(0x10000, "In function _VekBrelSetupTupleFilters\n");
    const UINT32 count = VekGetFilterCount(Handle, VEK_HW_FILTER_TYPE_TUPLE);
    if (Enable == FALSE) {
        for (UINT32 n = 0; n < count; ++n) _VekBrelDisableTupleFilter(Handle, n);
        return VEK_SUCCESS;
    }
    // Enable is compared with both constants, so a value that is neither TRUE nor FALSE is
    // rejected before a register is touched.
    if (Enable != TRUE) return VEK_INITIALIZATION_FAILED;
    const VEK_5TUPLE_INFO &info = Handle->FiveTupleInfo;
    if (info.FilterInfo == nullptr) return VEK_INITIALIZATION_FAILED;
    if (info.DeleteAll == 1) {
        for (UINT32 n = 0; n < count; ++n) _VekBrelDisableTupleFilter(Handle, n);
    }
    for (UINT32 n = 0; n < count; ++n) {
        // The table is indexed by filter number, so FilterInfo must point to at least count
        // entries; no length is checked here.
        const VEK_5TUPLE_FILTER_INFO &e = info.FilterInfo[n];
        if (e.Disable == 1) {
            _VekBrelDisableTupleFilter(Handle, n);
            continue;
        }
        // An entry with destination port 0 is passed over and its filter keeps its present
        // contents, unless DeleteAll cleared it above.
        if (e.Disable != 0 || e.DestPort == 0) continue;
        // Protocol, queue enable and queue replace what the filter held: ORed, an earlier TCP and a later UDP
        // would make a protocol of neither.
        UINT32 control = Reg(Handle, kTupleControl + 4 * n) & ~(0x10000000u | 0xFFu | 0x100u | 0x00FF0000u);
        // A ProtocolType of 3 or more would index past the table, so it leaves the protocol field
        // 0.
        control |= e.ProtocolType < 3 ? kTupleProtocols[e.ProtocolType] : 0;
        if (e.Mask & 0x10) control |= 0x10000000;
        if (e.QueueEnable) control |= 0x100;
        control |= UINT32{e.RxQueue} << 16;
        SetReg(Handle, kTupleControl + 4 * n, control);
        UINT32 port = Reg(Handle, kTuplePort + 4 * n) & 0x0FFC0000;
        // The port is stored with its two bytes swapped: 21 (0x0015) becomes 0x1500 and 8080
        // (0x1F90) becomes 0x901F. The priority starts at bit 29, in bits that the mask above has
        // just cleared.
        port |= static_cast<UINT32>(((e.DestPort & 0xFF) << 8) | (e.DestPort >> 8)) | UINT32{e.Priority} << 29;
        if (e.Mask & 0x8) port |= 0x20000;
        SetReg(Handle, kTuplePort + 4 * n, port);
        SetReg(Handle, kTupleExtension + 4 * n, Reg(Handle, kTupleExtension + 4 * n) | 0x81FFF);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupTupleDefaults(VEK_ADAPTER_HANDLE Handle) {
    const UINT32 count = VekGetFilterCount(Handle, VEK_HW_FILTER_TYPE_TUPLE);
    VEK_5TUPLE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.DeleteAll = 1;
    if (count == 0) return VEK_SUCCESS;
    auto *table = static_cast<VEK_5TUPLE_FILTER_INFO *>(
        _VekAllocateMemory(count * sizeof(VEK_5TUPLE_FILTER_INFO), __FILE__, __LINE__));
    if (table == nullptr) return VEK_SUCCESS;
    // Zeroing gives the entries after the first a DestPort of 0, which the tuple setup skips;
    // DeleteAll is set so that those filters end up cleared and not left as they were.
    std::memset(table, 0, count * sizeof(VEK_5TUPLE_FILTER_INFO));
    table[0] = VEK_5TUPLE_FILTER_INFO{20, 21, 20, 21, 0, 1, 0, 1, TRUE, 1};
    info.FilterInfo = table;
    (void)VekSetTupleParams(Handle, &info, TRUE);
    // The table lives only for the call above, so nothing may use info.FilterInfo after this
    // point.
    _VekFreeMemory(table, __FILE__, __LINE__);
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelEnableEth2FilterRx(VEK_ADAPTER_HANDLE Handle, UINT8 RxQueue, UINT8 FilterNumber, UINT16 Ethertype,
                                      BOOLEAN Enable) {
    const UINT32 queues = VekGetRxQueueCount(Handle);
    const UINT32 filters = VekGetFilterCount(Handle, VEK_HW_FILTER_TYPE_ETHER);
    if (MacType(Handle) != BREL_MAC_M116 || queues == 0 || filters == 0) return VEK_NOT_IMPLEMENTED;
    // A filter or queue past the count is refused: taken modulo the count it would name, and change, another one.
    if (FilterNumber >= filters || RxQueue >= queues) return VEK_INVALID_PARAMETER;
    const VEK_REGISTER filter = kEthertypeFilter + 4 * UINT32{FilterNumber};
    const UINT32 queue = RxQueue;
    // Any Enable value other than TRUE disables. This path zeroes both congestion-tag registers as
    // well, whichever ethertype the filter held.
    if (Enable != TRUE) {
        SetReg(Handle, kCmTag, 0);
        SetReg(Handle, kCmTagTx, 0);
        SetReg(Handle, filter, 0);
    } else if (Ethertype == 0x8886) {
        SetReg(Handle, kCmTag, 0x88860001);
        SetReg(Handle, kCmTagTx, 3);
        VekMaskedDebugPrint(0x100000, "Queue %d and filter %d for BCN\n", queue, FilterNumber);
        // The queue is added into the low bits of the upper half, above the ethertype: queue 3
        // gives 0xB4038886. The general case below differs from this one in bit 28, so queue 3
        // with ethertype 0x88F7 gives 0xA40388F7.
        SetReg(Handle, filter, (0xB400 + queue) << 16 | 0x8886);
    } else {
        SetReg(Handle, filter, (0xA400 + queue) << 16 | Ethertype);
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelSetupCmTagOffload(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    // Disabling succeeds on other MAC types because there is nothing to undo, so callers can
    // switch the offload off without checking the type.
    if (MacType(Handle) != BREL_MAC_M116) return Enable ? VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE : VEK_SUCCESS;
    if (Enable == TRUE) {
        SetReg(Handle, kCtrlExt, Reg(Handle, kCtrlExt) | 0x20000000);
        SetReg(Handle, kCmTagTx, (Reg(Handle, kCmTagTx) | 0x3) & ~0x80000000u);
        SetReg(Handle, kCmTag, Reg(Handle, kCmTag) | 0x88860000);
    } else {
        // This is the same kCtrlExt bit that the arbiter setup sets, so clearing it here clears it
        // for both.
        SetReg(Handle, kCtrlExt, Reg(Handle, kCtrlExt) & ~0x20000000u);
        SetReg(Handle, kCmTagTx, Reg(Handle, kCmTagTx) & ~0x80000003u);
    }
    return VEK_SUCCESS;
}

// ---- Receive addresses for a queue ---------------------------------------------------------------------------------------------

BOOLEAN _VekBrelCheckMacAdrForQueue(VEK_ADAPTER_HANDLE Handle, UINT8 *MacAdr, UINT32 Queue) {
    if (MacAdr == nullptr) return FALSE;
    UINT32 per_pool = 0;
    (void)VekGetNoOfVmdqPoolsSupported(Handle, nullptr, &per_pool, nullptr);
    // No queue belongs to a pool without queues.
    if (per_pool == 0) return FALSE;
    const UINT32 entries = VekGetNumberOfRarEntries(Handle);
    for (UINT32 i = 0; i < entries; ++i) {
        UINT8 address[6] = {};
        UINT64 pool = 0;
        BOOLEAN valid = FALSE;
        // An entry that cannot be read or is not marked valid is skipped, so its address cannot
        // produce a match and the scan goes on.
        if (VekGetRarEntry(Handle, i, address, &pool, &valid) != VEK_SUCCESS || !valid) continue;
        if (pool != Queue && pool != Queue % per_pool) continue;
        if (std::memcmp(address, MacAdr, sizeof address) == 0) return TRUE;
    }
    return FALSE;
}

// ---- DCE arbiter -----------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekBrelSetHwDceArbiterConfiguration(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable,
                                                UINT32 *NumberOfUserPriorities) {
    // The count is reported before the type and enable checks, so the caller gets 2 on the disable
    // path too.
    if (NumberOfUserPriorities != nullptr) *NumberOfUserPriorities = 2;
    if (!Enable || MacType(Handle) != BREL_MAC_M116) {
        (void)VekFreeReceiveResources(Handle);
        (void)VekSetCurrentTxQueue(Handle, 0);
        (void)VekSetCurrentRxQueue(Handle, 0);
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(0x18, "Setting TX FIFO size to 2 buffers of 20K\n");
    // Each half of the register holds one buffer's size in KB: 0x14 is 20, and 0x20 in the receive
    // register below is 32.
    SetReg(Handle, 0x3404, 0x00140014);
    VekMaskedDebugPrint(0x18, "Setting RX FIFO size to 2 buffers of 32K\n");
    SetReg(Handle, 0x2404, 0x00200020);
    SetReg(Handle, kCtrlExt, Reg(Handle, kCtrlExt) | 0x20000000);
    SetReg(Handle, kMrqc, Reg(Handle, kMrqc) | 0x1);
    (void)VekSetTxDescriptorType(Handle, VEK_DESC_ADVANCED);
    (void)VekSetRxDescriptorType(Handle, VEK_DESC_ADVANCED);
    VEK_STATUS status = VEK_SUCCESS;
    // Selects queue 0 and then queue 8, leaving 8 current in both directions. The returned status
    // is that of the last receive selection; the first one is overwritten.
    for (UINT32 i = 0; i < 2; ++i) {
        (void)VekSetCurrentTxQueue(Handle, 8 * i);
        status = VekSetCurrentRxQueue(Handle, 8 * i);
    }
    return status;
}

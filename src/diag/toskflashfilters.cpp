// The flash presence test and the two functions that fill the adapter's 5-tuple filter table and IPsec
// security-association table with random test entries.
#include <cstdlib>
#include <cstring>

#include "tosktests.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekoffload.h"

namespace {

// Checks that an adapter's flash is present and identified, and sizes two hardware tables to a
// wanted number of entries. Both table functions work alike: they ask the adapter how many entries
// are set up and how many it can hold, clear the surplus or fill the new entries in the caller's
// table, and then hand the whole table to the adapter. Entries that are already set up and still
// wanted are left as the caller's table has them.
constexpr UINT32 kProgressMask = 0x100000;
constexpr UINT32 kFailureMask = 0x900000;
// Compared with the adapter's association maximum to choose the address range of the test entries.
constexpr UINT32 kFullAssociationTable = 256;

// Joins two draws because rand() may deliver as few as 15 bits; with such a library bits 15 and 31
// of the result stay 0.
UINT32 Random32() {
    return (static_cast<UINT32>(std::rand()) << 16) ^ static_cast<UINT32>(std::rand());
}

}  // namespace

VEK_STATUS ToskTestFlash(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    Node->CurrentTestStatus = 1;
    VEK_FLASH_INFORMATION info;
    std::memset(&info, 0, sizeof(info));
    VEK_STATUS status = VEK_SUCCESS;
    // A family with a flash test of its own that reaches its flash through registers has no flash BAR: for it
    // an identified flash counts as present.
    const bool known = VekGetFlashInfoStructure(Node->AdapterHandle, &info) == VEK_SUCCESS;
    const bool own_test = Node->FunctionTable.ToskFuncTestFlash != nullptr;
    // Flash address 0 with a known size passes only if the family has its own test. Without one,
    // or with size 0, the answer is not supported rather than failed.
    if (!known || (info.FlashAddress == 0 && !(own_test && info.ActualFlashSize != 0))) {
        VekMaskedDebugPrint(kProgressMask, "Flash test was not run because the flash memory BAR is not present\n");
        status = _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    } else if (info.ActualFlashSize == 0) {
        VekMaskedDebugPrint(kFailureMask, "Flash test failed because flash was unknown\n");
        VekMaskedDebugPrint(kFailureMask, " FlashID: 0x%04x\n", info.FlashId);
        VekMaskedDebugPrint(kFailureMask, " Flash Size: 0x%08x\n", info.ActualFlashSize);
        status = _ToskMakeCode(TOSK_STATUS_FLASH_TEST_FAILED);
    } else if (Node->FunctionTable.ToskFuncTestFlash != nullptr) {
        // A family without a flash test of its own passes once the flash was identified.
        status = Node->FunctionTable.ToskFuncTestFlash(Node);
        // A family function that answers not implemented counts as a pass, since the flash was
        // identified before it was called.
        if (status == VEK_NOT_IMPLEMENTED) status = VEK_SUCCESS;
    }
    // The branches above set status instead of returning, so the mark set at the start is cleared
    // on each of them.
    Node->CurrentTestStatus = 0;
    return status;
}

VEK_STATUS ToskInitMultiple5TupleFilters(TOSK_ADAPTER_NODE *Node, VEK_5TUPLE_INFO *Info) {
    if (Node == nullptr || Info == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const UINT32 filters = VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE);
    VEK_5TUPLE_INFO own;
    std::memset(static_cast<void *>(&own), 0, sizeof(own));
    VekGet5TupleParams(handle, &own);
    const UINT32 queues = VekGetRxQueueCount(handle);
    const UINT32 wanted = Info->NoOfFilterToInit;
    // More filters than the adapter has would run past the table: refused before anything is written.
    if (wanted > filters) return VEK_INVALID_PARAMETER;

    if (wanted != 0) {
        if (Info->FilterInfo == nullptr) {
            // Sized for all filters of the adapter and not just for wanted, so the table can grow
            // later. It stays in Info->FilterInfo after the return and is not freed here.
            const UINT32 bytes = (filters == 0 ? 1 : filters) * static_cast<UINT32>(sizeof(VEK_5TUPLE_FILTER_INFO));
            Info->FilterInfo = static_cast<VEK_5TUPLE_FILTER_INFO *>(_VekAllocateMemory(bytes, __FILE__, __LINE__));
            if (Info->FilterInfo == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
        } else {
            // Limited to the adapter's filters, so a larger reported count cannot drive the
            // clearing loop past the table.
            const UINT32 set_up = own.NoOfFilterToInit < filters ? own.NoOfFilterToInit : filters;
            // Shrinking from 10 to 4 clears entries 4 to 9, so the caller's table needs room for
            // the old count as well as the new one.
            for (UINT32 j = wanted; j < set_up; ++j) {
                std::memset(static_cast<void *>(&Info->FilterInfo[j]), 0, sizeof(VEK_5TUPLE_FILTER_INFO));
            }
            // Growing from 4 to 10 fills entries 4 to 9 and keeps 0 to 3. Only one of the two
            // loops has work in a call.
            for (UINT32 j = set_up; j < wanted; ++j) {
                VEK_5TUPLE_FILTER_INFO &entry = Info->FilterInfo[j];
                entry.Disable = FALSE;
                entry.SourceIpaddress = Random32();
                entry.DestIpaddress = Random32();
                entry.SourcePort = static_cast<UINT16>(std::rand());
                entry.DestPort = static_cast<UINT16>(std::rand());
                entry.ProtocolType = static_cast<UINT8>(j % 3);
                // The queues are used in turn; the guard avoids a division by zero when the
                // adapter reports none.
                entry.RxQueue = static_cast<UINT8>(j % (queues == 0 ? 1 : queues));
                entry.Mask = static_cast<UINT8>(j % 31);
                // Gives 1 to 7 and never 0: entry 6 gets 7, entry 7 gets 1 again.
                entry.Priority = static_cast<UINT8>(j % 7 + 1);
                entry.QueueEnable = TRUE;
            }
        }
    }
    VekSetTupleParams(handle, Info, TRUE);
    return VEK_SUCCESS;
}

VEK_STATUS ToskInitMultipleIpSecSa(TOSK_ADAPTER_NODE *Node, VEK_IPSEC_INFO *Info) {
    // The table has to come from the caller: unlike the 5-tuple function this one allocates none,
    // and it refuses a null table even for a count of 0.
    if (Node == nullptr || Info == nullptr || Info->SaInfo == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_IPSEC_INFO own;
    std::memset(static_cast<void *>(&own), 0, sizeof(own));
    VekGetIpSecParams(handle, &own);
    const UINT32 maximum = VekGetIpSecMaxSecurityAssociations(handle);
    const UINT32 wanted = Info->NoOfSaToInit;
    // More associations than the adapter holds would run past the table: refused before anything is written.
    if (wanted > maximum) return VEK_INVALID_PARAMETER;

    if (wanted != 0) {
        const UINT32 set_up = own.NoOfSaToInit < maximum ? own.NoOfSaToInit : maximum;
        for (UINT32 j = wanted; j < set_up; ++j) {
            std::memset(static_cast<void *>(&Info->SaInfo[j]), 0, sizeof(VEK_IPSEC_SA_INFO));
        }
        for (UINT32 j = set_up; j < wanted; ++j) {
            VEK_IPSEC_SA_INFO &entry = Info->SaInfo[j];
            entry.Delete = 0;
            entry.IpType = FALSE;
            // Both sequence numbers equal the index, so an entry can be recognised by them, while
            // key, salt and SPI are random.
            entry.SequenceNumber = j;
            entry.TcpSequenceNo = j;
            entry.ProtocolType = j % 3;
            for (UINT32 &word : entry.Key) word = Random32();
            entry.Salt = Random32();
            entry.SpiValue = Random32();
            entry.IpAddress[3] = Random32();
            // Adapters with another table size get only 0 to 127 in the last address word. The
            // other address words are not written and keep what the table held.
            if (maximum != kFullAssociationTable) entry.IpAddress[3] &= 0x7F;
        }
    }
    // Also reached with a count of 0, when no entry was touched.
    VekSetIpSecParams(handle, Info);
    return VEK_SUCCESS;
}

// Test names, the list of tests a node supports and the text of a status code.
#include <cstring>
#include <iterator>

#include "tosk.h"
#include "vekmodules.h"
#include "vekos.h"

namespace {

constexpr TOSK_TEST_NAME_ENTRY kNames[] = {
#define TOSK_TEST_NAME(id, name) {id, name},
#include "tosktestnames.def"
#undef TOSK_TEST_NAME
    {TOSK_UNKNOWN_TEST_ID, "Unknown"},
};
static_assert(std::size(kNames) == TOSK_TEST_NAME_ROWS + 1);

constexpr bool Ascending() {
    for (size_t i = 1; i < std::size(kNames); ++i) {
        if (kNames[i - 1].TestId >= kNames[i].TestId) return false;
    }
    return true;
}
static_assert(Ascending(), "test names must be in ascending id order, the unknown row last");

constexpr UINT32 kLoopbackTestId = 17;
constexpr UINT32 kMacLoopbackTestId = 5;
constexpr UINT32 kPhyLoopbackTestId = 6;
// Without the driver the library can still run the tests that need nothing but register and NVM access.
constexpr UINT32 kDriverlessTests[] = {1, 3, 2};
constexpr UINT32 kDriverlessModule5NvmTests = 2;  // EEPROM and register only
constexpr UINT32 kModule5NvmInitFlag = 0x10000000;

}  // namespace

const TOSK_TEST_NAME_ENTRY *const ToskTestNameString = kNames;

const CHAR *ToskGetTestNameString(UINT32 TestId) {
    for (const TOSK_TEST_NAME_ENTRY &row : kNames) {
        if (row.TestId == TestId || row.TestId == TOSK_UNKNOWN_TEST_ID) return row.Name;
    }
    return kNames[TOSK_TEST_NAME_ROWS].Name;
}

VEK_STATUS ToskGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *Ids) {
    if (Node == nullptr || Count == nullptr) return VEK_INVALID_PARAMETER;
    if (Ids == nullptr) {
        *Count = TOSK_MAX_SUPPORTED_TESTS;
        return VEK_NOT_ENOUGH_SPACE;
    }
    const UINT32 capacity = *Count;
    if (VekIsDriverlessMode() == TRUE) {
        // The back end is not asked: the family decides what runs without the driver.
        UINT32 listed = 0;
        if (VekIsSupportedDeviceModule5(&Node->DeviceLocation) != TRUE) {
            listed = static_cast<UINT32>(std::size(kDriverlessTests));
        } else if ((Node->VekInitFlags & kModule5NvmInitFlag) != 0) {
            listed = kDriverlessModule5NvmTests;
        }
        for (UINT32 i = 0; i < listed && i < capacity; ++i) Ids[i] = kDriverlessTests[i];
        return VEK_INVALID_PARAMETER;
    }
    const TOSK_GET_SUPPORTED_TESTS slot = Node->FunctionTable.ToskFuncGetSupportedTests;
    if (slot == nullptr) return VEK_NOT_IMPLEMENTED;
    const VEK_STATUS status = slot(Node, Count, Ids);
    if (status != VEK_SUCCESS) return status;
    const UINT32 listed = *Count;
    if (listed >= 1 && listed < TOSK_MAX_SUPPORTED_TESTS && listed < capacity) {
        bool loopback = false;
        for (UINT32 i = 0; i < listed; ++i) {
            loopback = loopback || Ids[i] == kMacLoopbackTestId || Ids[i] == kPhyLoopbackTestId;
        }
        if (loopback) {
            Ids[listed] = kLoopbackTestId;
            *Count = listed + 1;
        }
    }
    return VEK_SUCCESS;
}

BOOLEAN ToskIsTestSupported(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32 *Index) {
    UINT32 ids[TOSK_MAX_SUPPORTED_TESTS] = {};
    UINT32 count = TOSK_MAX_SUPPORTED_TESTS;
    (void)ToskGetSupportedTests(Node, &count, ids);
    // A back end may report more than the list holds: search only the list.
    const UINT32 searched = count < TOSK_MAX_SUPPORTED_TESTS ? count : TOSK_MAX_SUPPORTED_TESTS;
    for (UINT32 i = 0; i < searched; ++i) {
        if (ids[i] == TestId) {
            if (Index != nullptr) *Index = i;
            return TRUE;
        }
    }
    return FALSE;
}

VEK_STATUS ToskGetStatusCodeString(VEK_STATUS Code, CHAR *Buffer, UINT32 *Length) {
    const VEK_STATUS notFound = _ToskMakeCode(TOSK_STATUS_STRING_NOT_FOUND);
    if (Length == nullptr) return VEK_INVALID_PARAMETER;
    const UINT32 room = *Length;
    const CHAR *text = VekGetStatusCodeDescription(Code);
    if (text == nullptr) {
        if (Buffer != nullptr && room >= 1) Buffer[0] = '\0';
        *Length = 1;
        return notFound;
    }
    const UINT32 needed = static_cast<UINT32>(std::strlen(text)) + 1;
    if (Buffer != nullptr && room >= 1) {
        const UINT32 copied = needed <= room ? needed - 1 : room - 1;
        std::memcpy(Buffer, text, copied);
        Buffer[copied] = '\0';
    }
    *Length = needed;
    // Text and terminator must both fit; a cut text is never reported as a success.
    return needed <= room ? VEK_SUCCESS : VEK_NOT_ENOUGH_SPACE;
}

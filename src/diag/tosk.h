// The diagnostics library: its status codes, the adapter node with its test table, adapter lists and the
// multi-adapter transmit/receive list.
#pragma once

#include <cstddef>

#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vektypes.h"

// ---- Status codes ----------------------------------------------------------------------------------------

// The values of the diagnostics codes (component 0xB). Compare against these freely; return a code through
// _ToskMakeCode, which registers its text on first use.
enum : VEK_STATUS {
#define TOSK_CODE(name, severity, number, text) \
    name = (static_cast<UINT32>(severity) << 30) | 0x05D00000u | (VEK_COMPONENT_TOSK << 16) | (number),
#include "toskcodes.def"
#undef TOSK_CODE
};

typedef struct _TOSK_CODE_ENTRY {
    UINT32 Severity;
    UINT32 Number;
    VEK_STATUS Code;
    const CHAR *Text;
} TOSK_CODE_ENTRY;
inline constexpr UINT32 TOSK_CODE_COUNT = 68;
extern const TOSK_CODE_ENTRY Global_ToskStatusCodes[TOSK_CODE_COUNT];

// Makes one of the codes above: registers its text with VekMakeCode and returns its value. A value that is
// not a diagnostics code is returned unchanged and registers nothing.
VEK_STATUS _ToskMakeCode(VEK_STATUS Code);

// ---- Records that other parts of the library define -------------------------------------------------------

struct _TOSK_ADAPTER_NODE;
typedef struct _TOSK_ADAPTER_NODE TOSK_ADAPTER_NODE;
typedef struct _TOSK_TXRX_PARAMETERS TOSK_TXRX_PARAMETERS;
typedef struct _TOSK_TIMESYNC_TEST_PARAMETERS TOSK_TIMESYNC_TEST_PARAMETERS;
typedef struct _TOSK_CABLE_TEST_RESULT TOSK_CABLE_TEST_RESULT;
typedef struct _TOSK_PACKET_INFO TOSK_PACKET_INFO;
typedef struct _TOSK_REGISTER_SCRIPT_NODE TOSK_REGISTER_SCRIPT_NODE;

// Counters filled by test slot 10.
typedef struct _TOSK_IEEE_STATS {
    UINT64 GoodPacketsReceived;
    UINT64 CrcErrors;
    UINT64 MissedPackets;
    UINT64 ExpectedPackets;
    UINT64 RxErrors;
    UINT64 TotalPacketsReceived;
} TOSK_IEEE_STATS;
static_assert(sizeof(TOSK_IEEE_STATS) == 48);

// ---- The test table ----------------------------------------------------------------------------------------

#define TOSK_SLOT(index, member, type, result, params, caller) typedef result(*type) params;
#include "toskfunctions.def"

typedef struct _TOSK_FUNCTION_TABLE {
#define TOSK_SLOT(index, member, type, result, params, caller) type member;
#define TOSK_SLOT_UNUSED(index) void *ReservedSlot##index;  // no operation; always null
#include "toskfunctions.def"
} TOSK_FUNCTION_TABLE;

inline constexpr UINT32 TOSK_FIRST_SLOT = 2;
inline constexpr UINT32 TOSK_SLOT_COUNT = 106;
static_assert(sizeof(TOSK_FUNCTION_TABLE) == TOSK_SLOT_COUNT * sizeof(void *));
// Every member sits at its slot's number.
#define TOSK_SLOT(index, member, type, result, params, caller)                                     \
    static_assert(offsetof(TOSK_FUNCTION_TABLE, member) == ((index)-TOSK_FIRST_SLOT) * sizeof(void *), \
                  #member " out of order");
#define TOSK_SLOT_UNUSED(index)                                                                          \
    static_assert(offsetof(TOSK_FUNCTION_TABLE, ReservedSlot##index) ==                                 \
                  ((index)-TOSK_FIRST_SLOT) * sizeof(void *));
#include "toskfunctions.def"

// Slot names by number (2 to 107), for traces and tests; slot 64 has none.
const CHAR *_ToskGetSlotName(UINT32 Slot);

// ---- The adapter node ----------------------------------------------------------------------------------------

// The test engine's statistics block: 29 words, cleared with ToskClearAdapterStatistics.
typedef struct _TOSK_DIAGS_STATS {
    UINT64 TxBitsPerSecond;
    UINT64 RxBitsPerSecond;
    UINT64 TxMbitsPerSecond;
    UINT64 RxMbitsPerSecond;
    UINT64 TotalMbitsPerSecond;
    UINT64 Reserved6;
    UINT64 CurrentTimeStamp;
    UINT64 PreviousTimeStamp;
    UINT64 TotalBytesTransmitted;
    UINT64 TotalBytesReceived;
    UINT64 Reserved11;
    UINT64 Reserved12;
    UINT64 PreviousBytesTransmitted;
    UINT64 PreviousBytesReceived;
    UINT64 Reserved15;
    UINT64 Reserved16;
    UINT64 PacketsReceived;
    UINT64 BadPackets;
    UINT64 GoodPackets;
    UINT64 PacketsTransmitted;
    UINT64 TransmitErrors;
    UINT64 Reserved22;
    UINT64 ReceiveErrors;
    UINT64 DataCompareErrors;
    UINT64 DataComparePasses;
    UINT64 PacketDataCrcErrors;
    UINT64 PacketDataCrcPasses;
    UINT64 Reserved28;
    UINT64 Reserved29;
} TOSK_DIAGS_STATS;
static_assert(sizeof(TOSK_DIAGS_STATS) == 29 * sizeof(UINT64));
static_assert(offsetof(TOSK_DIAGS_STATS, PacketsReceived) == 16 * sizeof(UINT64));
static_assert(offsetof(TOSK_DIAGS_STATS, PacketDataCrcPasses) == 26 * sizeof(UINT64));

inline constexpr UINT32 TOSK_MAX_PACKET_SIZE = 16384;

// The last data-check failure of the test engine.
typedef struct _TOSK_CORRUPTED_PACKET_DATA {
    BOOLEAN Valid;
    UINT8 ReceivedPacket[TOSK_MAX_PACKET_SIZE];
    UINT8 SentPacket[TOSK_MAX_PACKET_SIZE];
    UINT32 BadOffset;
    UINT32 CompareSize;
} TOSK_CORRUPTED_PACKET_DATA;

// One MSI-X vector of the interrupt tests and its 4-byte message slot.
typedef struct _TOSK_MSIX_VECTOR {
    UINT64 MessageAddress;
    void *MessageSlot;
    UINT32 InverseMask;
    UINT32 VectorBit;
} TOSK_MSIX_VECTOR;

// Interrupt-test data, filled by ToskSetExtendedInterruptCapabilities; the node owns the vector array and
// the two message pages.
typedef struct _TOSK_INTERRUPT_INFO {
    UINT32 MsixVectorCount;
    TOSK_MSIX_VECTOR *MsixVectors;
    void *MsixMessagePage;
    UINT64 MsixTableAddress;
    UINT32 MsixTableOffset;
    UINT32 MsixCapabilityOffset;
    void *MsiMessagePage;
    VEK_PHYSICAL_ADDRESS MsiMessagePagePhysical;
    UINT32 MsiCapabilityOffset;
} TOSK_INTERRUPT_INFO;

typedef struct _TOSK_RX_QUEUE_ENTRY {
    UINT64 PacketsReceived;
    BOOLEAN Enabled;  // the queue takes part in multi-queue receive
} TOSK_RX_QUEUE_ENTRY;

typedef void (*TOSK_TXRX_CALLBACK)(void *Context);

struct _TOSK_ADAPTER_NODE {
    VEK_ADAPTER_HANDLE AdapterHandle;  // null while the node is not open
    UINT8 PermanentNetAddress[6];
    TOSK_FUNCTION_TABLE FunctionTable;
    TOSK_DIAGS_STATS DiagsStats;
    VEK_DEVICE_LOCATION DeviceLocation;
    PCI_DEVICE DeviceInfo;
    VEK_DEVICE VekDevice;  // meaningful when DeviceLocation carries the VEK location signature
    void *HardwareStats;   // the family's statistics block (slot 8)
    TOSK_REGISTER_SCRIPT_NODE *RegisterScript;
    UINT32 VekInitFlags;
    UINT32 TxRxCallbackInterval;  // milliseconds; 0 = no callback registered
    TOSK_TXRX_CALLBACK TxRxCallback;
    UINT64 LastCallbackTimeStamp;
    void *TxRxCallbackContext;
    UINT32 CurrentTestStatus;  // 0 idle, 1 running, further phases set by the engines
    TOSK_CORRUPTED_PACKET_DATA CorruptedPacket;
    TOSK_INTERRUPT_INFO InterruptInfo;
    VEK_LINK_STATE CachedLinkState;
    UINT8 RandomTable[256];
    TOSK_PACKET_INFO *PacketInfo;  // only with init flag bit 31
    void *MultiQueueStats;
    TOSK_RX_QUEUE_ENTRY *RxQueueArray;  // only with init flag bit 31
    UINT32 RxQueueCount;                // entries of RxQueueArray
    UINT32 DefaultLoopbackMode;         // a VEK_LOOPBACK_MODE chosen by slot 13
};

// A list element: the node followed by its link, outside the part that is copied.
typedef struct _TOSK_ADAPTER_LIST_ELEMENT {
    TOSK_ADAPTER_NODE Node;
    TOSK_ADAPTER_NODE *Next;
} TOSK_ADAPTER_LIST_ELEMENT;
static_assert(offsetof(TOSK_ADAPTER_LIST_ELEMENT, Node) == 0);

// ---- Opening and releasing nodes ----------------------------------------------------------------------------

VEK_STATUS ToskInitializeAdapterNode(VEK_DEVICE_LOCATION Location, void *DeviceRecord, BOOLEAN OpenAdapter,
                                     UINT32 InitFlags, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskInitializeAdapter(UINT32 InitFlags, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskReleaseAdapter(TOSK_ADAPTER_NODE *Node);
void _ToskInitFuncPointersToNull(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskInitFuncPointers(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);

// The back ends, asked in this order; each claims the devices of its adapter module (0xC5DA201F otherwise).
VEK_STATUS ToskInitFuncPointersModule0(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskInitFuncPointersModule1(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskInitFuncPointersModule2(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskInitFuncPointersModule3(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskInitFuncPointersModule4(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskInitFuncPointersModule5(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);
VEK_STATUS ToskInitFuncPointersModule6(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);

// Progress callback of the transmit and receive tests.
VEK_STATUS ToskRegisterTxRxCallback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_CALLBACK Callback, UINT32 IntervalMs,
                                    void *Context);
VEK_STATUS ToskUnregisterTxRxCallback(TOSK_ADAPTER_NODE *Node);

// Interrupt-test data; the node releases it with the adapter, and a second call replaces it.
void ToskSetExtendedInterruptCapabilities(TOSK_ADAPTER_NODE *Node);
void _ToskFreeExtendedInterruptCapabilities(TOSK_ADAPTER_NODE *Node);

VEK_STATUS ToskEnableMultiQueueReceiveOnQueue(TOSK_ADAPTER_NODE *Node, UINT32 Queue);
inline constexpr UINT32 TOSK_ALL_QUEUES_OFF = 0xFFFFFFFEu;
inline constexpr UINT32 TOSK_ALL_QUEUES_ON = 0xFFFFFFFFu;

// ---- Accessors --------------------------------------------------------------------------------------------

VEK_ADAPTER_HANDLE ToskGetAdapterHandle(TOSK_ADAPTER_NODE *Node);
UINT8 *ToskGetPermanentNetAddress(TOSK_ADAPTER_NODE *Node);
TOSK_DIAGS_STATS *ToskGetDiagsStatsStruct(TOSK_ADAPTER_NODE *Node);
void *ToskGetHardwareStatsStruct(TOSK_ADAPTER_NODE *Node);
VEK_DEVICE_LOCATION *ToskGetDeviceLocationStruct(TOSK_ADAPTER_NODE *Node);
PCI_DEVICE *ToskGetDeviceInfoStruct(TOSK_ADAPTER_NODE *Node);
UINT32 ToskGetVekInitFlags(TOSK_ADAPTER_NODE *Node);
UINT32 ToskGetCurrentTestStatus(TOSK_ADAPTER_NODE *Node);
VEK_LINK_STATE *ToskGetCachedLinkState(TOSK_ADAPTER_NODE *Node);
TOSK_CORRUPTED_PACKET_DATA *ToskGetCorruptedPacketData(TOSK_ADAPTER_NODE *Node);
UINT64 ToskGetPacketsCountReceivedOnQueue(TOSK_ADAPTER_NODE *Node, UINT32 Queue);
TOSK_ADAPTER_NODE *ToskGetAdapterNodeFromHandle(VEK_ADAPTER_HANDLE Handle, TOSK_ADAPTER_NODE *List);

// ---- The multi-adapter transmit/receive list ---------------------------------------------------------------

typedef struct _TOSK_TXRX_LIST_ENTRY {
    TOSK_ADAPTER_NODE *Node;
    UINT8 DestinationAddress[6];
    UINT32 IsSender;  // 0 takes no part; the engines give the other values their meaning
    UINT32 NoLink;
} TOSK_TXRX_LIST_ENTRY;
inline constexpr UINT32 TOSK_MAX_TXRX_ADAPTERS = 16;
extern TOSK_TXRX_LIST_ENTRY Global_AdapterTxrxList[TOSK_MAX_TXRX_ADAPTERS];
extern UINT32 Global_TxRxAdapterCount;

VEK_STATUS ToskClearTxRxList();
VEK_STATUS ToskAddAdapterToTxRxList(TOSK_ADAPTER_NODE *Node, UINT8 *DestinationAddress, UINT32 IsSender);
TOSK_TXRX_LIST_ENTRY *ToskGetAdapterMultiTxrxList();
UINT32 ToskGetAdapterMultiTxrxListSize();

// ---- Adapter lists ----------------------------------------------------------------------------------------

typedef UINT32 TOSK_ADAPTER_LIST_TYPE;
inline constexpr TOSK_ADAPTER_LIST_TYPE TOSK_LIST_ALL_DEVICES = 1;
inline constexpr TOSK_ADAPTER_LIST_TYPE TOSK_LIST_NETWORK_DEVICES = 2;
inline constexpr TOSK_ADAPTER_LIST_TYPE TOSK_LIST_SUPPORTED_DEVICES = 3;
inline constexpr TOSK_ADAPTER_LIST_TYPE TOSK_LIST_NVM_UPDATE_DEVICES = 10;

// 0xFFFF in any field matches every value.
typedef struct _TOSK_ADAPTER_FILTER_ENTRY {
    UINT16 VendorId;
    UINT16 DeviceId;
    UINT16 SubVendorId;
    UINT16 SubSystemId;
} TOSK_ADAPTER_FILTER_ENTRY;
static_assert(sizeof(TOSK_ADAPTER_FILTER_ENTRY) == 8);
extern TOSK_ADAPTER_FILTER_ENTRY *Global_UserAdapterFilter;
extern UINT32 Global_UserAdapterFilterSize;

VEK_STATUS ToskGenerateAdapterList(TOSK_ADAPTER_LIST_TYPE ListType, BOOLEAN OpenAdapters, TOSK_ADAPTER_NODE **List);
TOSK_ADAPTER_NODE *ToskGetNthAdapter(TOSK_ADAPTER_NODE *List, UINT32 Index);
UINT32 ToskGetNumberOfAdaptersInList(TOSK_ADAPTER_NODE *List);
void ToskFreeAdapterList(TOSK_ADAPTER_NODE **List);
VEK_STATUS ToskSetUserAdapterFilter(TOSK_ADAPTER_FILTER_ENTRY *Filter, UINT32 Count);
VEK_STATUS ToskFreeUserAdapterFilter();
TOSK_ADAPTER_NODE *ToskAddDeviceLocationToList(TOSK_ADAPTER_NODE **List, VEK_DEVICE_LOCATION Location,
                                               VEK_DEVICE *Device, BOOLEAN OpenAdapter, UINT32 InitFlags);
TOSK_ADAPTER_NODE *ToskAddPciLocationToList(TOSK_ADAPTER_NODE **List, VEK_DEVICE_LOCATION Location,
                                            PCI_DEVICE *Header, BOOLEAN OpenAdapter, UINT32 InitFlags);
VEK_STATUS ToskGenerateAdapterNode(VEK_DEVICE_LOCATION *Location, TOSK_ADAPTER_NODE *Node);

// The element after Node in its list (null at the end).
TOSK_ADAPTER_NODE *_ToskNextAdapter(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskScanForAdapters(TOSK_ADAPTER_LIST_TYPE ListType, BOOLEAN OpenAdapters, TOSK_ADAPTER_NODE **List);
TOSK_ADAPTER_NODE *_ToskAddAdapterToList(TOSK_ADAPTER_NODE *Node, TOSK_ADAPTER_NODE **List);
// Appends a copy of a temporary node and frees the temporary one; the element owns the adapter the temporary node
// opened (its context points at the element), and an adapter whose element could not be made is released. The
// element, or null.
TOSK_ADAPTER_NODE *_ToskAppendAndFreeNode(TOSK_ADAPTER_NODE *Temporary, TOSK_ADAPTER_NODE **List);
// 1 when A sorts before B, 0 when equal, 2 when after.
typedef UINT32 (*TOSK_COMPARE_FUNCTION)(TOSK_ADAPTER_NODE *A, TOSK_ADAPTER_NODE *B);
void _ToskSortAdapterList(TOSK_ADAPTER_NODE **List, TOSK_COMPARE_FUNCTION Compare);
UINT32 _ToskComparePciSbdf(TOSK_ADAPTER_NODE *A, TOSK_ADAPTER_NODE *B);

// ---- Test names, supported tests and status texts ------------------------------------------------------------

typedef struct _TOSK_TEST_NAME_ENTRY {
    UINT32 TestId;
    const CHAR *Name;
} TOSK_TEST_NAME_ENTRY;
inline constexpr UINT32 TOSK_TEST_NAME_ROWS = 55;       // named tests; the "Unknown" row follows them
inline constexpr UINT32 TOSK_UNKNOWN_TEST_ID = 0xFFFFFFFFu;
inline constexpr UINT32 TOSK_MAX_SUPPORTED_TESTS = 67;  // the longest list a back end gives
// The named tests in ascending id order, ended by {TOSK_UNKNOWN_TEST_ID, "Unknown"}.
extern const TOSK_TEST_NAME_ENTRY *const ToskTestNameString;

const CHAR *ToskGetTestNameString(UINT32 TestId);
// *Count holds the capacity of Ids on entry and the number of ids on return.
VEK_STATUS ToskGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *Ids);
// TRUE when the node's list holds TestId; Index, when given, gets its place in the list.
BOOLEAN ToskIsTestSupported(TOSK_ADAPTER_NODE *Node, UINT32 TestId, UINT32 *Index = nullptr);
// *Length holds the buffer's size on entry and the text's size with its terminator on return.
VEK_STATUS ToskGetStatusCodeString(VEK_STATUS Code, CHAR *Buffer, UINT32 *Length);
// TRUE when the node has a usable link (or a loopback) within TimeoutMs (0: the default wait).
BOOLEAN ToskPollForValidLinkState(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag, UINT32 TimeoutMs);
// ---- line loopback (tosktrafficclasstests.cpp; the other offload tests of that file are in toskfeaturetests.h)
// Keeps the adapter's line loopback on, switched on again at every link change, until the stop flag holds 1;
// 1 without a node or a stop flag.
VEK_STATUS ToskTestLineLoopback(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
// ---- end of line loopback

// ---- Virtual adapter list (toskvirtlist.cpp) ----------------------------------------------------------------

// The enabled virtual functions of one physical adapter, in the order the adapter reports them (not sorted),
// every one opened with init flags 0; 0xC5DB7016 when none was found.
VEK_STATUS ToskGenerateVirtualAdapterList(VEK_ADAPTER_HANDLE PhysicalAdapter, TOSK_ADAPTER_NODE **List);
VEK_STATUS _ToskScanForVirtualAdapters(VEK_ADAPTER_HANDLE PhysicalAdapter, TOSK_ADAPTER_NODE **List);
// The virtual list of the node's adapter with its first min(MaxVfs, length) elements opened again with init
// flags 0xFF000000; null without a node or a virtual function. The caller frees it with ToskFreeAdapterList.
TOSK_ADAPTER_NODE *ToskFindAndInitVfs(TOSK_ADAPTER_NODE *PhysicalNode, UINT32 MaxVfs);
// ---- end of virtual adapter list

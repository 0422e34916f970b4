// Diagnostics back end of the fast-ethernet family (module 1): the test table's filler with its record of adapter
// facts, the family slots, the family's self tests (register self-test, interrupt, EEPROM, modem, cipher query),
// the loopback tests and the IPsec engine's known-answer test.
#pragma once

#include <array>

#include "cosk.h"
#include "toskbackend.h"
#include "vekadapter.h"

// ---- The filler ---------------------------------------------------------------------------------------------------

// What the table's conditions look at, read once when the node is opened.
typedef struct _COSK_DIAG_FACTS {
    VEK_MAC_TYPE MacType;
} COSK_DIAG_FACTS;

inline constexpr UINT32 COSK_HW_STATS_SIZE = VEK_COSK_HW_STAT_COUNT * sizeof(UINT64);  // 184

VEK_STATUS _ToskCoskInitFuncPointers(TOSK_ADAPTER_NODE *Node);
void _ToskCoskChooseSlots(const COSK_DIAG_FACTS *Facts, TOSK_SLOT_CHOICE Choices[TOSK_SLOT_COUNT]);
// The rows whose functions are not part of this build, in table order; *Count their number.
const TOSK_PENDING_SLOT *_ToskCoskPendingSlots(UINT32 *Count);

// ---- Family slots -----------------------------------------------------------------------------------------------

VEK_STATUS _ToskCoskUpdateTxStats(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params);
VEK_STATUS _ToskCoskAllocateHwStats(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskCoskGetDefaultLinkSettings(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *Settings);
VEK_STATUS _ToskCoskGetIeeeStats(TOSK_ADAPTER_NODE *Node, TOSK_IEEE_STATS *Stats);
VEK_STATUS _ToskCoskAdapterSpecificInit(TOSK_ADAPTER_NODE *Node, UINT32 InitFlags);
VEK_STATUS _ToskCoskGetTotalBytesTransmitted(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskCoskGetTotalBytesReceived(TOSK_ADAPTER_NODE *Node, UINT64 *Bytes);
VEK_STATUS _ToskCoskGetSupportedTests(TOSK_ADAPTER_NODE *Node, UINT32 *Count, UINT32 *TestIds);

// What the supported-test list looks at.
typedef struct _COSK_LIST_FACTS {
    VEK_MAC_TYPE MacType;
    BOOLEAN FlashAtNonZeroAddress;  // VekGetFlashInfoStructure succeeded with a FlashAddress other than 0
} COSK_LIST_FACTS;

// The list protocol over the facts: Count holds the capacity on entry (a null array counts as 0) and the number
// of supported ids on return; 0xC5DA0002 when that exceeds the capacity; a null Count gives 1.
VEK_STATUS _ToskCoskListSupportedTests(const COSK_LIST_FACTS *Facts, UINT32 *Count, UINT32 *TestIds);

// ---- Self tests ---------------------------------------------------------------------------------------------------

inline constexpr UINT32 COSK_SELF_TEST_ATTEMPTS = 100;
inline constexpr UINT8 COSK_GENERAL_SECURITY = 0x08, COSK_GENERAL_CIPHER_MASK = 0x30, COSK_GENERAL_CIPHER_DES = 0x20,
                       COSK_GENERAL_CIPHER_3DES = 0x30;
inline constexpr UINT32 COSK_CIPHER_DES = 1, COSK_CIPHER_3DES = 3;

VEK_STATUS _ToskCoskTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *Errors, UINT32 *StopFlag);
VEK_STATUS _ToskCoskTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node);
BOOLEAN _ToskCoskTestInterruptOnAdapter(TOSK_ADAPTER_NODE *Node);
// A second interrupt check that nothing calls: the software interrupt unmasked, seen by the system.
BOOLEAN _ToskCoskTestInterruptPropagation(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskCoskTestEeprom(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskCoskTestForModem(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
// The cipher query: kind 1 DES, kind 3 triple DES; any other kind FALSE.
BOOLEAN _ToskCoskIsDesSupported(TOSK_ADAPTER_NODE *Node, UINT32 Kind);
// The form slot 43 holds (its caller passes the node only): TRUE when the engine has either cipher.
BOOLEAN _ToskCoskIsDesSupported(TOSK_ADAPTER_NODE *Node);

// ---- Loopback tests -----------------------------------------------------------------------------------------------

VEK_STATUS _ToskCoskLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params, VEK_LINK_SETTINGS *LinkSettings,
                             UINT8 *Destination, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskCoskTestMacLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskCoskTestPhyLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                    VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data, UINT32 *StopFlag);
VEK_STATUS _ToskCoskTestExternalLoopback(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT16 DataLength, UINT8 *Data,
                                         UINT32 *StopFlag);
VEK_STATUS _ToskCoskPreconfiguredLoopbackTest(TOSK_ADAPTER_NODE *Node, UINT32 Phy, UINT32 *StopFlag);
VEK_STATUS _ToskCoskExternalLoopbackTest(TOSK_ADAPTER_NODE *Node, void *Counts, CHAR *Text, UINT32 *StopFlag);
VEK_STATUS _ToskCoskPerformExternalLoopback(TOSK_ADAPTER_NODE *Node, UINT32 SpeedMbps, UINT32 PacketCount,
                                            CHAR *Text, UINT32 *StopFlag);
// The two parameter sets: the preconfigured one, and the external one with a speed's packet count.
void _ToskCoskPreconfiguredParameters(TOSK_TXRX_PARAMETERS *Params);
void _ToskCoskExternalParameters(TOSK_TXRX_PARAMETERS *Params, UINT32 PacketCount);

// ---- The IPsec engine test ----------------------------------------------------------------------------------------

// The IPCB (FENN_IPSEC_CB, a command block's body) is one of the command block's records, in cosk.h.

inline constexpr UINT32 COSK_IPCB_BYTES = 184, COSK_SECURITY_RECORD_BYTES = 108, COSK_IPSEC_OUTPUT_BYTES = 168;
inline constexpr UINT32 COSK_IPSEC_DATA_MAX = 128, COSK_IPSEC_HEADER_MAX = 32, COSK_IPSEC_RECORD_MAX = 106;
inline constexpr UINT32 COSK_IPSEC_DESCRIPTION_BYTES = 82;
inline constexpr UINT32 COSK_IPSEC_NONE = 20, COSK_IPSEC_3DES = 21, COSK_IPSEC_NO_3DES = 22;

typedef struct _TOSK_IPSEC_TEST {
    UINT16 TestType;
    UINT16 DataSize;
    UINT16 EncryptedOffset;
    CHAR Description[COSK_IPSEC_DESCRIPTION_BYTES];
    UINT8 Data[COSK_IPSEC_DATA_MAX];
} TOSK_IPSEC_TEST;

// A script and its length; the built-in ones and the test map.
typedef struct _COSK_IPSEC_SCRIPT {
    const UINT8 *Bytes;
    UINT32 Length;
} COSK_IPSEC_SCRIPT;
extern const std::array<UINT8, 1021> YorethIPSecData;     // Yoreth engine: five tests fill it exactly
extern const std::array<UINT8, 1217> SelvaNornIPSecData;  // SelvaNorn engine: five tests, 182 bytes unread
extern const std::array<UINT8, VEK_COSK_CONFIG_BYTES> Global_TestIpsecConfigData;

UINT32 _ToskCoskIsIpSecTestable(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskCoskTestIpSecurity(TOSK_ADAPTER_NODE *Node, const COSK_IPSEC_SCRIPT *Script);
VEK_STATUS _ToskCoskPerformIpSecurityTest(TOSK_ADAPTER_NODE *Node, const COSK_IPSEC_SCRIPT *Script);
// Parses the test at *Position (not past End) into Test and loads the blocks; *Position then names the next test.
VEK_STATUS _ToskCoskGetAndUpdateTestData(TOSK_IPSEC_TEST *Test, const UINT8 **Position, const UINT8 *End,
                                         UINT8 *Ipcb, UINT8 *SecurityRecord, VEK_PHYSICAL_ADDRESS IpcbPhysical,
                                         VEK_PHYSICAL_ADDRESS SecurityRecordPhysical,
                                         VEK_PHYSICAL_ADDRESS OutputPhysical, UINT16 AdapterType);
VEK_STATUS _ToskCoskConfigureIpSecTest(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskCoskRestoreConfigFromIpSecState(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskCoskTransmitIpSec(TOSK_ADAPTER_NODE *Node, UINT16 AdapterType, UINT8 *Ipcb);
VEK_STATUS _ToskCoskTransmitIpSecFrame(TOSK_ADAPTER_NODE *Node, FENN_COMMAND_BLOCK *Block, const UINT8 *Frame,
                                       UINT32 DataLength);

// Register, memory and interrupt tests of the diagnostics library: register test matrices, register scripts,
// memory pattern tests, the MSI and MSI-X helpers and the MSI test, and the FIFO, EEPROM, flash-security, EEE,
// wake-up and cable-reflection tests that family back ends place in their test tables.
#pragma once

#include <cstddef>
#include <cstdio>

#include "tosk.h"
#include "veklink.h"

// ---- Register test matrices ----------------------------------------------------------------------------------

// One row of a register test matrix. For a PHY matrix `Register` is page << 16 | register number and only the
// low 16 bits of the values count.
typedef struct _TOSK_REGISTER_MATRIX_ENTRY {
    UINT32 Register;
    UINT32 Mask;           // bits compared
    UINT32 ExpectedValue;  // what the masked read must equal
    UINT32 ReadValue;      // out: MAC the value read; PHY the register's value before the test's write
    UINT32 WriteMask;      // bits written
    UINT32 WriteValue;     // MAC: value written, 0 selects Mask
    UINT16 DelayMicroseconds;
    BOOLEAN Write;         // 1: write before reading
    BOOLEAN Passed;        // out: 1 when the row matched
} TOSK_REGISTER_MATRIX_ENTRY;
static_assert(sizeof(TOSK_REGISTER_MATRIX_ENTRY) == 28);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, Mask) == 4);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, ExpectedValue) == 8);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, ReadValue) == 12);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, WriteMask) == 16);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, WriteValue) == 20);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, DelayMicroseconds) == 24);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, Write) == 26);
static_assert(offsetof(TOSK_REGISTER_MATRIX_ENTRY, Passed) == 27);

VEK_STATUS _ToskGenericTestAdapterRegistersWithMatrix(TOSK_ADAPTER_NODE *Node, TOSK_REGISTER_MATRIX_ENTRY *Rows,
                                                      UINT32 Count, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestPhyRegistersWithMatrix(TOSK_ADAPTER_NODE *Node, TOSK_REGISTER_MATRIX_ENTRY *Rows,
                                                  UINT32 Count, UINT32 *StopFlag);
VEK_STATUS ToskTestAdapterRegistersWithMatrix(TOSK_ADAPTER_NODE *Node, TOSK_REGISTER_MATRIX_ENTRY *Matrix,
                                              UINT32 Count, UINT32 *StopFlag);

// ---- Bit functions and memory patterns ---------------------------------------------------------------------

UINT32 _ToskSetBitsWithMask(UINT32 Old, UINT32 New, UINT32 Mask, UINT32 Width);
BOOLEAN _ToskCompareBitsWithMask(UINT32 Read, UINT32 Expected, UINT32 Mask, UINT32 Width);
UINT32 _ToskBlockMemoryTest(TOSK_ADAPTER_NODE *Node, UINT32 Register, UINT32 Value, UINT32 PatternMask, UINT32 Count,
                            UINT32 Stride, UINT32 *StopFlag);
UINT32 _ToskPatternTest(TOSK_ADAPTER_NODE *Node, UINT32 Register, UINT32 PatternMask, UINT32 ValueMask, UINT32 Count,
                        UINT32 *StopFlag);
// The random entry of the pattern lists: two random 16-bit halves, the high one drawn first.
UINT32 _ToskRandomPattern();

// ---- Register scripts ------------------------------------------------------------------------------------------

typedef enum _TOSK_SCRIPT_OPERATION : UINT32 {
    TOSK_SCRIPT_READ = 1,
    TOSK_SCRIPT_COMPARE = 2,
    TOSK_SCRIPT_WRITE = 3,
    TOSK_SCRIPT_DELAY = 4,
} TOSK_SCRIPT_OPERATION;

typedef enum _TOSK_SCRIPT_MEMORY_TYPE : UINT32 {
    TOSK_SCRIPT_CSR = 1,
    TOSK_SCRIPT_PHY = 2,
    TOSK_SCRIPT_FIFO = 3,
    TOSK_SCRIPT_EEPROM = 4,
    TOSK_SCRIPT_FLASH = 5,
    TOSK_SCRIPT_PCI = 6,
    TOSK_SCRIPT_MSIX = 7,
} TOSK_SCRIPT_MEMORY_TYPE;

// One parsed script line, kept in the node's RegisterScript list in file order.
struct _TOSK_REGISTER_SCRIPT_NODE {
    UINT32 Operation;   // TOSK_SCRIPT_OPERATION
    UINT32 MemoryType;  // TOSK_SCRIPT_MEMORY_TYPE
    UINT32 Register;
    UINT32 Value;
    UINT32 Mask;        // 0xFFFFFFFF: all bits
    UINT32 LineNumber;
    TOSK_REGISTER_SCRIPT_NODE *Next;
};

// The longest line looked at, and the longest word (command, memory type, number) a line may hold.
inline constexpr UINT32 TOSK_SCRIPT_LINE_LENGTH = 255;
inline constexpr UINT32 TOSK_SCRIPT_WORD_LENGTH = 63;

// The memory type's name in messages ("Unknown" for any other value).
const CHAR *_ToskScriptMemoryName(UINT32 MemoryType);

VEK_STATUS _ToskParseOpenScriptFile(TOSK_ADAPTER_NODE *Node, FILE *File, UINT32 *ErrorLine);
VEK_STATUS _ToskAddRegisterScriptNode(TOSK_ADAPTER_NODE *Node, UINT32 Operation, UINT32 MemoryType, UINT32 Register,
                                      UINT32 Value, UINT32 Mask, UINT32 LineNumber);
VEK_STATUS _ToskFreeRegisterScriptStructure(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskTestRegistersFromScriptStructure(TOSK_ADAPTER_NODE *Node, UINT32 *FailedRegister,
                                                 UINT32 *FailedValue, UINT32 *FailedLine);

VEK_STATUS ToskParseScriptFile(TOSK_ADAPTER_NODE *Node, const CHAR *Path, UINT32 *LineNumber);
VEK_STATUS ToskTestRegistersFromScriptFile(TOSK_ADAPTER_NODE *Node, const CHAR *Path, UINT32 *FailedRegister,
                                           UINT32 *FailedValue, UINT32 *LineNumber);
VEK_STATUS ToskTestRegistersFromScriptStructure(TOSK_ADAPTER_NODE *Node, UINT32 *FailedRegister, UINT32 *FailedValue,
                                                UINT32 *LineNumber);

// ---- MSI and MSI-X -------------------------------------------------------------------------------------------

inline constexpr UINT32 TOSK_MSI_ENABLE = 0x00010000u;
inline constexpr UINT32 TOSK_MSIX_ENABLE = 0x80000000u;
inline constexpr UINT16 TOSK_MSI_TEST_MESSAGE = 0xBEEF;

VEK_STATUS _ToskGenericSetMsiTypeInterrupts(TOSK_ADAPTER_NODE *Node, BOOLEAN Msi, BOOLEAN Enable, UINT32 *SavedMsi,
                                            UINT32 *SavedMsix);
VEK_STATUS _ToskGenericSetupAndRestoreMsix(TOSK_ADAPTER_NODE *Node, UINT32 *SavedTable, BOOLEAN Setup);
VEK_STATUS _ToskGenericTestMsiInterrupts(TOSK_ADAPTER_NODE *Node, UINT32 CauseReadRegister, UINT32 CauseSetRegister,
                                         UINT32 MaskClearRegister, UINT32 MaskSetRegister, const UINT8 Causes[32]);

// ---- FIFO, EEPROM, flash security, EEE, wake-up and cable reflections ------------------------------------------

// Handed to the EEE test's progress callback.
typedef struct _TOSK_EEE_TEST_CONTEXT {
    TOSK_ADAPTER_NODE *Node;
    UINT32 *StopFlag;
    VEK_STATUS *Result;
    UINT64 ElapsedMs;
    BOOLEAN Ended;
} TOSK_EEE_TEST_CONTEXT;

inline constexpr UINT32 TOSK_EEE_CALLBACK_MS = 250;
inline constexpr UINT64 TOSK_EEE_TRAFFIC_LIMIT_MS = 30000;
// Aquantia PHY cable diagnostics (clause 45, device 30).
inline constexpr UINT32 TOSK_AQ_TDR_DEVICE = 0x1E;
inline constexpr UINT32 TOSK_AQ_TDR_CONTROL = 0xC470;
inline constexpr UINT16 TOSK_AQ_TDR_RUNNING = 0x10;
inline constexpr UINT32 TOSK_AQ_TDR_PAIR_STATUS = 0xC800;
inline constexpr UINT16 TOSK_AQ_TDR_PAIR_FAULTS = 0x7777;
inline constexpr UINT32 TOSK_AQ_TDR_DISTANCE_A = 0xC801;  // pairs B, C, D at 0xC803, 0xC805, 0xC807

VEK_STATUS _ToskGenericTestFifo(TOSK_ADAPTER_NODE *Node, UINT32 *StopFlag);
VEK_STATUS _ToskFifoPatternTest(TOSK_ADAPTER_NODE *Node, UINT32 DwordCount, UINT32 *StopFlag);
VEK_STATUS _ToskGenericTestEeprom(TOSK_ADAPTER_NODE *Node, UINT16 ChecksumWord);
VEK_STATUS _ToskGenericTestFlashSecurity(TOSK_ADAPTER_NODE *Node);
VEK_STATUS _ToskGenericTestEee(TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
VEK_STATUS _ToskEeeTestCallback(TOSK_EEE_TEST_CONTEXT *Context);
VEK_STATUS _ToskGenericTestWakeUpFilters(TOSK_ADAPTER_NODE *Node, TOSK_TXRX_PARAMETERS *Params,
                                         VEK_LINK_SETTINGS *LinkSettings, UINT32 *StopFlag);
BOOLEAN _ToskAquantiaPerformTdrCheck(TOSK_ADAPTER_NODE *Node, UINT32 Distances[4], BOOLEAN *CableGood);

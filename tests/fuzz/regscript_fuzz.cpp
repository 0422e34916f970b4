// The register-script reader on arbitrary script text: the text is read as a script file into a node's list and
// the list is run against an in-memory adapter with the test-only module's shape (registers, a 64-word NVM, a
// 4 KB flash, a 256-dword packet buffer, PHY registers by page; accesses past an end fail). Properties: no
// crash or sanitizer report, a syntax error names a line that was read, every listed line comes from a line
// read, in order, and the list is freed whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "pci_i.h"
#include "tosk.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// A new one is built for each input, so no register, NVM or flash content carries over from the
// last run. The vector sizes double as the bounds the access functions test; the maps have no end
// and create a zero entry for a key first read.
struct Adapter {
    std::map<UINT32, UINT32> Registers;
    std::map<UINT32, UINT16> Phy;
    std::vector<UINT16> Nvm = std::vector<UINT16>(64, 0);
    std::vector<UINT8> Flash = std::vector<UINT8>(4096, 0xFF);
    std::vector<UINT32> Fifo = std::vector<UINT32>(256, 0);
    std::map<UINT32, UINT32> Config;
};
// The access functions ignore the handle or location they are given and work on this adapter, so
// it has to be set before a script runs.
Adapter *g_adapter = nullptr;

}  // namespace

// ---- What the script code calls ------------------------------------------------------------------------------

VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }
// Plain malloc and free let the sanitizers track each script allocation, so an overrun or a node
// left unfreed is reported.
void *_VekAllocateMemory(UINT32 ByteCount, const CHAR *, UINT32) { return std::malloc(ByteCount); }
void _VekFreeMemory(void *Address, const CHAR *, UINT32) { std::free(Address); }
VEK_STATUS _ToskMakeCode(VEK_STATUS Code) { return Code; }
void _ToskSeedRandomNumberGenerator() {}
void VekDelayMicroseconds(UINT32) {}

VEK_STATUS VekReadMacRegister32(VEK_ADAPTER_HANDLE, VEK_REGISTER Offset, UINT32 *Value) {
    // Only dword-aligned offsets pass: 0x1002 & 3 is 2, so it fails, while 0x1004 passes.
    if ((Offset & 3) != 0) return VEK_INVALID_PARAMETER;
    *Value = g_adapter->Registers[Offset];
    return VEK_SUCCESS;
}
VEK_STATUS VekWriteMacRegister32(VEK_ADAPTER_HANDLE, VEK_REGISTER Offset, UINT32 Value) {
    if ((Offset & 3) != 0) return VEK_INVALID_PARAMETER;
    g_adapter->Registers[Offset] = Value;
    return VEK_SUCCESS;
}
// Page and register share one key: page 2, register 0x10 becomes 0x20010. The mask keeps high
// register bits from spilling into the page.
VEK_STATUS VekReadPhyRegister16Ex(VEK_ADAPTER_HANDLE, UINT32 Page, VEK_REGISTER Register, UINT16 *Value) {
    *Value = g_adapter->Phy[Page << 16 | (Register & 0xFFFF)];
    return VEK_SUCCESS;
}
VEK_STATUS VekWritePhyRegister16Ex(VEK_ADAPTER_HANDLE, UINT32 Page, VEK_REGISTER Register, UINT16 Value) {
    g_adapter->Phy[Page << 16 | (Register & 0xFFFF)] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS VekReadFifo32(VEK_ADAPTER_HANDLE, UINT32 Index, UINT32 *Value) {
    if (Index >= g_adapter->Fifo.size()) return VEK_INVALID_PARAMETER;
    *Value = g_adapter->Fifo[Index];
    return VEK_SUCCESS;
}
VEK_STATUS VekWriteFifo32(VEK_ADAPTER_HANDLE, UINT32 Index, UINT32 Value) {
    if (Index >= g_adapter->Fifo.size()) return VEK_INVALID_PARAMETER;
    g_adapter->Fifo[Index] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS VekReadEeprom16(VEK_ADAPTER_HANDLE, UINT32 Word, UINT16 *Value) {
    // The index counts 16-bit words, so 63 is the last one that passes.
    if (Word >= g_adapter->Nvm.size()) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = g_adapter->Nvm[Word];
    return VEK_SUCCESS;
}
VEK_STATUS VekWriteEeprom16(VEK_ADAPTER_HANDLE, UINT32 Word, UINT16 Value) {
    if (Word >= g_adapter->Nvm.size()) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    g_adapter->Nvm[Word] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS VekReadFlash8(VEK_ADAPTER_HANDLE, UINT32 Offset, UINT8 *Value) {
    if (Offset >= g_adapter->Flash.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = g_adapter->Flash[Offset];
    return VEK_SUCCESS;
}
VEK_STATUS VekWriteFlash8(VEK_ADAPTER_HANDLE, UINT32 Offset, UINT8 Value) {
    if (Offset >= g_adapter->Flash.size()) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    // The byte is replaced whole, with no erase needed first, so a read returns exactly what was
    // last written.
    g_adapter->Flash[Offset] = Value;
    return VEK_SUCCESS;
}
VEK_STATUS VekReadPciConfig32(VEK_DEVICE_LOCATION, UINT32 DwordIndex, UINT32 *Value) {
    // The map would accept any index, so the limit is explicit: 1024 dwords, or 4096 bytes of
    // configuration space.
    if (DwordIndex >= 1024) return VEK_INVALID_PARAMETER;
    *Value = g_adapter->Config[DwordIndex];
    return VEK_SUCCESS;
}
VEK_STATUS VekWritePciConfig32(VEK_DEVICE_LOCATION, UINT32 DwordIndex, UINT32 Value) {
    if (DwordIndex >= 1024) return VEK_INVALID_PARAMETER;
    g_adapter->Config[DwordIndex] = Value;
    return VEK_SUCCESS;
}

// ---- The target ---------------------------------------------------------------------------------------------------

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    // The node is zeroed once and reused for every input, so each run relies on the one before it
    // having left the script list empty.
    static auto *node = static_cast<TOSK_ADAPTER_NODE *>(std::calloc(1, sizeof(TOSK_ADAPTER_NODE)));
    Adapter adapter;
    g_adapter = &adapter;

    FILE *file = fmemopen(const_cast<uint8_t *>(Data), Size, "rb");
    if (file == nullptr) {
        if (Size != 0) std::abort();  // fmemopen refuses only an empty buffer
        return 0;
    }
    // The marker stands for "no error line"; a successful parse must leave it untouched.
    UINT32 error_line = 0xFFFFFFFF;
    const VEK_STATUS parsed = _ToskParseOpenScriptFile(node, file, &error_line);
    std::fclose(file);

    UINT32 lines_in_input = 0;
    for (size_t i = 0; i < Size; ++i) lines_in_input += Data[i] == '\n';
    // A last line without a newline still counts: "a\nb" has one newline but two lines, "a\n" just
    // one.
    if (Size != 0 && Data[Size - 1] != '\n') ++lines_in_input;
    if (parsed == TOSK_STATUS_SCRIPT_SYNTAX_ERROR) {
        if (error_line == 0 || error_line > lines_in_input) std::abort();
    } else if (parsed != VEK_SUCCESS || error_line != 0xFFFFFFFF) {
        std::abort();
    }
    UINT32 last = 0;
    for (const TOSK_REGISTER_SCRIPT_NODE *line = node->RegisterScript; line != nullptr; line = line->Next) {
        // Line numbers must rise strictly from 1, so one script line yields at most one node; gaps
        // are allowed.
        if (line->LineNumber <= last || line->LineNumber > lines_in_input) std::abort();
        // This takes READ and DELAY as the lowest and highest operation values; an operation added
        // outside them would abort here.
        if (line->Operation < TOSK_SCRIPT_READ || line->Operation > TOSK_SCRIPT_DELAY) std::abort();
        if (line->Operation == TOSK_SCRIPT_DELAY) {
            const_cast<TOSK_REGISTER_SCRIPT_NODE *>(line)->Value &= 0xFFFF;  // no long waits (delays return at once)
        }
        last = line->LineNumber;
    }
    UINT32 reg = 0, value = 0, failed_line = 0;
    const VEK_STATUS run = _ToskTestRegistersFromScriptStructure(node, &reg, &value, &failed_line);
    if (run != VEK_SUCCESS && run != TOSK_STATUS_REGISTER_TEST_FAILED) std::abort();
    // After the loop, last is the final node's line number. With an empty list it is 0, so any
    // reported failure aborts.
    if (run == TOSK_STATUS_REGISTER_TEST_FAILED && (failed_line == 0 || failed_line > last)) std::abort();
    _ToskFreeRegisterScriptStructure(node);
    // The free must also reset the list head, or the next input would start with a pointer to
    // freed nodes.
    if (node->RegisterScript != nullptr) std::abort();
    g_adapter = nullptr;
    return 0;
}

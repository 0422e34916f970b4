// Diagnostics back end of the 10 Gb family: the interrupt tests. The MSI test runs the core's engine over the
// family's cause registers; the MSI-X test raises every vector's cause by software and watches the message the
// device writes into the vector's slot of host memory, in the first generation's way or the later generations'
// (with the hardware clearing the causes itself). The MSI-X table, the message-control state and the interrupt
// masks come back as they were on every path.
#include <algorithm>

#include "module3.h"
#include "pci_i.h"
#include "prax_d.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kDebug = 0x100000, kFailure = 0x900000;
constexpr VEK_REGISTER kEicr = 0x800, kEics = 0x808, kEiac = 0x810, kEims = 0x880, kEimc = 0x888, kGpie = 0x898;
constexpr VEK_REGISTER kThrottle = 0x900, kPacketBufferStatus = 0x11068;
// The MSI-X value contains the MSI bit 0x40000000, so clearing the MSI-X bits at the end of that
// test clears the MSI bit too.
constexpr UINT32 kGpieMsi = 0x40000000, kGpieMsix = 0xC0000010;
// A filler that cannot pass for a delivered message: 0x55555555 with a single vector bit added is
// still far from all ones, so Arrived stays false until the device overwrites the slot.
constexpr UINT32 kUndelivered = 0x55555555;

VEK_STATUS Failed() { return _ToskMakeCode(TOSK_STATUS_INTERRUPT_TEST_FAILED); }

// Some callers drop the value: they read the cause register only for the effect of the read, which
// discards pending causes. If the register read fills in nothing, the result is 0.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
// The pause keeps consecutive register writes at least a microsecond apart.
void WriteSettled(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    VekWriteMacRegister32(Handle, Offset, Value);
    VekDelayMicroseconds(1);
}

// The slot is memory the device writes to. It is reached through the copy and fill helpers here
// and below, and is not dereferenced directly.
UINT32 MessageWord(const TOSK_MSIX_VECTOR &Vector) {
    UINT32 word = 0;
    VekKtoUMemcpy(&word, Vector.MessageSlot, sizeof word);
    return word;
}
void FillMessage(const TOSK_MSIX_VECTOR &Vector, UINT32 Word) { VekUtoKMemcpy(Vector.MessageSlot, &Word, sizeof Word); }
// The expected message has every bit set except the vector's own. For vector bit 0x8 that is
// 0xFFFFFFF7, and adding 0x8 gives all ones, while a cleared slot gives only 0x8.
bool Arrived(const TOSK_MSIX_VECTOR &Vector) { return (MessageWord(Vector) | Vector.VectorBit) == 0xFFFFFFFF; }

void FreeInterruptPages(TOSK_ADAPTER_NODE *Node) { _ToskFreeExtendedInterruptCapabilities(Node); }

// The saved table with MSI/MSI-X switched for the run and everything put back when it goes.
class SavedTable {
  public:
    // The interrupt control is switched only once the buffer exists. After a failed allocation
    // nothing has been changed, and the caller sees it through operator bool and can simply
    // return.
    explicit SavedTable(TOSK_ADAPTER_NODE *Node)
        : node_(Node), table_(static_cast<UINT32 *>(_VekAllocateMemory(PRAX_MSIX_SAVED_TABLE_BYTES, __FILE__, __LINE__))) {
        if (table_ == nullptr) {
            VekMaskedDebugPrint(kFailure, "Could not allocate memory to save current MSI-X table");
            return;
        }
        VekKMemset(table_, 0, PRAX_MSIX_SAVED_TABLE_BYTES);
        _ToskGenericSetMsiTypeInterrupts(Node, FALSE, TRUE, &msi_, &msix_);
    }
    // Only the buffer is released here. The table entries and the control state go back through
    // _ToskPraxSetupAndRestoreMsix and RestoreControl, which a test has to call before this object
    // ends.
    ~SavedTable() { _VekFreeMemory(table_, __FILE__, __LINE__); }
    // The object owns its buffer, so a copy would free the same memory twice.
    SavedTable(const SavedTable &) = delete;
    SavedTable &operator=(const SavedTable &) = delete;
    explicit operator bool() const { return table_ != nullptr; }
    UINT32 *Data() const { return table_; }
    // Hands back the two values that the constructor's call stored in msi_ and msix_, so it
    // belongs after a successful construction.
    void RestoreControl() { _ToskGenericSetMsiTypeInterrupts(node_, FALSE, FALSE, &msi_, &msix_); }

  private:
    TOSK_ADAPTER_NODE *node_;
    UINT32 *table_;
    UINT32 msi_ = 0, msix_ = 0;
};

// Prints the message found beside the one expected, then the vector's table entry as the device
// holds it. An entry is four dwords, so vector 5 covers dwords 20 to 23.
void LogVectorFailure(TOSK_ADAPTER_NODE *Node, const TOSK_MSIX_VECTOR &Vector, UINT32 Index, UINT32 Control) {
    VekMaskedDebugPrint(kFailure, " MSI-X Interrupt Test: Failed. Message Received/Expected %8.8X/%8.8X\n",
                        MessageWord(Vector), ~Vector.VectorBit);
    VekMaskedDebugPrint(kFailure, " MSI-X PCI-E message control word 0x%08x\n", Control);
    for (UINT32 n = 0; n < 4; ++n) {
        UINT32 dword = 0;
        VekReadMsixMemory32(Node->AdapterHandle, 4 * Index + n, &dword);
        VekMaskedDebugPrint(kFailure, " MSIx Table[%d] DWORD%d = 0x%08x\n", static_cast<int>(Index),
                            static_cast<int>(n), dword);
    }
}

}  // namespace

// MessageControl is the whole first dword of the capability. Its upper half holds the table size
// minus one in the low 11 bits: 0x003F0011 gives 63 + 1 = 64 entries, and a node with 18 vectors
// then tests 18.
UINT32 _ToskPraxMsixVectorsToTest(UINT32 NodeVectors, UINT32 MessageControl) {
    const UINT32 table = ((MessageControl >> 16) & 0x7FF) + 1;
    return std::min(NodeVectors, table);
}

// Masks first and reads the cause register last, so that a cause arriving during the 10 ms wait is
// discarded as well.
void _ToskPraxClearInterruptMask(VEK_ADAPTER_HANDLE Handle) {
    VekWriteMacRegister32(Handle, kEimc, 0xFFFFFFFF);
    VekDelayMilliseconds(10);
    Read(Handle, kEicr);
}

// Flags gets 1 for each cause bit the MSI engine is to test: bits 0 to 19 and 30 always, and bit
// 31 only for types below 0x30002. Without a node or handle the type counts as 0, so bit 31 is
// set.
void _ToskPraxDetermineInterruptBits(TOSK_ADAPTER_NODE *Node, UINT8 Flags[32]) {
    if (Flags == nullptr) return;
    const VEK_MAC_TYPE g = Node != nullptr && Node->AdapterHandle != nullptr ? VekGetMacType(Node->AdapterHandle) : 0;
    for (UINT32 bit = 0; bit < 32; ++bit) Flags[bit] = bit <= 19 || bit == 30 ? 1 : 0;
    Flags[31] = g < 0x30002 ? 1 : 0;
}

// Setup saves the table into Saved and points each vector at its slot; any Setup other than TRUE
// writes Saved back. Both calls need the same Vectors, or entries would be left changed or
// overwritten with values that were not read.
VEK_STATUS _ToskPraxSetupAndRestoreMsix(TOSK_ADAPTER_NODE *Node, UINT32 *Saved, BOOLEAN Setup, UINT32 Vectors) {
    if (Node == nullptr || Saved == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    if (info.MsixVectors == nullptr) return VEK_SUCCESS;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    // The saved table holds 128 vectors: never more are saved or written back.
    const UINT32 count = std::min({Vectors, info.MsixVectorCount, PRAX_MSIX_SAVED_VECTORS});
    auto write = [&](UINT32 Index, UINT32 Value) {
        VekWriteMsixMemory32(handle, Index, Value);
        VekDelayMicroseconds(1);
    };
    if (Setup != TRUE) {
        for (UINT32 v = 0; v < count; ++v) {
            // The control dword goes first, so a vector that was masked before the test is masked
            // again before its address and data change.
            write(4 * v + 3, Saved[4 * v + 3]);
            write(4 * v + 0, Saved[4 * v + 0]);
            write(4 * v + 1, Saved[4 * v + 1]);
            write(4 * v + 2, Saved[4 * v + 2]);
        }
        return VEK_SUCCESS;
    }
    // The whole range is read before the first entry is overwritten, so Saved holds only the
    // original values.
    for (UINT32 v = 0; v < count; ++v) {
        for (UINT32 n = 0; n < 4; ++n) {
            VekReadMsixMemory32(handle, 4 * v + n, &Saved[4 * v + n]);
            VekDelayMicroseconds(1);
        }
    }
    for (UINT32 v = 0; v < count; ++v) {
        const TOSK_MSIX_VECTOR &vector = info.MsixVectors[v];
        // The 64-bit slot address is split over two dwords: 0x123456000 becomes 0x23456000 here
        // and 0x1 in the next one.
        write(4 * v + 0, static_cast<UINT32>(vector.MessageAddress));
        write(4 * v + 1, static_cast<UINT32>(vector.MessageAddress >> 32));
        // This is the word the device writes into the slot when the vector fires, and the one
        // Arrived later looks for.
        write(4 * v + 2, vector.InverseMask);
        // A zero control dword unmasks the vector. It comes last, when address and data are
        // already complete.
        write(4 * v + 3, 0);
    }
    for (UINT32 v = 0; v < count; ++v) VekKMemset(info.MsixVectors[v].MessageSlot, 0, 4);
    return VEK_SUCCESS;
}

VEK_STATUS _ToskPraxTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    _ToskPraxClearInterruptMask(handle);
    VekMaskedDebugPrint(kDebug, "Resetting Adapter to put into known state.");
    VekResetAdapter(handle);
    ToskSetExtendedInterruptCapabilities(Node);
    // From here on the node shows no MSI-X capability while the MSI engine runs; the capability
    // call above has just filled this information in.
    Node->InterruptInfo.MsixCapabilityOffset = 0;
    VEK_STATUS result = VEK_SUCCESS;
    // A port without MSI is not a failure: the result stays VEK_SUCCESS, and the pages are still
    // freed and the adapter stopped below.
    if (Node->InterruptInfo.MsiMessagePage == nullptr || Node->InterruptInfo.MsiCapabilityOffset == 0) {
        VekMaskedDebugPrint(kDebug, "MSI test is unsupported.");
    } else {
        UINT8 flags[32] = {};
        _ToskPraxDetermineInterruptBits(Node, flags);
        // The MSI bit is set only around the engine's run. Both writes change that bit alone and
        // keep the rest of the register.
        VekWriteMacRegister32(handle, kGpie, Read(handle, kGpie) | kGpieMsi);
        result = _ToskGenericTestMsiInterrupts(Node, kEicr, kEics, kEimc, kEims, flags);
        VekWriteMacRegister32(handle, kGpie, Read(handle, kGpie) & ~kGpieMsi);
    }
    FreeInterruptPages(Node);
    VekStopAdapter(handle);
    return result;
}

VEK_STATUS _Toskm402TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    // Node, its handle and the vector array are taken as present; _ToskPraxTestMsiXInterrupts
    // checks them before calling.
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    SavedTable saved(Node);
    if (!saved) return Failed();
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    UINT32 control = 0;
    // Configuration space is addressed in dwords here, so the byte offset is divided by 4: 0x70
    // becomes dword 28.
    VekReadPciConfig32(Node->DeviceLocation, info.MsixCapabilityOffset / 4, &control);
    // Limited by the node, by the table size the device reports and by the room in the saved
    // table. The same number serves setup, test and restore.
    const UINT32 vectors = std::min(_ToskPraxMsixVectorsToTest(info.MsixVectorCount, control), PRAX_MSIX_SAVED_VECTORS);
    VekMaskedDebugPrint(kDebug, "%d MSIx vectors enabled by PCI-E 0x72 (EEPROM word 0x16)\n", static_cast<int>(vectors));
    WriteSettled(handle, kEims, 0);
    WriteSettled(handle, kEimc, 0);
    WriteSettled(handle, kEiac, 0);
    Read(handle, kEicr);
    VekWriteMacRegister32(handle, kGpie, kGpieMsix);
    _ToskPraxSetupAndRestoreMsix(Node, saved.Data(), TRUE, vectors);
    UINT32 passed = 0;
    if (vectors > 0) {
        UINT32 causes = 0;
        for (UINT32 i = 0; i < vectors; ++i) {
            VekKMemset(info.MsixVectors[i].MessageSlot, 0, 4);
            causes |= info.MsixVectors[i].VectorBit;
        }
        VekWriteMacRegister32(handle, kEims, causes);
        // The filler is written after the causes are enabled, so a message set off by the enabling
        // itself is overwritten and cannot count as a delivery.
        for (UINT32 i = 0; i < vectors; ++i) FillMessage(info.MsixVectors[i], kUndelivered);
        VekWriteMacRegister32(handle, kEiac, causes);
        for (UINT32 i = 0; i < vectors; ++i) {
            const TOSK_MSIX_VECTOR &vector = info.MsixVectors[i];
            UINT32 masked = 0;
            VekWriteMsixMemory32(handle, 4 * i + 3, 1);
            // The value is not used. Reading back makes sure the mask write has reached the device
            // before the cause is raised.
            VekReadMsixMemory32(handle, 4 * i + 3, &masked);
            // The cause is raised while the vector is masked, so the device has to hold the
            // message back. Unmasking below releases it, and the slot is then checked after 10 ms.
            VekWriteMacRegister32(handle, kEics, vector.VectorBit);
            VekDelayMicroseconds(500);
            VekMaskedDebugPrint(kDebug, "Packet buffer status 0x%08x\n", Read(handle, kPacketBufferStatus));
            VekWriteMsixMemory32(handle, 4 * i + 3, 0);
            VekDelayMilliseconds(10);
            if (!Arrived(vector)) {
                LogVectorFailure(Node, vector, i, control);
                // One undelivered message ends the loop. Passed then stays below vectors, which
                // the check after the loop turns into a failure.
                break;
            }
            ++passed;
        }
    } else {
        VekWriteMacRegister32(handle, kEims, 0);
        VekWriteMacRegister32(handle, kEiac, 0);
    }
    const UINT32 left = Read(handle, kEicr);
    VEK_STATUS result = VEK_SUCCESS;
    // Delivery alone does not pass the test: with auto-clear on, the low 16 cause bits must be
    // zero again by now. The upper bits are not judged.
    if ((left & 0xFFFF) != 0 || passed < vectors) {
        VekMaskedDebugPrint(kFailure, "MSI-X Interrupt Test:  Failed Auto-Clear test.");
        VekMaskedDebugPrint(kFailure, "Vectors test %d out of %d. InterruptRegister = 0x%08x (should be 0).",
                            static_cast<int>(passed), static_cast<int>(vectors), left);
        result = Failed();
    }
    // The interrupts are masked and pending causes dropped before the control state and the table
    // go back, so no vector fires into a half-restored table.
    _ToskPraxClearInterruptMask(handle);
    saved.RestoreControl();
    VekWriteMacRegister32(handle, kEims, 0);
    VekWriteMacRegister32(handle, kEimc, 0);
    Read(handle, kEicr);
    _ToskPraxSetupAndRestoreMsix(Node, saved.Data(), FALSE, vectors);
    return result;
}

VEK_STATUS _Toskm401TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    SavedTable saved(Node);
    if (!saved) return Failed();
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    const UINT32 vectors = std::min(info.MsixVectorCount, PRAX_MSIX_SAVED_VECTORS);
    WriteSettled(handle, kEicr, 0);
    WriteSettled(handle, kEims, 0);
    WriteSettled(handle, kEimc, 0);
    WriteSettled(handle, kEiac, 0);
    _ToskPraxSetupAndRestoreMsix(Node, saved.Data(), TRUE, vectors);
    UINT32 causes = 0;
    for (UINT32 i = 0; i < vectors; ++i) causes |= info.MsixVectors[i].VectorBit;
    VekWriteMacRegister32(handle, kEims, causes);
    bool failed = false;
    // First pass, with auto-clear off: each vector must show its bit in the cause register and
    // also deliver its message. The loop goes on after a failure, so every faulty vector is
    // logged.
    for (UINT32 i = 0; i < vectors; ++i) {
        const TOSK_MSIX_VECTOR &vector = info.MsixVectors[i];
        VekWriteMacRegister32(handle, kEics, vector.VectorBit);
        VekDelayMicroseconds(50);
        const UINT32 cause = Read(handle, kEicr);
        if ((cause & vector.VectorBit) == 0) {
            VekMaskedDebugPrint(kFailure, " MSI-X Interrupt Test: Failed. EICR is %8.8X but Expected %8.8X\n", cause,
                                vector.VectorBit);
            failed = true;
        } else if (!Arrived(vector)) {
            VekMaskedDebugPrint(kFailure, " MSI-X Interrupt Test: Failed. Message Received/Expected %8.8X/%8.8X\n",
                                MessageWord(vector), ~vector.VectorBit);
            failed = true;
        }
    }
    VEK_STATUS result = failed ? Failed() : VEK_SUCCESS;
    // The auto-clear pass runs only when all vectors worked without it, so a failure there points
    // to the clearing or to delivery under it.
    if (!failed) {
        VekMaskedDebugPrint(kDebug, "Starting auto-clear test\n");
        // The slots still hold the messages of the first pass, which Arrived would accept again,
        // so they are emptied before the second one.
        for (UINT32 i = 0; i < vectors; ++i) VekKMemset(info.MsixVectors[i].MessageSlot, 0, 4);
        VekWriteMacRegister32(handle, kEiac, causes);
        UINT32 passed = 0;
        for (UINT32 i = 0; i < vectors; ++i) {
            const TOSK_MSIX_VECTOR &vector = info.MsixVectors[i];
            VekWriteMacRegister32(handle, kEics, vector.VectorBit);
            VekDelayMicroseconds(50);
            if (!Arrived(vector)) {
                VekMaskedDebugPrint(kFailure, " MSI-X Interrupt Test: Failed. Message Received/Expected %8.8X/%8.8X\n",
                                    MessageWord(vector), ~vector.VectorBit);
                break;
            }
            ++passed;
        }
        const UINT32 left = Read(handle, kEicr);
        // The cause register was not read during this pass, so a low bit still set means the
        // hardware did not clear it by itself.
        if ((left & 0xFFFF) != 0 || passed < vectors) {
            VekMaskedDebugPrint(kFailure, "MSI-X Interrupt Test:  Failed Auto-Clear test.");
            result = Failed();
        }
    }
    VekSetInterrupts(handle, FALSE);
    VekDelayMicroseconds(1000);
    saved.RestoreControl();
    // The throttle registers lie 4 bytes apart, one for each vector tested: vector 3 is at 0x90C.
    for (UINT32 j = 0; j < vectors; ++j) VekWriteMacRegister32(handle, kThrottle + 4 * j, 0);
    _ToskPraxSetupAndRestoreMsix(Node, saved.Data(), FALSE, vectors);
    return result;
}

VEK_STATUS _ToskPraxTestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekResetAdapter(handle);
    // Fills in the interrupt information that both tests use. Every return after this point has to
    // go through FreeInterruptPages.
    ToskSetExtendedInterruptCapabilities(Node);
    if (Node->InterruptInfo.MsixVectors == nullptr) {
        FreeInterruptPages(Node);
        return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    }
    VekWriteMacRegister32(handle, kGpie, Read(handle, kGpie) | kGpieMsix);
    const VEK_MAC_TYPE g = VekGetMacType(handle);
    // Types below 0x30001 run neither test and keep this status, but still pass through the
    // register cleanup and the freeing below.
    VEK_STATUS result = VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
    if (g == 0x30001) {
        result = _Toskm401TestMsiXInterrupts(Node);
    } else if (g > 0x30001) {
        result = _Toskm402TestMsiXInterrupts(Node);
    }
    // The mask is the exact complement of kGpieMsix, so the three bits set above go off and the
    // others stay as they are.
    VekWriteMacRegister32(handle, kGpie, Read(handle, kGpie) & 0x3FFFFFEF);
    FreeInterruptPages(Node);
    return result;
}

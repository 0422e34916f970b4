// Diagnostics back end of the gigabit family: the MSI-X interrupt test. Each vector's cause is raised by software
// and its message must land in the vector's word of the message page; on the later controllers the hardware must
// also clear the causes itself after delivery (auto-clear) and, on the m116 kind, hold a masked vector's message
// until the vector is unmasked. Three controller generations, chosen by MAC type, differ in their cause registers.
// Each run saves the MSI-X table, the message-control state and the interrupt configuration registers it changes,
// and puts all of them back.
#include <initializer_list>

#include "brel_d.h"
#include "module0.h"
#include "pci_i.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

constexpr UINT32 kDebug = 0x100000;
constexpr UINT32 kSavedTableBytes = 2048;  // four dwords for each of up to 128 vectors

constexpr VEK_REGISTER kIcr = 0x00C0, kIcs = 0x00C8, kIms = 0x00D0, kImc = 0x00D8;
constexpr VEK_REGISTER kCtrlExt = 0x0018;
constexpr VEK_REGISTER kIvarMisc = 0x00E4;  // the m114 kind's causes-to-vector allocation
constexpr VEK_REGISTER kGpie = 0x1514;
constexpr VEK_REGISTER kEics = 0x1520, kEims = 0x1524, kEimc = 0x1528, kEiac = 0x152C, kEicr = 0x1580;
constexpr VEK_REGISTER kVectorMap = 0x1600;  // + 4 * vector, the m115 kind
constexpr VEK_REGISTER kPendingBits = 0x5B68;
constexpr UINT32 kCtrlExtMsix = 0x80000000u;
constexpr UINT32 kGpieMsix = 0xC0000010u;
constexpr UINT32 kOtherCausesVector = 0x80000000u;
constexpr UINT32 kOtherCause = 0x04000000u;

UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}
void Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    (void)VekWriteMacRegister32(Handle, Offset, Value);
}
// Writes and waits 1 µs, as every access of the set-up and clean-up does.
void WriteSettled(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    Write(Handle, Offset, Value);
    VekDelayMicroseconds(1);
}
void ReadSettled(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    (void)Read(Handle, Offset);
    VekDelayMicroseconds(1);
}

UINT32 MessageWord(const TOSK_MSIX_VECTOR &Vector) {
    UINT32 word = 0;
    VekKtoUMemcpy(&word, Vector.MessageSlot, sizeof word);
    return word;
}
void ClearMessage(const TOSK_MSIX_VECTOR &Vector) { VekKMemset(Vector.MessageSlot, 0, 4); }
// The message arrived when the word equals the message data in every bit but the cause bit.
bool Arrived(const TOSK_MSIX_VECTOR &Vector) { return (MessageWord(Vector) | Vector.VectorBit) == 0xFFFFFFFF; }
void LogMessage(const TOSK_MSIX_VECTOR &Vector, bool Passed) {
    VekMaskedDebugPrint(kDebug,
                        Passed ? " MSI-X Interrupt Test: OK. Message Received/Expected %8.8X/%8.8X\n"
                               : " MSI-X Interrupt Test: Failed. Message Received/Expected %8.8X/%8.8X\n",
                        MessageWord(Vector), Vector.InverseMask);
}

// The vectors the capability's table offers, at most the node's: bits 16-26 of its first dword, plus one.
UINT32 TableVectors(TOSK_ADAPTER_NODE *Node) {
    UINT32 capability = 0;
    VekReadPciConfig32(Node->DeviceLocation, Node->InterruptInfo.MsixCapabilityOffset / 4, &capability);
    const UINT32 table = ((capability >> 16) & 0x7FF) + 1;
    return table < Node->InterruptInfo.MsixVectorCount ? table : Node->InterruptInfo.MsixVectorCount;
}

// The frame the three generations share: the saved table and message-control state, MSI-X on for the run, and
// everything put back afterwards, whatever the run found.
class MsixRun {
public:
    explicit MsixRun(TOSK_ADAPTER_NODE *Node) : node_(Node), handle_(Node->AdapterHandle) {
        saved_ = static_cast<UINT32 *>(_VekAllocateMemory(kSavedTableBytes, __FILE__, __LINE__));
        if (saved_ == nullptr) {
            VekMaskedDebugPrint(kDebug, "Could not allocate memory to save current MSI-X table\n");
            return;
        }
        VekKMemset(saved_, 0, kSavedTableBytes);
        (void)_ToskGenericSetMsiTypeInterrupts(Node, FALSE, TRUE, &msi_, &msix_);
    }
    ~MsixRun() { _VekFreeMemory(saved_, __FILE__, __LINE__); }
    MsixRun(const MsixRun &) = delete;
    MsixRun &operator=(const MsixRun &) = delete;

    bool Ready() const { return saved_ != nullptr; }
    void SetUpTable() { (void)_ToskBrelSetupAndRestoreMsix(node_, saved_, TRUE); }
    // Message control back first, then the generation's registers (`ClearRegisters`), then the table.
    template <typename Clear>
    void Restore(Clear ClearRegisters) {
        (void)_ToskGenericSetMsiTypeInterrupts(node_, FALSE, FALSE, &msi_, &msix_);
        ClearRegisters(handle_);
        (void)_ToskBrelSetupAndRestoreMsix(node_, saved_, FALSE);
    }

private:
    TOSK_ADAPTER_NODE *node_;
    VEK_ADAPTER_HANDLE handle_;
    UINT32 *saved_ = nullptr;
    UINT32 msi_ = 0, msix_ = 0;
};

void ClearLegacy(VEK_ADAPTER_HANDLE Handle) {
    WriteSettled(Handle, kIms, 0);
    WriteSettled(Handle, kImc, 0);
    ReadSettled(Handle, kIcr);
}

}  // namespace

void _ToskBrelSetupAndRestoreMsix(TOSK_ADAPTER_NODE *Node, UINT32 *SavedTable, BOOLEAN Setup) {
    (void)_ToskGenericSetupAndRestoreMsix(Node, SavedTable, Setup);
}

VEK_STATUS _ToskM114TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = _ToskMakeCode(TOSK_STATUS_INTERRUPT_TEST_FAILED);
    MsixRun run(Node);
    if (!run.Ready()) return status;
    // Bit 31 of the extended control turns the MSI-X mode on for the run; its earlier value comes back after.
    const UINT32 ctrl_ext = Read(handle, kCtrlExt);
    Write(handle, kCtrlExt, ctrl_ext | kCtrlExtMsix);
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    const UINT32 vectors = TableVectors(Node);
    VekMaskedDebugPrint(kDebug, "%d MSIx vectors enabled by word 0x1B in EEPROM\n", vectors);
    ClearLegacy(handle);
    run.SetUpTable();

    bool passed = true;
    for (UINT32 v = 0; v < vectors && passed; ++v) {
        Write(handle, kIvarMisc, v | v << 4 | v << 8 | v << 12 | v << 16 | 0x88888);
        const TOSK_MSIX_VECTOR &vector = info.MsixVectors[v];
        for (UINT32 bit = 20; bit < 20 + info.MsixVectorCount && bit < 32 && passed; ++bit) {
            _ToskBrelClearInterruptMask(handle);
            ClearMessage(vector);
            Write(handle, kIms, 1u << bit);
            Write(handle, kIcs, 1u << bit);
            VekDelayMilliseconds(10);
            const UINT32 cause = Read(handle, kIcr);
            if ((cause & 1u << bit) == 0) {
                passed = false;
            } else if (!Arrived(vector)) {
                LogMessage(vector, false);
                passed = false;
            } else {
                Write(handle, kImc, 1u << bit);
                VekDelayMilliseconds(10);
            }
        }
    }
    _ToskBrelClearInterruptMask(handle);
    if (passed) status = VEK_SUCCESS;
    run.Restore([&](VEK_ADAPTER_HANDLE Handle) {
        ClearLegacy(Handle);
        Write(Handle, kCtrlExt, ctrl_ext);
    });
    return status;
}

namespace {

void ClearExtended(VEK_ADAPTER_HANDLE Handle) {
    for (VEK_REGISTER offset : {kEicr, kEims, kEimc, kEiac, kIcr, kIms, kImc}) WriteSettled(Handle, offset, 0);
}

// Raises the vector's cause: the vector of the remaining causes through the legacy registers, any other through
// the extended cause set.
void RaiseM115(VEK_ADAPTER_HANDLE Handle, const TOSK_MSIX_VECTOR &Vector) {
    if (Vector.VectorBit == kOtherCausesVector) {
        Write(Handle, kIms, kOtherCause);
        VekDelayMicroseconds(1);
        Write(Handle, kIcs, kOtherCause);
    } else {
        Write(Handle, kEics, Vector.VectorBit);
    }
}

}  // namespace

VEK_STATUS _ToskM115TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = _ToskMakeCode(TOSK_STATUS_INTERRUPT_TEST_FAILED);
    MsixRun run(Node);
    if (!run.Ready()) return status;
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    const UINT32 count = info.MsixVectorCount;
    ClearExtended(handle);
    run.SetUpTable();

    UINT32 all_bits = 0;
    for (UINT32 v = 0; v < count; ++v) {
        Write(handle, kVectorMap + 4 * v, info.MsixVectors[v].VectorBit);
        all_bits |= info.MsixVectors[v].VectorBit;
    }
    for (UINT32 v = 0; v < count; ++v) ClearMessage(info.MsixVectors[v]);
    Write(handle, kEims, all_bits);

    // Delivery: each vector alone, its cause the only one the extended register shows.
    bool passed = true;
    for (UINT32 v = 0; v < count && passed; ++v) {
        const TOSK_MSIX_VECTOR &vector = info.MsixVectors[v];
        RaiseM115(handle, vector);
        VekDelayMicroseconds(50);
        if (Read(handle, kEicr) != vector.VectorBit) {
            passed = false;
        } else if (!Arrived(vector)) {
            LogMessage(vector, false);
            passed = false;
        }
    }
    // Auto-clear: every vector but the last again, and no cause may be left behind.
    if (passed) {
        for (UINT32 v = 0; v < count; ++v) ClearMessage(info.MsixVectors[v]);
        Write(handle, kEiac, all_bits);
        for (UINT32 v = 0; v + 1 < count && passed; ++v) {
            const TOSK_MSIX_VECTOR &vector = info.MsixVectors[v];
            RaiseM115(handle, vector);
            VekDelayMicroseconds(50);
            if (!Arrived(vector)) {
                LogMessage(vector, false);
                passed = false;
            }
        }
        if ((Read(handle, kEicr) & 0x7FFFFFFF) == 0 && passed) status = VEK_SUCCESS;
    }
    run.Restore([&](VEK_ADAPTER_HANDLE Handle) {
        ClearExtended(Handle);
        for (UINT32 v = 0; v < count; ++v) Write(Handle, kVectorMap + 4 * v, 0);
    });
    return status;
}

VEK_STATUS _ToskM116TestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS status = _ToskMakeCode(TOSK_STATUS_INTERRUPT_TEST_FAILED);
    MsixRun run(Node);
    if (!run.Ready()) return status;
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    const UINT32 vectors = TableVectors(Node);
    VekMaskedDebugPrint(kDebug, "%d MSIx vectors enabled by PCI-E 0x72 (EEPROM word 0x16)\n", vectors);
    // The interrupt configuration comes back after the run.
    const UINT32 gpie = Read(handle, kGpie);
    const UINT32 eiac = Read(handle, kEiac);
    WriteSettled(handle, kEims, 0);
    WriteSettled(handle, kEimc, 0);
    WriteSettled(handle, kEiac, 0);
    ReadSettled(handle, kEicr);
    Write(handle, kGpie, kGpieMsix);
    run.SetUpTable();

    UINT32 all_bits = 0;
    for (UINT32 v = 0; v < vectors; ++v) {
        ClearMessage(info.MsixVectors[v]);
        all_bits |= info.MsixVectors[v].VectorBit;
    }
    Write(handle, kEims, all_bits);
    VekMaskedDebugPrint(kDebug, "Starting MSIx auto-clear test\n");
    for (UINT32 v = 0; v < vectors; ++v) VekKMemset(info.MsixVectors[v].MessageSlot, 0x55, 4);
    Write(handle, kEiac, all_bits);

    // Each vector masked while its cause is raised, so its message waits in the pending bits until unmasked.
    UINT32 passed = 0;
    for (UINT32 v = 0; v < vectors; ++v) {
        const TOSK_MSIX_VECTOR &vector = info.MsixVectors[v];
        UINT32 control = 0;
        (void)VekWriteMsixMemory32(handle, 4 * v + 3, 1);
        (void)VekReadMsixMemory32(handle, 4 * v + 3, &control);
        Write(handle, kEics, vector.VectorBit);
        VekDelayMicroseconds(500);
        const UINT32 pending = Read(handle, kPendingBits);
        (void)VekWriteMsixMemory32(handle, 4 * v + 3, 0);
        VekDelayMilliseconds(10);
        if (Arrived(vector)) {
            LogMessage(vector, true);
            ++passed;
            continue;
        }
        LogMessage(vector, false);
        UINT32 capability = 0, entry[4] = {};
        VekReadPciConfig32(Node->DeviceLocation, info.MsixCapabilityOffset / 4, &capability);
        for (UINT32 n = 0; n < 4; ++n) (void)VekReadMsixMemory32(handle, 4 * v + n, &entry[n]);
        VekMaskedDebugPrint(kDebug, "MSI-X capability 0x%08X, vector %d: %08X %08X %08X %08X, pending bits 0x%08X\n",
                            capability, v, entry[0], entry[1], entry[2], entry[3], pending);
        break;
    }
    const UINT32 left = Read(handle, kEicr) & 0xFFFF;
    if (left == 0 && passed == vectors) {
        status = VEK_SUCCESS;
    } else {
        VekMaskedDebugPrint(kDebug, "MSI-X Interrupt Test:  Failed Auto-Clear test.");
        VekMaskedDebugPrint(kDebug, "Vectors test %d out of %d. InterruptRegister = 0x%08x (should be 0).", passed,
                            vectors, left);
    }
    _ToskBrelClearInterruptMask(handle);
    run.Restore([&](VEK_ADAPTER_HANDLE Handle) {
        ClearLegacy(Handle);
        WriteSettled(Handle, kEimc, all_bits);
        WriteSettled(Handle, kEiac, eiac);
        Write(Handle, kGpie, gpie);
    });
    return status;
}

VEK_STATUS _ToskBrelTestMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    const VEK_MAC_TYPE mac = VekGetMacType(Node->AdapterHandle);
    if (mac == 31) return _ToskM114TestMsiXInterrupts(Node);
    if (mac == BREL_MAC_M115) return _ToskM115TestMsiXInterrupts(Node);
    if (mac > 61) return _ToskM116TestMsiXInterrupts(Node);
    return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

VEK_STATUS _ToskBrelTestAdapterMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    (void)VekResetAdapter(handle);
    ToskSetExtendedInterruptCapabilities(Node);
    const VEK_STATUS status = Node->InterruptInfo.MsixVectors != nullptr ? _ToskBrelTestMsiXInterrupts(Node)
                                                                        : VEK_SUCCESS;
    _ToskFreeExtendedInterruptCapabilities(Node);
    (void)VekStopAdapter(handle);
    return status;
}

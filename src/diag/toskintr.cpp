// Message-signalled interrupt tests: switching a function between MSI and MSI-X, saving, programming and
// restoring its MSI-X table, and the MSI test for families with cause-read / cause-set / mask-set / mask-clear
// interrupt registers. The messages land in the DMA pages that ToskSetExtendedInterruptCapabilities prepared.
#include "pci_i.h"
#include "toskregtests.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// Proves that a function can deliver message-signalled interrupts by pointing them at memory and
// looking there for the expected value. _ToskGenericTestMsiInterrupts drives a whole run: it turns
// MSI on through _ToskGenericSetMsiTypeInterrupts, programs the message address and data, raises
// the chosen causes one at a time, then puts the configuration back. The MSI-X table has its own
// save, program and restore routine, which a caller pairs with the same switch function. State
// between setup and restore lives in buffers the caller owns, so the restoring call needs the
// buffers that the setup call filled.
constexpr UINT32 kProgress = 0x100000;
constexpr UINT32 kFailure = 0x900000;
constexpr UINT32 kWriteAttempts = 5;

// Step numbers of the retry message, one per capability write.
enum : UINT32 {
    kStepMsixOff = 1,
    kStepMsiOn = 2,
    kStepMsiOff = 3,
    kStepMsixOn = 4,
    kStepMsixRestore = 5,
    kStepMsiRestore = 6,
};

// Configuration space is addressed here by dword index while capability offsets are in bytes:
// offset 0x50 becomes index 20.
UINT32 Dword(UINT32 Offset) { return Offset / 4; }

// Writes a capability dword and reads it back, up to five times; a value that never sticks is left as it is.
void VerifiedWrite(TOSK_ADAPTER_NODE *Node, UINT32 DwordIndex, UINT32 Value, UINT32 Step) {
    // The caller gets no result, so a value that fails to stick shows only in the debug output.
    // Each miss costs 10 ms, the last one included, about 50 ms in all.
    for (UINT32 attempt = 0; attempt < kWriteAttempts; ++attempt) {
        VekWritePciConfig32(Node->DeviceLocation, DwordIndex, Value);
        UINT32 read = 0;
        VekReadPciConfig32(Node->DeviceLocation, DwordIndex, &read);
        if (read == Value) return;
        VekMaskedDebugPrint(kProgress, " MsgControl word didnt write line %d attempt %d, trying again\n", Step, attempt);
        VekDelayMilliseconds(10);
    }
}

// Reads the first dword of a capability, keeps it and writes it back with `Set` set and `Clear` cleared.
void Switch(TOSK_ADAPTER_NODE *Node, UINT32 Offset, UINT32 *Saved, UINT32 Set, UINT32 Clear, UINT32 Step) {
    UINT32 value = 0;
    VekReadPciConfig32(Node->DeviceLocation, Dword(Offset), &value);
    // The value is kept before any bit changes, so a later restore brings back the original dword.
    if (Saved != nullptr) *Saved = value;
    // The other bits are written back as read, because this dword also holds the capability ID and
    // next pointer. Clear is applied last: a bit in both masks ends up cleared.
    VerifiedWrite(Node, Dword(Offset), (value | Set) & ~Clear, Step);
}

}  // namespace

// With Enable zero, Msi is ignored and both saved dwords go back. Otherwise the unwanted type is
// switched off before the wanted one is switched on, since PCI does not allow both to be enabled
// together. An offset of 0 means the capability is absent; its step is skipped and its saved value
// stays untouched. The result is VEK_SUCCESS for every non-null node, even if a write did not
// stick.
VEK_STATUS _ToskGenericSetMsiTypeInterrupts(TOSK_ADAPTER_NODE *Node, BOOLEAN Msi, BOOLEAN Enable, UINT32 *SavedMsi,
                                            UINT32 *SavedMsix) {
    if (Node == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    if (Enable == 0) {
        if (info.MsixCapabilityOffset != 0 && SavedMsix != nullptr) {
            VerifiedWrite(Node, Dword(info.MsixCapabilityOffset), *SavedMsix, kStepMsixRestore);
            VekMaskedDebugPrint(kProgress, " Restored original MSIx in PCI Express\n");
        }
        if (info.MsiCapabilityOffset != 0 && SavedMsi != nullptr) {
            VerifiedWrite(Node, Dword(info.MsiCapabilityOffset), *SavedMsi, kStepMsiRestore);
            VekMaskedDebugPrint(kProgress, " Restored original MSI in PCI Express\n");
        }
        return VEK_SUCCESS;
    }
    if (Msi != 0) {
        if (info.MsixCapabilityOffset != 0) {
            Switch(Node, info.MsixCapabilityOffset, SavedMsix, 0, TOSK_MSIX_ENABLE, kStepMsixOff);
            VekMaskedDebugPrint(kProgress, " Disabled MSIx in PCI Express\n");
        }
        if (info.MsiCapabilityOffset != 0) {
            Switch(Node, info.MsiCapabilityOffset, SavedMsi, TOSK_MSI_ENABLE, 0, kStepMsiOn);
            VekMaskedDebugPrint(kProgress, " Enabled MSI in PCI Express\n");
        }
    } else {
        if (info.MsiCapabilityOffset != 0) {
            Switch(Node, info.MsiCapabilityOffset, SavedMsi, 0, TOSK_MSI_ENABLE, kStepMsiOff);
            VekMaskedDebugPrint(kProgress, " Disabled MSI in PCI Express\n");
        }
        if (info.MsixCapabilityOffset != 0) {
            Switch(Node, info.MsixCapabilityOffset, SavedMsix, TOSK_MSIX_ENABLE, 0, kStepMsixOn);
            VekMaskedDebugPrint(kProgress, " Enabled MSIx in PCI Express\n");
        }
    }
    return VEK_SUCCESS;
}

// Each vector takes four dwords: address low, address high, message data and vector control.
// SavedTable must therefore hold 4 * MsixVectorCount dwords; the data of vector 2 is at index 10.
// Call with Setup nonzero first, as that is what fills SavedTable for the restore.
VEK_STATUS _ToskGenericSetupAndRestoreMsix(TOSK_ADAPTER_NODE *Node, UINT32 *SavedTable, BOOLEAN Setup) {
    if (Node == nullptr || SavedTable == nullptr) return VEK_INVALID_PARAMETER;
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    // Without prepared vectors there is nothing to do: this counts as success and leaves
    // SavedTable as it was.
    if (info.MsixVectors == nullptr) return VEK_SUCCESS;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    auto write = [&](UINT32 Index, UINT32 Value) {
        VekWriteMsixMemory32(handle, Index, Value);
        VekDelayMicroseconds(1);
    };
    if (Setup == 0) {
        for (UINT32 v = 0; v < info.MsixVectorCount; ++v) {
            // The control dword goes back first, so a vector that was saved as masked is masked
            // again before its address and data change.
            write(4 * v + 3, SavedTable[4 * v + 3]);
            write(4 * v + 0, SavedTable[4 * v + 0]);
            write(4 * v + 1, SavedTable[4 * v + 1]);
            write(4 * v + 2, SavedTable[4 * v + 2]);
        }
        return VEK_SUCCESS;
    }
    // The whole table is read before the first write, so the saved copy holds original values
    // only.
    for (UINT32 v = 0; v < info.MsixVectorCount; ++v) {
        for (UINT32 n = 0; n < 4; ++n) {
            VekReadMsixMemory32(handle, 4 * v + n, &SavedTable[4 * v + n]);
            VekDelayMicroseconds(1);
        }
    }
    for (UINT32 v = 0; v < info.MsixVectorCount; ++v) {
        const TOSK_MSIX_VECTOR &vector = info.MsixVectors[v];
        write(4 * v + 0, static_cast<UINT32>(vector.MessageAddress));
        write(4 * v + 1, static_cast<UINT32>(vector.MessageAddress >> 32));
        write(4 * v + 2, vector.InverseMask);
        // Zero in vector control unmasks the vector. It is written last, so a masked vector stays
        // masked until its new address and data are in place.
        write(4 * v + 3, 0);
    }
    // The slots are cleared once the table is programmed, so a value found there later is not a
    // leftover from an earlier run.
    for (UINT32 v = 0; v < info.MsixVectorCount; ++v) VekKMemset(info.MsixVectors[v].MessageSlot, 0, 4);
    return VEK_SUCCESS;
}

// Causes holds one flag per register bit, and zero skips that bit. With all 32 flags zero, the
// loop runs through and the test passes.
VEK_STATUS _ToskGenericTestMsiInterrupts(TOSK_ADAPTER_NODE *Node, UINT32 CauseReadRegister, UINT32 CauseSetRegister,
                                         UINT32 MaskClearRegister, UINT32 MaskSetRegister, const UINT8 Causes[32]) {
    if (Node == nullptr || Causes == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgress, "Entering Generic PCI-E MSI Interrupt Test\n");
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    // The message address goes into the MSI capability: without one (or without its page) there is nothing to
    // program, and offset 0 would be the command and class registers.
    if (info.MsiCapabilityOffset == 0 || info.MsiMessagePage == nullptr) {
        VekMaskedDebugPrint(kFailure, " MSI Interrupt Test: no MSI capability or message page\n");
        return _ToskMakeCode(TOSK_STATUS_TEST_NOT_SUPPORTED);
    }
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VEK_STATUS result = _ToskMakeCode(TOSK_STATUS_INTERRUPT_TEST_FAILED);

    UINT32 saved_msi = 0, saved_msix = 0;
    _ToskGenericSetMsiTypeInterrupts(Node, TRUE, TRUE, &saved_msi, &saved_msix);
    const UINT32 cap = Dword(info.MsiCapabilityOffset);
    UINT32 saved_message[3] = {};
    // The three dwords behind the control dword are used as address low, address high and data,
    // which is the capability's 64-bit layout.
    for (UINT32 n = 0; n < 3; ++n) VekReadPciConfig32(Node->DeviceLocation, cap + 1 + n, &saved_message[n]);
    VekWritePciConfig32(Node->DeviceLocation, cap + 1, static_cast<UINT32>(info.MsiMessagePagePhysical));
    VekWritePciConfig32(Node->DeviceLocation, cap + 2, static_cast<UINT32>(info.MsiMessagePagePhysical >> 32));
    VekWritePciConfig32(Node->DeviceLocation, cap + 3, TOSK_MSI_TEST_MESSAGE);

    UINT32 i = 0;
    for (; i < 32; ++i) {
        if (Causes[i] == 0) continue;
        // Entry 4 of Causes, for example, gives mask 0x10.
        const UINT32 mask = 1u << i;
        // Clearing the two message bytes keeps the previous pass's message from counting for this
        // one.
        VekKMemset(info.MsiMessagePage, 0, 2);
        VekWriteMacRegister32(handle, MaskClearRegister, 0xFFFFFFFF);
        VekDelayMilliseconds(10);
        UINT32 cause = 0;
        // This value is not used; cause is zeroed again before the read that decides the pass.
        VekReadMacRegister32(handle, CauseReadRegister, &cause);

        // Just the tested bit is unmasked, so a message that follows can be put down to this
        // cause.
        VekWriteMacRegister32(handle, MaskSetRegister, mask);
        VekDelayMicroseconds(1);
        VekMaskedDebugPrint(kProgress, " MSI Interrupt Test: Pass %d, Setting ICS for bit %x\n", i, mask);

        VekWriteMacRegister32(handle, CauseSetRegister, mask);
        // The wait gives the cause time to show in the register and the message time to reach the
        // page.
        VekDelayMilliseconds(10);
        cause = 0;
        VekReadMacRegister32(handle, CauseReadRegister, &cause);
        VekMaskedDebugPrint(kProgress, " MSI Interrupt Test: Pass %d, Read ICR: %x\n", i, cause);
        if ((cause & mask) == 0) {
            VekMaskedDebugPrint(kFailure,
                                " MSI Interrupt Test: Failed. The ICR did not respond to the ICS trigger for bit %d\n",
                                mask);
            // Leaving here keeps the bit unmasked; the masking after the loop takes care of it.
            break;
        }
        // MSI message data is 16 bits wide, so only two bytes are cleared and compared.
        UINT16 message = 0;
        VekKtoUMemcpy(&message, info.MsiMessagePage, sizeof(message));
        if (message != TOSK_MSI_TEST_MESSAGE) {
            VekWriteMacRegister32(handle, MaskClearRegister, mask);
            VekMaskedDebugPrint(kFailure, " MSI Interrupt Test: Failed. Message Received/Expected %4.4X/%4.4X\n",
                                message, TOSK_MSI_TEST_MESSAGE);
            break;
        }
        VekWriteMacRegister32(handle, MaskClearRegister, mask);
        VekDelayMilliseconds(10);
    }
    // Any break leaves i below 32, so the preset failure code stands even if only the last cause
    // failed.
    if (i == 32) result = VEK_SUCCESS;

    // Every cause masked before the capability goes back, so that nothing writes into the page afterwards.
    VekWriteMacRegister32(handle, MaskClearRegister, 0xFFFFFFFF);
    _ToskGenericSetMsiTypeInterrupts(Node, TRUE, FALSE, &saved_msi, &saved_msix);
    // The original message address and data replace the test page's address, which must not stay
    // in the function after the test.
    for (UINT32 n = 0; n < 3; ++n) VekWritePciConfig32(Node->DeviceLocation, cap + 1 + n, saved_message[n]);
    return result;
}

// Diagnostics back end of the 40 Gb family: the register tests (the shared code's test through the mapped
// registers, the same list through the firmware's debug register commands, the external PHY's register matrix)
// and the interrupt tests (MSI on interrupt zero, the MSI-X exercise).
#include <algorithm>
#include <cstring>

#include "module5.h"
#include "ostra_adminq_cmd.h"
#include "ostra_d.h"
#include "ostra_regs.h"
#include "pci_i.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

// Tests registers by writing patterns and reading them back, and interrupts by provoking them and
// looking at what the hardware recorded. The main register test stops the adapter, then goes
// through the mapped registers, the admin queue if it is enabled, and the PHY, ending at the first
// stage that fails. Its row and matrix builders only fill tables, which the tests then walk. The
// interrupt tests reset the adapter, redirect its interrupts to test memory, and afterwards put
// the saved PCI settings back and release the interrupt resources.
constexpr UINT32 kProgressMask = 0x100000, kFailureMask = 0x900000;
// The first two are complements, as are the last two, so a writable bit is seen at both 0 and 1,
// and next to neighbours of equal and of opposite value.
constexpr UINT32 kPatterns[] = {0x5A5A5A5A, 0xA5A5A5A5, 0x00000000, 0xFFFFFFFF};
constexpr UINT32 kTxQueueRow = 0x104000;
// Rows whose element count follows the number of interrupt vectors; _ToskOstraAqRegisterRows looks
// offsets up here.
constexpr UINT32 kVectorRows[] = {0x30000, 0x30800, 0x31000, 0x3A000, 0x3C000};
// Size of the entry array in _ToskOstraTestPhyRegisters. _ToskOstraPhyRegisterMatrix is not told
// the capacity, so this must stay at least as large as the longest matrix.
constexpr UINT32 kPhyMatrixRows = 14;
// Interrupt zero: cause (read clears it), dynamic control, cause enable, and the register cleared beside them;
// the dynamic control of vector k at 0x34800 + 4k.
constexpr VEK_REGISTER kIcr0 = 0x38780, kDynCtl0 = 0x38480, kIcr0Enable = 0x38800, kIntLinkList0 = 0x38400;
constexpr VEK_REGISTER kDynCtlN = 0x34800;
constexpr UINT32 kIcr0Fired = 0x1, kIcr0SoftwareCause = 0x80000000u;
constexpr UINT32 kMsi64Bit = 0x00800000u;  // message control bit 7 in the capability's first dword

VEK_STATUS Code(VEK_STATUS Status) { return _ToskMakeCode(Status); }

VEK_OSTRA_INTERFACE *InterfaceOf(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return nullptr;
    return static_cast<VEK_OSTRA_INTERFACE *>(VekGetAdapterInterface(Node->AdapterHandle));
}

// A read that stores nothing yields 0. For registers that clear on read the call itself is a
// change of state, so it must not be repeated casually.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

// One matrix row: device.register, whether it is written, the value written, the mask and the expected value.
struct PhyRow {
    UINT16 Device, Register;
    BOOLEAN Write;
    // Expected is compared under Mask, so it has to hold the masked value: for register 4.0xD401,
    // 0xAAAA under 0x2FFF is 0x2AAA and 0x5555 is 0x0555.
    UINT16 Written, Mask, Expected;
};

// The external copper PHY's matrix.
constexpr PhyRow kCopperMatrix[] = {
    {1, 2, FALSE, 0, 0xFFFF, 0x0154},           {1, 9, TRUE, 0xAAAA, 0x001F, 0x000A},
    {1, 9, TRUE, 0x5555, 0x001F, 0x0015},       {3, 34, TRUE, 0xAAAA, 0xFFFF, 0xAAAA},
    {3, 34, TRUE, 0x5555, 0xFFFF, 0x5555},      {3, 35, TRUE, 0xAAAA, 0xFFFF, 0xAAAA},
    {3, 35, TRUE, 0x5555, 0xFFFF, 0x5555},      {4, 0xD401, TRUE, 0xAAAA, 0x2FFF, 0x2AAA},
    {4, 0xD401, TRUE, 0x5555, 0x2FFF, 0x0555},  {30, 259, TRUE, 0xAAAA, 0xFFFF, 0xAAAA},
    {30, 259, TRUE, 0x5555, 0xFFFF, 0x5555},    {30, 261, TRUE, 0xAAAA, 0xFFFF, 0xAAAA},
    {30, 261, TRUE, 0x5555, 0xFFFF, 0x5555},
};
// Pins the row count. Whoever adds a row has to change this number, and should check
// kPhyMatrixRows at the same moment.
static_assert(std::size(kCopperMatrix) == 13);
// The Ejk retimer's.
constexpr PhyRow kRetimerMatrix[] = {{1, 2, FALSE, 0, 0xFFFF, 0x002B}};

// The device ID alone selects the PHY matrix. An ID that matches neither this test nor the next
// one gets an empty matrix, and its PHY test passes without reading a register.
bool CopperPhy(UINT16 Id) {
    return Id == OSTRA_DIAG_ID_CABLE_NO_EXTERNAL || Id == OSTRA_DIAG_ID_CABLE_PHY_LOOPBACK ||
           Id == OSTRA_DIAG_ID_COPPER_PHY_THIRD;
}
bool RetimerPhy(UINT16 Id) { return Id == OSTRA_DIAG_ID_RETIMER_FIRST || Id == OSTRA_DIAG_ID_RETIMER_SECOND; }

}  // namespace

// ---- The register lists and matrices --------------------------------------------------------------------------------

UINT32 _ToskOstraAqRegisterRows(UINT32 TxQueues, UINT32 Vectors, OSTRA_REG_TEST_ROW *Rows, UINT32 Capacity) {
    // Copies the shared register list, adjusting element counts to the queues and vectors this
    // function really has. The list ends at an entry with offset 0; when Capacity is reached
    // first, the remaining rows are left out and the count returned is Capacity.
    UINT32 count = 0;
    for (const ostra_diag_reg_test_info *row = ostra_reg_list; row->offset != 0 && count < Capacity; ++row) {
        OSTRA_REG_TEST_ROW copy = {row->offset, row->mask, row->elements, row->stride};
        // Zero queues means the number is unknown or not given, and the list's own element count
        // stays.
        if (copy.Offset == kTxQueueRow && TxQueues != 0) copy.Elements = TxQueues;
        // The count becomes one less than the vectors, so 5 vectors give 4 elements and a single
        // vector gives 0, which makes the test skip the row. The check for zero comes first
        // because subtracting from it would wrap to a huge unsigned count.
        if (Vectors != 0 && std::find(std::begin(kVectorRows), std::end(kVectorRows), copy.Offset) != std::end(kVectorRows)) {
            copy.Elements = Vectors - 1;
        }
        Rows[count++] = copy;
    }
    return count;
}

VEK_STATUS _ToskOstraFillTestRegisterMatrixEntry(UINT32 Device, UINT32 Register, UINT16 Expected, UINT16 Mask,
                                                 UINT16 Written, BOOLEAN Write, TOSK_REGISTER_MATRIX_ENTRY *Entry) {
    if (Entry == nullptr) return VEK_INVALID_PARAMETER;
    // Clears the remaining fields too, among them the Passed flag that _ToskOstraTestPhyRegisters
    // reads after the test.
    std::memset(Entry, 0, sizeof *Entry);
    // Device goes in the upper half and the register in the lower: device 3, register 34 becomes
    // 0x00030022. Masking the register keeps it from spilling into the device number.
    Entry->Register = Device << 16 | (Register & 0xFFFF);
    Entry->Mask = Mask;
    Entry->ExpectedValue = Expected;
    Entry->WriteMask = Written;
    Entry->WriteValue = Written;
    Entry->Write = Write;
    return VEK_SUCCESS;
}

// Returns the number of rows for the device ID, or 0 if there is no matrix for it. With a null
// Entries it just counts; otherwise the array must have room for all the rows.
UINT32 _ToskOstraPhyRegisterMatrix(UINT16 DeviceId, TOSK_REGISTER_MATRIX_ENTRY *Entries) {
    const PhyRow *rows = nullptr;
    UINT32 count = 0;
    if (CopperPhy(DeviceId)) {
        rows = kCopperMatrix;
        count = std::size(kCopperMatrix);
    } else if (RetimerPhy(DeviceId)) {
        rows = kRetimerMatrix;
        count = std::size(kRetimerMatrix);
    }
    for (UINT32 i = 0; i < count && Entries != nullptr; ++i) {
        _ToskOstraFillTestRegisterMatrixEntry(rows[i].Device, rows[i].Register, rows[i].Expected, rows[i].Mask,
                                              rows[i].Written, rows[i].Write, &Entries[i]);
    }
    return count;
}

// ---- The register tests --------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestAdapterRegistersAq(TOSK_ADAPTER_NODE *Node) {
    VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    ostra_hw *hw = &iface->Shared;
    VekMaskedDebugPrint(kProgressMask, "Entering ostra register test via AQ command\n");
    VekMaskedDebugPrint(kProgressMask, "Stopping the adapter\n");
    // The patterns overwrite queue and interrupt registers, so traffic has to be stopped before
    // the first write.
    VekStopAdapter(handle);
    OSTRA_REG_TEST_ROW rows[OSTRA_REG_TEST_MAX_ROWS];
    const UINT32 count =
        _ToskOstraAqRegisterRows(hw->func_caps.num_tx_qp, hw->func_caps.num_msix_vectors, rows, OSTRA_REG_TEST_MAX_ROWS);
    // The registers of neighbouring ports lie 4 bytes apart here. On port 1, element 2 of a row at
    // 0x104000 with stride 4 is 0x104000 + 8 + 4 = 0x10400C.
    const UINT32 port_offset = 4u * hw->port;
    // Lives until the function returns, so it spans the whole run of debug commands, including the
    // early exit on a mismatch.
    const OstraToolsQueueHold tools(handle);
    for (UINT32 r = 0; r < count; ++r) {
        for (UINT32 j = 0; j < rows[r].Elements; ++j) {
            // The register the firmware writes is the one saved and put back.
            const UINT32 reg = rows[r].Offset + j * rows[r].Stride + port_offset;
            // Saved through the mapped registers, not the admin queue, and written back the same
            // way, so the restore does not depend on the path under test.
            const UINT32 saved = Read(handle, reg);
            for (UINT32 pattern : kPatterns) {
                // Bits outside the mask are written as 0 and ignored when read back: a mask of
                // 0xFFFF turns 0x5A5A5A5A into 0x5A5A.
                const UINT32 value = rows[r].Mask & pattern;
                UINT64 read = 0;
                const bool written = ostra_aq_debug_write_register(hw, reg, value, nullptr) == 0;
                // The order of the conditions matters: a failed write skips the read, and a failed
                // read skips the comparison, so an untouched read value is never judged.
                if (!written || ostra_aq_debug_read_register(hw, reg, &read, nullptr) != 0 ||
                    (rows[r].Mask & static_cast<UINT32>(read)) != value) {
                    VekMaskedDebugPrint(kFailureMask, "Register 0x%X failed pattern 0x%08X via AQ\n",
                                        static_cast<unsigned>(reg), static_cast<unsigned>(pattern));
                    // The early return bypasses the restore below the pattern loop, so it needs
                    // its own.
                    VekWriteMacRegister32(handle, reg, saved);
                    return Code(TOSK_STATUS_REGISTER_TEST_FAILED);
                }
            }
            VekWriteMacRegister32(handle, reg, saved);
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _ToskOstraTestPhyRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingPhyRegister) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    TOSK_REGISTER_MATRIX_ENTRY entries[kPhyMatrixRows];
    // Count 0 means there is nothing to test for this device, and the result stays VEK_SUCCESS.
    const UINT32 count = _ToskOstraPhyRegisterMatrix(handle->VendorInfo.Device, entries);
    VEK_STATUS result = VEK_SUCCESS;
    if (count != 0) {
        // The firmware's link management has to let go of the PHY first; otherwise it could change
        // registers between a write and its read. If that cannot be arranged, the matrix is not
        // run.
        if (_VekOstraSetPhyDebugMode(handle, TRUE, TRUE) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Can't disable link manageability for PHY registers test.\n");
            result = Code(TOSK_STATUS_REGISTER_TEST_FAILED);
        } else {
            result = _ToskGenericTestPhyRegistersWithMatrix(Node, entries, count, nullptr);
            if (result != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFailureMask, "PHY registers test failed.\n");
                // Reports the first entry that did not pass, in the packed form of device in the
                // upper half and register in the lower. The caller may pass null if it does not
                // want it.
                for (UINT32 i = 0; i < count && FailingPhyRegister != nullptr; ++i) {
                    if (entries[i].Passed != TRUE) {
                        *FailingPhyRegister = entries[i].Register;
                        break;
                    }
                }
            }
        }
    }
    // Leaves debug mode on all paths that got past the parameter check, also when entering it
    // failed or no matrix was run.
    _VekOstraSetPhyDebugMode(handle, FALSE, FALSE);
    return result;
}

VEK_STATUS _ToskOstraTestAdapterRegisters(TOSK_ADAPTER_NODE *Node, UINT32 *FailingRegister,
                                          UINT32 *FailingPhyRegister) {
    VEK_OSTRA_INTERFACE *iface = InterfaceOf(Node);
    if (iface == nullptr) return VEK_INVALID_PARAMETER;
    VekMaskedDebugPrint(kProgressMask, "Entering ostra register test\n");
    VekMaskedDebugPrint(kProgressMask, "Stopping the adapter\n");
    VekStopAdapter(Node->AdapterHandle);
    // The mapped registers are tested first, since the admin queue stage saves and restores its
    // registers through them.
    if (ostra_diag_reg_test(&iface->Shared) != 0) {
        VekMaskedDebugPrint(kFailureMask, "Registers test via mapped BAR failed.\n");
        return Code(TOSK_STATUS_REGISTER_TEST_FAILED);
    }
    // With the admin queue disabled this stage is skipped, and that does not count as a failure.
    if (iface->IsAqEnabled == TRUE) {
        const VEK_STATUS status = _ToskOstraTestAdapterRegistersAq(Node);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFailureMask, "Registers test via AQ failed.\n");
            return status;
        }
    }
    const VEK_STATUS phy = _ToskOstraTestPhyRegisters(Node, FailingPhyRegister);
    if (phy != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFailureMask, "PHY registers test failed.\n");
        return phy;
    }
    if (FailingRegister != nullptr) *FailingRegister = 0xFFFFFFFF;
    return VEK_SUCCESS;
}

// ---- The interrupt tests --------------------------------------------------------------------------------------------

VEK_STATUS _ToskOstraTestAdapterInterrupt(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    const VEK_STATUS failed = Code(TOSK_STATUS_INTERRUPT_TEST_FAILED);
    // The value is dropped; the read is there to clear a cause left pending from before.
    Read(handle, kIcr0);
    VekMaskedDebugPrint(kProgressMask, "Resetting Adapter to put into known state.\n");
    VekResetAdapter(handle);
    ToskSetExtendedInterruptCapabilities(Node);
    // Has to follow the call above, which sets up the interrupt information, so that the zero is
    // what the rest of this test sees.
    Node->InterruptInfo.MsixCapabilityOffset = 0;
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    // Starts as a failure and becomes success at one place, after all the checks, so a new branch
    // that forgets to set it cannot pass by accident. A device without MSI therefore reports
    // failure as well.
    VEK_STATUS result = failed;
    if (info.MsiMessagePage == nullptr || info.MsiCapabilityOffset == 0) {
        VekMaskedDebugPrint(kProgressMask, "MSI test is unsupported.\n");
    } else {
        UINT32 saved_msi = 0, saved_msix = 0;
        _ToskGenericSetMsiTypeInterrupts(Node, TRUE, TRUE, &saved_msi, &saved_msix);
        // Configuration space is addressed in dwords here: a capability at byte 0x50 is dword
        // 0x14, and its message address is dword 0x15.
        const UINT32 cap = info.MsiCapabilityOffset / 4;
        UINT32 control = 0, saved[3] = {};
        VekReadPciConfig32(Node->DeviceLocation, cap, &control);
        // All three dwords are saved before the first is overwritten, whichever layout the
        // capability has.
        for (UINT32 n = 0; n < 3; ++n) VekReadPciConfig32(Node->DeviceLocation, cap + 1 + n, &saved[n]);
        // A 32-bit capability has its data in the second dword and nothing in the third.
        const bool wide = (control & kMsi64Bit) != 0;
        VekWritePciConfig32(Node->DeviceLocation, cap + 1, static_cast<UINT32>(info.MsiMessagePagePhysical));
        if (wide) {
            // In the 64-bit layout the upper half of the address takes the second dword and moves
            // the data to the third. Writing the data to the wrong one would corrupt the address.
            VekWritePciConfig32(Node->DeviceLocation, cap + 2, static_cast<UINT32>(info.MsiMessagePagePhysical >> 32));
            VekWritePciConfig32(Node->DeviceLocation, cap + 3, TOSK_MSI_TEST_MESSAGE);
        } else {
            VekWritePciConfig32(Node->DeviceLocation, cap + 2, TOSK_MSI_TEST_MESSAGE);
        }
        VekWriteMacRegister32(handle, kDynCtl0, 1);
        VekWriteMacRegister32(handle, kIcr0Enable, 0);
        VekWriteMacRegister32(handle, kIntLinkList0, 0);
        VekDelayMilliseconds(10);
        VekWriteMacRegister32(handle, kDynCtl0, 5);
        VekDelayMilliseconds(10);
        // This check comes before the cause is read: the control register has to have returned to
        // 0 by itself after the write of 5.
        if (Read(handle, kDynCtl0) != 0) {
            VekMaskedDebugPrint(kFailureMask, "MSI Interrupt Test: Failed. PFINT_DYN_CTL0 register should be cleared by HW.\n");
        } else {
            // Kept in a local because the read clears the register and two bits must be tested. A
            // cause of 0x80000001 passes both tests; 0x00000001 fails as an unknown cause, and
            // 0x80000000 as no interrupt.
            const UINT32 cause = Read(handle, kIcr0);
            if ((cause & kIcr0Fired) == 0) {
                VekMaskedDebugPrint(kFailureMask, "MSI Interrupt Test: Failed. No interrupt was fired.\n");
            } else if ((cause & kIcr0SoftwareCause) == 0) {
                VekMaskedDebugPrint(kFailureMask, "MSI Interrupt Test: Failed. Unknown interrupt cause.\n");
            } else if (Read(handle, kIcr0) != 0) {
                VekMaskedDebugPrint(kFailureMask, "MSI Interrupt Test: Failed. PFINT_ICR0 register should be cleared after read.\n");
            } else {
                result = VEK_SUCCESS;
            }
        }
        // Undoes the switch to MSI with the values saved above, before the message address and
        // data get their old contents back.
        _ToskGenericSetMsiTypeInterrupts(Node, TRUE, FALSE, &saved_msi, &saved_msix);
        VekWritePciConfig32(Node->DeviceLocation, cap + 1, saved[0]);
        VekWritePciConfig32(Node->DeviceLocation, cap + 2, saved[1]);
        // Written back under the same condition as it was changed, so a 32-bit capability keeps
        // its third dword untouched.
        if (wide) VekWritePciConfig32(Node->DeviceLocation, cap + 3, saved[2]);
    }
    // Done on the unsupported path too, because the resources were set up before support was
    // checked.
    _ToskFreeExtendedInterruptCapabilities(Node);
    VekStopAdapter(handle);
    return result;
}

VEK_STATUS _ToskOstraTestAdapterMsiXInterrupts(TOSK_ADAPTER_NODE *Node) {
    if (Node == nullptr || Node->AdapterHandle == nullptr) return VEK_INVALID_PARAMETER;
    VEK_ADAPTER_HANDLE handle = Node->AdapterHandle;
    VekMaskedDebugPrint(kProgressMask, "Resetting Adapter to put into known state.\n");
    VekResetAdapter(handle);
    ToskSetExtendedInterruptCapabilities(Node);
    const TOSK_INTERRUPT_INFO &info = Node->InterruptInfo;
    // The saved table holds every vector the node has, four dwords each: what the table's save and restore touch.
    const UINT32 table_bytes = std::max<UINT32>(16u * info.MsixVectorCount, 16u);
    auto *saved = static_cast<UINT32 *>(_VekAllocateMemory(table_bytes, __FILE__, __LINE__));
    if (saved == nullptr) {
        VekMaskedDebugPrint(kFailureMask, "Could not allocate memory to save current MSI-X table\n");
        // The interrupt resources are already set up at this point, so this early exit has to
        // release them itself.
        _ToskFreeExtendedInterruptCapabilities(Node);
        return Code(TOSK_STATUS_INTERRUPT_TEST_FAILED);
    }
    std::memset(saved, 0, table_bytes);
    if (info.MsixVectors == nullptr || info.MsixVectorCount == 0) {
        VekMaskedDebugPrint(kFailureMask, "No MSIx vectors defined in PCIe config space\n");
    } else {
        UINT32 saved_msi = 0, saved_msix = 0;
        _ToskGenericSetMsiTypeInterrupts(Node, FALSE, TRUE, &saved_msi, &saved_msix);
        UINT32 control = 0;
        VekReadPciConfig32(Node->DeviceLocation, info.MsixCapabilityOffset / 4, &control);
        // The table size field holds the number of entries less one, hence the + 1 below: a field
        // of 63 means 64 vectors. Taking the smaller of the two counts keeps the loops inside both
        // the node's vector array and the device's table.
        const UINT32 table_size = (control >> 16) & 0x7FF;
        const UINT32 vectors = std::min(info.MsixVectorCount, table_size + 1);
        // With TRUE the current table goes into the saved copy; the call with FALSE at the end
        // writes it back. The saved copy must not be reused in between.
        _ToskGenericSetupAndRestoreMsix(Node, saved, TRUE);
        VekWriteMacRegister32(handle, kIcr0Enable, 0);
        VekWriteMacRegister32(handle, kIntLinkList0, 0);
        // Only the vectors under test have their dynamic controls cleared.
        for (UINT32 k = 0; k < vectors; ++k) VekWriteMacRegister32(handle, kDynCtlN + 4 * k, 0);
        VekDelayMilliseconds(10);
        // Empties all the message slots after the vectors have been quieted and given time to
        // settle, so that a late message does not survive into the test.
        for (UINT32 k = 0; k < vectors; ++k) VekKMemset(info.MsixVectors[k].MessageSlot, 0, 4);
        for (UINT32 k = 0; k < vectors; ++k) {
            const TOSK_MSIX_VECTOR &vector = info.MsixVectors[k];
            UINT32 slot = 0;
            VekWriteMacRegister32(handle, kDynCtlN + 4 * k, 0);
            VekKtoUMemcpy(&slot, vector.MessageSlot, sizeof slot);
            if (slot != ~vector.VectorBit) {
                VekMaskedDebugPrint(kFailureMask, " MSI-X Interrupt Test: Failed. Message received while interrupts disabled\n");
                continue;
            }
            VekKMemset(vector.MessageSlot, 0, 4);
            VekWriteMacRegister32(handle, kDynCtlN + 4 * k, 0);
            VekDelayMilliseconds(10);
            VekKtoUMemcpy(&slot, vector.MessageSlot, sizeof slot);
            if ((slot & 1) != 0) {
                VekMaskedDebugPrint(kFailureMask, " MSI-X Interrupt Test: Failed. Interrupt %d not received.\n",
                                    static_cast<int>(k));
                break;
            }
            if ((slot | vector.VectorBit) == 0xFFFFFFFF) {
                VekMaskedDebugPrint(kFailureMask, " MSI-X Interrupt Test: Failed. Message Received/Expected %4.4X/%4.4X\n",
                                    static_cast<unsigned>(slot), static_cast<unsigned>(TOSK_MSI_TEST_MESSAGE));
                break;
            }
        }
        // Both breaks in the loop lead here, so the table is restored even after a failed vector.
        // It goes back before the interrupt type is switched, the reverse of the set-up order.
        _ToskGenericSetupAndRestoreMsix(Node, saved, FALSE);
        _ToskGenericSetMsiTypeInterrupts(Node, FALSE, FALSE, &saved_msi, &saved_msix);
    }
    // Freed after the restore, which still reads from it.
    _VekFreeMemory(saved, __FILE__, __LINE__);
    _ToskFreeExtendedInterruptCapabilities(Node);
    return VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE;
}

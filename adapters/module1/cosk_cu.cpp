// Adapter module 1: the controller's command unit. Commands go through the command byte of the register block;
// command blocks are queued into the ring so that the unit stays suspended on the newest one and is woken for
// each new block. Start, stop, hardware reset, reset, interrupts and the IPsec engine switches are built on it.
#include <bit>
#include <cstring>

#include "cosk.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

// A command waits for the previous one for at most 100 polls with 5 µs between them, so about 500
// µs plus the register reads.
constexpr UINT32 kCommandPolls = 100, kCommandPollMicroseconds = 5;
constexpr UINT32 kMacAddressBytes = 6;
constexpr UINT8 kMaskAll = 0x01;
constexpr UINT8 kSelvaNornEnable = 0x04, kSelvaNornIdle = 0x40;
constexpr UINT16 kPhyResetAutoNeg = 0x9000;

// An invalid handle and a missing record both come back as null, so callers need only one check
// before they touch the record.
VEK_COSK_INTERFACE *Record(VEK_ADAPTER_HANDLE Handle) {
    return _VekIsHandleValid(Handle) ? _VekCoskInterface(Handle) : nullptr;
}

// The free blocks of the ring (the reclaim runs first).
VEK_STATUS FreeBlocks(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    *Count = 0;
    return _VekCoskGetTransmitResourceCount(Handle, Count);
}

// Waits, 100 µs at a time and at most 100 times, for the command unit to be idle.
void WaitForCommandUnitIdle(VEK_ADAPTER_HANDLE Handle) {
    // Nothing is returned: after about 10 ms of waiting the caller goes on whether or not the unit
    // went idle.
    for (UINT32 i = 0; i < 100 && _VekCoskGetCommandUnitStatus(Handle) != 0; ++i) VekDelayMicroseconds(100);
}

// Changes one bit of the general control byte and keeps the others. With Bit 0x04 and a control
// byte of 0x05, switching off writes 0x01, while switching on finds the bit set and returns
// without a wait or a write.
void SetGeneralControlBit(VEK_ADAPTER_HANDLE Handle, UINT8 Bit, bool On) {
    UINT8 control = 0;
    // Without the current value the other control bits are unknown, so a failed read must end here
    // and not lead to a write.
    if (VekReadMacRegister8(Handle, COSK_CSR_GENERAL_CONTROL, &control) != VEK_SUCCESS) return;
    if (((control & Bit) != 0) == On) return;
    WaitForCommandUnitIdle(Handle);
    VekWriteMacRegister8(Handle, COSK_CSR_GENERAL_CONTROL, static_cast<UINT8>(On ? control | Bit : control & ~Bit));
}

// The first failure of a run of steps that all run.
void KeepFirst(VEK_STATUS &First, VEK_STATUS Status) {
    if (First == VEK_SUCCESS) First = Status;
}

}  // namespace

// ---- Controller commands and the block executor ------------------------------------------------------------

VEK_STATUS _VekCoskCsrIssueCommand(VEK_ADAPTER_HANDLE Handle, UINT8 Command, UINT32 GeneralPointerValue) {
    // The command byte has to read zero, meaning the previous command was taken, before a new one
    // may be written. Pending starts at 0xFF so that only a real read of zero can pass the test. A
    // failed read ends the wait at once.
    for (UINT32 i = 0; i < kCommandPolls; ++i) {
        UINT8 pending = 0xFF;
        const VEK_STATUS status = VekReadMacRegister8(Handle, COSK_CSR_COMMAND, &pending);
        if (status != VEK_SUCCESS) return status;
        if (pending == 0) {
            // The pointer has to be in place before the command byte is written, because that
            // write sets the command off. A value of 0 means there is no pointer to write, as with
            // a resume.
            if (GeneralPointerValue != 0) VekWriteMacRegister32(Handle, COSK_CSR_POINTER, GeneralPointerValue);
            return VekWriteMacRegister8(Handle, COSK_CSR_COMMAND, Command);
        }
        VekDelayMicroseconds(kCommandPollMicroseconds);
    }
    VekMaskedDebugPrint(0x200, "Command failed and timed out (this should not happen)\n");
    return VEK_TIMEOUT_ERROR;
}

// Masks the status byte down to the command unit's own bits. Callers in this file take a result of
// 0 as idle.
UINT8 _VekCoskGetCommandUnitStatus(VEK_ADAPTER_HANDLE Handle) {
    UINT8 status = 0;
    VekReadMacRegister8(Handle, COSK_CSR_STATUS, &status);
    return static_cast<UINT8>(status & FENN_CU_STATUS_MASK);
}

// Gets the unit from idle to suspended. The block at CbToSend is given the suspend bit as its
// whole command, so the unit runs it and halts there. From then on _VekCoskExecuteCb can append a
// block behind it and resume.
VEK_STATUS _VekCoskIssueFirstCb(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (iface->CbToSend == nullptr) return VEK_RESOURCE_IS_UNAVAILABLE;
    UINT32 count = 0;
    // At least two blocks must be free: a count of 1 is refused, a count of 2 goes ahead.
    if (FreeBlocks(Handle, &count) != VEK_SUCCESS || count < 2) {
        VekMaskedDebugPrint(0x200, "_VekCoskExecuteCb: ResourceCount = %d\n", static_cast<int>(count));
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    CoskHostBuffer copy(FENN_CB_BYTES);
    if (!copy) {
        VekMaskedDebugPrint(0x200, "_VekCoskExecuteCb: Failed to allocate memory\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    FENN_CB *node = iface->CbToSend;
    auto *block = copy.As<FENN_COMMAND_BLOCK>();
    // The ring lives in kernel memory, so the block is edited in a host copy. The whole block is
    // read first so that the fields not set here, such as its link, go back unchanged.
    VekKtoUMemcpy(block, node->KernelVirtual, FENN_CB_BYTES);
    block->Command = FENN_CB_SUSPEND;
    VekUtoKMemcpy(node->KernelVirtual, block, FENN_CB_BYTES);
    // A unit that never took the start has not seen the block: the ring stays as it was.
    const VEK_STATUS status = _VekCoskCsrIssueCommand(Handle, FENN_CU_START, static_cast<UINT32>(node->KernelPhysical));
    if (status != VEK_SUCCESS) return status;
    iface->CbToSend = node->Next;
    iface->CommandUnitRunning = TRUE;
    return VEK_SUCCESS;
}

// Queues one command block: Prepare fills a copy of the block at CbToSend from Data, the copy goes
// back to the ring, the previous block loses its suspend bit and the unit is resumed. It needs
// _VekCoskIssueFirstCb to have succeeded beforehand, since that sets CommandUnitRunning.
VEK_STATUS _VekCoskExecuteCb(VEK_ADAPTER_HANDLE Handle, void *Data, UINT32 DataLength, VEK_M20X_CONFIG_FUNC Prepare) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Prepare == nullptr) return VEK_INVALID_PARAMETER;
    if (!iface->CommandUnitRunning || iface->CbToSend == nullptr) {
        VekMaskedDebugPrint(0x200, "_VekCoskExecuteCb: Command issued when cmd unit not running\n");
        return VEK_ADAPTER_START_REQUIRED;
    }
    // Transmits stop one block earlier than other commands, so frames cannot use up the ring. With
    // 2 blocks free a transmit is refused, but a configure still goes through; with 1 free both
    // are refused.
    const bool transmit = Prepare == _VekCoskTransmitFrame;
    const UINT32 minimum = transmit ? 2 : 1;
    UINT32 count = 0;
    const VEK_STATUS counted = FreeBlocks(Handle, &count);
    if (counted != VEK_SUCCESS) return counted;
    if (count <= minimum) {
        if (!transmit) {
            VekMaskedDebugPrint(0x200, "_VekCoskExecuteCb: No resources - ResourceCount = %d\n", static_cast<int>(count));
        }
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    CoskHostBuffer next(FENN_CB_BYTES);
    if (!next) {
        VekMaskedDebugPrint(0x200, "_VekCoskExecuteCb: Memory allocation failed\n");
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    FENN_CB *node = iface->CbToSend;
    // Blocks are reused around the ring, so a byte count from an earlier use must not stay on this
    // one.
    node->TxBytes = 0;
    auto *block = next.As<FENN_COMMAND_BLOCK>();
    VekKtoUMemcpy(block, node->KernelVirtual, FENN_CB_BYTES);
    // A block its callback could not prepare is not queued.
    const VEK_STATUS prepared = Prepare(Handle, block, Data, DataLength);
    if (prepared != VEK_SUCCESS) {
        node->TxBytes = 0;
        return prepared;
    }
    // The bit is added with OR to keep the command code the callback chose. The finished block
    // must be in the ring before the previous one loses its suspend bit, because from that moment
    // the unit may follow the link into it.
    block->Command |= FENN_CB_SUSPEND;
    VekUtoKMemcpy(node->KernelVirtual, block, FENN_CB_BYTES);
    // The unit is suspended on the previous block: without its suspend bit the link leads on to the new one.
    FENN_COMMAND_BLOCK_HEADER previous{};
    // Only the header is read and written back, so the previous block's body is left alone.
    VekKtoUMemcpy(&previous, node->Previous->KernelVirtual, sizeof(previous));
    previous.Command = static_cast<UINT16>(previous.Command & ~FENN_CB_SUSPEND);
    VekUtoKMemcpy(node->Previous->KernelVirtual, &previous, sizeof(previous));
    const VEK_STATUS status = _VekCoskCsrIssueCommand(Handle, FENN_CU_RESUME, 0);
    // The ring advances even when the resume fails. The previous block no longer suspends, so the
    // new one is already part of the chain and must not be filled again as if it were free.
    iface->CbToSend = node->Next;
    return status;
}

// ---- Prepare callbacks -----------------------------------------------------------------------------------------

VEK_STATUS _VekCoskSetupMacAddress(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *Data, UINT32 DataLength) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The body holds exactly one address.
    if (Block == nullptr || Data == nullptr || DataLength != kMacAddressBytes) return VEK_INVALID_PARAMETER;
    // Plain assignment drops the command bits left from the block's last use; _VekCoskExecuteCb
    // adds the suspend bit afterwards.
    Block->Command = FENN_CB_INDIVIDUAL_ADDRESS;
    std::memcpy(Block->u.Data, Data, kMacAddressBytes);
    return VEK_SUCCESS;
}

// Takes its bytes from the record's map and ignores the data arguments, so a caller changes
// ConfigByteMap first and then queues this callback.
VEK_STATUS _VekCoskSetupConfigureCb(VEK_ADAPTER_HANDLE Handle, FENN_COMMAND_BLOCK *Block, void *, UINT32) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr || Block == nullptr) return VEK_INVALID_PARAMETER;
    Block->Command = FENN_CB_CONFIGURE;
    std::memcpy(Block->u.Configure.Byte, iface->ConfigByteMap, VEK_COSK_CONFIG_BYTES);
    // The recorded pause time follows the map each time a configure block is prepared, before the
    // controller has run it.
    iface->FlowControlPauseTime = iface->ConfigByteMap[COSK_CONFIG_PAUSE_BYTE];
    return VEK_SUCCESS;
}

// Prepares a no-operation that also ends the list, so the unit finds nothing to follow after it.
VEK_STATUS _VekCoskDisableCommandUnit(VEK_ADAPTER_HANDLE, FENN_COMMAND_BLOCK *Block, void *, UINT32) {
    if (Block == nullptr) return VEK_INVALID_PARAMETER;
    Block->Command = FENN_CB_END_OF_LIST | FENN_CB_NOP;
    return VEK_SUCCESS;
}

VEK_STATUS _VekCoskSetConfigurationByteMap(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *BufferSizeInBytes) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (BufferSizeInBytes == nullptr) return VEK_INVALID_PARAMETER;
    // The size is checked before Buffer, so a caller can pass a null Buffer with size 0 to learn
    // the size needed.
    if (*BufferSizeInBytes < VEK_COSK_CONFIG_BYTES) {
        *BufferSizeInBytes = VEK_COSK_CONFIG_BYTES;
        return VEK_NOT_ENOUGH_SPACE;
    }
    if (Buffer == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // The map is stored before the command is queued and stays stored if queuing fails. On a
    // stopped adapter the call returns VEK_ADAPTER_START_REQUIRED, and the next start puts the
    // defaults back over the map.
    std::memcpy(iface->ConfigByteMap, Buffer, VEK_COSK_CONFIG_BYTES);
    VekMaskedDebugPrint(0x200, "_VekCoskSetConfigurationByteMap: issuing configure command\n");
    return _VekCoskExecuteCb(Handle, nullptr, 0, _VekCoskSetupConfigureCb);
}

// ---- Start, stop, resets ---------------------------------------------------------------------------------------

VEK_STATUS _VekCoskStartAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // A repeated start succeeds without touching the controller or the map.
    if (iface->AdapterStarted) return VEK_SUCCESS;
    _VekCoskSetConfigDefaults(Handle);
    // The flag is set by the reset and is not cleared by a stop, so a stop and start skips it.
    // _VekCoskResetAdapter runs the reset itself, and this start then does not repeat it.
    if (!iface->HardwareResetDone) _VekCoskHardwareReset(Handle);
    // An adapter opened without its rings has none to write; the first block then finds none.
    if (iface->CuControlQueueHead != nullptr) _VekCoskSetupTransmitStructures(Handle);
    if (iface->RuControlQueueHead != nullptr) _VekCoskSetupReceiveStructures(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    bool commands = true;
    // Only an idle unit is given the first block. Otherwise the blocks below depend on
    // CommandUnitRunning already being set.
    if (_VekCoskGetCommandUnitStatus(Handle) == 0) {
        status = _VekCoskIssueFirstCb(Handle);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "_VekCoskIssueFirstCb failed.\n");
            commands = false;
        }
    }
    if (commands) {
        UINT8 address[kMacAddressBytes] = {};
        const VEK_STATUS read = VekReadAdapterMacAddress(Handle, address);
        if (read != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x200, "VekCoskStartAdapter: VekReadAdapterMacAddress failed.\n");
            status = read;
        } else {
            const VEK_STATUS set = _VekCoskExecuteCb(Handle, address, kMacAddressBytes, _VekCoskSetupMacAddress);
            if (set != VEK_SUCCESS) VekMaskedDebugPrint(0x200, "_VekCoskSetupMacAddress failed.\n");
            // The configure command is queued even if the address command failed, and the earlier
            // failure is the one returned.
            KeepFirst(status, set);
            KeepFirst(status, _VekCoskExecuteCb(Handle, nullptr, 0, _VekCoskSetupConfigureCb));
        }
    }
    // Set whatever the status is, so after a failed start another attempt has to pass through a
    // stop or a reset, which clears the flag.
    iface->AdapterStarted = TRUE;
    _VekCoskClearAdapterStatistics(Handle);
    return status;
}

// Resets the PHY, then the controller, and brings the record back in line with the hardware. With
// an alternate PHY the call takes at least 200 ms, because the reset bit is held for 100 ms and
// then released for another 100 ms.
void _VekCoskHardwareReset(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return;
    UINT32 phy = 0;
    if (VekGetPhyId(Handle, &phy) == VEK_SUCCESS && _VekCoskIsAlternatePhy(phy)) {
        UINT8 control = 0;
        VekReadMacRegister8(Handle, COSK_CSR_GENERAL_CONTROL, &control);
        VekWriteMacRegister8(Handle, COSK_CSR_GENERAL_CONTROL, static_cast<UINT8>(control | COSK_GENERAL_ALTERNATE_PHY_RESET));
        VekDelayMilliseconds(100);
        VekWriteMacRegister8(Handle, COSK_CSR_GENERAL_CONTROL, static_cast<UINT8>(control & ~COSK_GENERAL_ALTERNATE_PHY_RESET));
        VekDelayMilliseconds(100);
    }
    VekWritePhyRegister16(Handle, 0, kPhyResetAutoNeg);
    VekWriteMacRegister32(Handle, COSK_CSR_PORT, FENN_PORT_SELECTIVE_RESET);
    VekDelayMicroseconds(20);
    VekWriteMacRegister32(Handle, COSK_CSR_PORT, FENN_PORT_SOFTWARE_RESET);
    VekDelayMicroseconds(20);
    // The reset put both units idle.
    iface->CommandUnitRunning = FALSE;
    iface->ReceiveUnitRunning = FALSE;
    // _VekCoskIssueFirstCb passes a block's whole physical address as the pointer, which works
    // only with a base of zero.
    _VekCoskCsrIssueCommand(Handle, FENN_CU_LOAD_BASE, 0);
    _VekCoskCsrIssueCommand(Handle, FENN_RU_LOAD_BASE, 0);
    _VekM202InitMdiX(Handle);
    _VekCoskSetInterrupts(Handle, FALSE);
    iface->LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    iface->HardwareResetDone = TRUE;
}

// Statistics are gathered before the units are switched off. The running flags drop last, and from
// then on _VekCoskExecuteCb refuses new blocks. The results of the steps are not passed on, so a
// valid handle gets success.
VEK_STATUS _VekCoskStopAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_COSK_INTERFACE *iface = Record(Handle);
    if (iface == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekCoskUpdateTxRxStatistics(Handle, FALSE, FALSE);
    _VekCoskSetReceiveUnit(Handle, FALSE);
    _VekCoskSetTransmitUnit(Handle, FALSE);
    _VekCoskSetInterrupts(Handle, FALSE);
    iface->ReceiveUnitRunning = FALSE;
    iface->CommandUnitRunning = FALSE;
    iface->AdapterStarted = FALSE;
    return VEK_SUCCESS;
}

// Every step runs even after one has failed, and the first failure is returned. The statistics
// area is replaced while the adapter is stopped. Interrupts are left masked, so a caller that
// wants them must enable them again.
VEK_STATUS _VekCoskResetAdapter(VEK_ADAPTER_HANDLE Handle) {
    if (Record(Handle) == nullptr) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_STATUS first = VEK_SUCCESS;
    KeepFirst(first, _VekCoskStopAdapter(Handle));
    _VekCoskHardwareReset(Handle);
    _VekCoskFreeStatisticsArea(Handle);
    KeepFirst(first, _VekCoskAllocateStatisticsArea(Handle));
    KeepFirst(first, _VekCoskStartAdapter(Handle));
    KeepFirst(first, _VekCoskSetInterrupts(Handle, FALSE));
    return first;
}

// ---- Interrupts, the IPsec engine, byte order ------------------------------------------------------------------

VEK_STATUS _VekCoskSetInterrupts(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT8 mask = 0;
    const VEK_STATUS status = VekReadMacRegister8(Handle, COSK_CSR_INTERRUPT_MASK, &mask);
    if (status != VEK_SUCCESS) return status;
    // This is a mask bit, so its sense is reversed: enabling turns 0x01 into 0x00 and disabling
    // turns 0x00 into 0x01. The other bits keep their values.
    mask = static_cast<UINT8>(Enable ? mask & ~kMaskAll : mask | kMaskAll);
    return VekWriteMacRegister8(Handle, COSK_CSR_INTERRUPT_MASK, mask);
}

// Only reads the causes and writes nothing back to acknowledge them. A failed read counts as no
// interrupt.
BOOLEAN _VekCoskHasInterruptOccurred(VEK_ADAPTER_HANDLE Handle) {
    VekDelayMicroseconds(20);
    UINT8 causes = 0;
    return VekReadMacRegister8(Handle, COSK_CSR_INTERRUPT_STATUS, &causes) == VEK_SUCCESS && causes != 0;
}

void _VekCoskEnableSelvaNorn(VEK_ADAPTER_HANDLE Handle) { SetGeneralControlBit(Handle, kSelvaNornEnable, true); }
void _VekCoskDisableSelvaNorn(VEK_ADAPTER_HANDLE Handle) { SetGeneralControlBit(Handle, kSelvaNornEnable, false); }

// Polls for about 10 ms at most and returns nothing, so a caller cannot tell idle from a timeout.
// A failed read counts as not idle yet.
void _VekCoskWaitForSelvaNornIdle(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 i = 0; i < 1000; ++i) {
        UINT8 status = 0;
        if (VekReadMacRegister8(Handle, COSK_CSR_GENERAL_STATUS, &status) == VEK_SUCCESS && (status & kSelvaNornIdle) != 0) {
            return;
        }
        VekDelayMicroseconds(10);
    }
}

namespace {
// Reverses the bytes on a big-endian host and compiles to nothing on a little-endian one. For the
// 16-bit value 0x1234 the first pass gives 0x34 and the second 0x3412.
template <typename T>
void ToLittle(T &Value) {
    if constexpr (std::endian::native == std::endian::big) {
        T swapped = 0;
        for (size_t i = 0; i < sizeof(T); ++i) swapped = static_cast<T>(swapped << 8 | (Value >> (8 * i) & 0xFF));
        Value = swapped;
    }
}
}  // namespace

// Converts in place, so on a big-endian host a second call would undo the first.
void _VekCoskCpuToLittleEndianCommandBlockHeader(FENN_COMMAND_BLOCK_HEADER *Header) {
    if (Header == nullptr) return;
    ToLittle(Header->Status);
    ToLittle(Header->Command);
    ToLittle(Header->Link);
}

// Covers the descriptor's own fields only; received data is not swapped.
void _VekCoskCpuToLittleEndianRfd(FENN_RFD *Rfd) {
    if (Rfd == nullptr) return;
    ToLittle(Rfd->Status);
    ToLittle(Rfd->Command);
    ToLittle(Rfd->Link);
    ToLittle(Rfd->RbdAddress);
    ToLittle(Rfd->ActualSize);
    ToLittle(Rfd->Size);
}

void _VekCoskCpuToLittleEndianTcb(FENN_TRANSMIT_CB *) {}

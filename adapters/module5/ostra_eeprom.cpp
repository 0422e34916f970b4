// Adapter module 5: the shadow RAM as the adapter's EEPROM. Word, buffer and size operations and the
// ownership of the firmware's NVM lock, the update-completion wait, the driverless variants through the
// operating system's network driver, the software checksum, the NVM's MAC addresses (tables and immediate
// fields), its version words, and the station address.
#include <cstdio>
#include <cstring>

#include "linuxdevice_i.h"
#include "module5.h"
#include "ostra_flashmap.h"
#include "ostra_txrx.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

constexpr UINT32 kEepromTopic = 0x40000, kFlashTopic = 0x80000, kErrorTopic = 0x880000;
// 180000 ms in steps of 100 ms allow 1800 repeats after the first request.
constexpr UINT32 kBusyRetryMilliseconds = 100, kBusyBudgetMilliseconds = 180000;
// Here the total is in milliseconds and the grid in microseconds: 180000 ms at 100000 µs make 1800
// pauses.
constexpr UINT32 kReadyWaitMilliseconds = 180000, kReadyGridMicroseconds = 100000;
constexpr UINT32 kUpdatePollMilliseconds = 2, kIdlePollMilliseconds = 100;
// Both budgets are milliseconds of counted pauses in the update-completion wait; the time spent in
// the queue calls themselves is not counted.
constexpr UINT32 kUpdateBudget = 80000, kUpdateBudgetFpga = 200000;
constexpr UINT8 kDriverStatusModule = 0x0F;

// Shadow-RAM words of the MAC-address and version lookups.
constexpr UINT32 kAutoGenPointers = 0x07, kNvmVersion = 0x18, kSanTable = 0x28, kMapVersion = 0x29,
                 kStructureVersion = 0x2B, kETrackLow = 0x2D, kETrackHigh = 0x2E, kEarlyPortTable = 0x3B,
                 kEmpSettings = 0x48, kImmediateFields = 0x4E;
constexpr UINT16 kFlatStructure = 0x4000;  // from this structure version on the NVM has immediate fields
constexpr UINT32 kOriginalETrackOffset = 52;

ostra_hw *Hw(VEK_ADAPTER_HANDLE Handle) { return _VekOstraShared(Handle); }
// In this mode the ownership calls take neither the tools queue nor the NVM lock, and single words
// are written through registers. Acquire and release both test it, so it must not change between
// the two.
bool Blank(VEK_ADAPTER_HANDLE Handle) { return Hw(Handle)->nvm.blank_nvm_mode != 0; }
// The checks on old NVM map and structure versions apply to this MAC type alone; for other types
// the lookups go straight to the newer layout.
bool FirstGeneration(VEK_ADAPTER_HANDLE Handle) { return Handle->VekMacType == VEK_OSTRA_MAC_M502; }

// Callers keep the returned record in a local variable for the whole request, because the retry
// lambdas refer to it by address.
VEK_OS_ADAPTER OsAdapter(VEK_ADAPTER_HANDLE Handle) {
    VEK_OS_ADAPTER os{};
    _VekAdapterToOsAdapter(Handle, &os);
    return os;
}

// A base-driver request asked again every 100 ms while the driver answers "Flash is busy.", for 180 s.
template <class Request> VEK_STATUS WhileBusy(Request request) {
    // The request is made at least once. A result other than busy ends the loop and goes back
    // unchanged, so a failure is not retried.
    VEK_STATUS status = request();
    for (UINT32 waited = 0; status == VEK_FLASH_IS_BUSY && waited < kBusyBudgetMilliseconds;
         waited += kBusyRetryMilliseconds) {
        VekDelayMilliseconds(kBusyRetryMilliseconds);
        status = request();
    }
    return status;
}

// Polls GLNVM_SRCTL done every 10 µs within 5000 µs; the last value read goes to `last`.
bool SrctlDone(VEK_ADAPTER_HANDLE Handle, UINT32 *last) {
    // The loop reads the register at most 500 times. After a timeout `last` still holds the final
    // value, but the callers use it only when done was seen.
    for (UINT32 waited = 0; waited < 5000; waited += 10) {
        VekReadMacRegister32(Handle, OSTRA_GLNVM_SRCTL, last);
        if ((*last & OSTRA_GLNVM_SRCTL_DONE) != 0) return true;
        VekDelayMicroseconds(10);
    }
    return false;
}

// The NVM keeps an address as three words with the earlier byte in the low half. Bytes 0xAA, 0xBB
// at positions 0 and 1 give 0xBBAA for index 0. Index must be 0 to 2.
UINT16 MacWord(const UINT8 *Mac, UINT32 Index) {
    return static_cast<UINT16>(Mac[2 * Index] | Mac[2 * Index + 1] << 8);
}

// One immediate field through the admin queue: the 6-byte feature record and four zero bytes.
struct ImmediateFieldElement {
    ostra_aqc_nvm_config_data_feature feature;
    UINT8 reserved[4];
};
// The struct goes to the admin queue as raw bytes with its size as the length, so padding or a
// changed member would alter the message.
static_assert(sizeof(ImmediateFieldElement) == 10);

}  // namespace

// ---- Size, ownership, programming mode ------------------------------------------------------------------------

VEK_STATUS _VekOstraGetShadowRamSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size == nullptr) return 1;
    // Without the EEPROM init flag the size is reported as 0 together with success. The word and
    // buffer functions below ignore the status and depend on that 0: every word is then out of
    // range and refused.
    if ((Handle->InitFlags & VEK_INIT_FLAG_EEPROM) == 0) {
        *Size = 0;
        VekMaskedDebugPrint(kEepromTopic, "_VekOstraGetShadowRamSize: Access to the Shadow RAM (aka EEPROM) was not "
                                          "initialized. Use the proper init level.\n");
        return VEK_SUCCESS;
    }
    *Size = Hw(Handle)->nvm.sr_size;
    // A successful query also refreshes the adapter's EEPROM record, so this getter has a side
    // effect on Handle.
    VEK_EEPROM_INFORMATION &info = Handle->EepromInfo;
    info.SizeInWords = *Size;
    info.Type = VEK_EEPROM_EMULATED;
    info.Present = TRUE;
    info.Detected = TRUE;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraAcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write) {
    if (Blank(Handle)) return VEK_SUCCESS;
    const BOOLEAN debug = _VekOstraInterface(Handle)->IsDebugModeOn;
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    // The order matters: the lock request travels over the admin queue, so the queue reference is
    // taken first and the lock is asked for only when that worked.
    if (status == VEK_SUCCESS &&
        ostra_acquire_nvm(Hw(Handle), Write ? OSTRA_RESOURCE_WRITE : OSTRA_RESOURCE_READ) != OSTRA_SUCCESS) {
        status = VEK_ADMIN_QUEUE_COMMAND_FAILED;
        // Nobody releases after a failed acquire: the queue reference just taken is given back here, so the
        // queue parks again.
        if (!debug) _VekOstraReleaseToolsAq(Handle);
    }
    // With debug mode on, the caller is told of success even without the lock. That is why the
    // queue reference is kept in that case: the caller will go on to call the release function,
    // which gives it back.
    return debug ? VEK_SUCCESS : status;
}

VEK_STATUS _VekOstraReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    // The lock is released while the queue reference is still held, since its release needs the
    // queue. This is the reverse of the order in the acquire function.
    if (!Blank(Handle)) {
        ostra_release_nvm(Hw(Handle));
        _VekOstraReleaseToolsAq(Handle);
    }
    return VEK_SUCCESS;
}

// These two do nothing and report success, so code that brackets its accesses with acquire and
// release works unchanged when the accesses go through the operating system's driver.
VEK_STATUS _VekOstraBaseDriverAcquireFlashOwnership(VEK_ADAPTER_HANDLE, BOOLEAN) { return VEK_SUCCESS; }
VEK_STATUS _VekOstraBaseDriverReleaseFlashOwnership(VEK_ADAPTER_HANDLE) { return VEK_SUCCESS; }

// ---- The update-completion wait --------------------------------------------------------------------------------

VEK_STATUS _VekOstraWaitForNvmUpdateCompletion(VEK_ADAPTER_HANDLE Handle, UINT8 Module, UINT32 Offset, UINT16 Length) {
    const char *name = "_VekOstraWaitForNvmUpdateCompletion";
    ostra_hw *hw = Hw(Handle);
    // With an empty queue each pass counts 2 + 100 ms, so the limit of 80000 is passed after 785
    // passes.
    const UINT32 limit = hw->mac.is_fpga ? kUpdateBudgetFpga : kUpdateBudget;
    // Every poll counts its own wait, so a queue that fails otherwise than "no work" ends the wait too.
    for (UINT32 counter = 0; counter < limit;) {
        VekDelayMilliseconds(kUpdatePollMilliseconds);
        counter += kUpdatePollMilliseconds;
        ostra_arq_event_info event{};
        UINT16 pending = 0;
        const INT32 status = ostra_clean_arq_element(hw, &event, &pending);
        // A queue error is let through here as well, because the event of a failed update still
        // carries the opcode and the return value that the code below needs.
        if ((status == OSTRA_SUCCESS || status == OSTRA_ERR_ADMIN_QUEUE_ERROR) &&
            event.desc.opcode == ostra_aqc_opc_nvm_update) {
            const UINT8 module = event.desc.params.raw[1];
            UINT16 length = 0;
            UINT32 offset = 0;
            // The fields are copied bytewise out of the raw parameters: the module in byte 1, the
            // length from byte 2, the offset from byte 4. memcpy keeps this free of alignment and
            // aliasing trouble.
            std::memcpy(&length, event.desc.params.raw + 2, sizeof length);
            std::memcpy(&offset, event.desc.params.raw + 4, sizeof offset);
            // All three values must agree, or the completion of an earlier update could be taken
            // for this one. For shadow RAM word 0x18 the callers wait for module 0, offset 0x30
            // and length 2.
            if (module == Module && offset == Offset && length == Length) {
                // The event's return value says whether the firmware stored the words.
                if (event.desc.retval == 0) return VEK_SUCCESS;
                VekMaskedDebugPrint(kErrorTopic, "%s: NVM update failed, firmware error %d\n", name,
                                    static_cast<int>(event.desc.retval));
                return event.desc.retval == OSTRA_AQ_RC_EPERM ? VEK_ATTEMPT_TO_WRITE_RO_WORD_FAILED
                                                              : VEK_EEPROM_WRITE_FAILURE;
            }
            // An update event for another range skips the idle pause, since more events may
            // already be queued behind it.
            continue;
        }
        // Only an empty queue earns the longer pause; after another event the next poll follows in
        // 2 ms.
        if (status == OSTRA_ERR_ADMIN_QUEUE_NO_WORK) {
            VekDelayMilliseconds(kIdlePollMilliseconds);
            counter += kIdlePollMilliseconds;
        } else if (status != OSTRA_SUCCESS) {
            VekMaskedDebugPrint(0xC0000, "%s - SC error %d on AQ (0x%X) \n", name, status,
                                static_cast<UINT32>(hw->aq.arq_last_status));
        }
    }
    VekMaskedDebugPrint(kErrorTopic, "Function %s returned error 0x%X - %s\n", name, VEK_ADMIN_QUEUE_COMMAND_FAILED,
                        VekGetStatusCodeDescription(VEK_ADMIN_QUEUE_COMMAND_FAILED));
    return VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- Words and buffers -------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraReadShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    UINT32 size = 0;
    _VekOstraGetShadowRamSize(Handle, &size);
    if (Value == nullptr) return 1;
    // A size of 0, as reported before the EEPROM is initialized, refuses every word here.
    if (Word >= size) {
        VekMaskedDebugPrint(kEepromTopic, "%s: Offset is beyond Shadow RAM limit.\n", "_VekOstraReadShadowRam16");
        return 1;
    }
    // Read ownership, or the ownership the caller holds, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "_VekOstraReadShadowRam16: Failed to acquire NVM ownership\n");
        return ownership.Status();
    }
    const INT32 read = __ostra_read_nvm_word(Hw(Handle), static_cast<UINT16>(Word), Value);
    // The ownership ends right after the read, before the result is judged, so the error path does
    // not hold the lock while it logs.
    ownership.End();
    if (read != OSTRA_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "_VekOstraReadShadowRam16: Failed to read the Shadow RAM word 0x%x\n", Word);
        return VEK_FAILED_TO_READ_EEPROM;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraReadShadowRamBuffer16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT32 Count, UINT16 *Data) {
    UINT32 size = 0;
    _VekOstraGetShadowRamSize(Handle, &size);
    // The range is checked without adding, so no word and count wrap past 32 bits into range.
    if (Data == nullptr || Count == 0 || Count > size || Word > size - Count) return 1;
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    // The count is passed by address and comes back as the number of words read. A smaller number
    // counts as a failure below even when the call itself reports success.
    UINT16 words = static_cast<UINT16>(Count);
    const INT32 read = __ostra_read_nvm_buffer(Hw(Handle), static_cast<UINT16>(Word), &words, Data);
    ownership.End();
    if (read != OSTRA_SUCCESS || words != Count) return VEK_FAILED_TO_READ_EEPROM;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteShadowRam16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Data) {
    const char *name = "_VekOstraWriteShadowRam16";
    UINT32 size = 0;
    _VekOstraGetShadowRamSize(Handle, &size);
    // The size check comes before the split into blank and normal mode, so it guards both ways of
    // writing.
    if (Word >= size) {
        VekMaskedDebugPrint(kEepromTopic, "%s: word offset \n", name);
        return 1;
    }
    if (Blank(Handle)) {
        VekMaskedDebugPrint(kEepromTopic, "%s: working in the blank NVM programming mode\n", name);
        // GLNVM_SRCTL's address field reaches the first 32,768 words: a larger one would land on another word.
        if (((Word << OSTRA_GLNVM_SRCTL_ADDR_SHIFT) & ~OSTRA_GLNVM_SRCTL_ADDR_MASK) != 0) {
            VekMaskedDebugPrint(kEepromTopic, "%s: word offset \n", name);
            return 1;
        }
        UINT32 control = 0;
        // The register interface handles one word at a time: the previous operation must be done
        // before data and command are written, and done must be seen again before this word counts
        // as written. Either wait running out ends in the same write failure.
        if (SrctlDone(Handle, &control)) {
            // The data register is filled before the control register, because the start bit in
            // the latter sets off the write with whatever data is there.
            VekWriteMacRegister32(Handle, OSTRA_GLNVM_SRDATA, Data);
            VekWriteMacRegister32(Handle, OSTRA_GLNVM_SRCTL,
                                  control | OSTRA_GLNVM_SRCTL_START | OSTRA_GLNVM_SRCTL_WRITE |
                                      ((Word << OSTRA_GLNVM_SRCTL_ADDR_SHIFT) & OSTRA_GLNVM_SRCTL_ADDR_MASK));
            if (SrctlDone(Handle, &control)) return VEK_SUCCESS;
        }
        VekMaskedDebugPrint(kEepromTopic, "%s: Failed to write the Shadow RAM word (timeout) 0x%x\n", name, Word);
        return VEK_EEPROM_WRITE_FAILURE;
    }
    VekMaskedDebugPrint(kEepromTopic, "%s: working in the normal NVM programming mode\n", name);
    // Write ownership, or the caller's write ownership, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, TRUE);
    VEK_STATUS status = ownership.Status();
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "%s: Failed to aquire NVM ownership\n", name);
        return status;
    }
    ostra_hw *hw = Hw(Handle);
    UINT16 data = Data;
    if (__ostra_write_nvm_word(hw, Word, &data) == OSTRA_SUCCESS) {
        // Module 0 is addressed in bytes, so word 0x18 is awaited as offset 0x30 with length 2.
        // The ownership scope lasts until the function returns, which keeps the lock held through
        // this wait.
        status = _VekOstraWaitForNvmUpdateCompletion(Handle, 0, Word * 2, 2);
    } else if (hw->aq.asq_last_status == OSTRA_AQ_RC_EPERM) {
        VekMaskedDebugPrint(kEepromTopic, "%s: Failed to write the Shadow RAM RO word 0x%x\n", name, Word);
        status = VEK_ATTEMPT_TO_WRITE_RO_WORD_FAILED;
    } else {
        VekMaskedDebugPrint(kEepromTopic, "%s: Failed to write the Shadow RAM word 0x%x\n", name, Word);
        status = VEK_EEPROM_WRITE_FAILURE;
    }
    return status;
}

// ---- Through the operating system's network driver ----------------------------------------------------------------

VEK_STATUS _VekOstraBaseDriverReadEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value) {
    if (Value == nullptr) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Invalid parameter.\n");
        return 1;
    }
    UINT32 size = 0;
    if (VekGetEepromSize(Handle, &size) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Can not retrieve Eeprom size.\n");
        return VEK_EEPROM_SIZE_IS_INCORRECT;
    }
    // Twice the size: the second 64 KB basic bank is read too, to find the active one.
    if (Word >= 2ull * size) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Offset is beyond Eeprom/Shadow RAM limit.\n");
        return 1;
    }
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    // Word is passed on unchanged, also when it lies in the second bank; the retry repeats the
    // read only while the driver answers busy.
    return WhileBusy([&] { return _VekBaseDriverReadEeprom16(&os, Word, Value); });
}

VEK_STATUS _VekOstraBaseDriverWriteEeprom16(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 Data) {
    UINT32 size = 0;
    if (VekGetEepromSize(Handle, &size) != VEK_SUCCESS) return VEK_EEPROM_SIZE_IS_INCORRECT;
    if (Word >= size) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Offset is beyond Eeprom limit.\n");
        return 1;
    }
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    // The driver call takes the value by address, hence a local copy that outlives all the
    // retries.
    UINT16 data = Data;
    const VEK_STATUS status =
        WhileBusy([&] { return _VekBaseDriverWriteEeprom16(&os, VEK_IOCTL_SINGLE_TRANSACTION, Word, &data); });
    _VekOstraBaseDriverWaitForDriverReadiness(Handle, kReadyWaitMilliseconds, kReadyGridMicroseconds);
    return status;
}

// One byte read from the driver's status module tells what the driver is doing. Two kinds of busy
// are kept apart: a busy answer to the request itself is retried inside WhileBusy, while a busy
// state in the byte is returned for the caller to poll on.
VEK_STATUS _VekOstraBaseDriverGetDriverStatus(VEK_ADAPTER_HANDLE Handle) {
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    UINT8 state = 0;
    const VEK_STATUS status = WhileBusy([&] {
        return _VekBaseDriverReadFlashEx(&os, VEK_IOCTL_EXECUTE_COMMAND, kDriverStatusModule, 0, &state, 1);
    });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "Reading driver status failed with error 0x%X.\n", status);
        // A failed request is turned into an I/O failure, which the readiness wait does not
        // tolerate: it ends the wait at once, unlike an unexpected state byte.
        return VEK_IO_FAILURE;
    }
    switch (state) {
    case 0: return VEK_SUCCESS;
    case 1: return VEK_FLASH_READING_PROCESS_IS_ACTIVE;
    case 2: return VEK_FLASH_WRITING_PROCESS_IS_ACTIVE;
    case 3:
    case 4: return VEK_FLASH_IS_BUSY;
    default:
        VekMaskedDebugPrint(kFlashTopic, "Unexpected status returned from driver.\n");
        return VEK_FLASH_READ_FAILED;
    }
}

VEK_STATUS _VekOstraBaseDriverWaitForDriverReadiness(VEK_ADAPTER_HANDLE Handle, UINT32 WaitingTime, UINT32 Grid) {
    // A zero argument, or a total shorter than one step, means no waiting at all: the driver is
    // not asked and success is returned. The product is formed in 64 bits, since 180000 ms times
    // 1000 still fits in 32 bits but larger totals would wrap.
    if (Grid == 0 || WaitingTime == 0 || static_cast<UINT64>(WaitingTime) * 1000 < Grid) return VEK_SUCCESS;
    const UINT64 polls = static_cast<UINT64>(WaitingTime) * 1000 / Grid;
    // The status is asked before the limit is tested, so 200 pauses allow 201 queries and the last
    // pause is always followed by one more look. The limit counts only these pauses; retries
    // inside the status query come on top.
    for (UINT64 poll = 0;; ++poll) {
        const VEK_STATUS status = _VekOstraBaseDriverGetDriverStatus(Handle);
        VekMaskedDebugPrint(kFlashTopic, "Returned status from driver 0x%X.\n", status);
        // An active reading or writing process counts as ready: the driver is inside such a
        // transaction but not busy with a step of it.
        if (status == VEK_FLASH_READING_PROCESS_IS_ACTIVE || status == VEK_FLASH_WRITING_PROCESS_IS_ACTIVE)
            return VEK_SUCCESS;
        // Busy and an unexpected state byte are worth another poll. Everything else, success
        // included, is final and returned as it is.
        if (status != VEK_FLASH_IS_BUSY && status != VEK_FLASH_READ_FAILED) return status;
        if (poll >= polls) return VEK_TIMEOUT_ERROR;
        VekDelayMicroseconds(Grid);
    }
}

// ---- The software checksum ---------------------------------------------------------------------------------------

VEK_STATUS _VekOstraCalculateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    if (Checksum == nullptr) return 1;
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    const INT32 status = ostra_calc_nvm_checksum(Hw(Handle), Checksum);
    // The ownership covers the whole calculation, so the words summed belong to one state of the
    // NVM, and it ends before the result is mapped.
    ownership.End();
    return status == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_MANAGEABILITY_CRC_FAILED;
}

// The validation runs inside this ownership (or the caller's) and gives nothing back itself: the lock is released
// once, and only when taken here.
VEK_STATUS _VekOstraVerifyShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle) {
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    const INT32 status = ostra_validate_nvm_checksum(Hw(Handle), nullptr);
    ownership.End();
    return status == OSTRA_SUCCESS ? VEK_SUCCESS : VEK_MANAGEABILITY_CRC_FAILED;
}

VEK_STATUS _VekOstraUpdateShadowRamSwChecksum(VEK_ADAPTER_HANDLE Handle) {
    VekFlashOwnershipScope ownership(Handle, TRUE);
    VEK_STATUS status = ownership.Status();
    if (status != VEK_SUCCESS) return status;
    if (ostra_update_nvm_checksum(Hw(Handle)) == OSTRA_SUCCESS) {
        // The checksum is a shadow RAM word like any other, so its storing is confirmed by the
        // same event: module 0, twice the word number, two bytes. The write ownership is held
        // until the function returns, after this wait.
        status = _VekOstraWaitForNvmUpdateCompletion(Handle, 0, OSTRA_SR_SW_CHECKSUM_WORD * 2, 2);
    } else {
        VekMaskedDebugPrint(kEepromTopic, "ERROR: Failed to update checksum\n");
        status = VEK_MANAGEABILITY_CRC_FAILED;
    }
    return status;
}

// The update takes two driver requests, first a write of the base value to the checksum word and
// then the request to update the checksum. Each is followed by a readiness wait, so the second is
// not sent while the first is still being carried out. The first failure ends the sequence and is
// returned.
VEK_STATUS _VekOstraBaseDriverUpdateEepromChecksum(VEK_ADAPTER_HANDLE Handle) {
    VEK_OS_ADAPTER os = OsAdapter(Handle);
    UINT16 value = OSTRA_SR_SW_CHECKSUM_BASE;
    VEK_STATUS status = WhileBusy([&] {
        return _VekBaseDriverWriteEeprom16(&os, VEK_IOCTL_CONTINUE_TRANSACTION, OSTRA_SR_SW_CHECKSUM_WORD, &value);
    });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Timeout while sending IOCLT.\n");
        return status;
    }
    status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kReadyWaitMilliseconds, kReadyGridMicroseconds);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Waiting for completion timeout.\n");
        return status;
    }
    status = WhileBusy([&] {
        // The request passes `value` only as its one-byte buffer; module and offset are 0.
        return _VekBaseDriverWriteFlash(&os, VEK_IOCTL_UPDATE_CHECKSUM, 0, 0, reinterpret_cast<UINT8 *>(&value), 1);
    });
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kEepromTopic, "Error: Can't update EEPROM checksum.\n");
        return status;
    }
    status = _VekOstraBaseDriverWaitForDriverReadiness(Handle, kReadyWaitMilliseconds, kReadyGridMicroseconds);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(kEepromTopic, "Error: Waiting for checksum update completion timeout.\n");
    return status;
}

// ---- Version words and MAC addresses ---------------------------------------------------------------------------

VEK_STATUS _VekOstraReadWord(VEK_ADAPTER_HANDLE Handle, UINT32 Word, UINT16 *Value, UINT16 *Image, UINT32 ImageWords) {
    // This is the single way by which the lookups below read a word, so they work alike on an
    // image in memory, on a blank NVM and on a running adapter. Word counts 16-bit words in all
    // three cases. With an image, Handle is not used and the bound is ImageWords; without one,
    // ImageWords is ignored.
    if (Image != nullptr) {
        if (Word >= ImageWords) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
        *Value = Image[Word];
        return VEK_SUCCESS;
    }
    // A blank NVM is read from the valid bank of the flash.
    if (_VekOstraGetFlashProgrammingMode(Handle) == VEK_UNPROTECTED_FLASH_MODE) {
        UINT32 bank = 0;
        const VEK_STATUS status = _VekOstraBlankFlashGetShadowRamPointer(Handle, &bank);
        if (status != VEK_SUCCESS) return status;
        // The bank pointer and the flash address count bytes, so the word number is doubled: word
        // 0x29 lies 0x52 bytes into the bank.
        return _VekOstraReadFlash16(Handle, bank + Word * 2, Value);
    }
    return VekReadEeprom16(Handle, Word, Value);
}

VEK_STATUS _VekOstraGetNvmMapVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Map, UINT16 *Structure, UINT16 *Image,
                                     UINT32 ImageWords) {
    // Either output may be null, but not both.
    if (Map == nullptr && Structure == nullptr) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR %s: invalid input parameter\n", "_VekOstraGetNvmMapVersion");
        return 1;
    }
    UINT16 value = 0;
    VEK_STATUS status = _VekOstraReadWord(Handle, kMapVersion, &value, Image, ImageWords);
    // A map word of 0xFFFF, as erased flash reads, is an error even though the read worked. The
    // read's own status takes precedence when there is one.
    if (status != VEK_SUCCESS || value == 0xFFFF) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to read recognize NVM map version\n");
        return status != VEK_SUCCESS ? status : VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    // The map version is stored before the structure word is read, so it may already be set when
    // the function then fails.
    if (Map != nullptr) *Map = value;
    status = _VekOstraReadWord(Handle, kStructureVersion, &value, Image, ImageWords);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to read recognize NVM map version\n");
        return status;
    }
    // A structure word of 0xFFFF is reported as 0 and not as an error. Being the lowest version,
    // it keeps the callers away from the immediate fields, which begin at 0x4000.
    if (Structure != nullptr) *Structure = value == 0xFFFF ? 0 : value;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraReadPfPortNum(VEK_ADAPTER_HANDLE Handle, UINT32 PfIndex, UINT32 *Port, UINT16 *Image,
                                  UINT32 ImageWords) {
    UINT16 map = 0;
    VEK_STATUS status = _VekOstraGetNvmMapVersion(Handle, &map, nullptr, Image, ImageWords);
    if (status != VEK_SUCCESS) return status;
    // On the first generation the table read below is relied on only from map version 0x2011 on;
    // an older image is refused rather than misread.
    if (FirstGeneration(Handle) && map < 0x2011) return VEK_EEPROM_IMAGE_IS_BAD;
    UINT16 q = 0, a = 0, b = 0, low = 0, high = 0;
    if ((status = _VekOstraReadWord(Handle, kAutoGenPointers, &q, Image, ImageWords)) != VEK_SUCCESS ||
        (status = _VekOstraReadWord(Handle, q + 0x16u, &a, Image, ImageWords)) != VEK_SUCCESS ||
        (status = _VekOstraReadWord(Handle, q + 0x15u, &b, Image, ImageWords)) != VEK_SUCCESS)
        return status;
    const UINT32 w = static_cast<UINT16>(a + b) + 2 * PfIndex;
    if ((status = _VekOstraReadWord(Handle, w, &low, Image, ImageWords)) != VEK_SUCCESS ||
        (status = _VekOstraReadWord(Handle, w + 1, &high, Image, ImageWords)) != VEK_SUCCESS)
        return status;
    *Port = static_cast<UINT32>(high) << 16 | low;
    return VEK_SUCCESS;
}

// Every word the lookup reads must be read: a failed read fails the lookup, so nothing is ever written at an
// offset computed from a word that was not there.
VEK_STATUS _VekOstraGetMacAddressOffset(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT32 Index,
                                        UINT32 *Offset, UINT32 *HighOffset, UINT16 *Image, UINT32 ImageWords) {
    UINT16 a = 0, b = 0;
    // The lambda fixes the source for the whole lookup, so pointers and tables come from the same
    // image or the same adapter.
    auto word = [&](UINT32 at, UINT16 &value) { return _VekOstraReadWord(Handle, at, &value, Image, ImageWords); };
    VEK_STATUS status = VEK_SUCCESS;
    switch (Type) {
    case VEK_MAC_ADDRESS_SAN:
        // The index is checked before anything is read, since it is multiplied into the offset
        // that a write may later use.
        if (Index > 15) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid SAN MAC address index\n");
            return 1;
        }
        // The word at kSanTable points to the table, whose first word is skipped, and an address
        // takes three words. With a pointer of 0x1000, index 2 gives 0x1000 + 6 + 1 = 0x1007.
        if ((status = word(kSanTable, a)) != VEK_SUCCESS) return status;
        *Offset = a + 3 * Index + 1;
        return VEK_SUCCESS;
    case VEK_MAC_ADDRESS_PCI_SERIAL: {
        if (Index != 0) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid PCIe Serial address index\n");
            return 1;
        }
        UINT16 q = 0;
        // The || chain reads in order and stops at the first failure. It has to, because q must be
        // known before the words relative to it can be read.
        if ((status = word(kAutoGenPointers, q)) != VEK_SUCCESS || (status = word(q + 7u, a)) != VEK_SUCCESS ||
            (status = word(q + 8u, b)) != VEK_SUCCESS)
            return status;
        *Offset = static_cast<UINT32>(a) + b;
        return VEK_SUCCESS;
    }
    case VEK_MAC_ADDRESS_LAN:
    case VEK_MAC_ADDRESS_PF:
    case VEK_MAC_ADDRESS_BMC: {
        if (Index > 15) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid PF MAC address index\n");
            return 1;
        }
        UINT16 map = 0, structure = 0, emp = 0, pointed = 0;
        if ((status = _VekOstraGetNvmMapVersion(Handle, &map, &structure, Image, ImageWords)) != VEK_SUCCESS)
            return status;
        // First-generation images up to map 0x2010 are refused, with 0x1016 as the one exception:
        // 0x1015 fails here, while 0x1016 and 0x2011 go on.
        if (FirstGeneration(Handle) && map <= 0x2010 && map != 0x1016) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Not supported NVM map version\n");
            return VEK_EEPROM_IMAGE_IS_BAD;
        }
        const bool bmc = Type == VEK_MAC_ADDRESS_BMC;
        // A BMC entry is three words long. LAN and PF entries are four words apart, although only
        // three of them hold the address.
        const UINT32 stride = bmc ? 3 : 4, sub = bmc ? 0x17 : 0x18;
        if ((status = word(kEmpSettings, emp)) != VEK_SUCCESS) return status;
        // The pointer found here is relative to its own position, so p is added again below, plus
        // 1 to step over the table's first word. With emp = 0x100 and LAN, p is 0x118; a pointed
        // value of 0x20 and index 2 give 0x20 + 0x118 + 1 + 8 = 0x141.
        UINT32 p = emp + sub;
        // Older first-generation structures keep this pointer eight words earlier. A structure
        // word read as 0xFFFF arrives here as 0 and so falls under this case too.
        if (FirstGeneration(Handle) && structure <= 0x2000) p -= 8;
        if ((status = word(p, pointed)) != VEK_SUCCESS) return status;
        *Offset = pointed + p + 1 + stride * Index;
        return VEK_SUCCESS;
    }
    case VEK_MAC_ADDRESS_PORT: {
        if (Index > 3) {
            VekMaskedDebugPrint(kFlashTopic, "ERROR: Invalid Port MAC address index\n");
            return 1;
        }
        UINT16 map = 0;
        if ((status = _VekOstraGetNvmMapVersion(Handle, &map, nullptr, Image, ImageWords)) != VEK_SUCCESS)
            return status;
        // Port addresses are split: two words lie at the offset and the third in a separate place,
        // given by HighOffset. Two groups of early maps find both through one table pointer with
        // fixed distances. Map versions in neither group, such as 0x1016, use the pointer pairs
        // further down.
        const bool early = FirstGeneration(Handle) && map <= 0x1090 && map != 0x1016;
        const bool middle = FirstGeneration(Handle) && (map == 0x1095 || map == 0x1099 || map == 0x2003);
        if (early || middle) {
            UINT16 table = 0;
            // With table = 0x200 and port 1, an early map gives 0x245 for the first two words and
            // 0x250 for the third; a middle map gives 0x25A and 0x265.
            if ((status = word(kEarlyPortTable, table)) != VEK_SUCCESS) return status;
            *Offset = table + 2 * Index + (early ? 0x43 : 0x58);
            if (HighOffset != nullptr) *HighOffset = table + 2 * Index + (early ? 0x4E : 0x63);
            return VEK_SUCCESS;
        }
        UINT16 q = 0;
        if ((status = word(kAutoGenPointers, q)) != VEK_SUCCESS || (status = word(q + 0x0Bu, a)) != VEK_SUCCESS ||
            (status = word(q + 0x0Cu, b)) != VEK_SUCCESS)
            return status;
        *Offset = static_cast<UINT32>(a) + b + 2 * Index;
        // A caller that needs only the first offset passes null and is spared two reads, and with
        // them their possible failures.
        if (HighOffset != nullptr) {
            if ((status = word(q + 0x0Du, a)) != VEK_SUCCESS || (status = word(q + 0x0Eu, b)) != VEK_SUCCESS)
                return status;
            *HighOffset = static_cast<UINT32>(a) + b + 2 * Index;
        }
        return VEK_SUCCESS;
    }
    // An unknown type is refused with nothing read, and the outputs keep the caller's values.
    default:
        VekMaskedDebugPrint(0x90000, "ERROR: Invalid mac address type\n");
        return 1;
    }
}

VEK_STATUS _VekOstraGetMacAddressImmediateFiledId(VEK_ADAPTER_HANDLE, VEK_MAC_ADDRESS_TYPE Type, UINT16 *Id) {
    *Id = Type == VEK_MAC_ADDRESS_PORT ? 60 : Type == VEK_MAC_ADDRESS_PCI_SERIAL ? 61 : 1;
    return VEK_SUCCESS;
}

namespace {
// The three words of an address as immediate fields through the admin queue: ids F, F + 1, F + 2.
VEK_STATUS MacAddressByIndexAq(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac, bool Write) {
    UINT16 field = 0;
    _VekOstraGetMacAddressImmediateFiledId(Handle, Type, &field);
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    ostra_hw *hw = Hw(Handle);
    for (UINT32 i = 0; i < 3; ++i) {
        // The element is built afresh for each field, so nothing from the previous answer is
        // carried into the next request.
        ImmediateFieldElement element{};
        element.feature.feature_id = static_cast<UINT16>(field + i);
        INT32 sent = 0;
        if (Write) {
            // Writing packs two address bytes into a word with MacWord, and the read branch undoes
            // exactly that, low byte first. Both must keep the same order.
            element.feature.feature_selection = MacWord(Mac, i);
            sent = ostra_aq_write_nvm_config(hw, 1, &element, sizeof element, 1, nullptr);
        } else {
            sent = ostra_aq_read_nvm_config(hw, 2, 0, &element, sizeof element, nullptr, nullptr);
            if (sent == OSTRA_SUCCESS) {
                Mac[2 * i] = static_cast<UINT8>(element.feature.feature_selection & 0xFF);
                Mac[2 * i + 1] = static_cast<UINT8>(element.feature.feature_selection >> 8);
            }
        }
        if (sent != OSTRA_SUCCESS) {
            status = VEK_ADMIN_QUEUE_COMMAND_FAILED;
            // The loop is left with break and not with return, so the queue reference is given
            // back below. Fields handled before the failing one have already taken effect.
            break;
        }
    }
    _VekOstraReleaseToolsAq(Handle);
    return status;
}
}  // namespace

// Mac must point to six bytes and is not checked here. The unnamed last parameter plays no part:
// the fields are chosen by Type alone.
VEK_STATUS _VekOstraReadMacAddressByIndexAq(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac, UINT32) {
    return MacAddressByIndexAq(Handle, Type, Mac, false);
}

VEK_STATUS _VekOstraWriteMacAddressByIndexAq(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac, UINT32) {
    return MacAddressByIndexAq(Handle, Type, Mac, true);
}

VEK_STATUS _VekOstraReadMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                          UINT32 Index) {
    if (Mac == nullptr) return 1;
    VEK_STATUS status = VEK_SUCCESS;
    // Only these two types can live in immediate fields, so the others skip the version check and
    // go straight to the table lookup.
    if (Type == VEK_MAC_ADDRESS_PORT || Type == VEK_MAC_ADDRESS_PCI_SERIAL) {
        UINT16 map = 0, structure = 0;
        if ((status = _VekOstraGetNvmMapVersion(Handle, &map, &structure, nullptr, 0)) != VEK_SUCCESS) return status;
        // From structure version 0x4000 on, the firmware is asked for the fields. This happens
        // before the ownership below is taken, so the admin-queue path does not run inside it.
        if (structure >= kFlatStructure) return _VekOstraReadMacAddressByIndexAq(Handle, Type, Mac, Index);
    }
    // Read ownership for the three words, or the caller's ownership, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if ((status = ownership.Status()) != VEK_SUCCESS) return status;
    // The offset lookup runs inside the ownership as well, so the pointers and the words they lead
    // to are read under one lock.
    UINT32 offset = 0, high = 0;
    status = _VekOstraGetMacAddressOffset(Handle, Type, Index, &offset,
                                          Type == VEK_MAC_ADDRESS_PORT ? &high : nullptr, nullptr, 0);
    UINT8 address[6] = {};
    for (UINT32 i = 0; status == VEK_SUCCESS && i < 3; ++i) {
        // Just the third word of a port address comes from the separate high offset; for the other
        // types the three words are consecutive.
        const UINT32 at = Type == VEK_MAC_ADDRESS_PORT && i == 2 ? high : offset + i;
        UINT16 word = 0;
        status = _VekOstraReadWord(Handle, at, &word, nullptr, 0);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashTopic, "Failed to read Shadow RAM\n");
            break;
        }
        address[2 * i] = static_cast<UINT8>(word & 0xFF);
        address[2 * i + 1] = static_cast<UINT8>(word >> 8);
    }
    // The address is handed out whole or not at all.
    if (status == VEK_SUCCESS) std::memcpy(Mac, address, sizeof address);
    return status;
}

VEK_STATUS _VekOstraReadMacAddressFromEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac) {
    ostra_hw *hw = Hw(Handle);
    // Addresses kept per function are picked by the PF index, port addresses by the port number;
    // the remaining types have a single entry, index 0.
    const UINT32 index = Type == VEK_MAC_ADDRESS_LAN || Type == VEK_MAC_ADDRESS_SAN || Type == VEK_MAC_ADDRESS_PF
                             ? _VekOstraGetPhysicalFunctionIndex(Handle)
                         : Type == VEK_MAC_ADDRESS_PORT ? hw->port
                                                        : 0;
    const VEK_STATUS status = VekReadMacAddressFromEepromByIndex(Handle, Type, Mac, index);
    // "Not Implemented" would send the core to its generic read of words 0 to 2, which is not where this
    // family keeps an address: a blank NVM's flash-bank read is reported as not possible in this mode.
    return status == VEK_NOT_IMPLEMENTED ? VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE : status;
}

VEK_STATUS _VekOstraWriteImmediateField(VEK_ADAPTER_HANDLE Handle, UINT16 Id, UINT16 Value, UINT16 *Image,
                                        UINT32 ImageWords) {
    UINT16 structure = 0, pointer = 0, count = 0;
    VEK_STATUS status = _VekOstraGetNvmMapVersion(Handle, nullptr, &structure, Image, ImageWords);
    if (status != VEK_SUCCESS) return status;
    // Older structures have no immediate fields, so there is nothing to keep in step, and the call
    // succeeds without writing.
    if (structure < kFlatStructure) return VEK_SUCCESS;
    if ((status = _VekOstraReadWord(Handle, kImmediateFields, &pointer, Image, ImageWords)) != VEK_SUCCESS)
        return status;
    // Both values stand for an absent module, and neither may be used as an address.
    if (pointer == 0xFFFF || pointer == 0x7FFF) {
        VekMaskedDebugPrint(kEepromTopic, "ERROR: Invalid Immediate Field module pointer\n");
        return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
    }
    // With the top bit set, the other 15 bits count in steps of 4096, so 0x8003 leads to 0x3000.
    // With it clear, the pointer is the word number itself.
    const UINT32 module = (pointer & 0x8000) != 0 ? static_cast<UINT32>(pointer & 0x7FFF) << 12 : pointer;
    if ((status = _VekOstraReadWord(Handle, module, &count, Image, ImageWords)) != VEK_SUCCESS) return status;
    // The count comes from the NVM: the walk never leaves the image or the shadow RAM, whatever it says.
    UINT32 size = ImageWords;
    if (Image == nullptr) _VekOstraGetShadowRamSize(Handle, &size);
    // The module's first word is its count, followed by pairs of id and value, hence the step of
    // 2. With a count of 4, the ids are at module + 1 and + 3 and the values at module + 2 and +
    // 4. The bound tests the value's position, the higher of the two, so it covers both.
    for (UINT32 i = 0; i < count && module + i + 2 < size; i += 2) {
        UINT16 id = 0;
        if ((status = _VekOstraReadWord(Handle, module + i + 1, &id, Image, ImageWords)) != VEK_SUCCESS) return status;
        if (id != Id) continue;
        if (Image != nullptr) {
            // An image is changed in memory only; putting it on the device is up to the caller.
            // The index was bounded by ImageWords in the loop condition.
            Image[module + i + 2] = Value;
            return VEK_SUCCESS;
        }
        return VekWriteEeprom16(Handle, module + i + 2, Value);
    }
    VekMaskedDebugPrint(kEepromTopic, "ERROR: Did not found requested Immediate Field ID (0x%X)\n", Id);
    // An id that is not there gives the same status as a missing module. The port address writer
    // below accepts that status and carries on with the table.
    return VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE;
}

VEK_STATUS _VekOstraWriteMacAddressToImmediateField(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                                    UINT32, UINT16 *Image, UINT32 ImageWords) {
    UINT16 field = 0;
    _VekOstraGetMacAddressImmediateFiledId(Handle, Type, &field);
    // The three words have ids 0x10 apart: for a port address, which starts at 60, they are 60, 76
    // and 92. The first failure stops the loop, and fields already written keep their new value.
    for (UINT32 i = 0; i < 3; ++i) {
        const VEK_STATUS status =
            _VekOstraWriteImmediateField(Handle, static_cast<UINT16>(field + 0x10 * i), MacWord(Mac, i), Image, ImageWords);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteMacAddressForPort(VEK_ADAPTER_HANDLE Handle, UINT8 *Mac, UINT32 Port, UINT16 *Image,
                                           UINT32 ImageWords) {
    VekFlashOwnershipScope ownership(Handle, FALSE);
    VEK_STATUS status = ownership.Status();
    if (status != VEK_SUCCESS) return status;
    // An image gets the address in two places, first the immediate fields and then the table
    // below. An image that has no such module or id is not an error, so that one status is passed
    // over; others end the call before the table is touched.
    if (Image != nullptr) {
        status = _VekOstraWriteMacAddressToImmediateField(Handle, VEK_MAC_ADDRESS_PORT, Mac, Port, Image, ImageWords);
        if (status != VEK_SUCCESS && status != VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE) return status;
    }
    UINT32 offset = 0, high = 0;
    status = _VekOstraGetMacAddressOffset(Handle, VEK_MAC_ADDRESS_PORT, Port, &offset, &high, Image, ImageWords);
    for (UINT32 i = 0; status == VEK_SUCCESS && i < 3; ++i) {
        const UINT32 at = i == 2 ? high : offset + i;
        if (Image != nullptr) {
            // The offsets come from pointers inside the image, which can hold anything, so each
            // target word is checked against the image's end before it is stored.
            if (at >= ImageWords) status = VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
            else Image[at] = MacWord(Mac, i);
        } else {
            status = VekWriteEeprom16(Handle, at, MacWord(Mac, i));
        }
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(kFlashTopic, "Failed to write Port MAC Address\n");
    }
    return status;
}

VEK_STATUS _VekOstraWriteMacAddressByIndex(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac,
                                           UINT32 Index) {
    if (Mac == nullptr) return 1;
    VEK_STATUS status = VEK_SUCCESS;
    // The same version test as in the read function decides where the address goes, so a write
    // lands where a later read looks for it.
    if (Type == VEK_MAC_ADDRESS_PORT || Type == VEK_MAC_ADDRESS_PCI_SERIAL) {
        UINT16 map = 0, structure = 0;
        if ((status = _VekOstraGetNvmMapVersion(Handle, &map, &structure, nullptr, 0)) != VEK_SUCCESS) return status;
        if (structure >= kFlatStructure) return _VekOstraWriteMacAddressByIndexAq(Handle, Type, Mac, Index);
        // Port addresses have their own writer, since their third word is not next to the first
        // two. The loop below handles only types whose three words are consecutive.
        if (Type == VEK_MAC_ADDRESS_PORT) return _VekOstraWriteMacAddressForPort(Handle, Mac, Index, nullptr, 0);
    }
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if ((status = ownership.Status()) != VEK_SUCCESS) return status;
    UINT32 offset = 0;
    status = _VekOstraGetMacAddressOffset(Handle, Type, Index, &offset, nullptr, nullptr, 0);
    // A failed offset lookup keeps the loop from starting, so nothing is written at offset 0 by
    // mistake.
    for (UINT32 i = 0; status == VEK_SUCCESS && i < 3; ++i) {
        status = VekWriteEeprom16(Handle, offset + i, MacWord(Mac, i));
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(kFlashTopic, "Failed to write Port MAC Address\n");
    }
    return status;
}

VEK_STATUS _VekOstraWriteMacAddressToEeprom(VEK_ADAPTER_HANDLE Handle, VEK_MAC_ADDRESS_TYPE Type, UINT8 *Mac) {
    ostra_hw *hw = Hw(Handle);
    const UINT32 index = Type == VEK_MAC_ADDRESS_LAN || Type == VEK_MAC_ADDRESS_SAN ? _VekOstraGetPhysicalFunctionIndex(Handle)
                         : Type == VEK_MAC_ADDRESS_PORT                             ? hw->port
                                                                                    : 0;
    return VekWriteMacAddressToEepromByIndex(Handle, Type, Mac, index);
}

VEK_STATUS _VekOstraGetPortMacAddressCount(VEK_ADAPTER_HANDLE Handle, UINT32 *Count) {
    UINT32 offset = 0;
    VEK_STATUS status = _VekOstraGetMacAddressOffset(Handle, VEK_MAC_ADDRESS_PORT, 0, &offset, nullptr, nullptr, 0);
    if (status != VEK_SUCCESS) return status;
    // The count is in the word before the first port address; an offset of 0 would make the
    // subtraction wrap to the top of the 32-bit range.
    if (offset == 0) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    UINT16 word = 0;
    // The number of ports is this word divided by 32, rounded down: 0x0080 gives 4.
    if ((status = _VekOstraReadWord(Handle, offset - 1, &word, nullptr, 0)) != VEK_SUCCESS) return status;
    *Count = word >> 5;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    UINT16 low = 0, high = 0;
    VekReadEeprom16(Handle, kETrackLow, &low);
    VekReadEeprom16(Handle, kETrackHigh, &high);
    *Id = static_cast<UINT32>(high) << 16 | low;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id) {
    // The id is split over two words, low half first: 0x80001234 puts 0x1234 in word 0x2D and
    // 0x8000 in word 0x2E. Each step runs only if the one before it worked, and the checksum comes
    // last so that it is computed over both new words.
    VEK_STATUS status = VekWriteEeprom16(Handle, kETrackLow, static_cast<UINT16>(Id));
    if (status == VEK_SUCCESS) status = VekWriteEeprom16(Handle, kETrackHigh, static_cast<UINT16>(Id >> 16));
    if (status == VEK_SUCCESS) status = VekUpdateEepromChecksum(Handle);
    return status;
}

VEK_STATUS _VekOstraGetOriginalETrackIdOffset(UINT32 *Offset) {
    *Offset = kOriginalETrackOffset;
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    UINT16 version = 0, map = 0;
    VEK_STATUS status = VekReadEeprom16(Handle, kNvmVersion, &version);
    if (status == VEK_SUCCESS) status = VekReadEeprom16(Handle, kMapVersion, &map);
    // Text is written only when both words were read; after a failure it keeps its old content.
    if (status != VEK_SUCCESS) return status;
    // "x.yy MAPx.yy": twelve characters and the terminator.
    std::snprintf(Text, 13, "%.1x.%02x MAP%.1x.%02x", version >> 12, version & 0xFF, map >> 12, map & 0xFF);
    // Version 0x6010 and map 0x2011 give "6.10 MAP2.11". Bits 8 to 11 of each word are not shown.
    // Text must have room for 13 characters.
    return VEK_SUCCESS;
}

// ---- The station address -----------------------------------------------------------------------------------------

VEK_STATUS _VekOstraReadAdapterMacAddress(VEK_ADAPTER_HANDLE Handle, UINT8 *Address) {
    ostra_hw *hw = Hw(Handle);
    const bool tools = hw->aq_dbg_ena != 0;
    // With the tools queue in use, one reference spans the whole function, so the queue stays up
    // for the firmware request whichever branch is taken.
    if (tools) {
        const VEK_STATUS taken = _VekOstraAquireToolsAq(Handle);
        if (taken != VEK_SUCCESS) return taken;
    }
    // Major and minor are joined so that one comparison orders them: 4.0 is 0x40000 and 4.1 is
    // 0x40001.
    const UINT32 firmware = static_cast<UINT32>(hw->aq.fw_maj_ver) << 16 | hw->aq.fw_min_ver;
    VEK_STATUS status = VEK_SUCCESS;
    // The address comes from the EEPROM in three cases: a blank NVM, the tools queue with firmware
    // up to 4.0, and driverless mode. Otherwise the firmware is asked for it.
    if (_VekOstraGetFlashProgrammingMode(Handle) == VEK_UNPROTECTED_FLASH_MODE || (tools && firmware <= 0x40000) ||
        VekIsDriverlessMode()) {
        status = VekReadMacAddressFromEeprom(Handle, VEK_MAC_ADDRESS_LAN, Address);
    } else {
        ostra_aqc_mac_address_read_data addresses{};
        UINT16 flags = 0;
        // An address the firmware marks invalid is no address: it is reported, not handed out.
        if (ostra_aq_mac_address_read(hw, &flags, &addresses, nullptr) != OSTRA_SUCCESS ||
            (flags & OSTRA_MAC_READ_LAN_VALID) == 0) {
            status = VEK_HARDWARE_FAILURE;
        } else {
            std::memcpy(Address, addresses.pf_lan_mac, sizeof addresses.pf_lan_mac);
        }
    }
    // Both branches only set the status, so this release is reached after success and failure
    // alike and matches the acquire at the top.
    if (tools) _VekOstraReleaseToolsAq(Handle);
    return status;
}

// Adapter module 5: the steps around a flash update: the OEM post-update flow the firmware runs once an image has
// been written, the flash compared with an image module by module, a module's free area erased before an
// update, and the checks an image must pass before it is written.
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "ostra_devids.h"
#include "ostra_flashmap.h"
#include "ostra_reset.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"

// The tools admin queue is taken for this one command and released before the answer is judged, so
// neither outcome leaves it held. Apart from success and "not implemented", the firmware's own
// error code is folded into VEK_ADMIN_QUEUE_COMMAND_FAILED.
VEK_STATUS _VekOstraRunOemPostUpdate(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    const INT32 sent = ostra_aq_oem_post_update(_VekOstraShared(Handle), nullptr, 0, nullptr);
    _VekOstraReleaseToolsAq(Handle);
    // A firmware without the step has nothing to run: that is no failure.
    return sent == OSTRA_SUCCESS || sent == OSTRA_ERR_NOT_IMPLEMENTED ? VEK_SUCCESS : VEK_ADMIN_QUEUE_COMMAND_FAILED;
}

// ---- The flash compared with an image, module by module ----------------------------------------------------------

VEK_STATUS _VekOstraVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, VEK_FLASH_MODULES *FailModule,
                              UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    const char *name = "_VekOstraVerifyNvm";
    constexpr UINT32 kFlashTopic = 0x80000;
    // The queue stays acquired for the whole comparison. Once this succeeds, every exit has to
    // pass a release, which is why the loop below leaves by break and not by return.
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "%s: Error: Unable to acquire admin queue \n", name);
        return status;
    }
    UINT16 map = 0;
    if ((status = _VekOstraGetNvmMapVersion(Handle, &map, nullptr, nullptr, 0)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashTopic, "ERROR: Failed to get NVM map version\n");
        _VekOstraReleaseToolsAq(Handle);
        return status;
    }
    // The modules compared: every supported one past the shadow RAM; older maps have no management modules.
    const bool early = map <= 0x2010 && map != 0x1016;
    // One slot for each of the module numbers 1 to 21 that the loop visits, so count cannot run
    // past the end.
    VEK_FLASH_MODULES modules[21] = {};
    UINT32 count = 0;
    for (UINT32 m = 1; m <= 21; ++m) {
        const auto module = static_cast<VEK_FLASH_MODULES>(m);
        // With map 0x1015 or 0x2010 both management modules are left out; 0x1016 is exempt from
        // the range and keeps them, as does 0x2011 and later.
        if (early && (module == VEK_OSTRA_MODULE_MNG || module == VEK_OSTRA_MODULE_EMP_SETTINGS)) continue;
        if (VekIsFlashModuleSupported(Handle, module)) modules[count++] = module;
    }
    for (UINT32 n = 0; n < count && status == VEK_SUCCESS; ++n) {
        const VEK_FLASH_MODULES module = modules[n];
        bool compare = true;
        // The metadata module is compared only when image and flash both have adaptive NVM. If
        // neither has it the module counts as done without a comparison, and if just one has it
        // the image is refused.
        if (module == VEK_OSTRA_MODULE_CONFIGURATION_METADATA) {
            BOOLEAN image = FALSE, flash = FALSE;
            if ((status = _VekOstraIsAdaptiveNvmEnabled(Handle, Image, Bytes, &image, &flash)) != VEK_SUCCESS) break;
            if (image != flash) {
                status = VEK_FLASH_IMAGE_IS_BAD;
                VekMaskedDebugPrint(kFlashTopic, "%s: Error 0x%X - Adaptive NVM is not supported in both Image and Flash\n",
                                    name, status);
                if (FailModule != nullptr) *FailModule = module;
                break;
            }
            compare = image != FALSE;
        }
        // The first module that differs ends the run: FailModule, when given, receives its number,
        // and later modules are not looked at.
        if (compare && (status = _VekGenericVerifyNvmModule(Handle, Image, Bytes, module, FailOffset, nullptr)) !=
                           VEK_SUCCESS) {
            if (FailModule != nullptr) *FailModule = module;
            VekMaskedDebugPrint(kFlashTopic, "%s: Error 0x%X - module %d verification failed\n", name, status,
                                static_cast<int>(module));
            break;
        }
        // The share of modules done, in whole percent: with 20 modules the first call reports 5
        // and the last 100. Skipped metadata counts too, so a full run always ends at 100.
        if (Progress != nullptr) Progress(100 * (n + 1) / count);
    }
    _VekOstraReleaseToolsAq(Handle);
    return status;
}

// ---- The free area a module update is staged in ------------------------------------------------------------------

VEK_STATUS _VekOstraEraseFlashModuleFpa(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module) {
    // 800 polls of 100 ms bound the wait for the erase to about 80 seconds.
    constexpr UINT32 kPollMilliseconds = 100, kPolls = 800;
    // Shadow RAM and unsupported modules are refused with 1 before write ownership is taken or
    // anything is erased.
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM || !_VekOstraIsFlashModuleSupported(Handle, Module)) return 1;
    // A module without a free area keeps the starting value, which has no pointer.
    auto fpa = static_cast<VEK_FLASH_MODULES>(VEK_FLASH_MODULE_COUNT);
    UINT8 pointer = 0;
    // The pointer looked up is that of the free area, not of Module itself: the erase must hit the
    // staging area and leave the module in use untouched.
    VEK_STATUS status = _VekOstraGetFlashModuleFpa(Handle, Module, &fpa);
    if (status == VEK_SUCCESS) status = _VekOstraGetFlashModulePointerOffset(Handle, fpa, &pointer);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Error: _VekOstraEraseFlashModule returned %x\n", status);
        return status;
    }
    // Write ownership for the erase, or the caller's write ownership, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if ((status = ownership.Status()) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x880000, "Error: _VekOstraEraseFlashModule returned %x\n", status);
        return status;
    }
    ostra_hw *hw = _VekOstraShared(Handle);
    // Failure is assumed from here on, so a rejected command, a wait that runs out and an event
    // with an error code all end in this status. Only a completion event with return value 0
    // replaces it.
    status = VEK_FLASH_WRITE_FAILED;
    // Success here means only that the firmware took the command; the end of the erase is reported
    // later by an event on the admin receive queue.
    if (ostra_aq_erase_nvm(hw, pointer, 0, 0xFFFF, TRUE, nullptr) == OSTRA_SUCCESS) {
        for (UINT32 poll = 0; poll < kPolls; ++poll) {
            VekDelayMilliseconds(kPollMilliseconds);
            // A fresh, zeroed record for every poll, so that an opcode left from an earlier event
            // cannot be taken for the erase completion.
            ostra_arq_event_info event{};
            UINT16 pending = 0;
            const INT32 cleaned = ostra_clean_arq_element(hw, &event, &pending);
            // An admin queue error is let through as well, since the event may still be the erase
            // completion; its retval then decides. Events with other opcodes are read and ignored,
            // and the polling goes on.
            if ((cleaned == OSTRA_SUCCESS || cleaned == OSTRA_ERR_ADMIN_QUEUE_ERROR) &&
                event.desc.opcode == ostra_aqc_opc_nvm_erase) {
                if (event.desc.retval == 0) status = VEK_SUCCESS;
                break;
            }
        }
    }
    // The write ownership taken here is given back on every path.
    ownership.End();
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x880000, "Error: _VekOstraEraseFlashModule returned %x\n", status);
    return status;
}

// ---- The checks an image must pass before it is written ------------------------------------------------------------

namespace {

// A signed module's header fields compared between the image and the device, in the order they are checked:
// check flag, offset from the header, width in bytes, and the two messages (read failure, mismatch).
struct HeaderField {
    // Bit in the caller's Flags that turns this check on.
    UINT32 Flag;
    // Counted from the start of the header, whose own place in the module is worked out separately
    // for image and device.
    UINT32 Offset;
    // Must not exceed kLongestField, which sizes the buffer the device's bytes are read into.
    UINT32 Width;
    // Both formats take the status first and the module number second; a new row has to keep that
    // order.
    const char *ReadFailed;
    // Null for the security revision, which is compared by order instead of equality and prints
    // its own messages.
    const char *Differs;
};
// The row order decides which mismatch is reported when several fields differ, since the first one
// ends the validation.
constexpr HeaderField kHeaderFields[] = {
    {0x4, 0x3C, 4, "ERROR 0x%X: Could not read LAD ModuleID for module %d\n",
     "ERROR 0x%X: LAD ModuleID for module %d do not match\n"},
    {0x8, 0x18, 4, "ERROR 0x%X: Could not read Module Size for module %d\n",
     "ERROR 0x%X: Module Size for module %d do not match\n"},
    {0x1, 0x28, 4, "ERROR 0x%X: Could not read module %d Security Revision\n", nullptr},
    {0x10, 0x284, 2, "ERROR 0x%X: Could not read DeviceID for module %d\n",
     "ERROR 0x%X: Device ID for module %d do not match\n"},
    {0x20, 0x80, 260, "ERROR 0x%X: Could not read module %d RSA Private Key\n",
     "ERROR 0x%X: RSA Private Key for module %d do not match\n"},
};
// A header placed 0x294 bytes before the end has room for each row above: the furthest field ends
// at 0x284 + 2 = 0x286. The longest field is the 260-byte row.
constexpr UINT32 kHeaderFromEnd = 0x294, kLongestField = 260;
constexpr UINT32 kCheckTopic = 0x80000;

// Built byte by byte, so the source needs no alignment and the host's byte order does not matter:
// 78 56 34 12 gives 0x12345678. The top byte is cast before its shift because a promoted int would
// be shifted into its sign bit. The caller guarantees four readable bytes.
UINT32 Le32(const UINT8 *Bytes) {
    return static_cast<UINT32>(Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16) | static_cast<UINT32>(Bytes[3]) << 24;
}

// The 1st and 2nd free areas must be of one size in the image and on the device.
VEK_STATUS CheckFreeAreas(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes) {
    UINT8 *shadow = nullptr;
    UINT32 shadowBytes = 0;
    VEK_STATUS status = _VekOstraGetModuleFromComboImage(Handle, VEK_FLASH_MODULE_SHADOW_RAM, Image, Bytes, &shadow,
                                                         &shadowBytes);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kCheckTopic, "ERROR 0x%X: Cannot get module %d from image\n", status, 0);
        return status;
    }
    for (VEK_FLASH_MODULES fpa : {VEK_OSTRA_MODULE_1ST_FREE_AREA, VEK_OSTRA_MODULE_2ND_FREE_AREA}) {
        // Word offset of the area's pointer in shadow RAM. The same offset is used for the device
        // and for the image.
        UINT8 word = 0;
        if ((status = _VekOstraGetFlashModulePointerOffset(Handle, fpa, &word)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kCheckTopic, "ERROR 0x%X: Cannot get FPA module %d pointer offset\n", status,
                                static_cast<int>(fpa));
            return status;
        }
        UINT16 device = 0;
        // The size sits in the word after the pointer, and the image is addressed in bytes: a
        // pointer at word 5 has its size in word 6, which is bytes 12 and 13.
        const UINT32 at = 2u * (word + 1u);
        // Two failures share this branch: the device read, which keeps its own status, and an
        // image too short to hold both bytes of the word, which becomes VEK_FLASH_IMAGE_IS_BAD.
        // The bound must be tested before shadow[at] is read below.
        if ((status = VekReadEeprom16(Handle, word + 1u, &device)) != VEK_SUCCESS || at + 2 > shadowBytes) {
            if (status == VEK_SUCCESS) status = VEK_FLASH_IMAGE_IS_BAD;
            VekMaskedDebugPrint(kCheckTopic, "ERROR 0x%X: Cannot get FPA module %d size\n", status,
                                static_cast<int>(fpa));
            return status;
        }
        if (static_cast<UINT16>(shadow[at] | shadow[at + 1] << 8) != device) {
            VekMaskedDebugPrint(kCheckTopic, "ERROR 0x%X: FPA Module %d size mismatch\n", VEK_FLASH_IMAGE_IS_BAD,
                                static_cast<int>(fpa));
            return VEK_FLASH_IMAGE_IS_BAD;
        }
    }
    return VEK_SUCCESS;
}

}  // namespace

// Checks are chosen by bits in Flags: 0x2 compares the free areas, the others select rows of
// kHeaderFields, and 0xFFFFFFFF turns all of them on. Only modules that are both supported and
// signed have their headers examined. Nothing is written to flash, and the first failure ends the
// validation.
VEK_STATUS _VekOstraValidateImageForUpdate(VEK_ADAPTER_HANDLE Handle, UINT32 Flags, UINT8 *Image, UINT32 Bytes) {
    if (Image == nullptr) return 1;
    VEK_STATUS status = VEK_SUCCESS;
    if ((Flags & 0x2) != 0 && (status = CheckFreeAreas(Handle, Image, Bytes)) != VEK_SUCCESS) return status;
    for (UINT32 m = 0; m <= 21; ++m) {
        const auto module = static_cast<VEK_FLASH_MODULES>(m);
        if (!_VekOstraIsFlashModuleSupported(Handle, module) || !_VekOstraIsFlashModuleSigned(Handle, module))
            continue;
        UINT8 *start = nullptr;
        UINT32 bytes = 0, deviceBytes = 0;
        // The device's size is asked for only once the image is known to hold the module. The two
        // lengths are kept apart because they may differ, and each one locates the header on its
        // own side.
        if ((status = _VekOstraGetModuleFromComboImage(Handle, module, Image, Bytes, &start, &bytes)) != VEK_SUCCESS ||
            (status = VekGetFlashModuleSize(Handle, module, &deviceBytes)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kCheckTopic, "ERROR 0x%X: Cannot get module %d from image\n", status, static_cast<int>(m));
            return status;
        }
        // The header leads the EMP image and ends every other module.
        const bool emp = module == VEK_OSTRA_MODULE_EMP_IMAGE;
        // The lengths are tested before the subtraction below, as a module shorter than 0x294
        // bytes would wrap the unsigned header offset to a huge value.
        if ((!emp && (bytes < kHeaderFromEnd || deviceBytes < kHeaderFromEnd)) || bytes < kLongestField + 0x80)
            return VEK_FLASH_IMAGE_IS_BAD;
        // A module of 0x10000 bytes has its header at 0x10000 - 0x294 = 0xFD6C; the EMP image has
        // it at 0.
        const UINT32 imageHeader = emp ? 0 : bytes - kHeaderFromEnd, deviceHeader = emp ? 0 : deviceBytes - kHeaderFromEnd;
        for (const HeaderField &field : kHeaderFields) {
            if ((Flags & field.Flag) == 0) continue;
            UINT8 device[kLongestField] = {};
            // Only the field itself is read from the device, at the header's place in the device's
            // copy; the image side is already in memory.
            if ((status = VekReadFlashModule(Handle, module, deviceHeader + field.Offset, device, field.Width)) !=
                VEK_SUCCESS) {
                VekMaskedDebugPrint(kCheckTopic, field.ReadFailed, status, static_cast<int>(m));
                return status;
            }
            const UINT8 *image = start + imageHeader + field.Offset;
            // The security revision may rise but not fall: image 5 over device 3 passes, equal
            // values pass, and image 3 over device 5 is refused unless the firmware has the check
            // disabled.
            if (field.Flag == 0x1) {
                // The capabilities are discovered again first, because sec_rev_disabled is read
                // from dev_caps straight afterwards and should reflect the running firmware.
                if ((status = _VekOstraDiscoverCapabilities(Handle, TRUE)) != VEK_SUCCESS) return status;
                const BOOLEAN disabled = _VekOstraShared(Handle)->dev_caps.sec_rev_disabled;
                const UINT32 imageValue = Le32(image), deviceValue = Le32(device);
                if (imageValue < deviceValue) {
                    if (!disabled) {
                        VekMaskedDebugPrint(kCheckTopic,
                                            "ERROR 0x%X: Module %d has Security Revision lower than one in running NVM\n",
                                            VEK_FLASH_IMAGE_IS_BAD, static_cast<int>(m));
                        return VEK_FLASH_IMAGE_IS_BAD;
                    }
                    VekMaskedDebugPrint(kCheckTopic, "NvmImageFieleValue<NvmValue\n, %d, %d", static_cast<int>(imageValue),
                                        static_cast<int>(deviceValue));
                }
                VekMaskedDebugPrint(kCheckTopic, disabled ? "FW disables sec_rev check\n" : "FW enables sec_rev check\n");
                // Leaves before the equality test below, which would refuse a newer revision and
                // has no message for this row.
                continue;
            }
            // Raw bytes are compared, so numbers and keys go through the same test without any
            // conversion.
            if (std::memcmp(image, device, field.Width) != 0) {
                VekMaskedDebugPrint(kCheckTopic, field.Differs, VEK_FLASH_IMAGE_IS_BAD, static_cast<int>(m));
                return VEK_FLASH_IMAGE_IS_BAD;
            }
        }
    }
    return VEK_SUCCESS;
}

// ---- A module written through the firmware -----------------------------------------------------------------------

namespace {

// The most that one update command carries; it has to fit the 16-bit length the command takes.
constexpr UINT32 kModulePiece = 4096;
constexpr UINT32 kLockRenewMicroseconds = 79'999'999;  // renewed when no more than this is left of the NVM lock
constexpr UINT32 kWriteTopic = 0x880000;
// The low byte is left free for the module number that _VekOstraUpdateFlashModule puts there.
constexpr VEK_STATUS kModuleUpdateFailed = 0xC5DA2F00u;

// Logs the failure and hands the same status back, so that a caller can report and return in one
// statement.
VEK_STATUS WriteFailed(const char *Name, VEK_STATUS Status) {
    VekMaskedDebugPrint(kWriteTopic, "Function %s returned error 0x%X - %s\n", Name, Status,
                        VekGetStatusCodeDescription(Status));
    return Status;
}

// The embedded processor restarts after its image is swapped in: its reset is waited out and the admin queue and
// the adapter are brought back.
VEK_STATUS RestartAfterEmpReset(VEK_ADAPTER_HANDLE Handle) {
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
    ostra_hw *hw = &iface->Shared;
    // Ownership is only struck from the software's record here, with no release sent to the
    // firmware, which is being reset.
    Handle->FlashInfo.FlashReadOwnership = FALSE;
    Handle->FlashInfo.FlashWriteOwnership = FALSE;
    // This has to come first: the queue and the adapter can be set up again only after the reset
    // is over.
    VEK_STATUS status = _VekOstraWaitForResetCompletion(Handle);
    if (status != VEK_SUCCESS) return status;
    // In driverless mode the admin queue is neither shut down nor initialized here; the other
    // steps are the same.
    const bool driverless = VekIsDriverlessMode() != FALSE;
    if (!driverless && (status = _VekOstraShutdownAdminQ(Handle)) != VEK_SUCCESS) return status;
    hw->adapter_stopped = FALSE;
    if (iface->IsFwEnabled && !driverless &&
        (status = _VekOstraInitializeAdminQ(Handle, hw->aq.num_arq_entries)) != VEK_SUCCESS)
        return status;
    // The current queue numbers go back to 0 before the adapter is started again.
    iface->CurrentTxQueue = 0;
    iface->CurrentRxQueue = 0;
    return VekStartAdapter(Handle);
}

}  // namespace

VEK_STATUS _VekOstraWriteFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT8 *Buffer,
                                     UINT32 *Bytes) {
    const char *name = "_VekOstraWriteFlashModule";
    // The free area must have been erased beforehand, as _VekOstraUpdateFlashModule does; this
    // function does not erase. Bytes is only read: it is not changed to tell how much was written.
    if (Buffer == nullptr || Bytes == nullptr || !_VekOstraIsFlashModuleSupported(Handle, Module)) return 1;
    UINT32 moduleBytes = 0;
    VEK_STATUS status = _VekOstraGetFlashModuleSize(Handle, Module, &moduleBytes);
    if (status != VEK_SUCCESS) return WriteFailed(name, status);
    // A buffer longer than the module cannot be written: that is refused, not reported as done.
    if (*Bytes > moduleBytes) return 1;
    // Two pointers with different uses: the module's own names the target in the update command,
    // while the free area's is what the wait for each piece is given. Shadow RAM skips the first
    // lookup and keeps 0.
    UINT8 pointer = 0, fpaPointer = 0;
    auto fpa = static_cast<VEK_FLASH_MODULES>(VEK_FLASH_MODULE_COUNT);
    if (Module != VEK_FLASH_MODULE_SHADOW_RAM) status = _VekOstraGetFlashModulePointerOffset(Handle, Module, &pointer);
    if (status == VEK_SUCCESS) status = _VekOstraGetFlashModuleFpa(Handle, Module, &fpa);
    if (status == VEK_SUCCESS) status = _VekOstraGetFlashModulePointerOffset(Handle, fpa, &fpaPointer);
    if (status != VEK_SUCCESS) return WriteFailed(name, status);
    // Write ownership for the module, or the caller's write ownership, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if ((status = ownership.Status()) != VEK_SUCCESS) return WriteFailed(name, status);
    ostra_hw *hw = _VekOstraShared(Handle);
    // 10000 bytes go out as pieces of 4096, 4096 and 1808, the third marked as last. A length of 0
    // sends nothing.
    for (UINT32 at = 0; at < *Bytes; at += kModulePiece) {
        // The firmware's lock is renewed while it has 80 s or less to run (the timer wraps: compared by difference).
        const UINT32 left = static_cast<UINT32>(hw->nvm.hw_semaphore_timeout) - ostra_rd32(hw, OSTRA_GLVFGEN_TIMER);
        // The signed comparison copes with a wrapped timer: a deadline of 100 with the timer at
        // 0xFFFFFFF0 leaves 116. A deadline already passed gives a negative value and so also asks
        // for renewal. When renewal fails, no further piece is sent.
        if (static_cast<INT32>(left) <= static_cast<INT32>(kLockRenewMicroseconds) &&
            ownership.Pause(0) != VEK_SUCCESS) {
            status = VEK_FLASH_WRITE_FAILED;
            break;
        }
        const UINT32 piece = *Bytes - at < kModulePiece ? *Bytes - at : kModulePiece;
        // Set for the final piece only; it tells the firmware that the transfer is complete.
        const BOOLEAN last = at + piece >= *Bytes ? TRUE : FALSE;
        if (ostra_aq_update_nvm(hw, pointer, at, static_cast<UINT16>(piece), Buffer + at, last, nullptr) !=
            OSTRA_SUCCESS) {
            status = VEK_FLASH_WRITE_FAILED;
            break;
        }
        // Each piece must be finished before the next is sent. Offset and length are passed along
        // so that the wait concerns this very piece.
        if ((status = _VekOstraWaitForNvmUpdateCompletion(Handle, fpaPointer, at, static_cast<UINT16>(piece))) !=
            VEK_SUCCESS)
            break;
    }
    if (status == VEK_SUCCESS && Module == VEK_OSTRA_MODULE_EMP_IMAGE)
        VekMaskedDebugPrint(0x80800, "EMP Image Update: EMPR reset start\n");
    // The write ownership taken here is given back on every path that still holds it.
    ownership.End();
    if (status != VEK_SUCCESS) return WriteFailed(name, status);
    if (Module == VEK_OSTRA_MODULE_NVM) {
        // An answer without an event leaves no reset asked for, not the one of an earlier update.
        VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(Handle);
        iface->NvmUpdateRequiredReset = VEK_OSTRA_RESET_TYPE_NON;
        // Up to 80 seconds are given to the event that says which reset the new NVM needs. If it
        // does not come the result is still success, since every piece has been written and
        // confirmed by then.
        for (UINT32 poll = 0; poll < 800; ++poll) {
            VekDelayMilliseconds(100);
            ostra_arq_event_info event{};
            UINT16 pending = 0;
            const INT32 cleaned = ostra_clean_arq_element(hw, &event, &pending);
            if ((cleaned == OSTRA_SUCCESS || cleaned == OSTRA_ERR_ADMIN_QUEUE_ERROR) &&
                event.desc.opcode == ostra_aqc_opc_nvm_update) {
                // The event's first raw parameter carries the reset type, kept in the interface
                // for later use.
                iface->NvmUpdateRequiredReset = static_cast<VEK_OSTRA_RESET_TYPE>(event.desc.params.raw[0]);
                break;
            }
        }
        return VEK_SUCCESS;
    }
    // Ownership has been ended above, before the restart. A failure here concerns bringing the
    // adapter back: the image itself has already been written.
    if (Module == VEK_OSTRA_MODULE_EMP_IMAGE && (status = RestartAfterEmpReset(Handle)) != VEK_SUCCESS)
        return WriteFailed(name, status);
    return VEK_SUCCESS;
}

VEK_STATUS _VekOstraUpdateFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset,
                                      UINT8 *Buffer, UINT32 Bytes) {
    const char *name = "_VekOstraUpdateFlashModule";
    // Shadow RAM is not updated by this route; the whole-image writer handles it in
    // WriteShadowRamModule.
    if (Module == VEK_FLASH_MODULE_SHADOW_RAM || Buffer == nullptr || !_VekOstraIsFlashModuleSupported(Handle, Module))
        return 1;
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    UINT32 moduleBytes = 0;
    status = _VekOstraGetFlashModuleSize(Handle, Module, &moduleBytes);
    // Offset is tested first so that the subtraction cannot wrap, and Offset + Bytes is avoided
    // because it could overflow. In a module of 0x1000 bytes, 0x200 bytes at 0xF00 are refused, as
    // only 0x100 remain.
    if (status == VEK_SUCCESS && (Offset >= moduleBytes || moduleBytes - Offset < Bytes)) {
        VekMaskedDebugPrint(kWriteTopic, "%s: Error - Requested Offset+BufferSize overlaps module size 0x%X\n", name,
                            moduleBytes);
        _VekOstraReleaseToolsAq(Handle);
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    // Declared outside the merge block because data may point into it until the write below has
    // finished.
    std::vector<UINT8> merged;
    UINT8 *data = Buffer;
    UINT32 length = Bytes;
    // Data that does not cover the whole module, at any offset, is merged into the module as it stands: the
    // free area takes the whole module, so the rest would otherwise be lost.
    if (status == VEK_SUCCESS && (Offset != 0 || Bytes != moduleBytes)) {
        try {
            // The allocation failure is turned into a status so that control still reaches the
            // release of the admin queue.
            merged.assign(moduleBytes, 0xFF);
        } catch (const std::bad_alloc &) {
            status = VEK_RESOURCE_ALLOCATION_FAILED;
        }
        // The module is read whole and the new bytes are laid over it. For 0x20 bytes at 0x100 in
        // a module of 0x1000, only 0x100 to 0x11F change, but all 0x1000 bytes are written.
        if (status == VEK_SUCCESS)
            status = _VekOstraReadFlashModule(Handle, Module, 0, merged.data(), moduleBytes);
        if (status == VEK_SUCCESS) {
            std::memcpy(merged.data() + Offset, Buffer, Bytes);
            data = merged.data();
            length = moduleBytes;
        }
    }
    // The erase waits until the merged data is complete, so a failed read or allocation leaves the
    // flash as it was. The write in turn needs the free area erased, so these two steps cannot be
    // swapped.
    if (status == VEK_SUCCESS) status = _VekOstraEraseFlashModuleFpa(Handle, Module);
    if (status == VEK_SUCCESS) status = _VekOstraWriteFlashModule(Handle, Module, data, &length);
    _VekOstraReleaseToolsAq(Handle);
    if (status == VEK_SUCCESS) return VEK_SUCCESS;
    VekMaskedDebugPrint(kWriteTopic, "%s: Error 0x%X - %s. NVM Module (%d) update failed.\n", name, status,
                        VekGetStatusCodeDescription(status), static_cast<int>(Module));
    // The detailed status goes to the log only; the caller learns which module failed from the low
    // byte. Module number 5 gives 0xC5DA2F05.
    return kModuleUpdateFailed | (static_cast<UINT32>(Module) & 0xFF);
}

// ---- A flat NVM image ----------------------------------------------------------------------------------------------

VEK_STATUS _VekOstraWriteFlatFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, UINT32 Flags,
                                        VEK_WRITE_FLASH_CALLBACK Progress) {
    // The same bit as the whole-image writer's constant of this name, as that writer passes its
    // Flags on unchanged.
    constexpr UINT32 kSkipOptionRom = 0x4;
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) return status;
    struct Step {
        VEK_FLASH_MODULES Module;
        // Percentage reported once the step is over.
        UINT32 Progress;
    };
    // The steps run in this order, and a failure at the option ROM ends the update before the NVM
    // module is touched.
    constexpr Step kSteps[] = {{VEK_OSTRA_MODULE_OPTION_ROM, 50}, {VEK_OSTRA_MODULE_NVM, 100}};
    for (const Step &step : kSteps) {
        VekMaskedDebugPrint(kWriteTopic, "Updating module 0x%X.\n", static_cast<UINT32>(step.Module));
        UINT8 *start = nullptr;
        UINT32 moduleBytes = 0;
        // The lookup comes before the skip test, so the image must contain an option ROM even when
        // the flags ask for it not to be written.
        if ((status = _VekOstraGetModuleFromComboImage(Handle, step.Module, Image, Bytes, &start, &moduleBytes)) !=
            VEK_SUCCESS) {
            VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Cannot get module %d from image\n", status,
                                static_cast<int>(step.Module));
            break;
        }
        // A skipped option ROM still counts as a finished step and reports its 50 percent.
        if (!(step.Module == VEK_OSTRA_MODULE_OPTION_ROM && (Flags & kSkipOptionRom) != 0) &&
            (status = VekUpdateFlashModule(Handle, step.Module, 0, start, moduleBytes)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Failed updating module %d\n", status,
                                static_cast<int>(step.Module));
            break;
        }
        if (Progress != nullptr) Progress(step.Progress);
    }
    _VekOstraReleaseToolsAq(Handle);
    return status;
}

// ---- The EMP image of an FPGA part staged ahead of an adaptive NVM -------------------------------------------------

VEK_STATUS _VekOstraPreUpdateEmpImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes) {
    // Byte offsets in the staged module. 644 is 0x284 and 60 is 0x3C, the device ID and module ID
    // offsets of kHeaderFields, used without a base because the header leads an EMP image.
    constexpr UINT32 kDeviceIdAt = 644, kModuleIdAt = 60, kVersionAt = 968;
    auto fpa = static_cast<VEK_FLASH_MODULES>(VEK_FLASH_MODULE_COUNT);
    UINT8 *staged = nullptr;
    UINT32 stagedBytes = 0;
    VEK_STATUS status = _VekOstraGetFlashModuleFpa(Handle, VEK_OSTRA_MODULE_EMP_IMAGE, &fpa);
    // The staged EMP image is taken from the image's free area that belongs to the EMP module, not
    // from the image's EMP module itself.
    if (status == VEK_SUCCESS)
        status = _VekOstraGetModuleFromComboImage(Handle, fpa, Image, Bytes, &staged, &stagedBytes);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Cannot get ShadowRAM module from image\n", status);
        return status;
    }
    // Fields read from the staged module must lie inside it.
    if (stagedBytes < kVersionAt + 4) return VEK_SUCCESS;
    const UINT16 device = static_cast<UINT16>(staged[kDeviceIdAt] | staged[kDeviceIdAt + 1] << 8);
    // A failed condition from here on is no error: success is returned with nothing written, and
    // the caller goes on with the normal update.
    if (device != OSTRA_DEV_ID_M502_FPGA) {
        VekMaskedDebugPrint(kWriteTopic, "Double Update not applicable - device id 0x%X\n", device);
        return VEK_SUCCESS;
    }
    // The top two bits are masked off before the comparison, so 0x40000001 passes as 1 while
    // 0x00000002 does not.
    if ((Le32(staged + kModuleIdAt) & 0x3FFFFFFF) != 1) {
        VekMaskedDebugPrint(kWriteTopic, "Double Update not applicable - LAN Module ID not equal to 0x1\n");
        return VEK_SUCCESS;
    }
    UINT8 running[4] = {};
    if ((status = VekReadFlashModule(Handle, VEK_OSTRA_MODULE_EMP_IMAGE, kVersionAt, running, 4)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Could not read FW Version for module EMP Image\n", status);
        return status;
    }
    // The staged firmware must have exactly the running version, newer or older, or the extra step
    // is left out.
    if (Le32(staged + kVersionAt) != Le32(running)) {
        VekMaskedDebugPrint(kWriteTopic, "WARNING: transition FW version do not match running FW version.\n");
        return VEK_SUCCESS;
    }
    VekMaskedDebugPrint(kWriteTopic,
                        "Upgrading from NVM Image without Adaptive NVM support to one with this support enabled.\n");
    UINT32 empBytes = 0;
    if ((status = _VekOstraGetFlashModuleSize(Handle, VEK_OSTRA_MODULE_EMP_IMAGE, &empBytes)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Cannot get module %d from image\n", status,
                            static_cast<int>(VEK_OSTRA_MODULE_EMP_IMAGE));
        return status;
    }
    // The staged module goes in at the EMP image's start; a free area larger than the module is cut to it.
    const UINT32 length = stagedBytes < empBytes ? stagedBytes : empBytes;
    if ((status = VekUpdateFlashModule(Handle, VEK_OSTRA_MODULE_EMP_IMAGE, 0, staged, length)) != VEK_SUCCESS)
        VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Cannot pre-update (DCR185) EMP Image.\n", status);
    return status;
}

// ---- A whole combo image -------------------------------------------------------------------------------------------

namespace {

// The update flags of the whole-image write.
constexpr UINT32 kWriteImageMacs = 0x2, kSkipOptionRom = 0x4, kKeepNoFeatureConfig = 0x8, kSkipImageCheck = 0x20,
                 kKeepNoPfAllocation = 0x80000000u;
constexpr UINT32 kGlobalResetControl = 0xB8180, kResetControlDuringUpdate = 0x1F;

// The shadow-RAM module of the image, the device's configuration carried into it, written over the device's
// current shadow RAM. Nothing is written when a carry-over or the read of the device's words fails.
VEK_STATUS WriteShadowRamModule(VEK_ADAPTER_HANDLE Handle, const UINT8 *Module, UINT32 ModuleBytes, UINT32 Flags) {
    // The EEPROM size is in 16-bit words while ModuleBytes is in bytes, hence the halving below.
    UINT32 deviceWords = 0;
    VEK_STATUS status = VekGetEepromSize(Handle, &deviceWords);
    if (status != VEK_SUCCESS) return status;
    // The bank holds more than the shadow RAM the device loads from it: the device's words are what is written.
    const UINT32 words = ModuleBytes / 2 < deviceWords ? ModuleBytes / 2 : deviceWords;
    // image is the copy that gets the device's settings merged in and is then written; current
    // holds what the device has now. The caller's image buffer is left unmodified.
    std::vector<UINT16> image, current;
    try {
        image.resize(words);
        current.resize(words);
    } catch (const std::bad_alloc &) {
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    // Words are assembled low byte first: 34 12 becomes 0x1234.
    for (UINT32 w = 0; w < words; ++w) image[w] = static_cast<UINT16>(Module[2 * w] | Module[2 * w + 1] << 8);
    // The flag works in the negative: with the bit clear, the default, the device's settings are
    // carried into the copy. This has to happen before the write, which takes the copy as it
    // stands.
    if ((Flags & kKeepNoPfAllocation) == 0 &&
        (status = _VekOstraPreserveMfpConfig(Handle, image.data(), words)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kWriteTopic, "ERROR: Can not update image to write");
        return status;
    }
    // A device without the feature has nothing to carry over, so that status is tolerated; the
    // later read assigns status anew. Any other failure stops before the first word is written.
    if ((Flags & kKeepNoFeatureConfig) == 0 &&
        (status = _VekOstraPreserveFeatureConfig(Handle, image.data(), words)) != VEK_SUCCESS &&
        status != VEK_FEATURE_NOT_ENABLED_IN_HW) {
        VekMaskedDebugPrint(kWriteTopic, "ERROR: Can not update image to write (preserve Feature Configuration)");
        return status;
    }
    // The writer skips the words that equal the device's: a failed read must not leave it comparing with garbage.
    if ((status = VekReadEepromBuffer16(Handle, 0, words, current.data())) != VEK_SUCCESS) return status;
    // The image's MAC addresses are written only when the caller sets bit 0x2.
    return VekWriteEepromImage(Handle, image.data(), words, (Flags & kWriteImageMacs) != 0 ? TRUE : FALSE,
                               current.data());
}

// Validation comes first, then the optional early EMP step, then the supported modules in rising
// number, each taken from the image and written. There is no rollback: a failure in the middle
// returns at once and leaves the earlier modules updated.
VEK_STATUS WriteModules(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, UINT32 Flags,
                        VEK_WRITE_FLASH_CALLBACK Progress) {
    VEK_STATUS status = VEK_SUCCESS;
    // All checks are requested at once. Skipping them does not skip the EMP step that follows.
    if ((Flags & kSkipImageCheck) == 0 &&
        (status = VekValidateImageForUpdate(Handle, 0xFFFFFFFF, Image, Bytes)) != VEK_SUCCESS)
        return status;  // nothing written
    if ((status = _VekOstraPreUpdateEmpImage(Handle, Image, Bytes)) != VEK_SUCCESS) {
        VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Cannot pre-update EMP Image to enable support for Adaptive NVM.\n",
                            status);
        return status;
    }
    // Room for each of the numbers 0 to 21.
    VEK_FLASH_MODULES modules[22] = {};
    UINT32 count = 0;
    for (UINT32 m = 0; m <= 21; ++m)
        if (_VekOstraIsFlashModuleSupported(Handle, static_cast<VEK_FLASH_MODULES>(m)))
            modules[count++] = static_cast<VEK_FLASH_MODULES>(m);
    for (UINT32 n = 0; n < count; ++n) {
        const VEK_FLASH_MODULES module = modules[n];
        VekMaskedDebugPrint(kWriteTopic, "Updating module 0x%X.\n", static_cast<UINT32>(module));
        UINT8 *start = nullptr;
        UINT32 moduleBytes = 0;
        status = _VekOstraGetModuleFromComboImage(Handle, module, Image, Bytes, &start, &moduleBytes);
        // An image without adaptive NVM has no metadata module. That is the one absence accepted
        // here, and status is cleared so that it does not look like a failure; a missing module of
        // another kind ends the update.
        if (status != VEK_SUCCESS && module == VEK_OSTRA_MODULE_CONFIGURATION_METADATA) {
            VekMaskedDebugPrint(kWriteTopic, "WARNING: None-ANVM image skipping Metadata module update.\n");
            status = VEK_SUCCESS;
        } else if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Cannot get module %d from image\n", status,
                                static_cast<int>(module));
            return status;
        } else {
            if (module == VEK_FLASH_MODULE_SHADOW_RAM) {
                // Reported ahead of the shadow RAM write, as the regular progress call comes only
                // after a module is finished.
                if (Progress != nullptr) Progress(5);
                status = WriteShadowRamModule(Handle, start, moduleBytes, Flags);
            } else if (!(module == VEK_OSTRA_MODULE_OPTION_ROM && (Flags & kSkipOptionRom) != 0)) {
                status = VekUpdateFlashModule(Handle, module, 0, start, moduleBytes);
            }
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kWriteTopic, "ERROR 0x%X: Failed updating module %d\n", status,
                                    static_cast<int>(module));
                return status;
            }
        }
        // Modules that were skipped count as done, so a complete run ends at 100.
        if (Progress != nullptr) Progress(100 * (n + 1) / count);
    }
    return VEK_SUCCESS;
}

}  // namespace

// Chooses the writer by the layout of device and image, then runs the OEM step. The admin queue is
// held throughout, and the flat writer acquires it again inside, so acquiring and releasing must
// nest. Once both the register and the queue are set up, failures flow down to the common end
// instead of returning early.
VEK_STATUS _VekOstraWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Bytes, UINT32 Flags,
                                            VEK_WRITE_FLASH_CALLBACK Progress) {
    if (Image == nullptr) return 1;
    // The global reset control is held while the modules change and given back as it was on every path.
    const UINT32 savedResetControl = _VekReadMacReg(Handle, kGlobalResetControl);
    VekWriteMacRegister32(Handle, kGlobalResetControl, kResetControlDuringUpdate);
    // The register has already been changed, so this early exit has to restore it itself.
    VEK_STATUS status = _VekOstraAquireToolsAq(Handle);
    if (status != VEK_SUCCESS) {
        VekWriteMacRegister32(Handle, kGlobalResetControl, savedResetControl);
        return status;
    }
    BOOLEAN deviceFlat = FALSE, imageFlat = FALSE;
    // The same test answers for both sides: without an image it looks at the device, with one at
    // the image.
    if ((status = _VekOstraIsFlatNvmImage(Handle, &deviceFlat, nullptr, 0)) == VEK_SUCCESS)
        status = _VekOstraIsFlatNvmImage(Handle, &imageFlat, Image, Bytes);
    if (status == VEK_SUCCESS) {
        // Flat and non-flat layouts cannot be mixed: if only one side is flat, the update is
        // refused with 1 before a module is written.
        if (deviceFlat && imageFlat) {
            status = _VekOstraWriteFlatFlashImage(Handle, Image, Bytes, Flags, Progress);
            VekMaskedDebugPrint(kWriteTopic, "Flat NVM Image Update completed (0x%X).\n", status);
        } else if (deviceFlat || imageFlat) {
            VekMaskedDebugPrint(kWriteTopic,
                                "ERROR: Incompatible NVM images (one of the images is non-Flat NVM Image).\n");
            status = 1;
        } else {
            status = WriteModules(Handle, Image, Bytes, Flags, Progress);
        }
    }
    // The OEM flow runs only after a complete update, and not at all on the M503.
    if (status == VEK_SUCCESS && Handle->VekMacType != VEK_OSTRA_MAC_M503) {
        status = VekRunOemPostUpdate(Handle);
        if (status != VEK_SUCCESS) VekMaskedDebugPrint(kWriteTopic, "ERROR: Can't run OEM post update flow\n");
        // A missing OEM step is turned back into success. Any other failure is returned to the
        // caller, although the modules have been written by then.
        if (status == VEK_NOT_IMPLEMENTED) {
            VekMaskedDebugPrint(kWriteTopic, "OEM post update is not implemented.\n");
            status = VEK_SUCCESS;
        }
    }
    // Reached after success and failure alike; the saved value goes back before the admin queue is
    // given up.
    VekWriteMacRegister32(Handle, kGlobalResetControl, savedResetControl);
    _VekOstraReleaseToolsAq(Handle);
    return status;
}

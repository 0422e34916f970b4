// Flash images: window programming with read-back, the region, image and combined-image writers, and the
// verifiers of a flash and of its NVM modules.
#include "vekflashimage.h"

#include <cstdio>
#include <cstring>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vekparallelflash.h"
#include "vekserialflash.h"

namespace {

// Mask handed to the debug print for ordinary flash messages. kFlashErrorMask contains this bit
// too: 0x880000 is 0x800000 plus 0x80000.
constexpr UINT32 kFlashMask = 0x80000;
constexpr UINT32 kFlashErrorMask = 0x880000;
// Upper bound on tries for one byte, not for the whole image. Both window writers start counting
// again at each byte.
constexpr UINT32 kWindowAttempts = 25;
constexpr UINT32 kEraseAttempts = 10;
// Number of bytes the ownership-holding window writer programs between two calls of Pause.
constexpr UINT32 kOwnershipSpan = 4096;
constexpr UINT32 kSharedImageMinimum = 0x100000;
// Highest module number the combined-image code looks at, inclusive. It sizes the module arrays
// and the text buffer below, so raising it enlarges them together with the loops.
constexpr UINT32 kLastSharedModule = 21;
// VekGenericVerifyNvm leaves this module out of its comparison. The combined-image writer has no
// such exception and writes it when the device supports it.
constexpr UINT32 kPhyConfigurationModule = 16;
constexpr UINT32 kOptionRomModule = 7;

// A buffer of the core's allocator, freed on every path.
class TempBuffer {
  public:
    // A request for zero bytes allocates nothing and leaves the pointer null, just as a failed
    // allocation does. Callers whose size can be zero therefore test the size together with the
    // pointer before they report an allocation failure.
    explicit TempBuffer(UINT32 Bytes)
        : data_(Bytes == 0 ? nullptr : static_cast<UINT8 *>(_VekAllocateMemory(Bytes, __FILE__, __LINE__))) {}
    ~TempBuffer() {
        if (data_ != nullptr) _VekFreeMemory(data_, __FILE__, __LINE__);
    }
    // Copying is deleted because two objects holding the same pointer would both free it.
    TempBuffer(const TempBuffer &) = delete;
    TempBuffer &operator=(const TempBuffer &) = delete;
    UINT8 *get() const { return data_; }
    UINT16 *words() const { return reinterpret_cast<UINT16 *>(data_); }

  private:
    UINT8 *data_;
};

// Turns work done into a percentage for the callback, which may be null. A Total of zero is
// skipped because it would divide by zero. The 64-bit product matters: in 32 bits, Done * 100
// would wrap once Done passes about 42.9 million. For example, 1024 of 4096 bytes gives 25.
void Report(VEK_WRITE_FLASH_CALLBACK Progress, UINT64 Done, UINT64 Total) {
    if (Progress != nullptr && Total != 0) Progress(static_cast<UINT32>(Done * 100 / Total));
}

// Returns the window size and hands the status out separately, so a caller must look at Status
// before it relies on the size.
UINT32 WindowBytes(VEK_ADAPTER_HANDLE Handle, VEK_STATUS *Status) {
    UINT32 window = 0;
    *Status = VekGetFlashSize(Handle, &window);
    return window;
}

// The bytes of [Offset, Offset + Length) as the flash holds them: through the window where it reaches, the
// rest over the bit-banged lines.
VEK_STATUS ReadBack(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length, UINT8 *Buffer) {
    // Example: Offset 0x70000, Length 0x20000 and a window of 0x80000. The loop reads 0x10000
    // bytes up to the window's end, then the serial read fetches the other 0x10000 from offset
    // 0x80000 into the second half of Buffer.
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 window = WindowBytes(Handle, &status);
    if (status != VEK_SUCCESS) return status;
    // Added in 64 bits, so an offset near the top of the 32-bit range cannot wrap to a small end
    // value.
    const UINT64 end = static_cast<UINT64>(Offset) + Length;
    const UINT64 windowEnd = end < window ? end : window;
    const bool mapped = Handle->FlashInfo.MappedFlashAddress != nullptr;
    UINT32 done = 0;
    if (mapped) {
        // When Offset lies at or past the window's end this loop does not run, done stays 0 and
        // the serial read below supplies the whole range.
        for (UINT64 at = Offset; at < windowEnd; ++at, ++done) {
            status = VekReadFlash8(Handle, static_cast<UINT32>(at), &Buffer[done]);
            if (status != VEK_SUCCESS) return status;
        }
    }
    // Also the way out for a Length of zero, which succeeds without reading a byte.
    if (done == Length) return VEK_SUCCESS;
    return VekSerialReadFlashImageFromOffset(Handle, Length - done, Buffer + done, Offset + done, nullptr, 0);
}

VEK_STATUS StrategyWrite(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT32 Length, UINT32 Offset,
                         VEK_WRITE_FLASH_CALLBACK Progress) {
    // Selects the page writer by the strategy recorded for the chip. A strategy with no page
    // writer here fails with VEK_FLASH_ID_IS_UNKNOWN, which _VekWriteFlashVerifiedImage passes on
    // to its caller.
    switch (Handle->FlashInfo.FlashChipInfo.Strategy) {
        case VEK_FLASH_ATMEL_STRATEGY: return _VekAtmelSerialFlashWriteImage(Handle, Data, Length, Offset, Progress);
        case VEK_FLASH_SST_STRATEGY: return _VekSstSerialFlashWriteImage(Handle, Data, Length, Offset, Progress);
        default: return VEK_FLASH_ID_IS_UNKNOWN;
    }
}

// Whether the serial path can program [Offset, Offset + Length) at all: a serial part, and for a part without
// a page writer a range wholly inside the mapped window.
bool SerialPathCanWrite(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Length) {
    // Asked by the region and image writers before they erase, so that a range that cannot be
    // programmed is turned down while the old contents are still there.
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (!flash.SerialFlash) return false;
    if (flash.FlashChipInfo.Strategy != VEK_FLASH_DUMMY_STRATEGY) return true;
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 window = WindowBytes(Handle, &status);
    return status == VEK_SUCCESS && flash.MappedFlashAddress != nullptr &&
           static_cast<UINT64>(Offset) + Length <= window;
}

// What the flash holds after a write that did not finish.
void ReportInterrupted(const CHAR *Writer, VEK_STATUS Status, bool Erased, UINT32 EraseStart, UINT32 EraseEnd,
                       UINT32 WriteStart, UINT32 WriteEnd) {
    // Only logs; the caller still returns the status. Erased is also true after a failed erase,
    // because some sectors may already be gone by then. In that case the callers pass equal write
    // start and end offsets, as no writing has begun.
    if (Erased) {
        VekMaskedDebugPrint(kFlashErrorMask,
                            "%s: failed with 0x%X: flash erased from 0x%X to 0x%X, written from 0x%X towards 0x%X "
                            "and not finished; no complete image is in flash\n",
                            Writer, Status, EraseStart, EraseEnd, WriteStart, WriteEnd);
    } else {
        VekMaskedDebugPrint(kFlashErrorMask,
                            "%s: failed with 0x%X: nothing erased, written from 0x%X towards 0x%X and not "
                            "finished; no complete image is in flash\n",
                            Writer, Status, WriteStart, WriteEnd);
    }
}

// Erase with retries: up to ten attempts, then a pause.
template <typename Erase>
VEK_STATUS EraseWithRetries(Erase Run, const CHAR *Failure) {
    // Run is called again after any failure, so it must be repeatable over sectors that an earlier
    // attempt has already erased. The failure text is logged once, after the last attempt, and
    // that attempt's status is returned.
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 attempt = 0; attempt < kEraseAttempts; ++attempt) {
        status = Run();
        if (status == VEK_SUCCESS) break;
        if (attempt == kEraseAttempts - 1) {
            VekMaskedDebugPrint(kFlashMask, "%s", Failure);
            return status;
        }
    }
    // Reached only after a successful erase, so there is a pause before the caller starts to
    // program.
    VekDelayMicroseconds(100);
    return VEK_SUCCESS;
}

}  // namespace

// ---- Window programming ------------------------------------------------------------------------------------------

VEK_STATUS _VekSerialFlashUsingBarsWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                              UINT32 FlashOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    // Programs byte by byte through the window without taking ownership or erasing anything. Only
    // the part of the range inside the window is written, and success says nothing about bytes
    // beyond it; _VekWriteFlashVerifiedImage passes those to the page writer.
    if (_VekFlashProgramRefused(Handle, "Flash image write")) return _VekFlashProgramRefusal(Handle);
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 window = WindowBytes(Handle, &status);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashMask, "VekGetFlashSize failed\n");
        return status;
    }
    // A range that starts past the window is not an error here: nothing is written and the caller
    // handles it. The test also keeps the subtraction on the next line from wrapping.
    if (FlashOffset >= window) return VEK_SUCCESS;
    // Clips the range to the window. With a window of 0x80000, FlashOffset 0x7F000 and ImageSize
    // 0x2000, count becomes 0x1000.
    const UINT32 count = ImageSize < window - FlashOffset ? ImageSize : window - FlashOffset;
    for (UINT32 i = 0; i < count; ++i) {
        // Measured against ImageSize rather than count, so an image that reaches past the window
        // does not appear finished when the window part is done.
        if (i % 1024 == 0) Report(Progress, i, ImageSize);
        bool written = false;
        // Each attempt enables writing, stores the byte, waits, disables writing and only then
        // reads back. A failed read counts as a mismatch and leads to another attempt. The write's
        // own result is not looked at, since the read-back decides.
        for (UINT32 attempt = 0; attempt < kWindowAttempts && !written; ++attempt) {
            VekFlashWriteEnable(Handle);
            VekWriteFlash8(Handle, FlashOffset + i, Image[i]);
            VekDelayMicroseconds(15);
            VekFlashWriteDisable(Handle);
            UINT8 value = 0;
            written = VekReadFlash8(Handle, FlashOffset + i, &value) == VEK_SUCCESS && value == Image[i];
            if (!written) VekDelayMicroseconds(100);
        }
        if (!written) {
            VekMaskedDebugPrint(kFlashMask, "_VekSerialFlashUsingBarsWriteImage: Flash write failed for offset 0x%x\n",
                                FlashOffset + i);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekSerialFlashUsingBarsWriteImageWithSemaphore(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                                           UINT32 FlashOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    // Same byte loop as _VekSerialFlashUsingBarsWriteImage, but under write ownership and by
    // direct register access to the mapping. That is why it needs a mapped address before anything
    // else.
    if (_VekFlashProgramRefused(Handle, "Flash image write")) return _VekFlashProgramRefusal(Handle);
    UINT8 *mapped = static_cast<UINT8 *>(Handle->FlashInfo.MappedFlashAddress);
    if (mapped == nullptr) {
        VekMaskedDebugPrint(kFlashMask, "Flash not mapped!");
        return VEK_INVALID_PARAMETER;
    }
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 window = WindowBytes(Handle, &status);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashMask, "VekGetFlashSize failed\n");
        return status;
    }
    // Write ownership, or the caller's write ownership, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, TRUE);
    // Checked before the first byte is touched. The status goes back unchanged because
    // _VekWriteFlashVerifiedImage reacts to VEK_NOT_IMPLEMENTED by using the writer that takes no
    // ownership.
    status = ownership.Status();
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashMask, "VekAcquireFlashOwnership failed\n");
        return status;
    }
    if (FlashOffset >= window) return VEK_SUCCESS;
    const UINT32 count = ImageSize < window - FlashOffset ? ImageSize : window - FlashOffset;
    for (UINT32 j = 0; j < count; ++j) {
        if (j % 1024 == 0) Report(Progress, j, ImageSize);
        // Byte 0 is excluded because ownership has only just been obtained. A 10000-byte image
        // pauses before bytes 4096 and 8192.
        if (j != 0 && j % kOwnershipSpan == 0) {
            status = ownership.Pause(5);
            // Without ownership no further byte may be written. The bytes before j stay
            // programmed, so the flash holds a partial image at this point.
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(kFlashErrorMask, "Lost flash access!");
                return status;
            }
        }
        // Stays inside the mapping because count was clipped to the window above.
        UINT8 *at = mapped + FlashOffset + j;
        bool written = false;
        for (UINT32 attempt = 0; attempt < kWindowAttempts && !written; ++attempt) {
            VekFlashWriteEnable(Handle);
            VekWriteRegister8(at, Image[j]);
            VekDelayMicroseconds(20);
            VekFlashWriteDisable(Handle);
            written = VekReadRegister8(at) == Image[j];
            if (!written) VekDelayMicroseconds(100);
        }
        if (!written) {
            VekMaskedDebugPrint(kFlashMask, "_VekSerialFlashUsingBarsWriteImage: Flash write failed for offset 0x%x\n",
                                FlashOffset + j);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    return VEK_SUCCESS;
}

VEK_STATUS _VekWriteFlashVerifiedImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 FlashOffset,
                                       VEK_WRITE_FLASH_CALLBACK Progress) {
    // Tries the window first and the page writer second, then compares the whole range whichever
    // path wrote it. It does not erase; the region and image writers do that beforehand unless
    // their caller asked to skip it.
    if (!Handle->FlashInfo.SerialFlash) return VEK_FLASH_ID_IS_UNKNOWN;
    VEK_STATUS status = _VekSerialFlashUsingBarsWriteImageWithSemaphore(Handle, Image, ImageSize, FlashOffset, Progress);
    // Only a missing ownership mechanism leads to the writer without ownership. Any other failure,
    // such as ownership that could not be obtained, must not be bypassed that way and goes on to
    // the page writer below.
    if (status == VEK_NOT_IMPLEMENTED) {
        status = _VekSerialFlashUsingBarsWriteImage(Handle, Image, ImageSize, FlashOffset, Progress);
    }
    const UINT64 end = static_cast<UINT64>(FlashOffset) + ImageSize;
    // After a window failure the page writer takes the whole range again from its start, including
    // bytes the window had already stored. Its status replaces the window's, so the window error
    // is visible only in the debug output.
    if (status != VEK_SUCCESS) {
        status = StrategyWrite(Handle, Image, ImageSize, FlashOffset, Progress);
    } else if (end > Handle->FlashInfo.UsableFlashSize) {
        // The window writers stop silently at the window's end, so the remainder is written here.
        // With FlashOffset 0x70000, ImageSize 0x20000 and a usable size of 0x80000, rest is
        // 0x80000 and the last 0x10000 bytes are taken from Image + 0x10000. A range that starts
        // beyond the usable size is written whole.
        const UINT32 rest = FlashOffset > Handle->FlashInfo.UsableFlashSize ? FlashOffset
                                                                            : Handle->FlashInfo.UsableFlashSize;
        status = StrategyWrite(Handle, Image + (rest - FlashOffset), static_cast<UINT32>(end - rest), rest, Progress);
    }
    if (status != VEK_SUCCESS) return status;
    // The page writers only wait for the part to finish: what it stored is read back and compared.
    TempBuffer readBack(ImageSize);
    if (ImageSize != 0 && readBack.get() == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    status = ReadBack(Handle, FlashOffset, ImageSize, readBack.get());
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashErrorMask, "Flash read-back after writing failed: 0x%X\n", status);
        return status;
    }
    for (UINT32 i = 0; i < ImageSize; ++i) {
        if (readBack.get()[i] != Image[i]) {
            VekMaskedDebugPrint(kFlashErrorMask,
                                "Flash read-back differs at offset 0x%X: 0x%02X written, 0x%02X read\n",
                                FlashOffset + i, Image[i], readBack.get()[i]);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    // Full progress is reported only once every byte has compared equal, not when programming
    // ends.
    Report(Progress, 100, 100);
    return VEK_SUCCESS;
}

// ---- Region and image writers ---------------------------------------------------------------------------------

VEK_STATUS VekGenericWriteFlashRegionEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                        UINT32 RegionOffset, UINT32 Flags, VEK_WRITE_FLASH_CALLBACK Progress) {
    // The order below is what protects the flash: all argument checks, the test for a usable
    // programmer, the allocation and the read of the last sector's tail come before the erase. A
    // failure in any of them leaves the contents untouched.
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekGenericWriteFlashRegionEx, Handle, &refused)) return refused;
    VEK_STATUS status = VEK_SUCCESS;
    (void)WindowBytes(Handle, &status);
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    if (!flash.SerialFlash) return VEK_NOT_IMPLEMENTED;
    // The limit is the size of the part rather than the window, because the page writers and the
    // serial read can reach beyond the window.
    const UINT32 size = flash.ActualFlashSize;
    if (RegionOffset > size) {
        VekMaskedDebugPrint(kFlashMask, "Incorrect Region Offset 0x%X\n", RegionOffset);
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    // RegionOffset is at most size here, so the subtraction cannot wrap. An offset equal to size
    // passes the earlier check but leaves room only for an image of zero bytes.
    if (Image == nullptr || ImageSize > size - RegionOffset) return VEK_FLASH_IMAGE_IS_BAD;
    // The small sector size is preferred and the large one is used when there is none. If both are
    // zero the part has no sector erase, and only offset 0 is accepted.
    const UINT32 sector = flash.FlashChipInfo.SmallSectorSize != 0 ? flash.FlashChipInfo.SmallSectorSize
                                                                   : flash.FlashChipInfo.LargeSectorSize;
    // An unaligned start would make the erase take bytes in front of the region, and only the
    // bytes behind it are saved and restored.
    if (sector != 0 && RegionOffset % sector != 0) {
        VekMaskedDebugPrint(kFlashMask,
                            "Flash region offset does not align to Flash sector size.  Sector size = 0x%X and "
                            "requested Region Offset = 0x%X\n",
                            sector, RegionOffset);
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    if (sector == 0 && RegionOffset != 0) {
        VekMaskedDebugPrint(kFlashMask,
                            "Flash sector erase not supported on this hardware.  Unable to program flash at region "
                            "offset 0x%X\n",
                            RegionOffset);
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    const bool erase = (Flags & VEK_FLASH_WRITE_SKIP_ERASE) == 0;
    // The erase takes whole sectors: what the last one holds beyond the region is read first and written back
    // with the region.
    UINT32 length = ImageSize;
    if (erase && sector != 0) {
        // Rounds the end up to a sector boundary. With sector 0x1000, RegionOffset 0x2000 and
        // ImageSize 0x1800, the end 0x3800 becomes 0x4000 and length 0x2000, so 0x800 bytes behind
        // the image are preserved.
        UINT64 end = (static_cast<UINT64>(RegionOffset) + ImageSize + sector - 1) / sector * sector;
        // Rounding may pass the end of the part. Clipping cannot cut into the image, because the
        // image was already checked to fit within size.
        if (end > size) end = size;
        length = static_cast<UINT32>(end - RegionOffset);
    }
    // Tests the rounded length, since the preserved tail has to be programmed as well as the
    // image.
    if (!SerialPathCanWrite(Handle, RegionOffset, length)) {
        VekMaskedDebugPrint(kFlashErrorMask, "No way to program this flash part: nothing erased or written\n");
        return VEK_FLASH_ID_IS_UNKNOWN;
    }
    TempBuffer merged(length);
    if (length != 0 && merged.get() == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    if (length != 0) std::memcpy(merged.get(), Image, ImageSize);
    if (length > ImageSize) {
        // Must happen before the erase. From then on this buffer holds the only copy of the tail
        // until the write below has finished. When the erase is skipped, length equals ImageSize
        // and there is nothing to save.
        status = ReadBack(Handle, RegionOffset + ImageSize, length - ImageSize, merged.get() + ImageSize);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashErrorMask, "The rest of the region's last sector could not be read: 0x%X\n",
                                status);
            return status;
        }
    }
    if (erase) {
        status = EraseWithRetries([&] { return VekEraseFlashRegion(Handle, RegionOffset, length); },
                                  "Flash erase error\n");
        if (status != VEK_SUCCESS) {
            ReportInterrupted("VekGenericWriteFlashRegionEx", status, true, RegionOffset, RegionOffset + length,
                              RegionOffset, RegionOffset);
            return status;
        }
    }
    // The byte and the result of this read are both ignored, so a failed read does not stop the
    // write.
    UINT8 discard = 0;
    VekReadFlash8(Handle, 0, &discard);
    VekFlashWriteEnable(Handle);
    status = _VekWriteFlashVerifiedImage(Handle, merged.get(), length, RegionOffset, Progress);
    VekFlashWriteDisable(Handle);
    if (status != VEK_SUCCESS) {
        ReportInterrupted("VekGenericWriteFlashRegionEx", status, erase, RegionOffset, RegionOffset + length,
                          RegionOffset, RegionOffset + length);
    }
    return status;
}

// With Flags at 0 the sectors are erased first and the rest of the last one is preserved.
VEK_STATUS VekGenericWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                      VEK_WRITE_FLASH_CALLBACK Progress) {
    return VekGenericWriteFlashRegionEx(Handle, Image, ImageSize, RegionOffset, 0, Progress);
}

// Writes an image from offset 0. The flash id selects one of three parallel programmers, and a
// part of no parallel family goes through the serial path with its full read-back. Unlike the
// region writer, this function saves nothing that lies behind the image before it erases.
VEK_STATUS VekGenericWriteFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                       VEK_WRITE_FLASH_CALLBACK Progress) {
    if (!_VekIsHandleValid(Handle)) {
        VekMaskedDebugPrint(kFlashMask, "ERROR: Invalid adapter handle.\n");
        return VEK_ADAPTER_HANDLE_IS_INVALID;
    }
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekGenericWriteFlashImageEx, Handle, &refused)) return refused;
    // The flag is mandatory: without it the caller expects the adapter's address to survive, and
    // this function would overwrite it with the image's bytes.
    if ((Flags & VEK_FLASH_WRITE_IMAGE_AS_IS) == 0) {
        VekMaskedDebugPrint(kFlashMask, "MAC address preservation not supported in generic function.\n");
        return VEK_NOT_IMPLEMENTED;
    }
    VEK_STATUS status = VEK_SUCCESS;
    const VEK_FLASH_INFORMATION &flash = Handle->FlashInfo;
    // A serial part can be programmed past the window by its page writer, so its real size is the
    // limit. Any other part is reached only through the window.
    const UINT32 usable = flash.SerialFlash ? flash.ActualFlashSize : WindowBytes(Handle, &status);
    if (Image == nullptr || ImageSize > usable) {
        VekMaskedDebugPrint(kFlashMask, "ERROR: Bad flash image.\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    const VEK_PARALLEL_FLASH_FAMILY family = _VekGetParallelFlashFamily(flash.FlashId);
    // Decided before the flash is touched: an image no programmer can write leaves the flash as it is.
    if (family == VEK_PARALLEL_NO_FAMILY && !SerialPathCanWrite(Handle, 0, ImageSize)) {
        VekMaskedDebugPrint(kFlashErrorMask, "ERROR: No way to program flash 0x%04X: nothing erased or written\n",
                            flash.FlashId);
        return VEK_FLASH_ID_IS_UNKNOWN;
    }
    const bool erase = (Flags & VEK_FLASH_WRITE_SKIP_ERASE) == 0;
    if (erase) {
        status = EraseWithRetries([&] { return VekEraseSectorsForImage(Handle, ImageSize); },
                                  "ERROR: Flash erase failed\n");
        if (status != VEK_SUCCESS) {
            ReportInterrupted("VekGenericWriteFlashImageEx", status, true, 0, ImageSize, 0, 0);
            return status;
        }
    }
    UINT8 discard = 0;
    VekReadFlash8(Handle, 0, &discard);
    VekFlashWriteEnable(Handle);
    switch (family) {
        case VEK_PARALLEL_TWO_COMMAND: status = _VekNonPollingFlashWriteImage(Handle, Image, ImageSize, Progress); break;
        case VEK_PARALLEL_TOGGLE_POLLED: status = _VekPollingFlashWriteImage(Handle, Image, ImageSize, Progress); break;
        case VEK_PARALLEL_PAGE: status = _VekPageFlashWriteImage(Handle, Image, ImageSize, Progress); break;
        // Takes the parts of no parallel family, for which SerialPathCanWrite has already agreed
        // above.
        default: status = _VekWriteFlashVerifiedImage(Handle, Image, ImageSize, 0, Progress); break;
    }
    VekFlashWriteDisable(Handle);
    if (status != VEK_SUCCESS) ReportInterrupted("VekGenericWriteFlashImageEx", status, erase, 0, ImageSize, 0, ImageSize);
    return status;
}

VEK_STATUS VekGenericWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                     VEK_WRITE_FLASH_CALLBACK Progress) {
    return VekGenericWriteFlashImageEx(Handle, Image, ImageSize, VEK_FLASH_WRITE_IMAGE_AS_IS, Progress);
}

// Updates the CRCs inside the caller's image, then writes the image one supported module at a
// time. Image must be writable and stays changed even when a later step fails. There is no
// rollback: the first module that fails ends the run, and the modules before it keep their new
// contents.
VEK_STATUS VekGenericWriteSharedFlashImageEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Flags,
                                             VEK_WRITE_FLASH_CALLBACK Progress) {
    VekMaskedDebugPrint(0x10000, "Entering VekGenericWriteSharedFlashImageEx. \n");
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekGenericWriteSharedFlashImageEx, Handle, &refused)) return refused;
    if (Image == nullptr) return VEK_INVALID_PARAMETER;
    const VEK_EEPROM_INFORMATION *eeprom = VekGetEepromInfo(Handle);
    if (eeprom == nullptr || eeprom->Type != static_cast<VEK_EEPROM_TYPE>(2)) return VEK_NOT_IMPLEMENTED;
    VEK_STATUS status = VEK_SUCCESS;
    const UINT32 window = WindowBytes(Handle, &status);
    if (ImageSize < kSharedImageMinimum || ImageSize > window) return VEK_FLASH_IMAGE_IS_BAD;

    // 1. The manageability CRCs of the image, updated in place.
    const UINT32 wordCount = (ImageSize + 1) / 2;
    {
        TempBuffer words(wordCount * 2);
        if (words.get() == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
        for (UINT32 i = 0; i < wordCount; ++i) {
            // Builds each word low byte first, so bytes 0x34, 0x12 become 0x1234. The missing high
            // byte of an odd image is filled with 0xFF instead of being read from beyond the
            // buffer.
            const UINT8 high = 2 * i + 1 < ImageSize ? Image[2 * i + 1] : 0xFF;
            words.words()[i] = static_cast<UINT16>(Image[2 * i] | high << 8);
        }
        status = VekUpdateManageabilityCrcs(Handle, words.words(), wordCount);
        if (status != VEK_SUCCESS) return status;
        // Exactly the image's bytes go back: an odd-sized image has no byte beyond its end.
        for (UINT32 i = 0; i < ImageSize; ++i) {
            // Reverses the packing above: even offsets take the low byte of the word and odd
            // offsets the high byte.
            Image[i] = static_cast<UINT8>(i % 2 == 0 ? words.words()[i / 2] : words.words()[i / 2] >> 8);
        }
    }

    // 2. The modules the device keeps.
    UINT32 modules[kLastSharedModule + 1];
    UINT32 count = 0;
    for (UINT32 m = 0; m <= kLastSharedModule; ++m) {
        if (VekIsFlashModuleSupported(Handle, static_cast<VEK_FLASH_MODULES>(m))) modules[count++] = m;
    }

    // 3. Module by module; each flash module written is read back.
    CHAR written[kLastSharedModule * 4 + 8] = "";
    UINT32 writtenLength = 0;
    for (UINT32 k = 0; k < count; ++k) {
        const UINT32 m = modules[k];
        const auto module = static_cast<VEK_FLASH_MODULES>(m);
        // Reported before the module is written, so it counts finished modules only: at k = 2 of 8
        // the callback gets 25.
        Report(Progress, static_cast<UINT64>(k) * 100, count * 100ull);
        UINT8 *data = nullptr;
        UINT32 size = 0;
        status = VekGetModuleFromComboImage(Handle, module, Image, ImageSize, &data, &size);
        // A supported module that the image lacks is treated as a failure and ends the run through
        // the common error exit below.
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashErrorMask, "Module %d not found in the image: 0x%X\n", m, status);
        } else if (m == kOptionRomModule && (Flags & VEK_FLASH_WRITE_SKIP_OPTION_ROM) != 0) {
            // Bypasses both the write and the list of written modules, so a skipped module is
            // never reported as written.
            continue;
        } else if (m == VEK_FLASH_MODULE_SHADOW_RAM) {
            // The EEPROM writer takes 16-bit words, so the module's bytes are packed as above,
            // with 0xFF completing an odd size.
            const UINT32 words = (size + 1) / 2;
            TempBuffer shadow(words * 2);
            if (shadow.get() == nullptr) {
                status = VEK_RESOURCE_ALLOCATION_FAILED;
            } else {
                for (UINT32 i = 0; i < words; ++i) {
                    const UINT8 high = 2 * i + 1 < size ? data[2 * i + 1] : 0xFF;
                    shadow.words()[i] = static_cast<UINT16>(data[2 * i] | high << 8);
                }
                // The caller's as-is flag is handed on to the EEPROM writer. This branch does no
                // comparison of its own; only the modules in the branch below are read back here.
                status = VekWriteSharedEepromImage(Handle, shadow.words(), words,
                                                   (Flags & VEK_FLASH_WRITE_IMAGE_AS_IS) != 0 ? TRUE : FALSE, TRUE,
                                                   nullptr);
            }
        } else {
            status = VekUpdateFlashModule(Handle, module, 0, data, size);
            if (status == VEK_SUCCESS && size != 0) {
                TempBuffer check(size);
                if (check.get() == nullptr) {
                    // The comparison runs only when the read has succeeded, so a read error keeps
                    // its own status and is not turned into a write failure.
                    status = VEK_RESOURCE_ALLOCATION_FAILED;
                } else if ((status = VekReadFlashModule(Handle, module, 0, check.get(), size)) == VEK_SUCCESS &&
                           std::memcmp(check.get(), data, size) != 0) {
                    VekMaskedDebugPrint(kFlashErrorMask, "Module %d reads back differently after writing\n", m);
                    status = VEK_FLASH_WRITE_FAILED;
                }
            }
        }
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashErrorMask,
                                "VekGenericWriteSharedFlashImageEx: module %d failed with 0x%X; modules written:%s; "
                                "no complete image is in flash\n",
                                m, status, writtenLength == 0 ? " none" : written);
            return status;
        }
        // The text is only for logging, so an entry that might not fit is dropped rather than
        // failing the update.
        if (writtenLength + 4 < sizeof(written)) {
            writtenLength += static_cast<UINT32>(
                std::snprintf(written + writtenLength, sizeof(written) - writtenLength, " %u", m));
        }
    }
    Report(Progress, 100, 100);
    return VEK_SUCCESS;
}

// Passes no flags, so the option ROM module is written too and the EEPROM writer is told not to
// take the image as it is.
VEK_STATUS VekGenericWriteSharedFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                           VEK_WRITE_FLASH_CALLBACK Progress) {
    return VekGenericWriteSharedFlashImageEx(Handle, Image, ImageSize, 0, Progress);
}

// ---- Verifiers -----------------------------------------------------------------------------------------------

VEK_STATUS _VekVerifyFlash(VEK_ADAPTER_HANDLE Handle, UINT32 StartingOffset, UINT8 *Buffer, UINT32 BufferSize,
                           UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    // Compares in two passes: the window byte by byte, then whatever lies beyond it through one
    // serial read. Buffer is indexed by flash offset, so a non-zero start skips the same number of
    // bytes in both. FailOffset must point to valid storage, and it receives an offset from the
    // start of the flash.
    UINT32 chip = 0;
    VekGetFlashChipSize(Handle, &chip);
    if (chip < BufferSize) return VEK_FLASH_DEVICE_IS_TOO_SMALL_FOR_THIS_IMAGE;
    UINT32 start = 0;
    // An adapter may supply its own first offset to compare, and StartingOffset is added to it. An
    // adapter that has the hook but answers VEK_NOT_IMPLEMENTED is not treated as an error.
    if (Handle->NdiFunctions.VekFuncGetFlashVerifyStartOffset != nullptr) {
        const VEK_STATUS slot = Handle->NdiFunctions.VekFuncGetFlashVerifyStartOffset(Handle, &start);
        if (slot != VEK_SUCCESS && slot != VEK_NOT_IMPLEMENTED) return slot;
    }
    start += StartingOffset;
    // Read ownership, or the ownership the caller holds, which stays the caller's.
    VekFlashOwnershipScope ownership(Handle, FALSE);
    // Reading goes ahead without ownership where the adapter has no such mechanism; any other
    // failure to obtain it stops the verification.
    if (ownership.Status() != VEK_SUCCESS && ownership.Status() != VEK_NOT_IMPLEMENTED) return ownership.Status();
    UINT32 window = 0;
    VekGetFlashSize(Handle, &window);
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 i = start; i < BufferSize && i < window; ++i) {
        if (i % 1000 == 0) Report(Progress, i, BufferSize);
        UINT8 value = 0;
        if (VekReadFlash8(Handle, i, &value) != VEK_SUCCESS) {
            *FailOffset = i;
            status = VEK_FLASH_READ_FAILED;
            break;
        }
        if (value != Buffer[i]) {
            *FailOffset = i;
            status = VEK_FLASH_IMAGE_IS_BAD;
            break;
        }
    }
    // Reached after a mismatch or read error as well, because the loop breaks instead of
    // returning. The serial read below runs after this scope has ended.
    ownership.End();
    if (status != VEK_SUCCESS) return status;
    // Continues where the window pass stopped, or at start if that lies further on. With a window
    // of 0x80000, a start of 0x1000 and a BufferSize of 0x100000, the serial read covers 0x80000
    // bytes and its progress begins at 50.
    const UINT32 rest = start > window ? start : window;
    if (BufferSize > rest) {
        const UINT32 length = BufferSize - rest;
        TempBuffer read(length);
        if (read.get() == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
        // The read gives one status for the whole block, so a failure is reported at the block's
        // first offset and not at the exact byte.
        if (VekSerialReadFlashImageFromOffset(Handle, length, read.get(), rest, Progress,
                                              static_cast<UINT32>(static_cast<UINT64>(rest) * 100 / BufferSize)) !=
            VEK_SUCCESS) {
            *FailOffset = rest;
            return VEK_FLASH_READ_FAILED;
        }
        for (UINT32 k = 0; k < length; ++k) {
            if (read.get()[k] != Buffer[rest + k]) {
                *FailOffset = rest + k;
                return VEK_FLASH_IMAGE_IS_BAD;
            }
        }
    }
    Report(Progress, 100, 100);
    return VEK_SUCCESS;
}

// Compares one module in flash with the same module inside a combined image. Buffer is the whole
// image, not the module's data, and FailOffset counts from the start of the module. FailOffset is
// set only when a byte differs; the other errors leave it alone.
VEK_STATUS _VekGenericVerifyNvmModule(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize,
                                      VEK_FLASH_MODULES Module, UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    static const CHAR kName[] = "_VekGenericVerifyNvmModule";
    if (Handle == nullptr || Buffer == nullptr || FailOffset == nullptr || BufferSize == 0) {
        VekMaskedDebugPrint(kFlashMask, "%s: Error: Invalid parameter\n", kName);
        return VEK_INVALID_PARAMETER;
    }
    if (!VekIsFlashModuleSupported(Handle, Module)) {
        VekMaskedDebugPrint(kFlashMask, "%s: Error: Module %d is not supported\n", kName, static_cast<int>(Module));
        return VEK_WRONG_MODULE_FOR_DEVICE;
    }
    UINT32 size = 0;
    VEK_STATUS status = VekGetFlashModuleSize(Handle, Module, &size);
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashMask, "Error: Unable to get module size\n");
        return status;
    }
    UINT8 *fromImage = nullptr;
    UINT32 imageSize = 0;
    status = VekGetModuleFromComboImage(Handle, Module, Buffer, BufferSize, &fromImage, &imageSize);
    // An empty module gets its own message but still fails the verification, like any other
    // problem in finding it.
    if (status == VEK_FLASH_REGION_EMPTY) {
        VekMaskedDebugPrint(kFlashMask, "%s: Error 0x%X - Empty module %d pointer\n", kName, status,
                            static_cast<int>(Module));
        return status;
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(kFlashMask, "%s: Error 0x%X - Problem getting module %d from combo image\n", kName, status,
                            static_cast<int>(Module));
        return status;
    }
    // Sizes must agree before the comparison, because the loop below runs over the flash size and
    // would otherwise read past the module's data in the image or leave part of it unchecked.
    if (size != imageSize) {
        VekMaskedDebugPrint(kFlashMask,
                            "%s: Error: Mismatch between sizes of module %d in flash (%d bytes) and file (%d bytes)\n",
                            kName, static_cast<int>(Module), size, imageSize);
        return VEK_EEPROM_SIZE_IS_INCORRECT;
    }
    TempBuffer fromFlash(size);
    if (size != 0 && fromFlash.get() == nullptr) {
        VekMaskedDebugPrint(kFlashMask, "%s: Error: Unable to allocate ModuleBufferFromFlash memory\n", kName);
        return VEK_RESOURCE_ALLOCATION_FAILED;
    }
    if (size != 0) {
        status = VekReadFlashModule(Handle, Module, 0, fromFlash.get(), size);
        if (status != VEK_SUCCESS) {
            VekMaskedDebugPrint(kFlashMask, "%s: Error 0x%X - read module %d failed\n", kName, status,
                                static_cast<int>(Module));
            return status;
        }
    }
    // Progress every tenth of the module, every byte for a module of fewer than ten bytes.
    const UINT32 step = size / 10 != 0 ? size / 10 : 1;
    for (UINT32 i = 0; i < size; ++i) {
        if (fromFlash.get()[i] != fromImage[i]) {
            *FailOffset = i;
            VekMaskedDebugPrint(kFlashMask, "%s: Error 0x%X - module %d verification failed on offset 0x%X\n", kName,
                                VEK_FLASH_IMAGE_IS_BAD, static_cast<int>(Module), i);
            return VEK_FLASH_IMAGE_IS_BAD;
        }
        // Reports i + 1 as done. For 100 bytes the calls come at i = 0, 10, up to 90 and give 1,
        // 11, up to 91, so the last value need not be 100.
        if (i % step == 0) Report(Progress, static_cast<UINT64>(i) + 1, size);
    }
    return VEK_SUCCESS;
}

// Verifies the supported modules one after another and stops at the first that fails. FailOffset
// is then relative to the module stored in FailModule, not to the start of the flash.
VEK_STATUS VekGenericVerifyNvm(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 BufferSize,
                               VEK_FLASH_MODULES *FailModule, UINT32 *FailOffset, VEK_WRITE_FLASH_CALLBACK Progress) {
    // Numbering starts at 1 here, so module 0 is not compared, and kLastSharedModule slots are
    // enough.
    UINT32 modules[kLastSharedModule];
    UINT32 count = 0;
    for (UINT32 m = 1; m <= kLastSharedModule; ++m) {
        if (m == kPhyConfigurationModule) continue;
        if (VekIsFlashModuleSupported(Handle, static_cast<VEK_FLASH_MODULES>(m))) modules[count++] = m;
    }
    // Nothing listed means nothing compared: the caller compares the whole flash instead.
    if (count == 0) return VEK_NOT_IMPLEMENTED;
    for (UINT32 k = 0; k < count; ++k) {
        const auto module = static_cast<VEK_FLASH_MODULES>(modules[k]);
        UINT32 size = 0;
        VEK_STATUS status = VekGetFlashModuleSize(Handle, module, &size);
        // This exit leaves FailModule unset, so a caller cannot count on it after every failure.
        if (status != VEK_SUCCESS) return status;
        // The module's own progress is suppressed with a null callback, since it would run from
        // low to high again for each module. Progress is reported per finished module instead.
        status = _VekGenericVerifyNvmModule(Handle, Buffer, BufferSize, module, FailOffset, nullptr);
        if (status != VEK_SUCCESS) {
            if (FailModule != nullptr) *FailModule = module;
            VekMaskedDebugPrint(kFlashMask, "%s: Error 0x%X - module %d verification failed\n", "VekGenericVerifyNvm",
                                status, static_cast<int>(module));
            return status;
        }
        // Counts the module just verified: with four modules the callback receives 25, 50, 75 and
        // 100.
        Report(Progress, (static_cast<UINT64>(k) + 1) * 100, count * 100ull);
    }
    return VEK_SUCCESS;
}

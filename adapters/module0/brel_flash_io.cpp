// Flash through the I/O port pair: the register space shows the flash part at 0x80000 + its byte index, so the
// address port (+0) takes that address and the data ports (+4 to +7) carry the bytes of its dword. Each access
// identifies the flash first.
#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekmemory.h"
#include "vekserialflash.h"
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr UINT32 kFlashInRegisterSpace = 0x80000;

// Loads the address port for `Width` bytes at ByteIndex. A flash that cannot be identified is reported, and an
// access past the usable flash touches no port (the address would otherwise reach the registers below 0x80000).
// Without an I/O window nothing is written either (ports 0 and 4 of the machine are no card's).
VEK_STATUS Reach(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width) {
    const VEK_STATUS identified = _VekBrelMapAndIdFlash(Handle);
    if (identified != VEK_SUCCESS) return identified;
    if (UINT64{ByteIndex} + Width > Handle->FlashInfo.UsableFlashSize) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    return Handle->HardwareIoAddress == 0 ? VEK_IO_FAILURE : VEK_SUCCESS;
}

VEK_STATUS Address(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Width) {
    const VEK_STATUS reached = Reach(Handle, ByteIndex, Width);
    if (reached != VEK_SUCCESS) return reached;
    VekWritePort32(Handle->HardwareIoAddress, ByteIndex + kFlashInRegisterSpace);
    return VEK_SUCCESS;
}

// The data port of byte lane `Lane` of the addressed dword.
UINT16 Data(VEK_ADAPTER_HANDLE Handle, UINT32 Lane) { return static_cast<UINT16>(Handle->HardwareIoAddress + 4 + Lane); }

template <typename T>
VEK_STATUS Checked(VEK_ADAPTER_HANDLE Handle, const T *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return Value == nullptr ? VEK_STATUS{1} : VEK_STATUS{VEK_SUCCESS};
}

}  // namespace

VEK_STATUS _VekBrelReadFlashIo8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    VEK_STATUS status = Checked(Handle, Value);
    if (status == VEK_SUCCESS) status = Address(Handle, ByteIndex, 1);
    if (status == VEK_SUCCESS) *Value = VekReadPort8(Data(Handle, ByteIndex & 3));
    return status;
}

// A word moves on the lanes of its own two bytes; one that starts in the last lane of a dword is two byte moves.
VEK_STATUS _VekBrelReadFlashIo16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    VEK_STATUS status = Checked(Handle, Value);
    if (status != VEK_SUCCESS) return status;
    if ((ByteIndex & 3) == 3) {
        UINT8 low = 0, high = 0;
        status = Reach(Handle, ByteIndex, 2);
        if (status == VEK_SUCCESS) status = _VekBrelReadFlashIo8(Handle, ByteIndex, &low);
        if (status == VEK_SUCCESS) status = _VekBrelReadFlashIo8(Handle, ByteIndex + 1, &high);
        if (status == VEK_SUCCESS) *Value = static_cast<UINT16>(high << 8 | low);
        return status;
    }
    status = Address(Handle, ByteIndex, 2);
    if (status == VEK_SUCCESS) *Value = VekReadPort16(Data(Handle, ByteIndex & 3));
    return status;
}

VEK_STATUS _VekBrelReadFlashIo32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    VEK_STATUS status = Checked(Handle, Value);
    if (status == VEK_SUCCESS) status = Address(Handle, ByteIndex, 4);
    if (status == VEK_SUCCESS) *Value = VekReadPort32(Data(Handle, 0));
    return status;
}

VEK_STATUS _VekBrelWriteFlashIo8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = Address(Handle, ByteIndex, 1);
    if (status == VEK_SUCCESS) VekWritePort8(Data(Handle, ByteIndex & 3), Value);
    return status;
}

VEK_STATUS _VekBrelWriteFlashIo16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if ((ByteIndex & 3) == 3) {
        VEK_STATUS status = Reach(Handle, ByteIndex, 2);
        if (status == VEK_SUCCESS) status = _VekBrelWriteFlashIo8(Handle, ByteIndex, static_cast<UINT8>(Value));
        return status == VEK_SUCCESS ? _VekBrelWriteFlashIo8(Handle, ByteIndex + 1, static_cast<UINT8>(Value >> 8))
                                     : status;
    }
    const VEK_STATUS status = Address(Handle, ByteIndex, 2);
    if (status == VEK_SUCCESS) VekWritePort16(Data(Handle, ByteIndex & 3), Value);
    return status;
}

VEK_STATUS _VekBrelWriteFlashIo32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = Address(Handle, ByteIndex, 4);
    if (status == VEK_SUCCESS) VekWritePort32(Data(Handle, 0), Value);
    return status;
}

// ---- Write enable and whole-part erases ----------------------------------------------------------------------

namespace {

constexpr VEK_REGISTER kEec = 0x10;
constexpr VEK_REGISTER kFla = 0x1C;
constexpr UINT32 kEecFlashWriteField = 0x30;
constexpr UINT32 kEecFlashWritesEnabled = 0x20;
constexpr UINT32 kEecFlashWritesDisabled = 0x10;
constexpr UINT32 kEecFlashNotShared = 0x02000000;
constexpr UINT32 kFlaEraseWholePart = 0x80000000;
constexpr UINT32 kFlaBusy = 0x40000000;
constexpr UINT32 kEraseBusyPolls = 100000;
constexpr UINT32 kOmbrickNvmBytes = 8192;

UINT32 Register(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset) {
    UINT32 value = 0;
    (void)VekReadMacRegister32(Handle, Offset, &value);
    return value;
}

VEK_STATUS SetWriteField(VEK_ADAPTER_HANDLE Handle, UINT32 Field) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    (void)VekWriteMacRegister32(Handle, kEec, (Register(Handle, kEec) & ~kEecFlashWriteField) | Field);
    return VEK_SUCCESS;
}

// Starts the whole-part erase with the write field cleared and waits, 1 ms apart, for FLA's busy bit to fall.
// `KeepPins`: the erase bit is set into FLA as it reads (the onboard-NVM parts), else FLA is written with it alone.
bool EraseWholePart(VEK_ADAPTER_HANDLE Handle, bool KeepPins) {
    (void)VekWriteMacRegister32(Handle, kEec, Register(Handle, kEec) & ~kEecFlashWriteField);
    (void)VekWriteMacRegister32(Handle, kFla, (KeepPins ? Register(Handle, kFla) : 0u) | kFlaEraseWholePart);
    for (UINT32 poll = 0; poll < kEraseBusyPolls; ++poll) {
        if (!(Register(Handle, kFla) & kFlaBusy)) return true;
        VekDelayMicroseconds(1000);
    }
    return false;
}

}  // namespace

VEK_STATUS _VekBrelEnableFlashWrites(VEK_ADAPTER_HANDLE Handle) { return SetWriteField(Handle, kEecFlashWritesEnabled); }

VEK_STATUS _VekBrelDisableFlashWrites(VEK_ADAPTER_HANDLE Handle) { return SetWriteField(Handle, kEecFlashWritesDisabled); }

VEK_STATUS _VekBrelRegisterSetEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    // Without a part the erase bit is never taken up and FLA reads idle: that is no erase.
    if (_VekBrelMapAndIdFlash(Handle) == VEK_FLASH_DOES_NOT_EXIST) return VEK_FLASH_DOES_NOT_EXIST;
    const UINT32 eec = Register(Handle, kEec);
    const bool done = EraseWholePart(Handle, false);
    if (!done) VekDebugPrint("FLA bit indicates flash is busy and is not clearing. Erase did not succeed.\n");
    (void)VekWriteMacRegister32(Handle, kEec, eec);
    return done ? VEK_SUCCESS : VEK_FLASH_WRITE_FAILED;
}

// The parts the onboard-NVM identification named by their erase opcodes take the register-set erase, which is
// waited for like the one above (a part still busy has not been erased); the others the serial erase.
VEK_STATUS _VekBrelFalnuEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return 1;
    (void)_VekBrelMapAndIdFlash(Handle);
    const UINT32 eec = Register(Handle, kEec);
    const UINT16 id = Handle->FlashInfo.FlashId;
    if (id == 0xC41A || !(eec & kEecFlashNotShared)) return VEK_FLASH_WRITE_FAILED;
    if (id == 0x1F86 || id == 0x9D86 || id == 0xBF86) {
        const bool done = EraseWholePart(Handle, true);
        (void)_VekBrelDisableFlashWrites(Handle);
        return done ? VEK_SUCCESS : VEK_FLASH_WRITE_FAILED;
    }
    return _VekSerialEraseFlashImage(Handle);
}

VEK_STATUS _VekBrelOmbrickEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    VEK_FLASH_INFORMATION flash{};
    (void)VekGetFlashInfoStructure(Handle, &flash);
    if (flash.ActualFlashSize <= kOmbrickNvmBytes) return VEK_FLASH_DOES_NOT_EXIST;
    return VekEraseFlashSectorRange(Handle, kOmbrickNvmBytes, flash.ActualFlashSize - kOmbrickNvmBytes);
}

// The part's first 8 KB hold the NVM: they are read and written back in front of the image. A read that fails
// stops the write before anything is erased.
VEK_STATUS _VekBrelOmbrickWriteFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize,
                                          VEK_WRITE_FLASH_CALLBACK DisplayPercent) {
    VEK_FLASH_INFORMATION flash{};
    (void)VekGetFlashInfoStructure(Handle, &flash);
    const UINT64 total = UINT64{ImageSize} + kOmbrickNvmBytes;
    if (Image == nullptr || flash.ActualFlashSize < total) return VEK_FLASH_IMAGE_IS_BAD;
    std::unique_ptr<UINT8[]> buffer(new (std::nothrow) UINT8[total]);
    if (buffer == nullptr) return VEK_RESOURCE_ALLOCATION_FAILED;
    for (UINT32 index = 0; index < kOmbrickNvmBytes; ++index) {
        if (VekReadFlash8(Handle, index, &buffer[index]) != VEK_SUCCESS) return VEK_FLASH_READ_FAILED;
    }
    std::memcpy(&buffer[kOmbrickNvmBytes], Image, ImageSize);
    return VekGenericWriteFlashImage(Handle, buffer.get(), static_cast<UINT32>(total), DisplayPercent);
}

VEK_STATUS _Vekm10xUpdateChecksumInImage(UINT8 *Image) {
    if (Image == nullptr) return 1;
    UINT16 sum = 0;
    for (UINT32 word = 0; word < 63; ++word) sum = static_cast<UINT16>(sum + (Image[2 * word] | Image[2 * word + 1] << 8));
    const UINT16 checksum = static_cast<UINT16>(0xBABA - sum);
    Image[126] = static_cast<UINT8>(checksum);
    Image[127] = static_cast<UINT8>(checksum >> 8);
    return VEK_SUCCESS;
}

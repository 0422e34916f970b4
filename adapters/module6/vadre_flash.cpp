// The switch-host-interface family's SPI flash: every access takes the lock it shares with the switch's boot
// state machine (masking that machine's interrupts meanwhile), drives the SPI master of the global space one
// step at a time, and gives the lock back. Serial flash parts and DataFlash parts (manufacturer 0x1F).
#include <algorithm>
#include <cstring>

#include "vadre_flash.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

// Together with the delays in the loops these are the time limits: 100 polls of 10 microseconds
// make about 1 ms for a controller step, 100001 polls of 10 ms about 1000 seconds for the part,
// and 10 attempts of 800 ms about 8 seconds for the lock.
constexpr UINT32 kBusyPolls = 100, kReadyPolls = 100001, kLockAttempts = 10;
// The step of _VekVadreEraseFlashRegion, 4 KB. It must be a power of two, as the rounding there
// masks with kSector - 1.
constexpr UINT32 kSector = 0x1000;
constexpr UINT8 kAtmel = 0x1F;
// Codes, not byte counts; LengthBytes turns them into 1, 2 and 4. The accesses refuse a code above
// kLength32, so that one has to stay the highest.
constexpr UINT32 kLength8 = 0, kLength16 = 1, kLength32 = 2;

// The read's status is dropped. The value starts at 0, so a read that fills in nothing shows up as
// 0, not as garbage.
UINT32 Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register) {
    UINT32 value = 0;
    VekReadMacRegister32(Handle, Register, &value);
    return value;
}
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT32 Value) {
    return VekWriteMacRegister32(Handle, Register, Value);
}
UINT32 Control(VEK_ADAPTER_HANDLE Handle) { return Read(Handle, VADRE_SPI_CONTROL); }
UINT64 Millis() { return VekGetTimeStamp() / VekGetTimeStampsPerMillisecond(); }

// The upper byte of FlashId is the manufacturer, the lower byte the first device byte of the JEDEC
// id.
bool Atmel(VEK_ADAPTER_HANDLE Handle) { return (Handle->FlashInfo.FlashId >> 8) == kAtmel; }
// The program page size is kept in SmallSectorSize; it has nothing to do with the 4 KB erase step
// kSector. It can be 0, which the programming routines must refuse before they divide by it.
UINT32 PageSize(VEK_ADAPTER_HANDLE Handle) { return Handle->FlashInfo.FlashChipInfo.SmallSectorSize; }
// The library's table gave the part's commands (read, program and erase opcodes) and its page size. A part it does
// not list is known by its JEDEC id and size only: every access that would need its commands is refused.
bool Listed(VEK_ADAPTER_HANDLE Handle) { return Handle->FlashInfo.SerialFlash != FALSE; }

// One command: the header, then a step built from the control word as it reads now. A header the function cannot
// write (a VF has no global space) ends it with the write's status.
template <typename Build>
VEK_STATUS Command(VEK_ADAPTER_HANDLE Handle, UINT32 Header, Build Make) {
    // The header has to be in place before the control word is written, since that write starts
    // the step. Make gets the control word read after the header write, so the bits it keeps are
    // current. A one-byte command stands in the header's low byte, while a command with an address
    // has its opcode in the top byte.
    const VEK_STATUS status = Write(Handle, VADRE_SPI_HEADER, Header);
    if (status != VEK_SUCCESS) return status;
    return _VekVadreSetSpiControlRegister(Handle, Make(Control(Handle)));
}

VEK_STATUS Release(VEK_ADAPTER_HANDLE Handle) {
    // Ends a command by letting go of chip select. The low 11 bits of the control word are kept,
    // and every step or length bit above them is dropped.
    return _VekVadreSetSpiControlRegister(Handle, (Control(Handle) & 0x7FF) | VADRE_SPI_RELEASE);
}


// The SPI controller enabled for the length of one operation.
class Controller {
public:
    // Each operation declares this object after its VekFlashOwnershipScope. Destruction runs in
    // reverse order, so the controller is switched off while the flash lock is still held, on
    // early exits too. Copying is deleted because a second destructor would switch the controller
    // off in the middle of an operation.
    explicit Controller(VEK_ADAPTER_HANDLE Handle) : handle_(Handle) { _VekVadreEnableSpiController(Handle); }
    ~Controller() { _VekVadreDisableSpiController(handle_); }
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

private:
    VEK_ADAPTER_HANDLE handle_;
};

UINT32 LengthField(UINT32 Length) {
    // Four bytes are an empty length field. The streamed routines get the same result from (n & 3)
    // << 19, where n = 4 gives 0.
    return Length == kLength8 ? VADRE_SPI_SINGLE_1 : Length == kLength16 ? VADRE_SPI_SINGLE_2 : 0;
}
UINT32 LengthBytes(UINT32 Length) { return Length == kLength8 ? 1 : Length == kLength16 ? 2 : 4; }

// The value as the flash stores it: the bytes in transmission order, first byte lowest in the value.
UINT32 SwapBytes(UINT32 Value, UINT32 Bytes) {
    UINT32 out = 0;
    // Byte i moves to place Bytes - 1 - i: 0x11223344 with 4 bytes becomes 0x44332211, and 0x1234
    // with 2 bytes becomes 0x3412. Applying it twice gives the value back, so reads and writes
    // share it.
    for (UINT32 i = 0; i < Bytes; ++i) out |= ((Value >> (8 * i)) & 0xFF) << (8 * (Bytes - 1 - i));
    return out;
}

// Up to 4 next bytes of an image in one transmit word, the first byte in the highest used position; bytes past
// the image are 0xFF.
UINT32 TransmitWord(const UINT8 *Image, UINT32 ImageSize, UINT32 Index, UINT32 Count) {
    UINT32 word = 0;
    for (UINT32 i = 0; i < Count; ++i) {
        // With the bytes AA BB CC left and a Count of 4, the word is 0xAABBCCFF. 0xFF is the
        // erased state of flash, so the padding programs nothing. A Count of 2 gives 0xAABB,
        // right-aligned.
        const UINT8 byte = Index + i < ImageSize ? Image[Index + i] : 0xFF;
        word = word << 8 | byte;
    }
    return word;
}

void Progress(VEK_WRITE_FLASH_CALLBACK Callback, UINT64 Done, UINT64 Total) {
    // The callback runs only when the byte count is a multiple of 100, which keeps it from being
    // called for each 4-byte step. The arguments are 64 bits wide so that Done * 100 cannot
    // overflow for a 32-bit size; 500 of 2000 bytes reports 25.
    if (Callback != nullptr && Total != 0 && Done % 100 == 0) Callback(static_cast<UINT32>(Done * 100 / Total));
}

// The DataFlash address of a byte on a part with 528-byte pages.
UINT32 FlashAddress(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex) {
    // With 528-byte pages the page number starts at bit 10 and the byte within the page fills the
    // bits below. Byte 1000 is byte 472 of page 1, so its address is 0x400 | 0x1D8 = 0x5D8. With
    // any other page size the byte index is already the address.
    if (PageSize(Handle) == 528) return (ByteIndex % 528) | (ByteIndex / 528) << 10;
    return ByteIndex;
}

}  // namespace

// ---- Controller ---------------------------------------------------------------------------------------------------

void _VekVadreEnableSpiController(VEK_ADAPTER_HANDLE Handle) {
    // The low ten bits, which the debug messages print as the SPI speed, are kept; whatever a
    // former operation left above them is cleared.
    Write(Handle, VADRE_SPI_CONTROL, (Control(Handle) & 0x3FF) | VADRE_SPI_ENABLE);
}

void _VekVadreDisableSpiController(VEK_ADAPTER_HANDLE Handle) {
    Write(Handle, VADRE_SPI_CONTROL, Control(Handle) & ~VADRE_SPI_ENABLE);
}

VEK_STATUS _VekVadreSetSpiControlRegister(VEK_ADAPTER_HANDLE Handle, UINT32 Value) {
    // This write starts the step, and the loop below waits for its end. After 100 waits of 10
    // microseconds the step is given up with VEK_TIMEOUT_ERROR.
    VEK_STATUS status = Write(Handle, VADRE_SPI_CONTROL, Value);
    if (status != VEK_SUCCESS) return status;
    VekDelayMicroseconds(2);
    for (UINT32 poll = 0; (Control(Handle) & VADRE_SPI_BUSY) != 0; ++poll) {
        if (poll == kBusyPolls) {
            VekMaskedDebugPrint(0x80000, "%s: Busy bit still set!\n", __func__);
            status = VEK_TIMEOUT_ERROR;
            break;
        }
        VekDelayMicroseconds(10);
    }
    // Bits 11 to 14 are cleared after a timeout as well, so no step request is left in the
    // register for the next read-modify-write to carry along.
    Write(Handle, VADRE_SPI_CONTROL, Control(Handle) & ~0x7800u);
    return status;
}

// ---- Ownership --------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreAcquireFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    VEK_VADRE_INTERFACE *vadre = _VekVadreInterface(Handle);
    for (UINT32 attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Bit 0 is the lock. It does not tell who holds it, so acquiring again while this adapter
        // already holds the lock waits out all ten attempts and answers VEK_TIMEOUT_ERROR.
        if ((Read(Handle, VADRE_FLASH_LOCK) & 1) == 0) {
            Write(Handle, VADRE_FLASH_LOCK, 1);
            // The mask must be saved before it is overwritten with all ones, because
            // _VekVadreReleaseFlashOwnership writes this copy back. There is one copy for each
            // interface, so acquire and release have to come in pairs.
            vadre->BsmInterruptMask =
                UINT64{Read(Handle, VADRE_BSM_MASK_HIGH)} << 32 | Read(Handle, VADRE_BSM_MASK_LOW);
            Write(Handle, VADRE_BSM_MASK_LOW, 0xFFFFFFFF);
            Write(Handle, VADRE_BSM_MASK_HIGH, 0xFFFFFFFF);
            VekDelayMilliseconds(100);
            return VEK_SUCCESS;
        }
        VekDelayMilliseconds(800);
    }
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekVadreReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle) {
    const VEK_VADRE_INTERFACE *vadre = _VekVadreInterface(Handle);
    // The interrupt mask is restored while the lock is still held, and the lock goes last. Only
    // bit 0 of the lock register changes; the other bits are written back as read.
    Write(Handle, VADRE_BSM_MASK_LOW, static_cast<UINT32>(vadre->BsmInterruptMask));
    Write(Handle, VADRE_BSM_MASK_HIGH, static_cast<UINT32>(vadre->BsmInterruptMask >> 32));
    Write(Handle, VADRE_FLASH_LOCK, Read(Handle, VADRE_FLASH_LOCK) & ~1u);
    return VEK_SUCCESS;
}

// ---- Commands ---------------------------------------------------------------------------------------------------------

// A command that did not reach the part (no global space, or the step stayed busy) answers its status.
VEK_STATUS _VekVadreFlashWriteEnable(VEK_ADAPTER_HANDLE Handle) {
    // Serial flash parts drop their write enable after each program or erase command. That is why
    // _VekVadreWriteWholeFlash repeats this call for every page and _VekVadreEraseFlashRegion for
    // every sector.
    return Command(Handle, 0x06, [](UINT32 c) { return (c & 0x7FF) | 0xC800; });
}

VEK_STATUS _VekVadreFlashWriteDisable(VEK_ADAPTER_HANDLE Handle) {
    return Command(Handle, 0x04, [](UINT32 c) { return (c & 0x7FF) | 0xC800; });
}

// The status register is read over and over after one header: the part answers it until chip select drops.
BOOLEAN _VekVadreIsFlashBusy(VEK_ADAPTER_HANDLE Handle) {
    // The two kinds of part report readiness in opposite ways: a DataFlash part sets bit 7 of the
    // status read with 0xD7 when it is ready, while a serial part sets bit 0 of the status read
    // with 0x05 as long as it is busy.
    const bool atmel = Atmel(Handle);
    const UINT32 base = (Control(Handle) & 0x7FF) | VADRE_SPI_HEADER_1;
    Write(Handle, VADRE_SPI_HEADER, atmel ? 0xD7 : 0x05);
    _VekVadreSetSpiControlRegister(Handle, base | VADRE_SPI_HEADER_STEP);
    UINT32 status = 0;
    for (UINT32 poll = 0; poll < kReadyPolls; ++poll) {
        // Only the data step is repeated, since the header went out once before the loop. A status
        // of 0x03 from a serial part keeps the loop going, and 0x02 ends it because bit 0 is
        // clear.
        _VekVadreSetSpiControlRegister(Handle, base | VADRE_SPI_SINGLE_1 | VADRE_SPI_DATA_STEP);
        status = Read(Handle, VADRE_SPI_RX_DATA) & 0xFF;
        const bool ready = atmel ? (status & 0x80) != 0 : (status & 0x01) == 0;
        if (ready) {
            _VekVadreSetSpiControlRegister(Handle, base | VADRE_SPI_RELEASE);
            return FALSE;
        }
        VekDelayMilliseconds(10);
    }
    // Chip select is released on the timeout path too; otherwise the part would still be answering
    // the status command when the caller sends its write disable.
    _VekVadreSetSpiControlRegister(Handle, base | VADRE_SPI_RELEASE);
    VekMaskedDebugPrint(0x80000, "%s: Flash 0x%04x is still busy! (StatusReg=0x%02x, Timeout=%d)\n", __func__,
                        Handle->FlashInfo.FlashId, status, kReadyPolls);
    return TRUE;
}

VEK_STATUS _VekVadreWriteStatusRegister(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    VekMaskedDebugPrint(0x10200, "Entering %s - writing status register \n", __func__);
    if (!_VekIsHandleValid(Handle)) return VEK_SUCCESS;
    UINT32 control = 0;
    VEK_STATUS status = VEK_SUCCESS;
    // Parts with strategy 1 take opcode 0x50 ahead of a status write, the others the usual write
    // enable. If this first step fails, the status write itself is not sent.
    if (Handle->FlashInfo.FlashChipInfo.Strategy == 1) {
        Write(Handle, VADRE_SPI_HEADER, 0x50);
        control = Control(Handle);
        status = _VekVadreSetSpiControlRegister(Handle, (control & 0x7FF) | 0xC800);
    } else {
        status = _VekVadreFlashWriteEnable(Handle);
    }
    if (status == VEK_SUCCESS) {
        VekDelayMicroseconds(5);
        Write(Handle, VADRE_SPI_HEADER, Enable ? 0x01020000 : 0x01BE0000);
        // The step keeps the controller's enable and clock bits as they read now on every part: a control word
        // with them cleared would send the status write through a disabled controller.
        control = Control(Handle);
        status = _VekVadreSetSpiControlRegister(Handle, (control & 0x7FF) | 0x14800);
    }
    if (status != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x200, "Error: Setting Flash Status Register failed! Error code: 0x%08x\n", status);
    }
    return status;
}

// ---- Identification --------------------------------------------------------------------------------------------------

namespace {

// A part the table lists: a DataFlash part's page size from its status register (a part that comes up with
// 528-byte pages is asked for 512-byte pages from its next power-up), 256-byte pages for makers 0x20 and 0xEF.
void DescribeListedPart(VEK_ADAPTER_STRUCTURE *Adapter, bool Atmel_, const CHAR *Caller) {
    VEK_FLASH_INFORMATION &info = Adapter->FlashInfo;
    if (Atmel_) {
        Command(Adapter, 0xD7, [](UINT32 c) { return (c & 0x7FF) | 0x2E800; });
        const UINT32 flash_status = Read(Adapter, VADRE_SPI_RX_DATA);
        VekMaskedDebugPrint(0x80000, "Flash Status Register=0x%08x\n", flash_status);
        // Bit 0 of the DataFlash status tells the page size the part uses now.
        if ((flash_status & 1) != 0) {
            info.FlashChipInfo.SmallSectorSize = 512;
        } else {
            // 528 is recorded although 512 is being asked for: the part keeps its present pages
            // until it is powered up again, and FlashAddress has to compute addresses for the
            // pages in use.
            info.FlashChipInfo.SmallSectorSize = 528;
            VekMaskedDebugPrint(0x80000, "%s: Detected unsupported page size\n", Caller);
            VekMaskedDebugPrint(0x80000, "%s: *** Changing page size. Sending command 0x%08x\n", Caller, 0x3D2A80A6u);
            Command(Adapter, 0x3D2A80A6u, [](UINT32 c) { return (c & 0x7FF) | 0x4800; });
            VekMaskedDebugPrint(0x80000, "POWER CYCLE IS REQUIRED FOR FURTHER OPERATION.\n");
        }
        if ((flash_status & 2) != 0) VekMaskedDebugPrint(0x80000, "Sector protection is enabled on this FLASH!\n");
    } else if ((info.FlashId >> 8) == 0x20 || (info.FlashId >> 8) == 0xEF) {
        // This replaces the value in FlashInfo, so the function has to run after
        // _VekSerialPopulateFlashInformation has filled the structure from the table.
        VekMaskedDebugPrint(0x80000, "%s: Setting SmallSectorSize to 256.\n", Caller);
        info.FlashChipInfo.SmallSectorSize = 256;
    }
    VekMaskedDebugPrint(0x80200, "Flash ID: %04X, Size: 0x%08X (%d KB), Page size: %d.\n", info.FlashId,
                        info.ActualFlashSize, info.ActualFlashSize / 1024, info.FlashChipInfo.SmallSectorSize);
}

}  // namespace

VEK_STATUS _VekVadreGetFlashInformation(VEK_ADAPTER_STRUCTURE *Adapter) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    VEK_FLASH_INFORMATION &info = Adapter->FlashInfo;
    // An id from 1 to 0xFFFE means an earlier call has identified the part, and the hardware is
    // left alone. 0 and 0xFFFF count as not identified and lead to a new probe.
    if (info.FlashId >= 1 && info.FlashId <= 0xFFFE) {
        VekMaskedDebugPrint(0x80000, "Flash ID 0x%04X\n", info.FlashId);
        return VEK_SUCCESS;
    }
    if (!_VekVadreIsBar4Enabled(Adapter)) {
        VekMaskedDebugPrint(0x80000, "%s: PEP does not have access to BAR4!\n", __func__);
        return VEK_RESOURCE_IS_UNAVAILABLE;
    }
    VekFlashOwnershipScope ownership(Adapter, FALSE);
    if (ownership.Status() != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Error: Failed to obtain flash ownership.\n", __func__);
        return ownership.Status();
    }
    VEK_STATUS status = VEK_SUCCESS;
    {
        // The block ends the controller's life before the function returns and the ownership scope
        // lets go of the lock.
        Controller controller(Adapter);
        Command(Adapter, 0x9F, [](UINT32 c) { return (c & 0x400) | 0xE800; });
        const UINT32 id = Read(Adapter, VADRE_SPI_RX_DATA);
        VekMaskedDebugPrint(0x80000, "Detected Jedec ID is 0x%08x\n", id);
        // All zeros or all ones is no id. FlashInfo is left as it was, so a later call can probe
        // again.
        if (id == 0 || id == 0xFFFFFFFF) {
            VekMaskedDebugPrint(0x80000, "%s: FAILED to read Flash Jedec ID.\n", __func__);
        } else {
            // The manufacturer is in bits 24 to 31 of the answer and the device bytes follow below
            // it. 0xEF401800 gives flash id 0xEF40, and its capacity byte 0x18 gives 1 << 24, or
            // 16 MB.
            const UINT16 flash_id = static_cast<UINT16>(id >> 16);
            const bool atmel = (id >> 24) == kAtmel;
            const UINT32 density = (id >> 16) & 0x1F;
            // A DataFlash density code below 2 names no size the part can have.
            UINT32 size = 0;
            if (atmel) {
                // Density code 2 stands for 128 KB and each further code doubles it. 0x1F260000
                // has density 0x26 & 0x1F = 6, so the size is 0x20000 << 4, or 2 MB. The upper
                // limit keeps the shift within 32 bits.
                size = density >= 2 && density - 2 < 14 ? 0x20000u << (density - 2) : 0;
            } else {
                // The mask with 0x1F keeps the shift below 32, where it would be undefined,
                // whatever byte the part answers.
                size = 1u << (((id >> 8) & 0xFF) & 0x1F);
            }
            UINT16 lookup = flash_id;
            const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
            if (size == 0) {
                VekMaskedDebugPrint(0x80000, "%s: FAILED to get flash chip information.\n", __func__);
                status = VEK_FLASH_COULD_NOT_BE_ERASED;
            } else {
                // The identity and the sizes come from the JEDEC id, whether or not the table lists the part; only
                // a listed part gets its commands and page size (an unlisted one is never sent a command that
                // needs them).
                info.FlashId = flash_id;
                info.FlashChipInfo.FlashId = flash_id;
                info.FlashChipInfo.FlashSize = size;
                info.ActualFlashSize = size;
                // The usable size is a constant that does not depend on the part.
                // _VekVadreGetFlashSize reports this one, while the single accesses check their
                // range against ActualFlashSize.
                info.UsableFlashSize = VADRE_USABLE_FLASH;
                // The lookup gets a copy of the id, so FlashInfo.FlashId stays what the part
                // answered.
                if (_VekGetFlashChipInformationById(&lookup, &chip)) {
                    _VekSerialPopulateFlashInformation(Adapter, chip, size);
                    DescribeListedPart(Adapter, atmel, __func__);
                } else {
                    VekMaskedDebugPrint(0x80000, "%s: FAILED to get flash chip information.\n", __func__);
                }
            }
        }
    }
    return status;
}

VEK_STATUS _VekVadreGetFlashInfoStructure(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_INFORMATION *Info) {
    // This copies what is already known and does not probe the part. The copy is made before the
    // id is looked up, so the caller's structure is filled even when the returned status is an
    // error.
    if (Info != nullptr) *Info = Handle->FlashInfo;
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekVadreGetFlashSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size) {
    if (Size != nullptr) *Size = Handle->FlashInfo.UsableFlashSize;
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

VEK_STATUS _VekVadreGetFlashChipId(VEK_ADAPTER_HANDLE Handle, UINT16 *Id) {
    // Unlike the two getters above, this one identifies the part first if that has not been done,
    // which can mean waiting for the flash lock.
    const VEK_STATUS status = _VekVadreGetFlashInformation(Handle);
    if (status != VEK_SUCCESS) return status;
    if (Id != nullptr) *Id = Handle->FlashInfo.FlashId;
    return _VekLookupFlashChipIdAndStatus(Handle->FlashInfo.FlashId, nullptr);
}

// ---- Single accesses --------------------------------------------------------------------------------------------------

// An access whose bytes do not all lie in the part is refused before anything is sent.
VEK_STATUS _VekVadreReadFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Data, UINT32 Length) {
    if (Data == nullptr || Length > kLength32) return VEK_INVALID_PARAMETER;
    // The sum is formed in 64 bits. In 32 bits a 4-byte read at 0xFFFFFFFE would wrap round to 2
    // and pass the check.
    if (UINT64{ByteIndex} + LengthBytes(Length) > Handle->FlashInfo.ActualFlashSize)
        return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    // Without a page size FlashAddress could not tell whether a DataFlash part needs the 528-byte
    // form of address.
    if (!Listed(Handle) || (Atmel(Handle) && PageSize(Handle) == 0)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    Controller controller(Handle);
    const UINT32 address = FlashAddress(Handle, ByteIndex) & 0xFFFFFF;
    const UINT32 field = LengthField(Length);
    VEK_STATUS status = Command(Handle, UINT32{Handle->FlashInfo.FlashChipInfo.FastRead} << 24 | address,
                                [field](UINT32 c) { return (c & 0x400) | 0x6800 | field; });
    const UINT32 raw = Read(Handle, VADRE_SPI_RX_DATA);
    Release(Handle);
    // Four bytes are handled apart because shifting 1u by 32 is undefined. For two bytes the mask
    // is 0xFFFF, and a received 0x1234 is returned as 0x3412. The value is stored whatever the
    // status, so it means something only on VEK_SUCCESS.
    const UINT32 bytes = LengthBytes(Length);
    *Data = SwapBytes(bytes == 4 ? raw : raw & ((1u << (8 * bytes)) - 1), bytes);
    return status;
}

VEK_STATUS _VekVadreWriteFlash(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Data, UINT32 Length) {
    if (_VekFlashProgramRefused(Handle, "Flash write")) return _VekFlashProgramRefusal(Handle);
    if (Length > kLength32) return VEK_INVALID_PARAMETER;
    const UINT32 bytes = LengthBytes(Length);
    if (UINT64{ByteIndex} + bytes > Handle->FlashInfo.ActualFlashSize) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    if (!Listed(Handle)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    // The opposite of the conversion in _VekVadreReadFlash, so a value written is read back
    // unchanged: 0x11223344 is sent as 0x44332211, with 0x44 at the lowest address. Nothing is
    // erased here, and programming can only turn ones into zeros, so the target has to be erased
    // beforehand.
    const UINT32 value = SwapBytes(bytes == 4 ? Data : Data & ((1u << (8 * bytes)) - 1), bytes);
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    Controller controller(Handle);
    _VekVadreFlashWriteEnable(Handle);
    Write(Handle, VADRE_SPI_HEADER, UINT32{Handle->FlashInfo.FlashChipInfo.BulkWrite} << 24 | (ByteIndex & 0xFFFFFF));
    // Header and data must both be loaded before the control write, which sends them in one step.
    Write(Handle, VADRE_SPI_TX_DATA, value);
    const UINT32 field = LengthField(Length);
    _VekVadreSetSpiControlRegister(Handle, (Control(Handle) & 0x7FF) | 0x6800 | field);
    VEK_STATUS status = VEK_SUCCESS;
    if (_VekVadreIsFlashBusy(Handle)) {
        VekMaskedDebugPrint(0x80000, "%s: Flash programming FAILED!\n", __func__);
        status = VEK_TIMEOUT_ERROR;
    } else {
        VekMaskedDebugPrint(0x80000, "%s: Flash Write DONE.\n", __func__);
    }
    // The write disable is sent after a timeout as well, and its own status does not replace the
    // one returned.
    _VekVadreFlashWriteDisable(Handle);
    return status;
}

VEK_STATUS _VekVadreReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Data) {
    return _VekVadreReadFlash(Handle, ByteIndex, Data, kLength32);
}
VEK_STATUS _VekVadreReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Data) {
    // The 32-bit read goes into a local, and the caller's variable is set only on success. A null
    // Data is noticed after the read and answers VEK_INVALID_PARAMETER, whatever the read gave.
    UINT32 value = 0;
    const VEK_STATUS status = _VekVadreReadFlash(Handle, ByteIndex, &value, kLength16);
    if (status == VEK_SUCCESS && Data != nullptr) *Data = static_cast<UINT16>(value);
    return Data == nullptr ? VEK_INVALID_PARAMETER : status;
}
VEK_STATUS _VekVadreReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Data) {
    UINT32 value = 0;
    const VEK_STATUS status = _VekVadreReadFlash(Handle, ByteIndex, &value, kLength8);
    if (status == VEK_SUCCESS && Data != nullptr) *Data = static_cast<UINT8>(value);
    return Data == nullptr ? VEK_INVALID_PARAMETER : status;
}
VEK_STATUS _VekVadreWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Data) {
    return _VekVadreWriteFlash(Handle, ByteIndex, Data, kLength32);
}
VEK_STATUS _VekVadreWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Data) {
    return _VekVadreWriteFlash(Handle, ByteIndex, Data, kLength16);
}
VEK_STATUS _VekVadreWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Data) {
    return _VekVadreWriteFlash(Handle, ByteIndex, Data, kLength8);
}

// ---- Streamed read ----------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreReadFlashData(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Buffer, UINT32 *DataSize,
                                  VEK_WRITE_FLASH_CALLBACK Progress_) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    if (DataSize == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 flash_size = 0;
    VekGetFlashSize(Handle, &flash_size);
    // A null Buffer serves as a size query: the caller gets VEK_NOT_ENOUGH_SPACE and the flash
    // size in *DataSize. A range that runs past the end is answered in the same way.
    if (Buffer == nullptr || UINT64{Offset} + *DataSize > flash_size) {
        *DataSize = flash_size;
        return VEK_NOT_ENOUGH_SPACE;
    }
    if (!Listed(Handle)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    VekMaskedDebugPrint(0x80000, "Using ZH way, Spi Speed: 0x%03x\n", Control(Handle) & 0x3FF);
    VekFlashOwnershipScope ownership(Handle, FALSE);
    if (ownership.Status() != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Error: Failed to obtain flash ownership.\n", __func__);
        return ownership.Status();
    }
    const UINT64 start = Millis();
    VEK_STATUS status = VEK_SUCCESS;
    {
        Controller controller(Handle);
        Write(Handle, VADRE_SPI_HEADER, UINT32{Handle->FlashInfo.FlashChipInfo.FastRead} << 24 | (Offset & 0xFFFFFF));
        // The header step is part of the first transfer only. Once the loop has cleared bits 11 to
        // 14 of `control`, each further step moves data alone and the part carries on from the
        // next address under the same chip select.
        UINT32 control = (Control(Handle) & 0x400) | VADRE_SPI_HEADER_STEP;
        for (UINT32 done = 0; done < *DataSize;) {
            // Ten bytes are read in steps of 4, 4 and 2. The length field then holds 0, 0 and 2,
            // as 4 & 3 is 0.
            const UINT32 n = std::min<UINT32>(4, *DataSize - done);
            _VekVadreSetSpiControlRegister(Handle, control | VADRE_SPI_DATA_STEP | (n & 3) << 19);
            UINT32 word = 0;
            status = VekReadMacRegister32(Handle, VADRE_SPI_RX_DATA, &word);
            if (status != VEK_SUCCESS) {
                VekMaskedDebugPrint(0x80000, "ERROR 0x%X: Read flash failed.\n", status);
                break;
            }
            // The first byte from the flash is the highest used one in the word: 0x11223344 fills
            // the buffer with 11 22 33 44, and a last step of two bytes takes bits 8 to 15 and
            // then bits 0 to 7.
            for (UINT32 i = 0; i < n; ++i) Buffer[done + i] = static_cast<UINT8>(word >> (8 * (n - 1 - i)));
            control &= ~0x7800u;
            done += n;
            Progress(Progress_, done, flash_size);
        }
        // Reached after a failed register read as well, so chip select is never left active by
        // this loop.
        Release(Handle);
    }
    VekMaskedDebugPrint(0x80000, "%s: ReadFlash TimeElapsed: %d ms.\n", __func__,
                        static_cast<UINT32>(Millis() - start));
    return status;
}

VEK_STATUS _VekVadreReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Buffer, UINT32 *DataSize,
                                   VEK_WRITE_FLASH_CALLBACK Progress_) {
    if (DataSize == nullptr) return VEK_INVALID_PARAMETER;
    UINT32 flash_size = 0;
    VekGetFlashSize(Handle, &flash_size);
    // The buffer must hold the whole flash. A smaller or null one gets the size it needs in
    // *DataSize, and a larger one has *DataSize lowered to the bytes actually read.
    if (Buffer == nullptr || *DataSize < flash_size) {
        *DataSize = flash_size;
        return VEK_NOT_ENOUGH_SPACE;
    }
    *DataSize = flash_size;
    return _VekVadreReadFlashData(Handle, 0, Buffer, DataSize, Progress_);
}

// ---- Programming ------------------------------------------------------------------------------------------------------

// The region is programmed from its offset on: the first program command goes out at the offset itself, and a
// new one at every page start after it.
VEK_STATUS _VekVadreWriteWholeFlash(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Offset,
                                    VEK_WRITE_FLASH_CALLBACK Progress_) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    UINT32 flash_size = 0;
    if (VekGetFlashSize(Handle, &flash_size) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "Flash size cannot be defined\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    const UINT32 page = PageSize(Handle);
    VekMaskedDebugPrint(0x80000, "FlashSize: %d KB, PageSize: %d\n", flash_size / 1024, page);
    if (Image == nullptr || ImageSize == 0 || UINT64{Offset} + ImageSize > flash_size) {
        VekMaskedDebugPrint(0x80000, "Flash image doesn't fit flash device\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    if (!Listed(Handle)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    // The page size is a divisor below, so 0 has to be refused here.
    if (page == 0) return VEK_FLASH_COULD_NOT_BE_ERASED;
    VekMaskedDebugPrint(0x80000, "%s: Programming FLASH using ZH way\n", __func__);
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    VEK_STATUS status = VEK_SUCCESS;
    {
        Controller controller(Handle);
        _VekVadreFlashWriteEnable(Handle);
        const UINT8 opcode = Handle->FlashInfo.FlashChipInfo.BulkWrite;
        UINT32 control = 0;
        for (UINT32 index = 0; index < ImageSize;) {
            const UINT32 at = Offset + index;
            // With 256-byte pages and an offset of 250, the steps are 4 bytes at 250 and 2 bytes
            // at 254; then 256 is a page start and gets a new command.
            if (index == 0 || at % page == 0) {
                if (index != 0) {
                    // The order matters: letting go of chip select makes the part start
                    // programming the page, the wait lets it finish, and only then does it accept
                    // a new write enable and program command.
                    Release(Handle);
                    if (_VekVadreIsFlashBusy(Handle)) {
                        VekMaskedDebugPrint(0x80000, "%s: Flash programming FAILED!\n", __func__);
                        status = VEK_FLASH_IS_BUSY;
                        break;
                    }
                    _VekVadreFlashWriteEnable(Handle);
                }
                Write(Handle, VADRE_SPI_HEADER, UINT32{opcode} << 24 | (at & 0xFFFFFF));
                // The header step is set anew for each page, so the first data step of the page
                // sends the opcode and address. It is cleared again after that step.
                control = (Control(Handle) & 0x7FF) | VADRE_SPI_HEADER_STEP;
            }
            // A step never crosses a page start, so that each page gets its own program command.
            const UINT32 to_page = page - at % page;
            const UINT32 n = std::min({4u, ImageSize - index, to_page});
            Write(Handle, VADRE_SPI_TX_DATA, TransmitWord(Image, ImageSize, index, n));
            _VekVadreSetSpiControlRegister(Handle, control | (n & 3) << 19 | VADRE_SPI_DATA_STEP);
            control &= ~0x7800u;
            index += n;
            Progress(Progress_, index, ImageSize);
        }
        // The loop closes a page only when the next one begins, so the last page is released and
        // waited for here. After a failed wait inside the loop this is skipped, and the first
        // error is kept.
        if (status == VEK_SUCCESS) {
            Write(Handle, VADRE_SPI_TX_DATA, 0);
            Release(Handle);
            if (_VekVadreIsFlashBusy(Handle)) {
                VekMaskedDebugPrint(0x80000, "%s: Flash programming FAILED!\n", __func__);
                status = VEK_FLASH_IS_BUSY;
            }
        }
        _VekVadreFlashWriteDisable(Handle);
    }
    return status;
}

VEK_STATUS _VekVadreWriteFlashAtmel(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 Offset,
                                    VEK_WRITE_FLASH_CALLBACK Progress_) {
    UINT32 flash_size = 0;
    if (VekGetFlashSize(Handle, &flash_size) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Flash size cannot be defined\n", __func__);
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    const UINT32 page = PageSize(Handle);
    VekMaskedDebugPrint(0x80000, "Using FlashSize: %d KB, PageSize: %d\n", flash_size / 1024, page);
    if (Image == nullptr || ImageSize == 0 || UINT64{Offset} + ImageSize > flash_size) {
        VekMaskedDebugPrint(0x80000, "Flash image doesn't fit flash device\n");
        return VEK_FLASH_IMAGE_IS_BAD;
    }
    if (!Listed(Handle)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    if (page == 0) return VEK_FLASH_COULD_NOT_BE_ERASED;
    // Rounded up, because whole pages are sent: an image of 1000 bytes on 528-byte pages takes
    // (1000 + 527) / 528 = 2 pages.
    const UINT32 pages = (ImageSize + page - 1) / page;
    VekMaskedDebugPrint(0x80000,
                        "Programming FLASH using page-by-page programming (Offset=%d, ImageSize=%d, Pages: %d, "
                        "ImageSize/PageSize: %d. Speed: 0x%02x)\n",
                        Offset, ImageSize, pages, ImageSize / page, Control(Handle) & 0x3FF);
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    VEK_STATUS status = VEK_SUCCESS;
    Controller controller(Handle);
    _VekVadreFlashWriteEnable(Handle);
    const UINT8 opcode = Handle->FlashInfo.FlashChipInfo.BulkWrite;
    for (UINT32 p = 0, index = 0; p < pages; ++p) {
        // The offset goes through FlashAddress for each page, since with 528-byte pages the
        // addresses of successive pages are 0x400 apart, not 528.
        Write(Handle, VADRE_SPI_HEADER, UINT32{opcode} << 24 | (FlashAddress(Handle, Offset + index) & 0xFFFFFF));
        VekMaskedDebugPrint(0x80000, "==== Page %4d start (Address=0x%08x)\n", p, Offset + index);
        UINT32 control = (Control(Handle) & 0x400) | VADRE_SPI_HEADER_STEP;
        // The last page is always sent to its end. For 1000 bytes on 528-byte pages `index` runs
        // on to 1056, and TransmitWord supplies 0xFF for the 56 bytes past the image.
        for (UINT32 sent = 0; sent < page;) {
            const UINT32 n = std::min(4u, page - sent);
            const UINT32 word = TransmitWord(Image, ImageSize, index, n);
            if (index + n > ImageSize) {
                VekMaskedDebugPrint(0x80000, "Filling rest of the page: %d of %d (compoundNum=%d, TxData=0x%08x)\n",
                                    sent, page, n, word);
            }
            Write(Handle, VADRE_SPI_TX_DATA, word);
            _VekVadreSetSpiControlRegister(Handle, control | (n & 3) << 19 | VADRE_SPI_DATA_STEP);
            control &= ~0x7800u;
            sent += n;
            index += n;
            // `index` can pass the end of the image while the last page is being filled, so it is
            // capped to keep the percentage at 100 or below.
            Progress(Progress_, std::min(index, ImageSize), ImageSize);
        }
        VekMaskedDebugPrint(0x80000, "++++ Page %4d DONE  (Index  =0x%08x), releasing chip select\n", p, index);
        // Each page is a command of its own. Releasing chip select starts its programming, and the
        // next header must wait until the part is ready.
        Release(Handle);
        if (_VekVadreIsFlashBusy(Handle)) {
            VekMaskedDebugPrint(0x80000, "%s: Flash programming FAILED!\n", __func__);
            status = VEK_FLASH_IS_BUSY;
            break;
        }
    }
    _VekVadreFlashWriteDisable(Handle);
    return status;
}

VEK_STATUS _VekVadreWriteFlashRegionEx(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                       UINT32 Flags, VEK_WRITE_FLASH_CALLBACK Progress_) {
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    // An id of 0 means the part was never identified; _VekVadreGetFlashInformation has to have run
    // before.
    if (Handle->FlashInfo.FlashId == 0) {
        VekMaskedDebugPrint(0x80000, "%s: Error: FlashInfo structure is NULL\n", __func__);
        return VEK_INVALID_PARAMETER;
    }
    UINT32 flash_size = 0;
    const VEK_STATUS sized = VekGetFlashSize(Handle, &flash_size);
    if (sized != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Flash size cannot be defined\n", __func__);
        return sized;
    }
    const UINT64 start = Millis();
    // Bit 0 of Flags skips the erase, for a caller that knows the region is already erased. The
    // whole-flash erase is chosen only when the image covers exactly the reported size from offset
    // 0.
    if ((Flags & 1) == 0) {
        VekMaskedDebugPrint(0x80000, "Erasing flash...\n");
        const VEK_STATUS erased = RegionOffset == 0 && ImageSize == flash_size
                                      ? VekEraseFlashImage(Handle)
                                      : VekEraseFlashRegion(Handle, RegionOffset, ImageSize);
        // An image is never programmed over a region that could not be erased.
        if (erased != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x80000, "Flash could not be erased\n");
            return erased;
        }
    }
    // DataFlash parts are programmed in whole padded pages, the others from the exact offset. Both
    // routines take and release the flash lock themselves, so it is not held here, nor between
    // erase and programming.
    const VEK_STATUS status = Atmel(Handle) ? _VekVadreWriteFlashAtmel(Handle, Image, ImageSize, RegionOffset, Progress_)
                                            : _VekVadreWriteWholeFlash(Handle, Image, ImageSize, RegionOffset, Progress_);
    VekMaskedDebugPrint(0x80000, "%s: Flash Programming DONE. TimeElapsed: %d ms.\n", __func__,
                        static_cast<UINT32>(Millis() - start));
    return status;
}

VEK_STATUS _VekVadreWriteFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageSize, UINT32 RegionOffset,
                                     VEK_WRITE_FLASH_CALLBACK Progress_) {
    // Flags of 0 means the region is always erased before it is programmed.
    const VEK_STATUS status = _VekVadreWriteFlashRegionEx(Handle, Image, ImageSize, RegionOffset, 0, Progress_);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x80000, "%s: Flash size cannot be defined\n", __func__);
    return status;
}

// ---- Erase ------------------------------------------------------------------------------------------------------------

VEK_STATUS _VekVadreEraseFlash(VEK_ADAPTER_HANDLE Handle) {
    if (_VekFlashProgramRefused(Handle, "Flash erase")) return _VekFlashProgramRefusal(Handle);
    VekMaskedDebugPrint(0x10000, "Entering %s\n", __func__);
    if (!Listed(Handle)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    Controller controller(Handle);
    _VekVadreFlashWriteEnable(Handle);
    // The chip erase opcode takes no address, so it stands in the low byte of the header like the
    // other one-byte commands.
    Command(Handle, Handle->FlashInfo.FlashChipInfo.ChipErase, [](UINT32 c) { return (c & 0x7FF) | 0xC800; });
    VEK_STATUS status = VEK_SUCCESS;
    // One wait covers the erase of the whole part, which is the longest single operation here; the
    // limit is the one in _VekVadreIsFlashBusy.
    if (_VekVadreIsFlashBusy(Handle)) {
        VekMaskedDebugPrint(0x80000, "%s: ERASE FAILED!\n", __func__);
        status = VEK_FLASH_WRITE_FAILED;
    }
    _VekVadreFlashWriteDisable(Handle);
    return status;
}

VEK_STATUS _VekVadreEraseFlashAtmel(VEK_ADAPTER_HANDLE Handle) {
    if (_VekFlashProgramRefused(Handle, "Flash erase")) return _VekFlashProgramRefusal(Handle);
    if (!Listed(Handle)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    const UINT32 page = PageSize(Handle);
    if (page == 0) return VEK_FLASH_COULD_NOT_BE_ERASED;
    // A block is eight pages. A 2 MB part with 512-byte pages has 0x200000 / 4096 = 512 blocks.
    // The test for a page size of 0 above protects this division.
    const UINT32 blocks = Handle->FlashInfo.FlashChipInfo.FlashSize / (8 * page);
    VekMaskedDebugPrint(0x80000, "PageSize: %d, Number of blocks: %d\n", page, blocks);
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    Controller controller(Handle);
    _VekVadreFlashWriteEnable(Handle);
    Write(Handle, VADRE_SPI_CONTROL, Control(Handle) & 0x400);
    VEK_STATUS status = VEK_SUCCESS;
    for (UINT32 b = 0; b < blocks; ++b) {
        Command(Handle, UINT32{Handle->FlashInfo.FlashChipInfo.SmallSectorErase} << 24 | b << 12,
                [](UINT32 c) { return (c & 0x7FF) | 0x4800; });
        // The next block is not started until this one is done. On a timeout the loop stops, and
        // the blocks before it stay erased.
        if (_VekVadreIsFlashBusy(Handle)) {
            VekMaskedDebugPrint(0x80000, "%s: ERASE FAILED (block %d)!\n", __func__, b);
            status = VEK_FLASH_WRITE_FAILED;
            break;
        }
    }
    _VekVadreFlashWriteDisable(Handle);
    return status;
}

VEK_STATUS _VekVadreEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    const UINT64 start = Millis();
    // Each of the two routines checks for itself whether programming is refused and takes the
    // lock, so nothing has to be prepared here.
    const VEK_STATUS status = Atmel(Handle) ? _VekVadreEraseFlashAtmel(Handle) : _VekVadreEraseFlash(Handle);
    VekMaskedDebugPrint(0x80000, "%s: Flash Erase finished with status 0x%08x. TimeElapsed: %d ms.\n", __func__, status,
                        static_cast<UINT32>(Millis() - start));
    return status;
}

// From the sector that holds the offset to the sector that holds the region's last byte.
VEK_STATUS _VekVadreEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    if (_VekFlashProgramRefused(Handle, "Flash erase")) return _VekFlashProgramRefusal(Handle);
    // Offset 0x1800 with size 0x1000 gives start 0x1000 and end 0x3000, so sectors 1 and 2 are
    // erased whole. Data that shares these sectors with the region is lost too. The arithmetic is
    // in 64 bits so that the rounding up cannot wrap.
    const UINT64 start = RegionOffset & ~UINT64{kSector - 1};
    const UINT64 end = RegionSize == 0 ? start : (UINT64{RegionOffset} + RegionSize + kSector - 1) & ~UINT64{kSector - 1};
    VekMaskedDebugPrint(0x80000, "%s: Calculated Start: 0x%08x, End 0x%08x\n", __func__, static_cast<UINT32>(start),
                        static_cast<UINT32>(end));
    if (Handle->FlashInfo.FlashId == 0) return VEK_INVALID_PARAMETER;
    UINT32 flash_size = 0;
    VekGetFlashSize(Handle, &flash_size);
    // The rounded end is compared, not the region's own, since whole sectors are erased. A size of
    // 0 makes end equal to start, and the loop below then erases nothing.
    if (end > flash_size) {
        VekMaskedDebugPrint(0x80000, "Region offset: %08x + Region Size: %08x exceeded FlashSize: %08x\n", RegionOffset,
                            RegionSize, flash_size);
        return VEK_INVALID_PARAMETER;
    }
    if (!Listed(Handle)) return VEK_FLASH_CHIP_NOT_SUPPORTED;
    VekFlashOwnershipScope ownership(Handle, TRUE);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    const UINT64 began = Millis();
    VEK_STATUS status = VEK_SUCCESS;
    {
        Controller controller(Handle);
        _VekVadreFlashWriteEnable(Handle);
        const bool atmel = Atmel(Handle);
        for (UINT64 sector = start; sector < end; sector += kSector) {
            // A serial part needs the write enable again for every sector; a DataFlash part gets
            // only the one sent before the loop.
            if (!atmel) _VekVadreFlashWriteEnable(Handle);
            VekMaskedDebugPrint(0x80000, "%s: Erasing Sector %d...\n", __func__, static_cast<UINT32>(sector / kSector));
            Command(Handle,
                    UINT32{Handle->FlashInfo.FlashChipInfo.SmallSectorErase} << 24 | static_cast<UINT32>(sector),
                    [](UINT32 c) { return (c & 0x7FF) | 0x4800; });
            // On a timeout the remaining sectors are left alone while those already erased stay
            // erased, so after an error the region can be partly erased.
            if (_VekVadreIsFlashBusy(Handle)) {
                VekMaskedDebugPrint(0x80000, "%s: Sector Erase FAILED! (sector %d)\n", __func__,
                                    static_cast<UINT32>(sector / kSector));
                status = VEK_TIMEOUT_ERROR;
                break;
            }
        }
        _VekVadreFlashWriteDisable(Handle);
    }
    if (status == VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80000, "%s: Flash Sector Erase DONE. TimeElapsed: %d ms.\n", __func__,
                            static_cast<UINT32>(Millis() - began));
    }
    return status;
}

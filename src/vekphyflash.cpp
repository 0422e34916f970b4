// External PHY non-volatile memory: the EEPROM behind a PHY of the Cortina kind.
#include "vekphyflash.h"

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"
#include "vekphy.h"

namespace {

// With the 1 ms delay after an unfinished read, 501 reads give a command about half a second.
constexpr UINT32 kStatusReads = 501;
// In bytes. The image loops test offset % kImagePause, so ownership is lent out at 512, 1024 and
// so on; the reader's loop starts at 0 and so pauses there too.
constexpr UINT32 kImagePause = 512;
constexpr UINT32 kProgressStep = 256;
// The offset register takes 16 bits, so 0x10000 bytes is the longest image whose last offset,
// 0xFFFF, still fits. The bound also keeps offset * 100 within 32 bits.
constexpr UINT32 kMaxImage = 0x10000;

void Entering(const char *Name) { VekMaskedDebugPrint(0x10000, "Entering: %s\n", Name); }

// Found: the three EEPROM fields and the log.
VEK_STATUS Found(VEK_ADAPTER_HANDLE Handle, UINT32 Address) {
    // The Cortina register accessors below take the device address from this field, so a
    // successful detection decides where their later accesses go.
    Handle->PhyInfo.PhyAddress = Address;
    Handle->PhyInfo.EepromInfo.Size = 0xFFFF;
    Handle->PhyInfo.EepromInfo.Detected = TRUE;
    VekMaskedDebugPrint(0x200, "Detected Cortina PHY at address 0x%04X\n", Address);
    return VEK_SUCCESS;
}

// The EEPROM command's completion: up to 501 status reads 1 ms apart.
VEK_STATUS WaitForCommand(VEK_ADAPTER_HANDLE Handle, VEK_STATUS Timeout) {
    // Bit 0 of the status register means finished. A failing status read ends the wait at once
    // with its own status, while running out of reads gives the caller's code, so that a read and
    // a write time out with different statuses.
    for (UINT32 i = 0; i < kStatusReads; ++i) {
        UINT16 status = 0;
        const VEK_STATUS read = VekReadPhyRegister16(Handle, VEK_CORTINA_EEPROM_STATUS, &status);
        if (read != VEK_SUCCESS) return read;
        if ((status & 1) != 0) return VEK_SUCCESS;
        VekDelayMilliseconds(1);
    }
    return Timeout;
}

// Gives PHY flash ownership up for 5 ms and takes it again.
VEK_STATUS Pause(VEK_ADAPTER_HANDLE Handle) {
    // The status of the release is dropped. What counts for the caller is whether ownership came
    // back: the image loops stop on any other result, because their next register access relies on
    // it.
    VekReleasePhyFlashOwnership(Handle);
    VekDelayMilliseconds(5);
    return VekAcquirePhyFlashOwnership(Handle);
}

constexpr const char *kNvrTimeout = "Waiting for NVR interface timeout.\n";

// PHY flash ownership for one operation inside the caller's; `Failure` is logged when it cannot be taken.
class PhyFlashOwnership : public VekPhyFlashOwnershipScope {
  public:
    // A constructor cannot return a status, so each user tests Status() right after the
    // declaration and leaves before touching the PHY. Without a Failure text the failure is not
    // logged here.
    explicit PhyFlashOwnership(VEK_ADAPTER_HANDLE Handle, const char *Failure = nullptr)
        : VekPhyFlashOwnershipScope(Handle) {
        if (Status() != VEK_SUCCESS && Failure != nullptr) VekMaskedDebugPrint(0x80180, "%s", Failure);
    }
};

}  // namespace

// Takes ownership unless it is already held, and records in State which of the two happened. State
// belongs to the matching _VekGiveBackPhyFlashOwnership call and must reach it unchanged.
VEK_STATUS _VekTakePhyFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State) {
    *State = VEK_FLASH_OWNERSHIP_STATE{};
    // Ownership is already held further up. Callers = 1 tells the give-back to leave it alone;
    // releasing here would take it away from the outer operation while that is still running.
    if (Handle->PhyInfo.FlashInfo.FlashAcquired) {
        State->Held = 1;
        State->Callers = 1;
        return VEK_SUCCESS;
    }
    const VEK_STATUS status = VekAcquirePhyFlashOwnership(Handle);
    State->Held = status == VEK_SUCCESS ? 1 : 0;
    return status;
}

// Releases just what the matching take acquired itself. Held = 1 with Callers = 0 releases; a
// failed take (Held = 0) or a borrowed one (Callers = 1) gives VEK_SUCCESS without a release.
VEK_STATUS _VekGiveBackPhyFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State) {
    // Copied and cleared before the release, so a second call with the same State finds Held = 0
    // and does not release twice.
    const VEK_FLASH_OWNERSHIP_STATE state = *State;
    *State = VEK_FLASH_OWNERSHIP_STATE{};
    return state.Held && !state.Callers ? VekReleasePhyFlashOwnership(Handle) : VEK_SUCCESS;
}

// Looks for the PHY by reading register 0 over I2C and comparing it with the Cortina id, first at
// the default address and then across the address range. A hit goes through Found. A miss gives
// VEK_INVALID_PARAMETER, even when an earlier detection had succeeded.
VEK_STATUS _VekCortinaDetectI2CPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekCortinaDetectI2CPhyEeprom");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 id = 0;
    VekGetPhyId(Handle, &id);
    UINT16 value = 0;
    if (VekReadI2CCombined(Handle, 0, &value, VEK_CORTINA_I2C_ADDRESS) == VEK_SUCCESS && value == VEK_CORTINA_PHY_ID) {
        return Found(Handle, VEK_CORTINA_I2C_ADDRESS);
    }
    // Even values from 0 to 254, 128 candidates, as in the 8-bit form of an I2C address where bit
    // 0 is the direction. The counter is wider than the UINT8 it is cast to: a UINT8 would wrap
    // from 254 to 0 and the loop would not end.
    for (UINT32 address = 0; address <= 254; address += 2) {
        value = 0;
        if (VekReadI2CCombined(Handle, 0, &value, static_cast<UINT8>(address)) == VEK_SUCCESS &&
            value == VEK_CORTINA_PHY_ID) {
            return Found(Handle, address);
        }
    }
    // The flag can still be set from an earlier detection, as this search does not clear it. It
    // selects the message here, not the status.
    if (Handle->PhyInfo.EepromInfo.Detected) {
        VekMaskedDebugPrint(0x200, "Detected Cortina PHY at address 0x%04X\n", Handle->PhyInfo.PhyAddress);
    } else {
        VekMaskedDebugPrint(0x200, "Unable to detect Cortina PHY!\n");
    }
    return VEK_INVALID_PARAMETER;
}

// The MDIO counterpart of the I2C search: register 0 of device 0 is compared with the Cortina id,
// first at the address already selected, then at each of the 32 MDIO addresses. On a hit the
// address that answered stays selected.
VEK_STATUS _VekCortinaDetectMdioPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekCortinaDetectMdioPhyEeprom");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 id = 0;
    VekGetPhyId(Handle, &id);
    const UINT32 selected = VekGetPhyAddress(Handle);
    UINT16 value = 0;
    // The status is kept because it becomes the result when the search finds nothing but an
    // earlier detection is on record.
    const VEK_STATUS first = VekReadPhyRegister16Ex(Handle, 0, 0, &value);
    if (first == VEK_SUCCESS && value == VEK_CORTINA_PHY_ID) return Found(Handle, selected);
    for (UINT32 address = 0; address < 32; ++address) {
        // An address that cannot be selected is skipped. Reading on regardless would query the
        // previously selected device and credit its id to this address.
        if (VekSetPhyAddress(Handle, address) != VEK_SUCCESS) continue;
        value = 0;
        if (VekReadPhyRegister16Ex(Handle, 0, 0, &value) == VEK_SUCCESS && value == VEK_CORTINA_PHY_ID) {
            return Found(Handle, address);
        }
    }
    // Nothing answered: the address selected before the search is selected again.
    VekSetPhyAddress(Handle, selected);
    if (Handle->PhyInfo.EepromInfo.Detected) {
        VekMaskedDebugPrint(0x200, "Detected Cortina PHY at address 0x%04X\n", Handle->PhyInfo.PhyAddress);
        return first;
    }
    VekMaskedDebugPrint(0x200, "Unable to detect Cortina PHY!\n");
    return VEK_INVALID_PARAMETER;
}

// Works at the address stored by Found, so detection has to come first. Register is cut to its low
// 16 bits, the width of the combined I2C access.
VEK_STATUS _VekCortinaReadI2CPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return VekReadI2CCombined(Handle, static_cast<UINT16>(Register), Value,
                              static_cast<UINT8>(Handle->PhyInfo.PhyAddress));
}

VEK_STATUS _VekCortinaWriteI2CPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    return VekWriteI2CCombined(Handle, static_cast<UINT16>(Register), Data,
                               static_cast<UINT8>(Handle->PhyInfo.PhyAddress));
}

// Selects the detected PHY before the access, since the selected address is shared adapter state
// that other calls, the detection loop among them, change. The detected address stays selected
// afterwards.
VEK_STATUS _VekCortinaReadMdioPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = VekSetPhyAddress(Handle, Handle->PhyInfo.PhyAddress & 0xFF);
    if (status != VEK_SUCCESS) return status;
    return VekReadPhyRegister16Ex(Handle, 0, Register, Value);
}

// Selects the PHY as the MDIO read does. When selecting fails nothing is written, so the data
// cannot land in another device on the bus.
VEK_STATUS _VekCortinaWriteMdioPhyRegister16(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Data) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_STATUS status = VekSetPhyAddress(Handle, Handle->PhyInfo.PhyAddress & 0xFF);
    if (status != VEK_SUCCESS) return status;
    return VekWritePhyRegister16Ex(Handle, 0, Register, Data);
}

// Gives the address found by detection, or 0 for an invalid handle; a PHY really found at address
// 0 gives the same value.
UINT32 _VekCortinaGetI2CPhyAddress(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return 0;
    VEK_PHY_EEPROM_INFO info{};
    // Called for its side effect: asking for the EEPROM description makes the module run its
    // detection, which fills PhyAddress. The description itself is not needed here.
    VekGetPhyEepromInfo(Handle, &info);
    return Handle->PhyInfo.PhyAddress;
}

VEK_STATUS _VekCortinaGetPhyFirmwareVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Version) {
    Entering("_VekCortinaGetPhyFirmwareVersion");
    const VEK_STATUS status = VekReadPhyRegister16(Handle, VEK_CORTINA_FIRMWARE_VERSION, Version);
    if (status != VEK_SUCCESS) VekMaskedDebugPrint(0x180, "ERROR: Can't read PHY global control 2 register.\n");
    return status;
}

// One byte through the register interface: offset, command 1, wait for completion, then the data
// register. The caller must hold PHY flash ownership across the whole sequence, because the offset
// and data registers are shared. Offset is cut to 16 bits, and *Value is stored on success only.
VEK_STATUS _VekCortinaReadPhyEeprom8Unlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    VEK_STATUS status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_OFFSET, static_cast<UINT16>(Offset));
    if (status != VEK_SUCCESS) return status;
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_COMMAND, 1)) != VEK_SUCCESS) return status;
    if ((status = WaitForCommand(Handle, VEK_FAILED_TO_READ_EEPROM)) != VEK_SUCCESS) return status;
    UINT16 data = 0;
    if ((status = VekReadPhyRegister16(Handle, VEK_CORTINA_EEPROM_READ_DATA, &data)) != VEK_SUCCESS) return status;
    *Value = static_cast<UINT8>(data);
    return VEK_SUCCESS;
}

// One byte: offset, data, then command 2, which starts the write and so has to come last. The
// caller must hold ownership. Success means that the command completed; the byte is not read back
// here, which is why the image writer has a compare pass of its own.
VEK_STATUS _VekCortinaWritePhyEeprom8Unlocked(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    if (_VekNvmWriteRefused(Handle, "_VekCortinaWritePhyEeprom8Unlocked")) return VEK_STATUS_NVM_READ_ONLY;
    VEK_STATUS status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_OFFSET, static_cast<UINT16>(Offset));
    if (status != VEK_SUCCESS) return status;
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_WRITE_DATA, Value)) != VEK_SUCCESS) return status;
    if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_EEPROM_COMMAND, 2)) != VEK_SUCCESS) return status;
    return WaitForCommand(Handle, VEK_EEPROM_WRITE_FAILURE);
}

// Takes ownership for this single byte. Loops over many bytes use the Unlocked form inside one
// ownership instead, which saves an acquire and release per byte.
VEK_STATUS _VekCortinaReadPhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    Entering("_VekCortinaReadPhyEeprom8");
    PhyFlashOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    return _VekCortinaReadPhyEeprom8Unlocked(Handle, Offset, Value);
}

// Like the single-byte read, it wraps the Unlocked form in its own ownership; the read-only check
// is made in there.
VEK_STATUS _VekCortinaWritePhyEeprom8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    Entering("_VekCortinaWritePhyEeprom8");
    PhyFlashOwnership ownership(Handle);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    return _VekCortinaWritePhyEeprom8Unlocked(Handle, Offset, Value);
}

VEK_STATUS _VekCortinaErasePhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    if (_VekNvmWriteRefused(Handle, "_VekCortinaErasePhyEeprom")) return VEK_STATUS_NVM_READ_ONLY;
    Entering("_VekCortinaErasePhyEeprom");
    // Byte 0 marks a valid image, so clearing it alone invalidates the content. The other bytes
    // keep their old values.
    return _VekCortinaWritePhyEeprom8(Handle, 0, 0);
}

// Reads byte by byte under one ownership, with regular pauses. A length of 0 reads nothing and
// succeeds. After a failure the bytes read so far remain in Image, and the status tells the caller
// not to use them.
VEK_STATUS _VekCortinaReadPhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                         VEK_WRITE_FLASH_CALLBACK Progress) {
    Entering("_VekCortinaReadPhyEepromImage");
    if (Image == nullptr || ImageLength > kMaxImage) return VEK_INVALID_PARAMETER;
    PhyFlashOwnership ownership(Handle);
    VEK_STATUS status = ownership.Status();
    if (status != VEK_SUCCESS) return status;
    for (UINT32 offset = 0; offset < ImageLength; ++offset) {
        if ((status = _VekCortinaReadPhyEeprom8Unlocked(Handle, offset, &Image[offset])) != VEK_SUCCESS) break;
        // For 1024 bytes the callback gets 0, 25, 50 and 75 at offsets 0, 256, 512 and 768. This
        // reader does not report 100.
        if (offset % kProgressStep == 0 && Progress != nullptr) Progress(offset * 100 / ImageLength);
        if (offset % kImagePause == 0 && (status = Pause(Handle)) != VEK_SUCCESS) break;
    }
    return status;
}

// Writes so that an interrupted run is not taken for a valid image: byte 0 is cleared, bytes 1
// onward are written and then compared, byte 0 is written last, and the PHY is told to reload. The
// unnamed BOOLEAN has no effect; existing bytes are overwritten without an erase step.
VEK_STATUS _VekCortinaWritePhyEepromImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength, BOOLEAN,
                                          VEK_WRITE_FLASH_CALLBACK Progress) {
    Entering("_VekCortinaWritePhyEepromImage");
    if (_VekNvmWriteRefused(Handle, "_VekCortinaWritePhyEepromImage")) return VEK_STATUS_NVM_READ_ONLY;
    if (Image == nullptr || ImageLength == 0 || ImageLength > kMaxImage) return VEK_INVALID_PARAMETER;
    {
        // The inner block limits the ownership to the writing and comparing; it ends before the
        // reload, which spends over half a second in delays.
        PhyFlashOwnership ownership(Handle);
        VEK_STATUS status = ownership.Status();
        if (status != VEK_SUCCESS) return status;
        // Logs and hands the status back, so that a failing step can log and return in one
        // statement.
        auto fail = [](VEK_STATUS Failure, const char *What, UINT32 Offset) {
            VekMaskedDebugPrint(0x880000,
                                "PHY EEPROM image: %s at offset 0x%04X (0x%X); byte 0 left 0: no valid image\n", What,
                                Offset, Failure);
            return Failure;
        };
        // Opens image writing and is matched by the 0 written after byte 0. It has to precede the
        // first byte, the invalidation included.
        if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_IMAGE_WRITE, 1)) != VEK_SUCCESS) return status;
        // Byte 0 marks a valid image: it is 0 until everything else is written and compared.
        if ((status = _VekCortinaWritePhyEeprom8Unlocked(Handle, 0, 0)) != VEK_SUCCESS) {
            return fail(status, "invalidation failed", 0);
        }
        for (UINT32 offset = 1; offset < ImageLength; ++offset) {
            if ((status = _VekCortinaWritePhyEeprom8Unlocked(Handle, offset, Image[offset])) != VEK_SUCCESS) {
                return fail(status, "write failed", offset);
            }
            if (offset % kProgressStep == 0 && Progress != nullptr) Progress(offset * 100 / ImageLength);
            // The pause comes after the byte at this offset is finished, so no command is in
            // flight while ownership is given up.
            if (offset % kImagePause == 0 && (status = Pause(Handle)) != VEK_SUCCESS) {
                return fail(status, "lost the PHY", offset);
            }
        }
        // A separate pass over the stored bytes. It starts at 1 because byte 0 still holds the 0
        // of the invalidation and would differ from the image.
        for (UINT32 offset = 1; offset < ImageLength; ++offset) {
            UINT8 back = 0;
            if ((status = _VekCortinaReadPhyEeprom8Unlocked(Handle, offset, &back)) != VEK_SUCCESS) {
                return fail(status, "read-back failed", offset);
            }
            if (back != Image[offset]) return fail(VEK_EEPROM_WRITE_FAILURE, "read-back differs", offset);
        }
        // This write turns the stored bytes into a valid image, so it must stay behind the compare
        // pass.
        if ((status = _VekCortinaWritePhyEeprom8Unlocked(Handle, 0, Image[0])) != VEK_SUCCESS) {
            return fail(status, "write failed", 0);
        }
        if (Progress != nullptr) Progress(100);
        // Image writing is closed first and the completion value written after it. A failure of
        // either returns before the reload.
        if ((status = VekWritePhyRegister16(Handle, VEK_CORTINA_IMAGE_WRITE, 0)) != VEK_SUCCESS) return status;
        status = VekWritePhyRegister16(Handle, VEK_CORTINA_IMAGE_COMPLETE, VEK_CORTINA_IMAGE_COMPLETE_VALUE);
        if (status != VEK_SUCCESS) return status;
    }
    return _VekCortinaReloadPhyEeprom(Handle);
}

// Makes the PHY load its EEPROM again. The 100 ms in front let the preceding writes settle; the
// 500 ms behind give the PHY time to load and are skipped when the request could not be written.
VEK_STATUS _VekCortinaReloadPhyEeprom(VEK_ADAPTER_HANDLE Handle) {
    VekDelayMilliseconds(100);
    const VEK_STATUS status = VekWritePhyRegister16(Handle, VEK_CORTINA_RELOAD, VEK_CORTINA_RELOAD_VALUE);
    if (status == VEK_SUCCESS) VekDelayMilliseconds(500);
    return status;
}

// ---- PHY flash through the NVR interface of the Aquantia kind -----------------------------------------------

namespace {

// Registers of device 30.
constexpr VEK_REGISTER kStdControl = 0x0000, kFirmwareVersion = 0x0020, kNvrCommand = 0x0100,
                       kNvrAddressHigh = 0x0102, kNvrAddressLow = 0x0103, kNvrDataHigh = 0x0104,
                       kNvrDataLow = 0x0105, kGlobalControl2 = 0xC001, kNvrResetControl = 0xC006,
                       kNvrConfig1 = 0xC450, kNvrProvisioning2 = 0xC451, kNvrProvisioning3 = 0xC452;
// Bits of the NVR command register. kNvrExecute is part of each command word below, so writing the
// word starts the command and polling waits for the bit to clear. kKeepOpen is added to a
// page-program word when more data of the same page follows.
constexpr UINT16 kNvrBusy = 0x0100, kNvrExecute = 0x8000, kKeepOpen = 0x0400;

// Command words.
enum : UINT16 {
    // The read commands have 0x80 in the high byte; those that write to the part or change its
    // state have 0xC0. The low byte is the command for the flash part. The Paged variants are for
    // the page-addressed part, which uses other commands for status and programming.
    kCmdReadJedec = 0x809F,
    kCmdRead = 0x800B,
    kCmdReadStatus = 0x8005,
    kCmdReadStatusPaged = 0x80D7,
    kCmdWriteEnable = 0xC006,
    kCmdWriteDisable = 0xC004,
    kCmdChipErase = 0xC0C7,
    kCmdPageProgram = 0xC002,
    kCmdPageProgramPaged = 0xC082,
    kCmdByteWrite = 0xC00B,
    kCmdPageSize = 0xC03D,
};

// Transfer configurations: the three fields of NVR configuration 1, high to low.
struct NvrConfig {
    // Three bits, three bits and two bits wide; _VekAquantiaChangePhyNvrConfig masks them to that.
    UINT16 First, Second, Third;
};
// As used below, First equals the number of data bytes moved: 4 for a group, 3 for the operands of
// a paged control command, 1 for a single byte, 0 for a bare command. Third is 3 where a flash
// offset is set beforehand, and Second is 1 for the two configurations used with kCmdRead.
constexpr NvrConfig kIdentify{4, 0, 0}, kImageRead{4, 1, 3}, kByteRead{1, 1, 3}, kImageWrite{4, 0, 3},
    kByteWrite{1, 0, 3}, kStatusRead{1, 0, 0}, kWriteControl{0, 0, 0}, kPagedControl{3, 0, 0};

// About 500 ms for one command; kNvrPolls allows about 3 s for the whole interface to become free.
constexpr UINT32 kCommandPolls = 500;  // 1 ms apart
constexpr UINT32 kNvrPolls = 300;      // 10 ms apart
// Bytes per programmed page, and also the spacing of progress reports in the image reader.
constexpr UINT32 kPage = 256;

VEK_STATUS Rd(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 *Value) {
    return VekReadPhyRegister16Ex(Handle, VEK_AQ_DEVICE, Register, Value);
}
VEK_STATUS Wr(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Register, UINT16 Value) {
    return VekWritePhyRegister16Ex(Handle, VEK_AQ_DEVICE, Register, Value);
}
// Passes the status through and logs only a failure, so a call can be made, logged and tested in
// one expression.
VEK_STATUS Logged(VEK_STATUS Status, const char *Text) {
    if (Status != VEK_SUCCESS) VekMaskedDebugPrint(0x80180, "%s", Text);
    return Status;
}
// The configuration must match the next command word. It does not survive a status read:
// _VekAquantiaGetPhyFlashControl sets kStatusRead, and the busy check and the write enable both go
// through it. After any of these, the wanted configuration has to be set again.
VEK_STATUS Config(VEK_ADAPTER_HANDLE Handle, NvrConfig C) {
    return Logged(_VekAquantiaChangePhyNvrConfig(Handle, C.First, C.Second, C.Third), "Can't change NVR configuration.\n");
}
// Depends on the Type stored by _VekAquantiaDetectPhyFlash. The answer decides the command words,
// the meaning of the status bits and whether a write enable is needed.
bool Paged(VEK_ADAPTER_HANDLE Handle) { return Handle->PhyInfo.FlashInfo.Type == VEK_AQ_PAGED_FLASH_TYPE; }

// Polls the command register while any of `Bits` is set: 500 reads 1 ms apart, then a time-out.
VEK_STATUS WaitCommand(VEK_ADAPTER_HANDLE Handle, UINT16 Bits) {
    // Commands that return flash data or the id are awaited with kNvrBusy and kNvrExecute
    // together, the others with kNvrExecute alone. A failing register read ends the wait
    // immediately instead of using up the polls.
    for (UINT32 i = 0; i < kCommandPolls; ++i) {
        UINT16 value = 0;
        const VEK_STATUS status = Rd(Handle, kNvrCommand, &value);
        if (status != VEK_SUCCESS) return Logged(status, "Can't read data from PHY.\n");
        if ((value & Bits) == 0) return VEK_SUCCESS;
        VekDelayMilliseconds(1);
    }
    VekMaskedDebugPrint(0x80180, "NVR command timed out.\n");
    return VEK_TIMEOUT_ERROR;
}


// One 4-byte group: bytes 0 and 1 in the low data register, 2 and 3 in the high one.
VEK_STATUS ReadGroup(VEK_ADAPTER_HANDLE Handle, UINT8 Bytes[4]) {
    // With low = 0x2211 and high = 0x4433 the bytes are 11, 22, 33, 44. After a failed read the
    // bytes of an unread register come out as 0, so the caller must check the status before using
    // them.
    UINT16 low = 0, high = 0;
    VEK_STATUS status = Rd(Handle, kNvrDataLow, &low);
    if (status == VEK_SUCCESS) status = Rd(Handle, kNvrDataHigh, &high);
    Bytes[0] = static_cast<UINT8>(low);
    Bytes[1] = static_cast<UINT8>(low >> 8);
    Bytes[2] = static_cast<UINT8>(high);
    Bytes[3] = static_cast<UINT8>(high >> 8);
    return status;
}

}  // namespace

// A register that cannot be read counts as busy. _VekAquantiaWaitForNvr therefore keeps trying
// through a passing failure and ends in its time-out if the failure lasts.
BOOLEAN _VekAquantiaIsPhyNvrBusy(VEK_ADAPTER_HANDLE Handle) {
    UINT16 value = 0;
    if (Rd(Handle, kNvrCommand, &value) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80180, "Can't read PHY global control 2 register.\n");
        return TRUE;
    }
    return (value & kNvrBusy) != 0;
}

// Checks before the first delay, so a free interface costs no waiting. The limit is 300 polls 10
// ms apart, about 3 s.
VEK_STATUS _VekAquantiaWaitForNvr(VEK_ADAPTER_HANDLE Handle) {
    for (UINT32 i = 0; i < kNvrPolls; ++i) {
        if (!_VekAquantiaIsPhyNvrBusy(Handle)) return VEK_SUCCESS;
        VekDelayMilliseconds(10);
    }
    VekMaskedDebugPrint(0x80180, "Timeout, PHY NVR is busy.");
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekAquantiaChangePhyNvrConfig(VEK_ADAPTER_HANDLE Handle, UINT16 First, UINT16 Second, UINT16 Third) {
    UINT16 value = 0;
    VEK_STATUS status = Logged(Rd(Handle, kNvrConfig1, &value), "Can't read PHY NVR configuration register 1.\n");
    if (status != VEK_SUCCESS) return status;
    // 0xF88C clears bits 8 to 10, 4 to 6, and 0 and 1, and keeps the rest of the register.
    // kImageRead {4, 1, 3} puts 0x0413 into the cleared fields.
    value = static_cast<UINT16>((value & 0xF88C) | (First & 7) << 8 | (Second & 7) << 4 | (Third & 3));
    return Logged(Wr(Handle, kNvrConfig1, value), "Can't write PHY NVR configuration register 1.\n");
}

// Splits the offset over two registers: 0x12345 goes out as 0x0001 and 0x2345. It has to be set
// before the command that uses it.
VEK_STATUS _VekAquantiaSetPhyFlashOffset(VEK_ADAPTER_HANDLE Handle, UINT32 Offset) {
    VEK_STATUS status = Logged(Wr(Handle, kNvrAddressHigh, static_cast<UINT16>(Offset >> 16)),
                               "Can't set required offset - high word.\n");
    if (status != VEK_SUCCESS) return status;
    return Logged(Wr(Handle, kNvrAddressLow, static_cast<UINT16>(Offset)), "Can't set required offset - low word.\n");
}

// Reads the flash part's own status register, with the command that suits the part. It leaves the
// kStatusRead configuration behind, so a data command that follows needs its own Config call
// first.
VEK_STATUS _VekAquantiaGetPhyFlashControl(VEK_ADAPTER_HANDLE Handle, UINT16 *Status) {
    VEK_STATUS status = Config(Handle, kStatusRead);
    if (status != VEK_SUCCESS) return status;
    status = Logged(Wr(Handle, kNvrCommand, Paged(Handle) ? kCmdReadStatusPaged : kCmdReadStatus),
                    "Can't write command to external PHY.\n");
    if (status != VEK_SUCCESS) return status;
    if ((status = WaitCommand(Handle, kNvrExecute)) != VEK_SUCCESS) return status;
    return Logged(Rd(Handle, kNvrDataLow, Status), "Can't read flash status register from external PHY.\n");
}

// A status that cannot be read counts as busy, which makes the polling callers retry until their
// own limit.
BOOLEAN _VekAquantiaIsPhyFlashBusy(VEK_ADAPTER_HANDLE Handle) {
    UINT16 status = 0;
    if (_VekAquantiaGetPhyFlashControl(Handle, &status) != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80180, "Can't read PHY flash control register.\n");
        return TRUE;
    }
    // The polarity is opposite: the page-addressed part sets bit 7 when it is ready, the others
    // set bit 0 while they are busy.
    return Paged(Handle) ? (status & 0x80) == 0 : (status & 1) != 0;
}

// Sends the write enable or disable command and confirms it in the part's status, where bit 1 is
// the write enable latch. It is meant for parts with that latch, so callers skip it for the
// page-addressed one. It ends with the status configuration set, and the caller must select its
// own again.
VEK_STATUS _VekAquantiaEnablePhyFlashWrite(VEK_ADAPTER_HANDLE Handle, BOOLEAN Enable) {
    if (_VekNvmWriteRefused(Handle, "_VekAquantiaEnablePhyFlashWrite")) return VEK_STATUS_NVM_READ_ONLY;
    VEK_STATUS status = Config(Handle, kWriteControl);
    if (status != VEK_SUCCESS) return status;
    status = Logged(Wr(Handle, kNvrCommand, Enable ? kCmdWriteEnable : kCmdWriteDisable), "Can't write command.\n");
    if (status != VEK_SUCCESS) return status;
    if ((status = WaitCommand(Handle, kNvrExecute)) != VEK_SUCCESS) return status;
    UINT16 control = 0;
    status = Logged(_VekAquantiaGetPhyFlashControl(Handle, &control), "Can't read PHY flash control word.\n");
    if (status != VEK_SUCCESS) return status;
    // Both sides are reduced to a truth value before comparing, because control & 2 yields 2 and
    // Enable may be any nonzero value.
    if (((control & 2) != 0) != (Enable != FALSE)) {
        VekMaskedDebugPrint(0x80180, "Can't change flash write state.\n");
        return VEK_CONFIGURATION_FAILED;
    }
    return VEK_SUCCESS;
}

// Sends the page size command with three operand bytes, which the group order turns into 2A, 80,
// A6. The caller must already have the flash acquired. The new size needs a power-on reset, as
// _VekAquantiaPreparePhyFlash logs.
VEK_STATUS _VekAquantiaChangePhyFlashPageSizeAt45bd041(VEK_ADAPTER_HANDLE Handle) {
    VEK_STATUS status = Config(Handle, kPagedControl);
    if (status != VEK_SUCCESS) return status;
    status = Wr(Handle, kNvrDataLow, 0x802A);
    if (status == VEK_SUCCESS) status = Wr(Handle, kNvrDataHigh, 0x00A6);
    if (Logged(status, "Can't write data low word.\n") != VEK_SUCCESS) return status;
    status = Logged(Wr(Handle, kNvrCommand, kCmdPageSize), "Can't write command.\n");
    if (status != VEK_SUCCESS) return status;
    return WaitCommand(Handle, kNvrExecute);
}

// Brings the PHY into the state in which its flash can be driven through the NVR registers. The
// order of the writes matters, and the first failure returns at once without undoing the earlier
// steps. _VekAquantiaReleasePhyFlash is the counterpart.
VEK_STATUS _VekAquantiaAcquirePhyFlash(VEK_ADAPTER_HANDLE Handle) {
    UINT16 value = 0;
    VEK_STATUS s = Logged(Wr(Handle, kNvrProvisioning3, 3), "Can't write PHY provisioning 3 register.\n");
    if (s != VEK_SUCCESS) return s;
    if ((s = Logged(Rd(Handle, kNvrCommand, &value), "Can't read PHY NVR control register.\n")) != VEK_SUCCESS) return s;
    if ((s = Logged(Wr(Handle, kNvrCommand, value | 0x2000), "Can't write PHY NVR control register.\n")) != VEK_SUCCESS) return s;
    if ((s = Logged(Wr(Handle, kGlobalControl2, 0x0041), "Can't write PHY global control 2 register.\n")) != VEK_SUCCESS) return s;
    if ((s = Logged(Rd(Handle, kNvrResetControl, &value), "Can't read PHY NVR global reset control register.\n")) != VEK_SUCCESS) return s;
    // Bit 0x4000 is set only when the register reads 0; other contents are left alone. The step
    // after the delay clears the bit again if it is set.
    if (value == 0 &&
        (s = Logged(Wr(Handle, kNvrResetControl, 0x4000), "Can't write PHY NVR global reset control register.\n")) != VEK_SUCCESS) {
        return s;
    }
    if ((s = Logged(Rd(Handle, kStdControl, &value), "Can't read PHY standard control register.\n")) != VEK_SUCCESS) return s;
    // Sets bit 15 while keeping the other bits. The register is then read again, and the bit is
    // cleared by hand only if it has not gone back to 0 by itself.
    if ((s = Logged(Wr(Handle, kStdControl, value | 0x8000), "Can't write PHY NVR standard control register.\n")) != VEK_SUCCESS) return s;
    if ((s = Logged(Rd(Handle, kStdControl, &value), "Can't read PHY NVR standard control register.\n")) != VEK_SUCCESS) return s;
    if ((value & 0x8000) != 0 &&
        (s = Logged(Wr(Handle, kStdControl, value & 0x7FFF), "Can't write PHY NVR standard control register.\n")) != VEK_SUCCESS) {
        return s;
    }
    VekDelayMilliseconds(100);
    if ((s = Logged(Rd(Handle, kNvrResetControl, &value), "Can't read PHY NVR global reset control register.\n")) != VEK_SUCCESS) return s;
    if ((value & 0x4000) != 0 &&
        (s = Logged(Wr(Handle, kNvrResetControl, value & 0xBFFF), "Can't write PHY NVR global reset control register.\n")) != VEK_SUCCESS) {
        return s;
    }
    return Logged(Wr(Handle, kNvrProvisioning2, 0x01FF), "Can't write PHY NVR provisioning 2 register.\n");
}

// Waits until the interface is free and acquires the flash; for a page-addressed part it also
// insists on the page size this code works with. Waiting comes first, as acquiring rewrites the
// NVR command register and would disturb a command still running.
VEK_STATUS _VekAquantiaPreparePhyFlash(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekAquantiaPreparePhyFlash");
    VEK_STATUS status = _VekAquantiaWaitForNvr(Handle);
    if (status != VEK_SUCCESS) return Logged(status, "Waiting for NVR interface timeout.\n");
    if ((status = _VekAquantiaAcquirePhyFlash(Handle)) != VEK_SUCCESS) return Logged(status, "Can't acquire PHY flash.\n");
    if (!Paged(Handle)) return VEK_SUCCESS;
    UINT16 control = 0;
    if ((status = _VekAquantiaGetPhyFlashControl(Handle, &control)) != VEK_SUCCESS) return status;
    // Bit 0 of this part's status tells that the supported page size is set. The image writer
    // places page n at n * 256, so another page size would put the data at wrong offsets.
    if ((control & 1) != 0) return VEK_SUCCESS;
    VekMaskedDebugPrint(0x80180, "PHY flash page size is not supported.\n");
    _VekAquantiaChangePhyFlashPageSizeAt45bd041(Handle);
    VekMaskedDebugPrint(0x80180, "PHY flash page size is changed.\n");
    VekMaskedDebugPrint(0x80180, "PowerOn reset is required.\n");
    // Reported as a failure even though the change was requested: until the power-on reset the
    // part cannot be programmed with 256-byte pages.
    return VEK_FLASH_WRITE_FAILED;
}

// Hands the flash back to the PHY. Global control 2 gets bit 15 set, held for 200 ms and cleared
// again, and provisioning 3 returns from the 3 set while acquiring to 0. A failing step returns
// with the later ones not done.
VEK_STATUS _VekAquantiaReleasePhyFlash(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekAquantiaReleasePhyFlash");
    VEK_STATUS s = Wr(Handle, kGlobalControl2, 0x0041);
    if (s == VEK_SUCCESS) s = Wr(Handle, kGlobalControl2, 0x8041);
    if (s == VEK_SUCCESS) {
        VekDelayMilliseconds(200);
        s = Wr(Handle, kGlobalControl2, 0x0040);
    }
    if (Logged(s, "Can't write PHY global control 2 register.\n") != VEK_SUCCESS) return s;
    UINT16 value = 0;
    if ((s = Logged(Rd(Handle, kNvrCommand, &value), "Can't read PHY NVR control register.\n")) != VEK_SUCCESS) return s;
    if ((s = Logged(Wr(Handle, kNvrCommand, value), "Can't write PHY NVR control register.\n")) != VEK_SUCCESS) return s;
    return Logged(Wr(Handle, kNvrProvisioning3, 0), "Can't write PHY NVR provisioning 3 register.\n");
}

// Reads the id bytes of the flash and turns them into a size. FlashInfo is filled only when the
// size is known, so a failed detection leaves the earlier contents. The other Aquantia functions
// rely on the result: Paged uses Type, and the single-byte write checks its offset against the
// size.
VEK_STATUS _VekAquantiaDetectPhyFlash(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekAquantiaDetectPhyFlash");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    UINT32 id = 0;
    VekGetPhyId(Handle, &id);
    PhyFlashOwnership ownership(Handle, kNvrTimeout);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    VEK_STATUS status = Config(Handle, kIdentify);
    if (status != VEK_SUCCESS) return status;
    if ((status = Logged(Wr(Handle, kNvrCommand, kCmdReadJedec), "Can't write PHY NVR control register.\n")) != VEK_SUCCESS) {
        return status;
    }
    // Any failure of this wait, a failing register read included, is reported as no flash present.
    if (WaitCommand(Handle, kNvrBusy | kNvrExecute) != VEK_SUCCESS) return VEK_FLASH_DOES_NOT_EXIST;
    UINT16 low = 0, high = 0;
    status = Rd(Handle, kNvrDataLow, &low);
    if (status == VEK_SUCCESS) status = Rd(Handle, kNvrDataHigh, &high);
    if (Logged(status, "Can't read PHY NVR data low register.\n") != VEK_SUCCESS) return status;
    // The id bytes arrive in group order. low = 0x20C2 with 0x13 in the low byte of high gives
    // vendor 0xC2, type 0x20 and capacity 0x13, hence a size of 0x80000 and a stored Type of
    // 0x2013.
    const UINT32 vendor = low & 0xFF, type = low >> 8, capacity = high & 0xFF;
    UINT32 size = 0;
    if (vendor == 0x1F) {
        // For this vendor the size comes from the low five bits of the type byte, not from the
        // capacity byte: type 0x44 gives 4 and so 0x80000. Codes not listed leave the size at 0,
        // which ends as flash not available.
        switch (type & 0x1F) {
            case 3: size = 0x40000; break;
            case 4: size = 0x80000; break;
            case 5: size = 0x100000; break;
            case 6: size = 0x200000; break;
            default: break;
        }
    } else if (vendor == 0x20 || vendor == 0xC2 || vendor == 0xEF) {
        if (capacity == 0xFF) size = 0x200000;
        if (capacity == 0x13) size = 0x80000;
    }
    if (size == 0) {
        VekMaskedDebugPrint(0x80180, "PHY flash is not available.\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    VEK_PHY_FLASH_INFO &info = Handle->PhyInfo.FlashInfo;
    info.Vendor = vendor;
    info.Type = type << 8 | capacity;
    info.Size = size;
    info.Detected = TRUE;
    return VEK_SUCCESS;
}

// Erases the whole part and waits for the end. The caller must hold ownership and, for parts with
// a write enable latch, should switch writing off afterwards, since this function leaves that to
// it on failures too.
VEK_STATUS _VekAquantiaErasePhyFlashWithoutPreparing(VEK_ADAPTER_HANDLE Handle) {
    if (_VekNvmWriteRefused(Handle, "_VekAquantiaErasePhyFlashWithoutPreparing")) return VEK_STATUS_NVM_READ_ONLY;
    VEK_STATUS status = VEK_SUCCESS;
    if (Paged(Handle)) {
        if ((status = Config(Handle, kPagedControl)) != VEK_SUCCESS) return status;
        // The page-addressed part takes three operand bytes, 94, 80, 9A in group order, with the
        // erase command and needs no write enable.
        status = Wr(Handle, kNvrDataLow, 0x8094);
        if (status == VEK_SUCCESS) status = Wr(Handle, kNvrDataHigh, 0x009A);
        if (Logged(status, "Can't write data low word.\n") != VEK_SUCCESS) return status;
    } else {
        if ((status = _VekAquantiaEnablePhyFlashWrite(Handle, TRUE)) != VEK_SUCCESS) return status;
        // Must follow the write enable, whose confirming status read has left the kStatusRead
        // configuration.
        if ((status = Config(Handle, kWriteControl)) != VEK_SUCCESS) return status;
    }
    if ((status = Logged(Wr(Handle, kNvrCommand, kCmdChipErase), "Can't write command.\n")) != VEK_SUCCESS) return status;
    if ((status = WaitCommand(Handle, kNvrExecute)) != VEK_SUCCESS) return status;
    // The command wait above ends when the interface has sent the command; the part goes on
    // erasing by itself. This polls up to 150 times 100 ms apart, about 15 s plus the status
    // reads.
    for (UINT32 i = 0; i < 150; ++i) {
        if (!_VekAquantiaIsPhyFlashBusy(Handle)) {
            UINT16 control = 0;
            status = Logged(_VekAquantiaGetPhyFlashControl(Handle, &control), "Can't read PHY flash control register.\n");
            if (status != VEK_SUCCESS) return status;
            // No longer busy does not yet mean erased: bit 0x20 in a fresh status word is treated
            // as a failed erase.
            if ((control & 0x20) != 0) {
                VekMaskedDebugPrint(0x80180, "Erase error.\n");
                return VEK_FLASH_COULD_NOT_BE_ERASED;
            }
            VekMaskedDebugPrint(0x80000, "PHY flash erased\n");
            return VEK_SUCCESS;
        }
        VekDelayMilliseconds(100);
    }
    return VEK_TIMEOUT_ERROR;
}

VEK_STATUS _VekAquantiaErasePhyFlash(VEK_ADAPTER_HANDLE Handle) {
    if (_VekNvmWriteRefused(Handle, "_VekAquantiaErasePhyFlash")) return VEK_STATUS_NVM_READ_ONLY;
    Entering("_VekAquantiaErasePhyFlash");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PhyFlashOwnership ownership(Handle, kNvrTimeout);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    const VEK_STATUS status = _VekAquantiaErasePhyFlashWithoutPreparing(Handle);
    // Writing is switched off whatever the erase gave. The result of switching off is dropped so
    // that the caller sees the status of the erase.
    if (!Paged(Handle)) _VekAquantiaEnablePhyFlashWrite(Handle, FALSE);
    return status;
}

// Configures a one-byte read, sets the offset, issues the read and takes the low byte of the data
// register. Ownership is taken for this one byte, so the image reader is the cheaper way to fetch
// a range. *Value is stored on success only.
VEK_STATUS _VekAquantiaReadPhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 *Value) {
    Entering("_VekAquantiaReadPhyFlash8");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    PhyFlashOwnership ownership(Handle, kNvrTimeout);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    VEK_STATUS status = Config(Handle, kByteRead);
    if (status != VEK_SUCCESS) return status;
    if ((status = Logged(_VekAquantiaSetPhyFlashOffset(Handle, Offset), "Can't set required offset for read.\n")) != VEK_SUCCESS) {
        return status;
    }
    if ((status = Logged(Wr(Handle, kNvrCommand, kCmdRead), "Command write to NVR failed.\n")) != VEK_SUCCESS) return status;
    if ((status = WaitCommand(Handle, kNvrBusy | kNvrExecute)) != VEK_SUCCESS) return status;
    UINT16 data = 0;
    status = Logged(Rd(Handle, kNvrDataLow, &data), "Can't read data from NVR interface.\n");
    if (status == VEK_SUCCESS) *Value = static_cast<UINT8>(data);
    return status;
}

VEK_STATUS _VekAquantiaWritePhyFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT8 Value) {
    if (_VekNvmWriteRefused(Handle, "_VekAquantiaWritePhyFlash8")) return VEK_STATUS_NVM_READ_ONLY;
    Entering("_VekAquantiaWritePhyFlash8");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    PhyFlashOwnership ownership(Handle, kNvrTimeout);
    if (ownership.Status() != VEK_SUCCESS) {
        VekMaskedDebugPrint(0x80180, "ERROR: Failed to acquire PHY NVM ownership\n");
        if (!Paged(Handle)) _VekAquantiaEnablePhyFlashWrite(Handle, FALSE);
        return ownership.Status();
    }
    // The steps sit in a lambda so that every early return inside it still passes the write
    // disable below.
    auto write = [Handle, Offset, Value]() -> VEK_STATUS {
        VEK_STATUS status = Config(Handle, kByteWrite);
        if (status != VEK_SUCCESS) return status;
        UINT32 size = 0;
        if ((status = Logged(VekGetPhyFlashSize(Handle, &size), "Can't get flash size.\n")) != VEK_SUCCESS) return status;
        // The last valid offset is size - 1. The check comes before the write enable, so a bad
        // offset changes nothing in the part.
        if (Offset >= size) {
            VekMaskedDebugPrint(0x80180, "Specified offset is not in range of flash.\n");
            return VEK_INVALID_PARAMETER;
        }
        // A page-addressed part has no write enable latch (its status bit 1 means something else), as in the
        // image writer.
        if (!Paged(Handle)) {
            status = Logged(_VekAquantiaEnablePhyFlashWrite(Handle, TRUE), "Can't enable write in PHY flash.\n");
            if (status != VEK_SUCCESS) return status;
            // Set a second time because the write enable has replaced it with the status
            // configuration; the byte would otherwise go out with the wrong setup.
            if ((status = Config(Handle, kByteWrite)) != VEK_SUCCESS) return status;
        }
        if ((status = Logged(_VekAquantiaSetPhyFlashOffset(Handle, Offset), "Can't set required offset for write.\n")) != VEK_SUCCESS) {
            return status;
        }
        if ((status = Logged(Wr(Handle, kNvrDataLow, Value), "Can't set data to write - low word.\n")) != VEK_SUCCESS) return status;
        if ((status = Logged(Wr(Handle, kNvrCommand, kCmdByteWrite), "Command write to NVR failed.\n")) != VEK_SUCCESS) return status;
        return WaitCommand(Handle, kNvrExecute);
    };
    const VEK_STATUS status = write();
    if (!Paged(Handle)) _VekAquantiaEnablePhyFlashWrite(Handle, FALSE);
    return status;
}

// Big-endian: the byte at Offset is the high one, so 12 34 in flash reads as 0x1234. It uses the
// module's byte reader twice, and *Value is left alone if either read fails.
VEK_STATUS _VekReadPhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT8 high = 0, low = 0;
    VEK_STATUS status = Logged(VekReadPhyFlash8(Handle, Offset, &high), "Can't read data from PHY flash - high byte.\n");
    if (status != VEK_SUCCESS) return status;
    status = Logged(VekReadPhyFlash8(Handle, Offset + 1, &low), "Can't read data from PHY flash - low byte.\n");
    if (status == VEK_SUCCESS) *Value = static_cast<UINT16>(high << 8 | low);
    return status;
}

// Two 16-bit reads with the high word first: bytes 12 34 56 78 give 0x12345678. *Value is stored
// only when both halves were read.
VEK_STATUS _VekReadPhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 *Value) {
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 high = 0, low = 0;
    VEK_STATUS status = Logged(VekReadPhyFlash16(Handle, Offset, &high), "Can't read data from PHY flash - high word.\n");
    if (status != VEK_SUCCESS) return status;
    status = Logged(VekReadPhyFlash16(Handle, Offset + 2, &low), "Can't read data from PHY flash - low word.\n");
    // Widened before the shift: a UINT16 is promoted to int, and shifting a value of 0x8000 or
    // more by 16 would run into the sign bit.
    if (status == VEK_SUCCESS) *Value = static_cast<UINT32>(high) << 16 | low;
    return status;
}

// Stores the high byte first, matching _VekReadPhyFlash16. If the second byte fails, the first
// stays written.
VEK_STATUS _VekWritePhyFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT16 Value) {
    VEK_STATUS status = Logged(VekWritePhyFlash8(Handle, Offset, static_cast<UINT8>(Value >> 8)),
                               "Can't write data to PHY flash - high byte.\n");
    if (status != VEK_SUCCESS) return status;
    return Logged(VekWritePhyFlash8(Handle, Offset + 1, static_cast<UINT8>(Value)), "Can't write data to PHY flash - low byte.\n");
}

// High word first, as _VekReadPhyFlash32 expects. A failure in the second half leaves the first
// half in flash.
VEK_STATUS _VekWritePhyFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 Offset, UINT32 Value) {
    VEK_STATUS status = Logged(VekWritePhyFlash16(Handle, Offset, static_cast<UINT16>(Value >> 16)),
                               "Can't write data to PHY flash - high word.\n");
    if (status != VEK_SUCCESS) return status;
    return Logged(VekWritePhyFlash16(Handle, Offset + 2, static_cast<UINT16>(Value)), "Can't write data to PHY flash - low word.\n");
}

// Reads the image in groups of four bytes under one ownership. A length of 0 succeeds without a
// read and still reports 100; the loop is then not entered, so the division by ImageLength is not
// reached.
VEK_STATUS _VekAquantiaReadPhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                         VEK_WRITE_FLASH_CALLBACK Progress) {
    Entering("_VekAquantiaReadPhyFlashImage");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Image == nullptr) return VEK_INVALID_PARAMETER;
    PhyFlashOwnership ownership(Handle, kNvrTimeout);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    VEK_STATUS status = Config(Handle, kImageRead);
    if (status != VEK_SUCCESS) return status;
    // Set once for the whole image: each read command in the loop continues where the previous one
    // ended. A command that moves the address in between would shift the rest of the image.
    if ((status = _VekAquantiaSetPhyFlashOffset(Handle, 0)) != VEK_SUCCESS) return status;
    for (UINT32 offset = 0; offset < ImageLength; offset += 4) {
        if ((status = Logged(Wr(Handle, kNvrCommand, kCmdRead), "Can't write command to NVR.")) != VEK_SUCCESS) return status;
        if ((status = Logged(WaitCommand(Handle, kNvrBusy | kNvrExecute), "PHY flash read error.")) != VEK_SUCCESS) return status;
        UINT8 group[4];
        if ((status = Logged(ReadGroup(Handle, group), "Can't read data from PHY flash.")) != VEK_SUCCESS) return status;
        // The last group may be partial: nothing is stored past the image.
        for (UINT32 b = 0; b < 4 && offset + b < ImageLength; ++b) Image[offset + b] = group[b];
        // The product is formed in 64 bits, so large offsets do not overflow. Offset 0x40000 of
        // 0x80000 bytes reports 50.
        if (offset % kPage == 0 && Progress != nullptr) Progress(static_cast<UINT32>(offset * 100ull / ImageLength));
    }
    if (Progress != nullptr) Progress(100);
    return VEK_SUCCESS;
}

// Erases on request, programs page by page, switches writing off, then reads the image back and
// compares it. Without IsEraseRequired the caller answers for the range being ready to program.
// One ownership covers all of it, so no other user gets in between writing and comparing.
VEK_STATUS _VekAquantiaWritePhyFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 ImageLength,
                                          BOOLEAN IsEraseRequired, VEK_WRITE_FLASH_CALLBACK Progress) {
    Entering("_VekAquantiaWritePhyFlashImage");
    if (_VekNvmWriteRefused(Handle, "_VekAquantiaWritePhyFlashImage")) return VEK_STATUS_NVM_READ_ONLY;
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Image == nullptr || ImageLength == 0) return VEK_INVALID_PARAMETER;
    PhyFlashOwnership ownership(Handle, kNvrTimeout);
    if (ownership.Status() != VEK_SUCCESS) return ownership.Status();
    VEK_STATUS status = VEK_SUCCESS;
    if (IsEraseRequired) {
        if ((status = Logged(_VekAquantiaErasePhyFlashWithoutPreparing(Handle), "Can't erase PHY flash.\n")) != VEK_SUCCESS) {
            return status;
        }
        VekMaskedDebugPrint(0x80000, "PHY flash: the whole part erased\n");
    }
    const bool paged = Paged(Handle);
    // Rounded up, so a partial last page counts: 1000 bytes give 4 pages, the last with 232 bytes
    // of the image and 24 bytes of filling.
    const UINT32 pages = (ImageLength + kPage - 1) / kPage;
    auto writePage = [&](UINT32 page) -> VEK_STATUS {
        VEK_STATUS s = VEK_SUCCESS;
        // Needed for every page, because such parts drop the write enable latch once a program
        // operation ends. It has to come before Config, which it would otherwise overwrite.
        if (!paged && (s = Logged(_VekAquantiaEnablePhyFlashWrite(Handle, TRUE), "Can't enable write in PHY flash.\n")) != VEK_SUCCESS) {
            return s;
        }
        if ((s = Config(Handle, kImageWrite)) != VEK_SUCCESS) return s;
        // Set once per page; the 64 groups that follow carry on from it without setting an offset
        // again.
        if ((s = Logged(_VekAquantiaSetPhyFlashOffset(Handle, page * kPage), "Can't set required offset for write.\n")) != VEK_SUCCESS) {
            return s;
        }
        for (UINT32 group = 0; group < kPage / 4; ++group) {
            UINT8 b[4];
            for (UINT32 i = 0; i < 4; ++i) {
                const UINT32 at = page * kPage + group * 4 + i;
                // Filling with 0xFF programs nothing: those cells keep their erased state. It also
                // stops reads beyond the end of Image.
                b[i] = at < ImageLength ? Image[at] : 0xFF;
            }
            UINT16 command = paged ? kCmdPageProgramPaged : kCmdPageProgram;
            // Groups 0 to 62 keep the transfer open, for example 0xC402 instead of 0xC002. Group
            // 63 goes without the bit, which closes the transfer and lets the part program the
            // page.
            if (group != kPage / 4 - 1) command |= kKeepOpen;
            // The same byte order as ReadGroup, so the comparison below sees the bytes where they
            // were put.
            s = Wr(Handle, kNvrDataLow, static_cast<UINT16>(b[0] | b[1] << 8));
            if (s == VEK_SUCCESS) s = Wr(Handle, kNvrDataHigh, static_cast<UINT16>(b[2] | b[3] << 8));
            if (s == VEK_SUCCESS) s = Wr(Handle, kNvrCommand, command);
            if (s == VEK_SUCCESS) s = WaitCommand(Handle, kNvrExecute);
            if (Logged(s, "Can't write command to NVR.") != VEK_SUCCESS) return s;
        }
        // The part programs the page after the transfer has closed. It gets 60 polls 100
        // microseconds apart, 6 ms plus the time of the status reads; starting the next page
        // earlier would hit a busy part.
        for (UINT32 i = 0; i < 60; ++i) {
            if (!_VekAquantiaIsPhyFlashBusy(Handle)) return VEK_SUCCESS;
            VekDelayMicroseconds(100);
        }
        return VEK_TIMEOUT_ERROR;
    };
    for (UINT32 page = 0; page < pages; ++page) {
        // The first failing page ends the write: later pages would only hide it.
        if ((status = writePage(page)) != VEK_SUCCESS) {
            VekMaskedDebugPrint(0x880000, "PHY flash write failed in page %u (0x%X); pages 0 to %u written\n", page,
                                status, page);
            break;
        }
        // 25600 is 256 bytes per page times 100 percent. An image of 1000 bytes reports 0, 25, 51
        // and 76 for its four pages; 100 follows only after the comparison.
        if (Progress != nullptr) Progress(static_cast<UINT32>(page * 25600ull / ImageLength));
    }
    // Done before the status is looked at, so a failed write does not leave the part open for
    // writing either.
    if (!paged) _VekAquantiaEnablePhyFlashWrite(Handle, FALSE);
    if (status != VEK_SUCCESS) return status;
    VekMaskedDebugPrint(0x80000, "PHY flash: %u bytes written in %u pages\n", ImageLength, pages);
    // What was written is read back and compared.
    if ((status = Config(Handle, kImageRead)) != VEK_SUCCESS) return status;
    if ((status = _VekAquantiaSetPhyFlashOffset(Handle, 0)) != VEK_SUCCESS) return status;
    for (UINT32 offset = 0; offset < ImageLength; offset += 4) {
        UINT8 group[4];
        status = Wr(Handle, kNvrCommand, kCmdRead);
        if (status == VEK_SUCCESS) status = WaitCommand(Handle, kNvrBusy | kNvrExecute);
        if (status == VEK_SUCCESS) status = ReadGroup(Handle, group);
        if (Logged(status, "PHY flash read error.") != VEK_SUCCESS) return status;
        // Compares bytes of the image only; the filling of the last page is not checked.
        for (UINT32 b = 0; b < 4 && offset + b < ImageLength; ++b) {
            if (group[b] != Image[offset + b]) {
                VekMaskedDebugPrint(0x880000, "PHY flash differs from the image at offset 0x%X\n", offset + b);
                return VEK_FLASH_WRITE_FAILED;
            }
        }
    }
    if (Progress != nullptr) Progress(100);
    return VEK_SUCCESS;
}

VEK_STATUS _VekAquantiaGetExternalPhyFirmwareVersion(VEK_ADAPTER_HANDLE Handle, UINT16 *Version) {
    Entering("_VekAquantiaGetExternalPhyFirmwareVersion");
    return Logged(Rd(Handle, kFirmwareVersion, Version), "Can't read PHY global control 2 register.\n");
}

// Sets the reset bit, bit 15 of register 0 in device 1, and waits for the PHY to clear it. The
// register is read first so that its other bits are written back unchanged.
VEK_STATUS _VekAquantiaResetPhy(VEK_ADAPTER_HANDLE Handle) {
    Entering("_VekAquantiaResetPhy");
    UINT16 value = 0;
    VEK_STATUS status = Logged(VekReadPhyRegister16Ex(Handle, 1, 0, &value), "Can't read control register.\n");
    if (status != VEK_SUCCESS) return status;
    if ((status = Logged(VekWritePhyRegister16Ex(Handle, 1, 0, value | 0x8000), "Can't write control register.\n")) != VEK_SUCCESS) {
        return status;
    }
    // Up to 15 reads 100 ms apart, about 1.5 s. The logged time counts the delays only: a bit
    // found clear on the third read has remaining = 13 and logs 200 ms.
    for (UINT32 remaining = 15; remaining > 0; --remaining) {
        if ((status = Logged(VekReadPhyRegister16Ex(Handle, 1, 0, &value), "Can't read control register.\n")) != VEK_SUCCESS) {
            return status;
        }
        if ((value & 0x8000) == 0) {
            VekMaskedDebugPrint(0x80180, "PHY reset is done after %d ms.\n", static_cast<int>((15 - remaining) * 100));
            return VEK_SUCCESS;
        }
        VekDelayMilliseconds(100);
    }
    return VEK_TIMEOUT_ERROR;
}

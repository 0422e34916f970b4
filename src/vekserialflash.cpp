// Bit-banged serial flash: line primitives, identification, reads, writes, erasing and image programming.
#include "vekserialflash.h"

#include <initializer_list>

#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekos.h"

namespace {

// The identification commands are used in a fixed order: kOpReadJedecId first, then
// kOpReadManufacturerId and kOpReadSignature, each with three zero bytes behind it, and last
// kOpReadProductId, which takes none.
constexpr UINT8 kOpReadJedecId = 0x9F;
constexpr UINT8 kOpReadManufacturerId = 0x90;
constexpr UINT8 kOpReadSignature = 0xAB;
constexpr UINT8 kOpReadProductId = 0x15;
constexpr UINT8 kOpWriteEnable = 0x06;
constexpr UINT8 kOpWriteStatus = 0x01;
// Sent in place of kOpWriteEnable before a status register write on parts with the SST strategy;
// ordinary programs and erases use kOpWriteEnable on those parts too.
constexpr UINT8 kOpEnableWriteStatus = 0x50;
constexpr UINT8 kOpWriteDisable = 0x04;
constexpr UINT8 kOpReadStatus = 0x05;
constexpr UINT8 kOpRead = 0x03;
constexpr UINT8 kOpPageProgram = 0x02;
constexpr UINT8 kStatusBusy = 0x01;
constexpr UINT8 kStatusWriteEnabled = 0x02;
// A page program that runs past a 256-byte boundary wraps to the start of the same page, so the
// image writers must not send more than this in one run.
constexpr UINT32 kPageBytes = 256;
// Program completion: status reads 5 microseconds apart; erase completion: 100 ms apart.
constexpr UINT32 kProgramPolls = 1000;
// The delay is only part of a poll's length: a status read clocks 8 command bits and 7 further
// bits at 2 microseconds each, about 30 more. A thousand polls therefore last some 35 ms rather
// than 5 ms.
constexpr UINT32 kProgramPollMicroseconds = 5;
// 100 polls of 100 ms give one sector about 10 seconds to finish.
constexpr UINT32 kErasePolls = 100;
// 600 polls of 100 ms give a whole-chip erase about 60 seconds.
constexpr UINT32 kChipErasePolls = 600;
constexpr UINT32 kErasePollMilliseconds = 100;
// SST words are paced by this fixed wait instead of a status poll; the busy bit is read once per
// 256-byte chunk, after the last word.
constexpr UINT32 kSstWordMicroseconds = 21;

// Read-modify-write of one line register; a failed read leaves the line as it was.
void SetBits(VEK_ADAPTER_STRUCTURE *Adapter, VEK_REGISTER Offset, UINT32 Mask, UINT32 Level) {
    UINT32 value = 0;
    if (VekReadMacRegister32(Adapter, Offset, &value) != VEK_SUCCESS) return;
    // The other bits of the register are written back as read, because chip select and clock are
    // bits of the same register and moving one must not move the other. A level other than 0 or 1
    // changes no bit.
    if (Level == 1) {
        value |= Mask;
    } else if (Level == 0) {
        value &= ~Mask;
    }
    VekWriteMacRegister32(Adapter, Offset, value);
}

// The hook is optional: an adapter without one needs no step before its lines are driven.
// Functions that call this must reach DisableHook on their failure paths as well.
void EnableHook(VEK_ADAPTER_STRUCTURE *Adapter) {
    auto hook = Adapter->FlashInfo.SerialFlashOffsets._VekEnableSerialFlashInterface;
    if (hook != nullptr) hook(Adapter);
}

void DisableHook(VEK_ADAPTER_STRUCTURE *Adapter) {
    auto hook = Adapter->FlashInfo.SerialFlashOffsets._VekDisableSerialFlashInterface;
    if (hook != nullptr) hook(Adapter);
}

// One byte by the reading rule: the first bit is on the data-out line already, seven more are clocked in.
UINT8 ReadFirstByte(VEK_ADAPTER_STRUCTURE *Adapter) {
    // The part puts its first answer bit out on the falling edge that ends the last command bit.
    // Clocking before this sample would lose that bit and shift the whole byte left by one.
    UINT8 byte = _VekSerialFlashGetSO(Adapter) & 1;
    for (int bit = 1; bit < 8; ++bit) byte = static_cast<UINT8>((byte << 1) | (_VekSerialFlashClockInBit(Adapter) & 1));
    return byte;
}

// A further byte of the same transfer: eight clocked bits.
UINT8 ReadNextByte(VEK_ADAPTER_STRUCTURE *Adapter) {
    // The previous byte's last bit was sampled without a further clock, so here each bit needs its
    // own clock first. Using ReadFirstByte for a later byte would take the old bit again.
    UINT8 byte = 0;
    for (int bit = 0; bit < 8; ++bit) byte = static_cast<UINT8>((byte << 1) | (_VekSerialFlashClockInBit(Adapter) & 1));
    return byte;
}

// The table row of an id: TRUE when the table knows it (the id becomes 0xFDFD when it does not).
BOOLEAN Lookup(UINT16 *FlashId, const VEK_FLASH_CHIP_INFORMATION **Chip) {
    return _VekGetFlashChipInformationById(FlashId, Chip);
}

// The 24 address bits, most significant first.
void SendAddress(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Address) {
    // Address 0x012345 goes out as 0x01, 0x23, 0x45. Bits above 23 are dropped by the casts, so
    // the commands reach at most 16 MB.
    _VekSerialFlashClockOutCommand(Adapter, static_cast<UINT8>(Address >> 16));
    _VekSerialFlashClockOutCommand(Adapter, static_cast<UINT8>(Address >> 8));
    _VekSerialFlashClockOutCommand(Adapter, static_cast<UINT8>(Address));
}

// TRUE when [Offset, Offset + Length) lies inside the part (a part answers past its end at an alias).
// Whether the adapter has the lines the core clocks a serial part through: an adapter whose flash is reached
// otherwise (its firmware, a sequencer) has none, and a command clocked out there reaches nothing.
bool HasPins(const VEK_ADAPTER_STRUCTURE *Adapter) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister;
    // Sck and Cs are bit masks within the clock register, so a zero mask means that the line is
    // not there.
    return lines.Sck != 0 && lines.Cs != 0;
}

// The answer of a write or an erase on an adapter without the lines: the part cannot be reached.
VEK_STATUS RefuseWithoutPins(const CHAR *What) {
    VekMaskedDebugPrint(0x880000, "%s: the flash is not reached through serial lines\n", What);
    return VEK_FLASH_DOES_NOT_EXIST;
}

// The sum is made in 64 bits so that it cannot wrap: offset 0xFFFFFFFF with length 2 gives
// 0x100000001 and is refused, where 32 bits would give 1. While ActualFlashSize is 0, a range of
// one byte or more is refused.
bool InsidePart(const VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Offset, UINT64 Length) {
    return static_cast<UINT64>(Offset) + Length <= Adapter->FlashInfo.ActualFlashSize;
}

// The size is a parameter because the limit is not the same for all callers:
// VekEraseSectorsForImage passes the size from VekGetFlashSize for a flash that is not serial.
VEK_STATUS RefuseOutside(UINT32 Offset, UINT64 Length, UINT32 Size) {
    VekMaskedDebugPrint(0x880000, "Flash range %08X + %llX lies beyond the part (%08X bytes)\n", Offset,
                        static_cast<unsigned long long>(Length), Size);
    return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
}

// Polls the busy bit: up to `Polls` reads, each after `Wait`; TRUE when it cleared.
template <typename Wait>
bool WaitNotBusy(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Polls, Wait Delay, UINT8 *Status) {
    for (UINT32 i = 0; i < Polls; ++i) {
        // The wait comes before the read, so the part has time to start before its busy bit is
        // trusted. After a time-out, Status still holds the last value read, which the erase
        // functions log.
        Delay();
        *Status = _VekSerialFlashReadStatusRegister(Adapter);
        if ((*Status & kStatusBusy) == 0) return true;
    }
    return false;
}

// Call this after chip select has gone high: that edge starts the program cycle, and the status
// read needs a frame of its own.
bool ProgramDone(VEK_ADAPTER_STRUCTURE *Adapter) {
    UINT8 status = 0;
    return WaitNotBusy(Adapter, kProgramPolls, [] { VekDelayMicroseconds(kProgramPollMicroseconds); }, &status);
}

// The write enable sent, and whether the part latched it. A part that does not show the latch takes no program
// or erase command: its pins reach no part, or the interface was not granted, and a status that never reads busy
// would report a write or an erase that never happened.
bool WriteEnableLatched(VEK_ADAPTER_STRUCTURE *Adapter) {
    // If the write enable is refused by the program check, nothing is sent, the latch stays clear
    // and the test below fails, so the caller stops before its program or erase command.
    _VekSerialFlashWriteEnable(Adapter);
    if ((_VekSerialFlashReadStatusRegister(Adapter) & kStatusWriteEnabled) != 0) return true;
    VekMaskedDebugPrint(0x880000, "The flash part did not latch the write enable\n");
    return false;
}

// One sector erase command and its completion poll (100 x 100 ms); FALSE on a time-out, with the logs, or when the
// part did not latch the write enable.
bool EraseOneSector(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Opcode, UINT32 Address, UINT32 SectorSize) {
    VekMaskedDebugPrint(0x80000, "Erasing Sector cmd(%x) range %d-%d\n", Opcode, Address, Address + SectorSize);
    // The latch is needed for each sector, because the part clears it when an erase ends.
    if (!WriteEnableLatched(Adapter)) return false;
    _VekSerialFlashSetCS(Adapter, 0);
    _VekSerialFlashClockOutCommand(Adapter, Opcode);
    SendAddress(Adapter, Address);
    // The erase starts on this rising edge, and the part takes it only when the edge directly
    // follows the last address bit.
    _VekSerialFlashSetCS(Adapter, 1);
    UINT8 status = 0;
    const bool done =
        WaitNotBusy(Adapter, kErasePolls, [] { VekDelayMilliseconds(kErasePollMilliseconds); }, &status);
    VekMaskedDebugPrint(0x80000, "Status Register = %08X\n", status);
    if (!done) VekMaskedDebugPrint(0x80000, "Timeout error on erase\n");
    return done;
}

// The progress rule of the image programmers: the offset's share of the chip plus the position's share.
void ImageProgress(VEK_WRITE_FLASH_CALLBACK Progress, UINT32 Offset, UINT32 ChipSize, UINT32 Position,
                   UINT32 Length) {
    if (Progress == nullptr) return;
    // With Offset 0x40000 in a chip of 0x100000 bytes the first share is 25. Position 0x20000 of
    // Length 0x40000 adds 0x20000 * 100 / 0x80000 = 25, so 50 is reported. ChipSize must not be 0,
    // which ImageChecks ensures, and the writers call this only inside loops that need a Length
    // above 0.
    const UINT64 percent = static_cast<UINT64>(Offset) * 100 / ChipSize +
                           static_cast<UINT64>(Position) * 100 / (static_cast<UINT64>(Length) + Offset);
    Progress(static_cast<UINT32>(percent));
}

// The checks both image programmers make before any command: a known chip size and a range inside it.
VEK_STATUS ImageChecks(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT32 Length, UINT32 Offset, UINT32 *ChipSize) {
    if (_VekFlashProgramRefused(Handle, "Serial flash image write")) return _VekFlashProgramRefusal(Handle);
    if (!HasPins(Handle)) return RefuseWithoutPins("Serial flash image write");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Data == nullptr) return VEK_INVALID_PARAMETER;
    *ChipSize = 0;
    // A chip size of 0 is refused here because ImageProgress divides by it.
    if (VekGetFlashChipSize(Handle, ChipSize) != VEK_SUCCESS || *ChipSize == 0) {
        VekMaskedDebugPrint(0x80000, "Failed to read flash chip size\n");
        return VEK_FLASH_DOES_NOT_EXIST;
    }
    // The range is held against ActualFlashSize, while the chip size read above serves the
    // progress figure. A Length of 0 inside the part passes, and the writers then return success
    // without sending a command.
    if (!InsidePart(Handle, Offset, Length)) return RefuseOutside(Offset, Length, Handle->FlashInfo.ActualFlashSize);
    return VEK_SUCCESS;
}

}  // namespace

// Level 0 selects the part and level 1 ends the command. Each command is one such frame, and
// raising the line is what makes the part carry out a write enable, a program or an erase.
void _VekSerialFlashSetCS(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Level) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Cs, Level);
}

void _VekSerialFlashSetSI(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Level) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashDataRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Si, Level);
}

// So masks the line's bit and SoPosition moves it down to bit 0: with mask 0x4 and position 2, a
// register value of 0x6 gives 1. If the read stores nothing, the bit counts as 0.
UINT8 _VekSerialFlashGetSO(VEK_ADAPTER_STRUCTURE *Adapter) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashDataRegister;
    UINT32 value = 0;
    VekReadMacRegister32(Adapter, lines.RegisterOffset, &value);
    return static_cast<UINT8>((value & lines.So) >> lines.SoPosition);
}

// The microsecond after each edge sets the pace of all transfers: a bit takes at least 2
// microseconds and a byte 16, plus the register accesses.
void _VekSerialFlashRaiseClock(VEK_ADAPTER_STRUCTURE *Adapter) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Sck, 1);
    VekDelayMicroseconds(1);
}

void _VekSerialFlashLowerClock(VEK_ADAPTER_STRUCTURE *Adapter) {
    const auto &lines = Adapter->FlashInfo.SerialFlashOffsets.FlashClockRegister;
    SetBits(Adapter, lines.RegisterOffset, lines.Sck, 0);
    VekDelayMicroseconds(1);
}

// The data line has to be settled before the rising edge, since the part samples it there. The
// clock is left low, the state the next bit and the first-bit rule of ReadFirstByte start from.
void _VekSerialFlashClockOutBit(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Bit) {
    _VekSerialFlashSetSI(Adapter, Bit ? 1 : 0);
    _VekSerialFlashRaiseClock(Adapter);
    _VekSerialFlashLowerClock(Adapter);
}

// The part changes its output on the falling edge, so the line is sampled after the full pulse and
// shows the next bit.
UINT8 _VekSerialFlashClockInBit(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekSerialFlashRaiseClock(Adapter);
    _VekSerialFlashLowerClock(Adapter);
    return _VekSerialFlashGetSO(Adapter);
}

// Bits go out most significant first: 0x9F is sent as 1, 0, 0, 1, 1, 1, 1, 1. Despite its name,
// this also sends address and data bytes. Chip select is the caller's to hold low.
void _VekSerialFlashClockOutCommand(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Byte) {
    for (int bit = 7; bit >= 0; --bit) _VekSerialFlashClockOutBit(Adapter, static_cast<UINT8>((Byte >> bit) & 1));
}

// Reads the two answer bytes of a command that the caller has already clocked out, with chip
// select still low. The first byte becomes the high half, so 0x12 followed by 0x34 gives 0x1234.
UINT16 _VekSerialGetFlashIdGeneric(VEK_ADAPTER_STRUCTURE *Adapter) {
    const UINT8 high = ReadFirstByte(Adapter);
    const UINT8 low = ReadNextByte(Adapter);
    return static_cast<UINT16>(high << 8 | low);
}

// Takes three answer bytes in one frame: the first two form the id and the third refines the id or
// gives the size. FlashId, Chip and Size are written even when the answer is FALSE, so a caller
// must go by the return value.
BOOLEAN _VekSerialGetFlashIdAndSizeJedec(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, UINT16 *FlashId,
                                         const VEK_FLASH_CHIP_INFORMATION **Chip) {
    if (Adapter == nullptr || Size == nullptr || FlashId == nullptr || Chip == nullptr) return FALSE;
    EnableHook(Adapter);
    _VekSerialFlashSetCS(Adapter, 0);
    _VekSerialFlashClockOutCommand(Adapter, kOpReadJedecId);
    const UINT8 manufacturer = ReadFirstByte(Adapter);
    const UINT8 type = ReadNextByte(Adapter);
    const UINT8 capacity = ReadNextByte(Adapter);
    _VekSerialFlashSetCS(Adapter, 1);
    DisableHook(Adapter);

    *FlashId = static_cast<UINT16>(manufacturer << 8 | type);
    BOOLEAN found = Lookup(FlashId, Chip);
    if (found) {
        // Parts that share these two id bytes have separate table rows by capacity. The answer
        // 0x20, 0x20, 0x14 first gives 0x2020 and then 0x20FE. A capacity outside the listed
        // values keeps the first id.
        UINT16 refined = *FlashId;
        if (*FlashId == 0x2020) {
            if (capacity == 0x10) {
                refined = 0x20FC;
            } else if (capacity == 0x11) {
                refined = 0x20FD;
            } else if (capacity >= 0x12 && capacity <= 0x17) {
                refined = 0x20FE;
            }
        } else if (*FlashId == 0x2080 && capacity == 0x15) {
            refined = 0x20FB;
        }
        *FlashId = refined;
        // The second lookup makes Chip point at the row of the refined id; without it the caller
        // would get the erase commands and sizes of the first row.
        found = Lookup(FlashId, Chip);
    }
    *Size = (*Chip)->FlashSize;
    // A row with size 0 leaves the size to the capacity byte, in general as a power of two: 0x14
    // gives 1 << 20, which is 1 MB. For manufacturer 0x1F it counts units of 128 KB instead, so 8
    // gives 8 << 17, also 1 MB.
    if (*Size == 0) {
        // A capacity byte of 32 or more names no size a 32-bit offset reaches: the size stays unknown (0).
        if (manufacturer == 0x1F) {
            *Size = static_cast<UINT32>(capacity) << 17;
        } else {
            *Size = capacity < 32 ? 1u << capacity : 0;
        }
    }
    return found;
}

// Tries older id commands until the table knows an answer. FlashId and Size are written only on
// success, so after a failure the caller still has what the JEDEC attempt stored there; Chip is
// handed to each lookup.
BOOLEAN _VekSerialGetFlashIdAndSizeLegacy(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 *Size, UINT16 *FlashId,
                                          const VEK_FLASH_CHIP_INFORMATION **Chip) {
    if (Adapter == nullptr || Size == nullptr || FlashId == nullptr || Chip == nullptr) return FALSE;
    EnableHook(Adapter);
    BOOLEAN found = FALSE;
    UINT16 id = 0;
    for (UINT8 opcode : {kOpReadManufacturerId, kOpReadSignature}) {
        _VekSerialFlashSetCS(Adapter, 0);
        _VekSerialFlashClockOutCommand(Adapter, opcode);
        // These two commands expect three address bytes before the part answers; without them the
        // id would be sampled too early.
        for (int i = 0; i < 3; ++i) _VekSerialFlashClockOutCommand(Adapter, 0);
        id = _VekSerialGetFlashIdGeneric(Adapter);
        _VekSerialFlashSetCS(Adapter, 1);
        found = Lookup(&id, Chip);
        if (found) break;
    }
    if (!found) {
        _VekSerialFlashSetCS(Adapter, 0);
        _VekSerialFlashClockOutCommand(Adapter, kOpReadProductId);
        id = _VekSerialGetFlashIdGeneric(Adapter);
        _VekSerialFlashSetCS(Adapter, 1);
        DisableHook(Adapter);
        found = Lookup(&id, Chip);
    }
    if (found) {
        *FlashId = id;
        *Size = (*Chip)->FlashSize;
    }
    DisableHook(Adapter);
    return found;
}

// The JEDEC command is tried first because it also yields a capacity, and the older commands
// follow only when the table does not know its answer. Success ends in
// _VekSerialPopulateFlashInformation with the row and the size found.
VEK_STATUS _VekSerialGetFlashInformation(VEK_ADAPTER_STRUCTURE *Adapter) {
    if (Adapter == nullptr) return VEK_FLASH_DOES_NOT_EXIST;
    UINT32 size = 0;
    UINT16 id = 0;
    const VEK_FLASH_CHIP_INFORMATION *chip = nullptr;
    if (_VekSerialGetFlashIdAndSizeJedec(Adapter, &size, &id, &chip)) {
        return _VekSerialPopulateFlashInformation(Adapter, chip, size);
    }
    const UINT16 jedecId = id;
    if (_VekSerialGetFlashIdAndSizeLegacy(Adapter, &size, &id, &chip)) {
        return _VekSerialPopulateFlashInformation(Adapter, chip, size);
    }
    VekMaskedDebugPrint(0x80000, "Serial flash not identified\n");
    // An unidentified part still leaves its id in both places, as the JEDEC lookup returned it.
    Adapter->FlashInfo.FlashId = jedecId;
    Adapter->FlashInfo.FlashChipInfo.FlashId = jedecId;
    return VEK_FLASH_DOES_NOT_EXIST;
}

VEK_STATUS _VekSerialFlashWriteStatusRegister(VEK_ADAPTER_HANDLE Handle, BOOLEAN Unprotect) {
    VekMaskedDebugPrint(0x10200, "Entering _VekSerialFlashWriteStatusRegister - writing status register\n");
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (_VekNvmWriteRefused(Handle, "Serial flash status register write")) return VEK_STATUS_NVM_READ_ONLY;
    EnableHook(Handle);
    _VekSerialFlashSetCS(Handle, 0);
    // The enabling command needs a frame of its own, since it takes effect when chip select rises.
    // The status write must be the very next command.
    _VekSerialFlashClockOutCommand(Handle, Handle->FlashInfo.FlashChipInfo.Strategy == VEK_FLASH_SST_STRATEGY
                                               ? kOpEnableWriteStatus
                                               : kOpWriteEnable);
    _VekSerialFlashSetCS(Handle, 1);
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, kOpWriteStatus);
    _VekSerialFlashClockOutCommand(Handle, Unprotect ? 0x02 : 0xBE);
    _VekSerialFlashSetCS(Handle, 1);
    DisableHook(Handle);
    // Success means that the commands were clocked out; the busy bit is not polled here.
    return VEK_SUCCESS;
}

// ---- Single commands ---------------------------------------------------------------------------------------

void _VekSerialFlashWriteEnable(VEK_ADAPTER_STRUCTURE *Adapter) {
    // Without the write-enable latch the part programs and erases nothing: never set on a read-only open, nor
    // while an identification cycle runs.
    if (_VekFlashProgramRefused(Adapter, "Serial flash write enable")) return;
    for (int i = 0; i < 2; ++i) {
        _VekSerialFlashSetCS(Adapter, 0);
        _VekSerialFlashClockOutCommand(Adapter, kOpWriteEnable);
        _VekSerialFlashSetCS(Adapter, 1);
    }
}

void _VekSerialFlashWriteDisable(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekSerialFlashSetCS(Adapter, 0);
    _VekSerialFlashClockOutCommand(Adapter, kOpWriteDisable);
    _VekSerialFlashSetCS(Adapter, 1);
}

// Opens and closes its own frame, so it must not be called between the bytes of another command:
// raising chip select would end that command.
UINT8 _VekSerialFlashReadStatusRegister(VEK_ADAPTER_STRUCTURE *Adapter) {
    _VekSerialFlashSetCS(Adapter, 0);
    _VekSerialFlashClockOutCommand(Adapter, kOpReadStatus);
    const UINT8 status = ReadFirstByte(Adapter);
    _VekSerialFlashSetCS(Adapter, 1);
    return status;
}

// ---- Reading -------------------------------------------------------------------------------------------------

VEK_STATUS VekSerialReadFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    *Value = 0;
    EnableHook(Handle);
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, kOpRead);
    SendAddress(Handle, ByteIndex);
    *Value = ReadFirstByte(Handle);
    _VekSerialFlashSetCS(Handle, 1);
    DisableHook(Handle);
    return VEK_SUCCESS;
}

// Puts the byte at the lower index into the low half: 0x34 followed by 0x12 reads as 0x1234. Each
// byte is a complete read command with its own hook calls, so long ranges are much faster through
// VekSerialReadFlashImageFromOffset.
VEK_STATUS VekSerialReadFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT8 low = 0;
    UINT8 high = 0;
    VekSerialReadFlash8(Handle, ByteIndex, &low);
    const VEK_STATUS status = VekSerialReadFlash8(Handle, ByteIndex + 1, &high);
    *Value = static_cast<UINT16>(high << 8 | low);
    return status;
}

VEK_STATUS VekSerialReadFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 *Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Value == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 low = 0;
    UINT16 high = 0;
    VekSerialReadFlash16(Handle, ByteIndex, &low);
    // The half at the higher index is the upper one, so the bytes 0x78, 0x56, 0x34, 0x12 read as
    // 0x12345678.
    const VEK_STATUS status = VekSerialReadFlash16(Handle, ByteIndex + 2, &high);
    *Value = static_cast<UINT32>(high) << 16 | low;
    return status;
}

VEK_STATUS VekSerialReadFlashImageFromOffset(VEK_ADAPTER_HANDLE Handle, UINT32 Length, UINT8 *Buffer, UINT32 Offset,
                                             VEK_WRITE_FLASH_CALLBACK Progress, UINT32 BasePercent) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Buffer == nullptr) return VEK_INVALID_PARAMETER;
    if (Length == 0) return VEK_SUCCESS;  // nothing asked, nothing stored
    EnableHook(Handle);
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, kOpRead);
    SendAddress(Handle, Offset);
    // One read command serves the whole range, because the part advances its address by itself for
    // as long as chip select stays low. Nothing in the loop, the Progress callback included, may
    // touch the flash lines.
    for (UINT32 i = 0; i < Length; ++i) {
        Buffer[i] = i == 0 ? ReadFirstByte(Handle) : ReadNextByte(Handle);
        if (Progress != nullptr && i != 0 && i % 50 == 0) {
            // The position is scaled into what is left above BasePercent: with base 20 and length
            // 1000, byte 500 reports 20 + 80 * 500 / 1000 = 60. BasePercent must not exceed 100,
            // or the subtraction wraps. The last index is below Length, so 100 is not reported.
            Progress(static_cast<UINT32>(BasePercent + (static_cast<UINT64>(100 - BasePercent) * i) / Length));
        }
    }
    _VekSerialFlashSetCS(Handle, 1);
    DisableHook(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS VekSerialReadFlashImage(VEK_ADAPTER_HANDLE Handle, UINT32 Length, UINT8 *Buffer) {
    return VekSerialReadFlashImageFromOffset(Handle, Length, Buffer, 0, nullptr, 0);
}

// ---- Single writes -------------------------------------------------------------------------------------------

VEK_STATUS VekSerialWriteFlash8(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT8 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekSerialWriteFlash8, Handle, &refused)) return refused;
    if (_VekFlashProgramRefused(Handle, "VekSerialWriteFlash8")) return _VekFlashProgramRefusal(Handle);
    if (!HasPins(Handle)) return RefuseWithoutPins("VekSerialWriteFlash8");
    if (!InsidePart(Handle, ByteIndex, 1)) return RefuseOutside(ByteIndex, 1, Handle->FlashInfo.ActualFlashSize);
    EnableHook(Handle);
    if (!WriteEnableLatched(Handle)) {
        DisableHook(Handle);
        return VEK_FLASH_WRITE_FAILED;
    }
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, kOpPageProgram);
    SendAddress(Handle, ByteIndex);
    _VekSerialFlashClockOutCommand(Handle, Value);
    _VekSerialFlashSetCS(Handle, 1);
    const bool done = ProgramDone(Handle);
    DisableHook(Handle);
    if (!done) {
        VekMaskedDebugPrint(0x880000, "VekSerialWriteFlash8: Flash write failed for offset 0x%x\n", ByteIndex);
        return VEK_FLASH_WRITE_FAILED;
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekSerialWriteFlash16(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT16 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekSerialWriteFlash16, Handle, &refused)) return refused;
    // The whole word is checked before its first byte is written. At the last byte of the part,
    // the write is refused outright instead of leaving half a word behind.
    if (!InsidePart(Handle, ByteIndex, 2)) return RefuseOutside(ByteIndex, 2, Handle->FlashInfo.ActualFlashSize);
    const VEK_STATUS status = VekSerialWriteFlash8(Handle, ByteIndex, static_cast<UINT8>(Value));
    if (status != VEK_SUCCESS) return status;
    // The high byte goes to the higher index, matching VekSerialReadFlash16. If this write fails,
    // the low byte is already in the part.
    return VekSerialWriteFlash8(Handle, ByteIndex + 1, static_cast<UINT8>(Value >> 8));
}

VEK_STATUS VekSerialWriteFlash32(VEK_ADAPTER_HANDLE Handle, UINT32 ByteIndex, UINT32 Value) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekSerialWriteFlash32, Handle, &refused)) return refused;
    if (!InsidePart(Handle, ByteIndex, 4)) return RefuseOutside(ByteIndex, 4, Handle->FlashInfo.ActualFlashSize);
    VEK_STATUS status = VEK_SUCCESS;
    // Stops at the first byte that fails and returns its status; the bytes before it stay written.
    // 0x12345678 is stored as 0x78, 0x56, 0x34, 0x12.
    for (UINT32 i = 0; i < 4 && status == VEK_SUCCESS; ++i) {
        status = VekSerialWriteFlash8(Handle, ByteIndex + i, static_cast<UINT8>(Value >> (8 * i)));
    }
    return status;
}

// ---- Erasing ---------------------------------------------------------------------------------------------

VEK_STATUS _VekEraseFlashSectors(VEK_ADAPTER_STRUCTURE *Adapter, UINT32 Size, UINT8 Opcode, UINT32 SectorSize) {
    if (Adapter == nullptr) return VEK_INVALID_PARAMETER;
    if (_VekFlashProgramRefused(Adapter, "Serial flash sector erase")) return _VekFlashProgramRefusal(Adapter);
    if (!HasPins(Adapter)) return RefuseWithoutPins("Serial flash sector erase");
    // A step of 0 would keep the loop below at address 0 for ever.
    if (SectorSize == 0) {
        VekMaskedDebugPrint(0x880000, "The flash part names no sector size for erase opcode %x\n", Opcode);
        return VEK_FLASH_COULD_NOT_BE_ERASED;
    }
    // An empty range erases nothing and answers with this code, not with success.
    if (Size == 0) return VEK_TIMEOUT_ERROR;
    if (!InsidePart(Adapter, 0, Size)) return RefuseOutside(0, Size, Adapter->FlashInfo.ActualFlashSize);
    // Whole sectors are erased: Size 0x2800 with sectors of 0x1000 takes the addresses 0, 0x1000
    // and 0x2000, so the bytes up to 0x2FFF are cleared.
    for (UINT64 address = 0; address < Size; address += SectorSize) {
        if (!EraseOneSector(Adapter, Opcode, static_cast<UINT32>(address), SectorSize)) return VEK_TIMEOUT_ERROR;
    }
    return VEK_SUCCESS;
}

VEK_STATUS VekEraseFlashSectorRange(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekEraseFlashSectorRange, Handle, &refused)) return refused;
    if (!HasPins(Handle)) return RefuseWithoutPins("VekEraseFlashSectorRange");
    const VEK_FLASH_CHIP_INFORMATION &chip = Handle->FlashInfo.FlashChipInfo;
    // Small sectors are preferred here because they clear the least outside the region; size and
    // opcode must come from the same kind of sector.
    const bool small = chip.SmallSectorSize != 0;
    const UINT32 sectorSize = small ? chip.SmallSectorSize : chip.LargeSectorSize;
    const UINT8 opcode = small ? chip.SmallSectorErase : chip.LargeSectorErase;
    if (RegionSize == 0) return VEK_TIMEOUT_ERROR;
    if (sectorSize == 0) {
        VekMaskedDebugPrint(0x880000, "The flash part names no sector size to erase with\n");
        return VEK_FLASH_COULD_NOT_BE_ERASED;
    }
    if (!InsidePart(Handle, RegionOffset, RegionSize)) {
        return RefuseOutside(RegionOffset, RegionSize, Handle->FlashInfo.ActualFlashSize);
    }
    EnableHook(Handle);
    // The end is kept in 64 bits, like the address, so that neither wraps. A region of 0x1800
    // bytes at 0x1000 with sectors of 0x1000 erases at 0x1000 and 0x2000, which also clears what
    // follows it up to 0x2FFF.
    const UINT64 end = static_cast<UINT64>(RegionOffset) + RegionSize;
    for (UINT64 address = RegionOffset; address < end; address += sectorSize) {
        if (!EraseOneSector(Handle, opcode, static_cast<UINT32>(address), sectorSize)) {
            // The interface is handed back here too; sectors erased before the failing one stay
            // erased.
            DisableHook(Handle);
            return VEK_TIMEOUT_ERROR;
        }
    }
    DisableHook(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS _VekSerialEraseFlashRegion(VEK_ADAPTER_HANDLE Handle, UINT32 RegionOffset, UINT32 RegionSize) {
    return VekEraseFlashSectorRange(Handle, RegionOffset, RegionSize);
}

// Chooses the way of erasing by the kind of flash: one that is not serial is erased whole through
// VekEraseFlashImage, a serial one from address 0 as far as the image's last sector.
VEK_STATUS VekEraseSectorsForImage(VEK_ADAPTER_HANDLE Handle, UINT32 ImageSize) {
    VEK_STATUS refused = VEK_SUCCESS;
    if (_VekCoreCallRefused(VEK_CALL_VekEraseSectorsForImage, Handle, &refused)) return refused;
    if (!Handle->FlashInfo.SerialFlash) {
        // The whole flash is erased for an image that fits it; a larger one is refused before anything is erased.
        // A flash whose size is not known has nothing an image could be checked against: nothing is erased.
        UINT32 size = 0;
        const VEK_STATUS sized = VekGetFlashSize(Handle, &size);
        if (sized != VEK_SUCCESS) return sized;
        if (ImageSize > size) return RefuseOutside(0, ImageSize, size);
        return VekEraseFlashImage(Handle);
    }
    // An image larger than the part is refused before the erase hook reaches the card.
    if (ImageSize != 0 && !InsidePart(Handle, 0, ImageSize)) {
        return RefuseOutside(0, ImageSize, Handle->FlashInfo.ActualFlashSize);
    }
    const VEK_FLASH_CHIP_INFORMATION &chip = Handle->FlashInfo.FlashChipInfo;
    // With small sectors of 0x1000, an image of 0x20000 bytes takes the large erase, which needs
    // fewer commands, and one of 0x1000 or less takes the small. A part with only one of the two
    // opcodes uses that one. Large sectors can clear far more than the image covers.
    const bool large = chip.SmallSectorErase == 0 || (chip.LargeSectorErase != 0 && chip.SmallSectorSize < ImageSize);
    VekMaskedDebugPrint(0x80000, large ? "Running large sector erase\n" : "Running small sector erase\n");
    EnableHook(Handle);
    const VEK_STATUS status = large ? _VekEraseFlashSectors(Handle, ImageSize, chip.LargeSectorErase, chip.LargeSectorSize)
                                    : _VekEraseFlashSectors(Handle, ImageSize, chip.SmallSectorErase, chip.SmallSectorSize);
    DisableHook(Handle);
    return status;
}

VEK_STATUS _VekSerialEraseFlashImage(VEK_ADAPTER_HANDLE Handle) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (_VekFlashProgramRefused(Handle, "Serial flash chip erase")) return _VekFlashProgramRefusal(Handle);
    // Without an identified serial part the sector erase would hand the erase back to this slot through
    // VekEraseFlashImage, again and again.
    if (!Handle->FlashInfo.SerialFlash || !HasPins(Handle)) return RefuseWithoutPins("Serial flash chip erase");
    const UINT8 chipErase = Handle->FlashInfo.FlashChipInfo.ChipErase;
    // A ChipErase of 0 means that the part's row names no such command.
    if (chipErase == 0) {
        // Sector by sector: each sector has its own write enable and completion poll.
        return VekEraseSectorsForImage(Handle, Handle->FlashInfo.ActualFlashSize);
    }
    EnableHook(Handle);
    _VekSerialFlashWriteEnable(Handle);
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, chipErase);
    // The chip erase carries no address; it starts when chip select rises directly after the
    // opcode.
    _VekSerialFlashSetCS(Handle, 1);
    UINT8 status = 0;
    const bool done =
        WaitNotBusy(Handle, kChipErasePolls, [] { VekDelayMilliseconds(kErasePollMilliseconds); }, &status);
    DisableHook(Handle);
    if (!done) {
        VekMaskedDebugPrint(0x880000, "Timeout error on chip erase, Status Register = %08X\n", status);
        return VEK_TIMEOUT_ERROR;
    }
    return VEK_SUCCESS;
}

// ---- Programming an image at an offset ----------------------------------------------------------------------

VEK_STATUS _VekAtmelSerialWriteFlashFirst8(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 Value) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekSerialFlashClockOutCommand(Handle, kOpPageProgram);
    SendAddress(Handle, Address);
    _VekSerialFlashClockOutCommand(Handle, Value);
    return VEK_SUCCESS;
}

VEK_STATUS _VekAtmelSerialWriteFlashNext8(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 Value) {
    if (Adapter == nullptr) return VEK_INVALID_PARAMETER;
    _VekSerialFlashClockOutCommand(Adapter, Value);
    return VEK_SUCCESS;
}

// Programs the first two bytes of a run and gives the part its address. Unlike the Atmel pair, it
// frames the command itself; the write enable must have been sent before.
VEK_STATUS _VekSstSerialWriteFlashFirst8(VEK_ADAPTER_HANDLE Handle, UINT32 Address, UINT8 First, UINT8 Second) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    _VekSerialFlashSetCS(Handle, 0);
    _VekSerialFlashClockOutCommand(Handle, Handle->FlashInfo.FlashChipInfo.BulkWrite);
    SendAddress(Handle, Address);
    _VekSerialFlashClockOutCommand(Handle, First);
    _VekSerialFlashClockOutCommand(Handle, Second);
    _VekSerialFlashSetCS(Handle, 1);
    VekDelayMicroseconds(kSstWordMicroseconds);
    return VEK_SUCCESS;
}

// Sends the opcode without an address, because the part goes on from the previous word by itself.
// It is valid only after _VekSstSerialWriteFlashFirst8 and before the write disable.
VEK_STATUS _VekSstSerialWriteFlashNext8(VEK_ADAPTER_STRUCTURE *Adapter, UINT8 First, UINT8 Second) {
    if (Adapter == nullptr) return VEK_INVALID_PARAMETER;
    _VekSerialFlashSetCS(Adapter, 0);
    _VekSerialFlashClockOutCommand(Adapter, Adapter->FlashInfo.FlashChipInfo.BulkWrite);
    _VekSerialFlashClockOutCommand(Adapter, First);
    _VekSerialFlashClockOutCommand(Adapter, Second);
    _VekSerialFlashSetCS(Adapter, 1);
    VekDelayMicroseconds(kSstWordMicroseconds);
    return VEK_SUCCESS;
}

VEK_STATUS _VekAtmelSerialFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT32 Length, UINT32 Offset,
                                          VEK_WRITE_FLASH_CALLBACK Progress) {
    UINT32 chipSize = 0;
    const VEK_STATUS checked = ImageChecks(Handle, Data, Length, Offset, &chipSize);
    if (checked != VEK_SUCCESS) return checked;
    EnableHook(Handle);
    // Pages are the part's: the first one ends at the next 256-byte boundary of the flash, not of the data.
    UINT32 position = 0;
    // No position divided by 1024 reaches this value, so the first pass reports the starting
    // percentage.
    UINT32 reported = 0xFFFFFFFF;
    while (position < Length) {
        // Compares the count of whole 1024-byte blocks because positions can step over the
        // multiples. With Offset 0xF0 they run 0, 16, 272, 528, 784, 1040, and the report comes at
        // 1040.
        if (position / 1024 != reported) {
            reported = position / 1024;
            ImageProgress(Progress, Offset, chipSize, position, Length);
        }
        const UINT32 address = Offset + position;
        // For Offset 0x10F0 and Length 0x120 the first page has room for 16 bytes, the next run at
        // 0x1100 takes 256 and the last takes the remaining 16.
        const UINT32 room = kPageBytes - address % kPageBytes;
        const UINT32 count = Length - position < room ? Length - position : room;
        // Needed before each page, since the part drops the latch when a program cycle ends.
        _VekSerialFlashWriteEnable(Handle);
        _VekSerialFlashSetCS(Handle, 0);
        _VekAtmelSerialWriteFlashFirst8(Handle, address, Data[position]);
        for (UINT32 i = 1; i < count; ++i) _VekAtmelSerialWriteFlashNext8(Handle, Data[position + i]);
        // Raising chip select closes the run opened by the first byte and starts the program
        // cycle, so it has to come before the poll.
        _VekSerialFlashSetCS(Handle, 1);
        if (!ProgramDone(Handle)) {
            VekMaskedDebugPrint(0x880000, "_VekAtmelSerialFlashWriteImage: Flash write failed for offset 0x%x\n",
                                position);
            DisableHook(Handle);
            return VEK_FLASH_WRITE_FAILED;
        }
        // Moves on only after the page has finished; on a failure the pages before it stay
        // programmed.
        position += count;
    }
    DisableHook(Handle);
    return VEK_SUCCESS;
}

VEK_STATUS _VekSstSerialFlashWriteImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Data, UINT32 Length, UINT32 Offset,
                                        VEK_WRITE_FLASH_CALLBACK Progress) {
    UINT32 chipSize = 0;
    const VEK_STATUS checked = ImageChecks(Handle, Data, Length, Offset, &chipSize);
    if (checked != VEK_SUCCESS) return checked;
    // The second byte of an odd length's last word lies past the data: the erased value leaves the part as it is.
    auto byteAt = [Data, Length](UINT32 i) -> UINT8 { return i < Length ? Data[i] : 0xFF; };
    EnableHook(Handle);
    // Chunks are counted from the start of the data, not from the part's page boundaries: words
    // are programmed one by one here, so no page run can wrap.
    for (UINT32 chunk = 0; chunk < Length; chunk += kPageBytes) {
        if (chunk % 1024 == 0) ImageProgress(Progress, Offset, chipSize, chunk, Length);
        const UINT32 end = Length - chunk < kPageBytes ? Length : chunk + kPageBytes;
        _VekSerialFlashWriteEnable(Handle);
        _VekSstSerialWriteFlashFirst8(Handle, Offset + chunk, byteAt(chunk), byteAt(chunk + 1));
        // The first word went out with the address, so this starts at the third byte. A Length of
        // 5 gives the words (0, 1), (2, 3) and (4, 0xFF).
        for (UINT32 i = chunk + 2; i < end; i += 2) _VekSstSerialWriteFlashNext8(Handle, byteAt(i), byteAt(i + 1));
        // The write disable ends the run of words without addresses. Until it is sent, the part
        // would take further commands as part of that run, so it comes before the status poll, and
        // the next chunk starts with a new write enable and address.
        _VekSerialFlashWriteDisable(Handle);
        if (!ProgramDone(Handle)) {
            VekMaskedDebugPrint(0x880000, "_VekSstSerialFlashWriteImage: Flash write failed for offset 0x%x\n",
                                Offset + chunk);
            DisableHook(Handle);
            return VEK_FLASH_WRITE_FAILED;
        }
    }
    DisableHook(Handle);
    return VEK_SUCCESS;
}

// Flash: the table of known flash parts, the adapter's flash description, flash ownership and the flash
// calls that have no reader form of their own.
#pragma once

#include "vekadapter.h"
#include "vekcodes.h"
#include "vektypes.h"

// ---- The flash chip table ------------------------------------------------------------------------------

inline constexpr UINT32 VEK_FLASH_CHIP_COUNT = 61;
inline constexpr UINT16 VEK_GENERIC_FLASH_ID = 0xFDFD;  // row 0: a part that is not in the table
extern const VEK_FLASH_CHIP_INFORMATION Global_FlashChipTable[VEK_FLASH_CHIP_COUNT];

// The first row whose FlashId equals *FlashId: TRUE with *Chip the row. Not found: *FlashId becomes 0xFDFD,
// *Chip row 0, FALSE. Both pointers must be valid.
BOOLEAN _VekGetFlashChipInformationById(UINT16 *FlashId, const VEK_FLASH_CHIP_INFORMATION **Chip);
// Fills the adapter's FlashInfo from a table row and the detected size, then unprotects the part when the
// row asks for it. NULL adapter or row: 1.
VEK_STATUS _VekSerialPopulateFlashInformation(VEK_ADAPTER_STRUCTURE *Adapter, const VEK_FLASH_CHIP_INFORMATION *Chip,
                                              UINT32 DetectedSize);
// Clears the part's block protection through slot VekFuncWriteFlashStatusRegister and waits 10 ms, when
// the identified part needs it.
void VekUnprotectFlash(VEK_ADAPTER_HANDLE Handle);

// ---- Identification cycles and the writers that program --------------------------------------------------

// While an identification cycle runs on an adapter (the id command, the reads, the reset), its bus cycles reach
// a parallel part through the flash slots also on a read-only open: they program nothing there. A part whose
// byte writer programs (a serial or sequencer part) must never get them: each byte would be programmed.
class VekFlashIdCycle {
  public:
    explicit VekFlashIdCycle(const VEK_ADAPTER_STRUCTURE *Adapter);
    ~VekFlashIdCycle();
    VekFlashIdCycle(const VekFlashIdCycle &) = delete;
    VekFlashIdCycle &operator=(const VekFlashIdCycle &) = delete;

  private:
    const VEK_ADAPTER_STRUCTURE *Outer;
};
bool _VekFlashIdCycleRunning(const VEK_ADAPTER_STRUCTURE *Adapter);
// TRUE, with a debug line, when a byte programmer, an erase or a write enable must not reach the part: the
// adapter was opened with the NVM read-only, or an identification cycle is running on it.
bool _VekFlashProgramRefused(const VEK_ADAPTER_STRUCTURE *Adapter, const CHAR *What);
// The answer of such a refusal: VEK_ACCESS_DENIED on a read-only open, else 0xC5DA2051 (flash write failed).
VEK_STATUS _VekFlashProgramRefusal(const VEK_ADAPTER_STRUCTURE *Adapter);

// ---- Flash names -----------------------------------------------------------------------------------------

// The ids that mean that no flash answered: 0xC5DA200D. Any other id: *Name (when given) the table row's
// name (the generic row for an unknown id), 0.
VEK_STATUS _VekLookupFlashChipIdAndStatus(UINT16 FlashId, const CHAR **Name);

// ---- Flash calls without a slot of their own -------------------------------------------------------------

// The size of the whole chip from the adapter's flash description; the result is the chip-id status.
VEK_STATUS VekGetFlashChipSize(VEK_ADAPTER_HANDLE Handle, UINT32 *Size);
// VekWriteSharedFlashImageEx with no flags.
VEK_STATUS VekWriteSharedFlashImage(VEK_ADAPTER_HANDLE Handle, UINT8 *Image, UINT32 Size,
                                    VEK_WRITE_FLASH_CALLBACK Progress);
// Readers with checks of their own that read other slots before theirs.
VEK_STATUS VekReadFlashModule(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                              UINT32 Size);
VEK_STATUS VekReleaseFlashOwnership(VEK_ADAPTER_HANDLE Handle);

// Flash ownership for one operation inside whatever ownership its caller holds. Ownership that the caller holds
// and that serves (write ownership serves reads too) is used as it is and kept; otherwise the kind asked for is
// taken, and at the give-back given back, and read ownership that had to give way to write ownership is taken again.
// The record is where such a bracket stands: plain data, so that a module keeps it in its interface record when the
// take is one call (an enable, an acquire) and the give-back another. A zeroed record holds nothing.
typedef struct _VEK_FLASH_OWNERSHIP_STATE {
    UINT8 Write : 1;        // the kind held for the operation
    UINT8 Held : 1;         // ownership of that kind is held now
    UINT8 Callers : 1;      // it is the caller's: used as it is and kept
    UINT8 RestoreRead : 1;  // the caller's read ownership gave way and is taken again at the give-back
    UINT8 Reserved : 4;
} VEK_FLASH_OWNERSHIP_STATE;
static_assert(sizeof(VEK_FLASH_OWNERSHIP_STATE) == 1);

// Takes ownership of the kind `Write` asks for into *State (which must hold nothing): 0 when it is held, by the
// caller or taken here. A failed take has already given back what it touched (the caller's read ownership is taken
// again) and leaves *State holding nothing; its status is the answer.
VEK_STATUS _VekTakeFlashOwnership(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write, VEK_FLASH_OWNERSHIP_STATE *State);
// Gives the ownership *State holds up for `Milliseconds`, so that firmware can reach the flash, and takes the same
// kind again: the take's result (0 when nothing was held).
VEK_STATUS _VekPauseFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State, UINT32 Milliseconds);
// Leaves the ownership as the caller had it and *State holding nothing; the answer is the give-back's. When the
// give-back fails, the ownership stays held and flagged (write ownership, which serves the caller's reads too), and
// the caller's read ownership is not taken again: a take right after a failed give-back would give back once more
// inside the take, and the caller keeps ownership that serves it either way.
VEK_STATUS _VekGiveBackFlashOwnership(VEK_ADAPTER_HANDLE Handle, VEK_FLASH_OWNERSHIP_STATE *State);

// The same bracket for one scope of the code: taken by the constructor, given back by End() or the destructor.
// Status() is the take's result (0 when the caller's ownership serves).
class VekFlashOwnershipScope {
  public:
    VekFlashOwnershipScope(VEK_ADAPTER_HANDLE Handle, BOOLEAN Write) : handle_(Handle) {
        status_ = _VekTakeFlashOwnership(Handle, Write, &state_);
    }
    ~VekFlashOwnershipScope() { End(); }
    VekFlashOwnershipScope(const VekFlashOwnershipScope &) = delete;
    VekFlashOwnershipScope &operator=(const VekFlashOwnershipScope &) = delete;

    VEK_STATUS Status() const { return status_; }
    VEK_STATUS Pause(UINT32 Milliseconds) { return status_ = _VekPauseFlashOwnership(handle_, &state_, Milliseconds); }
    // Leaves the ownership as the caller had it; later calls do nothing.
    VEK_STATUS End() { return _VekGiveBackFlashOwnership(handle_, &state_); }

  private:
    VEK_ADAPTER_HANDLE handle_;
    VEK_FLASH_OWNERSHIP_STATE state_{};
    VEK_STATUS status_ = VEK_SUCCESS;
};

// The flash id of a part that the shared-image and module-update functions refuse.
inline constexpr UINT16 VEK_FLASH_ID_RESTRICTED = 0x120;
inline constexpr UINT32 VEK_FLASH_RESTRICTED_ERASE_LIMIT = 0x20000;

// The core's combined-image path on an arbitrary image: the shared image written module by module (the
// manageability CRCs updated in the image first, the shadow RAM as words, every other module written and read
// back), then every module verified against the flash. The family's calls it makes (module support, module
// look-up in the image, module sizes, the writes and reads) are answered by an in-memory device described by
// the input; the family's own look-up is fuzzed on its own, so here a module found always lies inside the
// image. The image buffer has exactly the size the writer is told, so a byte touched past it is caught.
//
// The images are large (a shared image is a megabyte at least), so the input describes one sparsely: 8 control
// bytes (switches; the flash window and the image size in 256-byte units, 16 bits each; the word the CRC
// update changes, 16 bits), then 22 module rows of 7 bytes (where the module lies and how long, 24 bits each,
// then switches: supported, not found, the device's size differs), the new CRC word, then pieces laid into an
// erased image: a 24-bit offset, a 16-bit length and its bytes, until the input ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "fuzz_support.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekflashimage.h"
#include "vekmemory.h"
#include "vekndi.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("combined image", Holds, Property); }

constexpr UINT32 kModules = 22;
constexpr UINT32 kMostImageBytes = 4u << 20, kTail = 64;

struct ModuleRow {
    UINT32 At = 0, Bytes = 0;
    bool Supported = false, Missing = false, OtherSize = false;
};
ModuleRow Rows[kModules];
const UINT8 *Image = nullptr;
UINT32 ImageBytes = 0, Window = 0;
bool CrcFails = false, ReadsBackWrong = false;
UINT32 CrcWord = 0;
UINT16 CrcValue = 0;
VEK_EEPROM_INFORMATION Eeprom{};
std::vector<UINT8> Flash[kModules];  // the modules the device holds, by number
bool InFlash[kModules];
std::vector<UINT16> ShadowRam;

const ModuleRow *Row(VEK_FLASH_MODULES Module) {
    const auto m = static_cast<UINT32>(Module);
    return m < kModules && Rows[m].Supported ? &Rows[m] : nullptr;
}

}  // namespace

VEK_ADAPTER_STRUCTURE *Global_VekAdapters[VEK_MAX_ADAPTERS];
std::atomic<UINT32> Global_VekLastHandleSlot{0};
BOOLEAN _VekIsHandleValidFunc(VEK_ADAPTER_HANDLE Handle, const CHAR *, UINT32) {
    return Handle != nullptr && Handle == Global_VekAdapters[0] ? TRUE : FALSE;
}
// The writer's buffers are as large as the image: they come from stores kept for every run (fresh megabytes
// cost more than the writer), each buffer ending at the poisoned tail of its store, its store poisoned whole
// while free, so a byte touched past a buffer or after its release is caught.
namespace {
struct Arena {
    std::vector<UINT8> Store = std::vector<UINT8>(kMostImageBytes + kTail);
    bool Used = false;
};
Arena Arenas[3];
}  // namespace
void *_VekAllocateMemory(UINT32 Bytes, const CHAR *, UINT32) {
    for (Arena &arena : Arenas) {
        if (arena.Used || Bytes > kMostImageBytes) continue;
        arena.Used = true;
        UINT8 *const start = arena.Store.data() + (kMostImageBytes - Bytes);
        ASAN_UNPOISON_MEMORY_REGION(start, Bytes);
        return start;
    }
    return std::malloc(Bytes);
}
void _VekFreeMemory(void *Memory, const CHAR *, UINT32) {
    for (Arena &arena : Arenas) {
        if (Memory < arena.Store.data() || Memory >= arena.Store.data() + kMostImageBytes) continue;
        Require(arena.Used, "a buffer is released once");
        arena.Used = false;
        ASAN_POISON_MEMORY_REGION(arena.Store.data(), arena.Store.size());
        return;
    }
    std::free(Memory);
}
VEK_EEPROM_INFORMATION *VekGetEepromInfo(VEK_ADAPTER_HANDLE) { return &Eeprom; }
VEK_STATUS VekGetFlashSize(VEK_ADAPTER_HANDLE, UINT32 *Bytes) {
    *Bytes = Window;
    return VEK_SUCCESS;
}
BOOLEAN VekIsFlashModuleSupported(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module) {
    return Row(Module) != nullptr ? TRUE : FALSE;
}

VEK_STATUS VekGetModuleFromComboImage(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT8 *Buffer, UINT32 Bytes,
                                      UINT8 **Start, UINT32 *ModuleBytes) {
    const ModuleRow *row = Row(Module);
    if (row == nullptr || Buffer == nullptr) return VEK_INVALID_PARAMETER;
    if (row->Missing) return VEK_FLASH_REGION_EMPTY;
    if (row->At >= Bytes || row->Bytes > Bytes - row->At) return VEK_FLASH_IMAGE_IS_BAD;
    *Start = Buffer + row->At;
    *ModuleBytes = row->Bytes;
    return VEK_SUCCESS;
}

VEK_STATUS VekGetFlashModuleSize(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT32 *Bytes) {
    const ModuleRow *row = Row(Module);
    if (row == nullptr) return VEK_WRONG_MODULE_FOR_DEVICE;
    *Bytes = row->Bytes + (row->OtherSize ? 2 : 0);
    return VEK_SUCCESS;
}

// The manageability CRC update: one word of the image's words changes.
VEK_STATUS VekUpdateManageabilityCrcs(VEK_ADAPTER_HANDLE, UINT16 *Words, UINT32 Count) {
    Require(Count == (ImageBytes + 1) / 2, "the CRC update is handed every word of the image");
    if (CrcFails) return VEK_EEPROM_SIZE_IS_INCORRECT;
    Words[CrcWord % Count] = CrcValue;
    return VEK_SUCCESS;
}

VEK_STATUS VekWriteSharedEepromImage(VEK_ADAPTER_HANDLE, UINT16 *Words, UINT32 Count, BOOLEAN, BOOLEAN, UINT16 *) {
    ShadowRam.assign(Words, Words + Count);
    return VEK_SUCCESS;
}

VEK_STATUS VekUpdateFlashModule(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Data,
                                UINT32 Bytes) {
    const ModuleRow *row = Row(Module);
    Require(row != nullptr, "only a supported module is written");
    Require(Offset == 0 && Data == Image + row->At && Bytes == row->Bytes, "a module is written whole from the image");
    std::vector<UINT8> &stored = Flash[Module];
    InFlash[Module] = true;
    stored.assign(Data, Data + Bytes);
    if (ReadsBackWrong && !stored.empty()) stored.back() ^= 1;
    return VEK_SUCCESS;
}

VEK_STATUS VekReadFlashModule(VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES Module, UINT32 Offset, UINT8 *Buffer,
                              UINT32 Bytes) {
    const auto m = static_cast<UINT32>(Module);
    if (m >= kModules || !InFlash[m]) {
        std::memset(Buffer, 0xFF, Bytes);
        return VEK_SUCCESS;
    }
    const std::vector<UINT8> &stored = Flash[m];
    Require(static_cast<UINT64>(Offset) + Bytes <= stored.size() + (Rows[m].OtherSize ? 2 : 0),
            "a module read stays inside the module");
    const UINT32 Held = Offset < stored.size() ? static_cast<UINT32>(stored.size()) - Offset : 0;
    const UINT32 Copied = Bytes < Held ? Bytes : Held;
    if (Copied != 0) std::memcpy(Buffer, stored.data() + Offset, Copied);
    std::memset(Buffer + Copied, 0xFF, Bytes - Copied);
    return VEK_SUCCESS;
}


namespace {

UINT32 Le24(const uint8_t *Bytes) { return static_cast<UINT32>(Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 8 + 7 * kModules + 2) return 0;
    static VEK_ADAPTER_STRUCTURE Adapter;
    Global_VekAdapters[0] = &Adapter;
    const UINT32 Flags = ((Data[0] & 1) ? VEK_FLASH_WRITE_SKIP_OPTION_ROM : 0) |
                         ((Data[0] & 2) ? VEK_FLASH_WRITE_IMAGE_AS_IS : 0);
    Eeprom = VEK_EEPROM_INFORMATION{};
    Eeprom.Type = static_cast<VEK_EEPROM_TYPE>((Data[0] & 4) ? 1 : 2);
    CrcFails = (Data[0] & 8) != 0;
    ReadsBackWrong = (Data[0] & 16) != 0;
    Window = static_cast<UINT32>(Data[1] | Data[2] << 8) * 256;
    ImageBytes = static_cast<UINT32>(Data[3] | Data[4] << 8) * 256 + (Data[0] >> 5);  // odd sizes too
    if (ImageBytes > kMostImageBytes) ImageBytes = kMostImageBytes;
    CrcWord = static_cast<UINT32>(Data[5] | Data[6] << 8);
    Data += 8;
    Size -= 8;
    for (ModuleRow &row : Rows) {
        row.At = Le24(Data);
        row.Bytes = Le24(Data + 3);
        row.Supported = (Data[6] & 1) != 0;
        row.Missing = (Data[6] & 2) != 0;
        row.OtherSize = (Data[6] & 4) != 0;
        Data += 7;
        Size -= 7;
    }
    CrcValue = static_cast<UINT16>(Data[0] | Data[1] << 8);
    Data += 2;
    Size -= 2;

    // One store for every run (a fresh allocation of megabytes costs more than the writer): the image ends at
    // a poisoned tail of the store, so a byte touched past it is caught, and the part before it is poisoned too.
    static std::vector<UINT8> Store(kMostImageBytes + kTail);
    UINT8 *const Begin = Store.data() + (kMostImageBytes - ImageBytes);
    ASAN_UNPOISON_MEMORY_REGION(Store.data(), kMostImageBytes);
    ASAN_POISON_MEMORY_REGION(Store.data(), kMostImageBytes - ImageBytes);
    ASAN_POISON_MEMORY_REGION(Store.data() + kMostImageBytes, kTail);
    std::memset(Begin, 0xFF, ImageBytes);
    while (Size >= 5 && ImageBytes != 0) {
        const UINT32 At = Le24(Data) % ImageBytes;
        size_t Length = static_cast<size_t>(Data[3] | Data[4] << 8);
        Data += 5;
        Size -= 5;
        if (Length > Size) Length = Size;
        if (Length > ImageBytes - At) Length = ImageBytes - At;
        std::memcpy(Begin + At, Data, Length);
        Data += Length;
        Size -= Length;
    }
    Image = Begin;
    for (bool &written : InFlash) written = false;
    ShadowRam.clear();

    // What the image must hold afterwards: its own bytes with the CRC update's word changed.
    static std::vector<UINT8> Expected;
    Expected.assign(Begin, Begin + ImageBytes);
    if (ImageBytes != 0 && !CrcFails) {
        const UINT32 Word = CrcWord % ((ImageBytes + 1) / 2);
        Expected[2 * Word] = static_cast<UINT8>(CrcValue);
        if (2 * Word + 1 < ImageBytes) Expected[2 * Word + 1] = static_cast<UINT8>(CrcValue >> 8);
    }
    const VEK_STATUS Written =
        VekGenericWriteSharedFlashImageEx(&Adapter, ImageBytes == 0 ? nullptr : Begin, ImageBytes, Flags, nullptr);
    bool Clean = Written == VEK_SUCCESS;
    if (Written == VEK_SUCCESS) {
        Require(std::memcmp(Begin, Expected.data(), ImageBytes) == 0,
                "the image keeps its bytes but the word the CRC update changed");
        for (UINT32 m = 0; m < kModules; ++m) {
            const ModuleRow &row = Rows[m];
            if (!row.Supported || row.Missing || (m == 7 && (Flags & VEK_FLASH_WRITE_SKIP_OPTION_ROM) != 0)) {
                Clean = false;
                continue;
            }
            if (row.OtherSize) Clean = false;
            if (m == VEK_FLASH_MODULE_SHADOW_RAM) {
                Require(ShadowRam.size() == (row.Bytes + 1) / 2, "the shadow RAM is written as every word of it");
                continue;
            }
            Require(InFlash[m] && Flash[m].size() == row.Bytes &&
                        (row.Bytes == 0 || std::memcmp(Flash[m].data(), Begin + row.At, row.Bytes) == 0),
                    "every module found is in flash as the image holds it");
        }
    }

    VEK_FLASH_MODULES Failed = VEK_FLASH_MODULE_SHADOW_RAM;
    UINT32 FailOffset = 0;
    const VEK_STATUS Verified =
        VekGenericVerifyNvm(&Adapter, ImageBytes == 0 ? nullptr : Begin, ImageBytes, &Failed, &FailOffset, nullptr);
    if (Clean) {
        Require(Verified == VEK_SUCCESS || Verified == VEK_NOT_IMPLEMENTED,
                "an image written whole verifies against the flash");
    }
    return 0;
}

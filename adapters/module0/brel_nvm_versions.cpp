// Adapter module 0: the manageability protection words of each generation's NVM (checked, or rewritten after an
// image write), the manageability layout, the NVM image version text and the eTrack id.
#include <cstdio>
#include <initializer_list>

#include "module0.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekeepromcrc.h"
#include "zuvo_osdep.h"

namespace {

// ---- The walks of the simpler generations, as data -----------------------------------------------------------------

enum class Check : UINT8 {
    Asf1,          // ASF1 CRC in word A over the region from byte B
    Asf1Pointer,   // word A holds X; X not 0: ASF1 CRC in word X + 0xB7 over the region from byte 2X
    Asf2,          // ASF2 CRC of the area word A points to
    Sideband,      // sideband CRC of the area word A points to
    Asf2Checksum,  // the ASF2 checksum
};

struct Step {
    Check Kind;
    UINT16 A;
    UINT16 B;
};

constexpr UINT32 kMaxSteps = 6;
struct Steps {
    UINT32 Count;
    Step List[kMaxSteps];
};

// A walk: the mode word and the test that selects the mode (none: the common steps only), the steps when the
// mode is not selected (or `OnlyInMode`: nothing at all), the common steps, the steps of the mode.
struct Walk {
    VEK_MAC_TYPE FirstType;
    VEK_MAC_TYPE LastType;
    UINT16 ModeWord;  // 0: no mode word
    UINT16 ModeMask;
    UINT16 ModeValue;
    bool OnlyInMode;
    Steps NotMode;
    Steps Common;
    Steps Mode;
};

constexpr UINT16 kAsfModeMask = 0x0700;
constexpr UINT16 kAsfMode = 0x0200;  // bits 10:8 = 010

constexpr Walk kWalks[] = {
    // The m107 kind.
    {7, 8, 0, 0, 0, false, {}, {1, {{Check::Asf1, 0xF7, 128}}}, {}},
    // The m102 kind (_VekM102EvaluateEepromAsfCrc).
    {11, 11, 0, 0, 0, false, {}, {2, {{Check::Asf1, 0xF7, 128}, {Check::Asf2Checksum, 0xF7, 128}}}, {}},
    {13, 13, 0, 0, 0, false, {}, {2, {{Check::Asf1, 0xF7, 128}, {Check::Asf2Checksum, 0xF7, 128}}}, {}},
    // The m111 kind (_VekM111EvaluateEepromAsfCrc).
    {20, 20, 0x13, kAsfModeMask, kAsfMode, false, {},
     {3, {{Check::Asf1, 0xF7, 128}, {Check::Asf2, 0xFA, 0}, {Check::Asf2, 0xFB, 0}}},
     {2, {{Check::Asf2, 0xFC, 0}, {Check::Asf2, 0xFD, 0}}}},
    // The m113 kind (_VekM113EvaluateEepromAsfCrc): word 0x10 bit 0 moves the area.
    {30, 30, 0x10, 0x0001, 0x0001, false, {1, {{Check::Asf1, 0xF7, 128}}}, {}, {1, {{Check::Asf1, 0x137, 256}}}},
    // The m130lan kind (_VekRtj2EvaluateEepromAsfCrc).
    {40, 40, 0x13, kAsfModeMask, kAsfMode, false, {1, {{Check::Asf1Pointer, 0x44, 0}}}, {1, {{Check::Asf2, 0x45, 0}}},
     {5, {{Check::Asf2, 0x48, 0}, {Check::Asf2, 0x44, 0}, {Check::Asf2, 0x40, 0}, {Check::Asf2, 0x46, 0},
          {Check::Asf2, 0x47, 0}}}},
    // The m115 kind (_VekM115EvaluateEepromAsfCrc).
    {60, 63, 0x54, kAsfModeMask, kAsfMode, false, {1, {{Check::Asf1Pointer, 0x56, 0}}},
     {2, {{Check::Asf2, 0x50, 0}, {Check::Asf2, 0x57, 0}}},
     {4, {{Check::Asf2, 0x56, 0}, {Check::Asf2, 0x58, 0}, {Check::Asf2, 0x59, 0}, {Check::Asf2, 0x5B, 0}}}},
    // The m120 (_VekM120EvaluateEepromAsfCrc): the sideband area and word 0x11 of each LAN section.
    {64, 64, 0x54, kAsfModeMask, kAsfMode, true, {}, {},
     {5, {{Check::Sideband, 0x57, 0}, {Check::Sideband, 0x11, 0}, {Check::Sideband, 0x91, 0},
          {Check::Sideband, 0xD1, 0}, {Check::Sideband, 0x111, 0}}}},
};

constexpr UINT16 kAsf1PointerCrcOffset = 0xB7;

VEK_STATUS RunStep(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN Update, const Step &S) {
    switch (S.Kind) {
    case Check::Asf1:
        return _VekEvaluateEepromAsf1Crc(Handle, Image, Words, S.A, S.B, Update);
    case Check::Asf1Pointer: {
        UINT16 x = 0;
        const VEK_STATUS status = _VekReadEepromBuffer16(Handle, S.A, Image, Words, &x);
        if (status != VEK_SUCCESS || x == 0) return status;
        return _VekEvaluateEepromAsf1Crc(Handle, Image, Words, static_cast<UINT32>(x) + kAsf1PointerCrcOffset,
                                         2u * x, Update);
    }
    case Check::Asf2:
        return _VekEvaluateEepromAsf2Crc(Handle, Image, Words, S.A, Update);
    case Check::Sideband:
        return _VekEvaluateEepromSidebandCrc(Handle, Image, Words, S.A, Update);
    case Check::Asf2Checksum:
        return _VekEvaluateEepromAsf2Checksum(Handle, Image, Words, S.A, S.B, Update);
    }
    return VEK_INVALID_PARAMETER;
}

// The steps in order; the first failure ends the walk.
VEK_STATUS RunSteps(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN Update, const Steps &List) {
    for (UINT32 k = 0; k < List.Count; ++k) {
        const VEK_STATUS status = RunStep(Handle, Image, Words, Update, List.List[k]);
        if (status != VEK_SUCCESS) return status;
    }
    return VEK_SUCCESS;
}

VEK_STATUS RunWalk(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN Update, const Walk &W) {
    bool mode = false;
    if (W.ModeWord != 0) {
        UINT16 word = 0;
        const VEK_STATUS status = _VekReadEepromBuffer16(Handle, W.ModeWord, Image, Words, &word);
        if (status != VEK_SUCCESS) return status;
        mode = (word & W.ModeMask) == W.ModeValue;
    }
    if (!mode && W.OnlyInMode) return VEK_SUCCESS;
    VEK_STATUS status = RunSteps(Handle, Image, Words, Update, mode ? Steps{} : W.NotMode);
    if (status == VEK_SUCCESS) status = RunSteps(Handle, Image, Words, Update, W.Common);
    if (status == VEK_SUCCESS && mode) status = RunSteps(Handle, Image, Words, Update, W.Mode);
    return status;
}

// ---- The m144 walk -------------------------------------------------------------------------------------------------

constexpr UINT16 kM144ManageabilityPointer = 0x51;
constexpr UINT16 kNoArea = 0xFFFF;
constexpr UINT32 kM144LastPointerOffset = 15;  // words P+3 to P+15 hold the area pointers
constexpr UINT32 kM144ExtraPointers = 3;       // words Q, Q+1, Q+2

bool IsAsfMode(UINT16 Word) { return (Word & kAsfModeMask) == kAsfMode; }
bool Failed(VEK_STATUS Status) { return Status != VEK_SUCCESS && Status != VEK_FAILED_TO_READ_EEPROM; }

// The words the walk may reach: the image's, else the NVM's.
UINT32 WalkLimit(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words) {
    if (Image != nullptr) return Words;
    UINT32 size = 0;
    if (VekGetEepromSize(Handle, &size) != VEK_SUCCESS) return 0;
    return size;
}

// Every pointer word the walk will read an area pointer from, and the mode word, lies inside the NVM or image:
// a pointer near the end would otherwise make the walk read (and with update write) words of something else.
bool M144TargetsInside(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, UINT32 P) {
    const UINT32 limit = WalkLimit(Handle, Image, Words);
    if (P + kM144LastPointerOffset >= limit) return false;
    UINT16 q = 0, m = 0;
    if (_VekReadEepromBuffer16(Handle, P + 12, Image, Words, &q) == VEK_SUCCESS && q != kNoArea &&
        static_cast<UINT32>(q) + kM144ExtraPointers > limit) {
        return false;
    }
    if (_VekReadEepromBuffer16(Handle, P + 3, Image, Words, &m) == VEK_SUCCESS && static_cast<UINT32>(m) + 1 >= limit) {
        return false;
    }
    return true;
}

}  // namespace

VEK_STATUS _VekM144EvaluateEepromAsfCrc(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 Words, BOOLEAN Update) {
    UINT16 pointer = 0;
    if (_VekReadEepromBuffer16(Handle, kM144ManageabilityPointer, Image, Words, &pointer) != VEK_SUCCESS ||
        pointer == kNoArea) {
        return VEK_SUCCESS;  // no manageability area
    }
    const UINT32 p = pointer;
    if (!M144TargetsInside(Handle, Image, Words, p)) {
        VekMaskedDebugPrint(0x40000, "Manageability pointers at 0x%04X reach past the NVM: nothing evaluated\n", p);
        return VEK_MANAGEABILITY_CRC_FAILED;
    }
    const VEK_STATUS s1 = _VekEvaluateEepromAsf2Crc(Handle, Image, Words, p + 3, Update);
    const VEK_STATUS s2 = _VekEvaluateEepromAsf2Crc(Handle, Image, Words, p + 7, Update);
    const VEK_STATUS e = (s2 == VEK_SUCCESS || s2 == VEK_FAILED_TO_READ_EEPROM) ? s1 : s2;
    const VEK_STATUS s3 = _VekEvaluateEepromAsf2Crc(Handle, Image, Words, p + 11, Update);

    VEK_STATUS walk = VEK_SUCCESS;
    UINT16 q = 0;
    const VEK_STATUS q_read = _VekReadEepromBuffer16(Handle, p + 12, Image, Words, &q);
    if (q_read != VEK_SUCCESS) {
        walk = q_read;
    } else {
        walk = s3 != VEK_SUCCESS ? s3 : e;
        for (UINT32 k = 0; q != kNoArea && k < kM144ExtraPointers; ++k) {
            const VEK_STATUS s = _VekEvaluateEepromAsf2Crc(Handle, Image, Words, q + k, Update);
            if (s != VEK_SUCCESS) {
                walk = s;
                break;
            }
        }
    }
    const VEK_STATUS s4 = _VekEvaluateEepromSidebandCrc(Handle, Image, Words, p + 15, Update);

    UINT16 m = 0, mode = 0;
    VEK_STATUS status = _VekReadEepromBuffer16(Handle, p + 3, Image, Words, &m);
    if (status != VEK_SUCCESS) return status;
    status = _VekReadEepromBuffer16(Handle, static_cast<UINT32>(m) + 1, Image, Words, &mode);
    if (status != VEK_SUCCESS) return status;

    const VEK_STATUS r = Failed(s4) ? s4 : walk;
    if (!IsAsfMode(mode)) return r;
    VEK_STATUS c = _VekEvaluateEepromAsf2Crc(Handle, Image, Words, p + 6, Update);
    if (c == VEK_SUCCESS) c = r;
    for (UINT32 offset : {5u, 8u, 13u, 14u}) {  // the four LAN ports
        const VEK_STATUS s = _VekEvaluateEepromAsf2Crc(Handle, Image, Words, p + offset, Update);
        if (s != VEK_SUCCESS) c = s;
    }
    return c;
}

VEK_STATUS _VekBrelEvaluateManageabilityCrcs(VEK_ADAPTER_HANDLE Handle, UINT16 *Image, UINT32 ImageWords,
                                             BOOLEAN Update) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    const VEK_MAC_TYPE type = Handle->VekMacType;
    if (type == BREL_MAC_M144 || type == BREL_MAC_M145 || type == BREL_MAC_M141) {
        return _VekM144EvaluateEepromAsfCrc(Handle, Image, ImageWords, Update);
    }
    for (const Walk &walk : kWalks) {
        if (type >= walk.FirstType && type <= walk.LastType) return RunWalk(Handle, Image, ImageWords, Update, walk);
    }
    return VEK_SUCCESS;
}

VEK_ASF_SUPPORT _VekBrelGetAsfEepromSupport(VEK_ADAPTER_HANDLE Handle, UINT16 *, UINT32) {
    if (!_VekIsHandleValid(Handle)) return VEK_ASF_NOT_SUPPORTED;
    switch (Handle->VekMacType) {
    case 11: case 13: case 20: case 40: case 60: case 62:
        return VEK_ASF2_SUPPORTED;
    case 7: case 8: case 30: case 31:
        return VEK_ASF1_SUPPORTED;
    default:
        return VEK_ASF_NOT_SUPPORTED;
    }
}

// ---- Versions ---------------------------------------------------------------------------------------------------

namespace {

constexpr UINT16 kCompatibilityWord = 3;
constexpr UINT16 kPbaWord0 = 8;
constexpr UINT16 kPbaWord1 = 9;
constexpr UINT16 kVersionWord = 5;
constexpr UINT16 kETrackLow = 0x42;
constexpr UINT16 kETrackHigh = 0x43;
constexpr UINT16 kVersionAsPba = 0x0800;  // word 3 bit 11: words 8 and 9 hold the version
constexpr UINT16 kNoVersion = 0xFFFF;
constexpr size_t kVersionTextBytes = 16;  // the longest text, "15.255.15", and its NUL fit

VEK_STATUS ShortVersion(CHAR *Text, UINT16 Word5) {
    if (Word5 == kNoVersion) return VEK_NOT_IMPLEMENTED;
    std::snprintf(Text, kVersionTextBytes, "%d.%d", (Word5 >> 12) & 7, (Word5 >> 4) & 0xFF);
    return VEK_SUCCESS;
}

}  // namespace

VEK_STATUS _VekBrelGetEepromVersion(VEK_ADAPTER_HANDLE Handle, CHAR *Text) {
    if (Handle == nullptr || Text == nullptr) return VEK_INVALID_PARAMETER;
    UINT16 words[4] = {};
    const UINT16 indexes[4] = {kCompatibilityWord, kPbaWord0, kPbaWord1, kVersionWord};
    for (UINT32 k = 0; k < 4; ++k) {
        const VEK_STATUS status = VekReadEeprom16(Handle, indexes[k], &words[k]);
        if (status != VEK_SUCCESS) return status;
    }
    const UINT16 word3 = words[0], word8 = words[1], word9 = words[2], word5 = words[3];
    const VEK_MAC_TYPE type = Handle->VekMacType;
    if (type > BREL_MAC_M120) {
        if (word5 == kNoVersion) return VEK_NOT_IMPLEMENTED;
        std::snprintf(Text, kVersionTextBytes, "%x.%x", word5 >> 12, word5 & 0xFF);
        return VEK_SUCCESS;
    }
    if (type >= 11 && type <= 49) {
        if (!(word3 & kVersionAsPba)) {
            std::snprintf(Text, kVersionTextBytes, "%04x%04x", word8, word9);
            return VEK_SUCCESS;
        }
        if (word8 != kNoVersion || word9 != kNoVersion) {
            std::snprintf(Text, kVersionTextBytes, "%d.%d.%d", word8 >> 12, (word8 >> 4) & 0xFF, word8 & 0xF);
            return VEK_SUCCESS;
        }
        return ShortVersion(Text, word5);
    }
    if (type >= 50) return ShortVersion(Text, word5);
    return VEK_NOT_IMPLEMENTED;
}

VEK_STATUS _VekBrelReadETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 *Id) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    if (Id == nullptr) return VEK_INVALID_PARAMETER;
    zuvo_fw_version version{};
    if (zuvo_get_fw_version(_VekBrelHw(Handle), &version) != ZUVO_STATUS_SUCCESS) return VEK_FAILED_TO_READ_EEPROM;
    *Id = version.etrack_id;
    return VEK_SUCCESS;
}

VEK_STATUS _VekBrelWriteETrackId(VEK_ADAPTER_HANDLE Handle, UINT32 Id) {
    if (!_VekIsHandleValid(Handle)) return VEK_ADAPTER_HANDLE_IS_INVALID;
    VEK_STATUS status = VekWriteEeprom16(Handle, kETrackLow, static_cast<UINT16>(Id & 0xFFFF));
    if (status == VEK_SUCCESS) status = VekWriteEeprom16(Handle, kETrackHigh, static_cast<UINT16>(Id >> 16));
    return status;
}

VEK_STATUS _VekBrelGetOriginalETrackIdOffset(UINT32 *Offset) {
    if (Offset != nullptr) *Offset = 0;
    return VEK_SUCCESS;
}

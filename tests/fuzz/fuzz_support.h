// What several fuzz targets share: the property check, and the 40 Gb map-version read they stand in for.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "vekcodes.h"
#include "vektypes.h"

namespace fuzzsupport {

// A broken property stops the run as a crash (abort), with a line naming the target's subject and the property,
// so libFuzzer keeps the input that broke it.
inline void Require(const char *Subject, bool Holds, const char *Property) {
    if (!Holds) {
        std::fprintf(stderr, "%s property broken: %s\n", Subject, Property);
        std::abort();
    }
}

// The map and structure versions (words 0x29 and 0x2B) of the given shadow-RAM words, or of the target's device
// read word by word through Read, as the 40 Gb library answers them.
template <typename ReadWord>
VEK_STATUS MapVersion(ReadWord Read, UINT16 *Map, UINT16 *Structure, const UINT16 *Image, UINT32 ImageWords) {
    UINT16 M = 0xFFFF, S = 0xFFFF;
    if (Image != nullptr) {
        if (ImageWords <= 0x2B) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
        M = Image[0x29];
        S = Image[0x2B];
    } else if (Read(0x29, &M) != VEK_SUCCESS || Read(0x2B, &S) != VEK_SUCCESS) {
        return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    }
    if (M == 0xFFFF) return VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    if (Map != nullptr) *Map = M;
    if (Structure != nullptr) *Structure = S == 0xFFFF ? 0 : S;
    return VEK_SUCCESS;
}

}  // namespace fuzzsupport

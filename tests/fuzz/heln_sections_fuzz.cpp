// Module 4's EEPROM section chain on an arbitrary part: the chain from word 0 and the section headers, the
// signatures, the software section's checksum and MAC address. The part's words are answered from the input
// through the library's EEPROM entry points; a word outside the part fails as the part's index check does.
// A chain that is kept has every section's header and signature inside the part.
//
// Input layout: the part's words, low byte first; words past the input read erased.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "heln.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekndi.h"
#include "vekos.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("section chain", Holds, Property); }

UINT16 Part[HELN_EEPROM_WORDS];
heln_hw Hw;

}  // namespace

heln_hw *_VekHelnHw(VEK_ADAPTER_HANDLE) { return &Hw; }
VEK_STATUS VekReadEeprom16(VEK_ADAPTER_HANDLE, UINT32 Index, UINT16 *Value) {
    if (Index >= HELN_EEPROM_WORDS) return VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE;
    *Value = Part[Index];
    return VEK_SUCCESS;
}
VEK_STATUS VekWriteEeprom16(VEK_ADAPTER_HANDLE, UINT32, UINT16) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekGetEepromSize(VEK_ADAPTER_HANDLE, UINT32 *Size) {
    *Size = HELN_EEPROM_WORDS;
    return VEK_SUCCESS;
}
VEK_STATUS VekUpdateEepromChecksum(VEK_ADAPTER_HANDLE) { return VEK_NOT_IMPLEMENTED; }
VEK_STATUS VekCalculateEepromChecksum(VEK_ADAPTER_HANDLE Handle, UINT16 *Checksum) {
    return _VekHelnCalculateEepromSwChecksum(Handle, Checksum);
}
VEK_STATUS VekReadMacRegister32(VEK_ADAPTER_HANDLE, UINT32, UINT32 *Value) {
    *Value = 0;
    return VEK_SUCCESS;
}
VEK_STATUS VekWriteMacRegister32(VEK_ADAPTER_HANDLE, UINT32, UINT32) { return VEK_SUCCESS; }
VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }
void VekDelayMicroseconds(UINT32) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    std::memset(Part, 0xFF, sizeof Part);
    std::memcpy(Part, Data, Size < sizeof Part ? Size : sizeof Part);
    std::memset(static_cast<void *>(&Hw), 0, sizeof Hw);
    const VEK_ADAPTER_HANDLE Handle = nullptr;

    // A chain that cannot be trusted is forgotten (the software section's start stays 0).
    _VekHelnInitializeEepromInfo(Handle);
    if (Hw.eeprom.sw_section_start != 0) {
        for (UINT32 Section = heln_section_fw; Section <= heln_section_fn; ++Section) {
            const UINT32 Start = _VekHelnGetEepromSectionStartOffset(Handle, Section);
            Require(Start != 0 && Start + 2 < HELN_EEPROM_WORDS, "a kept section's header lies inside the part");
            _VekHelnVerifyEepromSignature(Handle, Section);
        }
    }
    UINT16 Sum = 0;
    _VekHelnCalculateEepromSwChecksum(Handle, &Sum);
    _VekHelnVerifyEepromSwChecksum(Handle);
    UINT8 Mac[6];
    _VekHelnReadMacAddressFromEeprom(Handle, VEK_MAC_ADDRESS_LAN, Mac);
    return 0;
}

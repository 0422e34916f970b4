// The 10 Gb family's 0xBABA checksum on an arbitrary NVM: the sum of the first 63 words and of the sections
// that pointer words 0x03-0x0F name (each a length word, then that many words), then its check against the
// stored word and its update. The words are answered from the fuzz input through the eeprom operations; a
// read outside the NVM fails as the hardware's would. Besides the sanitizers' findings, the run stops when the
// walk reads more words than the pointers can name, when a computed checksum is no 16-bit value, when the
// check and the stored word disagree, or when an update writes any word but the checksum word. The same words
// then go, as an image in memory of exactly their number, to the newer generation's checksum of an image
// (fixed-size sections among the pointed ones), which must read nothing but the image.
//
// Input layout: 1 control byte (bit 0: the NVM ends where the input ends, else it holds 64 Ki words with the
// words past the input erased; bit 1: the device's word count is the largest, else the image's), then the NVM
// words, low byte first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "prax_api.h"
#include "prax_osdep.h"
#include "vekcodes.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("NVM checksum", Holds, Property); }

std::vector<u16> Nvm;
u32 Reads = 0, Writes = 0;
bool ReadChecksumWord = false;
bool WroteOtherWord = false;
bool ImageOnly = false;  // set while an image's checksum is computed: no device access then

s32 NvmRead(struct prax_hw *, u16 offset, u16 *data) {
    Require(!ImageOnly, "an image's checksum reads no device word");
    ++Reads;
    if (offset >= Nvm.size()) return PRAX_FAIL_NVM_ACCESS;
    if (offset == PRAX_EEPROM_CHECKSUM) ReadChecksumWord = true;
    *data = Nvm[offset];
    return PRAX_SUCCESS;
}

s32 NvmWrite(struct prax_hw *, u16 offset, u16 data) {
    Require(!ImageOnly, "an image's checksum writes no device word");
    ++Writes;
    if (offset != PRAX_EEPROM_CHECKSUM) WroteOtherWord = true;
    if (offset >= Nvm.size()) return PRAX_FAIL_NVM_ACCESS;
    Nvm[offset] = data;
    return PRAX_SUCCESS;
}

// The 63 summed words, the 13 pointer words, a length word and at most 0xFFFF words for each pointer.
constexpr u32 kMostReads = PRAX_EEPROM_CHECKSUM + 13u * (2u + 0xFFFFu);

s32 InitParams(struct prax_hw *) { return PRAX_SUCCESS; }

}  // namespace

VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }

// The device calls the newer generation's checksum makes on its device path: never on an image's.
void VekDelayMilliseconds(UINT32) {}
VEK_STATUS VekWriteMacRegister32(VEK_ADAPTER_HANDLE, VEK_REGISTER, UINT32) {
    Require(false, "an image's checksum writes no register");
    return VEK_NOT_IMPLEMENTED;
}
UINT32 _VekReadMacReg(VEK_ADAPTER_HANDLE, UINT32) {
    Require(false, "an image's checksum reads no register");
    return 0;
}
s32 prax_acquire_swfw_semaphore(struct prax_hw *, u32) {
    Require(false, "an image's checksum takes no semaphore");
    return PRAX_FAIL_SEMAPHORE;
}
void prax_release_swfw_semaphore(struct prax_hw *, u32) { Require(false, "an image's checksum gives back no semaphore"); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 1) return 0;
    const bool Whole = (Data[0] & 1) == 0;
    const bool LargestDevice = (Data[0] & 2) != 0;
    ++Data;
    --Size;
    const size_t Given = Size / 2 > 0x10000 ? 0x10000 : Size / 2;
    Nvm.assign(Whole ? 0x10000 : Given, 0xFFFF);
    for (size_t i = 0; i < Given; ++i) Nvm[i] = static_cast<u16>(Data[2 * i] | Data[2 * i + 1] << 8);

    static prax_hw Hw;
    Hw = prax_hw{};
    Hw.eeprom.ops.read = NvmRead;
    Hw.eeprom.ops.write = NvmWrite;
    Hw.eeprom.ops.calc_checksum = prax_calc_eeprom_checksum_generic;

    Reads = Writes = 0;
    ReadChecksumWord = WroteOtherWord = false;
    const s32 Sum = prax_calc_eeprom_checksum_generic(&Hw);
    Require(Reads <= kMostReads, "the walk reads no more words than the pointers can name");
    Require(Sum == PRAX_FAIL_NVM_ACCESS || (Sum >= 0 && Sum <= 0xFFFF), "a checksum is a 16-bit word or a failure");
    // The words the sum covers; the checksum word among them only when a section reaches over it.
    const bool CoversChecksum = ReadChecksumWord;

    u16 Reported = 0;
    const s32 Valid = prax_validate_eeprom_checksum_generic(&Hw, &Reported);
    if (Sum < 0) {
        Require(Valid == Sum, "a checksum that cannot be computed is no verdict");
    } else if (Nvm.size() > PRAX_EEPROM_CHECKSUM) {
        Require(Reported == Sum, "the check reports the checksum computed");
        Require((Valid == PRAX_SUCCESS) == (Nvm[PRAX_EEPROM_CHECKSUM] == Sum),
                "the check holds exactly when the stored word is the checksum");
    } else {
        Require(Valid == PRAX_FAIL_NVM_ACCESS, "an NVM without its checksum word fails the check");
    }
    Require(Writes == 0, "the check writes nothing");

    const s32 Updated = prax_update_eeprom_checksum_generic(&Hw);
    Require(!WroteOtherWord && Writes <= 1, "an update writes the checksum word alone");
    if (Updated == PRAX_SUCCESS && !CoversChecksum) {
        Require(prax_validate_eeprom_checksum_generic(&Hw, nullptr) == PRAX_SUCCESS,
                "an NVM whose sections leave the checksum word out checks after its update");
    }

    if (Given == 0) return 0;  // no image: the checksum would be the device's
    std::vector<u16> Image(Given);
    for (size_t i = 0; i < Given; ++i) Image[i] = static_cast<u16>(Data[2 * i] | Data[2 * i + 1] << 8);
    Hw.eeprom.ops.init_params = InitParams;
    Hw.eeprom.word_size = LargestDevice || Given > 0xFFFF ? 0xFFFF : static_cast<u16>(Given);
    ImageOnly = true;
    const s32 ImageSum = prax_calc_checksum_M404(&Hw, Image.data(), static_cast<u32>(Image.size()));
    ImageOnly = false;
    Require(ImageSum < 0 || ImageSum <= 0xFFFF, "an image's checksum is a 16-bit word or a failure");
    return 0;
}

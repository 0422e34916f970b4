// The 100 Gb family's shadow RAM on arbitrary input: its size from GLNVM_GENS, word and buffer reads split at
// sectors, and the software checksum, the words answered from the input through the firmware's NVM read
// command. A command outside the shadow RAM the device reports, or longer than a sector, stops the run.
//
// Input layout: 6 control bytes (lock flag, size exponent, a read's offset and length (16 bits each)), then
// the shadow-RAM words, low byte first; words past the input read erased.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "lumo_type.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("shadow-RAM", Holds, Property); }

std::vector<UINT16> Shadow;
UINT32 Gens = 0, Fla = 0, Timer = 0;

}  // namespace

UINT32 lumo_rd32(lumo_hw *, UINT32 reg) {
    if (reg == LUMO_GLNVM_GENS) return Gens;
    if (reg == LUMO_GLNVM_FLA) return Fla;
    if (reg == LUMO_GLGEN_TIMER) return Timer += 10000;
    return 0;
}
void lumo_debug(lumo_hw *, UINT32, const CHAR *, ...) {}
void lumo_msec_delay(UINT32) {}
void *lumo_alloc_host_xj(UINT32 bytes) { return std::calloc(1, bytes); }
void lumo_free_host_xj(void *ptr) { std::free(ptr); }

INT32 lumo_aq_read_nvm(lumo_hw *hw, UINT8, UINT32 offset, UINT16 length, void *data, BOOLEAN, lumo_sq_cmd_details *) {
    Require(offset % 2 == 0 && length % 2 == 0, "a read command asks for whole words");
    Require(offset / 2 + length / 2 <= hw->nvm.sr_size, "a read command stays inside the shadow RAM");
    Require(length <= LUMO_SR_SECTOR_WORDS * 2, "a read command asks for a sector at most");
    auto *Out = static_cast<UINT8 *>(data);
    for (UINT32 i = 0; i < length / 2u; ++i) {
        const UINT32 At = offset / 2 + i;
        const UINT16 W = At < Shadow.size() ? Shadow[At] : 0xFFFF;
        Out[2 * i] = static_cast<UINT8>(W);
        Out[2 * i + 1] = static_cast<UINT8>(W >> 8);
    }
    return LUMO_SUCCESS;
}
INT32 lumo_aq_update_nvm(lumo_hw *, UINT8, UINT32, UINT16, void *, BOOLEAN, lumo_sq_cmd_details *) {
    return LUMO_ERR_NVM;
}
INT32 lumo_aq_request_resource(lumo_hw *, UINT16, UINT16, UINT32, UINT64 *time_left, lumo_sq_cmd_details *) {
    *time_left = 0;
    return LUMO_SUCCESS;
}
INT32 lumo_aq_release_resource(lumo_hw *, UINT16, UINT32, lumo_sq_cmd_details *) { return LUMO_SUCCESS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 6) return 0;
    static lumo_hw Hw;
    std::memset(static_cast<void *>(&Hw), 0, sizeof Hw);
    Fla = (Data[0] & 1) ? 0 : 0x40;
    // Every size the 3-bit field can name, up to 64 Ki words (exponent 7): the size is held in 32 bits.
    Gens = static_cast<UINT32>(Data[1] & 7) << 5;
    const UINT16 Offset = static_cast<UINT16>(Data[2] | Data[3] << 8);
    const UINT16 Words = static_cast<UINT16>((Data[4] | Data[5] << 8) & 0x1FFF);
    Data += 6;
    Size -= 6;
    Shadow.assign(Size / 2, 0);
    for (size_t i = 0; i < Shadow.size(); ++i) Shadow[i] = static_cast<UINT16>(Data[2 * i] | Data[2 * i + 1] << 8);
    Timer = 0;

    if (lumo_init_nvm(&Hw) != LUMO_SUCCESS) return 0;
    UINT16 W = 0;
    lumo_read_nvm_word(&Hw, Offset, &W);
    std::vector<UINT16> Buffer(Words);
    UINT16 Asked = Words;
    const INT32 Status = lumo_read_nvm_buffer(&Hw, Offset, &Asked, Buffer.data());
    Require(Asked <= Words, "a buffer read reports no more words than asked");
    Require(Status != LUMO_SUCCESS || Asked == Words, "a buffer read that succeeds reads every word");
    UINT16 Checksum = 0;
    lumo_validate_nvm_checksum(&Hw, &Checksum);
    return 0;
}

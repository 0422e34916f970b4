// The 40 Gb family's shadow RAM and the firmware's capability-list answer, on arbitrary input. The shadow RAM
// is answered from the input both ways the library reads it: through GLNVM_SRCTL/GLNVM_SRDATA (a small
// in-memory register file) and through the firmware's NVM read command; the capability list is the data
// buffer and the counts of a list-capabilities answer. Besides the sanitizers' findings, a read outside the
// shadow RAM the device reports, or a command longer than a sector, stops the run.
//
// Input layout: 12 control bytes (path and lock flags, size exponent, a read's offset and length (16 bits
// each), the answer's data length and element count, the caller's buffer size (16 bits each), the list kind),
// then 2 bytes giving the capability answer's length L, L bytes of answer, then the shadow-RAM words.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "ostra_adminq.h"
#include "ostra_adminq_cmd.h"
#include "ostra_osdep.h"
#include "ostra_type.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekos.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("shadow-RAM", Holds, Property); }

std::vector<UINT16> Shadow;  // the words the input gives; words past them read erased
UINT32 Gens = 0, Fla = 0, Srctl = OSTRA_GLNVM_SRCTL_DONE, Srdata = 0, Timer = 0;
const UINT8 *Answer = nullptr;
UINT16 AnswerBytes = 0, AnswerLength = 0, AnswerCount = 0;

UINT16 Word(UINT32 At) { return At < Shadow.size() ? Shadow[At] : 0xFFFF; }

}  // namespace

UINT32 ostra_rd32(ostra_hw *, UINT32 reg) {
    switch (reg) {
    case OSTRA_GLNVM_GENS: return Gens;
    case OSTRA_GLNVM_FLA: return Fla;
    case OSTRA_GLNVM_SRCTL: return Srctl;
    case OSTRA_GLNVM_SRDATA: return Srdata;
    case OSTRA_GLVFGEN_TIMER: return Timer += 10000;
    default: return 0;
    }
}

void ostra_wr32(ostra_hw *hw, UINT32 reg, UINT32 value) {
    if (reg != OSTRA_GLNVM_SRCTL || (value & OSTRA_GLNVM_SRCTL_START) == 0) return;
    const UINT32 At = (value & OSTRA_GLNVM_SRCTL_ADDR_MASK) >> OSTRA_GLNVM_SRCTL_ADDR_SHIFT;
    Require(At < hw->nvm.sr_size, "a register read stays inside the shadow RAM");
    Srdata = static_cast<UINT32>(Word(At)) << OSTRA_GLNVM_SRDATA_RDDATA_SHIFT;
    Srctl = OSTRA_GLNVM_SRCTL_DONE;
}

void ostra_debug(ostra_hw *, UINT32, const CHAR *, ...) {}
VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }
void VekDelayMilliseconds(UINT32) {}

INT32 ostra_allocate_virt_mem(ostra_hw *, ostra_virt_mem *mem, UINT32 size) {
    mem->va = std::calloc(1, size);
    mem->size = size;
    return mem->va != nullptr ? OSTRA_SUCCESS : OSTRA_ERR_NO_MEMORY;
}

INT32 ostra_free_virt_mem(ostra_hw *, ostra_virt_mem *mem) {
    std::free(mem->va);
    mem->va = nullptr;
    return OSTRA_SUCCESS;
}

void ostra_fill_default_direct_cmd_desc(ostra_aq_desc *desc, UINT16 opcode) {
    std::memset(static_cast<void *>(desc), 0, sizeof *desc);
    desc->opcode = opcode;
}

namespace {

// The NVM read command: bytes of the shadow RAM, little-endian words.
void AnswerNvmRead(const ostra_hw &hw, const ostra_aq_desc &desc, void *buff, UINT16 buff_size) {
    UINT16 length = 0;
    UINT32 offset = 0;
    std::memcpy(&length, desc.params.raw + 2, sizeof length);
    std::memcpy(&offset, desc.params.raw + 4, sizeof offset);
    Require(offset % 2 == 0 && length % 2 == 0, "a read command asks for whole words");
    Require(offset / 2 + length / 2 <= hw.nvm.sr_size, "a read command stays inside the shadow RAM");
    Require(length <= OSTRA_SR_SECTOR_SIZE_IN_WORDS * 2 && length <= buff_size, "a read command fits a sector");
    auto *Out = static_cast<UINT8 *>(buff);
    for (UINT32 i = 0; i < length / 2u; ++i) {
        const UINT16 W = Word(offset / 2 + i);
        Out[2 * i] = static_cast<UINT8>(W);
        Out[2 * i + 1] = static_cast<UINT8>(W >> 8);
    }
}

}  // namespace

// The firmware's answers: the NVM read from the shadow RAM, a capability list from the input's data and
// counts, the NVM resource granted, anything else done with nothing to say.
INT32 ostra_asq_send_command(ostra_hw *hw, ostra_aq_desc *desc, void *buff, UINT16 buff_size, ostra_asq_cmd_details *) {
    if (desc->opcode == ostra_aqc_opc_nvm_read) {
        AnswerNvmRead(*hw, *desc, buff, buff_size);
    } else if (desc->opcode == ostra_aqc_opc_list_func_capabilities ||
               desc->opcode == ostra_aqc_opc_list_dev_capabilities) {
        if (buff != nullptr) std::memcpy(buff, Answer, AnswerBytes < buff_size ? AnswerBytes : buff_size);
        desc->datalen = AnswerLength;
        const UINT32 Count = AnswerCount;
        std::memcpy(desc->params.raw + 4, &Count, sizeof Count);
    } else if (desc->opcode == ostra_aqc_opc_request_resource) {
        std::memset(desc->params.raw + 4, 0, 4);
    }
    return OSTRA_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 14) return 0;
    static ostra_hw Hw;
    std::memset(static_cast<void *>(&Hw), 0, sizeof Hw);
    Hw.flags = (Data[0] & 1) ? OSTRA_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE : 0;
    Fla = (Data[0] & 2) ? 0 : OSTRA_GLNVM_FLA_LOCKED;
    // Every size the 3-bit field can name, up to 64 Ki words (exponent 7): the size is held in 32 bits, and the
    // register path, which reaches the first 32 Ki words, must refuse the words past them.
    Gens = static_cast<UINT32>(Data[1] & 7) << OSTRA_GLNVM_GENS_SR_SIZE_SHIFT;
    const UINT16 Offset = static_cast<UINT16>(Data[2] | Data[3] << 8);
    const UINT16 Words = static_cast<UINT16>((Data[4] | Data[5] << 8) & 0x1FFF);
    AnswerLength = static_cast<UINT16>(Data[6] | Data[7] << 8);
    AnswerCount = static_cast<UINT16>(Data[8] | Data[9] << 8);
    const UINT16 BufferSize = static_cast<UINT16>((Data[10] | Data[11] << 8) & 0xFFF);
    const UINT16 Kind = (Data[0] & 4) ? ostra_aqc_opc_list_dev_capabilities : ostra_aqc_opc_list_func_capabilities;
    size_t Length = static_cast<size_t>(Data[12] | Data[13] << 8);
    Data += 14;
    Size -= 14;
    if (Length > Size) Length = Size;
    Answer = Data;
    AnswerBytes = static_cast<UINT16>(Length);
    Data += Length;
    Size -= Length;
    Shadow.assign(Size / 2, 0);
    for (size_t i = 0; i < Shadow.size(); ++i) Shadow[i] = static_cast<UINT16>(Data[2 * i] | Data[2 * i + 1] << 8);
    Srctl = OSTRA_GLNVM_SRCTL_DONE;
    Timer = 0;

    if (ostra_init_nvm(&Hw) == OSTRA_SUCCESS) {
        UINT16 W = 0;
        ostra_read_nvm_word(&Hw, Offset, &W);
        std::vector<UINT16> Buffer(Words);
        UINT16 Asked = Words;
        const INT32 Status = ostra_read_nvm_buffer(&Hw, Offset, &Asked, Buffer.data());
        Require(Asked <= Words, "a buffer read reports no more words than asked");
        Require(Status != OSTRA_SUCCESS || Asked == Words, "a buffer read that succeeds reads every word");
        UINT16 Checksum = 0;
        ostra_validate_nvm_checksum(&Hw, &Checksum);
    }

    std::vector<UINT8> List(BufferSize);
    UINT16 DataSize = 0;
    ostra_aq_discover_capabilities(&Hw, List.data(), BufferSize, &DataSize, Kind, nullptr);
    Require(Hw.num_ports <= 4, "at most four ports are counted");
    return 0;
}

// The vadre family's mailboxes on arbitrary firmware answers: a PF, VF or switch-manager mailbox connected,
// then driven by a list of steps (process the mailbox, queue a message to send, ask whether it is ready,
// disconnect and connect again) while every read of the mailbox's read window and control register is
// answered by the next dword of the input, as the far side would have left it. The messages received go to a
// parser stub that checks what the FIFO hands over (the TLV parse itself has a target of its own). Besides the
// sanitizers' findings, the run stops when a message handed over does not lie wholly inside the receive FIFO,
// when a register outside the mailbox's own is written, or when a FIFO holds more than it can or more is
// counted sent or in flight than was queued or fits the window.
//
// Input layout: 1 byte choosing the mailbox (0 PF, 1 VF, 2 switch manager; the PF's index in the upper bits,
// bit 7 the FPGA flag), 1 byte N, N step bytes, then the firmware's dwords (little-endian) until the input ends;
// a read after them returns what the register holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fuzz_support.h"
#include "vadre_api.h"
#include "vadre_type.h"
#include "vekcodes.h"
#include "vekdebug.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("mailbox", Holds, Property); }

std::unordered_map<UINT32, UINT32> Registers;
const uint8_t *Answers = nullptr;
size_t AnswerBytes = 0;
const vadre_mbx_info *Mailbox = nullptr;

// The mailbox's own registers: its control register, its write window and the read window beside it.
bool OwnRegister(UINT32 Reg) {
    const UINT32 len = Mailbox->mbmem_len;
    const UINT32 write = Mailbox->mbmem_reg, read = Mailbox->mbmem_reg ^ len;
    return Reg == Mailbox->mbx_reg || (Reg >= write && Reg < write + len) || (Reg >= read && Reg < read + len);
}

bool Answered(UINT32 Reg) {
    const UINT32 len = Mailbox->mbmem_len, read = Mailbox->mbmem_reg ^ len;
    return Reg == Mailbox->mbx_reg || (Reg >= read && Reg < read + len);
}

}  // namespace

UINT32 vadre_read_reg(vadre_hw *, UINT32 reg) {
    if (Mailbox != nullptr && Answered(reg) && AnswerBytes >= 4) {
        const UINT32 value = static_cast<UINT32>(Answers[0] | Answers[1] << 8 | Answers[2] << 16) |
                             static_cast<UINT32>(Answers[3]) << 24;
        Answers += 4;
        AnswerBytes -= 4;
        return value;
    }
    const auto found = Registers.find(reg);
    return found == Registers.end() ? 0 : found->second;
}

void vadre_write_reg(vadre_hw *, UINT32 reg, UINT32 value) {
    Require(Mailbox == nullptr || OwnRegister(reg), "the mailbox writes its own registers only");
    Registers[reg] = value;
}

void vadre_usec_delay(UINT32) {}
VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }

// What the receive path hands the parser: a whole message inside the receive FIFO.
INT32 vadre_tlv_msg_parse(vadre_hw *, UINT32 *msg, vadre_mbx_info *mbx, const vadre_msg_data *) {
    const UINT32 *begin = mbx->rx.buffer, *end = mbx->rx.buffer + mbx->rx.size;
    Require(msg >= begin && msg < end, "a message handed over starts inside the receive FIFO");
    const UINT32 dwords = 1 + ((msg[0] >> 20) + 3) / 4;
    Require(dwords <= static_cast<UINT32>(end - msg), "a message handed over ends inside the receive FIFO");
    UINT32 sum = 0;
    for (UINT32 i = 0; i < dwords; ++i) sum += msg[i];
    return (sum & 1) != 0 ? VADRE_ERR_PARAM : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 2) return 0;
    const UINT8 Kind = Data[0] & 3;
    const UINT8 Index = (Data[0] >> 2) & 0x1F;
    const bool Fpga = (Data[0] & 0x80) != 0;
    size_t Steps = Data[1];
    Data += 2;
    Size -= 2;
    if (Steps > Size) Steps = Size;
    const uint8_t *Step = Data;
    Answers = Data + Steps;
    AnswerBytes = Size - Steps;
    Registers.clear();
    Mailbox = nullptr;

    // Records of their own on the heap, so that a read or write past the mailbox is caught.
    auto Hw = std::make_unique<vadre_hw>();
    auto Mbx = std::make_unique<vadre_mbx_info>();
    Hw->fpga = Fpga ? TRUE : FALSE;
    INT32 Init = 0;
    if (Kind == 2) {
        Init = vadre_sm_mbx_init(Hw.get(), Mbx.get(), nullptr);
    } else {
        Hw->mac.type = Kind == 0 ? vadre_mac_pf : vadre_mac_vf;
        Init = vadre_pfvf_mbx_init(Hw.get(), Mbx.get(), nullptr, Index);
    }
    if (Init != 0) return 0;
    Mailbox = Mbx.get();
    vadre_mbx_info *const M = Mbx.get();
    auto Holds = [M] {
        Require(M->state <= VADRE_STATE_DISCONNECT, "the mailbox is in one of its states");
        Require(static_cast<UINT16>(M->rx.tail - M->rx.head) <= M->rx.size, "the receive FIFO holds no more than it can");
        Require(static_cast<UINT16>(M->tx.tail - M->tx.head) <= M->tx.size, "the send FIFO holds no more than it can");
        Require(static_cast<UINT32>(static_cast<UINT16>(M->rx.tail - M->rx.head)) + M->pushed <= M->rx.size,
                "the received dwords of a partial message fit beside the whole ones");
        Require(M->pulled <= static_cast<UINT16>(M->tx.tail - M->tx.head), "no more dwords are sent than were queued");
        Require(M->tail_len < M->mbmem_len, "no more dwords are in flight than the window holds");
    };

    M->ops.connect(Hw.get(), M);
    Holds();
    std::vector<UINT32> Message(1100);
    for (size_t s = 0; s < Steps; ++s) {
        const UINT8 Op = Step[s];
        switch (Op & 3) {
            case 0: M->ops.process(Hw.get(), M); break;
            case 1: {
                // A message of (Op >> 2) * 36 bytes (past the send FIFO at the top), its dwords numbered.
                const UINT32 Bytes = static_cast<UINT32>(Op >> 2) * 36;
                Message[0] = Bytes << 20 | 0x1;
                for (UINT32 i = 1; i <= Bytes / 4; ++i) Message[i] = i;
                M->ops.enqueue_tx(Hw.get(), M, Message.data());
                break;
            }
            case 2:
                M->ops.rx_ready(M);
                M->ops.tx_ready(M, static_cast<UINT16>(Op >> 2));
                M->ops.tx_complete(M);
                break;
            case 3:
                M->ops.disconnect(Hw.get(), M);
                M->ops.connect(Hw.get(), M);
                break;
        }
        Holds();
    }
    M->ops.disconnect(Hw.get(), M);
    Holds();
    Mailbox = nullptr;
    return 0;
}

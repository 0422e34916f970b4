// What a virtual function of the 10 Gb family needs of the shared code: the translation of its register
// offsets into its physical function's window, and the MAC operations of a VF, which asks its PF's driver by
// mailbox messages for what it does not own.
#include <array>
#include <cstring>

#include "prax_api.h"
#include "prax_osdep.h"

namespace {

// A register of the VF's own map and where its physical function shows it: base + step x VF index.
struct PraxVfRegister {
    u32 vf_offset;
    u32 pf_base;
    // A step of 0 puts the register of each VF at the same PF address. Otherwise the VFs lie side
    // by side: offset 0x0100 of VF 3 becomes 0x0B00 + 4 x 3 = 0x0B0C.
    u32 step;
};

// Matched by exact offset. The entries from 0x101C to 0x2024 sit inside the queue ranges, but
// their step counts VFs, not queues, so their low parts (0x1C, 0x20, 0x24, 0x34) are left out of
// the matching queue lists below.
constexpr std::array<PraxVfRegister, 21> PRAX_VF_REGISTERS = {{
    {0x0000, 0x0300, 4},  {0x0008, 0x0008, 0},  {0x0010, 0x42A4, 0},  {0x0048, 0x0048, 0},
    {0x0100, 0x0B00, 4},  {0x0104, 0x0C00, 4},  {0x0108, 0x0D00, 4},  {0x010C, 0x0E00, 4},
    {0x0110, 0x0F00, 4},  {0x0114, 0x4D00, 4},  {0x0140, 0x4E00, 4},  {0x02FC, 0x4C00, 4},
    {0x0300, 0xEA00, 4},  {0x101C, 0x101C, 0x40}, {0x1020, 0x1020, 0x40}, {0x1024, 0xD020, 0x40},
    {0x1034, 0xD01C, 0x40}, {0x201C, 0x8300, 4},  {0x2020, 0x8400, 8},  {0x2024, 0x8404, 8},
    {0x3190, 0x3190, 0},
}};

// The message memory: all 16 words are the VF's own (words 4-15 left untranslated would reach PF registers
// 0x210-0x23C).
constexpr u32 PRAX_VF_MBMEM = 0x200, PRAX_PF_MBMEM = 0x13000, PRAX_MBMEM_STRIDE = 0x40, PRAX_MBMEM_WORDS = 16;

// Four queues a function in the PF's 128: the functions from 32 on have none, and their queue registers no place.
constexpr u32 PRAX_VF_QUEUES = 4, PRAX_VF_QUEUE_STRIDE = 0x40, PRAX_PF_QUEUES = 128;
// Offsets inside one 0x40-byte queue block. The receive and transmit lists differ (0x14 is receive
// only, 0x38 and 0x3C transmit only), and an offset in neither the list nor the table passes
// through untranslated.
constexpr std::array<u32, 8> PRAX_VF_RX_QUEUE_REGISTERS = {0x0, 0x4, 0x8, 0xC, 0x10, 0x14, 0x18, 0x28};
constexpr std::array<u32, 9> PRAX_VF_TX_QUEUE_REGISTERS = {0x0, 0x4, 0x8, 0xC, 0x10, 0x18, 0x28, 0x38, 0x3C};

// Splits an offset into queue number and register within the queue, and accepts it only if the
// register is listed. With base 0x1000, offset 0x1068 gives queue 1 and register 0x28. Both
// outputs are also written for an unlisted register, so use them only after true.
constexpr bool prax_vf_queue_register(u32 offset, u32 base, const u32 *first, const u32 *last, u32 &queue,
                                      u32 &reg) {
    if (offset < base || offset >= base + PRAX_VF_QUEUES * PRAX_VF_QUEUE_STRIDE) return false;
    queue = (offset - base) / PRAX_VF_QUEUE_STRIDE;
    reg = (offset - base) % PRAX_VF_QUEUE_STRIDE;
    for (const u32 *r = first; r != last; ++r)
        if (*r == reg) return true;
    return false;
}

}  // namespace

// Tries the fixed table, then the message memory, then the receive and transmit queues. An offset
// none of them takes comes back unchanged.
u32 prax_virt_get_mac_register_offset(u32 offset, u32 vf) {
    for (const PraxVfRegister &r : PRAX_VF_REGISTERS)
        if (r.vf_offset == offset) return r.pf_base + r.step * vf;
    // Word-aligned offsets only: 0x208 of VF 2 becomes 0x13000 + 0x80 + 8 = 0x13088.
    if (offset >= PRAX_VF_MBMEM && offset < PRAX_VF_MBMEM + 4 * PRAX_MBMEM_WORDS && offset % 4 == 0)
        return PRAX_PF_MBMEM + PRAX_MBMEM_STRIDE * vf + (offset - PRAX_VF_MBMEM);
    u32 queue = 0, reg = 0;
    // A queue past the PF's last would put the function's queue registers on the PF's filter tables (VF 49's
    // receive queue 0 on the VLAN pool filters at 0xF100): it maps to an offset no register window takes.
    const bool has_queues = vf < PRAX_PF_QUEUES / PRAX_VF_QUEUES;
    if (prax_vf_queue_register(offset, 0x1000, PRAX_VF_RX_QUEUE_REGISTERS.begin(), PRAX_VF_RX_QUEUE_REGISTERS.end(),
                               queue, reg)) {
        if (!has_queues) return PRAX_VF_NO_REGISTER;
        const u32 pf_queue = PRAX_VF_QUEUES * vf + queue;
        // PF receive queues lie in two blocks. The upper base is 0xC000 because the full queue
        // number is still multiplied: VF 16, queue 0 is PF queue 64, at 0xC000 + 0x1000 = 0xD000.
        // VF 5, queue 1 is PF queue 21, at 0x1540.
        return (pf_queue < 64 ? 0x1000u : 0xC000u) + PRAX_VF_QUEUE_STRIDE * pf_queue + reg;
    }
    if (prax_vf_queue_register(offset, 0x2000, PRAX_VF_TX_QUEUE_REGISTERS.begin(), PRAX_VF_TX_QUEUE_REGISTERS.end(),
                               queue, reg)) {
        if (!has_queues) return PRAX_VF_NO_REGISTER;
        // Transmit queues are one unbroken block, so no split is needed: the last one, queue 3 of
        // VF 31, is PF queue 127 at 0x7FC0.
        return 0x6000 + PRAX_VF_QUEUE_STRIDE * (PRAX_VF_QUEUES * vf + queue) + reg;
    }
    return offset;
}

// ---- Messages -------------------------------------------------------------------------------------------------------

namespace {

// Word 0 of every request and answer: the type in bits 15:0, a small argument in bits 23:16 and the three flags.
constexpr u32 PRAX_VT_MSGTYPE_ACK = 0x80000000, PRAX_VT_MSGTYPE_NACK = 0x40000000, PRAX_VT_MSGTYPE_CTS = 0x20000000;
constexpr u32 PRAX_VT_MSGINFO_SHIFT = 16;

// These values travel in word 0 and come back in the answer, where the callers compare them, so
// both drivers must agree on them.
enum : u32 {
    PRAX_VF_RESET = 1,
    PRAX_VF_SET_MAC_ADDR = 2,
    PRAX_VF_SET_MULTICAST = 3,
    PRAX_VF_SET_VLAN = 4,
    PRAX_VF_SET_LPE = 5,
    PRAX_VF_SET_MACVLAN = 6,
    PRAX_VF_API_NEGOTIATE = 8,
};

// Each message type with the words a request carries.
struct PraxVfMessage {
    u32 type;
    // Counts word 0 as well. Except for the reset, a message whose answer is awaited reads back
    // the same number of words.
    u16 words;
};
constexpr std::array<PraxVfMessage, 7> PRAX_VF_MESSAGES = {{
    {PRAX_VF_RESET, 1},
    {PRAX_VF_SET_MAC_ADDR, 3},
    {PRAX_VF_SET_MULTICAST, 16},
    {PRAX_VF_SET_VLAN, 2},
    {PRAX_VF_SET_LPE, 2},
    {PRAX_VF_SET_MACVLAN, 3},
    {PRAX_VF_API_NEGOTIATE, 3},
}};
// A type missing from the table yields 0 words, so a new message needs its entry there before it
// can be sent.
constexpr u16 prax_vf_message_words(u32 type) {
    for (const PraxVfMessage &m : PRAX_VF_MESSAGES)
        if (m.type == type) return m.words;
    return 0;
}
// The answer is longer than the one-word request: word 0, two words of MAC address and the
// multicast filter type.
constexpr u16 PRAX_VF_RESET_ANSWER_WORDS = 4;
// Two 16-bit hashes fit a word, and 15 words remain after word 0 of the 16-word message.
constexpr u32 PRAX_VF_MC_ADDRS = 30;

// VF registers (its own offsets; the register path translates them).
constexpr u32 PRAX_VFCTRL = 0x0, PRAX_VFSTATUS = 0x8, PRAX_VFLINKS = 0x10, PRAX_VFEICR = 0x100, PRAX_VFEIMC = 0x10C,
              PRAX_VFPSRTYPE = 0x300;
constexpr u32 PRAX_VF_RESET_BIT = 0x4000000, PRAX_VF_QUEUE_ENABLE = 0x2000000;
constexpr u32 PRAX_VFLINKS_UP = 0x40000000, PRAX_VFLINKS_SPEED = 0x30000000;
constexpr u32 PRAX_VF_RESET_CHECKS = 200;
// The queue register sets a VF owns: its four queues (a fifth set would be the next VF's or the PF's).
constexpr u32 PRAX_VF_QUEUE_SETS = 4;

// Lowest byte first: words 0x33221100 and 0x5544 give 00 11 22 33 44 55. The upper half of the
// second word is ignored.
void prax_message_to_address(const u32 *words, u8 *address) {
    for (int i = 0; i < 4; ++i) address[i] = static_cast<u8>(words[0] >> (8 * i));
    address[4] = static_cast<u8>(words[1]);
    address[5] = static_cast<u8>(words[1] >> 8);
}

// The inverse of prax_message_to_address. A null address is sent as six zero bytes; otherwise six
// bytes must be readable.
void prax_address_to_message(const u8 *address, u32 *words) {
    words[0] = 0;
    words[1] = 0;
    if (address == nullptr) return;
    for (int i = 0; i < 4; ++i) words[0] |= static_cast<u32>(address[i]) << (8 * i);
    words[1] = address[4] | static_cast<u32>(address[5]) << 8;
}

}  // namespace

// Both buffers must hold size words, and callers pass the same one twice, so the answer overwrites
// the request. If the write fails, no answer is read. Success means the exchange took place, not
// that the PF agreed: the caller still has to look at the flags in word 0.
s32 praxvf_write_msg_read_ack(struct prax_hw *hw, u32 *msg, u32 *retmsg, u16 size) {
    const s32 status = prax_write_posted_mbx(hw, msg, size, 0);
    if (status != PRAX_SUCCESS) return status;
    return prax_read_posted_mbx(hw, retmsg, size, 0);
}

// ---- Start, identity, stop -------------------------------------------------------------------------------------------

s32 prax_start_hw_vf(struct prax_hw *hw) {
    hw->adapter_stopped = FALSE;
    return PRAX_SUCCESS;
}

s32 prax_init_hw_vf(struct prax_hw *hw) {
    const s32 status = hw->mac.ops.start_hw(hw);
    // Runs whatever start_hw returned. It copies the permanent address, which prax_reset_hw_vf
    // fills from the PF's answer, so the reset has to come first for that address to be used.
    hw->mac.ops.get_mac_addr(hw, hw->mac.addr);
    return status;
}

s32 prax_get_mac_addr_vf(struct prax_hw *hw, u8 *mac_addr) {
    std::memcpy(mac_addr, hw->mac.perm_addr, 6);
    return PRAX_SUCCESS;
}

s32 prax_setup_mac_link_vf(struct prax_hw *, prax_link_speed, BOOLEAN) { return PRAX_SUCCESS; }

// Marks the adapter stopped, then quiets interrupts, then the transmit and receive queues. The
// queue counts come from hw->mac, so those must be set before this is called.
s32 prax_stop_adapter_vf(struct prax_hw *hw) {
    hw->adapter_stopped = TRUE;
    PRAX_WRITE_REG(hw, PRAX_VFEIMC, 7);
    (void)PRAX_READ_REG(hw, PRAX_VFEICR);
    for (u32 q = 0; q < hw->mac.max_tx_queues; ++q) PRAX_WRITE_REG(hw, 0x2028 + 0x40 * q, PRAX_VF_RESET_BIT);
    for (u32 q = 0; q < hw->mac.max_rx_queues; ++q) {
        const u32 reg = 0x1028 + 0x40 * q;
        // Read, modify, write: the enable bit goes and the other settings of the receive queue
        // stay, unlike the transmit queues above, whose whole register is replaced.
        PRAX_WRITE_REG(hw, reg, PRAX_READ_REG(hw, reg) & ~PRAX_VF_QUEUE_ENABLE);
    }
    // The status read that follows pushes the posted writes out to the device, so that the 2 ms
    // wait begins after they have arrived.
    PRAX_WRITE_REG(hw, PRAX_VFPSRTYPE, 0);
    (void)PRAX_READ_REG(hw, PRAX_VFSTATUS);
    msec_delay(2);
    return PRAX_SUCCESS;
}

// Covers all four queue sets whatever max_tx_queues and max_rx_queues say, so settings left in a
// queue that is not in use now are cleared too.
void prax_virt_clr_reg(struct prax_hw *hw) {
    for (u32 n = 0; n < PRAX_VF_QUEUE_SETS; ++n) {
        const u32 q = 0x40 * n;
        PRAX_WRITE_REG(hw, 0x1010 + q, 0);
        PRAX_WRITE_REG(hw, 0x1018 + q, 0);
        PRAX_WRITE_REG(hw, 0x1028 + q, 0);
        PRAX_WRITE_REG(hw, 0x1014 + q, 0x402);
        PRAX_WRITE_REG(hw, 0x2010 + q, 0);
        PRAX_WRITE_REG(hw, 0x2018 + q, 0);
        PRAX_WRITE_REG(hw, 0x2028 + q, 0);
        PRAX_WRITE_REG(hw, 0x203C + q, 0);
        PRAX_WRITE_REG(hw, 0x2038 + q, 0);
        PRAX_WRITE_REG(hw, 0x100C + q, 0xA200);
        PRAX_WRITE_REG(hw, 0x200C + q, 0x2A00);
    }
    (void)PRAX_READ_REG(hw, PRAX_VFSTATUS);
}

// Stops the adapter, resets it, waits for the reset to end, puts the queue registers back to their
// starting values, and then asks the PF for the MAC address. The message comes last because it
// needs the reset to be over.
s32 prax_reset_hw_vf(struct prax_hw *hw) {
    PRAX_DEBUGFUNC("prax_reset_hw_vf");
    hw->mac.ops.stop_adapter(hw);
    PRAX_DEBUGOUT("%s: Issuing a function level reset to MAC\n");
    if (!hw->mac.is_fpga) {
        PRAX_WRITE_REG(hw, PRAX_VFCTRL, PRAX_VF_RESET_BIT);
        (void)PRAX_READ_REG(hw, PRAX_VFSTATUS);
    }
    msec_delay(50);
    u32 checks = 0;
    // Success from prax_check_for_rst means a reset is still being signalled, so the loop runs
    // until it reports otherwise. 200 checks 5 microseconds apart add about 1 ms to the 50 ms
    // above before giving up.
    while (checks < PRAX_VF_RESET_CHECKS && prax_check_for_rst(hw, 0) == PRAX_SUCCESS) {
        ++checks;
        usec_delay(5);
    }
    if (checks == PRAX_VF_RESET_CHECKS) return PRAX_FAIL_RESET;

    PRAX_WRITE_REG(hw, PRAX_VFPSRTYPE, 0);
    prax_virt_clr_reg(hw);

    // prax_check_mac_link_vf takes a timeout of 0 as a reason to doubt the link, so a non-zero
    // value is restored before messages start again.
    hw->mbx.timeout = 2000;
    u32 msg[PRAX_VF_RESET_ANSWER_WORDS] = {PRAX_VF_RESET};
    (void)prax_write_posted_mbx(hw, msg, prax_vf_message_words(PRAX_VF_RESET), 0);
    msec_delay(10);
    // The result of the write was dropped: a request that did not get through shows up here as a
    // missing answer.
    const s32 status = prax_read_posted_mbx(hw, msg, PRAX_VF_RESET_ANSWER_WORDS, 0);
    if (status != PRAX_SUCCESS) return status;
    // The whole word is compared, so an answer with any further bit set ends in
    // PRAX_FAIL_BAD_MAC_ADDRESS. A refusal is not an error: perm_addr keeps its former value and
    // the reset still succeeds.
    if (msg[0] == (PRAX_VF_RESET | PRAX_VT_MSGTYPE_ACK)) {
        prax_message_to_address(&msg[1], hw->mac.perm_addr);
    } else if (msg[0] != (PRAX_VF_RESET | PRAX_VT_MSGTYPE_NACK)) {
        return PRAX_FAIL_BAD_MAC_ADDRESS;
    }
    hw->mac.mc_filter_type = static_cast<s32>(msg[3]);
    return PRAX_SUCCESS;
}

// ---- Link -------------------------------------------------------------------------------------------------------------

s32 prax_check_mac_link_vf(struct prax_hw *hw, prax_link_speed *speed, BOOLEAN *link_up, BOOLEAN) {
    s32 result = PRAX_SUCCESS;
    // get_link_status set to TRUE means the link must be checked anew. While it is FALSE the link
    // is reported up without reading the link register, and *speed is left as the caller passed
    // it.
    if (prax_check_for_rst(hw, 0) == PRAX_SUCCESS || hw->mbx.timeout == 0) hw->mac.get_link_status = TRUE;
    if (hw->mac.get_link_status) {
        // A lambda so that each early return leaves get_link_status TRUE: the link is then
        // reported down and the next call checks again.
        [&] {
            u32 links = PRAX_READ_REG(hw, PRAX_VFLINKS);
            if ((links & PRAX_VFLINKS_UP) == 0) return;
            if (hw->mac.type == prax_mac_m402_vf) {
                // On this MAC type the link must stay up through five more reads, 100 microseconds
                // apart; one read showing it down ends the check.
                for (int i = 0; i < 5; ++i) {
                    usec_delay(100);
                    links = PRAX_READ_REG(hw, PRAX_VFLINKS);
                    if ((links & PRAX_VFLINKS_UP) == 0) return;
                }
            }
            switch (links & PRAX_VFLINKS_SPEED) {
            case 0x30000000: *speed = PRAX_SPEED_10G_FULL; break;
            case 0x20000000: *speed = PRAX_SPEED_1G_FULL; break;
            case 0x10000000: *speed = PRAX_SPEED_100M_FULL; break;
            default: break;
            }
            u32 word = 0;
            // Link up in the register is not enough: the PF must also have left a message with CTS
            // set. A failed read reports the link down but returns success, though *speed may
            // already be written.
            if (prax_read_mbx(hw, &word, 1, 0) != PRAX_SUCCESS) return;
            if (word & PRAX_VT_MSGTYPE_CTS) {
                if (hw->mbx.timeout == 0) {
                    result = -1;
                } else {
                    hw->mac.get_link_status = FALSE;
                }
            } else if (word & PRAX_VT_MSGTYPE_NACK) {
                result = -1;
            }
        }();
    }
    *link_up = hw->mac.get_link_status ? FALSE : TRUE;
    return result;
}

// ---- Addresses and filters -------------------------------------------------------------------------------------------

s32 prax_set_rar_vf(struct prax_hw *hw, u32, u8 *addr, u32, u32) {
    u32 msg[3] = {PRAX_VF_SET_MAC_ADDR};
    prax_address_to_message(addr, &msg[1]);
    const s32 status = praxvf_write_msg_read_ack(hw, msg, msg, prax_vf_message_words(PRAX_VF_SET_MAC_ADDR));
    if (status != PRAX_SUCCESS) return status;
    // CTS may accompany any answer, so it is masked out first: 0x60000002 becomes 0x40000002, a
    // refusal. The current address then returns to the permanent one; other answers count as
    // acceptance.
    if ((msg[0] & ~PRAX_VT_MSGTYPE_CTS) == (PRAX_VF_SET_MAC_ADDR | PRAX_VT_MSGTYPE_NACK)) {
        std::memcpy(hw->mac.addr, hw->mac.perm_addr, 6);
        return PRAX_FAIL_MAILBOX;
    }
    return PRAX_SUCCESS;
}

s32 praxvf_set_uc_addr_vf(struct prax_hw *hw, u32 index, u8 *addr) {
    // The index shares word 0 with the type and the flags, so it must stay below 256 to keep to
    // bits 23:16.
    u32 msg[3] = {PRAX_VF_SET_MACVLAN | (index << PRAX_VT_MSGINFO_SHIFT)};
    prax_address_to_message(addr, &msg[1]);
    // Saved because the answer lands in msg. A refusal repeats the index: for index 2 the request
    // is 0x00020006 and the refusal 0x40020006.
    const u32 request = msg[0];
    const s32 status = praxvf_write_msg_read_ack(hw, msg, msg, prax_vf_message_words(PRAX_VF_SET_MACVLAN));
    if (status != PRAX_SUCCESS) return status;
    if ((msg[0] & ~PRAX_VT_MSGTYPE_CTS) == (request | PRAX_VT_MSGTYPE_NACK)) return PRAX_FAIL_NO_MEMORY;
    return PRAX_SUCCESS;
}

s32 prax_set_vfta_vf(struct prax_hw *hw, u32 vlan, u32, BOOLEAN vlan_on, BOOLEAN) {
    u32 msg[2] = {PRAX_VF_SET_VLAN | (static_cast<u32>(vlan_on ? 1 : 0) << PRAX_VT_MSGINFO_SHIFT), vlan};
    const s32 status = praxvf_write_msg_read_ack(hw, msg, msg, prax_vf_message_words(PRAX_VF_SET_VLAN));
    // Adding the NACK bit keeps a mailbox failure non-zero, in the same form as a refusal by the
    // PF.
    if (status != PRAX_SUCCESS) return status | static_cast<s32>(PRAX_VT_MSGTYPE_NACK);
    if (msg[0] & PRAX_VT_MSGTYPE_ACK) return PRAX_SUCCESS;
    return static_cast<s32>(msg[0] & PRAX_VT_MSGTYPE_NACK);
}

s32 praxvf_rlpml_set_vf(struct prax_hw *hw, u16 max_size) {
    u32 msg[2] = {PRAX_VF_SET_LPE, max_size};
    const s32 status = praxvf_write_msg_read_ack(hw, msg, msg, prax_vf_message_words(PRAX_VF_SET_LPE));
    if (status != PRAX_SUCCESS) return status;
    if ((msg[0] & PRAX_VF_SET_LPE) && (msg[0] & PRAX_VT_MSGTYPE_NACK)) return PRAX_FAIL_MAILBOX;
    return PRAX_SUCCESS;
}

s32 praxvf_negotiate_api_version(struct prax_hw *hw, s32 api) {
    u32 msg[3] = {PRAX_VF_API_NEGOTIATE, static_cast<u32>(api), 0};
    const s32 status = praxvf_write_msg_read_ack(hw, msg, msg, prax_vf_message_words(PRAX_VF_API_NEGOTIATE));
    if (status != PRAX_SUCCESS) return status;
    // Only a clear ACK changes api_version; after a refusal or any other answer the earlier
    // version stays in force.
    if ((msg[0] & ~PRAX_VT_MSGTYPE_CTS) == (PRAX_VF_API_NEGOTIATE | PRAX_VT_MSGTYPE_ACK)) {
        hw->api_version = api;
        return PRAX_SUCCESS;
    }
    return PRAX_FAIL_BAD_ARGUMENT;
}

s32 prax_update_mc_addr_list_vf(struct prax_hw *hw, u8 *mc_addr_list, u32 mc_addr_count, prax_mc_addr_itr next,
                                BOOLEAN) {
    PRAX_DEBUGFUNC("prax_update_mc_addr_list_vf");
    u32 msg[16] = {};
    PRAX_DEBUGOUT("%s: MC Addr Count = %d\n", mc_addr_count);
    // Addresses past the thirtieth are dropped: of 40, the first 30 are sent, and the count in
    // word 0 says 30.
    const u32 count = mc_addr_count > PRAX_VF_MC_ADDRS ? PRAX_VF_MC_ADDRS : mc_addr_count;
    msg[0] = PRAX_VF_SET_MULTICAST | (count << PRAX_VT_MSGINFO_SHIFT);
    u16 *hashes = reinterpret_cast<u16 *>(&msg[1]);
    for (u32 i = 0; i < count; ++i) {
        u32 vmdq = 0;
        // next hands out one address and moves mc_addr_list on, so it must be called exactly once
        // per pass. The pool it reports in vmdq is not used.
        const s32 vector = prax_mta_vector(hw, next(hw, &mc_addr_list, &vmdq));
        PRAX_DEBUGOUT("%s: Hash value = 0x%03X\n", vector);
        hashes[i] = static_cast<u16>(vector);
    }
    // All 16 words go out, with unused hash places zero. No answer is read, so the result tells
    // only whether the message was sent.
    return prax_write_posted_mbx(hw, msg, prax_vf_message_words(PRAX_VF_SET_MULTICAST), 0);
}

s32 praxvf_update_xcast_mode(struct prax_hw *, s32) { return PRAX_SUCCESS; }
s32 praxvf_get_queues(struct prax_hw *, u32 *, u32 *) { return PRAX_SUCCESS; }
u32 prax_get_num_of_tx_queues_vf(struct prax_hw *) { return 8; }
u32 prax_get_num_of_rx_queues_vf(struct prax_hw *) { return 8; }

// ---- The operations ---------------------------------------------------------------------------------------------------

s32 prax_init_ops_vf(struct prax_hw *hw) {
    prax_mac_operations &ops = hw->mac.ops;
    ops.init_hw = prax_init_hw_vf;
    ops.reset_hw = prax_reset_hw_vf;
    ops.start_hw = prax_start_hw_vf;
    ops.get_mac_addr = prax_get_mac_addr_vf;
    ops.stop_adapter = prax_stop_adapter_vf;
    ops.setup_link = prax_setup_mac_link_vf;
    ops.check_link = prax_check_mac_link_vf;
    ops.set_rar = prax_set_rar_vf;
    ops.set_uc_addr = praxvf_set_uc_addr_vf;
    ops.update_mc_addr_list = prax_update_mc_addr_list_vf;
    ops.set_vfta = prax_set_vfta_vf;
    // Operations with no VF implementation are null, so code that calls through this table must
    // test them first.
    ops.clear_hw_cntrs = nullptr;
    ops.get_media_type = nullptr;
    ops.get_bus_info = nullptr;
    ops.get_link_capabilities = nullptr;
    ops.init_rx_addrs = nullptr;
    ops.enable_mc = nullptr;
    ops.disable_mc = nullptr;
    ops.clear_vfta = nullptr;
    hw->mbx.ops.init_params = prax_init_mbx_params_vf;
    // These counts bound the queue loops of prax_stop_adapter_vf.
    hw->mac.max_tx_queues = 1;
    hw->mac.max_rx_queues = 1;
    hw->mac.is_fpga = TRUE;
    return PRAX_SUCCESS;
}

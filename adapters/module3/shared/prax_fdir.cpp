// The flow director of the second and later generations: its two keyed hashes (signature and perfect bucket),
// the field masks, table initialisation in signature and perfect mode, filter addition, query and removal, table
// re-initialisation and the drop queue; and the generic packet-buffer sizing the initialisation calls.
#include <bit>
#include <cstring>
#include <initializer_list>

#include "prax_api.h"
#include "prax_osdep.h"

namespace {

// Programs a hardware flow table through registers. Set-up writes the hash keys and a control
// word, then polls for a done bit. A perfect add checks its input, programs the field masks, masks
// and hashes the record in place, loads the match registers and writes the command last, waiting
// for it to finish. A signature add only hashes two dwords and writes hash and command, without
// waiting. The bucket hash left in the caller's record is state the later erase depends on,
// together with the same software id.
constexpr u32 PRAX_FDIRCTRL = 0xEE00, PRAX_FDIRSIPv6 = 0xEE0C, PRAX_FDIRIPSA = 0xEE18, PRAX_FDIRIPDA = 0xEE1C,
              PRAX_FDIRPORT = 0xEE20, PRAX_FDIRVLAN = 0xEE24, PRAX_FDIRHASH = 0xEE28, PRAX_FDIRCMD = 0xEE2C,
              PRAX_FDIRFREE = 0xEE38, PRAX_FDIRDIP4M = 0xEE3C, PRAX_FDIRSIP4M = 0xEE40, PRAX_FDIRTCPM = 0xEE44,
              PRAX_FDIRUDPM = 0xEE48, PRAX_FDIRHKEY = 0xEE68, PRAX_FDIRSKEY = 0xEE6C, PRAX_FDIRM = 0xEE70,
              PRAX_FDIRIP6M = 0xEE74, PRAX_FDIRSCTPM = 0xEE78;
// The statistics, cleared by the reads after a re-initialisation, in the order they are read.
constexpr u32 kFdirStatistics[] = {0xEE50, 0xEE54, 0xEE58, 0xEE5C, 0xEE4C};
// The cloud-mode words: inner MAC bytes 0-3, bytes 4-5 with the tunnel-type flag, the tunnel id.
constexpr u32 PRAX_FDIR_INNER_MAC_LOW = PRAX_FDIRSIPv6, PRAX_FDIR_INNER_MAC_HIGH = 0xEE10, PRAX_FDIR_TNI_VNI = 0xEE14;
constexpr u32 PRAX_FDIR_TUNNEL_PRESENT = 0x80000000;

// The drop queue number occupies bits 8 to 14, right below the drop enable bit.
constexpr u32 PRAX_FDIRCTRL_INIT_DONE = 0x8, PRAX_FDIRCTRL_DROP_QUEUE = 0x7F00, PRAX_FDIRCTRL_DROP_ENABLE = 0x8000;
// Both perfect words already carry 0x7F00, which is queue 127 in the drop queue field; the cloud
// word differs only by bit 0x400000.
constexpr u32 PRAX_FDIRCTRL_SIGNATURE = 0x4A060000, PRAX_FDIRCTRL_PERFECT = 0x4A067F30,
              PRAX_FDIRCTRL_PERFECT_CLOUD = 0x4A467F30;
// Remove and query are values of the two-bit command field, as is the 1 inside an add word. The
// field reads back as zero once the command has finished, which is what the completion poll tests.
constexpr u32 PRAX_FDIRCMD_COMMAND = 0x3, PRAX_FDIRCMD_REMOVE = 0x2, PRAX_FDIRCMD_QUERY = 0x3,
              PRAX_FDIRCMD_VALID = 0x4, PRAX_FDIRCMD_CLEARHT = 0x100, PRAX_FDIRCMD_TUNNEL_FLOW = 0x800000;
// An add: the command, filter update, last in its bucket and queue enable (0x8 | 0x800 | 0x8000 | 1); the drop
// queue's adds carry the drop bit as well.
constexpr u32 PRAX_FDIRCMD_ADD = 0x8809, PRAX_FDIRCMD_ADD_DROP = 0x8A09;
constexpr u32 PRAX_FDIR_HASH_KEY = 0x3DAD14E2, PRAX_FDIR_SIGNATURE_KEY = 0x174D3614;
// The highest queue number doubles as the drop queue, so 127 passes the range checks and a perfect
// filter aimed at it becomes a drop filter.
constexpr u8 PRAX_FDIR_DROP_QUEUE = 127, PRAX_FDIR_MAX_QUEUE = 127;
// Table initialisation polls ten times 1 ms apart, about 10 ms in all; a command polls ten times
// 10 us apart, about 100 us.
constexpr u32 PRAX_FDIR_POLLS = 10, PRAX_FDIR_CMD_POLL_US = 10;

// Field mask word bits.
constexpr u32 PRAX_FDIRM_VLANID = 0x1, PRAX_FDIRM_VLANP = 0x2, PRAX_FDIRM_POOL = 0x4, PRAX_FDIRM_L4P = 0x8,
              PRAX_FDIRM_FLEX = 0x10, PRAX_FDIRM_DIPV6 = 0x20, PRAX_FDIRM_INNER = 0x40;
// The VLAN mask (host order, bit 12 ignored) as the field mask word holds it, by accepted value.
struct VlanMask {
    u16 mask;
    u32 bits;
};
// A set bit in the field mask word means the field is ignored, so these rows run opposite to the
// caller's mask. A mask such as 0x00FF, which splits the id, has no row and is refused.
constexpr VlanMask kVlanMasks[] = {
    {0x0000, PRAX_FDIRM_VLANID | PRAX_FDIRM_VLANP},  // tag ignored
    {0x0FFF, PRAX_FDIRM_VLANP},                      // id compared, priority ignored
    {0xE000, PRAX_FDIRM_VLANID},                     // priority compared, id ignored
    {0xEFFF, 0},                                     // whole tag compared
};
// Perfect filters: the flow-type mask each flow type needs, and whether it may carry ports.
struct PerfectFlow {
    u8 flow_type_mask;
    bool ports_allowed;
};
// Only the low three bits choose the row, so the tunnel bit 0x10 plays no part: 0x15 is treated
// like 5. The mask 0x4 has its low two bits clear, which FieldMaskWord turns into an ignored L4
// type and which makes the mask check insist on zero port masks.
constexpr PerfectFlow kPerfectFlow(u8 flow_type) {
    switch (flow_type & 0x7) {
    case 0:
    case 4: return {0x4, false};          // IP without a transport of its own: L4 type ignored
    case 1: case 2: case 5: case 6: return {0x7, true};  // TCP and UDP over IPv4 and IPv6
    default: return {0x7, false};         // SCTP (3, 7): compared, but without ports
    }
}

u32 Swap32(u32 value) { return __builtin_bswap32(value); }
u16 Swap16(u16 value) { return __builtin_bswap16(value); }

// The keyed flow hash: the XOR over n of lo >> n where key bit n is set and of hi >> n where key bit n + 16 is.
u32 KeyedHash(u32 key, u32 lo, u32 hi) {
    u32 hash = 0;
    for (u32 n = 0; n < 16; ++n) {
        if (key & (1u << n)) hash ^= lo >> n;
        if (key & (1u << (n + 16))) hash ^= hi >> n;
    }
    return hash;
}

// Bit order reversed within each 16-bit half.
u32 ReverseHalves(u32 v) {
    // Swaps neighbouring bits, then pairs, nibbles and bytes, and stops there so that the two
    // halves keep their places. The value 0x00000001 goes through 0x2, 0x8 and 0x80 to 0x00008000.
    v = ((v & 0x55555555) << 1) | ((v & 0xAAAAAAAA) >> 1);
    v = ((v & 0x33333333) << 2) | ((v & 0xCCCCCCCC) >> 2);
    v = ((v & 0x0F0F0F0F) << 4) | ((v & 0xF0F0F0F0) >> 4);
    return ((v & 0x00FF00FF) << 8) | ((v & 0xFF00FF00) >> 8);
}

// Decides whether the SCTP port mask register is written and whether the drop queue needs its
// separate enable bit.
bool IsFourthGeneration(const struct prax_hw *hw) {
    return hw->mac.type == prax_mac_M404 || hw->mac.type == prax_mac_M404EM_x || hw->mac.type == prax_mac_M404EM_a;
}

// The field mask word of a mask record, or false for a VLAN mask the hardware cannot express.
bool FieldMaskWord(const union prax_atr_input *input_mask, u32 *word) {
    *word = PRAX_FDIRM_DIPV6;
    // Each field whose mask is zero gets its ignore bit. Partial pool and flow-type masks are
    // refused by the caller before this point, so zero and non-zero are the only cases to tell
    // apart here.
    if ((input_mask->formatted.vm_pool & 0x7F) == 0) *word |= PRAX_FDIRM_POOL;
    if ((input_mask->formatted.flow_type & 0x3) == 0) *word |= PRAX_FDIRM_L4P;
    // The mask is stored in network order. A full mask 0xFFFF becomes 0xEFFF once bit 12 is
    // dropped and so matches the last row.
    const u16 vlan = Swap16(input_mask->formatted.vlan_id) & 0xEFFF;
    bool known = false;
    for (const VlanMask &row : kVlanMasks) {
        if (row.mask != vlan) continue;
        *word |= row.bits;
        known = true;
    }
    if (input_mask->formatted.flex_bytes == 0) *word |= PRAX_FDIRM_FLEX;
    // The word has been filled in even when the VLAN mask is unknown, so the caller must test the
    // result before using it.
    return known;
}

}  // namespace

// ---- Hashes -------------------------------------------------------------------------------------------------------

u32 prax_atr_compute_sig_hash_m402(union prax_atr_hash_dword input, union prax_atr_hash_dword common) {
    // The dwords arrive in network order and are swapped before mixing, because the shifts below
    // depend on bit positions.
    const u32 i = Swap32(input.dword), c = Swap32(common.dword);
    const u32 hi = c ^ i ^ (i >> 16);
    const u32 lo = std::rotl(c, 16) ^ i ^ (i << 16);
    // Both results come from the same mixed pair and differ only by key. Each is cut to 15 bits,
    // so the bucket sits in bits 0 to 14 and the signature in bits 16 to 30 of the hash register's
    // word.
    const u32 bucket = KeyedHash(PRAX_FDIR_HASH_KEY, lo, hi) & 0x7FFF;
    const u32 signature = KeyedHash(PRAX_FDIR_SIGNATURE_KEY, lo, hi) & 0x7FFF;
    return signature << 16 | bucket;
}

// Changes the caller's record: masked-out bits are lost and the bucket is stored in it, where the
// write and the erase pick it up.
void prax_atr_compute_perfect_hash_m402(union prax_atr_input *input, union prax_atr_input *input_mask) {
    // Masking comes first so that two records differing only in ignored bits land in the same
    // bucket.
    for (u32 i = 0; i < 14; ++i) input->dword_stream[i] &= input_mask->dword_stream[i];
    const u32 flow = Swap32(input->dword_stream[0]);
    u32 common = 0;
    for (u32 i = 1; i < 14; ++i) common ^= input->dword_stream[i];
    // XOR works on each byte separately, so one swap after folding gives the same value as
    // swapping all thirteen dwords beforehand.
    const u32 hi_dword = Swap32(common);
    const u32 hi = flow ^ (flow >> 16) ^ hi_dword;
    const u32 lo = flow ^ (flow << 16) ^ std::rotl(hi_dword, 16);
    // Perfect buckets have 13 bits, 0 to 8191, against 15 for signature filters.
    input->formatted.bkt_hash = static_cast<u16>(KeyedHash(PRAX_FDIR_HASH_KEY, lo, hi) & 0x1FFF);
}

u32 prax_get_fdirtcpm_m402(union prax_atr_input *input_mask) {
    // The destination mask takes the upper half and the source mask the lower, then each is
    // bit-reversed in place: a host-order source mask of 0xFF00 comes out as 0x00FF. The caller
    // inverts the word before writing it.
    const u32 v = u32{Swap16(input_mask->formatted.dst_port)} << 16 | Swap16(input_mask->formatted.src_port);
    return ReverseHalves(v);
}

// ---- Table set-up -------------------------------------------------------------------------------------------------

s32 prax_fdir_enable_m402(struct prax_hw *hw, u32 fdirctrl) {
    // The hardware must hold the same keys the software hashes use, or computed buckets would not
    // match those of received packets. They go in before the control word that starts
    // initialisation.
    PRAX_WRITE_REG(hw, PRAX_FDIRHKEY, PRAX_FDIR_HASH_KEY);
    PRAX_WRITE_REG(hw, PRAX_FDIRSKEY, PRAX_FDIR_SIGNATURE_KEY);
    PRAX_WRITE_REG(hw, PRAX_FDIRCTRL, fdirctrl);
    // Pushes the posted writes out to the device before the polling time starts to run.
    PRAX_WRITE_FLUSH(hw);
    for (u32 i = 0; i < PRAX_FDIR_POLLS; ++i) {
        if (PRAX_READ_REG(hw, PRAX_FDIRCTRL) & PRAX_FDIRCTRL_INIT_DONE) return PRAX_SUCCESS;
        msec_delay(1);
    }
    PRAX_DEBUGOUT("%s: Flow Director poll time exceeded!");
    // A table that never signals done cannot take filters.
    return PRAX_FAIL_FLOW_TABLE_REINIT;
}

s32 prax_init_fdir_signature_m402(struct prax_hw *hw, u32 fdirctrl) {
    // The low five bits of the control word are a size exponent: 1 reserves 64 units, 2 reserves
    // 128 and 3 reserves 256. The buffer is carved out before the table is enabled, and a MAC
    // without the hook skips this.
    if (hw->mac.ops.setup_rxpba != nullptr) hw->mac.ops.setup_rxpba(hw, 0, 32u << (fdirctrl & 0x1F), 0);
    // Signature filters ignore VLAN and pool, which is why the signature add zeroes both before
    // hashing.
    PRAX_WRITE_REG(hw, PRAX_FDIRM, PRAX_FDIRM_VLANID | PRAX_FDIRM_VLANP | PRAX_FDIRM_POOL);
    return prax_fdir_enable_m402(hw, fdirctrl | PRAX_FDIRCTRL_SIGNATURE);
}

s32 prax_init_fdir_perfect_m402(struct prax_hw *hw, u32 fdirctrl, BOOLEAN cloud_mode) {
    if (hw->mac.ops.setup_rxpba != nullptr) hw->mac.ops.setup_rxpba(hw, 0, 32u << (fdirctrl & 0x1F), 0);
    // No field mask is written here. prax_fdir_set_input_mask_m402 supplies it, and
    // prax_fdir_add_perfect_filter_m402 calls that on each add.
    return prax_fdir_enable_m402(hw, fdirctrl | (cloud_mode ? PRAX_FDIRCTRL_PERFECT_CLOUD : PRAX_FDIRCTRL_PERFECT));
}

// Leaves the last value read in *fdircmd, even on a timeout; the erase takes the valid bit from it
// after a query.
s32 prax_fdir_check_cmd_complete(struct prax_hw *hw, u32 *fdircmd) {
    for (u32 i = 0; i < PRAX_FDIR_POLLS; ++i) {
        *fdircmd = PRAX_READ_REG(hw, PRAX_FDIRCMD);
        if ((*fdircmd & PRAX_FDIRCMD_COMMAND) == 0) return PRAX_SUCCESS;
        usec_delay(PRAX_FDIR_CMD_POLL_US);
    }
    return PRAX_FAIL_FLOW_COMMAND_INCOMPLETE;
}

namespace {

// A pulse of the clear-table bit.
void ClearTable(struct prax_hw *hw) {
    // The bit is raised and dropped by separate flushed writes, so that the device sees both
    // edges; the other command bits are written back as read.
    PRAX_WRITE_REG(hw, PRAX_FDIRCMD, PRAX_READ_REG(hw, PRAX_FDIRCMD) | PRAX_FDIRCMD_CLEARHT);
    PRAX_WRITE_FLUSH(hw);
    PRAX_WRITE_REG(hw, PRAX_FDIRCMD, PRAX_READ_REG(hw, PRAX_FDIRCMD) & ~PRAX_FDIRCMD_CLEARHT);
    PRAX_WRITE_FLUSH(hw);
}

}  // namespace

s32 prax_reinit_fdir_tables_m402(struct prax_hw *hw) {
    // Read before anything is touched, so the table restarts in the mode and size it already had.
    const u32 fdirctrl = PRAX_READ_REG(hw, PRAX_FDIRCTRL);
    u32 fdircmd = 0;
    // A command still running would collide with the clearing below, so the function gives up
    // before its first write.
    const s32 status = prax_fdir_check_cmd_complete(hw, &fdircmd);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Flow Director previous command did not complete, aborting table re-initialization.");
        return status;
    }
    PRAX_WRITE_REG(hw, PRAX_FDIRFREE, 0);
    PRAX_WRITE_FLUSH(hw);
    ClearTable(hw);
    PRAX_WRITE_REG(hw, PRAX_FDIRHASH, 0);
    PRAX_WRITE_FLUSH(hw);
    // Writing the control word back without the done bit restarts initialisation, and the loop
    // below then waits for the hardware to set that bit again.
    PRAX_WRITE_REG(hw, PRAX_FDIRCTRL, fdirctrl & ~PRAX_FDIRCTRL_INIT_DONE);
    PRAX_WRITE_FLUSH(hw);
    for (u32 i = 0; i < PRAX_FDIR_POLLS; ++i) {
        if (PRAX_READ_REG(hw, PRAX_FDIRCTRL) & PRAX_FDIRCTRL_INIT_DONE) {
            for (u32 reg : kFdirStatistics) (void)PRAX_READ_REG(hw, reg);
            return PRAX_SUCCESS;
        }
        msec_delay(1);
    }
    PRAX_DEBUGOUT("%s: Flow Director Signature poll time exceeded!");
    return PRAX_FAIL_FLOW_TABLE_REINIT;
}

void prax_set_fdir_drop_queue_m402(struct prax_hw *hw, u8 dropqueue) {
    // The old queue number is removed before the new one is merged, and the done bit so that the
    // poll waits for a fresh one.
    u32 fdirctrl = PRAX_READ_REG(hw, PRAX_FDIRCTRL) & ~(PRAX_FDIRCTRL_DROP_QUEUE | PRAX_FDIRCTRL_INIT_DONE);
    // The number must fit in seven bits: 127 gives 0x7F00, while 128 would give 0x8000, the drop
    // enable bit.
    fdirctrl |= u32{dropqueue} << 8;
    if (IsFourthGeneration(hw)) fdirctrl |= PRAX_FDIRCTRL_DROP_ENABLE;
    // This empties the table, so filters installed earlier have to be added again; choose the drop
    // queue before adding filters.
    ClearTable(hw);
    (void)prax_fdir_enable_m402(hw, fdirctrl);
}

// ---- Filters ------------------------------------------------------------------------------------------------------

s32 prax_fdir_add_signature_filter_m402(struct prax_hw *hw, union prax_atr_hash_dword input,
                                        union prax_atr_hash_dword common, u8 queue) {
    // Bit 4 is the tunnel flag and is left out here. Of the remaining values 1, 2, 3, 5, 6 and 7
    // pass; 0 and 4 name no transport protocol.
    const u32 t = input.formatted.flow_type & 0xF;
    if (t > 7 || t == 0 || t == 4) {
        PRAX_DEBUGOUT("%s:  Error on flow type input");
        return PRAX_FAIL_BAD_CONFIG;
    }
    // The queue field is seven bits wide: a larger queue would reach the flow type's bit.
    if (queue > PRAX_FDIR_MAX_QUEUE) {
        PRAX_DEBUGOUT("%s:  Error on queue");
        return PRAX_FAIL_BAD_CONFIG;
    }
    // Flow type 1 to queue 5 gives 0x8809 | 0x20 | 0x50000 = 0x58829.
    u32 command = PRAX_FDIRCMD_ADD | t << 5 | u32{queue} << 16;
    if (input.formatted.flow_type & 0x10) command |= PRAX_FDIRCMD_TUNNEL_FLOW;
    // The dwords are passed by value, so clearing these fields leaves the caller's copy alone.
    input.formatted.vm_pool = 0;
    input.formatted.vlan_id = 0;
    const u32 hash = prax_atr_compute_sig_hash_m402(input, common);
    PRAX_WRITE_REG(hw, PRAX_FDIRHASH, hash);
    // Writing the command starts the add, so the hash must already be in place. Success means only
    // that the command was issued, as nothing here waits for its completion.
    PRAX_WRITE_REG(hw, PRAX_FDIRCMD, command);
    VekMaskedDebugPrint(PRAX_DEBUG_MASK, "%s: Tx Queue=%x hash=%x", __func__, queue, hash);
    return PRAX_SUCCESS;
}

s32 prax_fdir_set_input_mask_m402(struct prax_hw *hw, union prax_atr_input *input_mask, BOOLEAN cloud_mode) {
    // Every check in either mode comes before the first register write, so a refused mask leaves
    // the hardware as it was. The masks apply to the whole table, not to one filter.
    const auto &mask = input_mask->formatted;
    if (mask.bkt_hash != 0) PRAX_DEBUGOUT("%s:  bucket hash should always be 0 in mask");
    if ((mask.vm_pool & 0x7F) != 0 && (mask.vm_pool & 0x7F) != 0x7F) {
        PRAX_DEBUGOUT("%s:  Error on vm pool mask");
        return PRAX_FAIL_BAD_CONFIG;
    }
    if ((mask.flow_type & 0x3) != 0 && (mask.flow_type & 0x3) != 0x3) {
        PRAX_DEBUGOUT("%s:  Error on flow type mask");
        return PRAX_FAIL_BAD_CONFIG;
    }
    // Ports cannot be compared when the L4 type is ignored, so such a mask must leave both port
    // masks zero.
    if ((mask.flow_type & 0x3) == 0 && (mask.src_port != 0 || mask.dst_port != 0)) {
        PRAX_DEBUGOUT("%s:  Error on src/dst port mask");
        return PRAX_FAIL_BAD_CONFIG;
    }
    u32 fdirm = 0;
    if (!FieldMaskWord(input_mask, &fdirm)) {
        PRAX_DEBUGOUT("%s:  Error on VLAN mask");
        return PRAX_FAIL_BAD_CONFIG;
    }
    if (mask.flex_bytes != 0 && mask.flex_bytes != 0xFFFF) {
        PRAX_DEBUGOUT("%s:  Error on flexible byte mask");
        return PRAX_FAIL_BAD_CONFIG;
    }
    const bool g4 = IsFourthGeneration(hw);
    if (!cloud_mode) {
        PRAX_WRITE_REG(hw, PRAX_FDIRM, fdirm);
        const u32 ports = prax_get_fdirtcpm_m402(input_mask);
        // The mask registers use a set bit for "ignore", hence the inversion here and for the
        // addresses below.
        PRAX_WRITE_REG(hw, PRAX_FDIRTCPM, ~ports);
        PRAX_WRITE_REG(hw, PRAX_FDIRUDPM, ~ports);
        if (g4) PRAX_WRITE_REG(hw, PRAX_FDIRSCTPM, ~ports);
        PRAX_WRITE_REG(hw, PRAX_FDIRSIP4M, ~mask.src_ip[0]);
        PRAX_WRITE_REG(hw, PRAX_FDIRDIP4M, ~mask.dst_ip[0]);
        // The IPv6 mask register gets only the first two bytes of each address mask, destination
        // in the upper half.
        u16 dst = 0, src = 0;
        std::memcpy(&dst, &mask.dst_ip[0], sizeof dst);
        std::memcpy(&src, &mask.src_ip[0], sizeof src);
        PRAX_WRITE_REG(hw, PRAX_FDIRIP6M, ~(u32{dst} << 16 | src));
        return PRAX_SUCCESS;
    }
    u32 ip6m = 0;
    // The first byte of the MAC mask speaks for the whole address. The two words differ by 0x3F0,
    // six bits for six bytes: set to ignore the address, clear to compare it.
    switch (mask.inner_mac[0]) {
    case 0x00: ip6m = 0xFFFF07FF; break;
    case 0xFF: ip6m = 0xFFFF040F; break;
    default: PRAX_DEBUGOUT("%s:  Error on inner_mac byte mask"); return PRAX_FAIL_BAD_CONFIG;
    }
    // Bits 12 to 15 cover the tunnel id: all four set ignore it, 0x1000 alone still compares the
    // 24 bits of 0x00FFFFFF, and none set compares all 32.
    switch (mask.tni_vni) {
    case 0x00FFFFFF: ip6m |= 0x1000; break;
    case 0x00000000: ip6m |= 0xF000; break;
    case 0xFFFFFFFF: break;
    default: PRAX_DEBUGOUT("%s:  Error on TNI/VNI byte mask"); return PRAX_FAIL_BAD_CONFIG;
    }
    // With MAC and type compared and a 24-bit id the word is 0xFFFF040F | 0x1000 = 0xFFFF140F;
    // ignoring the type adds 0x800.
    switch (mask.tunnel_type) {
    case 0x0000: ip6m |= 0x800; break;
    case 0xFFFF: break;
    default: PRAX_DEBUGOUT("%s:  Error on tunnel type byte mask"); return PRAX_FAIL_BAD_CONFIG;
    }
    PRAX_WRITE_REG(hw, PRAX_FDIRIP6M, ip6m);
    // Cloud filters match on the inner fields, so ports and IPv4 addresses are masked out
    // completely.
    for (u32 reg : {PRAX_FDIRTCPM, PRAX_FDIRUDPM, PRAX_FDIRDIP4M, PRAX_FDIRSIP4M}) PRAX_WRITE_REG(hw, reg, 0xFFFFFFFF);
    if (g4) PRAX_WRITE_REG(hw, PRAX_FDIRSCTPM, 0xFFFFFFFF);
    PRAX_WRITE_REG(hw, PRAX_FDIRM, fdirm | PRAX_FDIRM_INNER);
    return PRAX_SUCCESS;
}

s32 prax_fdir_write_perfect_filter_m402(struct prax_hw *hw, union prax_atr_input *input, u16 soft_id, u8 queue,
                                        BOOLEAN cloud_mode) {
    const auto &in = input->formatted;
    if (queue > PRAX_FDIR_MAX_QUEUE) {
        PRAX_DEBUGOUT("%s:  Error on queue");
        return PRAX_FAIL_BAD_CONFIG;
    }
    if (!cloud_mode) {
        // Addresses go out in the byte order of the record, while ports and VLAN are swapped to
        // host order.
        PRAX_WRITE_REG(hw, PRAX_FDIRIPSA, in.src_ip[0]);
        PRAX_WRITE_REG(hw, PRAX_FDIRIPDA, in.dst_ip[0]);
        PRAX_WRITE_REG(hw, PRAX_FDIRPORT, u32{Swap16(in.dst_port)} << 16 | Swap16(in.src_port));
    }
    PRAX_WRITE_REG(hw, PRAX_FDIRVLAN, u32{in.flex_bytes} << 16 | Swap16(in.vlan_id));
    if (cloud_mode) {
        u32 low = 0;
        u16 high = 0;
        std::memcpy(&low, &in.inner_mac[0], sizeof low);
        std::memcpy(&high, &in.inner_mac[4], sizeof high);
        PRAX_WRITE_REG(hw, PRAX_FDIR_INNER_MAC_LOW, low);
        // Only the presence of a tunnel type reaches the hardware, as one flag above the last two
        // MAC bytes.
        PRAX_WRITE_REG(hw, PRAX_FDIR_INNER_MAC_HIGH, high | (in.tunnel_type != 0 ? PRAX_FDIR_TUNNEL_PRESENT : 0));
        PRAX_WRITE_REG(hw, PRAX_FDIR_TNI_VNI, in.tni_vni);
    }
    // The software id goes above the bucket; an erase must present the same pair to find this
    // filter.
    PRAX_WRITE_REG(hw, PRAX_FDIRHASH, u32{soft_id} << 16 | in.bkt_hash);
    // Match data and hash must have reached the device before the command that consumes them.
    PRAX_WRITE_FLUSH(hw);
    u32 command = queue == PRAX_FDIR_DROP_QUEUE ? PRAX_FDIRCMD_ADD_DROP : PRAX_FDIRCMD_ADD;
    if (in.flow_type & 0x10) command |= PRAX_FDIRCMD_TUNNEL_FLOW;
    // Flow type 0x12, queue 3 and pool 1 give 0x8809 | 0x800000 | 0x40 | 0x30000 | 0x1000000 =
    // 0x1838849.
    command |= u32{in.flow_type & 0xFu} << 5 | u32{queue} << 16 | u32{in.vm_pool} << 24;
    PRAX_WRITE_REG(hw, PRAX_FDIRCMD, command);
    u32 fdircmd = 0;
    const s32 status = prax_fdir_check_cmd_complete(hw, &fdircmd);
    if (status != PRAX_SUCCESS) PRAX_DEBUGOUT("%s: Flow Director command did not complete!");
    return status;
}

s32 prax_fdir_add_perfect_filter_m402(struct prax_hw *hw, union prax_atr_input *input,
                                      union prax_atr_input *input_mask, u16 soft_id, u8 queue, BOOLEAN cloud_mode) {
    const u8 flow_type = input->formatted.flow_type;
    // Accepts 0 to 7 and, with the tunnel bit, 16 to 23; values with bit 3 set name no flow type.
    if (flow_type > 23 || (flow_type & 0x8) != 0) {
        PRAX_DEBUGOUT("%s:  Error on flow type input");
        return PRAX_FAIL_BAD_CONFIG;
    }
    if (queue > PRAX_FDIR_MAX_QUEUE) {
        PRAX_DEBUGOUT("%s:  Error on queue");
        return PRAX_FAIL_BAD_CONFIG;
    }
    const PerfectFlow flow = kPerfectFlow(flow_type);
    if (!flow.ports_allowed && (input->formatted.src_port != 0 || input->formatted.dst_port != 0)) {
        PRAX_DEBUGOUT("%s:  Error on src/dst port");
        return PRAX_FAIL_BAD_CONFIG;
    }
    // Overwrites the flow-type mask in the caller's record with the one this flow type needs.
    input_mask->formatted.flow_type = flow.flow_type_mask;
    // Reprograms the shared mask registers on each add, so filters in one table should use the
    // same mask. This also validates the mask before the hash uses it.
    const s32 status = prax_fdir_set_input_mask_m402(hw, input_mask, cloud_mode);
    if (status != PRAX_SUCCESS) return status;
    prax_atr_compute_perfect_hash_m402(input, input_mask);
    // The hash masks the record in place; the command carries the whole flow type, tunnel bit included.
    input->formatted.flow_type = flow_type;
    return prax_fdir_write_perfect_filter_m402(hw, input, soft_id, queue, cloud_mode);
}

// Does not compute the bucket: the record must still hold the bkt_hash that the add stored in it.
s32 prax_fdir_erase_perfect_filter_m402(struct prax_hw *hw, union prax_atr_input *input, u16 soft_id) {
    const u32 hash = u32{soft_id} << 16 | input->formatted.bkt_hash;
    PRAX_WRITE_REG(hw, PRAX_FDIRHASH, hash);
    PRAX_WRITE_FLUSH(hw);
    // Asks first whether the filter exists. The valid bit in the answer decides on removal, and a
    // missing filter still returns success.
    PRAX_WRITE_REG(hw, PRAX_FDIRCMD, PRAX_FDIRCMD_QUERY);
    u32 fdircmd = 0;
    const s32 status = prax_fdir_check_cmd_complete(hw, &fdircmd);
    if (status != PRAX_SUCCESS) {
        PRAX_DEBUGOUT("%s: Flow Director command did not complete!");
        return status;
    }
    if (fdircmd & PRAX_FDIRCMD_VALID) {
        PRAX_WRITE_REG(hw, PRAX_FDIRHASH, hash);
        PRAX_WRITE_FLUSH(hw);
        PRAX_WRITE_REG(hw, PRAX_FDIRCMD, PRAX_FDIRCMD_REMOVE);
    }
    // This is the query's status; the removal has been issued but not waited for.
    return status;
}


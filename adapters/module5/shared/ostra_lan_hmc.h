// The LAN objects of the host memory cache (transmit and receive queue contexts, FCoE contexts and filters):
// sizing, backing memory, the object bases the hardware reads, and the queue contexts packed bit by bit.
#pragma once

#include <cstddef>

#include "ostra_hmc.h"

// OSTRA_HMC_LAN_MAX is a bound and names no object: it is one past OSTRA_HMC_FCOE_FILT, so an
// array indexed by this type needs five entries, 0 to 4. The numbers are written out by hand, so a
// new kind has to take the value 5 and push the bound to 6, or such an array comes out one entry
// short.
enum ostra_hmc_lan_rsrc_type : UINT32 {
    OSTRA_HMC_LAN_FULL = 0,
    OSTRA_HMC_LAN_TX = 1,
    OSTRA_HMC_LAN_RX = 2,
    OSTRA_HMC_FCOE_CTX = 3,
    OSTRA_HMC_FCOE_FILT = 4,
    OSTRA_HMC_LAN_MAX = 5,
};

enum ostra_hmc_model : UINT32 {
    OSTRA_HMC_MODEL_DIRECT_PREFERRED = 0,
    OSTRA_HMC_MODEL_DIRECT_ONLY = 1,
    OSTRA_HMC_MODEL_PAGED_ONLY = 2,
    OSTRA_HMC_MODEL_UNKNOWN = 3,
};

// base and size are in bytes, while max_cnt and cnt count objects. Because size is 64 bits wide,
// an index or count multiplied by it is worked out in 64 bits: 0x200000 objects of 4096 bytes come
// to 0x200000000, which 32 bits could not hold.
struct ostra_hmc_obj_info {
    UINT64 base;  // byte offset in the space
    UINT32 max_cnt;
    UINT32 cnt;
    UINT64 size;  // bytes per object
};

// start_idx and count are in objects of the kind rsrc_type, not in bytes or pages: start_idx 8
// with count 4 means objects 8 to 11. rsrc_type is a plain UINT32, so the compiler takes any
// number here, even the bound OSTRA_HMC_LAN_MAX, which names no kind.
struct ostra_hmc_lan_create_obj_info {
    ostra_hmc_info *hmc_info;
    UINT32 rsrc_type;
    UINT32 start_idx;
    UINT32 count;
    ostra_sd_entry_type entry_type;
    UINT64 direct_mode_sz;  // 0: OSTRA_HMC_DIRECT_BP_SIZE
};

// Names a run of objects in the same way as the create request. It has no entry type or direct
// size, since those describe how backing memory is set up and not which objects are meant.
struct ostra_hmc_lan_delete_obj_info {
    ostra_hmc_info *hmc_info;
    UINT32 rsrc_type;
    UINT32 start_idx;
    UINT32 count;
};

// One member of a queue context: its place and width in the structure, its field in the context.
struct ostra_context_ele {
    // This has to be the compiler's own offset, as offsetof gives it, and not a sum of the widths
    // before it. In the transmit structure head takes bytes 0 and 1 and new_context byte 2, yet
    // base, an 8-byte member, starts at 8 under natural alignment, not at 3. Its row is therefore
    // offset 8, size_of 8, width 57, lsb 32.
    UINT16 offset;   // member position in the structure
    UINT16 size_of;  // member width in bytes
    // Often smaller than the member: tlen is a 4-byte member with an 18-bit field, so its row has
    // size_of 4 and width 18. No real field is 0 bits wide, which leaves that value free to end a
    // table.
    UINT16 width;    // field width in bits
    // The field starts in context byte lsb / 8 at bit lsb % 8. For lso_seg, 614 gives byte 76 and
    // bit 6, and its 16 bits run to bit 629 in byte 78, so a two-byte member can touch three
    // context bytes. Bits 608 to 613 of byte 76 belong to lso_bc, so the field cannot be stored by
    // overwriting whole bytes.
    UINT16 lsb;      // first bit of the field in the context
};

// The queue contexts, each member in its own width: (member, type, field bits, first bit), in table order.
#define OSTRA_HMC_TXQ_FIELDS(X)                                                                                       \
    X(head, UINT16, 13, 0)                                                                                             \
    X(new_context, UINT8, 1, 30)                                                                                       \
    X(base, UINT64, 57, 32)                                                                                            \
    X(fc_ena, UINT8, 1, 89)                                                                                            \
    X(timesync_ena, UINT8, 1, 90)                                                                                      \
    X(fd_ena, UINT8, 1, 91)                                                                                            \
    X(alt_vlan_ena, UINT8, 1, 92)                                                                                      \
    X(cpuid, UINT8, 8, 96)                                                                                             \
    X(thead_wb, UINT16, 13, 128)                                                                                       \
    X(head_wb_ena, UINT8, 1, 160)                                                                                      \
    X(qlen, UINT16, 13, 161)                                                                                           \
    X(tphrdesc_ena, UINT8, 1, 174)                                                                                     \
    X(tphrpacket_ena, UINT8, 1, 175)                                                                                   \
    X(tphwdesc_ena, UINT8, 1, 176)                                                                                     \
    X(head_wb_addr, UINT64, 64, 192)                                                                                   \
    X(crc, UINT32, 32, 896)                                                                                            \
    X(rdylist, UINT16, 10, 980)                                                                                        \
    X(rdylist_act, UINT8, 1, 990)                                                                                      \
    X(ttail, UINT16, 13, 13)                                                                                           \
    X(tlan_mal_detect, UINT8, 1, 26)                                                                                   \
    X(lan_lso, UINT8, 1, 27)                                                                                           \
    X(qena_req, UINT8, 1, 28)                                                                                          \
    X(qena_stat, UINT8, 1, 29)                                                                                         \
    X(eiplen, UINT8, 7, 384)                                                                                           \
    X(eipt, UINT8, 2, 391)                                                                                             \
    X(natt, UINT8, 2, 393)                                                                                             \
    X(natlen, UINT8, 4, 395)                                                                                           \
    X(l2tag2, UINT16, 16, 399)                                                                                         \
    X(l2tag3, UINT16, 16, 415)                                                                                         \
    X(tsvn, UINT8, 1, 453)                                                                                             \
    X(il2tag2, UINT8, 1, 454)                                                                                          \
    X(swtch, UINT8, 2, 456)                                                                                            \
    X(swpe, UINT8, 1, 458)                                                                                             \
    X(tlen, UINT32, 18, 478)                                                                                           \
    X(mss_vsi, UINT32, 14, 498)                                                                                        \
    X(wait_sos, UINT8, 1, 512)                                                                                         \
    X(wait_sop, UINT8, 1, 513)                                                                                         \
    X(wait_sor, UINT8, 1, 514)                                                                                         \
    X(frst_seg, UINT8, 1, 515)                                                                                         \
    X(dur_head, UINT8, 1, 516)                                                                                         \
    X(dur_diff, UINT8, 1, 517)                                                                                         \
    X(head_bc, UINT16, 10, 518)                                                                                        \
    X(tot_bc, UINT32, 18, 528)                                                                                         \
    X(head_num, UINT8, 3, 546)                                                                                         \
    X(chead_num, UINT8, 3, 549)                                                                                        \
    X(pay_bc, UINT16, 16, 552)                                                                                         \
    X(last_off, UINT16, 16, 568)                                                                                       \
    X(seq_cnt, UINT8, 8, 584)                                                                                          \
    X(lso_bc, UINT32, 22, 592)                                                                                         \
    X(lso_seg, UINT16, 16, 614)                                                                                        \
    X(hdr_addr0, UINT64, 64, 640)                                                                                      \
    X(hdr_addr1, UINT64, 64, 704)                                                                                      \
    X(hdr_addr2, UINT64, 64, 768)                                                                                      \
    X(hdr_size0, UINT16, 10, 832)                                                                                      \
    X(hdr_size1, UINT16, 10, 842)                                                                                      \
    X(hdr_size2, UINT16, 10, 852)                                                                                      \
    X(rdylist_nextp, UINT64, 52, 928)

// The rows stand in member order, not in bit order: recipe at bit 128 comes after larch1 at bit
// 148. Moving a row changes the layout of ostra_hmc_obj_rxq, while changing its last number moves
// the field in the hardware's context. No two rows overlap, and many touch: qlen fills bits 89 to
// 101 and dbuff begins at 102, so one more bit for qlen would run into dbuff. The highest bit used
// is prefena's 201, in byte 25. cpuid is a UINT16 here but a UINT8 in the transmit list, for the
// same 8 bits.
#define OSTRA_HMC_RXQ_FIELDS(X)                                                                                       \
    X(head, UINT16, 13, 0)                                                                                             \
    X(cpuid, UINT16, 8, 13)                                                                                            \
    X(base, UINT64, 57, 32)                                                                                            \
    X(qlen, UINT16, 13, 89)                                                                                            \
    X(dbuff, UINT16, 7, 102)                                                                                           \
    X(hbuff, UINT16, 5, 109)                                                                                           \
    X(dtype, UINT8, 2, 114)                                                                                            \
    X(dsize, UINT8, 1, 116)                                                                                            \
    X(crcstrip, UINT8, 1, 117)                                                                                         \
    X(fc_ena, UINT8, 1, 118)                                                                                           \
    X(l2tsel, UINT8, 1, 119)                                                                                           \
    X(hsplit_0, UINT8, 4, 120)                                                                                         \
    X(hsplit_1, UINT8, 2, 124)                                                                                         \
    X(showiv, UINT8, 1, 127)                                                                                           \
    X(rxmax, UINT32, 14, 174)                                                                                          \
    X(tphrdesc_ena, UINT8, 1, 193)                                                                                     \
    X(tphwdesc_ena, UINT8, 1, 194)                                                                                     \
    X(tphdata_ena, UINT8, 1, 195)                                                                                      \
    X(tphhead_ena, UINT8, 1, 196)                                                                                      \
    X(lrxqthresh, UINT16, 3, 198)                                                                                      \
    X(larch0, UINT16, 16, 132)                                                                                         \
    X(larch1, UINT16, 16, 148)                                                                                         \
    X(recipe, UINT8, 4, 128)                                                                                           \
    X(prefena, UINT8, 1, 201)

// Turns a row into an ordinary member and drops the bit width and first bit. The members are not
// C++ bit-fields, because an element row needs each member's offset and size, and neither offsetof
// nor sizeof works on a bit-field. The macro is undefined after the two structures, so the name
// does not leak into the files that include this header.
#define OSTRA_HMC_MEMBER(name, type, bits, lsb) type name;
// A member can hold more than its field: head is a UINT16, but its field has 13 bits and so
// carries 0 to 8191. The value 8192 needs a fourteenth bit, and bit 13 of the context is already
// the first bit of ttail. Whoever fills the structure has to keep each value within the width in
// its row.
struct ostra_hmc_obj_txq {
    OSTRA_HMC_TXQ_FIELDS(OSTRA_HMC_MEMBER)
};
// Here too the member types hide the real ranges: dbuff and hbuff are both UINT16, yet their 7 and
// 5 bits carry at most 127 and 31, and lrxqthresh stops at 7.
struct ostra_hmc_obj_rxq {
    OSTRA_HMC_RXQ_FIELDS(OSTRA_HMC_MEMBER)
};
#undef OSTRA_HMC_MEMBER

// The element tables, each ended by a row of width 0.
extern const ostra_context_ele ostra_hmc_txq_ce_info[];
// The bound is not declared, so sizeof cannot give the row count here and a reader has to walk to
// the closing row. The offsets fit ostra_hmc_obj_rxq and no other structure. The pack and unpack
// calls take the structure as UINT8 *, so the compiler does not notice a table paired with the
// wrong one.
extern const ostra_context_ele ostra_hmc_rxq_ce_info[];

// The largest value the receive context's `rxmax` field holds.
inline constexpr UINT32 OSTRA_HMC_RXQ_RXMAX_LIMIT = (1u << 14) - 1;

// The four counts come in the order of the resource types, the same order as in
// ostra_calculate_l2fpm_size. All are UINT32, so two swapped arguments still compile.
INT32 ostra_init_lan_hmc(ostra_hw *hw, UINT32 txq_num, UINT32 rxq_num, UINT32 fcoe_cntx_num, UINT32 fcoe_filt_num);
INT32 ostra_configure_lan_hmc(ostra_hw *hw, ostra_hmc_model model);
INT32 ostra_shutdown_lan_hmc(ostra_hw *hw);
INT32 ostra_create_lan_hmc_object(ostra_hw *hw, ostra_hmc_lan_create_obj_info *info);
INT32 ostra_delete_lan_hmc_object(ostra_hw *hw, ostra_hmc_lan_delete_obj_info *info);
// The address comes back through object_base and the return value is the status. obj_idx counts
// objects within rsrc_type, not bytes. The type is the enum here but a UINT32 in the create and
// delete requests, so passing on a request's value needs a cast.
INT32 ostra_hmc_get_object_va(ostra_hw *hw, UINT8 **object_base, ostra_hmc_lan_rsrc_type rsrc_type, UINT32 obj_idx);
// Returns the size itself and no status, so there is no separate channel for reporting an error.
UINT64 ostra_calculate_l2fpm_size(UINT32 txq_num, UINT32 rxq_num, UINT32 fcoe_cntx_num, UINT32 fcoe_filt_num);
// The offset is passed by value, so the aligned one exists only in the result and the caller has
// to store it.
UINT64 ostra_align_l2obj_base(UINT64 offset);

// The table describes both sides: lsb and width place a field in context_bytes, offset and size_of
// place the member in dest. In this direction dest is therefore the structure being read, despite
// its name. Both are UINT8 *, so swapped arguments compile.
INT32 ostra_set_hmc_context(UINT8 *context_bytes, const ostra_context_ele *ce_info, UINT8 *dest);
INT32 ostra_get_hmc_context(UINT8 *context_bytes, const ostra_context_ele *ce_info, UINT8 *dest);
// Takes the kind of object in place of a table. No length goes with context_bytes, so hmc_type has
// to match the memory it points to.
INT32 ostra_clear_hmc_context(ostra_hw *hw, UINT8 *context_bytes, ostra_hmc_lan_rsrc_type hmc_type);

INT32 ostra_clear_lan_tx_queue_context(ostra_hw *hw, UINT16 queue);
INT32 ostra_set_lan_tx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_txq *s);
INT32 ostra_get_lan_tx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_txq *s);
INT32 ostra_clear_lan_rx_queue_context(ostra_hw *hw, UINT16 queue);
// The structure can carry only bits that have a row in the field list. Bit 126 of the receive
// context, between hsplit_1 and showiv, has none, so no member of s can set it or, in the get
// call, show it.
INT32 ostra_set_lan_rx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_rxq *s);
INT32 ostra_get_lan_rx_queue_context(ostra_hw *hw, UINT16 queue, ostra_hmc_obj_rxq *s);

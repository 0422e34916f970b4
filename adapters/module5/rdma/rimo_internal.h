// What the files of the RDMA device library share among themselves: register choice, ring arithmetic, header
// assembly and the CQ builder the CCQ also uses.
#pragma once

#include "rimo.h"

// The largest CEQ id the 7-bit field of the CQ commands holds.
inline constexpr UINT32 RIMO_MAX_CEQ_ID = 0x7F;
// The host memory cache's object type of the physical buffer list entries.
inline constexpr UINT32 RIMO_HMC_IW_PBLE = 14;

// The PF's or the VF's offset of a register.
UINT32 rimo_reg(const rimo_sc_dev *dev, rimo_reg_pair reg);
// One slot always stays free: full when (size + head - tail) mod size is size - 1.
BOOLEAN rimo_ring_is_full(const rimo_ring &ring);

inline constexpr UINT64 rimo_bit(BOOLEAN flag, UINT32 bit) { return flag ? 1ull << bit : 0; }
// The header's operation code and valid bit.
inline constexpr UINT64 rimo_op_header(UINT8 op, BOOLEAN polarity) {
    return static_cast<UINT64>(op & 0x3F) << RIMO_OPCODE_SHIFT | (polarity ? RIMO_VALID_BIT : 0);
}

// The create-CQ command of a CQ or the CCQ.
rimo_status_code rimo_build_cq_create(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN check_overflow, BOOLEAN post_sq,
                                      const CHAR *label);
// The CQ at `address` when this device created it (its CCQ or a CQ of the create command), else null.
rimo_sc_cq *rimo_known_cq(const rimo_sc_dev *dev, UINT64 address);

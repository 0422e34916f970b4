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

// The PBLE objects of the device's host memory cache (0 before the cache is set up).
UINT32 rimo_pble_count(const rimo_sc_dev *dev);

// The command qwords of a WQE; qword 3, the header, is assembled apart.
struct rimo_wqe_body {
    UINT64 q[8] = {};
};
// Takes the next WQE of the CQP (-51 when the ring is full: nothing written), writes the body, then the header
// (the fields, the operation code and the valid bit), and posts it when asked.
rimo_status_code rimo_cqp_build(rimo_sc_cqp *cqp, UINT64 scratch, const rimo_wqe_body &body, UINT64 header_fields,
                                UINT8 op, const CHAR *label, BOOLEAN post_sq);

// The create-CQ command of a CQ or the CCQ.
rimo_status_code rimo_build_cq_create(rimo_sc_cq *cq, UINT64 scratch, BOOLEAN check_overflow, BOOLEAN post_sq,
                                      const CHAR *label);
// The CQ at `address` when this device created it (its CCQ or a CQ of the create command), else null.
rimo_sc_cq *rimo_known_cq(const rimo_sc_dev *dev, UINT64 address);

// The admin queue of the 40 Gb controllers: the 32-byte descriptor shared with the firmware, the opcode and
// return-code enumerations, the command details, the ring and queue records, the three register sets and
// the shared-code routines that bring the queue up, send commands and take events.
#pragma once

#include <cstddef>

#include "ostra_osdep.h"
#include "vektypes.h"

struct ostra_hw;

// ---- The descriptor -------------------------------------------------------------------------------------------

struct ostra_aq_desc {
    UINT16 flags;
    UINT16 opcode;
    UINT16 datalen;
    UINT16 retval;
    UINT32 cookie_high;
    UINT32 cookie_low;
    union {
        struct {
            UINT32 param0;
            UINT32 param1;
            UINT32 param2;
            UINT32 param3;
        } internal;
        struct {
            UINT32 param0;
            UINT32 param1;
            UINT32 addr_high;
            UINT32 addr_low;
        } external;
        UINT8 raw[16];
    } params;
};
static_assert(sizeof(ostra_aq_desc) == 32);
static_assert(offsetof(ostra_aq_desc, opcode) == 2 && offsetof(ostra_aq_desc, datalen) == 4);
static_assert(offsetof(ostra_aq_desc, retval) == 6 && offsetof(ostra_aq_desc, cookie_high) == 8);
static_assert(offsetof(ostra_aq_desc, cookie_low) == 12 && offsetof(ostra_aq_desc, params) == 16);
static_assert(offsetof(ostra_aq_desc, params.external.addr_high) == 24);
static_assert(offsetof(ostra_aq_desc, params.external.addr_low) == 28);

// Flag bits.
inline constexpr UINT16 OSTRA_AQ_FLAG_DD = 0x0001;   // descriptor done (firmware)
inline constexpr UINT16 OSTRA_AQ_FLAG_CMP = 0x0002;  // completed (firmware)
inline constexpr UINT16 OSTRA_AQ_FLAG_ERR = 0x0004;  // an event that carries an error in retval
inline constexpr UINT16 OSTRA_AQ_FLAG_LB = 0x0200;   // buffer longer than 512 bytes
inline constexpr UINT16 OSTRA_AQ_FLAG_RD = 0x0400;   // the buffer goes to the firmware
inline constexpr UINT16 OSTRA_AQ_FLAG_BUF = 0x1000;  // a data buffer is attached
inline constexpr UINT16 OSTRA_AQ_FLAG_SI = 0x2000;   // set in every default descriptor
inline constexpr UINT16 OSTRA_AQ_LARGE_BUF = 512;

enum ostra_admin_queue_opc : UINT16 {
#define OSTRA_AQ_OPCODE(name, value) ostra_aqc_opc_##name = (value),
#include "ostra_aq_opcodes.def"
#undef OSTRA_AQ_OPCODE
};

enum ostra_admin_queue_err : UINT16 {
#define OSTRA_AQ_RC(name, value) name = (value),
#include "ostra_aq_errors.def"
#undef OSTRA_AQ_RC
};
static_assert(OSTRA_AQ_RC_EBUSY == 12 && OSTRA_AQ_RC_ENOSYS == 17 && OSTRA_AQ_RC_EFBIG == 22);

// ---- Command details, rings, the queue --------------------------------------------------------------------------

struct ostra_asq_cmd_details;
// Called when the slot of a command is cleaned, with a copy of its completed descriptor.
typedef void (*ostra_asq_callback)(ostra_hw *hw, ostra_aq_desc *desc);

struct ostra_asq_cmd_details {
    ostra_asq_callback callback;
    UINT64 cookie;       // non-zero: written into the descriptor's cookie words, high half first
    UINT16 flags_ena;    // flag bits forced on
    UINT16 flags_dis;    // flag bits forced off (before flags_ena)
    BOOLEAN async;       // do not wait for completion
    BOOLEAN postpone;    // do not ring the tail (only with async)
    ostra_aq_desc *wb_desc;  // receives the descriptor after the send
};
static_assert(sizeof(ostra_asq_cmd_details) == 32);

struct ostra_adminq_ring {
    ostra_virt_mem dma_head;  // host array of `count` buffer records
    ostra_dma_mem desc_buf;   // the descriptor ring
    ostra_virt_mem cmd_buf;   // send queue: the command-details records
    union {
        ostra_dma_mem *asq_bi;
        ostra_dma_mem *arq_bi;
    } r;
    UINT16 count;  // slots while the ring is up; 0: down
    UINT16 rx_buf_len;
    UINT16 next_to_use;
    UINT16 next_to_clean;
    UINT32 head;
    UINT32 tail;
    UINT32 len;
    UINT32 bah;
    UINT32 bal;
};
static_assert(sizeof(ostra_dma_mem) == 24);

struct ostra_adminq_info {
    ostra_adminq_ring arq;
    ostra_adminq_ring asq;
    UINT32 asq_cmd_timeout;  // polls of 1 ms
    UINT16 num_arq_entries;
    UINT16 num_asq_entries;
    UINT16 arq_buf_size;
    UINT16 asq_buf_size;
    UINT16 fw_maj_ver;
    UINT16 fw_min_ver;
    UINT32 fw_build;
    UINT16 api_maj_ver;
    UINT16 api_min_ver;
    ostra_spinlock asq_spinlock;
    ostra_spinlock arq_spinlock;
    ostra_admin_queue_err asq_last_status;
    ostra_admin_queue_err arq_last_status;
};

struct ostra_arq_event_info {
    ostra_aq_desc desc;
    UINT16 msg_len;   // bytes copied
    UINT16 buf_len;   // capacity of msg_buf
    UINT8 *msg_buf;   // may be NULL
};

// ---- The register sets --------------------------------------------------------------------------------------------

struct ostra_aq_register_set {
    UINT32 asq_head, asq_tail, asq_len, asq_bal, asq_bah;
    UINT32 arq_head, arq_tail, arq_len, arq_bal, arq_bah;
};
inline constexpr ostra_aq_register_set OSTRA_AQ_REGS_VF = {0x6400, 0x8400, 0x6800, 0x7C00, 0x7800,
                                                           0x7400, 0x7000, 0x8000, 0x6C00, 0x6000};
inline constexpr ostra_aq_register_set OSTRA_AQ_REGS_PF = {0x80300, 0x80400, 0x80200, 0x80000, 0x80100,
                                                           0x80380, 0x80480, 0x80280, 0x80080, 0x80180};
// The tools set lies 0x40 above the PF set.
inline constexpr UINT32 OSTRA_AQ_TOOLS_OFFSET = 0x40;
inline constexpr ostra_aq_register_set OSTRA_AQ_REGS_TOOLS = {
    0x80300 + OSTRA_AQ_TOOLS_OFFSET, 0x80400 + OSTRA_AQ_TOOLS_OFFSET, 0x80200 + OSTRA_AQ_TOOLS_OFFSET,
    0x80000 + OSTRA_AQ_TOOLS_OFFSET, 0x80100 + OSTRA_AQ_TOOLS_OFFSET, 0x80380 + OSTRA_AQ_TOOLS_OFFSET,
    0x80480 + OSTRA_AQ_TOOLS_OFFSET, 0x80280 + OSTRA_AQ_TOOLS_OFFSET, 0x80080 + OSTRA_AQ_TOOLS_OFFSET,
    0x80180 + OSTRA_AQ_TOOLS_OFFSET};

inline constexpr UINT32 OSTRA_AQ_LEN_ENABLE = 0x80000000u;
inline constexpr UINT32 OSTRA_AQ_LEN_MASK = 0x3FF;
inline constexpr UINT32 OSTRA_ARQ_HEAD_MASK = 0x3FF;

inline constexpr UINT32 OSTRA_ASQ_CMD_TIMEOUT = 250;               // polls of 1 ms
inline constexpr UINT32 OSTRA_ASQ_CMD_TIMEOUT_PREPRODUCTION = 40000;
inline constexpr UINT32 OSTRA_AQ_HANDSHAKE_ATTEMPTS = 10;
inline constexpr UINT32 OSTRA_AQ_RING_ALIGNMENT = 4096;
inline constexpr UINT32 OSTRA_AQ_BUFFER_ALIGNMENT = 4096;

// ---- Shared-code routines ------------------------------------------------------------------------------------------

INT32 ostra_init_adminq(ostra_hw *hw);
INT32 ostra_shutdown_adminq(ostra_hw *hw);
INT32 ostra_init_asq(ostra_hw *hw);
INT32 ostra_init_arq(ostra_hw *hw);
INT32 ostra_shutdown_asq(ostra_hw *hw);
INT32 ostra_shutdown_arq(ostra_hw *hw);
INT32 ostra_config_asq_regs(ostra_hw *hw);
INT32 ostra_config_arq_regs(ostra_hw *hw);
void ostra_adminq_init_regs(ostra_hw *hw);
INT32 ostra_alloc_adminq_asq_ring(ostra_hw *hw);
INT32 ostra_alloc_adminq_arq_ring(ostra_hw *hw);
void ostra_free_adminq_asq(ostra_hw *hw);
void ostra_free_adminq_arq(ostra_hw *hw);
INT32 ostra_alloc_asq_bufs(ostra_hw *hw);
INT32 ostra_alloc_arq_bufs(ostra_hw *hw);
void ostra_free_asq_bufs(ostra_hw *hw);
void ostra_free_arq_bufs(ostra_hw *hw);

INT32 ostra_asq_send_command(ostra_hw *hw, ostra_aq_desc *desc, void *buff, UINT16 buff_size,
                             ostra_asq_cmd_details *cmd_details);
INT32 ostra_asq_send_command_sc(ostra_hw *hw, ostra_aq_desc *desc, void *buff, UINT16 buff_size,
                                ostra_asq_cmd_details *cmd_details);
INT32 ostra_clean_arq_element(ostra_hw *hw, ostra_arq_event_info *e, UINT16 *pending);
void ostra_fill_default_direct_cmd_desc(ostra_aq_desc *desc, UINT16 opcode);
void ostra_resume_aq(ostra_hw *hw);
void ostra_idle_aq(ostra_hw *hw);
UINT16 ostra_clean_asq(ostra_hw *hw);
BOOLEAN ostra_asq_done(ostra_hw *hw);

// The adapter layer's transport through the operating system's network driver, which carries every admin
// command in driverless mode (`DataLength` in: the buffer's bytes; out: the bytes the firmware answered).
VEK_STATUS _VekOstraBaseDriverExecuteAqCommand(VEK_ADAPTER_HANDLE Handle, ostra_aq_desc *Descriptor, UINT8 *Data,
                                               UINT16 *DataLength, BOOLEAN WaitForDriver);


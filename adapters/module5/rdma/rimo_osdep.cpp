// The operating-system glue of the RDMA device library: memory on the adapter's 40 Gb shared-code record,
// registers through the adapter's MAC register calls, device-visible memory 8 bytes at a time, debug lines,
// the circular command list, and the hooks that have no work to do in a one-thread tool.
#include <cstdarg>
#include <cstdio>

#include "module5.h"
#include "rimo.h"
#include "vekmemory.h"
#include "vekndi.h"

namespace {

VEK_ADAPTER_HANDLE Adapter(const rimo_hw *hw) { return static_cast<VEK_ADAPTER_HANDLE>(hw->back); }

// The adapter's shared-code record, which the 40 Gb memory calls take; null without an adapter.
ostra_hw *SharedOf(const rimo_hw *hw) {
    if (hw == nullptr || hw->back == nullptr) return nullptr;
    return _VekOstraShared(static_cast<VEK_ADAPTER_STRUCTURE *>(hw->back));
}

rimo_status_code FromShared(INT32 status) {
    if (status == OSTRA_SUCCESS) return RIMO_SUCCESS;
    return status == OSTRA_ERR_NO_MEMORY ? RIMO_ERR_NO_MEMORY : RIMO_ERR_PARAM;
}

}  // namespace

const CHAR *rimo_cqp_op_label(UINT8 op_code) {
    switch (op_code) {
#define RIMO_OP(name, code, label) \
    case code: return label;
#include "rimo_opcodes.def"
#undef RIMO_OP
        default: return "";
    }
}

// ---- Memory --------------------------------------------------------------------------------------------------

rimo_status_code rimo_allocate_virt_mem(rimo_hw *hw, ostra_virt_mem *mem, UINT32 size) {
    ostra_hw *shared = SharedOf(hw);
    if (shared == nullptr) return RIMO_ERR_PARAM;
    return FromShared(ostra_allocate_virt_mem(shared, mem, size));
}

rimo_status_code rimo_free_virt_mem(rimo_hw *hw, ostra_virt_mem *mem) {
    ostra_hw *shared = SharedOf(hw);
    if (shared == nullptr) return RIMO_ERR_PARAM;
    return FromShared(ostra_free_virt_mem(shared, mem));
}

rimo_status_code rimo_allocate_dma_mem(rimo_hw *hw, ostra_dma_mem *mem, UINT64 size, UINT32 alignment) {
    ostra_hw *shared = SharedOf(hw);
    if (shared == nullptr) return RIMO_ERR_PARAM;
    return FromShared(ostra_allocate_dma_mem(shared, mem, ostra_mem_reserved, size, alignment));
}

rimo_status_code rimo_free_dma_mem(rimo_hw *hw, ostra_dma_mem *mem) {
    ostra_hw *shared = SharedOf(hw);
    if (shared == nullptr) return RIMO_ERR_PARAM;
    return FromShared(ostra_free_dma_mem(shared, mem));
}

// ---- Registers and device-visible memory ---------------------------------------------------------------------

UINT32 rimo_rd32(rimo_hw *hw, UINT32 reg) { return _VekReadMacReg(Adapter(hw), reg); }

void rimo_wr32(rimo_hw *hw, UINT32 reg, UINT32 value) { (void)VekWriteMacRegister32(Adapter(hw), reg, value); }

UINT64 rimo_get_64(const void *addr) {
    UINT64 value = 0;
    VekKtoUMemcpy(&value, addr, sizeof value);
    return value;
}

void rimo_set_64(void *addr, UINT64 value) { VekUtoKMemcpy(addr, &value, sizeof value); }

// ---- Debug output ----------------------------------------------------------------------------------------------

void rimo_debug(rimo_sc_dev *, UINT32, const CHAR *format, ...) {
    CHAR line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    VekMaskedDebugPrint(0x40, "%s", line);
}

void rimo_debug_buf(rimo_sc_dev *, UINT32, const CHAR *, UINT64 *, UINT32) {}

// ---- The command list ------------------------------------------------------------------------------------------

void rimo_list_init_head(ostra_list_item *head) { head->next = head->prev = head; }

BOOLEAN rimo_list_is_empty(const ostra_list_item *head) { return head->next == head ? TRUE : FALSE; }

void rimo_list_add_tail(ostra_list_item *head, ostra_list_item *entry) {
    entry->prev = head->prev;
    entry->next = head;
    head->prev->next = entry;
    head->prev = entry;
}

void rimo_list_delete_entry(ostra_list_item *entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = nullptr;
}

ostra_list_item *rimo_remove_head(ostra_list_item *head) {
    if (rimo_list_is_empty(head)) return nullptr;
    ostra_list_item *entry = head->next;
    rimo_list_delete_entry(entry);
    return entry;
}

// ---- FPM commands for another function ---------------------------------------------------------------------------

namespace {

// Another function's FPM query or commit goes through this device's CQP and is awaited before the caller reads
// the buffer: on the CCQ once one runs, on the registers before.
rimo_status_code FpmForFunction(rimo_sc_dev *dev, ostra_dma_mem *buf, UINT8 hmc_fn_id, bool commit) {
    if (dev == nullptr || dev->cqp == nullptr || buf == nullptr || buf->va == nullptr) return RIMO_ERR_BAD_PTR;
    const UINT8 wait = dev->ccq != nullptr ? RIMO_CQP_WAIT_POLL_CQ : RIMO_CQP_WAIT_POLL_REGS;
    return commit ? rimo_sc_commit_fpm_values(dev->cqp, 0, hmc_fn_id, buf, TRUE, wait)
                  : rimo_sc_query_fpm_values(dev->cqp, 0, hmc_fn_id, buf, TRUE, wait);
}

}  // namespace

rimo_status_code rimo_cqp_query_fpm_values_cmd(rimo_sc_dev *dev, ostra_dma_mem *buf, UINT8 hmc_fn_id) {
    return FpmForFunction(dev, buf, hmc_fn_id, false);
}

rimo_status_code rimo_cqp_commit_fpm_values_cmd(rimo_sc_dev *dev, ostra_dma_mem *buf, UINT8 hmc_fn_id) {
    return FpmForFunction(dev, buf, hmc_fn_id, true);
}

// A VF's FPM buffer: 128 bytes of DMA memory, freed with the engine's own FPM buffers.
rimo_status_code rimo_alloc_query_fpm_buf(rimo_sc_dev *dev, ostra_dma_mem *mem) {
    if (dev == nullptr || mem == nullptr) return RIMO_ERR_BAD_PTR;
    return rimo_allocate_dma_mem(dev->hw, mem, 128, 4);
}

void rimo_free_vf_query_fpm_bufs(rimo_sc_dev *dev) {
    if (dev == nullptr) return;
    for (UINT32 i = 0; i < RIMO_VCHNL_MAX_VF; ++i) {
        ostra_dma_mem &slot = dev->vf_fpm_query_buf[i];
        if (slot.va == nullptr) continue;
        for (rimo_vfdev *vf : dev->vf_dev)
            if (vf != nullptr && vf->fpm_query_buf == slot.va) {
                vf->fpm_query_buf = nullptr;
                vf->fpm_query_buf_pa = 0;
            }
        (void)rimo_free_dma_mem(dev->hw, &slot);
        slot = ostra_dma_mem{};
    }
}

// ---- Hooks without work in this system --------------------------------------------------------------------------

rimo_status_code rimo_cqp_manage_vf_pble_bp(rimo_sc_dev *, rimo_manage_vf_pble_info *) { return RIMO_SUCCESS; }
rimo_status_code rimo_cqp_manage_hmc_fcn_cmd(rimo_sc_dev *, rimo_hmc_fcn_info *) { return RIMO_SUCCESS; }
void rimo_cqp_spawn_worker(rimo_sc_dev *, rimo_virtchnl_work_info *, UINT32) {}
rimo_status_code rimo_vf_wait_vchnl_resp(rimo_sc_dev *) { return RIMO_SUCCESS; }

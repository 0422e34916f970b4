// The switch-host-interface shared code's public dispatch, its device identification and the selection of
// the PF or VF operations; and its OS glue (registers, configuration words, delays).
#include "vadre_api.h"

#include "vekdebug.h"
#include "vekgeneric.h"
#include "vekidentity.h"
#include "vekos.h"

// ---- OS glue ------------------------------------------------------------------------------------------------

UINT32 vadre_read_reg(vadre_hw *hw, UINT32 reg) {
    // hw->back must hold the adapter handle before any register or configuration access; this glue
    // has no other way to find the adapter.
    return _VekReadMacReg(static_cast<VEK_ADAPTER_HANDLE>(hw->back), reg);
}
// The status of the write is dropped, so shared code can't learn from this call that a write
// failed.
void vadre_write_reg(vadre_hw *hw, UINT32 reg, UINT32 value) {
    (void)VekWriteMacRegister32(static_cast<VEK_ADAPTER_HANDLE>(hw->back), reg, value);
}
// The value read doesn't matter. A read from the device can't complete ahead of the posted writes
// before it, so those writes have arrived once this returns.
void vadre_write_flush(vadre_hw *hw) { (void)vadre_read_reg(hw, 0); }
void vadre_usec_delay(UINT32 us) { VekDelayMicroseconds(us); }
UINT16 vadre_read_pci_cfg_word(vadre_hw *hw, UINT32 offset) {
    return _VekReadPciExWord(static_cast<VEK_ADAPTER_HANDLE>(hw->back), offset);
}

// ---- Dispatch -----------------------------------------------------------------------------------------------

namespace {
// Calls the record's operation `Slot`, or gives `Empty` when the slot is empty.
template <auto Slot, auto Empty, typename... Args>
auto Dispatch(vadre_hw *hw, Args... args) {
    // Slot is a pointer to member fixed at compile time. The function pointer is copied once, so
    // the test and the call below use the same value.
    const auto operation = hw->mac.ops.*Slot;
    // The return type is deduced from both returns, so Empty must have exactly the operation's
    // return type or the template doesn't compile. That is why the slot check below spells its
    // default BOOLEAN{TRUE}.
    if (operation == nullptr) return Empty;
    return operation(hw, args...);
}
// The form for operations without a result: an empty slot does nothing, and the caller isn't told.
template <auto Slot, typename... Args>
void DispatchVoid(vadre_hw *hw, Args... args) {
    const auto operation = hw->mac.ops.*Slot;
    if (operation != nullptr) operation(hw, args...);
}
}  // namespace

INT32 vadre_reset_hw(vadre_hw *hw) { return Dispatch<&vadre_mac_ops::reset_hw, VADRE_NOT_IMPLEMENTED>(hw); }
INT32 vadre_init_hw(vadre_hw *hw) { return Dispatch<&vadre_mac_ops::init_hw, VADRE_NOT_IMPLEMENTED>(hw); }
INT32 vadre_start_hw(vadre_hw *hw) { return Dispatch<&vadre_mac_ops::start_hw, VADRE_NOT_IMPLEMENTED>(hw); }
INT32 vadre_stop_hw(vadre_hw *hw) { return Dispatch<&vadre_mac_ops::stop_hw, VADRE_NOT_IMPLEMENTED>(hw); }
INT32 vadre_get_bus_info(vadre_hw *hw) { return Dispatch<&vadre_mac_ops::get_bus_info, VADRE_NOT_IMPLEMENTED>(hw); }
INT32 vadre_read_mac_addr(vadre_hw *hw) { return Dispatch<&vadre_mac_ops::read_mac_addr, VADRE_NOT_IMPLEMENTED>(hw); }
BOOLEAN vadre_is_slot_appropriate(vadre_hw *hw) {
    // An empty slot counts as "appropriate", so a record with no slot check isn't held back by it.
    // The status-returning wrappers do the opposite and report VADRE_NOT_IMPLEMENTED.
    return Dispatch<&vadre_mac_ops::is_slot_appropriate, BOOLEAN{TRUE}>(hw);
}
INT32 vadre_update_vlan(vadre_hw *hw, UINT32 vid, UINT8 idx, BOOLEAN set) {
    return Dispatch<&vadre_mac_ops::update_vlan, VADRE_NOT_IMPLEMENTED>(hw, vid, idx, set);
}
INT32 vadre_update_uc_addr(vadre_hw *hw, UINT16 lport, const UINT8 *mac, UINT16 vid, BOOLEAN add, UINT8 flags) {
    return Dispatch<&vadre_mac_ops::update_uc_addr, VADRE_NOT_IMPLEMENTED>(hw, lport, mac, vid, add, flags);
}
INT32 vadre_update_mc_addr(vadre_hw *hw, UINT16 lport, const UINT8 *mac, UINT16 vid, BOOLEAN add) {
    return Dispatch<&vadre_mac_ops::update_mc_addr, VADRE_NOT_IMPLEMENTED>(hw, lport, mac, vid, add);
}
void vadre_update_hw_stats(vadre_hw *hw, vadre_hw_stats *stats) {
    DispatchVoid<&vadre_mac_ops::update_hw_stats>(hw, stats);
}
void vadre_rebind_hw_stats(vadre_hw *hw, vadre_hw_stats *stats) {
    DispatchVoid<&vadre_mac_ops::rebind_hw_stats>(hw, stats);
}
INT32 vadre_configure_dglort_map(vadre_hw *hw, vadre_dglort_cfg *dglort) {
    return Dispatch<&vadre_mac_ops::configure_dglort_map, VADRE_NOT_IMPLEMENTED>(hw, dglort);
}
// vadre_init_ops_vf doesn't fill this slot, so on a virtual function whose record started zeroed
// the call has no effect.
void vadre_set_dma_mask(vadre_hw *hw, UINT64 dma_mask) { DispatchVoid<&vadre_mac_ops::set_dma_mask>(hw, dma_mask); }
// This slot too is filled for the physical function but not the virtual one, where a zeroed record
// gives VADRE_NOT_IMPLEMENTED and leaves *fault unwritten.
INT32 vadre_get_fault(vadre_hw *hw, int type, vadre_fault *fault) {
    return Dispatch<&vadre_mac_ops::get_fault, VADRE_NOT_IMPLEMENTED>(hw, type, fault);
}

// ---- Identification and set-up ------------------------------------------------------------------------------

namespace {
// Pairs a PCI device id with the function type that decides which set of operations the record
// gets.
struct DeviceRow {
    UINT16 device_id;
    vadre_mac_type type;
};
// Three physical-function devices and the virtual function.
constexpr DeviceRow kDevices[] = {
    {0xF601, vadre_mac_pf},
    {0xF602, vadre_mac_pf},
    {0xF603, vadre_mac_pf},
    {0xF60A, vadre_mac_vf},
};
}  // namespace

INT32 vadre_set_mac_type(vadre_hw *hw) {
    VADRE_ENTER();
    // The vendor is checked first because device ids mean something only within one vendor. On
    // this return hw->mac.type keeps whatever it held.
    if (hw->vendor_id != VADRE_VENDOR_ID) {
        VekMaskedDebugPrint(0x10000, "%s: Unsupported vendor id: %x\n\n", __func__, hw->vendor_id);
        return VADRE_ERR_DEVICE_NOT_SUPPORTED;
    }
    // Failure is assumed until a row matches, so an id missing from the table needs no separate
    // case.
    INT32 result = VADRE_ERR_DEVICE_NOT_SUPPORTED;
    for (const DeviceRow &row : kDevices) {
        // The loop goes on after a match. The ids in the table are distinct, so at most one row
        // applies; with a duplicate id the last row would win.
        if (row.device_id == hw->device_id) {
            hw->mac.type = row.type;
            result = 0;
        }
    }
    if (result != 0) VekMaskedDebugPrint(0x10000, "%s: Unsupported device id: %x\n\n", __func__, hw->device_id);
    // Printed on failure as well, where the type shown is the one the record already had rather
    // than one found here.
    VekMaskedDebugPrint(0x10000, "%s: vadre_set_mac_type found mac: %d, returns: %d\n", __func__,
                        static_cast<int>(hw->mac.type), result);
    return result;
}

// Brings a record from bare ids to a full set of operations. The caller must have set the ids and
// hw->back first; after an error from identification no slot has been filled.
INT32 vadre_init_shared_code(vadre_hw *hw) {
    VADRE_ENTER();
    // The flag is only ever raised here, so a record that isn't zeroed beforehand keeps an old
    // TRUE. This register read happens before the ids are checked.
    if (vadre_read_reg(hw, VADRE_FPGA_REG) != 0) hw->fpga = TRUE;
    const INT32 err = vadre_set_mac_type(hw);
    if (err != 0) return err;
    switch (hw->mac.type) {
        case vadre_mac_pf: return vadre_init_ops_pf(hw);
        case vadre_mac_vf: return vadre_init_ops_vf(hw);
        default: return VADRE_ERR_DEVICE_NOT_SUPPORTED;
    }
}

// Sets what both function types share. The PF and VF set-ups call it before filling their own
// slots, so either may replace a generic entry afterwards.
INT32 vadre_init_ops_generic(vadre_hw *hw) {
    hw->mac.dglort_map = VADRE_DGLORTMAP_NONE;
    hw->mac.ops.get_bus_info = vadre_get_bus_info_generic;
    return 0;
}

// Fills the record for a physical function. Slots are plain assignments, so one left out here
// keeps its earlier value, and the dispatch wrappers treat a null one as not implemented.
INT32 vadre_init_ops_pf(vadre_hw *hw) {
    VADRE_ENTER();
    vadre_init_ops_generic(hw);
    vadre_mac_ops &ops = hw->mac.ops;
    ops.reset_hw = vadre_reset_hw_pf;
    ops.init_hw = vadre_init_hw_pf;
    ops.is_slot_appropriate = vadre_is_slot_appropriate_pf;
    ops.update_vlan = vadre_update_vlan_pf;
    ops.read_mac_addr = vadre_read_mac_addr_pf;
    ops.update_uc_addr = vadre_update_uc_addr_pf;
    ops.update_mc_addr = vadre_update_mc_addr_pf;
    ops.update_xcast_mode = vadre_update_xcast_mode_pf;
    ops.update_int_moderator = vadre_update_int_moderator_pf;
    ops.update_lport_state = vadre_update_lport_state_pf;
    ops.update_hw_stats = vadre_update_hw_stats_pf;
    ops.rebind_hw_stats = vadre_rebind_hw_stats_pf;
    ops.configure_dglort_map = vadre_configure_dglort_map_pf;
    ops.set_dma_mask = vadre_set_dma_mask_pf;
    ops.get_fault = vadre_get_fault_pf;
    ops.get_host_state = vadre_get_host_state_pf;
    ops.request_lport_map = vadre_request_lport_map_pf;
    ops.start_hw = vadre_start_hw_generic;
    ops.stop_hw = vadre_stop_hw_generic;
    // Stored during set-up, so the limit is known before vadre_init_hw runs.
    hw->mac.max_msix_vectors = vadre_get_pcie_msix_count_generic(hw);
    // These entries are matched by position, so their order must follow the member order of the
    // iov ops type. The compiler won't catch every swap: the default MAC/VLAN and reset-resources
    // functions have the same signature.
    hw->iov.ops = {vadre_iov_assign_resources_pf,     vadre_iov_configure_tc_pf,   vadre_iov_assign_int_moderator_pf,
                   vadre_iov_assign_default_mac_vlan_pf, vadre_iov_reset_resources_pf, vadre_iov_set_lport_pf,
                   vadre_iov_reset_lport_pf,          vadre_iov_update_stats_pf};
    // The mailbox comes last and its status becomes the result. If it fails, the operation slots
    // are already filled, so filled slots don't prove that set-up succeeded.
    return vadre_sm_mbx_init(hw, &hw->mbx, vadre_msg_data_pf);
}

// The virtual function gets a smaller set: set_dma_mask, get_fault, request_lport_map and the iov
// operations are left alone. It has its own stop but shares the generic start.
INT32 vadre_init_ops_vf(vadre_hw *hw) {
    VADRE_ENTER();
    vadre_init_ops_generic(hw);
    vadre_mac_ops &ops = hw->mac.ops;
    ops.reset_hw = vadre_reset_hw_vf;
    ops.init_hw = vadre_init_hw_vf;
    ops.stop_hw = vadre_stop_hw_vf;
    ops.is_slot_appropriate = vadre_is_slot_appropriate_vf;
    ops.update_vlan = vadre_update_vlan_vf;
    ops.read_mac_addr = vadre_read_mac_addr_vf;
    ops.update_uc_addr = vadre_update_uc_addr_vf;
    ops.update_mc_addr = vadre_update_mc_addr_vf;
    ops.update_xcast_mode = vadre_update_xcast_mode_vf;
    ops.update_int_moderator = vadre_update_int_moderator_vf;
    ops.update_lport_state = vadre_update_lport_state_vf;
    ops.update_hw_stats = vadre_update_hw_stats_vf;
    ops.rebind_hw_stats = vadre_rebind_hw_stats_vf;
    ops.configure_dglort_map = vadre_configure_dglort_map_vf;
    ops.start_hw = vadre_start_hw_generic;
    ops.get_host_state = vadre_get_host_state_generic;
    hw->mac.max_msix_vectors = vadre_get_pcie_msix_count_generic(hw);
    // The VF talks over the PF/VF mailbox, with its own handler table and id 0, where the PF
    // set-up above uses the switch manager mailbox.
    return vadre_pfvf_mbx_init(hw, &hw->mbx, vadre_msg_data_vf, 0);
}

// The vadre family's mailbox messages on arbitrary input: one message as the receive path frames it (its
// header's length decides its dwords), parsed against the PF, the PF's IOV and the VF message tables, its
// attributes read back the way the handlers read them. The handlers that reach the device are replaced here by
// one that checks what the parse hands over: every attribute found lies wholly inside the message.
//
// Input layout: 1 byte choosing the table, then the message's dwords (little-endian); dwords the header asks
// for beyond the input are zero.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "vadre_api.h"
#include "vadre_type.h"
#include "vekcodes.h"
#include "vekdebug.h"

namespace {

void Require(bool Holds, const char *Property) { fuzzsupport::Require("message", Holds, Property); }

const UINT32 *MsgBegin = nullptr;
const UINT32 *MsgEnd = nullptr;

INT32 Handler(vadre_hw *, UINT32 **results, vadre_mbx_info *) {
    for (UINT32 i = 0; i < VADRE_TLV_RESULTS_MAX; ++i) {
        const UINT32 *Attr = results[i];
        if (Attr == nullptr) continue;
        Require(Attr >= MsgBegin && Attr < MsgEnd, "an attribute starts inside the message");
        const UINT32 Dwords = 1 + ((Attr[0] >> 20) + 3) / 4;
        Require(Dwords <= static_cast<UINT32>(MsgEnd - Attr), "an attribute ends inside the message");
        if (i == 0) continue;
        UINT64 Value = 0;
        UINT8 Mac[6];
        UINT16 Vlan = 0;
        UINT32 Struct[8];
        const UINT32 Length = Attr[0] >> 20;
        // Values are read at the widths the handlers use.
        if (Length == 1 || Length == 2 || Length == 4 || Length == 8) vadre_tlv_attr_get_value(Attr, &Value, Length);
        if (Dwords >= 3) vadre_tlv_attr_get_mac_vlan(Attr, Mac, &Vlan);
        if (Length <= sizeof Struct) vadre_tlv_attr_get_le_struct(Attr, Struct, Length);
    }
    return 0;
}

// The test message's reply: it must be a well-formed message the size of its header.
INT32 EnqueueTx(vadre_hw *, vadre_mbx_info *, const UINT32 *msg) {
    Require(msg != nullptr && (msg[0] & 0x10000) != 0, "a reply is a message");
    return 0;
}

}  // namespace

// The handlers of the tables, answered by the checking handler above.
INT32 vadre_msg_err_pf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
INT32 vadre_iov_msg_msix_pf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
INT32 vadre_msg_mac_vlan_vf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
INT32 vadre_msg_lport_map_pf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
INT32 vadre_msg_lport_state_vf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
INT32 vadre_msg_update_pvid_pf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
INT32 vadre_iov_msg_mac_vlan_pf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
INT32 vadre_iov_msg_lport_state_pf(vadre_hw *hw, UINT32 **r, vadre_mbx_info *m) { return Handler(hw, r, m); }
VEK_STATUS VekMaskedDebugPrint(UINT32, const CHAR *, ...) { return VEK_SUCCESS; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 5) return 0;
    const vadre_msg_data *const Tables[] = {vadre_msg_data_pf, vadre_iov_msg_data_pf, vadre_msg_data_vf};
    const vadre_msg_data *const Table = Tables[Data[0] % 3];
    ++Data;
    --Size;
    UINT32 Header = 0;
    std::memcpy(&Header, Data, 4);
    // The receive path takes a message's dwords from its header's length.
    std::vector<UINT32> Msg(1 + ((Header >> 20) + 3) / 4, 0);
    std::memcpy(Msg.data(), Data, Size < Msg.size() * 4 ? Size : Msg.size() * 4);
    MsgBegin = Msg.data();
    MsgEnd = Msg.data() + Msg.size();
    static vadre_hw Hw;
    static vadre_mbx_info Mbx;
    std::memset(static_cast<void *>(&Hw), 0, sizeof Hw);
    std::memset(static_cast<void *>(&Mbx), 0, sizeof Mbx);
    Mbx.ops.enqueue_tx = EnqueueTx;
    vadre_tlv_msg_parse(&Hw, Msg.data(), &Mbx, Table);
    return 0;
}

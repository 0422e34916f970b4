// PF/VF mailbox messages per second: the test message (flags 0x2FFE, 32 dwords) sent by one side and answered by
// the other, both driven through `process`, over one mailbox memory reached through stand-in adapters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>

#include "vadre_api.h"
#include "vekadapter.h"
#include "vekcodes.h"

namespace {

// One 16-word store stands behind both adapters, so a word written by one side is what the other
// reads.
std::array<UINT32, 16> g_store{};
VEK_ADAPTER_STRUCTURE g_pf_adapter{}, g_vf_adapter{};

// Maps each side's own register window onto the store: register 0x23 of the VF and VADRE_PF_MBMEM
// + 3 of the PF both give g_store[3]. Anything else gives null, which Read turns into 0 and Write
// drops, both still reporting success.
UINT32 *Slot(VEK_ADAPTER_HANDLE Handle, UINT32 reg) {
    if (Handle == &g_pf_adapter && reg >= VADRE_PF_MBMEM && reg < VADRE_PF_MBMEM + 16) return &g_store[reg - VADRE_PF_MBMEM];
    if (Handle == &g_vf_adapter && reg >= 0x20 && reg < 0x30) return &g_store[reg - 0x20];
    return nullptr;
}
VEK_STATUS Read(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER reg, UINT32 *value) {
    UINT32 *slot = Slot(Handle, reg);
    *value = slot != nullptr ? *slot : 0;
    return VEK_SUCCESS;
}
VEK_STATUS Write(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER reg, UINT32 value) {
    if (UINT32 *slot = Slot(Handle, reg)) *slot = value;
    return VEK_SUCCESS;
}

void PfVfTestMessages(benchmark::State &state, bool from_vf) {
    // Each adapter takes the first null entry of the global table, which therefore needs two free
    // ones; the loop at the end gives them back, so the next benchmark does not register them
    // twice.
    for (VEK_ADAPTER_STRUCTURE *adapter : {&g_pf_adapter, &g_vf_adapter}) {
        adapter->NdiFunctions.VekFuncReadMacRegister32 = Read;
        adapter->NdiFunctions.VekFuncWriteMacRegister32 = Write;
        *std::find(std::begin(Global_VekAdapters), std::end(Global_VekAdapters), nullptr) = adapter;
    }
    auto *pf = new vadre_hw{};
    auto *vf = new vadre_hw{};
    auto *vf0 = new vadre_vf_info{};
    pf->back = &g_pf_adapter;
    pf->mac.type = vadre_mac_pf;
    vf->back = &g_vf_adapter;
    vf->mac.type = vadre_mac_vf;
    vadre_pfvf_mbx_init(pf, &vf0->mbx, vadre_iov_msg_data_pf, 0);
    vadre_pfvf_mbx_init(vf, &vf->mbx, vadre_msg_data_vf, 0);
    vf0->mbx.ops.connect(pf, &vf0->mbx);
    vf->mbx.ops.connect(vf, &vf->mbx);
    // Gives both sides three turns after connect, outside the timed loop.
    for (int i = 0; i < 3; ++i) {
        vf0->mbx.ops.process(pf, &vf0->mbx);
        vf->mbx.ops.process(vf, &vf->mbx);
    }
    UINT32 msg[VADRE_TLV_TEST_MSG_DWORDS] = {};
    vadre_tlv_msg_test_create(msg, 0x2FFE);
    vadre_hw *sender_hw = from_vf ? vf : pf;
    vadre_mbx_info *sender = from_vf ? &vf->mbx : &vf0->mbx;
    for (auto _ : state) {
        // Must be nonzero before the message is queued: the wait below ends when it becomes 0, and
        // a 0 left by the previous pass would end it at once.
        sender->test_result = 1;
        sender->ops.enqueue_tx(sender_hw, sender, msg);
        for (int round = 0; sender->test_result != 0; ++round) {
            // Rounds 0 to 99 each process the PF and then the VF; a result still nonzero after
            // those 100 rounds is reported as an error.
            if (round == 100) {
                state.SkipWithError("no answer to the test message");
                break;
            }
            vf0->mbx.ops.process(pf, &vf0->mbx);
            vf->mbx.ops.process(vf, &vf->mbx);
        }
    }
    if (vf0->mbx.rx_parse_err + vf->mbx.rx_parse_err != 0) state.SkipWithError("a message failed to parse");
    state.SetItemsProcessed(state.iterations());
    for (VEK_ADAPTER_STRUCTURE *&entry : Global_VekAdapters) {
        if (entry == &g_pf_adapter || entry == &g_vf_adapter) entry = nullptr;
    }
    delete pf;
    delete vf;
    delete vf0;
}

void VfToPf(benchmark::State &state) { PfVfTestMessages(state, true); }
void PfToVf(benchmark::State &state) { PfVfTestMessages(state, false); }
BENCHMARK(VfToPf);
BENCHMARK(PfToVf);

}  // namespace

BENCHMARK_MAIN();

// The diagnostics library on the virtual functions of the simulated quad-port card answering as an m116: the
// virtual adapter list of the PF and the transmit-and-receive test on one VF, whose frames to its own address the
// card's internal switch brings back.
#include <gtest/gtest.h>

#include <string>

#include "brel_card_fixture.h"
#include "tosk.h"
#include "tosktests.h"
#include "toskvirttests.h"

namespace module0_brel_d_virt_test {

namespace {

using brelcard::CardTest;
using brelcard::kPort0;

const std::string kSevenVfs =
    R"(, "bars": [{"type": "mem32", "size": "0x20000", "address": "0xC0000000"}, {"type": "mem32", "size": "0x40000", "address": "0xC0100000"}])"
    R"(, "sriov": {"total_vfs": 7, "vf_device": "0x2D61"})";

UINT32 OpenAdapters() {
    UINT32 open = 0;
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) open += entry != nullptr;
    return open;
}

class VirtDiag : public CardTest {
  protected:
    void TearDown() override {
        ToskFreeAdapterList(&list_);
        CardTest::TearDown();
    }
    TOSK_ADAPTER_NODE *list_ = nullptr;
};

TEST_F(VirtDiag, TheListHoldsBothVfsAndOneVfPassesItsTraffic) {
    device_ = "2D5B";
    // A loopback plug in the port: the PF's link, which its VFs report, comes up.
    VEK_ADAPTER_HANDLE pf = Open(kSevenVfs + R"(, "link_partner": "plug")", brelcard::Image(), 1, 0xE0000000);
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(VekStartAdapter(pf), VEK_SUCCESS);
    EXPECT_NE(ToskGenerateVirtualAdapterList(pf, &list_), VEK_SUCCESS) << "no VF enabled";
    ASSERT_EQ(VekEnableVirtualDevices(pf, 2, TRUE), VEK_SUCCESS);
    ASSERT_EQ(ToskGenerateVirtualAdapterList(pf, &list_), VEK_SUCCESS);
    ASSERT_EQ(ToskGetNumberOfAdaptersInList(list_), 2u);
    for (UINT32 vf = 0; vf < 2; ++vf) {
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, vf);
        ASSERT_NE(node, nullptr);
        EXPECT_NE(node->AdapterHandle, nullptr) << vf;
        EXPECT_EQ(node->VekDevice.DeviceId, 0x2D61) << vf;
        EXPECT_EQ(node->DeviceLocation.Vf.Device, 16 + 2 * vf);
    }
    EXPECT_EQ(OpenAdapters(), 5u) << "the PF, and each VF with its parent";

    TOSK_ADAPTER_NODE *vf0 = ToskGetNthAdapter(list_, 0);
    ASSERT_EQ(ToskInitializeAdapter(0xFF000000, vf0), VEK_SUCCESS);
    UINT32 stop = 0;
    sim::m144_clear_log(kPort0);
    EXPECT_EQ(ToskTestIovTransmitAndReceive(vf0, &stop), VEK_SUCCESS);
    EXPECT_EQ(vf0->DiagsStats.DataComparePasses, 500u) << "every frame compared";
    // The whole virtualisation test is a slot module 0 leaves empty.
    EXPECT_EQ(ToskPerformDiagnosticTest(vf0, nullptr, 0, 38, &stop, nullptr, nullptr), VEK_NOT_IMPLEMENTED);
    EXPECT_GE(Log("vf switch 0 -> vf 0").size(), 500u);
    EXPECT_TRUE(sim::m144_log_problems(kPort0).empty());

    ToskFreeAdapterList(&list_);
    EXPECT_EQ(OpenAdapters(), 1u);
}

}  // namespace

}  // namespace module0_brel_d_virt_test

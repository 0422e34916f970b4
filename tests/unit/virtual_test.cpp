// Virtual functions, the private operations and the admin queue.
#include <gtest/gtest.h>

#include <cstring>

#include "vekadapter.h"
#include "vekcodes.h"

namespace {

// ---- Admin queue ------------------------------------------------------------------------------------------------------

class AdminQueueCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        _VekClearAdapterTable();
        Global_VekAdapters[3] = &adapter_;
        sends_ = receives_ = 0;
        adapter_.NdiFunctions.VekFuncVekSendAdminQCmd = [](VEK_ADAPTER_HANDLE, UINT8 *, UINT32, UINT8 *, UINT32,
                                                           BOOLEAN) -> VEK_STATUS { return ++sends_, 0x5E; };
        adapter_.NdiFunctions.VekFuncVekReceiveAdminQCmd = [](VEK_ADAPTER_HANDLE, UINT8 *, UINT32, UINT8 *, UINT32,
                                                              UINT32 *) -> VEK_STATUS { return ++receives_, 0x5F; };
    }
    void TearDown() override { _VekClearAdapterTable(); }

    VEK_ADAPTER_STRUCTURE adapter_{};
    static inline int sends_ = 0, receives_ = 0;
};

// The data buffer and its size must agree; the descriptor is required and not empty.
TEST_F(AdminQueueCalls, DataBufferAndSizeMustAgree) {
    UINT8 descriptor[32] = {}, data[64] = {};
    UINT32 pending = 0;
    struct Case {
        UINT8 *Descriptor;
        UINT32 DescriptorSize;
        UINT8 *Buffer;
        UINT32 BufferSize;
        bool Reaches;
    };
    const Case cases[] = {
        {descriptor, 32, data, 64, true},        {descriptor, 32, nullptr, 0, true},
        {descriptor, 32, data, 0, false},        {descriptor, 32, nullptr, 64, false},
        {nullptr, 32, data, 64, false},          {descriptor, 0, data, 64, false},
    };
    for (const Case &c : cases) {
        const int sends = sends_, receives = receives_;
        const VEK_STATUS expected = c.Reaches ? VEK_STATUS{0x5E} : VEK_STATUS{VEK_INVALID_PARAMETER};
        EXPECT_EQ(VekSendAdminQCmd(&adapter_, c.Descriptor, c.DescriptorSize, c.Buffer, c.BufferSize, FALSE), expected);
        EXPECT_EQ(VekReceiveAdminQCmd(&adapter_, c.Descriptor, c.DescriptorSize, c.Buffer, c.BufferSize, &pending),
                  c.Reaches ? VEK_STATUS{0x5F} : VEK_STATUS{VEK_INVALID_PARAMETER});
        EXPECT_EQ(sends_ - sends, c.Reaches ? 1 : 0);
        EXPECT_EQ(receives_ - receives, c.Reaches ? 1 : 0);
    }
    EXPECT_EQ(VekInitializeAdminQ(&adapter_, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekInitializeAdminQ(&adapter_, 32), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekSendAdminQCmd(nullptr, descriptor, 32, data, 0, FALSE), VEK_ADAPTER_HANDLE_IS_INVALID);
}

}  // namespace

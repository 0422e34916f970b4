// The generic functions of the operations table and the services around them, on an adapter of the test
// module.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testadapter.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekoffload.h"

namespace {

using ServicesOnTestModule = vektest::OnTestAdapter;

// Four associations told apart by their SPI value (1 up).
void StoreAssociations(VEK_ADAPTER_HANDLE Handle) {
    std::vector<VEK_IPSEC_SA_INFO> sas(4);
    for (UINT32 i = 0; i < sas.size(); ++i) {
        std::memset(static_cast<void *>(&sas[i]), 0, sizeof(VEK_IPSEC_SA_INFO));
        sas[i].SpiValue = i + 1;
        sas[i].ProtocolType = i;
    }
    VEK_IPSEC_INFO info{};
    info.SaInfo = sas.data();
    info.NoOfSaToInit = 4;
    ASSERT_EQ(VekSetIpSecParams(Handle, &info), VEK_SUCCESS);
}

TEST_F(ServicesOnTestModule, PacketContextIsCopiedWhole) {
    Open();
    std::memset(static_cast<void *>(&handle_->PacketContextInfo), 0x5C, sizeof(VEK_PACKET_CONTEXT_INFO));
    handle_->PacketContextInfo.EspTrailerLength = 18;
    VEK_PACKET_CONTEXT_INFO copy{};
    ASSERT_EQ(_VekGetPacketContextInfo(handle_, &copy), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(&copy, &handle_->PacketContextInfo, sizeof(copy)), 0);
    EXPECT_EQ(copy.EspTrailerLength, 18);

    VEK_ADAPTER_STRUCTURE unlisted{};
    EXPECT_EQ(_VekGetPacketContextInfo(&unlisted, &copy), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekGetPacketContextInfo(nullptr, &copy), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(_VekGetPacketContextInfo(handle_, nullptr), VEK_INVALID_PARAMETER);
}

TEST_F(ServicesOnTestModule, CurrentAssociationIsSelectedAndCopied) {
    Open();
    StoreAssociations(handle_);
    VEK_IPSEC_SA_INFO sa{};
    ASSERT_EQ(_VekSetCurrentIpSecSa(handle_, 2, &sa), VEK_SUCCESS);
    EXPECT_EQ(sa.SpiValue, 3u);
    EXPECT_EQ(handle_->IpSecInfo.CurrentSa, 2);

    VEK_IPSEC_SA_INFO current{};
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &current), 2u);
    EXPECT_EQ(current.SpiValue, 3u);
    EXPECT_EQ(current.ProtocolType, 2u);

    // Without an output the selection still happens (the IPsec tests select by frame number this way).
    ASSERT_EQ(_VekSetCurrentIpSecSa(handle_, 3, nullptr), VEK_SUCCESS);
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &current), 3u);
    EXPECT_EQ(current.SpiValue, 4u);
}

TEST_F(ServicesOnTestModule, AssociationsOutsideTheTableAreRefused) {
    Open();
    VEK_IPSEC_SA_INFO sa{};
    sa.SpiValue = 0xAAAA;
    // No table yet: nothing is selected or copied.
    EXPECT_EQ(_VekSetCurrentIpSecSa(handle_, 0, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);

    StoreAssociations(handle_);  // four associations
    EXPECT_EQ(_VekSetCurrentIpSecSa(handle_, 4, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(handle_->IpSecInfo.CurrentSa, 0) << "unchanged";
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);
    handle_->IpSecInfo.CurrentSa = 200;
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);
    EXPECT_EQ(_VekGetCurrentIpSecSa(handle_, nullptr), VEK_INVALID_PARAMETER);

    // A bad handle is neither read nor written.
    VEK_ADAPTER_STRUCTURE unlisted{};
    EXPECT_EQ(_VekSetCurrentIpSecSa(&unlisted, 1, &sa), VEK_SUCCESS);
    EXPECT_EQ(_VekSetCurrentIpSecSa(nullptr, 1, &sa), VEK_SUCCESS);
    EXPECT_EQ(_VekGetCurrentIpSecSa(&unlisted, &sa), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sa.SpiValue, 0xAAAAu);
}

}  // namespace

// The generic functions of the operations table and the services around them, on an adapter of the test
// module.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pci.h"
#include "testadapter.h"
#include "vekioctl.h"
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

namespace {

// ---- Registers through configuration space ----------------------------------------------------------------------------

class CsrWindowOnTestModule : public vektest::OnTestAdapter {
  protected:
    // A conventional function: 256 bytes of configuration space, so dword 64 lies past its end.
    void OpenConventional() {
        Open("", R"(, "pcie": false)");
        VekInitializeSpinLock(&handle_->PciCsrIoInfo.SpinLock);
        handle_->PciCsrIoInfo.PciIoAddrOffset = 38;
        handle_->PciCsrIoInfo.PciIoDataOffset = 39;
        handle_->PciCsrIoInfo.PciIoAddrEnMask = 0x80000000;
    }
    static uint64_t ConfigWrites() { return sim::driver_request_count(VEK_IOCTL_PCI_CONFIG, 5); }
};

TEST_F(CsrWindowOnTestModule, AnUnconfiguredWindowIsRefusedUntouched) {
    OpenConventional();
    Trace(0x6);
    for (UINT32 field = 0; field < 3; ++field) {
        VEK_PCI_CSR_IO_MODE_INFORMATION &info = handle_->PciCsrIoInfo;
        const VEK_PCI_CSR_IO_MODE_INFORMATION saved = info;
        (field == 0 ? info.PciIoAddrOffset : field == 1 ? info.PciIoDataOffset : info.PciIoAddrEnMask) = 0;
        const uint64_t writes = ConfigWrites();
        UINT32 value = 0;
        EXPECT_EQ(_VekGenericWriteMacRegister32Pci(handle_, 0x10, 1), VEK_INVALID_PARAMETER) << field;
        EXPECT_EQ(_VekGenericReadMacRegister32Pci(handle_, 0x10, &value), VEK_INVALID_PARAMETER) << field;
        EXPECT_EQ(ConfigWrites(), writes);
        info.PciIoAddrOffset = saved.PciIoAddrOffset;
        info.PciIoDataOffset = saved.PciIoDataOffset;
        info.PciIoAddrEnMask = saved.PciIoAddrEnMask;
    }
    EXPECT_NE(Log().find("Improper PCI I/O registers configuration\n"), std::string::npos);
}

TEST_F(CsrWindowOnTestModule, AFailedDataStepStillClosesTheWindow) {
    OpenConventional();
    handle_->PciCsrIoInfo.PciIoDataOffset = 64;  // past the 256-byte space
    Trace(0x6);
    UINT32 value = 0x1234;
    const uint64_t writes = ConfigWrites();
    EXPECT_EQ(_VekGenericReadMacRegister32Pci(handle_, 0x10, &value), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(ConfigWrites(), writes + 2) << "address with the enable bit, then without it";
    EXPECT_EQ(_VekGenericWriteMacRegister32Pci(handle_, 0x10, 7), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(ConfigWrites(), writes + 5) << "address, the refused data write, clear";
    const std::string log = Log();
    EXPECT_NE(log.find("Reading the CSR register #00000010 value failed (#C5DA4002)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting new value for the CSR register #00000010 failed (#C5DA4002)\n"), std::string::npos);

    // A failing address step stops at once.
    handle_->PciCsrIoInfo.PciIoAddrOffset = 70;
    EXPECT_EQ(_VekGenericWriteMacRegister32Pci(handle_, 0x10, 7), VEK_INVALID_PCI_SLOT);
    EXPECT_EQ(ConfigWrites(), writes + 6);
}

}  // namespace

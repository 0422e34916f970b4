// Adapter module 5: device recognition and branding, the shared-code bring-up (classification, PF reset,
// clearing, capabilities), and the adapter's bring-up and release on the simulated 40 Gb cards, including what
// a refused bring-up leaves behind.
#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "tablerows.h"
#include "vekcodes.h"
#include "vekgeneric.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_module5_test {

namespace {

using ostracard::kPort0;

// ---- Recognition ----------------------------------------------------------------------------------------------

struct Ids {
    UINT16 Vendor;
    UINT16 Device;
    VEK_MAC_TYPE Expected;
};

class Module5Recognition : public ::testing::TestWithParam<Ids> {};

TEST_P(Module5Recognition, MacTypeOfTheIds) {
    PCI_DEVICE header{};
    header.VendorId = GetParam().Vendor;
    header.DeviceId = GetParam().Device;
    EXPECT_EQ(_VekOstraGetMacTypeFromPci(&header), GetParam().Expected);
    EXPECT_EQ(_VekIsZelOstraDevice(&header), GetParam().Expected != 0 ? TRUE : FALSE);
    VEK_ADAPTER_VENDOR_INFO info{GetParam().Vendor, GetParam().Device, 0, 0, 0};
    EXPECT_EQ(_VekIsSupportedDeviceModule5FromVendorInfo(&info), GetParam().Expected != 0 ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P(Ids, Module5Recognition,
                         ::testing::Values(Ids{0xC41A, 0x5C20, 0x50001}, Ids{0xC41A, 0x5C22, 0x50001},
                                           Ids{0xC41A, 0x5C28, 0x50001}, Ids{0xC41A, 0x5C33, 0x50001},
                                           Ids{0xC41A, 0x5C3A, 0x50001}, Ids{0xC41A, 0x5D40, 0x50003},
                                           Ids{0xC41A, 0x5D49, 0x50003}, Ids{0xC41A, 0x5D4E, 0x50003},
                                           Ids{0xC41A, 0x5C21, 0}, Ids{0xC41A, 0x5D4F, 0}, Ids{0xC41A, 0x5C34, 0},
                                           Ids{0xC41A, 0x2468, 0}, Ids{0x7357, 0x5C28, 0}));

TEST(Module5, ValidityStampMatchesTheRegistry) {
    EXPECT_TRUE(VekIsActiveModule5());
    EXPECT_EQ(VekGetValidityCodeModule5(), Global_DeviceValidityTable[5]);
    UINT32 count = 7;
    EXPECT_EQ(VekModuleScanForVirtualDevicesModule5(nullptr, &count), VEK_SUCCESS);
    EXPECT_EQ(count, 7u);
}

TEST(Module5, ClassifierKeepsTheTypeOfAnotherVendorsDevice) {
    ostra_hw hw{};
    hw.vendor_id = 0x7357;
    hw.device_id = 0x5C28;
    hw.mac.type = OSTRA_MAC_M503;
    EXPECT_EQ(ostra_set_mac_type(&hw), OSTRA_ERR_DEVICE_NOT_SUPPORTED);
    EXPECT_EQ(hw.mac.type, OSTRA_MAC_M503);
    // The shared-code bring-up refuses it before any register is touched (hw_addr and back are null).
    EXPECT_EQ(ostra_init_shared_code(&hw), OSTRA_ERR_DEVICE_NOT_SUPPORTED);
    hw.vendor_id = OSTRA_VENDOR_ID;
    hw.device_id = 0x2468;
    EXPECT_EQ(ostra_set_mac_type(&hw), OSTRA_SUCCESS);
    EXPECT_EQ(hw.mac.type, OSTRA_MAC_GENERIC);
}

// ---- Branding ---------------------------------------------------------------------------------------------------

TEST(Module5Branding, BoardRowsComeBeforeTheDeviceRowAndTheCatchAllIsLast) {
    EXPECT_EQ(Global_Module5AdapterLookupTableRows, 113u);
    const std::string board = testsupport::RowName(Global_Module5AdapterLookupTable,
                                                   Global_Module5AdapterLookupTableRows, 0xC41A, 0x5C28, 0xC41A, 0x0002);
    const std::string device =
        testsupport::RowName(Global_Module5AdapterLookupTable, Global_Module5AdapterLookupTableRows, 0xC41A, 0x5C28);
    EXPECT_EQ(board, "Velok 40 Gigabit M502 Dual Port Server Adapter");
    EXPECT_EQ(device, "Velok 40 Gigabit M502 QSFP+ Network Connection (5C28)");
    EXPECT_EQ(std::string(testsupport::CatchAllName(Global_Module5AdapterLookupTable,
                                                    Global_Module5AdapterLookupTableRows)),
              "Velok 40 Gigabit Network Connection");

    char text[128];
    UINT32 length = sizeof text;
    VEK_ADAPTER_VENDOR_INFO info{0xC41A, 0x5C28, 0xC41A, 0x0002, 0};
    ASSERT_EQ(_VekGetDeviceBrandingStringModule5FromVendorInfo(&info, text, &length), VEK_SUCCESS);
    EXPECT_EQ(std::string(text), board);
    EXPECT_EQ(length, board.size());
}

TEST(Module5Branding, ShortBuffersFollowTheCopyRule) {
    VEK_ADAPTER_VENDOR_INFO info{0xC41A, 0x5D41, 0, 0, 0};
    const std::string name = "Velok 40 Gigabit M503 QSFP+ Network Connection";
    char text[16];
    std::memset(text, 'x', sizeof text);
    UINT32 length = 0;
    // Nothing fits: nothing is written, the length needed comes back.
    EXPECT_EQ(_VekGetDeviceBrandingStringModule5FromVendorInfo(&info, text, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(length, name.size());
    EXPECT_EQ(text[0], 'x');
    length = 10;
    EXPECT_EQ(_VekGetDeviceBrandingStringModule5FromVendorInfo(&info, text, &length), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(std::string(text), name.substr(0, 9));
    EXPECT_EQ(length, name.size());
    EXPECT_EQ(text[10], 'x');
}

// ---- The simulated cards ---------------------------------------------------------------------------------------

// A shadow RAM of 2048 words with the version words the admin-queue handshake reads.
std::vector<UINT16> Image() {
    std::vector<UINT16> image(2048);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT16>(0x4000 + i);
    image[0x17] = 0x200;
    image[0x18] = 0x0140;
    image[0x2D] = 0x8123;
    image[0x2E] = 0x8000;
    return image;
}

class Module5BringUp : public ostracard::OstraCard {
  protected:
    void SetUp() override { WriteNvm(Image(), "module5"); }

    // Two functions of one card; `faults` is the body of function 0's "faults" object.
    // `keys` adds to function 0's object.
    void Load(const std::string &faults = "", const char *model = "m502", const char *device = "0x5C28",
              const std::string &keys = "") {
        ASSERT_NO_FATAL_FAILURE(LoadCard(device, model, faults, keys, 2, mapped_));
        if (mapped_) {
            ASSERT_TRUE(Global_CanMapUserSpace);
        }
        mappings_ = sim::platform().mappings().size();
        blocks_ = sim::dma_arena().blocks;
    }
    VEK_STATUS Open(UINT32 flags, VEK_ADAPTER_HANDLE *handle, UINT32 function = 0) {
        *handle = nullptr;
        return VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, function), nullptr, handle, flags);
    }
    size_t Mappings() const { return sim::platform().mappings().size() - mappings_; }
    size_t Blocks() const { return sim::dma_arena().blocks - blocks_; }
    size_t Adapters() const {
        size_t count = 0;
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) count += entry != nullptr;
        return count;
    }
    static bool Logged(const std::string &text) { return !Log(text).empty(); }
    // Release leaves nothing: no mapping, no DMA block, no adapter entry, nothing the card's checker minds.
    void ExpectNothingLeft() {
        EXPECT_EQ(Mappings(), 0u);
        EXPECT_EQ(Blocks(), 0u);
        EXPECT_EQ(Adapters(), 0u);
        ExpectCleanLog();
    }

    bool mapped_ = true;  // registers through the mapping; else through driver requests
    size_t mappings_ = 0, blocks_ = 0;
};

TEST_F(Module5BringUp, ListingOpenBringsTheToolsQueueUpParkedWithCapabilities) {
    for (int run = 0; run < 4; ++run) {
        const char *model = run % 2 ? "m503" : "m502";
        mapped_ = run < 2;
        SCOPED_TRACE(std::string(model) + (mapped_ ? " mapped" : " driver requests"));
        const bool soc = std::string(model) == "m503";
        Load("", model, soc ? "0x5D41" : "0x5C28");
        VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 0x0A, 0, 0);
        EXPECT_TRUE(VekIsSupportedDeviceModule5(&location));
        EXPECT_EQ(VekModuleGetMacTypeFromPci(&location), soc ? 0x50003u : 0x50001u);
        EXPECT_EQ(VekIsAnvmSupportedByAdapterFamily(&location), TRUE);
        VEK_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
        EXPECT_EQ(handle->VekMacType, soc ? 0x50003u : 0x50001u);
        EXPECT_EQ(handle->IsSocDevice, soc ? TRUE : FALSE);
        VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle);
        ASSERT_NE(iface, nullptr);
        ostra_hw &hw = iface->Shared;
        EXPECT_TRUE(hw.aq_dbg_ena);
        EXPECT_TRUE(iface->IsAqEnabled);
        EXPECT_EQ(iface->ToolsAqReferenceCounter, 0);
        EXPECT_NE(iface->PeShared, nullptr);
        EXPECT_EQ(iface->PeShared->hw->back, handle);
        // Parked: lengths, heads and tails 0, bases kept.
        for (UINT32 reg : {0x80240u, 0x80340u, 0x80440u, 0x802C0u, 0x803C0u, 0x804C0u}) EXPECT_EQ(Reg(reg), 0u) << reg;
        EXPECT_NE(Reg(0x80040), 0u);
        EXPECT_NE(Reg(0x800C0), 0u);
        // Device capabilities, then function capabilities.
        EXPECT_EQ(hw.dev_caps.valid_functions, 3u);
        EXPECT_EQ(hw.func_caps.num_rx_qp, 64u);
        EXPECT_EQ(hw.func_caps.num_msix_vectors, 129u);
        EXPECT_EQ(hw.dev_caps.num_rx_qp, 1536u);
        EXPECT_TRUE(hw.dev_caps.dcb);
        EXPECT_EQ(hw.func_caps.rx_buf_chain_len, 5);
        EXPECT_FALSE(hw.dev_caps.fcoe);
        EXPECT_EQ(hw.num_ports, 2);
        EXPECT_EQ(hw.partition_id, 1);
        EXPECT_EQ(hw.num_partitions, 1);
        // The second generation reads the handshake's version words through the firmware, the first through
        // GLNVM_SRCTL.
        EXPECT_EQ(hw.nvm.version, 0x0140);
        // The flash window of the BAR, the part from the flash id register.
        EXPECT_NE(handle->FlashInfo.MappedFlashAddress, nullptr);
        EXPECT_EQ(handle->FlashInfo.FlashId, 0xFEFE);
        EXPECT_EQ(handle->FlashInfo.FlashChipInfo.FlashId, soc ? 0xFEFE : 0x0102);
        UINT32 size = 0;
        EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, 0x400000u);
        EXPECT_EQ(handle->MaxPacketSize, 0x2600u);
        EXPECT_EQ(VekGetFlashProgrammingMode(handle), VEK_PROTECTED_FLASH_MODE);
        // A reset of a listing open: a PF reset, the admin queue brought back, the start only marks it started.
        EXPECT_EQ(VekResetAdapter(handle), VEK_SUCCESS);
        EXPECT_TRUE(Logged("tools0 release resource 1"));
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        ExpectNothingLeft();
    }
}

TEST_F(Module5BringUp, OpenFlagsChooseTheQueue) {
    Load();
    VEK_ADAPTER_HANDLE handle = nullptr;
    // PF set: no tools queue; release shuts the firmware's queue down.
    ASSERT_EQ(Open(0x70000000, &handle), VEK_SUCCESS);
    EXPECT_FALSE(_VekOstraShared(handle)->aq_dbg_ena);
    EXPECT_TRUE(_VekOstraInterface(handle)->IsAqEnabled);
    EXPECT_EQ(Reg(0x80240), 0u);
    EXPECT_NE(Reg(0x80200) & 0x80000000u, 0u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_TRUE(Logged("pf0 queue shutdown unloading"));
    EXPECT_EQ(Reg(0x80200), 0u);
    ExpectNothingLeft();

    // No flags: no admin queue, no flash, the admin-queue slots empty.
    ASSERT_EQ(Open(0, &handle), VEK_SUCCESS);
    EXPECT_FALSE(_VekOstraInterface(handle)->IsAqEnabled);
    EXPECT_EQ(handle->NdiFunctions.VekFuncVekInitializeAdminQ, nullptr);
    EXPECT_EQ(handle->FlashInfo.MappedFlashAddress, nullptr);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();

    // Either NVM flag brings both; I/O-port register access is refused before anything is taken.
    ASSERT_EQ(Open(0x20000000, &handle), VEK_SUCCESS);
    EXPECT_EQ(handle->InitFlags, 0x60000000u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(Open(0x60000004, &handle), 1u);
    ExpectNothingLeft();
}

TEST_F(Module5BringUp, RegistersThroughConfigurationSpaceGoThroughTheCardsWindow) {
    Load();
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(0x2, &handle), VEK_SUCCESS);
    EXPECT_EQ(handle->PciCsrIoInfo.PciIoAddrOffset, 0x26u);
    EXPECT_EQ(handle->PciCsrIoInfo.PciIoDataOffset, 0x27u);
    UINT32 value = 0;
    ASSERT_EQ(VekReadMacRegister32(handle, 0x1C0AB4, &value), VEK_SUCCESS);
    EXPECT_NE(value, 0u);
    EXPECT_NE(value, 0xFFFFFFFFu);
    // Each access: the offset with the enable bit, the data, the enable bit cleared again.
    const std::vector<std::string> log = sim::m502_log(kPort0);
    const auto read = std::find(log.begin(), log.end(), "csr window read 0x1C0AB4 = " + [&] {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", value);
        return std::string(text);
    }());
    ASSERT_NE(read, log.end());
    ASSERT_NE(read, log.begin());
    EXPECT_EQ(*(read - 1), "csr window address 0x801C0AB4");
    ASSERT_NE(read + 1, log.end());
    EXPECT_EQ(*(read + 1), "csr window address 0x001C0AB4");
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(Module5BringUp, BlankNvmOpensWithoutFirmware) {
    Load("\"blank_nvm\": true");
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
    EXPECT_EQ(VekGetFlashProgrammingMode(handle), VEK_UNPROTECTED_FLASH_MODE);
    EXPECT_FALSE(_VekOstraInterface(handle)->IsAqEnabled);
    // The part is identified over the flash pins, which are given back.
    EXPECT_EQ(handle->FlashInfo.FlashId, 0x0102);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x400000u);
    EXPECT_NE(handle->FlashInfo.MappedFlashAddress, nullptr);
    UINT32 fla = 0;
    EXPECT_EQ(VekReadMacRegister32(handle, 0xB6108, &fla), VEK_SUCCESS);
    EXPECT_EQ(fla & 0x30u, 0u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

struct RefusedOpen {
    const char *name;
    const char *faults;
    UINT32 flags;
    VEK_STATUS status;
};

class Module5Refused : public Module5BringUp, public ::testing::WithParamInterface<RefusedOpen> {};

TEST_P(Module5Refused, GivesBackEverythingItTook) {
    Load(GetParam().faults);
    VEK_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(Open(GetParam().flags, &handle), GetParam().status);
    EXPECT_EQ(handle, nullptr);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Module5Refused,
    ::testing::Values(RefusedOpen{"stalled", "\"firmware_stalled\": true", 0x60000000, VEK_ADMIN_QUEUE_INITIALIZATION_FAILED},
                      RefusedOpen{"stalled_pf", "\"firmware_stalled\": true", 0x70000000,
                                  VEK_ADMIN_QUEUE_INITIALIZATION_FAILED},
                      RefusedOpen{"api_2", "\"api_version\": \"2.0\"", 0x70000000,
                                  VEK_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED},
                      // Registers through configuration space on a card whose registers read all ones.
                      RefusedOpen{"config_space_dead", "\"dead_device\": true", 0x60000002,
                                  VEK_ADAPTER_INITIALIZATION_FAILED},
                      // Registers that read all ones: the window is unmapped again, configuration space refused.
                      RefusedOpen{"dead_registers", "\"dead_device\": true", 0x60000000,
                                  VEK_ADAPTER_INITIALIZATION_FAILED},
                      RefusedOpen{"capabilities", "\"aq_error\": \"0x000B:9\"", 0x60000000,
                                  VEK_ADAPTER_INITIALIZATION_FAILED}),
    [](const ::testing::TestParamInfo<RefusedOpen> &param) { return std::string(param.param.name); });

TEST_F(Module5BringUp, NewerApiIsAcceptedOnlyWhereThePartSaysSo) {
    VEK_ADAPTER_HANDLE handle = nullptr;
    // Listing a part whose firmware runs in debug mode: the open goes on without an admin queue.
    Load("\"api_version\": \"2.0\", \"debug_mode\": true");
    ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
    EXPECT_TRUE(_VekOstraInterface(handle)->IsDebugModeOn);
    EXPECT_FALSE(_VekOstraInterface(handle)->IsAqEnabled);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
    // Not in debug mode: refused, unless forced.
    Load("\"api_version\": \"2.0\"");
    EXPECT_EQ(Open(0x60000000, &handle), VEK_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED);
    ExpectNothingLeft();
    ASSERT_EQ(Open(0x60000020, &handle), VEK_SUCCESS);
    EXPECT_TRUE(_VekOstraShared(handle)->xj_force_init);
    EXPECT_TRUE(_VekOstraInterface(handle)->IsAqEnabled);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(Module5BringUp, ForeignToolsQueueOpensWithoutAdminQueue) {
    Load("\"tools_aq_in_use\": true");
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
    EXPECT_FALSE(_VekOstraInterface(handle)->IsAqEnabled);
    // The other driver's queue is left as it was.
    EXPECT_EQ(Reg(0x80240), 0x80000020u);
    EXPECT_EQ(Reg(0x80040), 0x7FF00000u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

// A bring-up on the PF set that fails after the queue was opened (the firmware's API is too new) zeroes the PF
// set it opened; the tools set, which another driver runs, keeps its length.
TEST_F(Module5BringUp, FailedBringUpOnThePfSetZeroesOnlyThatSet) {
    Load("\"api_version\": \"2.0\", \"tools_aq_in_use\": true");
    VEK_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(Open(0x70000000, &handle), VEK_ADMIN_QUEUE_API_VERSION_NOT_SUPPORTED);
    const std::vector<sim::AqCommand> commands = sim::m502_commands(kPort0);
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const sim::AqCommand &command) {
        return command.queue == "pf0" && command.desc.opcode == 0x0001;
    })) << "the PF set was never opened";
    EXPECT_EQ(Reg(OSTRA_REG_PF_ASQ_LEN), 0u);
    EXPECT_EQ(Reg(OSTRA_REG_PF_ARQ_LEN), 0u);
    EXPECT_EQ(Reg(OSTRA_REG_TOOLS_ASQ_LEN), 0x80000020u);
    EXPECT_EQ(Reg(OSTRA_REG_TOOLS_ASQ_BAL), 0x7FF00000u);
    ExpectNothingLeft();
}

TEST_F(Module5BringUp, FullOpenWithoutQueuesClearsTheTransmitReceiveFlag) {
    Load("\"no_queues\": true");
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(0xE0000000, &handle), VEK_SUCCESS);
    EXPECT_EQ(handle->InitFlags & VEK_INIT_FLAG_TX_RX, 0u);
    EXPECT_EQ(_VekOstraInterface(handle)->TxControl, nullptr);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    // With queues: the counts of the function capabilities and the control arrays.
    Load();
    ASSERT_EQ(Open(0xF0000000, &handle), VEK_SUCCESS);
    VEK_OSTRA_INTERFACE *iface = _VekOstraInterface(handle);
    EXPECT_EQ(handle->InitFlags & VEK_INIT_FLAG_TX_RX, VEK_INIT_FLAG_TX_RX);
    EXPECT_EQ(iface->NumberOfTxQueues, 64u);
    EXPECT_NE(iface->TxControl, nullptr);
    EXPECT_EQ(iface->QueueBaseIndex, 0u);
    EXPECT_EQ(iface->MsixIndex, 5u);
    EXPECT_EQ(Reg(0xBE480) & 0x2000u, 0u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

// A full open on the tools set: the transmit/receive defaults' commands (receive-control read and write, PHY
// abilities) run inside a tools-queue reference, not on the parked queue; the queue is parked again afterwards, and
// the release, which knows no VSI on the tools set, asks the switch about none.
TEST_F(Module5BringUp, FullOpenOnTheToolsSetSendsOnlyWhileTheQueueIsTaken) {
    for (const char *model : {"m502", "m503"}) {
        SCOPED_TRACE(model);
        const bool soc = std::string(model) == "m503";
        Load("", model, soc ? "0x5D41" : "0x5C28");
        VEK_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(0xE0000000, &handle), VEK_SUCCESS);
        EXPECT_TRUE(_VekOstraShared(handle)->aq_dbg_ena);
        EXPECT_EQ(handle->InitFlags & VEK_INIT_FLAG_TX_RX, VEK_INIT_FLAG_TX_RX);
        EXPECT_EQ(_VekOstraInterface(handle)->ToolsAqReferenceCounter, 0);
        EXPECT_EQ(Reg(OSTRA_REG_TOOLS_ASQ_LEN), 0u) << "the tools queue is left parked";
        const std::vector<sim::AqCommand> commands = sim::m502_commands(kPort0);
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const sim::AqCommand &command) {
            return command.queue == "tools0" && command.desc.opcode == 0x0600;
        }));
        EXPECT_TRUE(Log("written on a disabled set").empty()) << ::testing::PrintToString(Log("written on a disabled set"));
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        EXPECT_TRUE(Log("names unknown seid").empty()) << ::testing::PrintToString(Log("names unknown seid"));
        ExpectNothingLeft();
    }
}

TEST_F(Module5BringUp, FlashNotExposedOpensWithoutAWindow) {
    Load("\"flash_hidden\": true");
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
    EXPECT_EQ(handle->FlashInfo.FlashAddress, 0u);
    EXPECT_EQ(handle->FlashInfo.MappedFlashAddress, nullptr);
    UINT32 size = 0;
    EXPECT_EQ(VekGetFlashSize(handle, &size), VEK_FLASH_DOES_NOT_EXIST);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(Module5BringUp, FillerStartsEveryRunFromEmptySlots) {
    Load();
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
    EXPECT_NE(handle->NdiFunctions.VekFuncGetFlashSize, nullptr);
    // A run that no longer sees the flash flag leaves the flash slots empty, whatever an earlier run stored.
    const UINT32 flags = handle->InitFlags;
    handle->InitFlags = VEK_INIT_FLAG_UNLOAD_OS_DRIVER;
    _VekOstraInitAdapterFunctions(handle, 0);
    EXPECT_EQ(handle->NdiFunctions.VekFuncGetFlashSize, nullptr);
    EXPECT_EQ(handle->NdiFunctions.VekFuncReadMacRegister32, _VekOstraReadMacRegister32);
    // Registers through configuration space: the generic window pair.
    _VekOstraInitAdapterFunctions(handle, 0x2);
    EXPECT_EQ(handle->NdiFunctions.VekFuncReadMacRegister32, _VekGenericReadMacRegister32Pci);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteMacRegister32, _VekGenericWriteMacRegister32Pci);
    EXPECT_EQ(handle->NdiFunctions.VekFuncIsPciCsrSupported, _VekOstraIsPciCsrSupported);
    handle->InitFlags = flags;
    _VekOstraInitAdapterFunctions(handle, 0);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

// The first row's answers that need no firmware: the family, the RSS lookup table's entries, the MSI-X table in
// BAR 1 and the serial flash's status register behind the flash pins.
TEST_F(Module5BringUp, FirstRowAnswersFamilyLookupTableMsixAndFlashStatus) {
    Load("", "m502", "0x5C28", R"(, "msix": {"bar": 1, "offset": "0x0"})");
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
    EXPECT_EQ(VekGetAdapterFamily(handle), 5u);

    // Entries 4 to 7 in the register 128 bytes above the table's first; index 512 + 5 is entry 5 again.
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x240080, 0x44332211), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x240000 + 128 * 127, 0x7F000000), VEK_SUCCESS);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 4), 0x11u);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 5), 0x22u);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 512 + 5), 0x22u);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 511), 0x7Fu);
    EXPECT_EQ(_VekGetQueueFromRDTable(handle, 0), 0u);

    UINT32 control = 0;
    ASSERT_EQ(VekReadMsixMemory32(handle, 3, &control), VEK_SUCCESS);
    EXPECT_EQ(control, 1u) << "vector 0 masked at reset";
    ASSERT_EQ(VekWriteMsixMemory32(handle, 0, 0xFEE01004), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMsixMemory32(handle, 2, 0x00004041), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMsixMemory32(handle, 3, 0), VEK_SUCCESS);
    UINT32 address = 0, data = 0;
    ASSERT_EQ(VekReadMsixMemory32(handle, 0, &address), VEK_SUCCESS);
    ASSERT_EQ(VekReadMsixMemory32(handle, 2, &data), VEK_SUCCESS);
    ASSERT_EQ(VekReadMsixMemory32(handle, 3, &control), VEK_SUCCESS);
    EXPECT_EQ(address, 0xFEE01004u);
    EXPECT_EQ(data, 0x00004041u);
    EXPECT_EQ(control, 0u);
    EXPECT_EQ(VekReadMsixMemory32(handle, OSTRA_MSIX_SPACE / 4, &data), VEK_INVALID_PARAMETER);

    // With the firmware in charge the flash pins are not granted: the status write reaches nothing.
    const UINT8 status = sim::m502_flash_status(kPort0);
    ASSERT_NE(handle->NdiFunctions.VekFuncWriteFlashStatusRegister, nullptr);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteFlashStatusRegister(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(sim::m502_flash_status(kPort0), status);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();

    // In the firmware's debug mode they are: protect sets the block-protection bits 2-4, unprotect clears them.
    // A status write keeps the part busy for a while, which the caller waits out (as the core's unprotect does).
    Load("\"debug_mode\": true");
    ASSERT_EQ(Open(0x60000000, &handle), VEK_SUCCESS);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteFlashStatusRegister(handle, FALSE), VEK_SUCCESS);
    VekDelayMilliseconds(10);
    EXPECT_EQ(sim::m502_flash_status(kPort0) & 0x1C, 0x1C);
    EXPECT_EQ(handle->NdiFunctions.VekFuncWriteFlashStatusRegister(handle, TRUE), VEK_SUCCESS);
    VekDelayMilliseconds(10);
    EXPECT_EQ(sim::m502_flash_status(kPort0) & 0x1C, 0);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    ExpectNothingLeft();
}

TEST_F(Module5BringUp, TheCoreAsksTheModuleAboutEachDevice) {
    VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 0x0A, 0, 0);
    // A first-generation id outside the alternate-NVM list.
    Load("", "m502", "0x5C33");
    EXPECT_EQ(VekModuleGetMacTypeFromPci(&location), 0x50001u);
    EXPECT_FALSE(VekIsAnvmSupportedByAdapterFamily(&location));
    char text[100] = {};
    UINT32 length = sizeof text;
    EXPECT_EQ(VekGetDeviceBrandingString(&location, text, &length), VEK_SUCCESS);
    EXPECT_EQ(std::string(text), "Velok 40 Gigabit M502 25G SFP28 Network Connection (5C33)");
    // An id of the maker that is no 40 Gb device, and the FPGA part's companion id: no module 5 (another
    // vendor's ids are in the recognition table above).
    for (const char *device : {"0x2468", "0x5C21"}) {
        SCOPED_TRACE(device);
        Load("", "m502", device);
        EXPECT_FALSE(VekIsSupportedDeviceModule5(&location));
        EXPECT_EQ(VekGetDeviceBrandingStringModule5(&location, text, &length), VEK_WRONG_MODULE_FOR_DEVICE);
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapterModule5(location, nullptr, &handle, 0x60000000), VEK_WRONG_MODULE_FOR_DEVICE);
    }
}

// ---- Capability discovery ---------------------------------------------------------------------------------------

class Module5Capabilities : public Module5BringUp {
  protected:
    ostra_hw *OpenShared(const std::string &faults) {
        Load(faults);
        EXPECT_EQ(Open(0x70000000, &handle_), VEK_SUCCESS);
        return handle_ == nullptr ? nullptr : _VekOstraShared(handle_);
    }
};

TEST_F(Module5Capabilities, ALongAnswerIsAskedForAgainWithTheSizeTheFirmwareNamed) {
    ostra_hw *hw = OpenShared("\"caps_padding\": 40");  // 60 elements: 1920 bytes, more than the first 1536
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->dev_caps.num_rx_qp, 1536u);
    size_t lists = 0;
    for (const sim::AqCommand &command : sim::m502_commands(kPort0))
        lists += command.desc.opcode == 0x000B;
    EXPECT_EQ(lists, 2u);
    EXPECT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
}

TEST_F(Module5Capabilities, AnAnswerTooLongForTheQueueIsNotAskedForAgain) {
    Load("\"caps_padding\": 120");  // 140 elements: 4480 bytes, more than the queue's 4096-byte buffer
    VEK_ADAPTER_HANDLE handle = nullptr;
    EXPECT_EQ(Open(0x70000000, &handle), VEK_ADAPTER_INITIALIZATION_FAILED);
    size_t lists = 0;
    for (const sim::AqCommand &command : sim::m502_commands(kPort0))
        lists += command.desc.opcode == 0x000B;
    EXPECT_EQ(lists, 1u);
    ExpectNothingLeft();
}

TEST_F(Module5Capabilities, TheParseReadsNoMoreElementsThanTheAnswerHolds) {
    ostra_hw *hw = OpenShared("\"caps_count_extra\": 30");
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->func_caps.num_rx_qp, 64u);
    EXPECT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
}

TEST_F(Module5Capabilities, ElementRulesAndPortsOfTheFunction) {
    ostra_hw *hw = OpenShared("\"ports_disabled\": true");
    ASSERT_NE(hw, nullptr);
    // Every port disabled: partitions counted as on one port.
    EXPECT_EQ(hw->num_ports, 0);
    EXPECT_EQ(hw->partition_id, 1);
    EXPECT_EQ(hw->num_partitions, 2);
    ostra_hw_capabilities before = hw->func_caps;
    ostra_aqc_list_capabilities_element_resp elements[3] = {};
    elements[0].id = 0x0061;
    elements[0].phys_id = 30;  // no such LED pin
    elements[1].id = 0x0018;
    elements[1].number = 2;  // DCB only with N = 1
    elements[1].logical_id = 0xAB;
    elements[2].id = 0x00F1;
    elements[2].major_rev = 2;
    elements[2].number = 0x2;
    elements[2].logical_id = 1;
    elements[2].phys_id = 0x1;
    ostra_parse_discover_capabilities(hw, elements, 3, 0x000A);
    EXPECT_EQ(std::memcmp(hw->func_caps.led, before.led, sizeof before.led), 0);
    EXPECT_EQ(hw->func_caps.dcb, before.dcb);
    EXPECT_EQ(hw->func_caps.enabled_tcmap, before.enabled_tcmap);
    EXPECT_FALSE(hw->func_caps.skiv10_enable);
    EXPECT_TRUE(hw->func_caps.skiv10_capable);
    EXPECT_EQ(hw->func_caps.skiv10_mode, 1u);
    EXPECT_EQ(hw->func_caps.skiv10_status, 1u);
    // Another opcode stores nothing.
    before = hw->func_caps;
    elements[1].number = 1;
    ostra_parse_discover_capabilities(hw, elements, 3, 0x0001);
    EXPECT_EQ(hw->func_caps.dcb, before.dcb);
    EXPECT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
}

// ---- PF reset and clearing ---------------------------------------------------------------------------------------

class Module5Reset : public Module5BringUp {
  protected:
    ostra_hw *OpenShared(const std::string &faults) {
        Load(faults);
        EXPECT_EQ(Open(0, &handle_), VEK_SUCCESS);
        sim::m502_clear_log(kPort0);
        return handle_ == nullptr ? nullptr : _VekOstraShared(handle_);
    }
    UINT64 Now() const { return sim::platform().clock.now_ns(); }
};

TEST_F(Module5Reset, PfResetWaitsOutAGlobalResetAndOtherwiseResetsThePf) {
    struct Case {
        const char *name;
        const char *faults;
        INT32 status;
        bool pf_reset;
        UINT64 min_ms, max_ms;
    };
    const Case cases[] = {
        {"plain", "", OSTRA_SUCCESS, true, 0, 5},
        {"global reset in progress", "\"global_reset_polls\": 4", OSTRA_SUCCESS, false, 300, 400},
        {"global reset that never ends", "\"global_reset_polls\": 1000", OSTRA_ERR_RESET_FAILED, false, 16000, 16100},
        {"firmware not ready", "\"firmware_not_ready\": true", OSTRA_ERR_RESET_FAILED, false, 2000, 2100},
        {"PF reset stuck", "\"pf_reset_stuck\": true", OSTRA_ERR_RESET_FAILED, true, 200, 260},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ostra_hw *hw = OpenShared(c.faults);
        ASSERT_NE(hw, nullptr);
        const UINT64 start = Now();
        EXPECT_EQ(ostra_pf_reset(hw), c.status);
        const UINT64 elapsed_ms = (Now() - start) / 1'000'000;
        EXPECT_GE(elapsed_ms, c.min_ms);
        EXPECT_LE(elapsed_ms, c.max_ms);
        EXPECT_EQ(Logged("pf0 pf reset"), c.pf_reset);
        EXPECT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
    }
}

TEST_F(Module5Reset, ClearingWritesTheInterruptAndQueueRegisters) {
    ostra_hw *hw = OpenShared("");
    ASSERT_NE(hw, nullptr);
    ostra_clear_hw(hw);
    // P = 5 vectors of the PF, V = 3 of its VFs, F = 2 VFs, Q = 4 queues from 0.
    EXPECT_EQ(Reg(0x38800), 0u);
    EXPECT_EQ(Reg(0x38500), 0x7FFu);
    for (UINT32 i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Reg(0x34800 + 4 * i), i < 3 ? 0x18u : 1u);
        EXPECT_EQ(Reg(0x35000 + 4 * i), i < 3 ? 0x7FFu : 1u);
        EXPECT_EQ(Reg(0x2A800 + 4 * i), i < 2 ? 0x7FFu : 1u);
        EXPECT_EQ(Reg(0x25000 + 4 * i), i < 1 ? 0x7FFu : 1u);
        for (UINT32 base : {0x3C000u, 0x100000u, 0x3A000u, 0x120000u}) EXPECT_EQ(Reg(base + 4 * i), i < 4 ? 0u : 1u);
    }
    EXPECT_EQ(Reg(0xE6500), 0x40000003u);
    EXPECT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);

    // Without queues or VFs, or with ranges whose last entry lies below the first, nothing of theirs is written.
    for (const char *faults : {"\"no_queues\": true", "\"queues_reversed\": true"}) {
        SCOPED_TRACE(faults);
        hw = OpenShared(faults);
        ASSERT_NE(hw, nullptr);
        ostra_clear_hw(hw);
        EXPECT_EQ(Reg(0x3C000), 1u);
        EXPECT_EQ(Reg(0x2A800), 1u);
        EXPECT_EQ(Reg(0xE6500), 0u);
        EXPECT_EQ(VekReleaseAdapter(handle_), VEK_SUCCESS);
    }
}

}  // namespace

}  // namespace module5_module5_test

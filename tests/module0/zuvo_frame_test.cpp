// The frame of the gigabit shared code: set-up by device id, the parameter initialisers, the wrappers'
// empty-slot answers and the PCI configuration glue.
#include <gtest/gtest.h>

#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekos.h"
#include "zuvo_hw.h"
#include "zuvo_osdep.h"

namespace module0_zuvo_frame_test {

namespace {

TEST(ZuvoFrame, DeviceIdsMapToMacTypes) {
    const struct {
        u16 device_id;
        s32 status;
        zuvo_mac_type type;
    } cases[] = {
        {0x2D7F, ZUVO_STATUS_SUCCESS, zuvo_m144},
        {0x2D5D, ZUVO_STATUS_SUCCESS, zuvo_m144},
        {0x2D41, ZUVO_STATUS_SUCCESS, zuvo_m103},
        {0x2D62, ZUVO_STATUS_SUCCESS, zuvo_vfadapt_m144},
        {0x2D7A, ZUVO_STATUS_SUCCESS, zuvo_m145},  // the M145's backplane devices
        {0x2D7B, ZUVO_STATUS_SUCCESS, zuvo_m145},
        {0x2D7C, ZUVO_STATUS_MAC_INIT_ERROR, zuvo_m120},
        {0x2D40, ZUVO_STATUS_MAC_INIT_ERROR, zuvo_m120},  // unknown: the type stays as it was
        {0x1234, ZUVO_STATUS_MAC_INIT_ERROR, zuvo_m120},
    };
    for (const auto &c : cases) {
        zuvo_hw hw{};
        // The preset is none of the types the successful rows expect, so a success row proves the
        // type was assigned, and an error row proves a refused id left the field alone.
        hw.mac.type = zuvo_m120;
        hw.device_id = c.device_id;
        EXPECT_EQ(zuvo_set_mac_type(&hw), c.status) << std::hex << c.device_id;
        EXPECT_EQ(hw.mac.type, c.type) << std::hex << c.device_id;
    }
}

TEST(ZuvoFrame, SetUpRefusals) {
    u8 registers[4] = {};
    zuvo_hw hw{};
    hw.device_id = 0x1234;
    // The address is valid here, so the refusal can only come from the device id.
    hw.hw_addr = registers;
    EXPECT_EQ(zuvo_setup_init_funcs(&hw, 0), ZUVO_STATUS_MAC_INIT_ERROR);
    EXPECT_EQ(hw.nvm.ops.read, nullptr);  // nothing installed

    hw.device_id = 0x2D7F;
    hw.hw_addr = nullptr;
    EXPECT_EQ(zuvo_setup_init_funcs(&hw, 0), ZUVO_STATUS_CONFIG_ERROR);
    // The type is set even though the call failed: the device id is resolved before the register
    // address is checked.
    EXPECT_EQ(hw.mac.type, zuvo_m144);
    EXPECT_EQ(hw.nvm.ops.read, nullptr);

    // Without device initialisation the tables are set and no parameter is touched.
    hw.hw_addr = registers;
    EXPECT_EQ(zuvo_setup_init_funcs(&hw, 0), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(hw.mac.ops.init_params, zuvo_init_mac_params_m115);
    EXPECT_EQ(hw.nvm.ops.init_params, zuvo_init_nvm_params_m115);
    // The read slot holds a do-nothing placeholder until the NVM initialiser replaces it with the
    // EERD or SPI routine.
    EXPECT_EQ(hw.nvm.ops.read, zuvo_null_read_nvm);
    // Zero is the value from hw{}. zuvo_init_nvm_params would have left 10 here, so this shows it
    // did not run.
    EXPECT_EQ(hw.nvm.semaphore_delay, 0u);
    EXPECT_EQ(hw.nvm.word_size, 0u);
}

// With hw{} the operation slots are null, and the wrappers disagree on what that means: some
// report a configuration error, others report success or false. A caller therefore cannot take
// success as proof that an operation ran.
TEST(ZuvoFrame, EmptySlotsAnswerPerWrapper) {
    zuvo_hw hw{};
    u16 word = 0x1234, speed = 0, duplex = 0;
    EXPECT_EQ(zuvo_read_nvm(&hw, 0, 1, &word), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_write_nvm(&hw, 0, 1, &word), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_validate_nvm_checksum(&hw), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_update_nvm_checksum(&hw), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_get_speed_and_duplex(&hw, &speed, &duplex), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_get_bus_info(&hw), ZUVO_STATUS_SUCCESS);
    EXPECT_FALSE(zuvo_check_mng_mode(&hw));
    EXPECT_EQ(zuvo_read_phy_reg(&hw, 1, &word), ZUVO_STATUS_SUCCESS);
    // Success came back without the output being written, so the word still has its preset value.
    EXPECT_EQ(word, 0x1234);
    EXPECT_EQ(zuvo_init_mac_params(&hw), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_init_nvm_params(&hw), ZUVO_STATUS_CONFIG_ERROR);
    // The delay is stored even though the empty slot makes the call fail.
    EXPECT_EQ(hw.nvm.semaphore_delay, 10u);
    EXPECT_EQ(zuvo_init_phy_params(&hw), ZUVO_STATUS_CONFIG_ERROR);
    EXPECT_EQ(zuvo_init_mbx_params(&hw), ZUVO_STATUS_CONFIG_ERROR);
    zuvo_reload_nvm(&hw);  // no slot: nothing happens
}

// The size field starts at bit 11 and the word count is 2^(field + 6): field 2 gives 256, 4 gives
// 1024 and 9 gives 0x8000. Field 15 would give 2^21, more than a u16 holds, and is expected to
// stop at 0x8000.
TEST(ZuvoFrame, NvmParametersFollowTheSizeField) {
    // (EECD, override) -> word size, address bits, page, read routine.
    const struct {
        u32 eecd;
        // Without an override the EECD address flag picks 16 or 8 address bits. The large override
        // gives 16 with the flag clear.
        zuvo_nvm_override override;
        // The page follows the address bits, 32 for 16 and 8 for 8, except that 0x8000 words go
        // with a page of 128 even with 8 address bits.
        u16 words, address_bits, page;
        bool eerd;
    } cases[] = {
        {2u << 11, zuvo_nvm_override_none, 256, 8, 8, true},
        {4u << 11 | ZUVO_EECD_ADDR_BITS, zuvo_nvm_override_none, 1024, 16, 32, true},
        {4u << 11, zuvo_nvm_override_spi_large, 1024, 16, 32, true},
        {9u << 11 | ZUVO_EECD_ADDR_BITS, zuvo_nvm_override_none, 0x8000, 16, 128, false},
        {15u << 11, zuvo_nvm_override_spi_small, 0x8000, 8, 128, false},
    };
    for (const auto &c : cases) {
        // A register window of plain memory, read through the glue's stand-in operations.
        static u32 window[0x2000];
        // Register offsets count bytes and the window holds 32-bit words, hence the division by 4
        // here and in the read function.
        window[ZUVO_EECD / 4] = c.eecd;
        VEK_ADAPTER_STRUCTURE adapter{};
        adapter.RegisterSet = window;
        adapter.NdiFunctions.VekFuncReadMacRegister32 = [](VEK_ADAPTER_HANDLE h, VEK_REGISTER o, UINT32 *v) {
            *v = static_cast<u32 *>(h->RegisterSet)[o / 4];
            return static_cast<VEK_STATUS>(VEK_SUCCESS);
        };
        Global_VekAdapters[VEK_MAX_ADAPTERS - 1] = &adapter;
        zuvo_hw hw{};
        hw.back = &adapter;
        hw.mac.type = zuvo_m144;
        hw.nvm.override = c.override;
        EXPECT_EQ(zuvo_init_nvm_params_m115(&hw), ZUVO_STATUS_SUCCESS);
        EXPECT_EQ(hw.nvm.word_size, c.words);
        EXPECT_EQ(hw.nvm.address_bits, c.address_bits);
        EXPECT_EQ(hw.nvm.page_size, c.page);
        EXPECT_EQ(hw.nvm.ops.read, c.eerd ? zuvo_read_nvm_eerd : zuvo_read_nvm_spi);
        // The adapter lives on this iteration's stack, so its table entry must go before the next
        // one. The checks use EXPECT, which continues after a failure, so this line is still
        // reached.
        Global_VekAdapters[VEK_MAX_ADAPTERS - 1] = nullptr;
    }
}

TEST(ZuvoFrame, PciConfigurationWords) {
    sim::load_machine(R"({"functions": [{"location": "0000:05:00.0", "vendor": "0x7357", "device": "0x2D7F"}]})");
    Global_XjDriverLessMode = FALSE;
    Global_VekDeviceFileDescriptor = -1;
    ASSERT_EQ(VekConnectToDriver(), VEK_SUCCESS);
    VEK_ADAPTER_STRUCTURE adapter{};
    adapter.DeviceLocation = _VekMakePciLocation(0, 5, 0, 0);
    zuvo_hw hw{};
    hw.back = &adapter;
    u16 value = 0;
    zuvo_read_pci_cfg(&hw, 0, &value);
    EXPECT_EQ(value, 0x7357);
    zuvo_read_pci_cfg(&hw, 2, &value);
    EXPECT_EQ(value, 0x2D7F);
    // The read returns no status, so a marker value is the way to see that offset 0x100, just past
    // the 256-byte configuration space, leaves the output alone.
    value = 0xBEEF;
    zuvo_read_pci_cfg(&hw, 0x100, &value);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(zuvo_read_pcie_cap_reg(&hw, 0x12, &value), 1);
    EXPECT_EQ(value, 0xBEEF);

    // The command register is programmed (from the image in bus.pci_cmd_word) only for an adapter opened to
    // do so; the interrupt-disable bit 0x400 shows whether the write happened.
    u16 command = 0;
    zuvo_read_pci_cfg(&hw, 4, &command);
    // Flipping the bit, rather than setting it, makes the image differ from the current command
    // word whatever its state, so a write is bound to show.
    hw.bus.pci_cmd_word = static_cast<u16>(command ^ 0x400);
    zuvo_pci_set_mwi(&hw);
    zuvo_read_pci_cfg(&hw, 4, &value);
    // InitFlags is still zero here, so the call must leave the register as it was.
    EXPECT_EQ(value, command);
    adapter.InitFlags = VEK_INIT_FLAG_PROGRAM_PCI_COMMAND;
    zuvo_pci_clear_mwi(&hw);
    zuvo_read_pci_cfg(&hw, 4, &value);
    EXPECT_EQ(value & 0x400, hw.bus.pci_cmd_word & 0x400);
    Global_VekDeviceFileDescriptor = -1;
}

}  // namespace

}  // namespace module0_zuvo_frame_test

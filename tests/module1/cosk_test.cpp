// The fast-ethernet adapter layer against the simulated card ("m202"), opened through the library with its
// registers reached through the mapping and through driver requests: bring-up and release, the register block,
// the Microwire EEPROM, the flash window, the PHY, link and loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cosk.h"
#include "m202.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekdevice.h"
#include "vekmemory.h"
#include "vekos.h"

namespace module1_cosk_test {

namespace {

using simcard::Mode;
using simcard::ModeName;
using Words = std::vector<uint16_t>;

constexpr const char *kLocation = "0000:05:00.0";
constexpr UINT32 kToolFlags = 0x60000000;

// Words 0-2 the locally administered address 02:A7:E5:20:20:<last>; the rest a pattern; the last word seals the
// sum to 0xBABA.
Words Image(size_t words, uint16_t word3 = 0, uint8_t last = 1) {
    Words image(words);
    for (size_t i = 0; i < words; ++i) image[i] = static_cast<uint16_t>(0x1000 + i * 7);
    image[0] = 0xA702;
    image[1] = 0x20E5;
    image[2] = static_cast<uint16_t>(last << 8 | 0x20);
    image[3] = word3;
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < words; ++i) sum = static_cast<uint16_t>(sum + image[i]);
    image[words - 1] = static_cast<uint16_t>(0xBABA - sum);
    return image;
}

uint16_t Sum(const Words &words) {
    uint16_t sum = 0;
    for (uint16_t word : words) sum = static_cast<uint16_t>(sum + word);
    return sum;
}

struct Card {
    const char *device = "0xF101";
    int revision = 8;  // below 10
    const char *subsystem_vendor = "0xC41A";
    const char *subsystem = "0x0001";
    const char *phy_id = nullptr;  // the model's default fast-ethernet PHY
    const char *flash_chip = nullptr;
    const char *flash_bar = "0x10000";  // nullptr: no flash BAR
    const char *faults = "";   // the body of the "faults" object
    const char *partner = "";  // the link_partner object, or empty for none
};

class Cosk : public simcard::SimCardTest {
  protected:
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        _VekClearMemoryTables();
        SimCardTest::TearDown();
    }

    void Load(const Card &card, Words image) {
        WriteNvm(std::move(image), "cosk");
        std::string function = std::string(R"({"location": ")") + kLocation + R"(", "vendor": "0xC41A", "device": ")" +
                               card.device + R"(", "revision": "0x)" + std::to_string(card.revision) +
                               R"(", "subsystem_vendor": ")" + card.subsystem_vendor + R"(", "subsystem_device": ")" +
                               card.subsystem + R"(", "model": "m202", "nvm": ")" + nvm_path_ +
                               R"(", "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"})";
        if (card.flash_bar != nullptr) function += std::string(R"(, {"type": "mem32", "size": ")") + card.flash_bar + "\"}";
        function += "]";
        if (card.phy_id != nullptr) function += std::string(R"(, "media": {"profile": "copper", "phy_id": ")") + card.phy_id + "\"}";
        if (card.flash_chip != nullptr) function += std::string(R"(, "flash": {"chip": ")") + card.flash_chip + "\"}";
        if (*card.faults != '\0') function += std::string(", \"faults\": {") + card.faults + "}";
        if (*card.partner != '\0') function += std::string(", \"link_partner\": ") + card.partner;
        ASSERT_NO_FATAL_FAILURE(LoadInMode("{\"functions\": [" + function + "}]}"));
        _VekClearAdapterTable();
        baseline_ = sim::platform().mappings().size();
        windows_ = sim::kernel_windows();
    }

    VEK_STATUS Open(UINT32 Flags, VEK_ADAPTER_HANDLE *Handle) {
        *Handle = nullptr;
        return VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 0), nullptr, Handle, Flags);
    }
    VEK_ADAPTER_HANDLE Open(UINT32 Flags = kToolFlags) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(Open(Flags, &handle), VEK_SUCCESS);
        // The port accessors are the ones under test in that mode.
        if (handle != nullptr && GetParam() == Mode::Requests) {
            EXPECT_EQ(VekSetIoMode(handle, VEK_IO_MODE_PORT, VEK_IO_MODE_AUTO), VEK_SUCCESS);
        }
        return handle;
    }
    // Mappings and kernel windows the library holds beyond those of the connection.
    size_t Held() const {
        return sim::platform().mappings().size() - baseline_ + sim::kernel_windows() - windows_;
    }
    static std::vector<std::string> Problems() { return sim::m202_log_problems(kLocation); }

    size_t baseline_ = 0, windows_ = 0;
};

// ---- Bring-up, release and the table -------------------------------------------------------------------------------

TEST_P(Cosk, BringUpIdentifiesTheCardAndReleaseGivesEverythingBack) {
    struct Case {
        const char *name;
        Card card;
        size_t words;
        VEK_MAC_TYPE mac_type;
        VEK_MEDIA_TYPE media;
        UINT32 phy_address;
    };
    const Case cases[] = {
        {"discrete, 64 words", Card{}, 64, 0x10008, VEK_MEDIA_TYPE_COPPER, 1},
        {"chipset, 256 words", Card{.device = "0xF122"}, 256, 0x10011, VEK_MEDIA_TYPE_COPPER, 1},
        {"fiber", Card{.subsystem = "0x2120"}, 64, 0x10008, VEK_MEDIA_TYPE_FIBER, 0},
        {"alternate PHY", Card{.phy_id = "0x03C60211"}, 256, 0x1000E, VEK_MEDIA_TYPE_COPPER, 1},
        {"marked PHY D", Card{.phy_id = "0x03C60230"}, 64, 0x1000F, VEK_MEDIA_TYPE_COPPER, 1},
        {"marked PHY E", Card{.phy_id = "0x03C60240"}, 64, 0x10010, VEK_MEDIA_TYPE_COPPER, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Load(c.card, Image(c.words));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->VekMacType, c.mac_type);
        EXPECT_EQ(_VekCoskInterface(handle)->EepromSize, c.words);
        EXPECT_EQ(VekGetMediaType(handle), c.media);
        EXPECT_EQ(VekGetPhyAddress(handle), c.phy_address);
        EXPECT_EQ(VekGetAdapterFamily(handle), 1u);
        EXPECT_EQ(handle->MaxPacketSize, 1518u);
        UINT8 mac[6] = {};
        ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
        const UINT8 expected[6] = {0x02, 0xA7, 0xE5, 0x20, 0x20, 0x01};
        EXPECT_EQ(std::memcmp(mac, expected, 6), 0);
        EXPECT_GT(Held(), 0u);
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        EXPECT_EQ(Held(), 0u);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

TEST_P(Cosk, TheFillerLeavesTheCommandUnitSlotsPendingAndFullUseFailsCleanly) {
    Load(Card{}, Image(64));
    UINT32 count = 0;
    const COSK_PENDING_SLOT *pending = _VekCoskPendingSlots(&count);
    EXPECT_EQ(count, 27u);
    auto listed = [&](const char *function) {
        return std::any_of(pending, pending + count,
                           [&](const COSK_PENDING_SLOT &slot) { return std::strcmp(slot.Function, function) == 0; });
    };
    for (const char *function : {"_VekCoskStartAdapter", "_VekCoskResetLink", "_VekCoskSetConfigurationByteMap",
                                 "_VekCoskTransmitPackets"}) {
        EXPECT_TRUE(listed(function)) << function;
    }
    EXPECT_FALSE(listed("_VekCoskGetConfigurationByteMap"));

    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekStartAdapter(handle), VEK_NOT_IMPLEMENTED);
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(VekResetLink(handle, nullptr, &state), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(handle->NdiFunctions.VekFuncGetFirmwareVersion, nullptr);
    VekReleaseAdapter(handle);

    // Full transmit/receive use needs the rings: refused, and nothing the attempt took is left behind.
    VEK_ADAPTER_HANDLE full = nullptr;
    EXPECT_EQ(Open(0xE0000000, &full), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(full, nullptr);
    EXPECT_EQ(Held(), 0u);
}

TEST_P(Cosk, ACombinationCardHasItsExpansionRomEnabledAndRestored) {
    Load(Card{.subsystem = "0x2105"}, Image(64));
    const uint32_t flash_bar = sim::config_read(kLocation, 0x18);
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags | VEK_INIT_FLAG_PROGRAM_PCI_COMMAND);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(sim::m202_expansion_rom(kLocation), (flash_bar & 0xFFFFF800u) | 1u);
    EXPECT_TRUE(handle->FlashInfo.ExpansionRomBarModified);
    VekReleaseAdapter(handle);
    EXPECT_EQ(sim::m202_expansion_rom(kLocation), 0u);

    // A failed opening restores it as well.
    VEK_ADAPTER_HANDLE full = nullptr;
    EXPECT_EQ(Open(0xE8000000, &full), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(sim::m202_expansion_rom(kLocation), 0u);
    EXPECT_EQ(Held(), 0u);
}

TEST_P(Cosk, FlashIsFoundMappedAtMost64KBAndAbsentWithoutItsWindow) {
    Load(Card{.flash_chip = "toggle128k", .flash_bar = "0x20000"}, Image(256));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0xBFD5);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0x20000u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0x10000u);
    UINT8 byte = 0;
    EXPECT_EQ(VekReadFlash8(handle, 0xFFFF, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xFF);
    // A part whose id cannot be read leaves no flash behind: no id, no sizes, the window given back.
    const size_t held = Held();
    handle->NdiFunctions.VekFuncReadFlash8 = [](VEK_ADAPTER_HANDLE, UINT32, UINT8 *) -> VEK_STATUS {
        return VEK_TIMEOUT_ERROR;
    };
    EXPECT_EQ(_VekCoskMapAndIdFlash(handle), VEK_SUCCESS);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0);
    EXPECT_EQ(handle->FlashInfo.ActualFlashSize, 0u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0u);
    EXPECT_EQ(handle->FlashInfo.MappedFlashAddress, nullptr);
    EXPECT_EQ(Held(), held - 1);
    VekReleaseAdapter(handle);

    TearDown();
    Load(Card{.flash_bar = nullptr}, Image(64));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashId, 0);
    EXPECT_EQ(handle->FlashInfo.MappedFlashAddress, nullptr);

    // A motherboard controller (word 3 bit 11) whose expansion ROM is not set up has no flash.
    TearDown();
    Load(Card{}, Image(64, 0x0800));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->FlashInfo.FlashAddress, 0u);
    EXPECT_EQ(handle->FlashInfo.UsableFlashSize, 0u);
}

// ---- Register access -------------------------------------------------------------------------------------------

TEST_P(Cosk, EveryAccessorStaysInsideTheRegisterBlock) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT8 b = 0;
    UINT16 w = 0;
    UINT32 d = 0;
    EXPECT_EQ(VekReadMacRegister8(handle, 0x1F, &b), VEK_SUCCESS);
    EXPECT_EQ(VekWriteMacRegister8(handle, 0x1F, 0), VEK_SUCCESS);
    EXPECT_EQ(VekReadMacRegister16(handle, 0x1E, &w), VEK_SUCCESS);
    EXPECT_EQ(VekReadMacRegister32(handle, 0x1C, &d), VEK_SUCCESS);
    EXPECT_EQ(d >> 8 & 0xFF, 0x40u);  // general status: the engine idle
    // Past the block at 0x20, and wider accesses that start inside it but end past it.
    struct Case {
        VEK_REGISTER offset;
        int width;
    };
    for (const Case c : {Case{0x20, 1}, Case{0x20, 2}, Case{0x20, 4}, Case{0x1F, 2}, Case{0x1D, 4}, Case{0x1E, 4}}) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " width " << c.width);
        if (c.width == 1) {
            EXPECT_EQ(VekReadMacRegister8(handle, c.offset, &b), VEK_INVALID_MAC_REGISTER);
            EXPECT_EQ(VekWriteMacRegister8(handle, c.offset, 0), VEK_INVALID_MAC_REGISTER);
        } else if (c.width == 2) {
            EXPECT_EQ(VekReadMacRegister16(handle, c.offset, &w), VEK_INVALID_MAC_REGISTER);
            EXPECT_EQ(VekWriteMacRegister16(handle, c.offset, 0), VEK_INVALID_MAC_REGISTER);
        } else {
            EXPECT_EQ(VekReadMacRegister32(handle, c.offset, &d), VEK_INVALID_MAC_REGISTER);
            EXPECT_EQ(VekWriteMacRegister32(handle, c.offset, 0), VEK_INVALID_MAC_REGISTER);
        }
    }
    // The link-change indication: set by a link change, cleared by writing the value back.
    EXPECT_FALSE(VekHasLinkChanged(handle));
    VekWritePhyRegister16(handle, 0, 0x4000);  // PHY loopback brings the link up
    EXPECT_TRUE(VekHasLinkChanged(handle));
    EXPECT_FALSE(VekHasLinkChanged(handle));
}

// ---- The EEPROM ----------------------------------------------------------------------------------------------------

TEST_P(Cosk, ReadsEqualTheImageAndAWriteSealedChangesOnlyThatWordAndTheLast) {
    for (size_t words : {64u, 256u}) {
        SCOPED_TRACE(words);
        TearDown();
        Load(Card{}, Image(words));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        for (UINT32 i = 0; i < words; ++i) {
            UINT16 word = 0;
            ASSERT_EQ(VekReadEeprom16(handle, i, &word), VEK_SUCCESS);
            EXPECT_EQ(word, image_[i]) << "word " << i;
        }
        UINT16 word = 0;
        EXPECT_EQ(VekReadEeprom16(handle, static_cast<UINT32>(words), &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        ASSERT_EQ(VekWriteEeprom16(handle, 5, 0x5A5A), VEK_SUCCESS);
        ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        const Words after = NvmNow();
        for (size_t i = 0; i + 1 < words; ++i) {
            EXPECT_EQ(after[i], i == 5 ? 0x5A5A : image_[i]) << "word " << i;
        }
        EXPECT_EQ(Sum(after), 0xBABA);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
}

TEST_P(Cosk, WritesThatDoNotReachThePartAreReported) {
    for (const char *faults : {R"("write_protect": true)", R"("drop_write": 1)"}) {
        SCOPED_TRACE(faults);
        TearDown();
        Load(Card{.faults = faults}, Image(64));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekWriteEeprom16(handle, 5, 0x5A5A), VEK_EEPROM_WRITE_FAILURE);
        EXPECT_EQ(NvmNow(), image_);
        EXPECT_EQ(Problems(), std::vector<std::string>{});
    }
    // A part that never ends its write cycle.
    TearDown();
    Load(Card{.faults = R"("microwire_never_ready": true)"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekWriteEeprom16(handle, 5, 0x5A5A), VEK_EEPROM_WRITE_FAILURE);
}

TEST_P(Cosk, AnImageWriteReportsItsFirstFailureAndStillSealsTheChecksum) {
    Load(Card{.faults = R"("drop_write": 2)"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    Words image = image_;
    for (size_t i = 0; i < 3; ++i) image[i] = 0x1111;  // not written: WriteMacAddress FALSE
    image[10] = 0x0A0A;
    image[11] = 0x0B0B;  // the second write, dropped
    image[12] = 0x0C0C;
    EXPECT_EQ(VekWriteEepromImage(handle, image.data(), 64, FALSE, image_.data()), VEK_EEPROM_WRITE_FAILURE);
    const Words after = NvmNow();
    EXPECT_EQ(after[0], image_[0]);
    EXPECT_EQ(after[10], 0x0A0A);
    EXPECT_EQ(after[11], image_[11]);
    EXPECT_EQ(after[12], 0x0C0C);
    EXPECT_EQ(Sum(after), 0xBABA);
}

TEST_P(Cosk, TheAsf1CrcIsKeptOnChipsetsThatCarryIt) {
    Load(Card{.device = "0xF122"}, Image(256));  // a fifth-generation chipset
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetAsfEepromSupport(handle, nullptr, 0), VEK_ASF1_SUPPORTED);
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, TRUE), VEK_SUCCESS);
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, FALSE), VEK_SUCCESS);
    const Words sealed = NvmNow();
    EXPECT_EQ(sealed[0xF7] & 0xFF, image_[0xF7] & 0xFF);  // the CRC lives in the high byte only
    ASSERT_EQ(VekWriteEeprom16(handle, 0x50, static_cast<UINT16>(~sealed[0x50])), VEK_SUCCESS);
    EXPECT_NE(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, FALSE), VEK_SUCCESS);
    // The checksum update seals both.
    ASSERT_EQ(VekUpdateEepromChecksumAndCrc(handle), VEK_SUCCESS);
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, FALSE), VEK_SUCCESS);
    EXPECT_EQ(Sum(NvmNow()), 0xBABA);
    VekReleaseAdapter(handle);

    TearDown();
    Load(Card{.device = "0xF11C"}, Image(256));  // a fourth-generation chipset: nothing to keep
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetAsfEepromSupport(handle, nullptr, 0), VEK_ASF_NOT_SUPPORTED);
    EXPECT_EQ(_VekCoskEvaluateManageabilityCrcs(handle, nullptr, 0, TRUE), VEK_SUCCESS);
    EXPECT_EQ(NvmNow(), image_);
}

TEST_P(Cosk, AnUnsizedOrAbsentEepromIsHandledSafely) {
    Load(Card{}, Image(256));
    VEK_ADAPTER_HANDLE handle = Open(0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(_VekCoskInterface(handle)->EepromSize, 0);
    UINT16 word = 0;
    // Eight address bits: index 300 would read word 44.
    EXPECT_EQ(VekReadEeprom16(handle, 300, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekReadEeprom16(handle, 255, &word), VEK_SUCCESS);
    EXPECT_EQ(word, image_[255]);
    UINT16 checksum = 0;
    EXPECT_EQ(VekCalculateEepromChecksum(handle, &checksum), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    EXPECT_EQ(NvmNow(), image_);

    // The MAC address of an adapter whose words cannot be read is not made up.
    void *record = handle->AdapterInterface;
    handle->AdapterInterface = nullptr;
    UINT8 mac[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(_VekCoskReadAdapterMacAddress(handle, mac), VEK_INVALID_PARAMETER);
    EXPECT_EQ(mac[0], 0xEE);
    handle->AdapterInterface = record;

    TearDown();
    Load(Card{.faults = R"("eeprom_absent": true)"}, Image(64));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    UINT32 size = 0;
    EXPECT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 256u);
}

// ---- PHY, link and loopback ----------------------------------------------------------------------------------------

TEST_P(Cosk, MdiCommandsNeverSpillAndAStuckControllerTimesOut) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    const size_t writes = sim::m202_phy(kLocation).writes().size();
    UINT16 value = 0x1234;
    EXPECT_EQ(VekReadPhyRegister16(handle, 0x400, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWritePhyRegister16(handle, 32, 0x8000), VEK_INVALID_PARAMETER);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(sim::m202_phy(kLocation).writes().size(), writes);
    UINT32 id = 0;
    EXPECT_EQ(VekGetPhyId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, sim::M202::PHY_ID);
    VekReleaseAdapter(handle);

    TearDown();
    Load(Card{.phy_id = "0x03C60230", .faults = R"("mdic_stuck": true)"}, Image(64));
    handle = Open();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->VekMacType, 0x10008u);  // the PHY could not be asked: the MAC type stays
    const uint64_t before = sim::platform().clock.now_ns();
    value = 0x1234;
    EXPECT_EQ(VekReadPhyRegister16(handle, 1, &value), VEK_TIMEOUT_ERROR);
    const uint64_t waited = sim::platform().clock.now_ns() - before;
    EXPECT_EQ(value, 0x1234);
    EXPECT_GE(waited, 100u * 20'000u);
    EXPECT_LT(waited, 100u * 40'000u);
}

TEST_P(Cosk, AutoNegotiationWithAFullDuplexPartnerGives100Full) {
    Load(Card{.partner = R"({"abilities": "0x0F", "pause": "both", "autoneg_ms": 300})"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    handle->LinkSettings.AutoNegEnabled = TRUE;
    handle->LinkSettings.AutoNegAdvertisedFlowControl = VEK_FLOW_CONTROL_FULL;
    handle->LinkSettings.WaitForAutoNegToComplete = TRUE;
    ASSERT_EQ(_VekCoskSetupLink(handle, nullptr), VEK_SUCCESS);
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(4) & 0x0400, 0x0400);  // pause advertised
    const UINT8 flow = _VekCoskInterface(handle)->ConfigByteMap[19];
    EXPECT_EQ(flow & (COSK_FC_DISABLE | COSK_FC_RESTOP | COSK_FC_RESTART), COSK_FC_RESTOP | COSK_FC_RESTART);

    // An unknown pause value is refused and changes nothing.
    const uint16_t advertisement = sim::m202_phy(kLocation).peek(4);
    handle->LinkSettings.AutoNegAdvertisedFlowControl = static_cast<VEK_FLOW_CONTROL>(7);
    EXPECT_EQ(_VekCoskSetAutoNegFlowControl(handle), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(4), advertisement);
    EXPECT_EQ(_VekCoskInterface(handle)->ConfigByteMap[19], flow);
    // The copper set-up reports it and does not restart the negotiation.
    const size_t writes = sim::m202_phy(kLocation).writes().size();
    EXPECT_EQ(_VekCoskSetupCopperLink(handle, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sim::m202_phy(kLocation).writes().back(), (sim::Clause22Phy::Write{0, 0, 0x3100 | 0x8000}));
    EXPECT_EQ(sim::m202_phy(kLocation).writes().size(), writes + 2);
}

TEST_P(Cosk, TheFiberVariantComesUpForced100Full) {
    Load(Card{.subsystem = "0x2120", .partner = R"({"abilities": "0x0F", "autoneg_ms": 300})"}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    handle->LinkSettings.AutoNegEnabled = TRUE;  // whatever was asked
    ASSERT_EQ(_VekCoskSetupLink(handle, nullptr), VEK_SUCCESS);
    EXPECT_FALSE(handle->LinkSettings.AutoNegEnabled);
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    EXPECT_EQ(state.MediaType, VEK_MEDIA_TYPE_FIBER);
    // Isolated 31 times, then the layer-1 configuration set, then forced to 100 Mb and negotiated again.
    const std::vector<sim::Clause22Phy::Write> &writes = sim::m202_phy(kLocation).writes();
    EXPECT_EQ(std::count(writes.begin(), writes.end(), sim::Clause22Phy::Write{0, 0, 0x0400}), 31);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), sim::Clause22Phy::Write{0, 19, 0x0080}), 1);
    EXPECT_EQ(std::count(writes.begin(), writes.end(), sim::Clause22Phy::Write{0, 0, 0x2000}), 200);
}

TEST_P(Cosk, LoopbackModesShowInTheMapAndThePhyAndTheStateSaysSo) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    VEK_COSK_INTERFACE *iface = _VekCoskInterface(handle);
    _VekCoskSetConfigDefaults(handle);
    VEK_LINK_SETTINGS settings = handle->LinkSettings;
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);

    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_SUCCESS);
    EXPECT_EQ(iface->ConfigByteMap[10] & 0xC0, 0x40);
    EXPECT_EQ(VekGetLinkState(handle, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_MAC);

    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_SUCCESS);
    EXPECT_EQ(iface->ConfigByteMap[10] & 0xC0, 0xC0);
    EXPECT_EQ(iface->ConfigByteMap[19] & COSK_FULL_DUPLEX_FORCE, COSK_FULL_DUPLEX_FORCE);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0), 0x4000);
    EXPECT_EQ(VekGetLinkState(handle, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_PHY);

    // A mode the controller cannot apply is refused and not recorded.
    settings.LoopbackMode = VEK_LOOPBACK_MODE_TRANSCEIVER;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(iface->LoopbackMode, VEK_LOOPBACK_MODE_PHY);

    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_SUCCESS);
    EXPECT_EQ(iface->ConfigByteMap[10] & 0xC0, 0);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0) & 0x4000, 0);

    // External loopback without a plug: no link after the last poll is a failure.
    settings.LoopbackMode = VEK_LOOPBACK_MODE_EXTERNAL;
    EXPECT_EQ(_VekCoskSetLoopbackMode(handle, &settings), VEK_ADAPTER_HAS_NO_LINK);
}

TEST_P(Cosk, ALinkResetAppliesTheSettingsItIsGiven) {
    Load(Card{}, Image(64));
    VEK_ADAPTER_HANDLE handle = Open();
    ASSERT_NE(handle, nullptr);
    // The settings as opened: auto-negotiation and loopback bits cleared, speed and duplex kept.
    const uint16_t before = sim::m202_phy(kLocation).peek(0);
    EXPECT_EQ(_VekCoskResetLink(handle, nullptr, nullptr), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0), before & ~0x5000);

    // PHY loopback links the PHY with itself; removing a loopback marks the caller's record as none asked.
    VEK_LINK_SETTINGS settings = handle->LinkSettings;
    settings.LoopbackMode = VEK_LOOPBACK_MODE_PHY;
    VEK_LINK_STATE state{};
    state.Size = sizeof(state);
    EXPECT_EQ(_VekCoskResetLink(handle, &settings, &state), VEK_SUCCESS);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_PHY);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    EXPECT_EQ(_VekCoskResetLink(handle, &settings, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_INVALID);
    EXPECT_EQ(sim::m202_phy(kLocation).peek(0) & 0x4000, 0);
}

TEST_P(Cosk, TheConfigureMapDefaultsAndItsRead) {
    for (const Card &card : {Card{.revision = 7}, Card{.revision = 8}}) {
        TearDown();
        Load(card, Image(64));
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        _VekCoskSetConfigDefaults(handle);
        UINT8 map[32] = {};
        UINT32 size = 16;
        EXPECT_EQ(VekGetConfigurationByteMap(handle, map, &size), VEK_NOT_ENOUGH_SPACE);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(map[0], 0);
        EXPECT_EQ(VekGetConfigurationByteMap(handle, nullptr, &size), VEK_ADAPTER_HANDLE_IS_INVALID);
        ASSERT_EQ(VekGetConfigurationByteMap(handle, map, &size), VEK_SUCCESS);
        EXPECT_EQ(map[0], card.revision < 8 ? 22 : 24);
        const UINT8 rest[] = {0x08, 0x00, 0x00, 0x00, 0x00, 0x32, 0x07, 0x01, 0x00, 0x2B, 0x00, 0x60, 0x00, 0xF2,
                              0x49, 0x00, 0x40, 0xF2, 0x80, 0x3F, 0x05};
        EXPECT_EQ(std::memcmp(map + 1, rest, sizeof rest), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Cosk, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

}  // namespace module1_cosk_test

// Adapter module 3 on the simulated second-generation card's profiles: PHY access and reset over MDIO (copper),
// module identification, byte and combined transfers over the bit-banged I2C bus (SFP+, QSFP), the link calls,
// link modes, pause time and the loopback modes, all through the core's public calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "simcard.h"
#include "vekcodes.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekos.h"

namespace module3_prax_phy_link_test {

namespace {

constexpr const char *kPort0 = "0000:03:00.0";
constexpr UINT32 kOpenFlags = 0x60000000;  // NVM and flash, no rings
constexpr const char *kBothSpeeds = R"({"speeds": ["10g", "1g"], "pause": "both"})";
constexpr const char *kOnly1g = R"({"speeds": ["1g"], "pause": "both"})";
constexpr UINT16 kBackplane = 0x4A9C, kCopper = 0x4AA4, kSfp = 0x4AA6, kSfi = 0x4AA7, kQsfp = 0x4AAE;
// What the public byte read is expected to answer when the module does not acknowledge or the QSFP
// bus is not granted.
constexpr VEK_STATUS kI2cFailure = static_cast<VEK_STATUS>(-18);

// Some public calls hand on the shared code's negative status as it is. The cast lets a test
// compare such an answer with the shared constant by number, without any translation.
VEK_STATUS Shared(s32 Status) { return static_cast<VEK_STATUS>(Status); }

// Fixture for one open function. handle_ and hw_ belong to the same adapter, the first for the
// public calls and the second for calling the shared code or changing its state directly; both are
// stale once TearDown has released the adapter, until Load sets them again.
class PraxPhyLink : public ::testing::Test {
  protected:
    // One function of `device` with the partner (JSON or empty), the module (a JSON value or empty) and faults.
    void Load(UINT16 Device, const std::string &Partner = kBothSpeeds, const std::string &Module = "",
              const std::string &Faults = "") {
        char device[8];
        std::snprintf(device, sizeof device, "0x%04X", Device);
        std::string function = std::string(R"({"location": ")") + kPort0 + R"(", "vendor": "0xC41A", "device": ")" +
                               device + R"(", "revision": "0x01", "model": "m402", )"
                                        R"("nvm": "builtin:m402-byte-reversed-vpd", )"
                                        R"("bars": [{"type": "mem32", "size": "0x40000"}])";
        // Empty arguments leave their key out, so an empty Partner means a port with nobody at the
        // other end. Partner and Module are complete JSON values, with their own quotes or braces,
        // while Faults is bare pairs that get their braces here.
        if (!Partner.empty()) function += R"(, "link_partner": )" + Partner;
        if (!Module.empty()) function += R"(, "module": )" + Module;
        if (!Faults.empty()) function += R"(, "faults": {)" + Faults + "}";
        sim::load_machine(R"({"functions": [)" + function + "}]}");
        ConnectFresh();
        // A failed assertion returns from Load only, not from the test, and hw_ is then not set
        // for this adapter. That is why the tests wrap Load in ASSERT_NO_FATAL_FAILURE before
        // touching it.
        ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 3, 0, 0), nullptr, &handle_, kOpenFlags), VEK_SUCCESS);
        hw_ = _VekPraxShared(handle_);
    }
    // The adapters are released first, while device memory is still mapped; the mapping, the
    // descriptor and the memory tables go after them. A test that loads several machines calls
    // this itself between them.
    void TearDown() override {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
    }
    UINT32 Reg(UINT32 Offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle_, Offset, &value), VEK_SUCCESS);
        return value;
    }
    // The state goes in zeroed, its Size included, so a test that checks Size sees what the call
    // filled in.
    VEK_LINK_STATE State() {
        VEK_LINK_STATE state{};
        EXPECT_EQ(VekGetLinkState(handle_, &state), VEK_SUCCESS);
        return state;
    }
    // Describes a negotiated link: the forced speed is marked invalid because the advertisement
    // decides, and Size has to be set by the caller. The loopback tests change only the mode or
    // the advertised speeds.
    VEK_LINK_SETTINGS Settings(VEK_LOOPBACK_MODE Loopback = VEK_LOOPBACK_MODE_NONE,
                               UINT32 Advertised = PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL) {
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        settings.AutoNegEnabled = TRUE;
        settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(Advertised);
        settings.ForcedSpeedDuplex = VEK_SPEED_DUPLEX_INVALID;
        settings.LoopbackMode = Loopback;
        return settings;
    }
    // Resets the adapter, brings the link up with the advertisement and lets negotiation finish.
    VEK_LINK_STATE LinkUp(UINT32 Advertised = PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL) {
        EXPECT_EQ(VekResetAdapter(handle_), VEK_SUCCESS);
        VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_NONE, Advertised);
        EXPECT_EQ(VekResetLink(handle_, &settings, nullptr), VEK_SUCCESS);
        // Negotiation runs on the simulation's clock, so the 50 ms are added by hand; a state read
        // straight after the link reset could still find it unfinished.
        sim::advance_ns(50'000'000);
        return State();
    }
    // The loopback tests advertise this whole set when they take a loopback off again.
    UINT32 Supported() {
        VEK_SPEED_DUPLEX speeds = VEK_SPEED_DUPLEX_NONE;
        EXPECT_EQ(VekGetLinkCapabilities(handle_, &speeds), VEK_SUCCESS);
        return static_cast<UINT32>(speeds);
    }
    static std::vector<std::string> Problems() { return sim::m402_log_problems(kPort0); }

    VEK_ADAPTER_HANDLE handle_ = nullptr;
    struct prax_hw *hw_ = nullptr;
};

// ---- Copper: PHY over MDIO ------------------------------------------------------------------------------------

TEST_F(PraxPhyLink, CopperPhyIsFoundByTheScanAndItsRegistersReadBack) {
    ASSERT_NO_FATAL_FAILURE(Load(kCopper));
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(handle_, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x00A19410u);
    // The address is the one at which the scan came upon the PHY; nothing in the machine's
    // description passes it to the driver.
    EXPECT_EQ(hw_->phy.addr, 3u);
    EXPECT_EQ(hw_->phy.type, prax_phy_tn);
    EXPECT_EQ(VekGetMediaType(handle_), VEK_MEDIA_TYPE_COPPER);

    // Dropping what the bring-up logged makes the check at the end of the test speak only of the
    // accesses below.
    sim::m402_clear_log(kPort0);
    UINT16 value = 0;
    ASSERT_EQ(VekWritePhyRegister16(handle_, 0, 0x2041), VEK_SUCCESS);  // MMD 1 control, PMA loopback bit
    ASSERT_EQ(VekReadPhyRegister16(handle_, 0, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x2041);
    ASSERT_EQ(VekWritePhyRegister16Ex(handle_, 7, 0x10, 0x0C01), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyRegister16Ex(handle_, 7, 0x10, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x0C01);
    // Looking into the model shows that the value really went to register 0x10 of MMD 7. A wrong
    // device number used for both the write and the read would have read back just as well.
    EXPECT_EQ(sim::m402_phy(kPort0).peek(7, 0x10), 0x0C01);
    UINT16 firmware = 0;
    EXPECT_EQ(VekGetPhyFirmwareVersion(handle_, &firmware), VEK_SUCCESS);
    EXPECT_EQ(firmware, 0x0312);
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list. The same form closes many tests here.
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

TEST_F(PraxPhyLink, CopperMdioStuckIsAHardwareFailure) {
    // Load asserts a successful open, so the bring-up has to put up with a bus that never answers;
    // the failure shows only in the explicit accesses.
    ASSERT_NO_FATAL_FAILURE(Load(kCopper, kBothSpeeds, "", R"("mdio_stuck": true)"));
    UINT16 value = 0;
    EXPECT_EQ(VekReadPhyRegister16(handle_, 2, &value), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(VekWritePhyRegister16Ex(handle_, 7, 0x10, 0), VEK_HARDWARE_FAILURE);
}

struct ResetCase {
    const char *name;
    const char *faults;
    VEK_STATUS status;
    unsigned resets;         // resets the call starts
    uint64_t at_least_ms;    // virtual time the call takes at least
};

class PraxPhyReset : public PraxPhyLink, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(PraxPhyReset, ResetPhyAnswersAsThePhyAndTheVetoDecide) {
    const ResetCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load(kCopper, kBothSpeeds, "", c.faults));
    sim::Clause45Phy &phy = sim::m402_phy(kPort0);
    // Counting starts after a second of virtual time, so that a reset begun by the bring-up is
    // neither counted nor still running when the call is made.
    sim::advance_ns(1'000'000'000);  // any reset of the bring-up is over
    const unsigned before = phy.resets();
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(VekResetPhy(handle_), c.status);
    EXPECT_EQ(phy.resets() - before, c.resets);
    // The case gives milliseconds and the clock nanoseconds: 100 ms become 100,000,000. The time
    // is virtual, so the 3000 ms of the stuck case need not pass for real.
    EXPECT_GE(sim::now_ns() - start, c.at_least_ms * 1'000'000);
    // The public call resets even an overheated PHY, as the Overtemp case shows. The flag must be
    // clear again afterwards, because it decides whether a later reset by the shared code alone is
    // skipped.
    EXPECT_FALSE(hw_->phy.reset_if_overtemp);
}

// A veto answers success with no reset begun, and a stuck PHY has one reset begun before the call
// gives up. So the status alone does not tell whether the PHY was reset, and the cases count
// resets as well.
INSTANTIATE_TEST_SUITE_P(
    Faults, PraxPhyReset,
    ::testing::Values(ResetCase{"Plain", "", VEK_SUCCESS, 1, 100},
                      ResetCase{"Stuck", R"("phy_reset_stuck": true)", VEK_ADAPTER_RESET_FAILED, 1, 3000},
                      ResetCase{"Vetoed", R"("mng_veto": true)", VEK_SUCCESS, 0, 0},
                      ResetCase{"Overtemp", R"("phy_overtemp": true)", VEK_SUCCESS, 1, 100}),
    [](const ::testing::TestParamInfo<ResetCase> &row) { return std::string(row.param.name); });

TEST_F(PraxPhyLink, OverTemperatureMakesTheSharedCodesOwnResetSkip) {
    ASSERT_NO_FATAL_FAILURE(Load(kCopper, kBothSpeeds, "", R"("phy_overtemp": true)"));
    sim::Clause45Phy &phy = sim::m402_phy(kPort0);
    const unsigned before = phy.resets();
    // With the flag clear the shared reset treats the overheated PHY as one to leave alone: it
    // answers success and starts nothing, where the public call in the cases above starts one
    // reset.
    hw_->phy.reset_if_overtemp = FALSE;
    EXPECT_EQ(prax_reset_phy_generic(hw_), PRAX_SUCCESS);
    EXPECT_EQ(phy.resets(), before);
}

TEST_F(PraxPhyLink, CopperLinksAtTheSpeedSharedWithThePartnerAndResolvesPause) {
    ASSERT_NO_FATAL_FAILURE(Load(kCopper, kOnly1g));
    // Both speeds are advertised, but the partner has only 1 Gb/s, so that is the one speed in
    // common.
    const VEK_LINK_STATE state = LinkUp();
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
    EXPECT_EQ(state.MediaType, VEK_MEDIA_TYPE_COPPER);
    hw_->fc.disable_fc_autoneg = FALSE;
    hw_->fc.requested_mode = prax_fc_full;
    ASSERT_EQ(prax_setup_fc(hw_), PRAX_SUCCESS);  // the advertisement goes to the PHY
    // This resolves pause from what the two sides advertise, so it follows the set-up that put our
    // side into the PHY. Full was requested and the partner offers both directions, which gives
    // full.
    prax_fc_autoneg(hw_);
    EXPECT_TRUE(hw_->fc.fc_was_autonegged);
    EXPECT_EQ(hw_->fc.current_mode, prax_fc_full);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

// On fibre only a 1 Gb/s link negotiates pause: at 10 Gb/s the requested mode stands, not negotiated.
TEST_F(PraxPhyLink, FibreAtTenGigabitKeepsTheRequestedPauseUnnegotiated) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("sr")"));
    const VEK_LINK_STATE state = LinkUp(PRAX_SPEED_10G_FULL);
    ASSERT_TRUE(state.LinkEstablished);
    ASSERT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_10GB_FULL);
    hw_->fc.disable_fc_autoneg = FALSE;
    // The fields start out opposite to what is expected: the mode in force is none and the
    // negotiated flag is TRUE. The call has to change both, so doing nothing cannot pass.
    hw_->fc.requested_mode = prax_fc_tx_pause;
    hw_->fc.current_mode = prax_fc_none;
    hw_->fc.fc_was_autonegged = TRUE;
    prax_fc_autoneg(hw_);
    EXPECT_FALSE(hw_->fc.fc_was_autonegged);
    EXPECT_EQ(hw_->fc.current_mode, prax_fc_tx_pause);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

// ---- SFP+ and QSFP modules over the bit-banged bus ----------------------------------------------------------------

struct ModuleCase {
    const char *name;
    UINT16 device;
    const char *module;
    // The type and the layer are checked apart because one does not give the other: a copper cable
    // can have layer 0, 0x8 or 0x2000.
    VEK_SFP_TYPE sfp;
    UINT32 layer;
};

class PraxModules : public PraxPhyLink, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(PraxModules, IdentificationDecidesTheModuleTypeAndLayer) {
    const ModuleCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load(c.device, kBothSpeeds, c.module));
    EXPECT_EQ(VekGetSfpType(handle_), c.sfp);
    VEK_PHYSICAL_LAYER_TYPE layer{};
    ASSERT_EQ(VekGetSupportedPhysicalLayerType(handle_, &layer), VEK_SUCCESS);
    EXPECT_EQ(static_cast<UINT32>(layer), c.layer);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
    // The I2C bus keeps a log of its own beside the card's, with ordinary traffic in it too, so it
    // is searched for the word instead of being expected empty.
    for (const std::string &problem : sim::m402_i2c(kPort0).log) EXPECT_EQ(problem.find("problem"), std::string::npos);
}

// The layer is a mask compared as a whole number: the backplane's 0x280 is 0x80 and 0x200
// together, and 0 stands for no layer reported. The first field becomes the end of the test's
// name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PraxModules,
    ::testing::Values(ModuleCase{"MakersSr", kSfp, R"("sr")", VEK_SFP_TYPE_FIBER, 0x40},
                      ModuleCase{"MakersLr", kSfp, R"("lr")", VEK_SFP_TYPE_FIBER, 0x10},
                      ModuleCase{"UnknownVendorSrAllowed", kSfp, R"("sr_unknown_vendor")", VEK_SFP_TYPE_FIBER, 0x40},
                      // A loopback plug for the cage identifies as an SR optic of one rate.
                      ModuleCase{"LoopbackPlug", kSfp, R"("loopback_plug")", VEK_SFP_TYPE_FIBER, 0x40},
                      // The maker's own cables are typed by their OUI, and its layers come from bytes 3 and 6.
                      ModuleCase{"PassiveCable", kSfp, R"("passive_cable")", VEK_SFP_TYPE_CU, 0},
                      ModuleCase{"ActiveCable", kSfp, R"("active_cable")", VEK_SFP_TYPE_CU, 0},
                      ModuleCase{"Sx", kSfp, R"("1000base_sx")", VEK_SFP_TYPE_FIBER, 0x4000},
                      ModuleCase{"NoModule", kSfp, "", VEK_SFP_TYPE_NOT_PRESENT, 0},
                      ModuleCase{"QsfpSr", kQsfp, R"("qsfp_sr")", VEK_SFP_TYPE_FIBER, 0x40},
                      ModuleCase{"QsfpPassive", kQsfp, R"("qsfp_passive_cable")", VEK_SFP_TYPE_CU, 0x8},
                      // Another vendor's cables are direct attach: SFP+ copper, active direct attach.
                      ModuleCase{"PassiveCableOfAnotherVendor", kSfp, R"("passive_cable_unknown_vendor")",
                                 VEK_SFP_TYPE_CU, 0x8},
                      ModuleCase{"ActiveCableOfAnotherVendor", kSfp, R"("active_cable_unknown_vendor")",
                                 VEK_SFP_TYPE_CU, 0x2000},
                      // A backplane has no cage to be empty: its KX4 and KX are reported all the same.
                      ModuleCase{"Backplane", kBackplane, "", VEK_SFP_TYPE_NOT_PRESENT, 0x280}),
    [](const ::testing::TestParamInfo<ModuleCase> &row) { return std::string(row.param.name); });

TEST_F(PraxPhyLink, UnknownVendorSrIsRefusedWhenTheAdapterLayerDoesNotAllowIt) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("sr_unknown_vendor")"));
    // The open leaves the permission set, which is why Load gets through with an unknown vendor's
    // module. The test withdraws it by hand before the second identification.
    EXPECT_TRUE(hw_->allow_unsupported_sfp);
    EXPECT_EQ(prax_identify_module_generic(hw_), PRAX_SUCCESS);
    EXPECT_EQ(hw_->phy.type, prax_phy_sfp_unknown);
    hw_->allow_unsupported_sfp = FALSE;
    EXPECT_EQ(prax_identify_module_generic(hw_), PRAX_FAIL_MODULE_UNSUPPORTED);
    EXPECT_EQ(hw_->phy.type, prax_phy_sfp_unsupported);
    // An adapter whose NVM says it takes any module (device capabilities, bit 0) takes it all the same.
    ASSERT_EQ(prax_write_eeprom(hw_, PRAX_DEVICE_CAPS, 0x0001), PRAX_SUCCESS);
    // The permission is still FALSE here, so the change from refused to accepted comes from the
    // NVM word alone.
    EXPECT_EQ(prax_identify_module_generic(hw_), PRAX_SUCCESS);
    EXPECT_EQ(hw_->phy.type, prax_phy_sfp_unknown);
}

// A QSFP+ without copper, SR or LR compliance is an active cable only when it has no separable connector (and a
// length and the VCSEL technology); the same module with an optical connector is refused.
TEST_F(PraxPhyLink, QsfpWithoutComplianceIsTakenOrRefusedByItsConnector) {
    // By the SFF codes, connector 0x23 is a cable without a separable connector and 0x07 an LC
    // socket. It is the only byte that differs between the two modules.
    const struct {
        UINT8 connector;
        s32 status;
        prax_phy_type type;
    } cases[] = {{0x23, PRAX_SUCCESS, prax_phy_qsfp_active_unknown}, {0x07, PRAX_FAIL_MODULE_UNSUPPORTED, prax_phy_sfp_unsupported}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connector);
        TearDown();
        std::string a0;
        for (unsigned byte = 0; byte < 148; ++byte) {
            // Byte 0 says QSFP+ and byte 146 gives a length of 3. Byte 147 stays 0, and its upper
            // half being 0 names the 850 nm VCSEL, so all that an active cable needs is there but
            // the connector.
            const unsigned value = byte == 0 ? 0x0D : byte == 130 ? c.connector : byte == 146 ? 3 : 0;
            // Two hex digits, a space and the terminator fill the four characters exactly, so a
            // value must not exceed 0xFF.
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X ", value);
            a0 += pair;
        }
        // Takes off the space that follows the last byte.
        a0.pop_back();
        ASSERT_NO_FATAL_FAILURE(Load(kQsfp, kBothSpeeds, R"({"a0": ")" + a0 + R"("})"));
        EXPECT_EQ(prax_identify_module_generic(hw_), c.status);
        EXPECT_EQ(hw_->phy.type, c.type);
    }
}

TEST_F(PraxPhyLink, NoAcknowledgeFailsAfterTheAttemptsAndBackOffs) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("sr")", R"("i2c_no_ack": true)"));
    // A module that never acknowledges counts as no module, and the open in Load succeeds all the
    // same.
    EXPECT_EQ(VekGetSfpType(handle_), VEK_SFP_TYPE_NOT_PRESENT);
    const uint64_t start = sim::now_ns();
    UINT8 byte = 0;
    EXPECT_EQ(VekReadI2CEeprom8(handle_, 0, &byte), kI2cFailure);
    // Ten attempts, each released and followed by 100 ms.
    EXPECT_GE(sim::now_ns() - start, 1'000'000'000u);
    // The upper bound leaves half a second for the bus traffic itself; with 100 ms of back-off
    // each, fifteen attempts would already miss it.
    EXPECT_LT(sim::now_ns() - start, 1'500'000'000u);
}

// A byte read gives up after 3 attempts on the fourth generation and 10 on the others; the probe for a module
// (byte 0 of A0 while none is known to be present) always makes 10. Every attempt ends with 100 ms of back-off.
TEST_F(PraxPhyLink, ReadAttemptsFollowTheGenerationExceptForTheModuleProbe) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("sr")", R"("i2c_no_ack": true)"));
    // The generation is changed only to steer the number of attempts, as the simulated card stays
    // the same. The true one is kept and put back at the end so that the release sees it.
    const prax_mac_type second = hw_->mac.type;
    const struct {
        prax_mac_type type;
        UINT8 offset;
        prax_sfp_type known;
        uint64_t attempts;
    } cases[] = {{second, 1, prax_sfp_type_unknown, 10},
                 {prax_mac_M404, 1, prax_sfp_type_unknown, 3},
                 {prax_mac_M404, 0, prax_sfp_type_srlr_core0, 3},
                 {prax_mac_M404, 0, prax_sfp_type_not_present, 10}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " offset " + std::to_string(c.offset));
        hw_->mac.type = c.type;
        hw_->phy.sfp_type = c.known;
        const uint64_t start = sim::now_ns();
        UINT8 byte = 0xAA;
        EXPECT_EQ(prax_read_i2c_byte_generic(hw_, c.offset, 0xA0, &byte), PRAX_FAIL_I2C);
        // A failed read stores 0 over the 0xAA, so a caller does not find its old value there.
        EXPECT_EQ(byte, 0);
        // The division rounds the bus time away: 3 attempts take 300 ms and a little more, which
        // gives 3. It holds as long as the traffic of a case adds up to less than 100 ms.
        EXPECT_EQ((sim::now_ns() - start) / 100'000'000u, c.attempts);
    }
    hw_->mac.type = second;
}

TEST_F(PraxPhyLink, AFailedReadOfTheCableByteMeansNoModule) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("active_cable")"));
    // Byte 60 lies beyond what the device acknowledges: the module goes away mid-identification.
    sim::I2cBus &bus = sim::m402_i2c(kPort0);
    // The bring-up has already typed the intact cable, so the type is set back to unknown before
    // the module is identified again.
    hw_->phy.sfp_type = prax_sfp_type_unknown;
    // Reads of bytes 0, 6, 3 and 8 succeed; then the bus stops answering.
    struct Countdown : sim::I2cDevice {
        sim::I2cMemory *inner;
        int left;
        // Once the count is used up the device acknowledges neither reads nor writes, which looks
        // to the bus like a module that has been pulled out.
        bool begin(bool read) override { return left > 0 && inner->begin(read); }
        bool write(uint8_t b) override { return inner->write(b); }
        uint8_t read() override {
            // The count goes down with each data byte handed out, not with each transaction;
            // writing the offset before a read costs nothing.
            --left;
            return inner->read();
        }
        void end() override { inner->end(); }
    } countdown;
    countdown.inner = sim::m402_module_page(kPort0, false);
    countdown.left = 4;
    // The bus numbers devices by 7 bits: 0x50 is the module address 0xA0 without its read/write
    // bit. The wrapper takes the place of the memory page there and passes the calls on to it.
    bus.attach(0x50, &countdown);
    EXPECT_EQ(prax_identify_sfp_module_generic(hw_), PRAX_FAIL_MODULE_ABSENT);
    EXPECT_EQ(hw_->phy.sfp_type, prax_sfp_type_not_present);
    EXPECT_EQ(hw_->phy.type, prax_phy_unknown);
    // The wrapper is a local that ends with the test body, while TearDown and the release of the
    // adapter come later. The real page has to be back on the bus by then.
    bus.attach(0x50, countdown.inner);
}

TEST_F(PraxPhyLink, DualRateModuleLinksAt1GbWithA1GbPartner) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kOnly1g, R"("dual_rate_sr")"));
    EXPECT_TRUE(hw_->phy.multispeed_fiber);
    const VEK_LINK_STATE state = LinkUp();
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
    // The link came up at 1 Gb/s, yet the advertisement still names both speeds, so a later set-up
    // does not start from the reduced one.
    EXPECT_EQ(hw_->phy.autoneg_advertised, PRAX_SPEED_10G_FULL | PRAX_SPEED_1G_FULL);
}

TEST_F(PraxPhyLink, SoftRateSelectSetsAndClearsTheA2Bits) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("dual_rate_sr")"));
    sim::I2cMemory *a2 = sim::m402_module_page(kPort0, true);
    ASSERT_NE(a2, nullptr);
    // Bits 7 and 0 are set beforehand to show that only bit 3 is changed: 0x81 becomes 0x89 and
    // then 0x81 again. Setting the byte in the model directly does not count as a write over the
    // bus.
    a2->bytes()[110] = 0x81;
    prax_set_soft_rate_select_speed(hw_, PRAX_SPEED_10G_FULL);
    EXPECT_EQ(a2->bytes()[110], 0x89);
    EXPECT_EQ(a2->bytes()[118] & 0x8, 0x8);
    prax_set_soft_rate_select_speed(hw_, PRAX_SPEED_1G_FULL);
    EXPECT_EQ(a2->bytes()[110], 0x81);
    EXPECT_EQ(a2->bytes()[118] & 0x8, 0);
    prax_set_soft_rate_select_speed(hw_, PRAX_SPEED_100M_FULL);  // refused: nothing written
    // Bytes 110 and 118 are written once for each of the two accepted speeds, which makes four;
    // the 100 Mb/s request adds none.
    EXPECT_EQ(a2->writes().size(), 4u);
}

TEST_F(PraxPhyLink, QsfpBusDeniedFailsTheRead) {
    // The QSFP port asks for its bus through bit 0 of register 0x20 and under this fault does not
    // get it. The module cannot be read, but the open in Load still has to succeed.
    ASSERT_NO_FATAL_FAILURE(Load(kQsfp, kBothSpeeds, R"("qsfp_sr")", R"("qsfp_bus_denied": true)"));
    UINT8 byte = 0;
    EXPECT_EQ(VekReadI2CEeprom8(handle_, 0, &byte), kI2cFailure);
    EXPECT_EQ(Reg(0x20) & 0x1, 0u);  // the request is withdrawn
}

// ---- Byte and combined transfers ---------------------------------------------------------------------------------

TEST_F(PraxPhyLink, CombinedTransfersCarryChecksumsAndRefuseWideRegisters) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("sr")"));
    sim::I2cRegister16 device;
    sim::I2cBus &bus = sim::m402_i2c(kPort0);
    // The calls below name the device 0x58, with room for the read/write bit; the bus knows it by
    // the upper seven bits, 0x2C.
    bus.attach(0x2C, &device);
    ASSERT_EQ(prax_write_i2c_combined_generic(hw_, 0x58, 0x1234, 0xBEEF), PRAX_SUCCESS);
    EXPECT_EQ(device.registers()[0x1234], 0xBEEF);
    UINT16 value = 0;
    ASSERT_EQ(prax_read_i2c_combined_generic(hw_, 0x58, 0x1234, &value), PRAX_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    EXPECT_EQ(device.checksum_errors(), 0u);
    // A corrupted answer is a failed attempt; the next one reads right.
    device.corrupt_reads = 1;
    // Cleared so that the 0xBEEF of the earlier read cannot pass for the answer of this one.
    value = 0;
    ASSERT_EQ(prax_read_i2c_combined_generic(hw_, 0x58, 0x1234, &value), PRAX_SUCCESS);
    EXPECT_EQ(value, 0xBEEF);
    // More corrupted answers than the call makes attempts, so the checksum fails each time and the
    // call gives up.
    device.corrupt_reads = 100;
    EXPECT_EQ(prax_read_i2c_combined_generic(hw_, 0x58, 0x1234, &value), PRAX_FAIL_I2C);
    // Registers from 0x8000 on would reach another register: refused before the bus is touched.
    const size_t lines = bus.log.size();
    EXPECT_EQ(VekReadI2CCombined(handle_, 0x8000, &value, 0x58), Shared(PRAX_FAIL_BAD_PARAMETER));
    EXPECT_EQ(VekWriteI2CCombined(handle_, 0x8001, 1, 0x58), Shared(PRAX_FAIL_BAD_PARAMETER));
    EXPECT_EQ(prax_write_i2c_combined_generic(hw_, 0x58, 0x8000, 1), PRAX_FAIL_BAD_PARAMETER);
    // An unchanged log proves that the three refusals came before any bus activity, both in the
    // public calls and in the shared code beneath them.
    EXPECT_EQ(bus.log.size(), lines);
    // The device is a local, so it is taken off the bus before it goes out of scope; the bus is
    // still there when TearDown releases the adapter.
    bus.attach(0x2C, nullptr);
}

TEST_F(PraxPhyLink, ByteCallsCheckTheirHandleAndReachTheModule) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfp, kBothSpeeds, R"("sr")"));
    UINT8 byte = 0;
    // These go to the module's own functions directly, so the handle check under test is theirs
    // and not the one of the public calls.
    EXPECT_EQ(_VekPraxReadI2CByte(nullptr, 0, 0xA0, &byte), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxWriteI2CByte(nullptr, 0, 0xA0, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxReadI2CCombined(nullptr, 0, nullptr, 0x58), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekPraxWriteI2CCombined(nullptr, 0, 0, 0x58), VEK_INVALID_PARAMETER);
    ASSERT_EQ(VekReadI2CByte(handle_, 39, 0xA0, &byte), VEK_SUCCESS);
    EXPECT_EQ(byte, 0xE5);
    ASSERT_EQ(VekWriteI2CByte(handle_, 110, 0xA2, 0x08), VEK_SUCCESS);
    // Address 0xA2 selects the second page of the module, which the model hands out for true; the
    // read of byte 39 above went to the first.
    EXPECT_EQ(sim::m402_module_page(kPort0, true)->bytes()[110], 0x08);
}

// ---- Link calls ---------------------------------------------------------------------------------------------------

TEST_F(PraxPhyLink, BackplaneLinkStateAndChange) {
    ASSERT_NO_FATAL_FAILURE(Load(kBackplane));
    (void)VekHasLinkChanged(handle_);
    const VEK_LINK_STATE state = LinkUp();
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_TRUE(state.MediaPresent);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_10GB_FULL);
    EXPECT_EQ(state.MediaType, VEK_MEDIA_TYPE_INTERNAL_SERDES);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_EQ(state.Size, sizeof(VEK_LINK_STATE));
    // Asking reports the change and uses it up, so the second call answers no. LinkUp has read the
    // link state in between, which must not use it up.
    EXPECT_TRUE(VekHasLinkChanged(handle_));
    EXPECT_FALSE(VekHasLinkChanged(handle_));
}

TEST_F(PraxPhyLink, ResetLinkAdvertisingASpeedTheAdapterLacksLeavesTheLink) {
    ASSERT_NO_FATAL_FAILURE(Load(kBackplane));
    ASSERT_TRUE(LinkUp().LinkEstablished);
    const UINT32 autoc = Reg(0x42A0);
    // The 10 Gb/s half of this advertisement would be fine on its own; the 5 Gb/s half makes the
    // whole request invalid, and it is not cut down to what the port can do.
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_NONE, PRAX_SPEED_10G_FULL | PRAX_SPEED_5G_FULL);
    VEK_LINK_STATE state{};
    EXPECT_EQ(VekResetLink(handle_, &settings, &state), VEK_INVALID_PARAMETER);
    EXPECT_EQ(Reg(0x42A0), autoc);
    // The state is filled in even though the settings were refused, and it shows the link that was
    // up before the call.
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.Size, sizeof(VEK_LINK_STATE));
}

TEST_F(PraxPhyLink, EveryLinkModeOfTheGenerationWritesAndReadsBack) {
    ASSERT_NO_FATAL_FAILURE(Load(kBackplane));
    VEK_LINK_MODE modes[15] = {};
    // The count goes in as the room in the array and comes back as the number of modes.
    UINT32 count = 15;
    ASSERT_EQ(VekGetSupportedLinkModes(handle_, modes, &count), VEK_SUCCESS);
    ASSERT_EQ(count, 15u);
    const VEK_LINK_MODE expected[] = {6, 7, 22, 23, 24, 25, 14, 15, 16, 17, 18, 19, 20, 21, 12};
    for (UINT32 i = 0; i < count; ++i) {
        EXPECT_EQ(modes[i], expected[i]);
        ASSERT_EQ(VekSetLinkMode(handle_, modes[i]), VEK_SUCCESS);
        // The mode is worked out from the registers again, so each of the 15 numbers has to
        // produce a register pattern of its own; two modes written alike could not both read back.
        EXPECT_EQ(VekGetLinkMode(handle_), modes[i]) << "mode " << modes[i];
        EXPECT_NE(VekGetLinkModeString(modes[i]), nullptr);
    }
    // 10 Gb PMA/PMD 0x180 under select 0x2000 is no mode.
    ASSERT_EQ(VekWriteMacRegister32(handle_, 0x42A0, 0x2180), VEK_SUCCESS);
    // Asked of the module's own function: a pattern that fits no mode must be reported as unknown,
    // not as the nearest one.
    EXPECT_EQ(_VekPraxGetLinkMode(handle_), VEK_LINK_MODE_UNKNOWN);
}

TEST_F(PraxPhyLink, PauseTimeOfAClassKeepsItsNeighbourAndRefusesClassesAboveSeven) {
    ASSERT_NO_FATAL_FAILURE(Load(kBackplane));
    VEK_PRAX_INTERFACE *iface = _VekPraxInterface(handle_);
    // The class is taken from the current transmit queue. Two classes share a register: class 2
    // has the low half of 0x3204 and class 3 the high half, so setting one must keep the other's
    // 16 bits.
    iface->CurrentTxQueue = 2;
    ASSERT_EQ(VekSetFlowControlPauseTime(handle_, 0x1111), VEK_SUCCESS);
    iface->CurrentTxQueue = 3;
    ASSERT_EQ(VekSetFlowControlPauseTime(handle_, 0x2222), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x3204), 0x22221111u);
    UINT32 pause = 0;
    iface->CurrentTxQueue = 2;
    ASSERT_EQ(VekGetFlowControlPauseTime(handle_, &pause), VEK_SUCCESS);
    EXPECT_EQ(pause, 0x1111u);
    const UINT32 waterMark = Reg(0x3220);
    iface->CurrentTxQueue = 8;
    EXPECT_EQ(VekSetFlowControlPauseTime(handle_, 0x3333), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetFlowControlPauseTime(handle_, &pause), VEK_INVALID_PARAMETER);
    // The refused calls must not have reached past the pause registers into the one at 0x3220.
    EXPECT_EQ(Reg(0x3220), waterMark);
}

// ---- Loopback ---------------------------------------------------------------------------------------------------

struct LoopbackCase {
    const char *name;
    UINT16 device;
    const char *module;
    VEK_LOOPBACK_MODE mode;
    // The two differ where the port has no register that shows the mode: on the other fibre port
    // the external loopback is remembered as set, while the registers show none.
    VEK_LOOPBACK_MODE read_back;  // what the link state finds in the registers
};

class PraxLoopback : public PraxPhyLink, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(PraxLoopback, AppliesAndRevertsThroughTheLinkReset) {
    const LoopbackCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load(c.device, kBothSpeeds, c.module));
    ASSERT_EQ(VekResetAdapter(handle_), VEK_SUCCESS);
    if (c.device == kSfi) {
        ASSERT_EQ(VekSetLinkMode(handle_, 16), VEK_SUCCESS);  // SFI 10 Gb serial
    }
    // The baseline is taken after the reset and the choice of the link mode, so that it is the
    // state the loopback has to give back.
    const UINT32 hlreg0 = Reg(0x4240), autoc = Reg(0x42A0);
    VEK_LINK_SETTINGS settings = Settings(c.mode);
    VEK_LINK_STATE state{};
    ASSERT_EQ(VekResetLink(handle_, &settings, &state), VEK_SUCCESS);
    EXPECT_EQ(state.LoopbackMode, c.read_back);
    EXPECT_EQ(_VekPraxInterface(handle_)->LoopbackMode, c.mode);
    // The internal loopbacks must bring the link up by themselves. The external one depends on
    // what is plugged in, so the link is not checked for it.
    if (c.read_back != VEK_LOOPBACK_MODE_NONE && c.read_back != VEK_LOOPBACK_MODE_EXTERNAL) {
        EXPECT_TRUE(state.LinkEstablished);
    }
    // The line loopback is refused while another mode is in force (the copper PHY has a line loopback of its own).
    if (c.read_back != VEK_LOOPBACK_MODE_NONE && c.device != kCopper) {
        EXPECT_EQ(VekSetLineLoopback(handle_, TRUE), VEK_NOT_IMPLEMENTED);
    }

    VEK_LINK_SETTINGS none = Settings(VEK_LOOPBACK_MODE_NONE, Supported());
    ASSERT_EQ(VekResetLink(handle_, &none, &state), VEK_SUCCESS);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_EQ(Reg(0x4240), hlreg0);
    // Compares bits 15:13, the link mode select, and bit 0. The other bits are left out, since the
    // link is now advertised with the full supported set.
    EXPECT_EQ(Reg(0x42A0) & 0xE001u, autoc & 0xE001u);
    // These two look for traces of the transceiver and PHY loopbacks in the model itself and run
    // for each case, so a mode that was wrongly set beside the requested one shows too.
    EXPECT_EQ(sim::m402_analog(kPort0, 4, 0x86), 0);
    EXPECT_EQ(sim::m402_phy(kPort0).pcs_loopback(), false);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PraxLoopback,
    ::testing::Values(
        LoopbackCase{"Mac", kBackplane, "", VEK_LOOPBACK_MODE_MAC, VEK_LOOPBACK_MODE_MAC},
        LoopbackCase{"Phy", kCopper, "", VEK_LOOPBACK_MODE_PHY, VEK_LOOPBACK_MODE_PHY},
        LoopbackCase{"Transceiver", kBackplane, "", VEK_LOOPBACK_MODE_TRANSCEIVER, VEK_LOOPBACK_MODE_TRANSCEIVER},
        LoopbackCase{"ExternalSfi", kSfi, R"("sr")", VEK_LOOPBACK_MODE_EXTERNAL, VEK_LOOPBACK_MODE_EXTERNAL},
        LoopbackCase{"ExternalOtherFibre", kSfp, R"("sr")", VEK_LOOPBACK_MODE_EXTERNAL, VEK_LOOPBACK_MODE_NONE}),
    [](const ::testing::TestParamInfo<LoopbackCase> &row) { return std::string(row.param.name); });

TEST_F(PraxPhyLink, SfiExternalLoopbackWritesTheAnalogTableAndItsDefaultsBack) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfi, kBothSpeeds, R"("sr")"));
    ASSERT_EQ(VekResetAdapter(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekSetLinkMode(handle_, 16), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_EXTERNAL);
    ASSERT_EQ(VekResetLink(handle_, &settings, nullptr), VEK_SUCCESS);
    // Three samples from different pages of the table. In the last two, loopback and default
    // values differ only in bit 7 (0x40 against 0xC0, 0x18 against 0x98), so they catch a page
    // that was not written back.
    EXPECT_EQ(sim::m402_analog(kPort0, 4, 0x82), 0xFC);
    EXPECT_EQ(sim::m402_analog(kPort0, 7, 3), 0x40);
    EXPECT_EQ(sim::m402_analog(kPort0, 13, 41), 0x18);
    settings = Settings(VEK_LOOPBACK_MODE_NONE, Supported());
    ASSERT_EQ(VekResetLink(handle_, &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(sim::m402_analog(kPort0, 4, 0x82), 0x18);
    EXPECT_EQ(sim::m402_analog(kPort0, 7, 3), 0xC0);
    EXPECT_EQ(sim::m402_analog(kPort0, 13, 41), 0x98);
}

// The SFI port reads its transceiver loopback and its external one under two takes of the register semaphore: a
// first take that fails leaves the mode unknown, and taking the loopback off then answers that failure, not 0 with
// the transceiver still looped.
TEST_F(PraxPhyLink, LoopbackModeUnreadForTheSemaphoreIsNotTakenForNone) {
    ASSERT_NO_FATAL_FAILURE(Load(kSfi, kBothSpeeds, R"("sr")"));
    ASSERT_EQ(VekResetAdapter(handle_), VEK_SUCCESS);
    ASSERT_EQ(VekSetLinkMode(handle_, 16), VEK_SUCCESS);  // SFI 10 Gb serial
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_TRANSCEIVER);
    ASSERT_EQ(VekResetLink(handle_, &settings, nullptr), VEK_SUCCESS);
    // Bit 1 of register 0x86 on page 4 is set while the transceiver is looped; the end of the test
    // looks at the same bit.
    ASSERT_EQ(sim::m402_analog(kPort0, 4, 0x86) & 0x2, 0x2);
    constexpr VEK_REGISTER kSwFwSync = 0x10160;
    constexpr UINT32 kMacCsr = 0x8;
    // The bit is merged into the register as it stands, so other holders keep theirs. While it is
    // set the driver cannot take the semaphore for the analog registers.
    ASSERT_EQ(VekWriteMacRegister32(handle_, kSwFwSync, Reg(kSwFwSync) | kMacCsr), VEK_SUCCESS);  // another agent's
    settings = Settings(VEK_LOOPBACK_MODE_NONE, Supported());
    const VEK_STATUS status = _VekPraxSetLoopbackMode(handle_, &settings);
    // A failure status is an acceptable answer here. Only success makes a promise, namely that the
    // transceiver is no longer looped.
    if (status == VEK_SUCCESS) {
        EXPECT_EQ(sim::m402_analog(kPort0, 4, 0x86) & 0x2, 0) << "answered 0 with the transceiver still looped";
    }
}

TEST_F(PraxPhyLink, SettingTheModeInForceChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(Load(kCopper));
    VEK_LINK_SETTINGS settings = Settings(VEK_LOOPBACK_MODE_PHY);
    ASSERT_EQ(VekResetLink(handle_, &settings, nullptr), VEK_SUCCESS);
    const size_t writes = sim::m402_phy(kPort0).writes().size();
    const UINT32 hlreg0 = Reg(0x4240), autoc = Reg(0x42A0);
    // Same settings a second time: the number of PHY writes and both MAC registers, noted after
    // the first time, must stay as they are. Counting writes also catches a rewrite of the same
    // value.
    ASSERT_EQ(_VekPraxSetLoopbackMode(handle_, &settings), VEK_SUCCESS);
    EXPECT_EQ(sim::m402_phy(kPort0).writes().size(), writes);
    EXPECT_EQ(Reg(0x4240), hlreg0);
    EXPECT_EQ(Reg(0x42A0), autoc);
}

TEST_F(PraxPhyLink, LineLoopbackShowsInTheLinkWhenNoOtherModeIsInForce) {
    // Without a partner the link is down, so any link seen later comes from the line loopback
    // alone, which is bit 11 of register 0x42B8.
    ASSERT_NO_FATAL_FAILURE(Load(kBackplane, ""));
    EXPECT_FALSE(State().LinkEstablished);
    ASSERT_EQ(VekSetLineLoopback(handle_, TRUE), VEK_SUCCESS);
    EXPECT_EQ(Reg(0x42B8) & 0x800u, 0x800u);
    EXPECT_TRUE(State().LinkEstablished);
    ASSERT_EQ(VekSetLineLoopback(handle_, FALSE), VEK_SUCCESS);
    EXPECT_FALSE(State().LinkEstablished);
}

// The MDIO command word carries the register in bits 15:0 and the MMD in bits 20:16, below the PHY address and the
// opcode: a register with bit 26 would turn a read's address cycle into a write, MMD 0x21 would reach PHY address 1.
TEST_F(PraxPhyLink, PhyRegisterAndDeviceNumbersStayInTheirFields) {
    ASSERT_NO_FATAL_FAILURE(Load(kCopper));
    const size_t writes = sim::m402_phy(kPort0).writes().size();
    UINT16 value = 0;
    // Each number spills into the field above its own: bit 26 of the register is the opcode's, MMD
    // 0x201 shifted by 16 sets bit 25 in the PHY address, and register 0x10010 has bit 16, the
    // lowest of the MMD field.
    EXPECT_NE(VekReadPhyRegister16Ex(handle_, 1, 0x04000010, &value), VEK_SUCCESS);
    EXPECT_NE(VekReadPhyRegister16Ex(handle_, 0x201, 0x10, &value), VEK_SUCCESS);
    EXPECT_NE(VekWritePhyRegister16Ex(handle_, 0x21, 0x10, 0x1234), VEK_SUCCESS);
    EXPECT_NE(VekWritePhyRegister16Ex(handle_, 1, 0x10010, 0x1234), VEK_SUCCESS);
    EXPECT_EQ(sim::m402_phy(kPort0).writes().size(), writes);
    // The same register with numbers that fit still reads, so the refusals above are due to the
    // numbers and not to the PHY.
    EXPECT_EQ(VekReadPhyRegister16Ex(handle_, 1, 0x10, &value), VEK_SUCCESS);
}

TEST_F(PraxPhyLink, PagedAnalogAccessHoldsTheSemaphoreAndRefusesHighPagesAndRegisters) {
    ASSERT_NO_FATAL_FAILURE(Load(kBackplane));
    ASSERT_EQ(VekWriteAnalogReg8(handle_, 7, 0x20, 0x5A), VEK_SUCCESS);
    UINT8 value = 0;
    ASSERT_EQ(VekReadAnalogReg8(handle_, 7, 0x20, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(sim::m402_analog(kPort0, 7, 0x20), 0x5A);
    // The same register number on the page below is untouched, so the page really is part of the
    // address.
    EXPECT_EQ(sim::m402_analog(kPort0, 6, 0x20), 0);
    // Page 14 is the last.
    EXPECT_EQ(VekReadAnalogReg8(handle_, 15, 0x20, &value), VEK_INVALID_PARAMETER);
    // Register numbers are 8 bits: 0x120 names no register (it would read register 0x20 and turn a write into a
    // read) and is refused like a page past the last.
    value = 0;
    EXPECT_EQ(VekReadAnalogReg8(handle_, 7, 0x120, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(VekWriteAnalogReg8(handle_, 7, 0x120, 0x77), VEK_INVALID_PARAMETER);
    EXPECT_EQ(sim::m402_analog(kPort0, 7, 0x20), 0x5A);
    EXPECT_TRUE(Problems().empty()) << Problems().front();
}

}  // namespace

// ---- Shared code: advertisement, checksums, the scripted reset -------------------------------------------------

namespace {

// Stands in for the PHY's read operation and fails without storing a value, so a caller that went
// on regardless would work with whatever its variable held.
s32 FailingRead(struct prax_hw *, u32, u32, u16 *) { return PRAX_FAIL_PHY; }

// The EEPROM words the scripted reset reads: the module list at 0x100, one entry for SR/LR of core 0.
std::vector<std::pair<u16, u16>> g_words;
// Stands in for the EEPROM read with the words of g_words. A word not listed fails the read and
// leaves data alone, which is how a script that ends early is played; the running case fills the
// list anew.
s32 ScriptWord(struct prax_hw *, u16 offset, u16 *data) {
    for (const auto &[word, value] : g_words) {
        if (word == offset) {
            *data = value;
            return PRAX_SUCCESS;
        }
    }
    return PRAX_FAIL_NVM_ACCESS;
}

}  // namespace

TEST_F(PraxPhyLink, AdvertisementWritesNothingOverAFailedRead) {
    ASSERT_NO_FATAL_FAILURE(Load(kCopper));
    sim::Clause45Phy &phy = sim::m402_phy(kPort0);
    const size_t writes = phy.writes().size();
    const uint16_t advertised = phy.peek(7, 0x17);
    hw_->phy.ops.read_reg = FailingRead;
    hw_->phy.autoneg_advertised = PRAX_SPEED_10G_FULL;
    // Both set-ups change the advertisement by reading the register, altering some bits and
    // writing it back. With the read failing they must hand on its status and write nothing, for
    // the bits to be kept are unknown.
    EXPECT_EQ(prax_setup_phy_link_tnx(hw_), PRAX_FAIL_PHY);
    EXPECT_EQ(prax_setup_phy_link_generic(hw_), PRAX_FAIL_PHY);
    EXPECT_EQ(phy.writes().size(), writes);
    EXPECT_EQ(phy.peek(7, 0x17), advertised);
}

TEST(PraxI2cChecksum, OnesComplementAddCarriesAround) {
    const struct {
        u8 a, b, sum;
    } cases[] = {{0xFF, 0x01, 0x01}, {0x80, 0x80, 0x01}, {0x12, 0x34, 0x46}, {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}};
    // A carry out of bit 7 is added back at bit 0: 0xFF + 0x01 is 0x100 and gives 0x01, 0xFF +
    // 0xFF is 0x1FE and gives 0xFF. The casts to int make the message show numbers instead of
    // characters.
    for (const auto &c : cases) EXPECT_EQ(prax_ones_comp_byte_add(c.a, c.b), c.sum) << int(c.a) << "+" << int(c.b);
}

struct ScriptCase {
    const char *name;
    std::vector<u16> script;  // the words after the checksum word
    s32 status;
    std::vector<sim::Clause45Phy::Write> writes;  // the script's PHY writes
};

class PraxScriptedReset : public PraxPhyLink, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(PraxScriptedReset, RunsTheEepromScriptAfterThePhyReset) {
    const ScriptCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Load(kCopper));
    // Word 0x2B points to the list at 0x100. Its entries are pairs of module type and script
    // address from 0x101 on, ended by 0xFFFF; the one entry leads to 0x200, whose first word is
    // the checksum, so the script proper starts at 0x201.
    g_words = {{0x2B, 0x100}, {0x101, prax_sfp_type_srlr_core0}, {0x102, 0x200}, {0x103, 0xFFFF}, {0x200, 0x1234}};
    for (size_t i = 0; i < c.script.size(); ++i) g_words.emplace_back(static_cast<u16>(0x201 + i), c.script[i]);
    hw_->eeprom.ops.read = ScriptWord;
    // The list is searched for this type, so it has to match the single entry above.
    hw_->phy.sfp_type = prax_sfp_type_srlr_core0;
    sim::Clause45Phy &phy = sim::m402_phy(kPort0);
    const size_t before = phy.writes().size();
    const unsigned resets = phy.resets();
    EXPECT_EQ(prax_reset_phy_nl(hw_), c.status);
    // The reset comes before the script, so it is counted once even in the cases whose script
    // fails.
    EXPECT_EQ(phy.resets(), resets + 1);
    std::vector<sim::Clause45Phy::Write> script;
    for (size_t i = before; i < phy.writes().size(); ++i) {
        // The write to register 0 of MMD 4 belongs to the reset itself and is left out, which
        // leaves the script's own writes in their order.
        if (!(phy.writes()[i].mmd == 4 && phy.writes()[i].reg == 0)) script.push_back(phy.writes()[i]);
    }
    EXPECT_EQ(script, c.writes);
}

// The top four bits of a word give its type: 0 a delay, 1 data, F control. 0x1002, 0x0020 writes
// two words to registers 0x20 and 0x21 of MMD 1, and 0xFFFF ends the script. A script that fails
// midway keeps the writes already made, and an EEPROM that ends early is reported as a PHY
// failure.
INSTANTIATE_TEST_SUITE_P(
    Scripts, PraxScriptedReset,
    ::testing::Values(
        ScriptCase{"DataAndDelay", {0xF000, 0x0002, 0x1002, 0x0020, 0x1111, 0x2222, 0xFFFF}, PRAX_SUCCESS,
                   {{1, 0x20, 0x1111}, {1, 0x21, 0x2222}}},
        ScriptCase{"BadControlValue", {0x1001, 0x0030, 0x5555, 0xF123}, PRAX_FAIL_PHY, {{1, 0x30, 0x5555}}},
        ScriptCase{"BadControlType", {0x5000}, PRAX_FAIL_PHY, {}},
        ScriptCase{"EepromEndsEarly", {0x1002, 0x0040}, PRAX_FAIL_PHY, {}}),
    [](const ::testing::TestParamInfo<ScriptCase> &row) { return std::string(row.param.name); });

}  // namespace module3_prax_phy_link_test

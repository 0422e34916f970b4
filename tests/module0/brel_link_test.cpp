// Module 0's link through the public calls on the simulated quad-port M144 card with a link partner: link reset
// with autonegotiation and pause resolution, forced modes, no partner, the link-change indication, SerDes
// through the PCS, link modes and capabilities, and the firmware's PHY reset block. Every case runs with
// registers mapped and through the configuration-space window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m144.h"
#include "mdio_phy.h"
#include "module0.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "veklink.h"
#include "vekmemory.h"
#include "vekos.h"
#include "simcard.h"

namespace module0_brel_link_test {

namespace {

constexpr UINT32 kFullFlags = 0xF0000000;  // full initialisation, PHY resets allowed
// Added to the open flags by the test parameter; it selects the configuration-space window in
// place of mapped registers.
constexpr UINT32 kPciCsr = 0x2;
// Port 1: its status register is never 0, which opening through the configuration-space window requires.
constexpr const char *kPort = "0000:05:00.1";
constexpr VEK_REGISTER kCtrl = 0x0000, kConnSw = 0x0034, kPcsLctl = 0x4208, kManc = 0x5820;

// An NVM of 4096 words, all ones as in erased memory, with four sections of 0x40 zeroed words. The
// third word of each carries the section's own offset: 0x4080 for the one at 0x80. Words 0x40 to
// 0x7F stay 0xFFFF.
std::vector<UINT16> Image() {
    std::vector<UINT16> image(4096, 0xFFFF);
    for (UINT16 section : {0x00, 0x80, 0xC0, 0x100}) {
        std::fill(image.begin() + section, image.begin() + section + 0x40, 0);
        image[section] = 0x1B02;
        image[section + 1] = 0x8A21;
        image[section + 2] = static_cast<UINT16>(0x4000 | section);
    }
    return image;
}

// With autonegotiation on, the callers mostly pass an invalid forced speed, which must then have
// no effect. `wait` makes the link reset block until negotiation ends; a test that passes false
// has to allow for a link that is not up yet.
VEK_LINK_SETTINGS Settings(bool autoneg, UINT32 advertised, VEK_FLOW_CONTROL fc, UINT32 forced, bool wait = true) {
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof settings;
    settings.AutoNegEnabled = autoneg ? TRUE : FALSE;
    settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(advertised);
    settings.AutoNegAdvertisedFlowControl = fc;
    settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(forced);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    settings.WaitForAutoNegToComplete = wait ? TRUE : FALSE;
    return settings;
}

// The parameter is a set of extra open flags, so each test body runs once for each register mode
// without knowing which one it has.
class Module0Link : public ::testing::TestWithParam<UINT32> {
  protected:
    // Also called from inside the tests that open more than one card, so it has to leave things
    // ready for another Open and bear being run again at the end.
    void TearDown() override {
        ReleaseAdaptersAndMachine(dir_);
    }

    // Port 1 of a card, `keys` more keys of the function (each preceded by a comma); opened with the full flags
    // in the register mode of the test.
    VEK_ADAPTER_HANDLE Open(const std::string &keys) {
        // The process id keeps test processes that run side by side out of each other's files.
        // Within one process the directory is used again.
        dir_ = (std::filesystem::temp_directory_path() / ("brel-link-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        const std::string nvm = dir_ + "/nvm.bin";
        const std::vector<UINT16> image = Image();
        // The stream is a temporary, closed at the end of this statement, so the whole image is on
        // disk before the machine that names it is loaded.
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
        // Begins with the quote that closes the location string, because it is pasted directly
        // after the address. Both functions share it, and with it the same NVM file; only port 1
        // gets the extra keys.
        const std::string card = R"(", "vendor": "C41A", "device": "2D7F", "model": "m144", "nvm": ")" + nvm + "\"";
        sim::load_machine(R"({"functions": [{"location": "0000:05:00.0)" + card + R"(}, {"location": ")" + kPort +
                          card + keys + "}]}");
        ConnectFresh();
        VEK_ADAPTER_HANDLE handle = nullptr;
        // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
        // Callers therefore check the handle for null themselves before using it.
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 5, 0, 1), nullptr, &handle, kFullFlags | GetParam()),
                  VEK_SUCCESS);
        return handle;
    }

    static std::string Partner(const char *abilities, const char *pause) {
        return std::string(R"(, "link_partner": {"abilities": ")") + abilities + R"(", "pause": ")" + pause +
               R"(", "autoneg_ms": 1500})";
    }

    // A failed read is recorded as a test failure and yields 0, so a later comparison with 0 may
    // pass while the test as a whole does not.
    static UINT32 Reg(VEK_ADAPTER_HANDLE handle, VEK_REGISTER offset) {
        UINT32 value = 0;
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_SUCCESS);
        return value;
    }

    // The search is anchored at position 0, so it matches beginnings only: "link port 1 up" is
    // found, the same words further along an entry are not.
    static size_t LogCount(const std::string &prefix) {
        const std::vector<std::string> log = sim::m144_log(kPort);
        return std::count_if(log.begin(), log.end(), [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
    }

    std::string dir_;
};

// ---- Copper: autonegotiation and pause resolution ----------------------------------------------------------------

TEST_P(Module0Link, AutonegotiationResolvesSpeedDuplexAndPauseWithThePartner) {
    struct Case {
        const char *abilities, *pause;
        VEK_SPEED_DUPLEX speed;
        VEK_FLOW_CONTROL fc;
        UINT32 ctrl_pause;
    };
    // We advertise 0x2F and both pause bits. Against 0x15 the common abilities are 0x05, of which
    // 100 half is the best, and half duplex rules out pause. Against a pause of 0x0800 we may only
    // receive pause frames, so just bit 27 of the control register is set.
    const Case cases[] = {
        {"0x2F", "0x0C00", VEK_SPEED_DUPLEX_1000_FULL, VEK_FLOW_CONTROL_FULL, 0x18000000},
        {"0x2F", "0x0800", VEK_SPEED_DUPLEX_1000_FULL, VEK_FLOW_CONTROL_RX_PAUSE, 0x08000000},
        {"0x2F", "0x0000", VEK_SPEED_DUPLEX_1000_FULL, VEK_FLOW_CONTROL_NONE, 0},
        {"0x15", "0x0C00", VEK_SPEED_DUPLEX_100_HALF, VEK_FLOW_CONTROL_NONE, 0},  // half duplex only
        {"0x08", "0x0C00", VEK_SPEED_DUPLEX_100_FULL, VEK_FLOW_CONTROL_FULL, 0x18000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.abilities) + " " + c.pause);
        VEK_ADAPTER_HANDLE handle = Open(Partner(c.abilities, c.pause));
        ASSERT_NE(handle, nullptr);
        // Waiting is on by default here, so the link state can be read straight after the reset.
        VEK_LINK_SETTINGS settings = Settings(true, 0x2F, VEK_FLOW_CONTROL_FULL, VEK_SPEED_DUPLEX_INVALID);
        EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
        EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        VEK_LINK_STATE state{};
        state.Size = sizeof state;
        ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
        EXPECT_TRUE(state.LinkEstablished);
        EXPECT_EQ(state.LinkSpeedDuplex, c.speed);
        EXPECT_EQ(state.LinkFlowControl, c.fc);
        EXPECT_EQ(state.MediaType, VEK_MEDIA_TYPE_COPPER);
        EXPECT_EQ(Reg(handle, kCtrl) & 0x18000000, c.ctrl_pause);
        // The caller's pause choice was advertised.
        EXPECT_EQ(sim::m144_phy(kPort).peek(4) & 0x0C00, 0x0C00);
        // The log also covers the opening of the adapter, so the link may have come up there
        // already; hence at least one and not exactly one.
        EXPECT_GE(LogCount("link port 1 up"), 1u);
        EXPECT_EQ(LogCount("violation"), 0u);
        TearDown();
    }
}

TEST_P(Module0Link, ForcedHundredFullLinksWithoutAutonegotiation) {
    VEK_ADAPTER_HANDLE handle = Open(Partner("0x2F", "0x0C00"));
    ASSERT_NE(handle, nullptr);
    VEK_LINK_SETTINGS settings = Settings(false, 0x2F, VEK_FLOW_CONTROL_FULL, VEK_SPEED_DUPLEX_100_FULL);
    EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    const UINT16 control = sim::m144_phy(kPort).peek(0);
    // The mask covers bits 13 and 6 for speed, 12 for autonegotiation and 8 for duplex. 0x2100 has
    // 13 and 8 set: 100 Mb/s, full duplex, not negotiated.
    EXPECT_EQ(control & 0x3140, 0x2100) << std::hex << control;  // 100 Mb/s, full duplex, autonegotiation off
    const UINT32 ctrl = Reg(handle, kCtrl);
    // 0x0200 is in the mask though expected clear: it is the other half of the two-bit speed
    // field, and a value left there would mean another speed.
    EXPECT_EQ(ctrl & 0x1B01, 0x1901u) << std::hex << ctrl;  // forced speed and duplex, 100 Mb/s, full duplex
    VEK_LINK_STATE state{};
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);
    EXPECT_EQ(state.LinkFlowControl, VEK_FLOW_CONTROL_NONE);  // a forced link has no pause resolution
}

// ---- No partner, link changes, failures -----------------------------------------------------------------------------

TEST_P(Module0Link, WithoutPartnerTheResetWaitsAndReportsNoLink) {
    VEK_ADAPTER_HANDLE handle = Open("");
    ASSERT_NE(handle, nullptr);
    VEK_LINK_SETTINGS settings = Settings(true, 0x2F, VEK_FLOW_CONTROL_FULL, VEK_SPEED_DUPLEX_INVALID);
    // Simulated time, so the 4.5 seconds checked below do not depend on how fast the test machine
    // is. A reset that gave up at once would fail that check.
    const uint64_t started = sim::now_ns();
    VEK_LINK_STATE state{};
    EXPECT_EQ(VekResetLink(handle, &settings, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_GE(sim::now_ns() - started, 4'500'000'000u);
    EXPECT_FALSE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_INVALID);
    // The shorter prefix covers both up and down entries: without a partner the link must not even
    // flicker.
    EXPECT_EQ(LogCount("link port"), 0u);
}

TEST_P(Module0Link, LinkChangeIsReportedOnce) {
    VEK_ADAPTER_HANDLE handle = Open(Partner("0x2F", "0x0C00"));
    ASSERT_NE(handle, nullptr);
    VEK_LINK_SETTINGS settings = Settings(true, 0x2F, VEK_FLOW_CONTROL_FULL, VEK_SPEED_DUPLEX_INVALID);
    EXPECT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    // The reset has already taken note of the link it brought up, so that change is not reported
    // again here.
    EXPECT_FALSE(VekHasLinkChanged(handle));
    // Power-down drops the link.
    UINT16 control = 0;
    ASSERT_EQ(VekReadPhyRegister16(handle, 0, &control), VEK_SUCCESS);
    // Bit 11 of PHY register 0 is power-down. It is added to the value just read, so that the
    // speed and autonegotiation bits stay as they are.
    ASSERT_EQ(VekWritePhyRegister16(handle, 0, static_cast<UINT16>(control | 0x0800)), VEK_SUCCESS);
    // The query has a side effect: it reports the change and accepts the new state, which is why
    // the identical call after it must return false. The order of these two lines matters.
    EXPECT_TRUE(VekHasLinkChanged(handle));
    EXPECT_FALSE(VekHasLinkChanged(handle));
    EXPECT_EQ(LogCount("link port 1 down"), 1u);
    VEK_LINK_STATE state{};
    ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    EXPECT_FALSE(state.LinkEstablished);
}

TEST_P(Module0Link, AFailedSetUpKeepsItsCode) {
    VEK_ADAPTER_HANDLE handle = Open(Partner("0x2F", "0x0C00") + R"(, "faults": {"mdic_error": 0})");
    ASSERT_NE(handle, nullptr);
    VEK_LINK_SETTINGS settings = Settings(true, 0x2F, VEK_FLOW_CONTROL_FULL, VEK_SPEED_DUPLEX_INVALID);
    const VEK_STATUS status = VekResetLink(handle, &settings, nullptr);
    EXPECT_NE(status, VEK_SUCCESS);
    // A dead PHY must not be passed off as a missing partner: the error of the set-up has to
    // survive instead of turning into the no-link code.
    EXPECT_NE(status, VEK_ADAPTER_HAS_NO_LINK);
    // The link state cannot be read from a PHY that does not answer.
    VEK_LINK_STATE state{};
    EXPECT_EQ(VekGetLinkState(handle, &state), VEK_HARDWARE_FAILURE);
}

TEST_P(Module0Link, BlockedPhyResetLeavesTheLinkToTheFirmware) {
    VEK_ADAPTER_HANDLE handle = Open(Partner("0x2F", "0x0C00") + R"(, "faults": {"phy_reset_blocked": true})");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Reg(handle, kManc) & 0x40000, 0x40000u);
    // Log and control register are captured after the open, since the open has its own traffic;
    // from here on only the two calls below can add to them.
    sim::m144_clear_log(kPort);
    const UINT32 ctrl = Reg(handle, kCtrl);
    zuvo_hw *hw = _VekBrelHw(handle);
    // Called one layer below the public functions. Both calls report success although they do
    // nothing, so the proof lies in the unchanged control register and the absence of PHY traffic.
    EXPECT_EQ(zuvo_setup_link(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(zuvo_phy_hw_reset_generic(hw), ZUVO_STATUS_SUCCESS);
    EXPECT_EQ(Reg(handle, kCtrl), ctrl);
    EXPECT_EQ(LogCount("mdic"), 0u);
    EXPECT_EQ(LogCount("sync"), 0u);
}

// ---- SerDes, link modes, capabilities ----------------------------------------------------------------------------------

TEST_P(Module0Link, SerdesLinksThroughThePcs) {
    for (bool autoneg : {true, false}) {
        SCOPED_TRACE(autoneg ? "autonegotiation" : "forced");
        VEK_ADAPTER_HANDLE handle = Open(R"(, "media": "serdes")" + Partner("0x20", "0x0800"));
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(VekGetMediaType(handle), VEK_MEDIA_TYPE_INTERNAL_SERDES);
        VEK_LINK_SETTINGS settings = Settings(autoneg, 0x20, VEK_FLOW_CONTROL_FULL, VEK_SPEED_DUPLEX_1000_FULL);
        (void)VekResetLink(handle, &settings, nullptr);
        // The result of the reset is ignored, so the test waits on its own: 2000 ms is longer than
        // the partner's 1500 ms of autonegotiation.
        VekDelayMilliseconds(2000);
        VEK_LINK_STATE state{};
        ASSERT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
        EXPECT_TRUE(state.LinkEstablished);
        EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
        // Ours both, the partner's asymmetric only: we receive pause frames; a forced link keeps the request.
        EXPECT_EQ(state.LinkFlowControl, autoneg ? VEK_FLOW_CONTROL_RX_PAUSE : VEK_FLOW_CONTROL_FULL);
        EXPECT_EQ(Reg(handle, kCtrl) & 0x18000000, autoneg ? 0x08000000u : 0x18000000u);
        // Bit 16 of this register turns negotiation in the PCS on, so it has to follow the
        // requested mode in both passes.
        EXPECT_EQ(Reg(handle, kPcsLctl) & 0x10000, autoneg ? 0x10000u : 0u);
        EXPECT_EQ(LogCount("link port 1 up 1000 full"), 1u);
        TearDown();
    }
}

TEST_P(Module0Link, LinkModesAndCapabilitiesOfThePort) {
    VEK_ADAPTER_HANDLE handle = Open(R"(, "media": "serdes")");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(VekGetLinkMode(handle), 4u);
    EXPECT_STREQ(VekGetLinkModeString(VekGetLinkMode(handle)), "SerDes");
    UINT32 count = 0;
    // Asking with no buffer fails on purpose and fills in the needed count. That count is asserted
    // before the second call, because the array below has room for exactly four.
    EXPECT_EQ(VekGetSupportedLinkModes(handle, nullptr, &count), VEK_NOT_ENOUGH_SPACE);
    ASSERT_EQ(count, 4u);
    VEK_LINK_MODE modes[4] = {};
    ASSERT_EQ(VekGetSupportedLinkModes(handle, modes, &count), VEK_SUCCESS);
    std::vector<std::string> names;
    // The order matters further down, where modes[1] is taken to be SGMII.
    for (VEK_LINK_MODE mode : modes) names.push_back(VekGetLinkModeString(mode));
    EXPECT_EQ(names, (std::vector<std::string>{"Copper", "SGMII", "SerDes", "1000BASE-KX"}));
    VEK_SPEED_DUPLEX capabilities = VEK_SPEED_DUPLEX_NONE;
    ASSERT_EQ(VekGetLinkCapabilities(handle, &capabilities), VEK_SUCCESS);
    EXPECT_EQ(capabilities, VEK_SPEED_DUPLEX_1000_FULL);

    // Set beforehand the two bits that SGMII must not have; without them the checks for cleared
    // bits would prove nothing.
    ASSERT_EQ(VekWriteMacRegister32(handle, kConnSw, 0x4), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMacRegister32(handle, kPcsLctl, 0x40000), VEK_SUCCESS);
    ASSERT_EQ(VekSetLinkMode(handle, modes[1]), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, kConnSw) & 0x4, 0u);
    // The mask takes in bits 16 and 18: the switch has to clear the 0x40000 written above and set
    // 0x10000.
    EXPECT_EQ(Reg(handle, kPcsLctl) & 0x50000, 0x10000u);
    EXPECT_STREQ(VekGetLinkModeString(VekGetLinkMode(handle)), "SGMII");
    TearDown();

    handle = Open("");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekGetLinkCapabilities(handle, &capabilities), VEK_SUCCESS);
    EXPECT_EQ(capabilities, static_cast<VEK_SPEED_DUPLEX>(0x2F));
    EXPECT_STREQ(VekGetLinkModeString(VekGetLinkMode(handle)), "Copper");
    EXPECT_EQ(VekGetSfpType(handle), VEK_SFP_TYPE_NOT_PRESENT);
    EXPECT_EQ(VekGetAdapterFamily(handle), 0u);
}

// Register reads that fail, and the writes that reach the card meanwhile.
constexpr VEK_REGISTER kNone = 0xFFFFFFFF;
// The one offset whose reads fail. kNone matches no register the tests use, so setting it lets all
// their reads through again.
VEK_REGISTER g_failing = kNone;
std::vector<VEK_REGISTER> g_writes;
// The functions that the two replacements forward to. They have to be filled before the
// replacements are installed; a replacement saved here would call itself without end.
VEK_STATUS (*g_read)(VEK_ADAPTER_HANDLE, VEK_REGISTER, UINT32 *) = nullptr;
VEK_STATUS (*g_write)(VEK_ADAPTER_HANDLE, VEK_REGISTER, UINT32) = nullptr;
VEK_STATUS FailingRead(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
    // Fails before the real read, so the caller's value stays untouched, as with a register that
    // gives no answer.
    if (Offset == g_failing) return VEK_HARDWARE_FAILURE;
    return g_read(Handle, Offset, Value);
}
VEK_STATUS RecordedWrite(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 Value) {
    g_writes.push_back(Offset);
    return g_write(Handle, Offset, Value);
}

// A link mode is built from four registers: when one of them cannot be read nothing is written.
TEST_P(Module0Link, SetLinkModeWritesNothingAfterAFailedRead) {
    VEK_ADAPTER_HANDLE handle = Open(R"(, "media": "serdes")");
    ASSERT_NE(handle, nullptr);
    g_read = handle->NdiFunctions.VekFuncReadMacRegister32;
    g_write = handle->NdiFunctions.VekFuncWriteMacRegister32;
    handle->NdiFunctions.VekFuncReadMacRegister32 = FailingRead;
    handle->NdiFunctions.VekFuncWriteMacRegister32 = RecordedWrite;
    // Each of the four registers fails in turn, including whichever is read last. A write made
    // between the reads would show up in at least one round.
    for (VEK_REGISTER failing : {VEK_REGISTER{0x0018}, kConnSw, kPcsLctl, kCtrl}) {
        g_failing = failing;
        g_writes.clear();
        EXPECT_EQ(_VekBrelSetLinkMode(handle, 3), VEK_HARDWARE_FAILURE) << failing;
        EXPECT_TRUE(g_writes.empty()) << failing;
    }
    g_failing = 0x0018;
    EXPECT_STREQ(VekGetLinkModeString(_VekBrelGetLinkMode(handle)), "Unknown");
    // When the register behind the link-change query cannot be read, the answer is no change, not
    // a false alarm.
    g_failing = 0x00C0;
    EXPECT_FALSE(_VekBrelHasLinkChanged(handle));
    g_failing = kNone;
    g_writes.clear();
    EXPECT_EQ(_VekBrelSetLinkMode(handle, 5), VEK_SUCCESS);
    // The exact sequence is checked: the control register goes first and 0x0018 last, after the
    // connection and PCS registers.
    EXPECT_EQ(g_writes, (std::vector<VEK_REGISTER>{kCtrl, kConnSw, kPcsLctl, 0x0018}));
    EXPECT_STREQ(VekGetLinkModeString(_VekBrelGetLinkMode(handle)), "1000BASE-KX");
    // Put back before the tear-down, so that the release runs on the real access functions.
    handle->NdiFunctions.VekFuncReadMacRegister32 = g_read;
    handle->NdiFunctions.VekFuncWriteMacRegister32 = g_write;
}

// The media of a dual-media PHY come from its page 1; a PHY that does not answer leaves them as they were.
TEST_P(Module0Link, MediaFromAnUnreadablePhyStayAsTheyWere) {
    VEK_ADAPTER_HANDLE handle = Open(R"(, "faults": {"phy_absent": true})");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(VekGetMediaType(handle), VEK_MEDIA_TYPE_COPPER);
    // Kinds 2 and 3 have to ask the PHY, which is absent, so they fail on the hardware. Kind 4 is
    // refused as a parameter, a different error.
    EXPECT_EQ(_VekBrelSetCurrentMediaType(handle, 2), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(_VekBrelSetCurrentMediaType(handle, 3), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(VekGetMediaType(handle), VEK_MEDIA_TYPE_COPPER);
    EXPECT_EQ(_VekBrelSetCurrentMediaType(handle, 4), VEK_INVALID_PARAMETER);
    VEK_LINK_STATE state{};
    EXPECT_EQ(VekGetLinkState(handle, &state), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(VekGetLinkState(handle, nullptr), VEK_INVALID_PARAMETER);
}

TEST_P(Module0Link, PauseTimePhyAddressAndPages) {
    VEK_ADAPTER_HANDLE handle = Open(Partner("0x2F", "0x0C00"));
    ASSERT_NE(handle, nullptr);
    // Set before the link reset and read after it: the reset has to keep the caller's pause time
    // and not put a default in its place.
    EXPECT_EQ(VekSetFlowControlPauseTime(handle, 0x0680), VEK_SUCCESS);
    VEK_LINK_SETTINGS settings = Settings(true, 0x2F, VEK_FLOW_CONTROL_FULL, VEK_SPEED_DUPLEX_INVALID, false);
    (void)VekResetLink(handle, &settings, nullptr);
    UINT32 pause = 0;
    EXPECT_EQ(VekGetFlowControlPauseTime(handle, &pause), VEK_SUCCESS);
    EXPECT_EQ(pause, 0x0680u);
    VEK_LINK_SETTINGS stored{};
    EXPECT_EQ(VekGetLinkSettings(handle, &stored), VEK_SUCCESS);
    EXPECT_EQ(stored.AutoNegAdvertisedFlowControl, VEK_FLOW_CONTROL_FULL);

    // PHY addresses have five bits, so 31 is the highest. The refused value must not reach the
    // stored address, which stays 1.
    EXPECT_EQ(VekSetPhyAddress(handle, 32), VEK_INVALID_PARAMETER);
    EXPECT_EQ(_VekBrelHw(handle)->phy.addr, 1u);
    EXPECT_EQ(VekSetPhyAddress(handle, 1), VEK_SUCCESS);
    // The internal PHY pages by register 31, five bits up.
    UINT16 page = 0x00A0;
    // The page number is passed in and out through the same variable: 0x00A0 shifted down by five
    // gives 5.
    EXPECT_TRUE(_VekBrelExtractPhyPage(handle, 31, &page));
    EXPECT_EQ(page, 5);
    page = 0x0305;
    // Register 22 does not select pages on this PHY, so the value must come back unchanged.
    EXPECT_FALSE(_VekBrelExtractPhyPage(handle, 22, &page));
    EXPECT_EQ(page, 0x0305);
    // The same register and value now count as a page: for this type it is the low byte, so 0x0305
    // gives 5.
    _VekBrelHw(handle)->phy.type = zuvo_phy_m88;
    EXPECT_TRUE(_VekBrelExtractPhyPage(handle, 22, &page));
    EXPECT_EQ(page, 5);
}

// The generator puts the mode's name into each test's name, so a failure shows which way of
// reaching the registers it belongs to.
INSTANTIATE_TEST_SUITE_P(RegisterModes, Module0Link, ::testing::Values(0u, kPciCsr),
                         [](const ::testing::TestParamInfo<UINT32> &param) { return param.param ? "PciCsr" : "Mapped"; });

}  // namespace

}  // namespace module0_brel_link_test

// Module 0's loopback modes through VekResetLink on the simulated M144: MAC, PHY at each speed, switching it
// off, transceiver on copper and on SerDes, external through a loopback plug, invalid modes, failing PHY
// accesses, the line loopback and the M145's mPHY modes and GbE script.
#include <cstring>

#include "m144_port.h"
#include "mdio_phy.h"

namespace module0_brel_loopback_test {

namespace {

using m144port::M144Port;
using m144port::kPort;

constexpr UINT32 kToolFlags = 0x70000000;
constexpr VEK_REGISTER kCtrl = 0x0000, kSerdesControl = 0x0024, kRctl = 0x0100, kPcsCfg = 0x4200;

VEK_LINK_SETTINGS Loopback(VEK_LOOPBACK_MODE mode, UINT32 forced = VEK_SPEED_DUPLEX_1000_FULL) {
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof settings;
    settings.AutoNegEnabled = FALSE;
    settings.AutoNegAdvertisedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x2F);
    settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(forced);
    settings.LoopbackMode = mode;
    return settings;
}

VEK_LINK_STATE State(VEK_ADAPTER_HANDLE handle) {
    VEK_LINK_STATE state{};
    state.Size = sizeof state;
    EXPECT_EQ(VekGetLinkState(handle, &state), VEK_SUCCESS);
    return state;
}

class Loopbacks : public M144Port {
  protected:
    VEK_ADAPTER_HANDLE Started(const std::string &keys = "") {
        VEK_ADAPTER_HANDLE handle = Open(kToolFlags, keys);
        EXPECT_NE(handle, nullptr);
        if (handle != nullptr) {
            Detect(handle);
            EXPECT_EQ(VekStartAdapter(handle), VEK_SUCCESS);
        }
        return handle;
    }
    static VEK_LOOPBACK_MODE Recorded(VEK_ADAPTER_HANDLE handle) { return _VekBrelInterface(handle)->LoopbackMode; }
};

TEST_F(Loopbacks, MacLoopbackLinksAtTheForcedSpeedWithNothingConnected) {
    VEK_ADAPTER_HANDLE handle = Started();
    VEK_LINK_SETTINGS settings = Loopback(VEK_LOOPBACK_MODE_MAC);
    VEK_LINK_STATE state{};
    state.Size = sizeof state;
    // The copper PHY itself has no link: the call says so, and the state shows the looped-back link.
    ASSERT_EQ(VekResetLink(handle, &settings, &state), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(Reg(handle, kRctl) & 0xC0, 0x40u);
    EXPECT_EQ(Reg(handle, kCtrl) & 0x1B41, 0x1A41u);
    EXPECT_EQ(Reg(handle, kCtrl) & 0x80, 0x80u) << "loss of signal inverted: the PHY has no link";
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_MAC);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_MAC);
    EXPECT_EQ(LogCount("link port 1 up 1000 full"), 1u);
}

TEST_F(Loopbacks, PhyLoopbackAtEachSpeedThenOff) {
    const struct {
        UINT32 forced;
        UINT16 control;
        VEK_SPEED_DUPLEX speed;
    } cases[] = {{VEK_SPEED_DUPLEX_10_FULL, 0x4100, VEK_SPEED_DUPLEX_10_FULL},
                 {VEK_SPEED_DUPLEX_100_FULL, 0x6100, VEK_SPEED_DUPLEX_100_FULL},
                 {VEK_SPEED_DUPLEX_1000_FULL, 0x4140, VEK_SPEED_DUPLEX_1000_FULL}};
    for (const auto &c : cases) {
        VEK_ADAPTER_HANDLE handle = Started();
        VEK_LINK_SETTINGS settings = Loopback(VEK_LOOPBACK_MODE_PHY, c.forced);
        VEK_LINK_STATE state{};
        state.Size = sizeof state;
        ASSERT_EQ(VekResetLink(handle, &settings, &state), VEK_SUCCESS) << c.forced;
        EXPECT_EQ(Phy(handle, 0), c.control) << c.forced;
        EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_PHY);
        EXPECT_TRUE(state.LinkEstablished);
        EXPECT_EQ(state.LinkSpeedDuplex, c.speed);
        EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_PHY);

        // Mode 0: the MAC's and the PHY's loopback cleared, and the PHY reset.
        ASSERT_EQ(VekWriteMacRegister32(handle, kRctl, Reg(handle, kRctl) | 0x40), VEK_SUCCESS);
        sim::m144_clear_log(kPort);
        VEK_LINK_SETTINGS off = Loopback(VEK_LOOPBACK_MODE_NONE);
        EXPECT_TRUE(_VekBrelSetLoopbackMode(handle, &off));
        EXPECT_EQ(Reg(handle, kRctl) & 0xC0, 0u);
        EXPECT_EQ(Phy(handle, 0) & 0x4000, 0u);
        EXPECT_EQ(LogCount("phy reset port 1"), 1u);
        EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_NONE);
        EXPECT_EQ(State(handle).LoopbackMode, VEK_LOOPBACK_MODE_NONE);
        TearDown();
    }
}

// A failing PHY access is a failed set-up: the call fails and no loopback is recorded.
TEST_F(Loopbacks, PhyLoopbackFailsWithTheMdiAccess) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags, R"(, "faults": {"mdic_error": 0})");
    ASSERT_NE(handle, nullptr);
    VEK_LINK_SETTINGS settings = Loopback(VEK_LOOPBACK_MODE_PHY);
    EXPECT_NE(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_NONE);
    settings = Loopback(VEK_LOOPBACK_MODE_EXTERNAL);
    EXPECT_NE(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_NONE);
}

TEST_F(Loopbacks, TransceiverLoopbackNeedsSerdes) {
    VEK_ADAPTER_HANDLE handle = Started();
    VEK_LINK_SETTINGS settings = Loopback(VEK_LOOPBACK_MODE_TRANSCEIVER);
    EXPECT_NE(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, kRctl) & 0xC0, 0u);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_NONE);
    TearDown();

    handle = Started(R"(, "media": "serdes")");
    settings = Loopback(VEK_LOOPBACK_MODE_TRANSCEIVER);
    VEK_LINK_STATE state{};
    state.Size = sizeof state;
    ASSERT_EQ(VekResetLink(handle, &settings, &state), VEK_SUCCESS);
    EXPECT_EQ(Reg(handle, kSerdesControl), 0x410u);
    EXPECT_EQ(Reg(handle, kRctl) & 0xC0, 0xC0u);
    EXPECT_EQ(Reg(handle, kPcsCfg) & 0x1, 0x1u);
    EXPECT_EQ(state.LoopbackMode, VEK_LOOPBACK_MODE_TRANSCEIVER);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_TRANSCEIVER);
}

TEST_F(Loopbacks, ExternalLoopbackAt1000LinksThroughAPlug) {
    VEK_ADAPTER_HANDLE handle = Started(R"(, "link_partner": "plug")");
    sim::m144_clear_log(kPort);
    VEK_LINK_SETTINGS settings = Loopback(VEK_LOOPBACK_MODE_EXTERNAL);
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_EXTERNAL);
    const VEK_LINK_STATE state = State(handle);
    EXPECT_TRUE(state.LinkEstablished);
    EXPECT_EQ(state.LinkSpeedDuplex, VEK_SPEED_DUPLEX_1000_FULL);
    EXPECT_EQ(LogCount("link port 1 up 1000 full"), 1u);

    // Forced 100 full links through the plug at once.
    settings = Loopback(VEK_LOOPBACK_MODE_EXTERNAL, VEK_SPEED_DUPLEX_100_FULL);
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Phy(handle, 0), 0x2100);
    EXPECT_EQ(State(handle).LinkSpeedDuplex, VEK_SPEED_DUPLEX_100_FULL);

    // Speeds other than 10, 100 and 1000 full (and the maximum) are refused.
    settings = Loopback(VEK_LOOPBACK_MODE_EXTERNAL, VEK_SPEED_DUPLEX_100_HALF);
    EXPECT_NE(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_NONE);
}

TEST_F(Loopbacks, AnInvalidModeIsRefusedAndRewrittenToNone) {
    VEK_ADAPTER_HANDLE handle = Started();
    for (UINT32 mode : {6u, 7u, 0x1234u}) {
        VEK_LINK_SETTINGS settings = Loopback(static_cast<VEK_LOOPBACK_MODE>(mode));
        EXPECT_NE(VekResetLink(handle, &settings, nullptr), VEK_SUCCESS) << mode;
        EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_NONE) << mode;
        EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_NONE);
    }
}

// A link reset with loopback "keep as it is" (0xFFFF) leaves the caller's record as given, so the same record given
// again keeps the MAC loopback. Before the mend the first call wrote 0 into the record and the second switched the
// loopback off.
TEST_F(Loopbacks, KeepAsItIsStaysInTheCallersRecordAndKeepsTheLoopback) {
    VEK_ADAPTER_HANDLE handle = Started();
    VEK_LINK_SETTINGS mac = Loopback(VEK_LOOPBACK_MODE_MAC);
    ASSERT_EQ(VekResetLink(handle, &mac, nullptr), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(mac.LoopbackMode, VEK_LOOPBACK_MODE_MAC);
    VEK_LINK_SETTINGS keep = Loopback(VEK_LOOPBACK_MODE_INVALID);
    const VEK_LINK_SETTINGS given = keep;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        (void)VekResetLink(handle, &keep, nullptr);
        EXPECT_EQ(std::memcmp(&keep, &given, sizeof keep), 0);
        EXPECT_EQ(Reg(handle, kRctl) & 0xC0, 0x40u);
        EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_MAC);
    }
    // Mode 0 stays 0 in the record and switches the loopback off.
    VEK_LINK_SETTINGS off = Loopback(VEK_LOOPBACK_MODE_NONE);
    (void)VekResetLink(handle, &off, nullptr);
    EXPECT_EQ(off.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_EQ(Reg(handle, kRctl) & 0xC0, 0u);
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_NONE);
}

TEST_F(Loopbacks, LineLoopbackOnTheMarvellClassPhy) {
    // The internal PHY and fibre have none.
    VEK_ADAPTER_HANDLE handle = Started();
    EXPECT_EQ(VekSetLineLoopback(handle, TRUE), VEK_NOT_IMPLEMENTED);
    TearDown();
    handle = Started(R"(, "media": "serdes")");
    EXPECT_EQ(VekSetLineLoopback(handle, TRUE), VEK_NOT_IMPLEMENTED);
    TearDown();

    // The Marvell-class routine itself, on register 20 of the internal PHY: bit 14 set and cleared, and not
    // while another loopback runs.
    handle = Started();
    ASSERT_EQ(_VekBrelSetMarvellLineLoopback(handle, TRUE, 0, 20), VEK_SUCCESS);
    EXPECT_EQ(Phy(handle, 20) & 0x4000, 0x4000);
    ASSERT_EQ(_VekBrelSetMarvellLineLoopback(handle, FALSE, 0, 20), VEK_SUCCESS);
    EXPECT_EQ(Phy(handle, 20) & 0x4000, 0);
    VEK_LINK_SETTINGS settings = Loopback(VEK_LOOPBACK_MODE_MAC);
    ASSERT_EQ(VekResetLink(handle, &settings, nullptr), VEK_ADAPTER_HAS_NO_LINK);
    EXPECT_EQ(_VekBrelSetMarvellLineLoopback(handle, TRUE, 0, 20), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(Phy(handle, 20) & 0x4000, 0);
    EXPECT_EQ(_VekBrelSetMarvellLineLoopback(handle, FALSE, 0, 20), VEK_SUCCESS);
}

std::vector<std::string> Mphy() {
    std::vector<std::string> lines;
    for (const std::string &line : sim::m144_log(m144port::kPort)) {
        if (line.rfind("mphy", 0) == 0) lines.push_back(line);
    }
    return lines;
}

TEST_F(Loopbacks, TheM145sMphyLoopbackInHorviMode) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags, "", VEK_SUCCESS, "2D5E");
    ASSERT_NE(handle, nullptr);
    sim::m144_clear_log(kPort);
    ASSERT_EQ(VekSetMphyHorviMode(handle), VEK_SUCCESS);
    EXPECT_EQ(Mphy(), (std::vector<std::string>{"mphy write 0x0015 0x13061A20", "mphy write 0x0024 0x1E00001C"}));
    EXPECT_EQ(Peek(kSerdesControl), 0x50000000u);

    sim::m144_clear_log(kPort);
    VEK_LINK_SETTINGS settings = Loopback(VEK_LOOPBACK_MODE_MPHY);
    const VEK_STATUS status = VekResetLink(handle, &settings, nullptr);
    EXPECT_TRUE(status == VEK_SUCCESS || status == VEK_ADAPTER_HAS_NO_LINK) << std::hex << status;
    EXPECT_EQ(Mphy().back(), "mphy write 0x0004 0x00600770");
    EXPECT_EQ(Recorded(handle), VEK_LOOPBACK_MODE_MPHY);
    EXPECT_EQ(Reg(handle, kCtrl) & 0x1B41, 0x1A41u);
}

// The NVM's mPHY script is walked inside the NVM whatever its pointer and length claim.
TEST_F(Loopbacks, TheGbeScriptStaysInsideTheNvm) {
    VEK_ADAPTER_HANDLE handle = Open(kToolFlags, "", VEK_SUCCESS, "2D5E");
    ASSERT_NE(handle, nullptr);
    const struct {
        UINT16 pointer, length;
    } cases[] = {{4090, 0xFFF0}, {4094, 3}, {4095, 0}, {0x300, 0xFFFF}};
    for (const auto &c : cases) {
        sim::nvm_write_word(kPort, 0x27, c.pointer);
        sim::nvm_write_word(kPort, c.pointer, c.length);
        sim::m144_clear_log(kPort);
        EXPECT_EQ(VekSetMphyGbeMode(handle), VEK_SUCCESS) << c.pointer;
        EXPECT_TRUE(Mphy().empty()) << c.pointer;
    }
}

}  // namespace

}  // namespace module0_brel_loopback_test

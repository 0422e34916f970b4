// The cards' links at register level, where the diagnostics table found them short: the m402 negotiates from reset
// (no AUTOC write needed), shows a QSFP+ module on its module-present pin and runs a dual-rate SFP+ module only at
// the rate its rate select gives; the m144 shows energy-efficient Ethernet and low-power idle in EEER.
#include <gtest/gtest.h>

#include <string>

#include "m402.h"
#include "pci.h"
#include "ring_engine.h"
#include "simapi.h"
#include "wire.h"

namespace sim_card_link_test {

namespace {

const std::string kM402 = "0000:04:00.0";
const std::string kM144 = "0000:03:00.0";

// m402 registers.
constexpr unsigned CTRL = 0x0, ESDP = 0x20, AUTOC = 0x42A0, LINKS = 0x42A4;
constexpr uint32_t LINKS_UP = 0x40000000, LINKS_AN_COMPLETE = 0x80000000, LINKS_10G = 0x30000000, LINKS_1G = 0x20000000;

void LoadM402(const std::string &Device, const std::string &Revision, const std::string &Extra) {
    sim::load_machine(R"({"functions": [{"location": "0000:04:00.0", "vendor": "C41A", "device": ")" + Device +
                      R"(", "revision": ")" + Revision + R"(", "model": "m402", "nvm": "builtin:m402-byte-reversed-vpd",
                         "bars": [{"type": "mem64", "size": "0x40000"}])" +
                      Extra + "}]}");
}
uint32_t Read(const std::string &Location, unsigned Offset) { return sim::register_read(Location, 0, Offset); }
void Write(const std::string &Location, unsigned Offset, uint32_t Value) {
    sim::register_write(Location, 0, Offset, Value);
}

// ---- m402: negotiation from reset ---------------------------------------------------------------------------------

// A revision-0 start writes no AUTOC: the backplane links from reset all the same, 3 virtual ms after power-up and
// again after a device reset; without a partner it stays down.
TEST(M402Link, BackplaneNegotiatesFromResetWithoutAnAutocWrite) {
    for (const std::string revision : {"00", "01"}) {
        LoadM402("4A9C", revision, R"(, "link_partner": {})");
        EXPECT_EQ(Read(kM402, LINKS), 0u) << revision;
        sim::advance_ns(3'000'000);
        EXPECT_EQ(Read(kM402, LINKS), LINKS_AN_COMPLETE | LINKS_UP | LINKS_10G) << revision;
        Write(kM402, CTRL, 0x8);  // device reset
        EXPECT_EQ(Read(kM402, LINKS), 0u) << revision;
        sim::advance_ns(3'000'000);
        EXPECT_EQ(Read(kM402, LINKS), LINKS_AN_COMPLETE | LINKS_UP | LINKS_10G) << revision;
    }
    LoadM402("4A9C", "00", "");
    sim::advance_ns(10'000'000);
    EXPECT_EQ(Read(kM402, LINKS), 0u);
    sim::load_default_machine();
}

// ---- m402: the module-present pin ---------------------------------------------------------------------------------

// ESDP bit 2 shows a module in the cage, SFP+ and QSFP+ alike; an empty cage leaves it clear.
TEST(M402Link, ModulePresentPinShowsSfpAndQsfpModules) {
    struct Case {
        const char *Device, *Module;
        uint32_t Pin;
    };
    for (const Case &c : {Case{"4AA6", "sr", 0x4}, Case{"4AAE", "qsfp_sr", 0x4}, Case{"4AA6", "none", 0},
                          Case{"4AAE", "none", 0}}) {
        LoadM402(c.Device, "01", std::string(R"(, "module": ")") + c.Module + "\"");
        EXPECT_EQ(Read(kM402, ESDP) & 0x4, c.Pin) << c.Device << " " << c.Module;
    }
    sim::load_default_machine();
}

// ---- m402: rate select of a dual-rate SFP+ module ------------------------------------------------------------------

// The module runs at 10 Gb/s only with both rates high (hard pin driven high, or each soft bit set), at 1 Gb/s only
// with both low; a module of one rate ignores rate select.
TEST(M402Link, DualRateModuleLinksOnlyAtTheSelectedRate) {
    constexpr uint32_t kSerial10G = 0x6000, kOneGig = 0x4000;  // AUTOC link modes 3 and 2
    constexpr uint32_t kPinHigh = 0x20 | 0x2000;
    struct Case {
        const char *Name, *Module;
        uint32_t Autoc, Esdp;
        uint8_t Rs0, Rs1;  // the soft bits written to A2 bytes 110 and 118
        uint32_t Links;
    };
    const Case cases[] = {
        {"10G, rate low", "dual_rate_sr", kSerial10G, 0, 0, 0, 0},
        {"10G, hard pin high", "dual_rate_sr", kSerial10G, kPinHigh, 0, 0, LINKS_UP | LINKS_10G},
        {"10G, pin high but not driven", "dual_rate_sr", kSerial10G, 0x20, 0, 0, 0},
        {"10G, both soft bits", "dual_rate_sr", kSerial10G, 0, 0x8, 0x8, LINKS_UP | LINKS_10G},
        {"10G, receive soft bit only", "dual_rate_sr", kSerial10G, 0, 0x8, 0, 0},
        {"1G, rate low", "dual_rate_sr", kOneGig, 0, 0, 0, LINKS_UP | LINKS_1G},
        {"1G, rate high", "dual_rate_sr", kOneGig, kPinHigh, 0, 0, 0},
        {"single-rate module, rate low", "sr", kSerial10G, 0, 0, 0, LINKS_UP | LINKS_10G},
    };
    for (const Case &c : cases) {
        LoadM402("4AA6", "01", std::string(R"(, "link_partner": {}, "module": ")") + c.Module + "\"");
        Write(kM402, AUTOC, c.Autoc);
        Write(kM402, ESDP, c.Esdp);
        sim::m402_module_page(kM402, true)->bytes()[110] = c.Rs0;
        sim::m402_module_page(kM402, true)->bytes()[118] = c.Rs1;
        EXPECT_EQ(Read(kM402, LINKS), c.Links) << c.Name;
    }
    sim::load_default_machine();
}

// ---- m144: energy-efficient Ethernet --------------------------------------------------------------------------------

constexpr unsigned MDIC = 0x20, EEER = 0x0E30, IPCNFG = 0x0E38, RCTL = 0x100;
constexpr uint32_t kLpiEnables = (1u << 16) | (1u << 17), kForced = 1u << 28;
constexpr uint32_t kInForce = 1u << 29, kRxLpi = 1u << 30, kTxLpi = 1u << 31;

// The copper port negotiated with its partner (PHY register 0: autonegotiation enabled and restarted).
void LinkM144(const std::string &Partner) {
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F",
                         "model": "m144", "nvm": "builtin:m144-placeholder-serial", "link_partner": )" +
                      Partner + "}]}");
    Write(kM144, MDIC, 0x04000000 | 1u << 21 | 0u << 16 | 0x1340);
    sim::advance_ns(2'000'000'000);
}

// With a partner that supports it and IPCNFG advertising the speed, EEE is in force and each enabled side idles in
// LPI; a frame arriving wakes the receive side for 20 virtual us. Without the partner's support, without the
// advertisement or without the enables there is no LPI; bit 28 forces EEE where the partner has none.
TEST(M144Eee, LowPowerIdleFollowsPartnerAdvertisementAndTraffic) {
    struct Case {
        const char *Name;
        std::string Partner;
        uint32_t Eeer, Ipcnfg, Status;
    };
    const Case cases[] = {
        {"partner with EEE", R"({"eee": true})", kLpiEnables, 0xC, kInForce | kRxLpi | kTxLpi},
        {"partner with EEE, transmit side only", R"({"eee": true})", 1u << 16, 0xC, kInForce | kTxLpi},
        {"partner with EEE, not advertised at 1000", R"({"eee": true})", kLpiEnables, 0x4, 0},
        {"partner without EEE", "{}", kLpiEnables, 0xC, 0},
        {"partner without EEE, forced", "{}", kLpiEnables | kForced, 0xC, kInForce | kRxLpi | kTxLpi},
        {"link not up yet, forced", R"({"autoneg_ms": 60000})", kLpiEnables | kForced, 0xC, 0},
    };
    for (const Case &c : cases) {
        LinkM144(c.Partner);
        Write(kM144, IPCNFG, c.Ipcnfg);
        Write(kM144, EEER, c.Eeer | kInForce | kRxLpi | kTxLpi);  // the status bits are read-only
        EXPECT_EQ(Read(kM144, EEER), c.Eeer | c.Status) << c.Name;
    }
    // Traffic: a frame from the partner (dropped by the closed receiver) wakes the receive side for 20 us.
    LinkM144(R"({"eee": true})");
    Write(kM144, EEER, kLpiEnables);
    ASSERT_EQ(Read(kM144, RCTL) & 0x2, 0u);
    sim::wire_inject(kM144, sim::Frame(60, 0xFF));
    EXPECT_EQ(Read(kM144, EEER), kLpiEnables | kInForce | kTxLpi);
    sim::advance_ns(20'000);
    EXPECT_EQ(Read(kM144, EEER), kLpiEnables | kInForce | kRxLpi | kTxLpi);
    sim::load_default_machine();
}

}  // namespace

}  // namespace sim_card_link_test

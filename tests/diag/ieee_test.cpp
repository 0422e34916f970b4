// The IEEE PHY conformance test modes on the simulated cards: each run with its stop flag set by a timer on
// virtual time, the set-up's and the stop's register writes against the sequences the test modes prescribe, the
// frames on the wire; the serial-link lanes, MSE and SNR of the 10 Gb family; the logarithm they use.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <ostream>
#include <utility>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "ieee.h"
#include "chipsetlan.h"
#include "gigabit_images.h"
#include "m111.h"
#include "m144.h"
#include "m202.h"
#include "clause45_phy.h"
#include "m402.h"
#include "m502.h"
#include "mdio_phy.h"
#include "pci.h"
#include "platform.h"
#include "process.h"
#include "retimer.h"
#include "side_band.h"
#include "simapi.h"
#include "tosk.h"
#include "tosktests.h"
#include "vekcodes.h"
#include "vekadapter.h"
#include "vekidentity.h"
#include "vekndi.h"
#include "nvm_seal.h"

namespace diag_ieee_test {

using backendtest::BackEnd;
using backendtest::kM144;
using backendtest::kM402;
using backendtest::kTxRxFlags;

constexpr VEK_STATUS kNotSupported = 0xC5DB7021;
constexpr uint64_t kMs = 1'000'000;

// A register write the sequence prescribes: the register, the bits it must have set and the bits it must have
// clear (an exact value sets both).
struct Want {
    unsigned reg;
    uint16_t set, clear;
};
Want Exact(unsigned Reg, uint16_t Value) { return {Reg, Value, static_cast<uint16_t>(~Value)}; }

// The last writes of `Writes` (from `From` on) against `Wanted`, in order.
void ExpectTail(const std::vector<sim::Clause22Phy::Write> &Writes, size_t From, const std::vector<Want> &Wanted,
                const std::string &What) {
    ASSERT_GE(Writes.size(), From + Wanted.size()) << What;
    const size_t first = Writes.size() - Wanted.size();
    for (size_t i = 0; i < Wanted.size(); ++i) {
        const sim::Clause22Phy::Write &write = Writes[first + i];
        EXPECT_EQ(write.reg, Wanted[i].reg) << What << ", write " << i;
        EXPECT_EQ(write.value & Wanted[i].set, Wanted[i].set) << What << ", write " << i << " to " << write.reg;
        EXPECT_EQ(write.value & Wanted[i].clear, 0) << What << ", write " << i << " to " << write.reg;
    }
}

class Ieee : public BackEnd {
  protected:
    // Sets the stop flag `AfterMs` virtual milliseconds from now, noting what the run has done by then.
    void StopAfter(uint64_t AfterMs, std::function<void()> AtStop = nullptr) {
        stop_ = 0;
        sim::platform().clock.schedule_in(AfterMs * kMs, [this, AtStop] {
            if (AtStop) AtStop();
            stop_ = 1;
        });
    }
    UINT32 stop_ = 0;
};

// ---- The gigabit family: the maker's own PHY of the m144 -------------------------------------------------------

// The stop of the maker's PHYs: register 9 out of test mode, register 16 bits 12:11 and register 18 bits 3:0
// cleared, register 18 bit 11 set.
const std::vector<Want> kVelokStop = {{9, 0, 0xE000}, {16, 0, 0x1800}, {18, 0x0800, 0x000F}};

struct GigabitCase {
    UINT32 type;
    std::vector<Want> setup;  // the set-up's last writes
    enum Traffic { None, Frames, Units } traffic;
};

// Options 1/2/3 drive register 16 bits 14, 12 and 11; auto-negotiation control 1 clears register 0 bit 12, 2
// sets 0x1200.
const std::vector<GigabitCase> kGigabitCases = {
    {1, {{16, 0x4000, 0x1800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Frames},
    {2, {{16, 0x4000, 0x1800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Frames},
    {3, {{16, 0x4000, 0x1800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Frames},
    {4, {{16, 0x4000, 0x1800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Units},
    {5, {{16, 0x4000, 0x1800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Frames},
    {6, {{16, 0, 0x5800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Units},
    {7, {{16, 0, 0x5800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Frames},
    {8, {{16, 0, 0x5800}, {0, 0x1200, 0}, {18, 0, 0}}, GigabitCase::None},
    {9, {{16, 0x4000, 0x1800}, {0, 0, 0x1000}, {18, 0, 0}}, GigabitCase::Frames},
    // 100BASE-TX: types 10 and 12 in register 18 (the 0x3C6 vendor's own), the others through the options.
    {10, {{18, 0x0009, 0x3006}, {16, 0x4000, 0}}, GigabitCase::Frames},
    {11, {{16, 0x5800, 0}, {0, 0, 0}, {18, 0, 0}}, GigabitCase::Units},
    {12, {{18, 0x0008, 0x3007}, {16, 0x4000, 0}}, GigabitCase::Frames},
    {13, {{16, 0x4000, 0x1800}, {0, 0, 0}, {18, 0, 0}}, GigabitCase::Units},
    {14, {{16, 0, 0x5800}, {0, 0, 0}, {18, 0, 0}}, GigabitCase::Units},
    // 1000BASE-T: register 18 bits 13:12 cleared, then the clause-40 sequence: auto-negotiation off, register 9's
    // high byte cleared, then the test mode (15: normal operation with auto-negotiation on).
    {15, {{18, 0, 0x3000}, {0, 0, 0x1000}, {9, 0, 0xFF00}, Exact(0, 0x1000), {9, 0, 0xE000}}, GigabitCase::None},
    {16, {{18, 0, 0x3000}, {0, 0, 0x1000}, {9, 0, 0xFF00}, {9, 0x3B00, 0xC400}}, GigabitCase::None},
    {17, {{18, 0, 0x3000}, {0, 0, 0x1000}, {9, 0, 0xFF00}, {9, 0x5B00, 0xA400}}, GigabitCase::None},
    {18, {{18, 0, 0x3000}, {0, 0, 0x1000}, {9, 0, 0xFF00}, {9, 0x7300, 0x8C00}}, GigabitCase::None},
    {19, {{18, 0, 0x3000}, {0, 0, 0x1000}, {9, 0, 0xFF00}, {9, 0x9B00, 0x6400}}, GigabitCase::None},
};

// Frames sent since the last read of the counter.
UINT32 FramesSent(TOSK_ADAPTER_NODE *Node) {
    UINT32 frames = 0;
    EXPECT_EQ(VekReadMacRegister32(Node->AdapterHandle, 0x4080, &frames), VEK_SUCCESS);
    return frames;
}

TEST_F(Ieee, EachGigabitTypeWritesItsSequenceThenTheStopAndSendsItsFrames) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M144(R"(, "link_partner": {})"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::Clause22Phy &phy = sim::m144_phy(kM144);
    for (const GigabitCase &c : kGigabitCases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        FramesSent(node);
        const size_t before = phy.writes().size();
        std::vector<sim::Clause22Phy::Write> atStop;
        // Traffic runs for 10 ms after the 250 ms the link reset takes; the 1000BASE-T modes take longer to set.
        StopAfter(c.type >= 15 ? 2000 : 260, [&] { atStop = phy.writes(); });
        EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), VEK_SUCCESS);
        ExpectTail(atStop, before, c.setup, "set-up");
        ExpectTail(phy.writes(), atStop.size(), kVelokStop, "stop");
        EXPECT_EQ(phy.writes().size(), atStop.size() + kVelokStop.size());
        const UINT32 frames = FramesSent(node);
        if (c.traffic == GigabitCase::Frames) {
            EXPECT_GE(frames, 60u);  // one about every 100 us
            EXPECT_LE(frames, 101u);
        } else {
            EXPECT_EQ(frames, 0u);
        }
    }
}

TEST_F(Ieee, GigabitTypesAboveNineteenAreRefusedWithoutASetUp) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M144(R"(, "link_partner": {})"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::Clause22Phy &phy = sim::m144_phy(kM144);
    for (UINT32 type : {20u, 30u, 31u, 46u, 51u}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const size_t before = phy.writes().size();
        size_t atStop = 0;
        StopAfter(5, [&] { atStop = phy.writes().size(); });
        EXPECT_EQ(ToskPerformIeeeTest(node, type, &stop_, 0, 0, 0), kNotSupported);
        EXPECT_EQ(atStop, before);  // nothing set up
        ExpectTail(phy.writes(), before, kVelokStop, "stop");
    }
}

TEST_F(Ieee, TypeZeroOnlyStopsAndAFlagAlreadySetStillRunsOnePass) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M144(R"(, "link_partner": {})"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::Clause22Phy &phy = sim::m144_phy(kM144);
    size_t before = phy.writes().size();
    stop_ = 1;
    EXPECT_EQ(ToskPerformIeeeTest(node, 0, &stop_, 0, 0, 0), VEK_SUCCESS);
    // The stop as set-up, then the run's own stop.
    EXPECT_EQ(phy.writes().size(), before + 2 * kVelokStop.size());
    ExpectTail(phy.writes(), before, kVelokStop, "stop");

    FramesSent(node);
    before = phy.writes().size();
    stop_ = 1;
    EXPECT_EQ(ToskPerformIeeeTest(node, 1, &stop_, 0, 0, 0), VEK_SUCCESS);
    EXPECT_EQ(FramesSent(node), 1u);
    ExpectTail(phy.writes(), before, kVelokStop, "stop");
    EXPECT_GT(phy.writes().size(), before + kVelokStop.size());
}

// ---- The gigabit family: other makers' PHYs on the m144's external PHY -----------------------------------------

// `Wanted` found in `Writes` (from `From` on) in this order, other writes between them allowed.
void ExpectInOrder(const std::vector<sim::Clause22Phy::Write> &Writes, size_t From, const std::vector<Want> &Wanted,
                   const std::string &What) {
    size_t at = From;
    for (size_t i = 0; i < Wanted.size(); ++i) {
        const Want &want = Wanted[i];
        while (at < Writes.size() && !(Writes[at].reg == want.reg && (Writes[at].value & want.set) == want.set &&
                                       (Writes[at].value & want.clear) == 0))
            ++at;
        ASSERT_LT(at, Writes.size()) << What << ": write " << i << " to register " << want.reg << " not found";
        ++at;
    }
}

// The identifier the adapter reports for its PHY, in place of the module's (slot 25): a PHY of another maker
// answering on the m144's MDIO bus, whose registers the simulated PHY keeps.
UINT32 g_reported_id = 0;
VEK_STATUS ReportedPhyId(VEK_ADAPTER_HANDLE, UINT32 *Id) {
    *Id = g_reported_id;
    return VEK_SUCCESS;
}

struct VendorCase {
    const char *phy_id;
    UINT32 type;
    std::vector<Want> setup, stop;
    VEK_STATUS status = VEK_SUCCESS;
    uint64_t stop_ms = 2000;
};

TEST_F(Ieee, OtherMakersGigabitPhysTakeTheirOwnSequences) {
    const std::vector<VendorCase> cases = {
        // The first Marvell group: register 26 and the MAC's 0x0E14 bit 5; 100BASE-TX modes in register 26.
        {"0x01410C00", 10, {{16, 0, 0x0400}, {26, 0, 0x000C}, Exact(0, 0xA000), {26, 0x0008, 0x0004}},
         {{9, 0, 0xE000}, {26, 0, 0x000C}}},
        {"0x01410C00", 12, {{16, 0, 0x0400}, {26, 0, 0x000C}, Exact(0, 0xA000), {26, 0x000C, 0}},
         {{9, 0, 0xE000}, {26, 0, 0x000C}}},
        {"0x01410C00", 11, {{16, 0, 0x0400}, Exact(0, 0xA000), Exact(26, 0)}, {{9, 0, 0xE000}, {26, 0, 0x000C}}},
        // 10BASE-T types 1, 2, 3, 5 through page 6.
        {"0x01410C00", 2, {Exact(0, 0), {16, 0x0400, 0}, Exact(22, 6), Exact(16, 0), Exact(22, 0), Exact(0, 0)},
         {{9, 0, 0xE000}, {26, 0, 0x000C}}},
        // The register-26 PHYs of the second group.
        {"0x01410DC0", 12, {Exact(0, 0xA000), {16, 0x0400, 0}, {26, 0x000C, 0}}, {{9, 0, 0xE000}, {26, 0, 0x000C}}},
        // The others through register 30 behind 29 = 2; their stop clears register 30 there.
        {"0x01410DD0", 12, {Exact(0, 0xA000), {16, 0x0400, 0}, Exact(29, 2), {30, 0x000C, 0}},
         {{9, 0, 0xE000}, Exact(29, 2), Exact(30, 0)}},
        {"0x01410DD0", 16, {{16, 0, 0x0400}, Exact(0, 0x0140), {0, 0, 0x1000}, {9, 0, 0xFF00}, {9, 0x3B00, 0xC400}},
         {{9, 0, 0xE000}, Exact(29, 2), Exact(30, 0)}},
        // Atheros: debug registers through 29/30 after the MDI control writes.
        {"0x004D0E10", 1, {{16, 0, 0x0060}, {0, 0x8000, 0}, Exact(29, 11), Exact(30, 0x3C09), Exact(29, 41),
                           {30, 0, 0x0001}, Exact(29, 18), {30, 0x0020, 0x0003}},
         {{9, 0, 0xE000}, Exact(29, 18), {30, 0, 0x0023}, Exact(29, 16), {30, 0, 0x00E0}}},
        {"0x004D0E10", 12, {Exact(0, 0x2000), Exact(29, 16), {30, 0x0020, 0x00C0}},
         {{9, 0, 0xE000}, Exact(29, 18), {30, 0, 0x0023}, Exact(29, 16), {30, 0, 0x00E0}}},
        {"0x004D0E10", 7, {Exact(29, 18), {30, 0, 0x0023}}, {{9, 0, 0xE000}}, VEK_NOT_IMPLEMENTED},
        // LSI: indirect registers through 16/17; no preset.
        {"0x01540050", 10,
         {Exact(16, 0x888B), Exact(17, 3), Exact(16, 0x888B), Exact(17, 0), Exact(16, 0x888A), Exact(17, 4),
          Exact(16, 0x280E), Exact(17, 0), Exact(19, 0x1401), Exact(16, 0x940E), Exact(17, 1), Exact(0, 0x6000),
          Exact(16, 0x888B), Exact(17, 3)},
         {{9, 0, 0xE000}, Exact(16, 0x280F), Exact(17, 0), Exact(16, 0x888B), Exact(17, 0)}},
        {"0x015400A0", 1,
         {Exact(16, 0xB413), Exact(17, 3), Exact(18, 0x840E), {0, 0x4000, 0x3040}, Exact(16, 0x940D), Exact(17, 4),
          Exact(16, 0x9411), Exact(17, 0x05CA), Exact(16, 0xB412), Exact(17, 3), Exact(16, 0xB412), Exact(17, 0)},
         {{9, 0, 0xE000}, Exact(16, 0x940D), Exact(17, 0), Exact(16, 0xB413), Exact(17, 0)}},
        {"0x01540070", 1, {}, {{9, 0, 0xE000}, Exact(16, 0), Exact(17, 0), Exact(16, 0), Exact(17, 0)},
         VEK_NOT_IMPLEMENTED},
        // The first Marvell group's second identifier: its 1000BASE-T tail writes 0.16 and 0.0 before the
        // clause-40 sequence; the stop clears register 26's mode.
        {"0x01410EA2", 16,
         {{16, 0, 0x0400}, Exact(0, 0x0140), Exact(16, 0x0400), Exact(0, 0x9140), {0, 0, 0x1000}, {9, 0, 0xFF00},
          {9, 0x3B00, 0xC400}},
         {{9, 0, 0xE000}, {26, 0, 0x000C}}},
        {"0x01410EA2", 10, {{16, 0, 0x0400}, {26, 0, 0x000C}, Exact(0, 0xA000), {26, 0x0008, 0x0004}},
         {{9, 0, 0xE000}, {26, 0, 0x000C}}},
        // The other LSI identifiers: their own indirect addresses.
        {"0x01540090", 2,
         {Exact(16, 0x38AD), Exact(17, 3), Exact(16, 0x38AC), Exact(17, 4), Exact(16, 0x180E), Exact(17, 0),
          Exact(19, 0x1001), {0, 0x4000, 0x3040}, Exact(16, 0x180E), Exact(17, 1), Exact(16, 0x1810), Exact(17, 1),
          Exact(16, 0x180F), Exact(17, 1), Exact(16, 0x1817), Exact(17, 0x002E), Exact(16, 0x38AC), Exact(17, 3),
          Exact(16, 0x38AC), Exact(17, 0)},
         {{9, 0, 0xE000}, Exact(16, 0x180F), Exact(17, 0), Exact(16, 0x38AD), Exact(17, 0)}},
        {"0x015403B0", 12, {Exact(16, 0x38B5), Exact(17, 3), Exact(19, 0x1001), Exact(0, 0x6000), Exact(16, 0x38B5),
                            Exact(17, 1)},
         {{9, 0, 0xE000}, Exact(16, 0), Exact(17, 0), Exact(16, 0), Exact(17, 0)}},
        {"0x015403A0", 11, {Exact(16, 0x888B), Exact(19, 0x1401), Exact(0, 0x6000), Exact(0, 0x6100)},
         {{9, 0, 0xE000}, Exact(16, 0x280F), Exact(17, 0), Exact(16, 0x888B), Exact(17, 0)}},
    };
    for (const VendorCase &c : cases) {
        SCOPED_TRACE(std::string(c.phy_id) + " type " + std::to_string(c.type));
        const UINT32 wanted = static_cast<UINT32>(std::stoul(c.phy_id, nullptr, 16));
        // Module 0 drives the Marvell PHYs of its families itself; the others answer through the id slot.
        const bool known = (wanted >> 16) == 0x141 && wanted != 0x01410EA2;
        TOSK_ADAPTER_NODE *node = Open(backendtest::M144(std::string(R"(, "link_partner": {}, "media": {"profile":
            "sgmii_mdio", "phy_id": ")") + (known ? c.phy_id : "0x01410DD0") + "\"}"), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        if (!known) {
            g_reported_id = wanted;
            node->AdapterHandle->NdiFunctions.VekFuncGetPhyId = ReportedPhyId;
        }
        UINT32 id = 0;
        ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
        ASSERT_EQ(id, wanted);
        sim::Clause22Phy &phy = sim::m144_phy(kM144);
        const size_t before = phy.writes().size();
        std::vector<sim::Clause22Phy::Write> atStop;
        FramesSent(node);
        StopAfter(c.stop_ms, [&] { atStop = phy.writes(); });
        EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), c.status);
        ExpectInOrder(atStop, before, c.setup, "set-up");
        ExpectInOrder(phy.writes(), atStop.size(), c.stop, "stop");
        // The LSI PHYs make their own test frames: no preset, nothing from the host. Atheros type 1 sends.
        const UINT32 frames = FramesSent(node);
        if ((wanted >> 16) == 0x154) {
            EXPECT_EQ(frames, 0u);
        }
        if ((wanted >> 16) == 0x4D && c.type == 1) {
            EXPECT_GT(frames, 1000u);
        }
        ToskFreeAdapterList(&list_);
    }
}

// ---- The gigabit family: the Marvell PHYs of the m111 family and the m130lan ---------------------------------

// A sealed EEPROM of the m111 family and the m130lan (the station address 02:A1:E5:07:00:00).
std::string M111Function(const testsupport::TempDir &Dir, const std::string &Device, const std::string &Variant,
                         const std::string &Extra) {
    std::vector<UINT16> words(256, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x0A] = 0x4000;
    words[0x12] = 0x4000;
    testsupport::Seal(words, 0x3F);
    std::string bytes(2 * words.size(), '\0');
    std::memcpy(bytes.data(), words.data(), bytes.size());
    const std::filesystem::path path = Dir.path() / ("ieee-" + Device + ".bin");
    testsupport::WriteFile(path, bytes);
    return R"({"location": "0000:07:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "model": )" +
           (Variant == "m130lan" ? std::string(R"("m130lan")") : R"("m111", "variant": ")" + Variant + "\"") +
           R"(, "nvm": ")" + path.string() + R"(", "link_partner": {})" + Extra + "}";
}

// The xk (0x01410CB0, 0x01410CB1) of the m114 and the chipset LAN: each type's set-up and register 26 bits 3:2
// while the test runs; its stop, as that of every register-26 Marvell PHY, clears the mode in register 26.
struct XkCase {
    UINT32 type;
    std::vector<Want> setup;
    uint16_t r26;
};
const std::vector<XkCase> kXkCases = {
    // 100BASE-TX in register 26; register 16 bit 10 stays clear, bits 7:4 are cleared, register 0 again.
    {10, {{16, 0, 0x0400}, Exact(0, 0xA000), {26, 0x0008, 0x0004}, {16, 0, 0x04F0}, Exact(0, 0xA000)}, 0x0008},
    {12, {{16, 0, 0x0400}, Exact(0, 0xA000), {26, 0x000C, 0}, {16, 0, 0x04F0}, Exact(0, 0xA000)}, 0x000C},
    // 10BASE-T through the options: register 16 bit 10 set and masked with 0xFF0F, written twice.
    {1, {{16, 0, 0x0400}, {16, 0x0400, 0x00F0}, {16, 0x0400, 0x00F0}, {0, 0, 0x1000}}, 0},
    // 1000BASE-T: register 0 = 0x0140, then the clause-40 sequence.
    {17, {{16, 0, 0x0400}, Exact(0, 0x0140), {0, 0, 0x1000}, {9, 0, 0xFF00}, {9, 0x5B00, 0xA400}}, 0},
};
const std::vector<Want> kRegister26Stop = {{9, 0, 0xE000}, {26, 0, 0x000C}};

TEST_F(Ieee, TheMarvellPhysOfTheM111FamilyAndTheM130lanTakeTheirRegisterSequences) {
    const std::string at = "0000:07:00.0";
    const testsupport::TempDir dir;
    // The xk at revision 0 and 1 (the machine file gives the m114's PHY its identifier), the GGm125.
    const std::string kCb0 = R"(, "media": {"profile": "copper", "phy_id": "0x01410CB0"})";
    const struct {
        const char *device, *variant;
        std::string extra;
        UINT32 id, type;
        std::vector<Want> setup, stop;
        uint16_t r26;  // register 26 bits 3:2 while the test runs
    } cases[] = {
        {"2D50", "m114", kCb0, 0x01410CB0, 10, kXkCases[0].setup, kRegister26Stop, kXkCases[0].r26},
        {"2D50", "m114", "", 0x01410CB1, 12, kXkCases[1].setup, kRegister26Stop, kXkCases[1].r26},
        {"2D50", "m114", kCb0, 0x01410CB0, 1, kXkCases[2].setup, kRegister26Stop, kXkCases[2].r26},
        {"2D50", "m114", kCb0, 0x01410CB0, 17, kXkCases[3].setup, kRegister26Stop, kXkCases[3].r26},
        // The GGm125 of the m130lan (MAC type 40: its mode register is 26): register 16 bits 6:5 cleared instead
        // of register 0; after the clause-40 sequence, 3 s later, register 0 = 0x9140.
        {"2D52", "m130lan", "", 0x01410CA0, 16,
         {{16, 0, 0x0400}, {16, 0, 0x0060}, {0, 0, 0x1000}, {9, 0, 0xFF00}, {9, 0x3B00, 0xC400}, Exact(0, 0x9140)},
         {{9, 0, 0xE000}, {26, 0, 0x000C}}, 0},
        {"2D52", "m130lan", "", 0x01410CA0, 10,
         {{16, 0, 0x0400}, Exact(0, 0xA000), {16, 0x0400, 0}, {26, 0x0008, 0x0004}},
         {{9, 0, 0xE000}, {26, 0, 0x000C}}, 0x0008},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " type " + std::to_string(c.type));
        TOSK_ADAPTER_NODE *node = Open(M111Function(dir, c.device, c.variant, c.extra), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        UINT32 id = 0;
        ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
        ASSERT_EQ(id, c.id);
        sim::Clause22Phy &phy = sim::m111_phy(at);
        const size_t before = phy.writes().size();
        std::vector<sim::Clause22Phy::Write> atStop;
        uint16_t r26 = 0;
        StopAfter(6000, [&] {
            atStop = phy.writes();
            r26 = phy.peek(26);
        });
        EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), VEK_SUCCESS);
        ExpectInOrder(atStop, before, c.setup, "set-up");
        ExpectInOrder(phy.writes(), atStop.size(), c.stop, "stop");
        EXPECT_EQ(r26 & 0x000C, c.r26);
        EXPECT_EQ(phy.peek(26) & 0x000C, 0);  // the stop takes it out again
        ToskFreeAdapterList(&list_);
    }
}

// ---- The gigabit family: the chipset LAN's PHYs --------------------------------------------------------------

// The chipset LAN function of a generation with the LAN PHY `Phy` and a link partner, its NVM in bank 0 of the
// platform flash (the station address 02:A1:E5:07:00:00, both kinds of checksum-valid flag, sealed).
std::string ChipsetLanFunction(const testsupport::TempDir &Dir, const std::string &Generation,
                               const std::string &Device, const std::string &Phy) {
    const std::string bytes = testsupport::ChipsetLanFlashImage();
    const std::filesystem::path path = Dir.path() / ("ieee-" + Generation + "-" + Phy + ".bin");
    testsupport::WriteFile(path, bytes);
    return R"({"location": "0000:06:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "model": "chipsetlan", "generation": ")" + Generation + R"(", "phy": ")" + Phy +
           R"(", "pcie": false, "flash": {"chip": "family128k", "image": ")" + path.string() +
           R"("}, "flash_region": {"base": 1, "limit": 2}, "link_partner": {},
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}]})";
}

// The register writes of `Writes` from `From` to `To` without the page selections (register 31 of the chipset
// PHYs' pages, and `PageRegister`), which the accessors put before a paged register.
std::vector<sim::Clause22Phy::Write> Unpaged(const std::vector<sim::Clause22Phy::Write> &Writes, size_t From,
                                            size_t To, unsigned PageRegister = 31) {
    std::vector<sim::Clause22Phy::Write> kept;
    for (size_t i = From; i < To && i < Writes.size(); ++i)
        if (Writes[i].reg != 31 && Writes[i].reg != PageRegister) kept.push_back(Writes[i]);
    return kept;
}

// Every PHY kind of the chipset LAN takes the gigabit family's sequences of its maker: the maker's own kinds
// (yrd_3, uzf, m117, m118, m119, m143, and yrd_3's second identifier on the m115 profile) those of the m144's PHY, each type's set-up as the last writes before
// the stop and then only the maker's stop; the xk its Marvell sequences with the mode in register 26 while the
// test runs and out of it after the stop. The traffic types send a frame about every 100 us. The function is
// opened as the diagnostics open a chipset LAN (the operating system's driver unloaded, so that the PHY may be
// reset and reached) and started, so that its transmit queue has its ring before the run switches the unit on.
TEST_F(Ieee, EachPhyKindOfTheChipsetLanTakesItsMakersSequences) {
    const testsupport::TempDir dir;
    const std::string chipset = "0000:06:00.0";
    constexpr UINT32 kChipsetFlags = 0xF0000000;
    struct Case {
        UINT32 type;
        std::vector<Want> setup;
        int r26;  // register 26 bits 3:2 while the test runs; -1: not looked at
    };
    std::vector<Case> velok, xk;
    for (const GigabitCase &c : kGigabitCases) velok.push_back({c.type, c.setup, -1});
    for (const XkCase &c : kXkCases) xk.push_back({c.type, c.setup, c.r26});
    const struct {
        const char *generation, *device, *phy;
        UINT32 id;  // as the library reports it
        const std::vector<Case> &cases;
        const std::vector<Want> &stop;
        unsigned page_register;  // besides 31
    } kinds[] = {{"ukb8", "2D53", "yrd_3", 0x03C60130, velok, kVelokStop, 31},
                 // The second yrd_3 identifier, which only the m115 family's PHY table knows: on the m144's m115
                 // profile, the PHY on the SGMII port's MDIO bus.
                 {"m115", "2D5A", "0x03C60141", 0x03C60140, velok, kVelokStop, 31},
                 {"ukb9", "2D54", "uzf", 0x03C60010, velok, kVelokStop, 31},
                 {"ukb10", "2D55", "yrd_3", 0x03C60130, velok, kVelokStop, 31},
                 {"wdf", "2D56", "m117", 0x03C600B0, velok, kVelokStop, 31},
                 {"wdf", "2D56", "m118", 0x03C60050, velok, kVelokStop, 31},
                 {"wdf2", "2D57", "m119", 0x03C60100, velok, kVelokStop, 31},
                 {"wdf_gdk", "2D58", "m143", 0x03C60110, velok, kVelokStop, 31},
                 {"ukb8", "2D53", "xk", 0x01410CB0, xk, kRegister26Stop, 22}};
    for (const auto &kind : kinds) {
        SCOPED_TRACE(std::string(kind.generation) + "/" + kind.phy);
        const bool m115 = std::string(kind.generation) == "m115";
        const std::string at = m115 ? backendtest::kM144 : chipset;
        TOSK_ADAPTER_NODE *node =
            m115 ? Open(R"({"location": "0000:03:00.0", "vendor": "C41A", "device": ")" + std::string(kind.device) +
                            R"(", "model": "m144", "nvm": "builtin:m144-placeholder-serial", "link_partner": {},
                            "media": {"profile": "sgmii_mdio", "phy_id": ")" + kind.phy + R"(", "phy_address": 3}})",
                        kTxRxFlags)
                 : Open(ChipsetLanFunction(dir, kind.generation, kind.device, kind.phy), kChipsetFlags);
        ASSERT_NE(node, nullptr);
        UINT32 id = 0;
        ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
        ASSERT_EQ(id, kind.id);
        ASSERT_EQ(VekStartAdapter(node->AdapterHandle), VEK_SUCCESS);
        sim::Clause22Phy &phy = m115 ? sim::m144_phy(at) : sim::chipsetlan_phy(at);
        for (const Case &c : kind.cases) {
            SCOPED_TRACE("type " + std::to_string(c.type));
            FramesSent(node);
            const size_t before = phy.writes().size();
            size_t atStop = 0;
            uint16_t r26 = 0;
            // The set-up takes up to a second with the link reset on these PHYs. A traffic type stops 100 ms after
            // its first frame (looked for every 10 ms, for 3 s at most), counting the frames of those 100 ms; the
            // others stop after the longest set-up.
            const bool traffic = kGigabitCases[c.type - 1].traffic == GigabitCase::Frames;
            const auto sent = [&] { return sim::register_peek(at, 0, 0x4080); };
            const auto atTheStop = [&] {
                atStop = phy.writes().size();
                r26 = phy.peek(26);
            };
            UINT32 window = 0, looks = 0;
            std::function<void()> watch = [&] {
                if (sent() == 0 && ++looks < 300) {
                    sim::platform().clock.schedule_in(10 * kMs, watch);
                    return;
                }
                window = sent();
                StopAfter(100, [&] {
                    atTheStop();
                    window = sent() - window;
                });
            };
            if (traffic) {
                stop_ = 0;
                sim::platform().clock.schedule_in(10 * kMs, watch);
            } else {
                StopAfter(c.type >= 15 ? 3000 : 1500, atTheStop);
            }
            EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), VEK_SUCCESS);
            const std::vector<sim::Clause22Phy::Write> setup =
                Unpaged(phy.writes(), before, atStop, kind.page_register);
            const std::vector<sim::Clause22Phy::Write> stop =
                Unpaged(phy.writes(), atStop, phy.writes().size(), kind.page_register);
            if (c.r26 < 0) {
                ExpectTail(setup, 0, c.setup, "set-up");
                ExpectTail(stop, 0, kind.stop, "stop");
                EXPECT_EQ(stop.size(), kind.stop.size());
            } else {
                ExpectInOrder(setup, 0, c.setup, "set-up");
                ExpectInOrder(stop, 0, kind.stop, "stop");
                EXPECT_EQ(r26 & 0x000C, c.r26);
                EXPECT_EQ(phy.peek(26) & 0x000C, 0);
            }
            const UINT32 frames = FramesSent(node);
            if (traffic) {
                EXPECT_GE(window, 600u);  // one about every 100 us
                EXPECT_LE(window, 1001u);
            } else {
                EXPECT_EQ(frames, 0u);
            }
        }
        EXPECT_EQ(m115 ? sim::m144_log_problems(at) : sim::chipsetlan_log_problems(at), std::vector<std::string>{});
        ToskFreeAdapterList(&list_);
    }
}

// The chipset LAN's m118 has its debug registers behind registers 29 and 30, the m117, m119 and m143 their
// extended registers behind 16 and 17: the windows through which the gigabit set-up programs an Atheros PHY
// (debug registers) and an LSI PHY (indirect registers, the LSI table's blocks 0x28xx/0x888x, 0x18xx/0x38xx and
// 0x94xx/0xB4xx those of the m117's, the m119's and the m143's own workarounds and EEE registers). Module 0 knows these kinds by the maker's own
// identifiers; reporting the identifier of the Atheros kind and of the LSI kinds of the same register maps through
// the adapter's identifier slot, the set-up of each maker leaves its test mode in those registers while the test
// runs, and the stop takes it out.
TEST_F(Ieee, TheChipsetPhysTakeTheAtherosAndLsiSequencesInTheirOwnWindows) {
    const testsupport::TempDir dir;
    const std::string at = "0000:06:00.0";
    struct Register {
        uint16_t address, mask, value;  // a debug or extended register (sim::chipsetlan_emi)
    };
    const struct {
        const char *generation, *device, *phy;
        UINT32 reported, type;
        VEK_STATUS status;
        std::vector<Register> during, after;
    } cases[] = {
        // Atheros: debug 11 = 0x3C09, 41 bit 0 cleared, the 10BASE-T mode in debug 18, 100BASE-TX in 16; the stop
        // clears both.
        {"wdf", "2D56", "m118", 0x004D0E10, 1, VEK_SUCCESS,
         {{11, 0xFFFF, 0x3C09}, {41, 0x0001, 0}, {18, 0x0023, 0x0020}}, {{18, 0x0023, 0}, {16, 0x00E0, 0}}},
        {"wdf", "2D56", "m118", 0x004D0E10, 12, VEK_SUCCESS, {{16, 0x00E0, 0x0020}}, {{16, 0x00E0, 0}}},
        {"wdf", "2D56", "m118", 0x004D0E10, 7, VEK_NOT_IMPLEMENTED, {{18, 0x0023, 0}}, {{18, 0x0023, 0}}},
        // LSI (A 0xB413, R1-R4 0x940C, 0x9414, 0x9411, 0x940D): the preparation, then 10BASE-T in R1, R2, R4, R3
        // and A - 1, or 100BASE-TX in A; the stop zeroes R4 and A.
        {"wdf_gdk", "2D58", "m143", 0x015400A0, 1, VEK_SUCCESS,
         {{0x940E, 0xFFFF, 1}, {0x9410, 0xFFFF, 3}, {0x940C, 0xFFFF, 1}, {0x9414, 0xFFFF, 1}, {0x940D, 0xFFFF, 4},
          {0x9411, 0xFFFF, 0x05CA}, {0xB412, 0xFFFF, 0}},
         {{0x940D, 0xFFFF, 0}, {0xB413, 0xFFFF, 0}}},
        {"wdf_gdk", "2D58", "m143", 0x015400A0, 10, VEK_SUCCESS, {{0xB413, 0xFFFF, 3}, {0x940D, 0xFFFF, 0}},
         {{0xB413, 0xFFFF, 0}}},
        {"wdf2", "2D57", "m119", 0x01540090, 12, VEK_SUCCESS, {{0x38AD, 0xFFFF, 1}, {0x180E, 0xFFFF, 0}},
         {{0x38AD, 0xFFFF, 0}, {0x180F, 0xFFFF, 0}}},
        {"wdf", "2D56", "m117", 0x01540050, 10, VEK_SUCCESS, {{0x888B, 0xFFFF, 3}, {0x888A, 0xFFFF, 0}},
         {{0x888B, 0xFFFF, 0}, {0x280F, 0xFFFF, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.phy) + " type " + std::to_string(c.type));
        TOSK_ADAPTER_NODE *node = Open(ChipsetLanFunction(dir, c.generation, c.device, c.phy), 0xF0000000);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(VekStartAdapter(node->AdapterHandle), VEK_SUCCESS);
        g_reported_id = c.reported;
        node->AdapterHandle->NdiFunctions.VekFuncGetPhyId = ReportedPhyId;
        std::vector<uint16_t> during;
        StopAfter(2000, [&] {
            for (const Register &r : c.during) during.push_back(sim::chipsetlan_emi(at, r.address));
        });
        EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), c.status);
        for (size_t i = 0; i < c.during.size(); ++i)
            EXPECT_EQ(during[i] & c.during[i].mask, c.during[i].value) << "during, " << std::hex << c.during[i].address;
        for (const Register &r : c.after)
            EXPECT_EQ(sim::chipsetlan_emi(at, r.address) & r.mask, r.value) << "after, " << std::hex << r.address;
        // The Atheros set-up writes the MDI control register itself, twice (776:18 = 1), under the software flag
        // that every PHY access of the chipset takes: taken before the first command, released after the second.
        EXPECT_EQ(sim::chipsetlan_log_problems(at), std::vector<std::string>{});
        if ((c.reported >> 16) == 0x4D) {
            EXPECT_EQ(sim::chipsetlan_phy(at).peek(18, 776), 1);
            const std::vector<std::string> log = sim::chipsetlan_log(at);
            const auto first = std::find(log.begin(), log.end(), "mdic write phy 1 reg 31 0x6100");
            const auto second = std::find(first, log.end(), "mdic write phy 1 reg 18 0x0001");
            ASSERT_NE(second, log.end());
            auto is_flag = [](const std::string &line) { return line.rfind("swflag ", 0) == 0; };
            const auto before = std::find_if(std::make_reverse_iterator(first), log.rend(), is_flag);
            const auto after = std::find_if(second, log.end(), is_flag);
            ASSERT_NE(before, log.rend());
            ASSERT_NE(after, log.end());
            EXPECT_EQ(*before, "swflag taken");
            EXPECT_EQ(*after, "swflag released");
            EXPECT_EQ(std::find_if(first, second, is_flag), second) << "the flag held across both commands";
        }
        ToskFreeAdapterList(&list_);
    }
}

// ---- The fast-ethernet family ----------------------------------------------------------------------------------

// The fast-ethernet card at 0000:05:00.0 with a sealed EEPROM; `Extra` adds keys to its function.
std::string M202Function(const std::string &Nvm, const std::string &Extra = "") {
    std::vector<uint16_t> words(64);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x3000 + 5 * i);
    words[0] = 0xA702;
    words[1] = 0x20E5;
    words[2] = 0x0105;
    testsupport::Seal(words, words.size() - 1);
    std::ofstream(Nvm, std::ios::binary)
        .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
    return R"({"location": "0000:05:00.0", "vendor": "C41A", "device": "F101",
        "subsystem_vendor": "C41A", "subsystem_device": "2101", "model": "m202", "nvm": ")" + Nvm +
           R"(", "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"}],
        "link_partner": {})" + Extra + "}";
}

TEST_F(Ieee, FastEthernetTypesProgramRegisterSeventeenAndStopWithTheUnits) {
    const std::string nvm =
        (std::filesystem::temp_directory_path() / ("ieee-m202-" + std::to_string(::getpid()) + ".bin")).string();
    const std::string location = "0000:05:00.0";
    TOSK_ADAPTER_NODE *node = Open(M202Function(nvm), kTxRxFlags);
    std::filesystem::remove(nvm);
    ASSERT_NE(node, nullptr);
    sim::Clause22Phy &phy = sim::m202_phy(location);
    // Register 17: option 2 bit 15, option 3 bit 14, option 4 bit 12; option 1 bit 11 at 100 Mb/s, bit 1 at 10.
    const struct {
        UINT32 type;
        Want r17;
    } cases[] = {{1, {17, 0x0002, 0xD800}},  {4, {17, 0x0002, 0xD800}}, {6, {17, 0, 0xD802}},
                 {10, {17, 0xC800, 0x1002}}, {12, {17, 0x9800, 0x4002}}, {14, {17, 0, 0xD802}}};
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        const size_t before = phy.writes().size();
        size_t atStop = 0;
        StopAfter(1000, [&] { atStop = phy.writes().size(); });
        EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), VEK_SUCCESS);
        ExpectTail(std::vector<sim::Clause22Phy::Write>(phy.writes().begin(), phy.writes().begin() + atStop), before,
                   {c.r17}, "set-up");
        EXPECT_EQ(phy.writes().size(), atStop);  // the stop switches the units on, nothing in the PHY
    }
    for (UINT32 type : {15u, 19u, 33u}) {
        stop_ = 1;
        EXPECT_EQ(ToskPerformIeeeTest(node, type, &stop_, 0, 0, 0), kNotSupported) << type;
    }
    // An Atheros PHY: its debug registers through 29/30, 10 ms apart; register 17 left alone.
    g_reported_id = 0x004D0E20;
    node->AdapterHandle->NdiFunctions.VekFuncGetPhyId = ReportedPhyId;
    const struct {
        UINT32 type;
        std::vector<Want> setup;
        VEK_STATUS status;
    } atheros[] = {{10, {Exact(29, 16), {30, 0x0040, 0x00A0}}, VEK_SUCCESS},
                   {13, {Exact(29, 16), {30, 0x0080, 0x0060}}, VEK_SUCCESS},
                   {3, {Exact(29, 18), {30, 0x0001, 0x0022}}, VEK_SUCCESS},
                   {7, {Exact(29, 18), {30, 0, 0x0023}}, VEK_NOT_IMPLEMENTED}};
    for (const auto &c : atheros) {
        SCOPED_TRACE("Atheros type " + std::to_string(c.type));
        const size_t before = phy.writes().size();
        StopAfter(1000);
        EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), c.status);
        ExpectInOrder(phy.writes(), before, c.setup, "set-up");
        for (size_t i = before; i < phy.writes().size(); ++i) EXPECT_NE(phy.writes()[i].reg, 17u);
    }
}

// An Atheros PHY on the fast-ethernet card (its identifier from the machine file): the test modes land in its
// debug registers; the stop only switches the units on and leaves them.
TEST_F(Ieee, TheFastEthernetAtherosPhyKeepsItsTestModeInItsDebugRegisters) {
    const std::string nvm =
        (std::filesystem::temp_directory_path() / ("ieee-m202a-" + std::to_string(::getpid()) + ".bin")).string();
    TOSK_ADAPTER_NODE *node =
        Open(M202Function(nvm, R"(, "media": {"profile": "copper", "phy_id": "0x004DD061"})"), kTxRxFlags);
    std::filesystem::remove(nvm);
    ASSERT_NE(node, nullptr);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
    ASSERT_EQ(id, 0x004DD061u);
    sim::Clause22Phy &phy = sim::m202_phy("0000:05:00.0");
    const struct {
        UINT32 type;
        unsigned reg;           // the debug register the mode goes to
        uint16_t mask, value;   // its mode bits while the test runs
        VEK_STATUS status;
    } cases[] = {{10, 16, 0x00E0, 0x0040, VEK_SUCCESS}, {12, 16, 0x00E0, 0x0020, VEK_SUCCESS},
                 {13, 16, 0x00E0, 0x0080, VEK_SUCCESS},
                 {11, 16, 0x00E0, 0x0000, VEK_SUCCESS}, {1, 18, 0x0023, 0x0020, VEK_SUCCESS},
                 {2, 18, 0x0023, 0x0002, VEK_SUCCESS},
                 {3, 18, 0x0023, 0x0001, VEK_SUCCESS}, {4, 18, 0x0023, 0x0003, VEK_SUCCESS},
                 {8, 18, 0x0023, 0x0003, VEK_SUCCESS},
                 {7, 18, 0x0023, 0x0000, VEK_NOT_IMPLEMENTED}};
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        uint16_t during = 0xFFFF;
        StopAfter(1000, [&] { during = phy.debug(c.reg); });
        EXPECT_EQ(ToskPerformIeeeTest(node, c.type, &stop_, 0, 0, 0), c.status);
        EXPECT_EQ(during & c.mask, c.value);
        EXPECT_EQ(phy.debug(c.reg), during);  // the stop leaves the PHY alone
    }
    // The stop no caller reaches reads the two debug registers of this PHY and writes nothing.
    const size_t before = phy.writes().size();
    EXPECT_EQ(_IeeeCoskDisableTestBits(node), VEK_SUCCESS);
    for (size_t i = before; i < phy.writes().size(); ++i) EXPECT_EQ(phy.writes()[i].reg, 29u);
}

// ---- Serial link of the 10 Gb family ---------------------------------------------------------------------------

TEST_F(Ieee, TheLanesAreBitsOfTheSerialControlOnTheTenGigabitFamilyOnly) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M402(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(VekWriteMacRegister32(node->AdapterHandle, 0x42B8, 0x0C000800), VEK_SUCCESS);
    EXPECT_EQ(ToskSetIeeeHssLanes(node, 0x01000001), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(kM402, 0, 0x42B8), 0x12000800u);  // lanes 0 and 3; bit 11 left
    UINT8 lanes[4] = {7, 7, 7, 7};
    EXPECT_EQ(ToskGetIeeeHssLanes(node, lanes), VEK_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(lanes, lanes + 4), (std::vector<UINT8>{1, 0, 0, 1}));
}

TEST_F(Ieee, AGigabitNodeHasNoLanes) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    const size_t writes = sim::m144_phy(kM144).writes().size();
    const uint32_t before = sim::register_peek(kM144, 0, 0x42B8);
    UINT8 lanes[4] = {7, 7, 7, 7};
    EXPECT_EQ(ToskSetIeeeHssLanes(node, 0x01010101), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(ToskGetIeeeHssLanes(node, lanes), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(lanes[0], 7);
    EXPECT_EQ(sim::register_peek(kM144, 0, 0x42B8), before);
    EXPECT_EQ(sim::m144_phy(kM144).writes().size(), writes);
}

struct SerialCase {
    UINT32 type, word0, word1;
    uint32_t p0, p1;  // the pattern words while the test runs
    uint32_t mode;    // 0x42B8 bits 31:29 while the test runs
};

TEST_F(Ieee, TenGigabitPatternTypesLoadThePatternAndTheStopClearsTheMode) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M402(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    const std::vector<SerialCase> cases = {
        {42, 0, 0, 0x00FFFFFF, 0xFFF, 4}, {43, 0, 0, 0, 0, 4},           {44, 0, 0, 0x0FAAAB05, 0x155, 4},
        {45, 0, 0, 0x0FAC14FA, 0x305, 4}, {46, 0x1234, 0x5678, 0x1234, 0x5678, 4}, {32, 0, 0, 0x1234, 0x5678, 6},
    };
    for (const SerialCase &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        uint32_t r0 = 0, r1 = 0, p0 = 0, p1 = 0;
        StopAfter(1000, [&] {
            r0 = sim::register_peek(kM402, 0, 0x42A0);
            r1 = sim::register_peek(kM402, 0, 0x42B8);
            p0 = sim::register_peek(kM402, 0, 0x42C4);
            p1 = sim::register_peek(kM402, 0, 0x42C8);
        });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, c.type, c.word0, c.word1, &stop_), VEK_SUCCESS);
        EXPECT_EQ(r0 & 1, 1u);
        EXPECT_EQ(r1 >> 29, c.mode);
        EXPECT_EQ(p0, c.p0);
        EXPECT_EQ(p1, c.p1);
        EXPECT_EQ(sim::register_peek(kM402, 0, 0x42A0) & 1, 0u);
        EXPECT_EQ(sim::register_peek(kM402, 0, 0x42B8) >> 29, 0u);
    }
    // Type 46 keeps a pattern word the caller leaves 0.
    StopAfter(1000);
    EXPECT_EQ(ToskPerformIeeeHssTest(node, 46, 0, 0x9ABC, &stop_), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(kM402, 0, 0x42C4), 0x1234u);
    EXPECT_EQ(sim::register_peek(kM402, 0, 0x42C8), 0x9ABCu);
}

// The analog and MAC set-ups of types 31-41, in the order the set-up writes them (after clearing the test bits),
// from registers at known values; the link mode (0x42A0 bits 15:13, 0x42A8 bits 17:16) picks the analog road.
struct SerialWant {
    uint32_t offset, value;
    bool operator==(const SerialWant &) const = default;
};
void PrintTo(const SerialWant &W, std::ostream *Out) {
    char text[40];
    std::snprintf(text, sizeof text, "{0x%X, 0x%X}", W.offset, W.value);
    *Out << text;
}
SerialWant Analog(uint32_t Page, uint32_t Reg, uint32_t Byte) { return {0x14F00, Page << 16 | Reg << 8 | Byte}; }

struct SerialAnalogCase {
    UINT32 type;
    uint32_t serial;       // 0x42A8 bits 17:16 with select 0x6000 (0 KR, 0x20000 SFI); ~0u: XAUI (select 0x2000)
    uint8_t analog30, analog13;  // analog (3, 0) and (1, 3) before the run
    std::vector<SerialWant> setup;
};

TEST_F(Ieee, TenGigabitSerialTypesWriteTheirAnalogAndPatternSequences) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M402(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    constexpr uint32_t kP0 = 0x11111111, kP1 = 0x222, kTx = 0x5;
    constexpr uint32_t kR1 = 0xE6000000, kR1Clear = 0x06000000;  // pattern mode 111 and lanes 0 and 1
    constexpr uint32_t kKr = 0, kSfi = 0x20000, kXaui = ~0u;
    // The written-back registers: R0 and R1 as the test bits left them, the pattern words as found.
    auto pattern = [](uint32_t R0, uint32_t R1, uint32_t P0, uint32_t P1) {
        return std::vector<SerialWant>{{0x42A0, R0}, {0x42B8, R1}, {0x42C4, P0}, {0x42C8, P1}};
    };
    auto store = [&pattern](uint32_t R0, uint32_t R1) { return pattern(R0, R1, kP0, kP1); };
    auto join = [](std::vector<SerialWant> A, const std::vector<SerialWant> &B) {
        A.insert(A.end(), B.begin(), B.end());
        return A;
    };
    const uint32_t kr = 0x6000, xaui = 0x2000;  // 0x42A0 bits 15:13 of the modes
    const std::vector<SerialAnalogCase> cases = {
        {31, kKr, 0x41, 0, join({{0x42B8, 0x86000000}}, store(kr | 1, 0xE6000000))},
        {33, kKr, 0x41, 0x80, join({Analog(3, 0, 0x61), Analog(1, 3, 0x88)}, store(kr, 0x86000000))},
        {33, kKr, 0x41, 0x00, join({Analog(3, 0, 0x61), Analog(1, 3, 0x08)}, store(kr, 0x86000000))},
        {33, kSfi, 0x41, 0, pattern(kr | 1, 0x86000000, 0x307C1F07, 0x307)},
        {34, kSfi, 0x41, 0x00, join({Analog(3, 0, 0x61), Analog(1, 3, 0x01)}, store(kr, 0x86000000))},
        {34, kKr, 0x41, 0x80, join({Analog(3, 0, 0x61), Analog(1, 3, 0x81)}, store(kr, 0x86000000))},
        {34, kXaui, 0x41, 0, pattern(xaui | 1, 0x86000000, 0x15555555, 0x155)},
        {35, kXaui, 0x41, 0x80, join({Analog(3, 0, 0x61), Analog(1, 3, 0x88)}, store(xaui, 0x86000000))},
        {37, kKr, 0x61, 0,
         join({Analog(2, 19, 0x5C), Analog(3, 0, 0x41), Analog(1, 30, 0x0F)}, store(kr, 0x86000000))},
        {38, kKr, 0x61, 0,
         join({Analog(2, 19, 0x1C), Analog(3, 0, 0x41), Analog(1, 30, 0x0F)}, store(kr, 0x86000000))},
        {40, kKr, 0x61, 0,
         join({Analog(2, 19, 0x04), Analog(3, 0, 0x41), Analog(1, 30, 0x2F), {0x42F0, kTx | 0x80000}},
              store(kr, 0x86000000))},
        // Nothing to set up: the four registers still go back, as the test bits left them.
        {36, kKr, 0x61, 0, store(kr, kR1Clear)},
        {39, kSfi, 0x61, 0, store(kr, kR1Clear)},
        {41, kXaui, 0x61, 0, store(xaui, kR1Clear)},
    };
    for (const SerialAnalogCase &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " mode " + std::to_string(c.serial));
        const uint32_t select = c.serial == kXaui ? xaui : kr;
        uint32_t autoc2 = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x42A8, &autoc2), VEK_SUCCESS);
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x42A8, (autoc2 & ~0x30000u) | (c.serial == kXaui ? 0 : c.serial)),
                  VEK_SUCCESS);
        uint32_t autoc = 0;
        ASSERT_EQ(VekReadMacRegister32(handle, 0x42A0, &autoc), VEK_SUCCESS);
        const uint32_t r0 = (autoc & ~0xE001u) | select | 1;
        ASSERT_EQ(VekWriteMacRegister32(handle, 0x42A0, r0), VEK_SUCCESS);
        for (const auto &[offset, value] : std::vector<std::pair<UINT32, UINT32>>{
                 {0x42B8, kR1}, {0x42C4, kP0}, {0x42C8, kP1}, {0x42F0, kTx}})
            ASSERT_EQ(VekWriteMacRegister32(handle, offset, value), VEK_SUCCESS);
        for (const auto &[page, reg, value] : std::vector<std::array<UINT32, 3>>{
                 {3, 0, c.analog30}, {1, 3, c.analog13}, {2, 19, 0x0C}, {1, 30, 0x1F}})
            ASSERT_EQ(VekWriteAnalogReg8(handle, page, reg, static_cast<UINT8>(value)), VEK_SUCCESS);
        const size_t before = sim::m402_serial_writes(kM402).size();
        size_t atStop = 0;
        StopAfter(1000, [&] { atStop = sim::m402_serial_writes(kM402).size(); });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, c.type, 0, 0, &stop_), VEK_SUCCESS);
        const std::vector<sim::SerialWrite> &writes = sim::m402_serial_writes(kM402);
        std::vector<SerialWant> setup;
        for (size_t i = before; i < atStop; ++i) setup.push_back({writes[i].offset, writes[i].value});
        // The test bits cleared first: R0 bit 0, R1 bits 31:29.
        const uint32_t r0Clear = r0 & ~1u;
        auto fix = [&](std::vector<SerialWant> Want) {
            for (SerialWant &w : Want)
                if (w.offset == 0x42A0) w.value = r0Clear | (w.value & 1);  // the table gives bit 0 and the mode
            return Want;
        };
        EXPECT_EQ(setup, join({{0x42A0, r0Clear}, {0x42B8, kR1Clear}}, fix(c.setup)));
        // The four registers go back 1 ms apart.
        ASSERT_GE(atStop - before, 4u);
        for (size_t i = atStop - 3; i < atStop; ++i) EXPECT_GE(writes[i].ns - writes[i - 1].ns, kMs);
    }
}

TEST_F(Ieee, TenGigabitTypesWithoutAModeAreRefusedAndStillStopped) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M402(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    for (UINT32 type : {1u, 9u, 10u, 14u}) {  // 10BASE-T; 100BASE-TX on a PHY that has none
        SCOPED_TRACE("type " + std::to_string(type));
        ASSERT_EQ(VekWriteMacRegister32(node->AdapterHandle, 0x42A0, sim::register_peek(kM402, 0, 0x42A0) | 1),
                  VEK_SUCCESS);
        stop_ = 0;  // the wait is skipped after a failed set-up
        EXPECT_EQ(ToskPerformIeeeHssTest(node, type, 0, 0, &stop_), kNotSupported);
        EXPECT_EQ(sim::register_peek(kM402, 0, 0x42A0) & 1, 0u);
    }
}

// ---- The platform's ports: the external serial PHY on I2C, else the platform PHY on the sideband ---------------

std::string SocX(const std::string &Device, const std::string &Extra = "") {
    return R"({"location": "0000:04:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "model": "m404x",
        "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}], "link_partner": {})" +
           Extra + "}";
}

TEST_F(Ieee, WithoutTheExternalPhyAPlatformPortTakesTheSidebandSequence) {
    TOSK_ADAPTER_NODE *node = Open(SocX("4AE0"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::SideBand &sb = sim::m402_side_band(kM402);
    // Port 0's block: base 0x4EA8, E 0x4E08, F 0x4294, G 0x4264, K 0x4224; D2 = base - 0xABC, D3 = base - 0x58.
    constexpr uint32_t kBase = 0x4EA8, kE = 0x4E08, kF = 0x4294, kG = 0x4264, kK = 0x4224, kD2 = kBase - 0xABC,
                       kD3 = kBase - 0x58;
    struct Case {
        UINT32 type;
        std::vector<uint32_t> words;  // base + 0, 4, ...
        uint32_t d2low, d3, e24, g8, f;
    };
    const std::vector<Case> cases = {
        {33, {0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F, 0}, 0, 0x2903, 0, 0, 0},
        {34, {0xAAAAAAAA, 0}, 0, 0x0903, 0, 0, 0},
        {35, {0, 0}, 8, 0x0003, 1, 0, 0},
        {38, {0}, 0, 0x0011, 0, 1, 0x00120100},
        {40, {0}, 0, 0x0013, 0, 1, 0x00120100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        for (uint32_t word = 0; word < 11; ++word) sb.preset(0, kBase + 4 * word, 0x5A5A5A5A);
        sb.preset(0, kD2, 0x7F);
        sb.preset(0, kD3, 0x117);
        sb.preset(0, kE, 1u << 24);
        sb.preset(0, kG, 0);
        sb.preset(0, kF, 0);
        sb.preset(0, kK, 0);
        std::vector<uint32_t> words;
        uint32_t d2 = 0, d3 = 0, e = 0, g = 0, f = 0, k = 0;
        StopAfter(1000, [&] {
            for (size_t i = 0; i < c.words.size(); ++i) words.push_back(sb.read(0, kBase + 4 * static_cast<uint32_t>(i)));
            d2 = sb.read(0, kD2), d3 = sb.read(0, kD3), e = sb.read(0, kE), g = sb.read(0, kG), f = sb.read(0, kF);
            k = sb.read(0, kK);
        });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, c.type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(d2 & 0x7F, c.d2low);
        EXPECT_EQ(d3 & 0xFFFF, c.d3);
        EXPECT_EQ(e >> 24 & 1, c.e24);
        EXPECT_EQ(g >> 8 & 1, c.g8);
        EXPECT_EQ(f, c.f);
        EXPECT_EQ(k, 1u << 21);
    }
}

TEST_F(Ieee, TheExternalSerialPhyTakesItsSequenceAndTheStopWithTheOwnershipFlagAsFound) {
    TOSK_ADAPTER_NODE *node = Open(SocX("4AE6"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::Retimer *phy = sim::m402_retimer(kM402);
    ASSERT_NE(phy, nullptr);
    // The card's retimer at 0xBE answers the external serial PHY's identifier 0x03E5 (its configuration EEPROM's).
    for (BOOLEAN held : {FALSE, TRUE}) {
        SCOPED_TRACE(held ? "ownership held" : "ownership free");
        node->AdapterHandle->PhyInfo.FlashInfo.FlashAcquired = held;
        const size_t before = phy->writes().size();
        size_t atStop = 0;
        StopAfter(5000, [&] { atStop = phy->writes().size(); });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, 37, 0, 0, &stop_), VEK_SUCCESS);
        const std::vector<std::pair<uint16_t, uint16_t>> expected = {
            {0x1298, 0x0B04}, {0x1892, 0x0022}, {0x1896, 0x2000}, {0x1898, 0xFF00}, {0x1899, 0xFF00},
            {0x189A, 0},      {0x189B, 0},      {0x189C, 1},      {0x1896, 0x2002}, {0x188E, 0x0018},
            {0x188E, 0x0019}, {0x1298, 0x0B00}, {0x1892, 0x0022}, {0x188E, 0x0019}, {0x1896, 0x2044},
            {0x188E, 0x0019}, {0x1896, 0x2045}, {0x188E, 0x0019}, {0x000D, 0xDEAD}};
        ASSERT_EQ(phy->writes().size(), before + expected.size());
        EXPECT_EQ(atStop, before + expected.size() - 1);  // the stop's write after the flag
        using Writes = std::vector<std::pair<uint16_t, uint16_t>>;
        EXPECT_EQ(Writes(phy->writes().begin() + static_cast<long>(before), phy->writes().end()), expected);
        EXPECT_EQ(node->AdapterHandle->PhyInfo.FlashInfo.FlashAcquired, held);
    }
    // Other types program nothing; the stop still resets the PHY.
    const size_t before = phy->writes().size();
    stop_ = 1;
    EXPECT_EQ(ToskPerformIeeeHssTest(node, 33, 0, 0, &stop_), VEK_SUCCESS);
    ASSERT_EQ(phy->writes().size(), before + 1);
    EXPECT_EQ(phy->writes().back(), (std::pair<uint16_t, uint16_t>{0x000D, 0xDEAD}));
}

// The same PHY answering at 0xB0: found there after 0xBE stays silent; type 40's sequence and the stop go there.
TEST_F(Ieee, TheExternalSerialPhyAtItsSecondAddressTakesTheSequenceThere) {
    TOSK_ADAPTER_NODE *node = Open(SocX("4AE6", R"(, "retimer_address": "0xB0")"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::Retimer *phy = sim::m402_retimer(kM402);
    ASSERT_NE(phy, nullptr);
    UINT8 address = 0;
    EXPECT_EQ(_IeeeGetInPhiPhyAddress(node, &address), VEK_SUCCESS);
    EXPECT_EQ(address, 0xB0);
    const size_t before = phy->writes().size();
    size_t atStop = 0;
    StopAfter(5000, [&] { atStop = phy->writes().size(); });
    EXPECT_EQ(ToskPerformIeeeHssTest(node, 40, 0, 0, &stop_), VEK_SUCCESS);
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {
        {0x1298, 0x0B04}, {0x1892, 0x0022}, {0x1896, 0x2000}, {0x1898, 0xFF00}, {0x1899, 0xFF00},
        {0x189A, 0},      {0x189B, 0},      {0x189C, 1},      {0x1896, 0x2002}, {0x188E, 0x0018},
        {0x188E, 0x0019}, {0x1298, 0x0B00}, {0x1892, 0x0022}, {0x188E, 0x0019}, {0x1896, 0x2004},
        {0x188E, 0x0019}, {0x1896, 0x2005}, {0x188E, 0x0019}, {0x000D, 0xDEAD}};
    using Writes = std::vector<std::pair<uint16_t, uint16_t>>;
    EXPECT_EQ(Writes(phy->writes().begin() + static_cast<long>(before), phy->writes().end()), expected);
    EXPECT_EQ(atStop, before + expected.size() - 1);
}

TEST_F(Ieee, APortOfTheExternalPhyWithoutItSetsUpTheSidebandAndCannotStop) {
    // Nothing on the two-wire bus answers: no PHY at 0xBE or 0xB0.
    TOSK_ADAPTER_NODE *node = Open(SocX("4AE6", R"(, "faults": {"i2c_no_ack": true})"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::SideBand &sb = sim::m402_side_band(kM402);
    sb.preset(0, 0x4224, 0);
    StopAfter(1000);
    EXPECT_EQ(ToskPerformIeeeHssTest(node, 34, 0, 0, &stop_), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(sb.read(0, 0x4EA8), 0xAAAAAAAAu);
    EXPECT_EQ(sb.read(0, 0x4224), 1u << 21);
}

// A platform port whose clause-45 PHY is one of the platform's own 10 Gb PHYs (any revision) takes the 10 Gb
// family's set-up: type 17's mode lands in 29.0xC501 and the sideband stays as preset. Other identifiers take the
// sideband sequence and leave the PHY's register alone.
TEST_F(Ieee, APlatformPortWithItsOwnTenGigabitPhyTakesTheTenGigabitSetUpAtAnyRevision) {
    const struct {
        const char *phy_id;
        bool prax;
    } cases[] = {{"0x01540242", true}, {"0x01540252", true}, {"0x01540240", true}, {"0x0154025F", true},
                 {"0x01540262", false}, {"0x01540232", false}, {"0x03A10242", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.phy_id);
        TearDown();
        TOSK_ADAPTER_NODE *node =
            Open(SocX("4AE4", std::string(R"(, "media": {"profile": "copper", "phy_id": ")") + c.phy_id + "\"}"),
                 kTxRxFlags);
        ASSERT_NE(node, nullptr);
        UINT32 id = 0;
        ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
        ASSERT_EQ(id, static_cast<UINT32>(std::stoul(c.phy_id, nullptr, 16)) & ~0xFu);
        sim::Clause45Phy &phy = sim::m402_phy(kM402);
        sim::SideBand &sb = sim::m402_side_band(kM402);
        constexpr uint32_t kBase = 0x4EA8;
        sb.preset(0, kBase, 0x5A5A5A5A);
        phy.poke(0x1D, 0xC501, 0);
        uint16_t during = 0xAAAA;
        uint32_t base = 0;
        StopAfter(2000, [&] {
            during = phy.peek(0x1D, 0xC501);
            base = sb.read(0, kBase);
        });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, 17, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(during, c.prax ? 0x4000 : 0);
        EXPECT_EQ(base, c.prax ? 0x5A5A5A5Au : 0u);
    }
}

// The copper m402's PHY (vendor 0xA1): 1000BASE-T modes in 30.0x013B, 10GBASE-T modes in 1.0x0084; the stop
// clears 30.0x013B's mode bits.
TEST_F(Ieee, TenGigabitCopperModesGoToThePhysTestRegisters) {
    TOSK_ADAPTER_NODE *node = Open(backendtest::M402("4AA4", R"(, "link_partner": {})"), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    sim::Clause45Phy &phy = sim::m402_phy(kM402);
    using W = sim::Clause45Phy::Write;
    for (UINT32 type : {16u, 17u, 18u, 19u}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const size_t before = phy.writes().size();
        uint16_t during = 0;
        StopAfter(1000, [&] { during = phy.peek(0x1E, 0x013B); });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(during, 0x2000 * (type - 15));
        std::vector<W> mine;
        for (size_t i = before; i < phy.writes().size(); ++i)
            if (phy.writes()[i].mmd == 0x1E && phy.writes()[i].reg == 0x013B) mine.push_back(phy.writes()[i]);
        // The set-up's stop, the enable, the mode, the run's stop.
        EXPECT_EQ(mine, (std::vector<W>{{0x1E, 0x013B, 0}, {0x1E, 0x013B, 0x8000},
                                        {0x1E, 0x013B, static_cast<uint16_t>(0x2000 * (type - 15))},
                                        {0x1E, 0x013B, 0}}));
    }
    const uint16_t codes[] = {0x2000, 0x4000, 0x6000, 0x8400, 0x8800, 0x9000, 0x9400, 0x9800, 0xA000, 0xC000, 0xE000};
    for (UINT32 type = 20; type <= 30; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        phy.poke(1, 0x0084, 0x0011);
        uint16_t during = 0;
        StopAfter(1000, [&] { during = phy.peek(1, 0x0084); });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(during, codes[type - 20] | 0x0011);
    }
    stop_ = 0;
    const size_t before = phy.writes().size();
    EXPECT_EQ(ToskPerformIeeeHssTest(node, 12, 0, 0, &stop_), kNotSupported);  // nothing to program on this PHY
    for (size_t i = before; i < phy.writes().size(); ++i) EXPECT_NE(phy.writes()[i].mmd, 0x1Du);
}

// The third generation's integrated PHY (vendor 0x3A1): 1000BASE-T and 100BASE-TX modes in 29.0xC501, 10GBASE-T
// modes in 1.0x0084; every stop clears both and resets the PMA (1.0 bit 15), then waits.
TEST_F(Ieee, TheTenGigabitVendorPhyTakesItsModesInItsOwnRegistersAndTheStopResetsThePma) {
    const std::string at = "0000:08:00.0";
    TOSK_ADAPTER_NODE *node = Open(R"({"location": "0000:08:00.0", "vendor": "C41A", "device": "4AC0",
        "model": "m403", "revision": "0x01", "flash": {"chip": "family128k"},
        "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}], "link_partner": {}})",
                                   kTxRxFlags);
    ASSERT_NE(node, nullptr);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
    ASSERT_EQ(id >> 16, 0x3A1u);
    sim::Clause45Phy &phy = sim::m402_phy(at);
    using W = sim::Clause45Phy::Write;
    // The writes of 29.0xC501 and 1.0x0084 of one run, and the PMA resets.
    auto modeWrites = [&phy](size_t From) {
        std::vector<W> mine;
        for (size_t i = From; i < phy.writes().size(); ++i) {
            const W &w = phy.writes()[i];
            if ((w.mmd == 0x1D && w.reg == 0xC501) || (w.mmd == 1 && w.reg == 0x0084)) mine.push_back(w);
        }
        return mine;
    };
    const struct {
        UINT32 type;
        uint16_t c501, r84;  // while the test runs (the PMA reset before the set-up leaves both 0)
    } cases[] = {
        {15, 0x0000, 0}, {16, 0x2000, 0}, {17, 0x4000, 0}, {18, 0x6000, 0}, {19, 0x8000, 0},
        {10, 0x0003, 0}, {11, 0x0001, 0}, {12, 0x0002, 0}, {13, 0x0001, 0}, {14, 0x0000, 0},
        {20, 0, 0x2000}, {23, 0, 0x8400}, {27, 0, 0x9800}, {30, 0, 0xE000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        phy.poke(0x1D, 0xC501, 0xFFFF);
        phy.poke(1, 0x0084, 0xFFFF);
        const size_t before = phy.writes().size();
        const unsigned resets = phy.resets();
        uint16_t c501 = 0xAAAA, r84 = 0xAAAA;
        unsigned resetsAtStop = 0;
        StopAfter(2000, [&] {
            c501 = phy.peek(0x1D, 0xC501);
            r84 = phy.peek(1, 0x0084);
            resetsAtStop = phy.resets();
        });
        uint64_t start = sim::platform().clock.now_ns();
        EXPECT_EQ(ToskPerformIeeeHssTest(node, c.type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(c501, c.c501);
        EXPECT_EQ(r84, c.r84);
        // The set-up's stop cleared both registers (0xFFFF & 0x1FFC, & 0x03FF) and reset the PMA once; the run's
        // stop clears them again and resets it once more, then waits 800 ms in all.
        const std::vector<W> writes = modeWrites(before);
        ASSERT_GE(writes.size(), 3u);
        EXPECT_EQ(writes[0], (W{0x1D, 0xC501, 0x1FFC}));
        EXPECT_EQ(writes[1], (W{1, 0x0084, 0x03FF}));
        EXPECT_EQ(resetsAtStop, resets + 1);
        EXPECT_EQ(phy.resets(), resets + 2);
        EXPECT_GE(sim::platform().clock.now_ns() - start, 2000 * kMs + 800 * kMs);
    }
}

// A 10GBASE-T PHY of vendor 0x154 on the copper m402 (the machine file gives its PHY that identifier): the 10 Gb
// set-up writes its modes to 29.0xC501; the set-up's stop and the run's reset the PMA.
TEST_F(Ieee, TheTenGigabitSetUpServesTheOtherVendorsPhyTheSameWay) {
    TOSK_ADAPTER_NODE *node = Open(
        backendtest::M402("4AA4", R"(, "link_partner": {}, "media": {"profile": "copper", "phy_id": "0x01540240"})"),
        kTxRxFlags);
    ASSERT_NE(node, nullptr);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
    ASSERT_EQ(id, 0x01540240u);
    sim::Clause45Phy &phy = sim::m402_phy(kM402);
    for (const auto &[type, wanted] : std::vector<std::pair<UINT32, uint16_t>>{{17, 0x4000}, {12, 0x0002}}) {
        SCOPED_TRACE("type " + std::to_string(type));
        const unsigned resets = phy.resets();
        uint16_t during = 0xAAAA;
        StopAfter(2000, [&] { during = phy.peek(0x1D, 0xC501); });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(during, wanted);
        EXPECT_EQ(phy.resets(), resets + 2);  // the set-up's stop and the run's
    }
}

// ---- MSE and SNR -----------------------------------------------------------------------------------------------

struct SnrCase {
    std::string name, extra;
    VEK_STATUS status;
    double mse, gain;
};

TEST_F(Ieee, TheSignalToNoiseRatioFollowsTheMeanSquareErrorAndTheGain) {
    const std::vector<SnrCase> cases = {
        {"typical", R"(, "link_partner": {}, "sensors": {"serial_mse": 1000, "serial_gain": 40})", VEK_SUCCESS, 1000,
         40},
        {"fourteen bits", R"(, "link_partner": {}, "sensors": {"serial_mse": 16383, "serial_gain": 127})", VEK_SUCCESS,
         16383, 127},
        {"small error", R"(, "link_partner": {}, "sensors": {"serial_mse": 3, "serial_gain": 1})", VEK_SUCCESS, 3, 1},
        {"link down", R"(, "sensors": {"serial_mse": 1000, "serial_gain": 40})", VEK_ADAPTER_HAS_NO_LINK, 0, 0},
        {"no error", R"(, "link_partner": {}, "sensors": {"serial_gain": 40})", VEK_INVALID_MAC_REGISTER, 0, 0},
        {"no gain", R"(, "link_partner": {}, "sensors": {"serial_mse": 1000})", VEK_INVALID_MAC_REGISTER, 0, 0},
    };
    for (const SnrCase &c : cases) {
        SCOPED_TRACE(c.name);
        TOSK_ADAPTER_NODE *node = Open(backendtest::M402("4A9C", c.extra), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(c.status != VEK_SUCCESS || ToskPollForValidLinkState(node, nullptr, 5000));
        double snr = -77.0;
        EXPECT_EQ(_IeeeHssGetSnr(node, &snr), c.status);
        if (c.status == VEK_SUCCESS) {
            EXPECT_NEAR(snr, 10 * std::log10((5 * c.gain) * (5 * c.gain) / c.mse / 6.25), 0.01);
            // The measurement is switched off again; what it set stays.
            EXPECT_EQ(sim::m402_analog(kM402, 1, 0x53), 0x10);
            EXPECT_EQ(sim::m402_analog(kM402, 1, 0x42), 0x00);
            EXPECT_EQ(sim::m402_analog(kM402, 4, 0x80), 0xF0);
            EXPECT_EQ(sim::m402_analog(kM402, 4, 0x82), 0x18);
            EXPECT_EQ(sim::m402_analog(kM402, 1, 0x75), 0x10);
            EXPECT_EQ(sim::m402_analog(kM402, 1, 0x74), 0x05);
        } else {
            EXPECT_EQ(snr, -77.0);
        }
        ToskFreeAdapterList(&list_);
    }
}

TEST_F(Ieee, AFailingAnalogReadIsTheResultAndLeavesTheReadingsAlone) {
    TOSK_ADAPTER_NODE *node = Open(
        backendtest::M402("4A9C", R"(, "link_partner": {}, "sensors": {"serial_mse": 1000, "serial_gain": 40},
                                     "faults": {"analog_busy": true})"),
        kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(ToskPollForValidLinkState(node, nullptr, 5000));
    UINT32 mse = 0xAAAA;
    const VEK_STATUS read = _IeeeHssGetMse(node, &mse);
    EXPECT_NE(read, VEK_SUCCESS);
    EXPECT_EQ(mse, 0xAAAAu);
    double snr = -77.0;
    EXPECT_EQ(_IeeeHssGetSnr(node, &snr), read);
    EXPECT_EQ(snr, -77.0);
}

// ---- The logarithm ---------------------------------------------------------------------------------------------

TEST(IeeeLog, TheIntegratedLogarithmMatchesTheLibrarys) {
    for (double x : {1e-6, 3.3e-5, 0.001, 0.0625, 0.367, 0.5, 1.0, 2.0, 2.718281828459045, 3.0, 10.0, 99.5, 100.0,
                     1234.5, 65536.0, 999999.0, 1e6}) {
        EXPECT_NEAR(_IeeeLog10(x), std::log10(x), 1e-6) << x;
        EXPECT_NEAR(_IeeeLog(x), std::log(x), 1e-6) << x;
    }
    EXPECT_NEAR(_IeeeLog10(100.0), 2.0, 1e-9);
    EXPECT_EQ(_IeeeLog10(0.0), -1e308);
    EXPECT_EQ(_IeeeLog10(-5.0), -1e308);
    EXPECT_EQ(_IeeeLog(0.0), -1e308);
    EXPECT_EQ(_IeeeLogNumerical(-1.0), -1e37);
    EXPECT_EQ(_IeeeLogNumerical(1.0), 0.0);
}

// ---- The 40 Gb family: the serial PHY's window, the forced link modes -----------------------------------------

const std::string kM502 = "0000:0a:00.0";

class Ieee40 : public Ieee {
  protected:
    void TearDown() override {
        Ieee::TearDown();
        std::error_code ignored;
        std::filesystem::remove(nvm_, ignored);
    }
    // A one-function m502 with its NVM in a file of the test's own.
    TOSK_ADAPTER_NODE *OpenM502(const std::string &Faults = "", const std::string &Model = "m502",
                                const std::string &Device = "0x5C28", const std::string &Extra = "") {
        nvm_ = (std::filesystem::temp_directory_path() / ("ieee-m502-" + std::to_string(::getpid()) + ".bin")).string();
        const std::vector<uint16_t> words = sim::m502_shadow_ram();
        std::ofstream(nvm_, std::ios::binary).write(reinterpret_cast<const char *>(words.data()),
                                                     static_cast<std::streamsize>(words.size() * 2));
        TOSK_ADAPTER_NODE *node = Open(R"({"location": "0000:0a:00.0", "vendor": "0xC41A", "device": ")" + Device +
                                           R"(", "model": ")" + Model + R"(", "nvm": ")" + nvm_ +
                                           R"(", "bars": [{"type": "mem32", "size": "0x800000"},
            {"type": "mem32", "size": "0x8000"}], "link_partner": {}, "faults": {)" + Faults + "}" + Extra + "}",
                                       kTxRxFlags);
        if (node != nullptr) sim::m502_clear_log(kM502);
        return node;
    }
    static uint32_t Field(uint32_t Address, unsigned High, unsigned Low) {
        const uint32_t width = High - Low + 1;
        const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
        return (sim::m502_serdes(kM502, Address) >> Low) & mask;
    }
    static size_t LogCount(const std::string &Part) {
        size_t n = 0;
        for (const std::string &line : sim::m502_log(kM502)) n += line.find(Part) != std::string::npos;
        return n;
    }
    std::string nvm_;
};

// The pattern generator as the stop leaves it: every field of the stop at 0.
void ExpectGeneratorStopped(uint32_t Port) {
    EXPECT_EQ(sim::m502_serdes(kM502, 0x989C) & 0xF000, 0u);
    EXPECT_EQ(sim::m502_serdes(kM502, 0x9838) & 0xE1, 0u);
    EXPECT_EQ(sim::m502_serdes(kM502, 0x9808) & 0xFFFFFF, 0u);
    EXPECT_EQ(sim::m502_serdes(kM502, 0x98A0) & 1, 0u);
    EXPECT_EQ(sim::m502_serdes(kM502, Port << 11 | 0xC100) >> 29, 0u);
    for (uint32_t lane = 0; lane < 8; ++lane) {
        EXPECT_EQ(sim::m502_serdes(kM502, lane * 0x1000 + 0xA04) & 1, 0u) << lane;
        EXPECT_EQ(sim::m502_serdes(kM502, lane * 0x1000 + 0x814) & 0x7FFFF, 0u) << lane;
    }
}

TEST_F(Ieee40, TheUsersPatternGoesThroughTheWindowAndTheStopClearsIt) {
    TOSK_ADAPTER_NODE *node = OpenM502();
    ASSERT_NE(node, nullptr);
    for (uint32_t lane = 0; lane < 8; ++lane) sim::m502_set_serdes(kM502, lane * 0x1000 + 0x814, 0xFFFFFFFF);
    std::vector<uint32_t> words;
    uint32_t length = 0, enable = 0, lanes = 0, control = 0;
    StopAfter(500, [&] {
        for (uint32_t address = 0x980C; address <= 0x9820; address += 4) words.push_back(sim::m502_serdes(kM502, address));
        length = sim::m502_serdes(kM502, 0x989C) >> 12 & 0xF;
        enable = sim::m502_serdes(kM502, 0x9838);
        lanes = sim::m502_serdes(kM502, 0x9808);
        control = sim::m502_serdes(kM502, 0x98A0);
    });
    EXPECT_EQ(ToskPerformIeeeHssTest(node, 46, 0x13579BDF, 0x2468ACE0, &stop_), VEK_SUCCESS);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x13579BDF, 0x2468ACE0, 0, 0, 0, 0}));
    EXPECT_EQ(length, 2u);  // both words the caller gave
    EXPECT_EQ(enable & 0x41, 0x40u);
    EXPECT_EQ(lanes & 0xFF, 0xFFu);
    EXPECT_EQ(control & 0x7, 0x1u);
    ExpectGeneratorStopped(0);
    EXPECT_GT(LogCount("serdes write 0x0980C 0x13579BDF"), 0u);
}

TEST_F(Ieee40, EachSerialPatternTypeLoadsItsWordsAndTheXauiTypesTheirPattern) {
    TOSK_ADAPTER_NODE *node = OpenM502();
    ASSERT_NE(node, nullptr);
    struct Case {
        UINT32 type, length;
        std::vector<uint32_t> words;
    };
    const std::vector<Case> patterns = {
        {33, 5, {0x07C1F07C, 0x1F07C1F0, 0x7C1F07C1, 0xF07C1F07, 0xC1F07C1F, 0}},
        {34, 2, {0xAAAAAAAA, 0xAAAAAAAA, 0, 0, 0, 0}},
        {35, 2, {0xFF00FF00, 0xFF00FF00, 0, 0, 0, 0}},
        {42, 2, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0}},
        {43, 2, {0, 0, 0, 0, 0, 0}},
        {44, 5, {0x3F333815, 0x553F3338, 0x15553F33, 0x3815553F, 0x33381555, 0}},
        {45, 5, {0xFAC14FAC, 0x14FAC14F, 0xAC14FAC1, 0x4FAC14FA, 0xC14FAC14, 0}},
        {50, 4, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0}},
        {51, 8, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0}},
    };
    for (const Case &c : patterns) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        std::vector<uint32_t> words;
        uint32_t length = 0;
        StopAfter(500, [&] {
            for (uint32_t address = 0x980C; address <= 0x9820; address += 4)
                words.push_back(sim::m502_serdes(kM502, address));
            length = Field(0x989C, 15, 12);
        });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, c.type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(words, c.words);
        EXPECT_EQ(length, c.length);
        ExpectGeneratorStopped(0);
    }
    const uint32_t xaui[] = {7, 0, 1, 2, 3, 4};  // types 36 to 41
    for (UINT32 type = 36; type <= 41; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        uint32_t control = 0;
        StopAfter(500, [&] { control = sim::m502_serdes(kM502, 0x9838); });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(control >> 5 & 7, 2u);
        EXPECT_EQ(control >> 2 & 7, xaui[type - 36]);
        EXPECT_EQ(control & 1, 1u);
    }
    for (UINT32 type : {31u, 32u}) {
        uint32_t h = 0;
        StopAfter(500, [&] { h = sim::m502_serdes(kM502, 0xC100); });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(h >> 29, type == 31 ? 7u : 6u) << type;
        EXPECT_EQ(h >> 24 & 1, 0u) << type;
    }
    stop_ = 0;
    EXPECT_EQ(ToskPerformIeeeHssTest(node, 5, 0, 0, &stop_), kNotSupported);
}

TEST_F(Ieee40, TypeFortySixTakesAtMostSixWordsAndNoneLeavesTheGeneratorCleared) {
    TOSK_ADAPTER_NODE *node = OpenM502();
    ASSERT_NE(node, nullptr);
    IEEE_TEST_PARAMETERS params{};
    for (UINT32 i = 0; i < 6; ++i) params.PatternWords[i] = 0x11111111u * (i + 1);
    params.LinkMode = VekGetLinkMode(node->AdapterHandle);
    params.PatternWordCount = 9;
    EXPECT_EQ(_IeeeOstraSetupTest(node, 46, &params), VEK_SUCCESS);
    EXPECT_EQ(Field(0x989C, 15, 12), 6u);
    for (UINT32 i = 0; i < 6; ++i) EXPECT_EQ(sim::m502_serdes(kM502, 0x980C + 4 * i), 0x11111111u * (i + 1));
    EXPECT_EQ(Field(0x98A0, 0, 0), 1u);

    params.PatternWordCount = 0;
    EXPECT_EQ(_IeeeOstraSetupTest(node, 46, &params), VEK_SUCCESS);
    for (uint32_t address = 0x980C; address <= 0x9830; address += 4) EXPECT_EQ(sim::m502_serdes(kM502, address), 0u);
    EXPECT_EQ(Field(0x989C, 15, 12), 0u);
    EXPECT_EQ(Field(0x98A0, 0, 0), 0u);
}

// The forced link modes: the link-control bytes after b1 &= 0xDF, b2 &= 0x40, b3 = (b3 & 0x18) | 0xC0, the
// lane code and whether the lanes are reset.
struct ForcedCase {
    UINT32 mode;
    uint8_t b0and, b0or, b1and, b1or, b2or, b3or;
    uint32_t code;
    bool reset;
};
const ForcedCase kForcedCases[] = {
    {17, 0xF3, 0x00, 0xF8, 0x04, 0x04, 0x04, 0x00484, true},  {16, 0xF3, 0x08, 0xF8, 0x04, 0, 0, 0x02484, true},
    {18, 0xF3, 0x04, 0xF8, 0x04, 0, 0, 0x01484, false},       {6, 0xCF, 0x00, 0xF8, 0x03, 0, 0, 0x00248, false},
    {12, 0xCF, 0x10, 0xF8, 0x03, 0x02, 0x02, 0x04248, false}, {7, 0xCF, 0x20, 0xF8, 0x03, 0, 0, 0x08248, false},
    {13, 0xFF, 0x40, 0xE8, 0x02, 0x01, 0x01, 0x40020, false}, {14, 0xBF, 0x00, 0xE8, 0x12, 0, 0, 0x00020, false},
    {30, 0xFC, 0x01, 0xF8, 0x05, 0, 0, 0x10D90, true},        {29, 0xFC, 0x00, 0xF8, 0x05, 0, 0, 0x00D90, true},
    {32, 0xFF, 0x03, 0xF8, 0x05, 0x10, 0, 0x20B50, false},    {28, 0xFC, 0x02, 0xF8, 0x05, 0x08, 0, 0x20910, false},
};

TEST_F(Ieee40, EachForcedLinkModeSetsTheLinkControlAndTheLanes) {
    TOSK_ADAPTER_NODE *node = OpenM502();
    ASSERT_NE(node, nullptr);
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    constexpr uint32_t kStart = 0x9DFF37A5;
    for (const ForcedCase &c : kForcedCases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        sim::register_write(kM502, 0, 0x8C260, kStart);
        sim::m502_set_serdes(kM502, 0xC004, 0xF);
        sim::m502_set_serdes(kM502, 0xC00C, 0xF);
        sim::m502_clear_log(kM502);
        EXPECT_EQ(_IeeeOstraForceLinkMode(handle, c.mode, 0), VEK_SUCCESS);
        const uint8_t b0 = static_cast<uint8_t>((kStart & c.b0and) | c.b0or);
        const uint8_t b1 = static_cast<uint8_t>(((kStart >> 8) & 0xDF & c.b1and) | c.b1or);
        const uint8_t b2 = static_cast<uint8_t>(((kStart >> 16) & 0x40) | c.b2or);
        const uint8_t b3 = static_cast<uint8_t>((((kStart >> 24) & 0x18) | 0xC0) | c.b3or);
        EXPECT_EQ(sim::register_peek(kM502, 0, 0x8C260),
                  static_cast<uint32_t>(b0 | b1 << 8 | b2 << 16 | static_cast<uint32_t>(b3) << 24));
        for (uint32_t lane = 0; lane < 8; ++lane) {
            EXPECT_EQ(sim::m502_serdes(kM502, lane * 0x1000 + 0xA04) & 1, 1u) << lane;
            EXPECT_EQ(sim::m502_serdes(kM502, lane * 0x1000 + 0x814), c.code) << lane;
        }
        EXPECT_EQ(sim::m502_serdes(kM502, 0xC004), c.reset ? 0u : 0xFu);
        EXPECT_EQ(sim::m502_serdes(kM502, 0xC00C), c.reset ? 0u : 0xFu);
        EXPECT_EQ(LogCount("phy debug 0x30"), 1u);  // the firmware leaves the PHY alone
    }
    sim::register_write(kM502, 0, 0x8C260, kStart);
    sim::m502_clear_log(kM502);
    for (UINT32 mode : {10u, 1u, 31u}) EXPECT_EQ(_IeeeOstraForceLinkMode(handle, mode, 0), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(_IeeeOstraForceLinkMode(handle, 0, 0), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(kM502, 0, 0x8C260), kStart);
    EXPECT_TRUE(sim::m502_log(kM502).empty());
}

TEST_F(Ieee40, TheBackplanePortOfThePlatformStopsItsPhyOnTheSidebandFirst) {
    TOSK_ADAPTER_NODE *node = OpenM502("", "m503", "0x5D40");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(IeeeStopTest(node), VEK_SUCCESS);
    std::vector<std::string> writes;
    for (const std::string &line : sim::m502_log(kM502))
        if (line.find("sideband write t2") != std::string::npos) writes.push_back(line.substr(line.find("t2")));
    // Registers 0x6C, 0x10C, 0x104, 0x100, 0x104 = 0xF000, 0x104 (the log in decimal).
    EXPECT_EQ(writes, (std::vector<std::string>{"t2 108 0", "t2 268 0", "t2 260 0", "t2 256 0", "t2 260 61440",
                                                "t2 260 0"}));
    ExpectGeneratorStopped(0);  // then the family's own stop
}

// The backplane port's own set-up, which no dispatch reaches: its sideband writes (destination 2) per type.
TEST_F(Ieee40, TheBackplanePortsSetUpWritesItsSidebandSequencePerType) {
    TOSK_ADAPTER_NODE *node = OpenM502("", "m503", "0x5D40");
    ASSERT_NE(node, nullptr);
    const struct {
        UINT32 type;
        std::vector<std::string> writes;  // "t2 <register> <value>", decimal as the log writes them
    } cases[] = {
        {31, {"t2 108 1", "t2 256 3204448256", "t2 260 2399143936", "t2 268 4026532863"}},
        {32, {"t2 108 1", "t2 256 2936012800", "t2 260 2399143936", "t2 268 4026532863"}},
        {33, {"t2 108 1", "t2 256 2399141888", "t2 272 1041204192", "t2 276 992", "t2 260 2399143936",
              "t2 268 4026532863"}},
        {34, {"t2 108 1", "t2 256 2399141888", "t2 272 715827882", "t2 276 682", "t2 260 2399143936",
              "t2 268 4026532863"}},
        {38, {"t2 108 1", "t2 256 2399141888", "t2 268 4026532010", "t2 268 4026728618", "t2 268 4026732714",
              "t2 268 4026740906", "t2 268 4026757290", "t2 268 4026790058", "t2 260 2399143936",
              "t2 268 4026790058"}},
        {35, {"t2 108 1"}},
        {0, {"t2 108 1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        sim::m502_clear_log(kM502);
        IEEE_TEST_PARAMETERS params{};
        EXPECT_EQ(_IeeeTesquinUniPhySetupTest(node, c.type, &params), VEK_SUCCESS);
        std::vector<std::string> writes;
        for (const std::string &line : sim::m502_log(kM502))
            if (line.find("sideband write t2") != std::string::npos) writes.push_back(line.substr(line.find("t2")));
        EXPECT_EQ(writes, c.writes);
    }
}

// The 10GBASE-T PHY of vendor 0x154 behind the 40 Gb card: 1000BASE-T and 100BASE-TX modes in 29.0xC501 after 250
// ms, 10GBASE-T modes in 1.0x0084; the firmware leaves the PHY alone around the set-up and the stop, which clears
// both registers; types 0-9 have no mode.
TEST_F(Ieee40, TheVendorPhyOfTheFortyGigabitCardTakesItsModesInItsOwnRegisters) {
    TOSK_ADAPTER_NODE *node = OpenM502("", "m502", "0x5C2A");
    ASSERT_NE(node, nullptr);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
    ASSERT_EQ(id >> 16, 0x154u);
    sim::Clause45Phy &phy = sim::m502_phy45(kM502);
    const struct {
        UINT32 type;
        uint16_t c501, r84;  // while the test runs, from 0x1003 and 0x0011 before it
    } cases[] = {
        {15, 0x1000, 0x0011}, {16, 0x3000, 0x0011}, {17, 0x5000, 0x0011}, {18, 0x7000, 0x0011}, {19, 0x9000, 0x0011},
        {10, 0x1003, 0x0011}, {11, 0x1001, 0x0011}, {12, 0x1002, 0x0011}, {13, 0x1001, 0x0011}, {14, 0x1000, 0x0011},
        {20, 0x1000, 0x2011}, {24, 0x1000, 0x8811}, {28, 0x1000, 0xA011}, {30, 0x1000, 0xE011},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        phy.poke(0x1D, 0xC501, 0x1003);
        phy.poke(1, 0x0084, 0x0011);
        sim::m502_clear_log(kM502);
        uint16_t c501 = 0, r84 = 0;
        StopAfter(1000, [&] {
            c501 = phy.peek(0x1D, 0xC501);
            r84 = phy.peek(1, 0x0084);
        });
        EXPECT_EQ(ToskPerformIeeeHssTest(node, c.type, 0, 0, &stop_), VEK_SUCCESS);
        EXPECT_EQ(c501, c.c501);
        EXPECT_EQ(r84, c.r84);
        EXPECT_EQ(phy.peek(0x1D, 0xC501), c.c501 & 0x1FFC);
        EXPECT_EQ(phy.peek(1, 0x0084), c.r84 & 0x03FF);
        // The set-up's stop, the set-up's end and the run's stop hand the PHY to the test; the set-up gives it back
        // to the firmware in between.
        EXPECT_EQ(LogCount("phy debug 0x30"), 3u);
    }
    for (UINT32 type : {1u, 9u}) {
        stop_ = 0;
        EXPECT_EQ(ToskPerformIeeeHssTest(node, type, 0, 0, &stop_), kNotSupported) << type;
    }
}

// A Marvell PHY on the 40 Gb family (the platform's 1000BASE-T port, its PHY on clause 22), set up directly (the
// platform's dispatch takes its own road): the 1000BASE-T modes in register 9 after register 0 = 0x9140 with the
// firmware kept off the PHY; the stop gives the PHY back to the firmware, clears them and writes 0x9140 again.
TEST_F(Ieee40, AMarvellPhyOfTheFamilyTakesTheGigabitModesInRegisterNine) {
    TOSK_ADAPTER_NODE *node =
        OpenM502("", "m503", "0x5D48", R"(, "media": {"profile": "copper", "phy_id": "0x01410DD0"})");
    ASSERT_NE(node, nullptr);
    UINT32 id = 0;
    ASSERT_EQ(VekGetPhyId(node->AdapterHandle, &id), VEK_SUCCESS);
    ASSERT_EQ(id, 0x01410DD0u);
    sim::Clause22Phy &phy = sim::m502_phy22(kM502);
    for (UINT32 type = 15; type <= 19; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        sim::m502_clear_log(kM502);
        const size_t before = phy.writes().size();
        IEEE_TEST_PARAMETERS params{};
        params.LinkMode = VekGetLinkMode(node->AdapterHandle);
        EXPECT_EQ(_IeeeOstraSetupTest(node, type, &params), VEK_SUCCESS);
        EXPECT_EQ(phy.peek(9), static_cast<uint16_t>((0x0300 & 0x1FFF) + 0x2000 * (type - 15)));
        EXPECT_EQ(phy.peek(16) & 0x0400, 0x0400);
        // Its own stop first (register 9's mode and register 16 bit 10 cleared, 0x9140), then the mode.
        ExpectInOrder(phy.writes(), before,
                      {{9, 0, 0xE000}, {16, 0, 0x0400}, Exact(0, 0x9140), {16, 0x0400, 0}, Exact(0, 0x9140),
                       Exact(9, static_cast<uint16_t>(0x0300 + 0x2000 * (type - 15)))},
                      "set-up");
        EXPECT_EQ(LogCount("phy debug 0x30"), 1u);  // the firmware left out for the mode
        const size_t atStop = phy.writes().size();
        EXPECT_EQ(IeeeStopTest(node), VEK_SUCCESS);
        ExpectInOrder(phy.writes(), atStop, {{9, 0, 0xE000}, {16, 0, 0x0400}, Exact(0, 0x9140)}, "stop");
        EXPECT_EQ(phy.peek(9) & 0xE000, 0);
        EXPECT_EQ(phy.peek(16) & 0x0400, 0);
    }
}

// The same PHY and the 10GBASE-T types 20-30: the set-up asks for register 1.0x0084, which a clause-22 PHY does
// not have (a clause-22 frame carries a five-bit register number, so the access refuses 0x84 rather than reach
// another register). The mode is not programmed, nothing is written for it, and the refusal is the result; the
// set-up's own stop still ran.
TEST_F(Ieee40, AMarvellPhyOfTheFamilyHasNoTenGigabitCopperModes) {
    TOSK_ADAPTER_NODE *node =
        OpenM502("", "m503", "0x5D48", R"(, "media": {"profile": "copper", "phy_id": "0x01410DD0"})");
    ASSERT_NE(node, nullptr);
    sim::Clause22Phy &phy = sim::m502_phy22(kM502);
    UINT16 probe = 0;
    const VEK_STATUS refused = VekReadPhyRegister16Ex(node->AdapterHandle, 1, 0x0084, &probe);
    ASSERT_EQ(refused, VEK_INVALID_PHY_REGISTER);
    for (UINT32 type = 20; type <= 30; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        const size_t before = phy.writes().size();
        IEEE_TEST_PARAMETERS params{};
        params.LinkMode = VekGetLinkMode(node->AdapterHandle);
        EXPECT_EQ(_IeeeOstraSetupTest(node, type, &params), refused);
        ExpectInOrder(phy.writes(), before, {{9, 0, 0xE000}, {16, 0, 0x0400}, Exact(0, 0x9140)}, "stop");
        EXPECT_EQ(phy.writes().size(), before + 3);
    }
}

TEST_F(Ieee40, AWindowThatNeverConfirmsItsAddressFailsAndSkipsTheWriteBuiltOnIt) {
    TOSK_ADAPTER_NODE *node = OpenM502(R"("serdes_window_stale": true)");
    ASSERT_NE(node, nullptr);
    sim::m502_set_serdes(kM502, 0x9838, 0xFF);
    UINT32 value = 0x5A5A;
    EXPECT_NE(_IeeeOstraReadRuvo(node->AdapterHandle, 0x9838, 7, 5, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x5A5Au);
    EXPECT_EQ(LogCount("debug read 0xA4038"), 10u);
    EXPECT_NE(_IeeeOstraWriteRuvo(node->AdapterHandle, 0x9838, 7, 5, 0), VEK_SUCCESS);
    EXPECT_EQ(sim::m502_serdes(kM502, 0x9838), 0xFFu);
    EXPECT_EQ(LogCount("serdes write"), 0u);
    // A whole word needs no read.
    EXPECT_EQ(_IeeeOstraWriteRuvo(node->AdapterHandle, 0x9838, 31, 0, 0x12), VEK_SUCCESS);
    EXPECT_EQ(sim::m502_serdes(kM502, 0x9838), 0x12u);
}

// The core and the diagnostics library reach an adapter family only through the node's slots and the family's back
// end: no file under src/ includes a header of an adapter module. The source tree is found above the test program
// (the build lies inside it).
TEST(IeeeLayering, NothingUnderSrcIncludesAModulesHeader) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path root = fs::read_symlink("/proc/self/exe", error).parent_path();
    while (!root.empty() && !(fs::is_regular_file(root / "src" / "diag" / "ieee.cpp") &&
                              fs::is_directory(root / "adapters" / "module5")))
        root = root == root.parent_path() ? fs::path() : root.parent_path();
    if (root.empty()) GTEST_SKIP() << "no source tree above the test program";
    std::vector<std::string> module_headers;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root / "adapters"))
        if (entry.path().extension() == ".h") module_headers.push_back(entry.path().filename().string());
    ASSERT_FALSE(module_headers.empty());
    std::vector<std::string> found;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(root / "src")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const size_t open = line.find("#include \"");
            if (open == std::string::npos) continue;
            const size_t start = open + 10, end = line.find('"', start);
            const std::string name = fs::path(line.substr(start, end - start)).filename().string();
            if (std::find(module_headers.begin(), module_headers.end(), name) != module_headers.end())
                found.push_back(fs::relative(entry.path(), root).string() + ": " + name);
        }
    }
    EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace diag_ieee_test

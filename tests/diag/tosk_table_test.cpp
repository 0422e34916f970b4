// The diagnostics library's promise to a user: a healthy adapter passes every test its back end lists. One row per
// simulated card and media profile, each with the set-up a user gives it (a link partner or plug, a scripted
// responder on the wire); every id the row's node lists runs through ToskPerformDiagnosticTest alone on its own copy
// of the row's freshly opened machine (tests/support/diag_table_row.cpp): in a child forked from a process that
// opened the adapter, or in a process of its own where its set-up differs, the row's processes side by side.
//
// Every listed id must answer 0, except the ids of kPending, each with the open issue that builds what it waits
// for. The pending list only shrinks: an issue that builds a test takes its ids off it, and a pending id that
// passes, or that its row no longer lists, fails the table. A pass of a test that sends frames fails too when the
// simulated function counted no frame while it ran; so does any violation in the card's access log. A card model
// of the simulator that no row covers fails the table, and so does a variant of a model that builds several (the
// model's `variants`, picked by its `variant_key` in the row's function): a new card joins it with its rows.
//
// Adding a card: its rows in kRows (the function of its machine file, "@NVM@" where an NVM file of its own goes),
// its model's frame counter in diag_table_row.cpp, and the pending ids its run shows, each with its issue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diag_table.h"
#include "gigabit_images.h"
#include "m502.h"
#include "m801_image.h"
#include "m901_image.h"
#include "models.h"
#include "nvm.h"
#include "processes.h"
#include "vekcodes.h"
#include "vektypes.h"

namespace diag_tosk_table_test {

namespace {

// ---- The open issues the pending ids wait for -----------------------------------------------------------------------

struct OpenIssue {
    int Number;
    const char *Title;
};

// A listed id that its row's back end leaves without a test by design: it stays pending for good.
constexpr int kNotBuiltHere = 0;
// A listed id whose test the family's own rules refuse on the row's card: it stays pending for good.
constexpr int kRefusedByTheFamily = -1;
// A listed loopback test on a port whose loopback, as the back end chooses it, the adapter module refuses.
constexpr int kLoopbackRefusedByTheModule = -2;

// A listed id whose test needs more of the card than the family gives it: it stays pending for good.
constexpr int kBeyondTheCard = -3;

const OpenIssue kIssues[] = {
    {kNotBuiltHere, "none: the back end's table leaves the test's slot empty on this MAC or PHY type (Not "
                    "Implemented)"},
    {kRefusedByTheFamily, "none: the family refuses the test on this card (the m503's default switch loopback sends "
                          "through the switch, and segmentation is refused with it: A parameter was invalid; the "
                          "fourth generation's time sync asks for PHY loopback, refused on a PHY not of a copper "
                          "type: Not Implemented)"},
    {kBeyondTheCard, "none: the test needs more of the card than its family gives it (the receive-filter test "
                     "programs six receive addresses; wdf2 has five, and the frame to the sixth never arrives)"},
    {kLoopbackRefusedByTheModule, "none: the back end takes the PHY loopback for the port (MAC type 6 off copper), "
                                  "which the adapter module refuses there: Error setting up loopback mode"},
};

const OpenIssue *IssueOf(int Number) {
    for (const OpenIssue &issue : kIssues) {
        if (issue.Number == Number) return &issue;
    }
    return nullptr;
}

// ---- The rows ---------------------------------------------------------------------------------------------------------

// A responder for the network test: the scripted far host echoes the diagnostics frames and answers their commands.
const std::string kResponder = R"("wire": {"peer": [{"role": "echo"}, {"role": "commands"}]})";

std::string M144(const std::string &Device, const std::string &Extra) {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "subsystem_vendor": "E6B9", "subsystem_device": "B3E4", "model": "m144",
              "nvm": "builtin:m144-placeholder-serial", "link_partner": {"eee": true},
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}], )" +
           kResponder + Extra + "}";
}

// ---- the m141 family: the m141 with its flash (a sealed bank 0 with the station address 02:A1:E5:07:00:00, firmware
// valid) and the m142 with the station address in its OTP
std::string M14x(const std::string &Model, const std::string &Device, const std::string &Nvm) {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "model": ")" + Model +
           R"(", "firmware": {"fwsm": "0x8002"}, "link_partner": {"eee": true},
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}], )" +
           Nvm + kResponder + "}";
}

std::vector<uint8_t> M141Flash() {
    std::vector<uint8_t> bytes(0x200000, 0xFF);
    std::vector<uint16_t> words(2048, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[0x10] = 0x8010;
    words[0x12] = 0x4000;
    words[0x2F] = 0xFFFF;
    words[0x37] = 0xFFFF;
    words[0x40] = 0x8020;
    words[0x41] = 0x0010;
    uint16_t sum = 0;
    for (size_t i = 0; i < 0x3F; ++i) sum = static_cast<uint16_t>(sum + words[i]);
    words[0x3F] = static_cast<uint16_t>(0xBABA - sum);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(words[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    return bytes;
}
// ---- end of the m141 family

// The m402's NVM: the built-in image of the byte-order tool's card with word 0 as a configured card has it (the
// size field 5 for 2048 words, the valid-image signature bits 7:6 = 01), and the checksum kept.
std::vector<uint16_t> M402Nvm() {
    std::vector<uint16_t> words = sim::builtin_nvm_image("m402-byte-reversed-vpd");
    words[0] = 0x0540;
    words[0x3F] = static_cast<uint16_t>(words[0x3F] - 0x0540);
    return words;
}

std::string M402(const std::string &Device, const std::string &Revision, const std::string &Extra = "") {
    return R"({"location": "0000:04:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "revision": ")" +
           Revision + R"(", "subsystem_vendor": "E6B9", "subsystem_device": "D85B", "model": "m402",
              "nvm": "@NVM@",
              "bars": [{"type": "mem64", "size": "0x40000"}, {"type": "mem64", "size": "0x4000"}],
              "link_partner": {}, )" +
           kResponder + Extra + "}";
}

// The first-generation card: the m402's function with its own model, and a third memory BAR for its MSI-X table
// (its flash window is the second).
std::string M401(const std::string &Device, const std::string &Revision) {
    std::string function = M402(Device, Revision);
    const std::string from = R"("model": "m402")";
    function.replace(function.find(from), from.size(), R"("model": "m401")");
    const std::string bars = R"({"type": "mem64", "size": "0x4000"}])";
    function.replace(function.find(bars), bars.size(),
                     R"({"type": "mem64", "size": "0x4000"}, {"type": "mem64", "size": "0x4000"}])");
    return function;
}

std::string M50x(const std::string &Model, const std::string &Device, bool Rdma = false) {
    // With the protocol engine the register BAR grows to 16 MB (registers below 8 MB, the flash window above).
    return R"({"location": "0000:0a:00.0", "vendor": "0xC41A", "device": ")" + Device + R"(", "model": ")" + Model +
           R"(", "nvm": "@NVM@", "bars": [{"type": "mem32", "size": ")" + (Rdma ? "0x1000000" : "0x800000") +
           R"("}, {"type": "mem32", "size": "0x8000"}],
              "link_partner": {}, )" +
           (Rdma ? R"("rdma": true, )" : "") + kResponder + "}";
}

std::string M202() {
    return R"({"location": "0000:05:00.0", "vendor": "C41A", "device": "F101", "revision": "0x08",
              "subsystem_vendor": "C41A", "subsystem_device": "0001", "model": "m202", "nvm": "@NVM@",
              "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"},
                       {"type": "mem32", "size": "0x20000"}],
              "link_partner": {}, )" +
           kResponder + "}";
}

std::string M301() {
    return R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "F202", "subsystem_vendor": "C41A",
              "subsystem_device": "7036", "pcie": false, "model": "m301", "nvm": "@NVM@",
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"},
                       {"type": "mem32", "size": "0x10000"}], )" +
           kResponder + "}";
}

std::string M701() {
    return R"({"location": "0000:0b:00.0", "vendor": "C41A", "device": "F601", "model": "m701", "switch": "s0",
              "bar4": true, "pep": 0, "mac": "02:00:00:00:07:01", "bars": [{"type": "mem32", "size": "0x400000"},
              {"type": "mem32", "size": "0x2000"}, {"type": "mem32", "size": "0x4000000"}]})";
}
// ---- the m701's virtual function: VF 0 of the switch, alone on its bus, its address parked by its PF
std::string M701Vf() {
    return R"({"location": "0000:0b:10.0", "vendor": "C41A", "device": "F60A", "model": "m701", "switch": "s0",
              "vf": 0, "mac": "02:00:00:00:07:10", "bars": [{"type": "mem32", "size": "0x400000"}]})";
}
// ---- end of the m701's virtual function

std::string M901() {
    return R"({"location": "0000:06:00.0", "vendor": "1678", "device": "4402", "subsystem_vendor": "1678",
              "subsystem_device": "0012", "model": "m901", "nvm": "@NVM@", "phy": "10g",
              "flash": {"chip": "heln1m", "image": "@FLASH@"}, "bars": [{"type": "mem32", "size": "0x1000"}], )" +
           kResponder + "}";
}

// ---- the 100 Gb device: its flash image as words
std::string M801() {
    return R"({"location": "0000:0b:00.0", "vendor": "C41A", "device": "F701", "model": "m801", "nvm": "@NVM@",
              "bars": [{"type": "mem64", "size": "0x2000000"}]})";
}
// ---- end of the 100 Gb device
// ---- the m111 family and the m130lan: copper ports with a link partner, their NVM sealed
std::string M111(const std::string &Model, const std::string &Device, const std::string &Extra) {
    return R"({"location": "0000:07:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "model": ")" + Model +
           R"(", "nvm": "@NVM@", "link_partner": {}, )" + kResponder + Extra + "}";
}
// ---- end of the m111 family and the m130lan
// ---- the older discrete gigabit cards: one port each with a link partner, an I/O window, their NVM sealed
std::string Older(const std::string &Model, const std::string &Device, const std::string &Extra) {
    return R"({"location": "0000:07:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "model": ")" + Model +
           R"(", "nvm": "@NVM@", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}],
              "link_partner": {}, )" + kResponder + Extra + "}";
}
// ---- end of the older discrete gigabit cards
// ---- the chipset LAN: the function of a generation with its PHY left in SMBus mode by the platform firmware,
// a link partner, its NVM in bank 0 of the platform flash
std::string ChipsetLan(const std::string &Generation, const std::string &Device) {
    return R"({"location": "0000:06:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "model": "chipsetlan", "generation": ")" + Generation +
           R"(", "pcie": false, "phy_in_smbus": true, "flash": {"chip": "family128k", "image": "@FLASH@"},
              "flash_region": {"base": 1, "limit": 2}, "link_partner": {"eee": true},
              "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x1000"}], )" +
           kResponder + "}";
}
// The chipset LAN's NVM in bank 0 of the platform flash (tests/support/gigabit_images.h).
std::vector<uint8_t> ChipsetLanFlash() {
    const std::string image = testsupport::ChipsetLanFlashImage();
    return {image.begin(), image.end()};
}
// ---- end of the chipset LAN

}  // namespace

std::map<std::string, std::string> Environment(const Row &R, const std::string &Machine) {
    std::map<std::string, std::string> env = {{"VEK_SIM_MACHINE", Machine}};
    if (R.Flags != nullptr) env["DIAG_TABLE_FLAGS"] = R.Flags;
    return env;
}

void PrintTo(const Row &R, std::ostream *Out) { *Out << R.Name; }

namespace {

// The 40 Gb shadow RAM with its bank-control bits (word 0, bits 7:6) marking a valid bank, resealed.
std::vector<uint16_t> M502ShadowRam() {
    std::vector<uint16_t> words = sim::m502_shadow_ram();
    words[0] = static_cast<uint16_t>((words[0] & ~0xC0u) | 0x40);
    words[0x3F] = sim::m502_checksum(words);
    return words;
}

// A sealed 64-word fast-ethernet EEPROM: the station address 02:A7:E5:20:05:01 in words 0-2, the modem bit (word
// 10 bit 0), words summing to 0xBABA.
std::vector<uint16_t> M202Eeprom() {
    std::vector<uint16_t> words(64);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x3000 + 5 * i);
    words[0] = 0xA702;
    words[1] = 0x20E5;
    words[2] = 0x0105;
    words[10] |= 0x0001;
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < words.size(); ++i) sum = static_cast<uint16_t>(sum + words[i]);
    words.back() = static_cast<uint16_t>(0xBABA - sum);
    return words;
}

std::vector<uint16_t> M901Eeprom() { return sim::m901_image({}); }
std::vector<uint16_t> M801Flash() {
    const std::vector<uint8_t> bytes = sim::m801::flash_image();
    std::vector<uint16_t> words(bytes.size() / 2);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// A sealed 64-word first 10 Gb EEPROM: the address 02:A7:E5:30:07:01, the valid signature in word 10.
std::vector<uint16_t> M301Eeprom() {
    std::vector<uint16_t> words(64);
    for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x2000 + 3 * i);
    words[0] = 0xA702;
    words[1] = 0x30E5;
    words[2] = 0x0107;
    words[10] = 0x4A21;
    words[13] = 0xF202;
    uint16_t sum = 0;
    for (size_t i = 0; i + 1 < words.size(); ++i) sum = static_cast<uint16_t>(sum + words[i]);
    words.back() = static_cast<uint16_t>(0xBABA - sum);
    return words;
}

// The m901's 1 MB flash with a written header: a blank part is never started.
std::vector<uint8_t> M901Flash() {
    std::vector<uint8_t> bytes(0x100000, 0xFF);
    std::fill(bytes.begin(), bytes.begin() + 16, 0x5A);
    return bytes;
}

// ---- third and fourth 10 Gb generations: a card whose flash ("family128k") holds a valid bank 0
std::string M40x(const std::string &Model, const std::string &Device) {
    // The fourth generation's firmware has loaded a valid image (FWSM bit 15).
    const std::string firmware = Model == "m403" ? "" : R"("firmware": {"fwsm": "0x8000"}, )";
    return R"({"location": "0000:08:00.0", "vendor": "C41A", "device": ")" + Device + R"(", "revision": "0x01",
              "model": ")" + Model + R"(", "flash": {"chip": "family128k", "image": "@NVM@"},
              "bars": [{"type": "mem64", "size": "0x80000"}, {"type": "mem64", "size": "0x4000"}],
              "link_partner": {}, )" +
           firmware + kResponder + "}";
}
std::vector<uint16_t> M40xFlash() {
    std::vector<uint16_t> words(0x10000, 0xFFFF);
    words[0] = 0x0040;  // bank 0 valid
    words[0x09] = 0x60;
    words[0x0A] = 0x68;
    for (uint16_t s : {0x60, 0x68}) {
        words[s] = 3;
        words[s + 1] = 0x1B02;
        words[s + 2] = 0x9E21;
        words[s + 3] = static_cast<uint16_t>(0x4052 + (s - 0x60) * 0x20);
    }
    // A sealed image: words 0x00-0x3E and the sections of pointers 0x03 and 0x06-0x0E sum to 0xBABA with word 0x3F.
    uint16_t sum = 0;
    for (size_t i = 0; i < 0x3F; ++i) sum = static_cast<uint16_t>(sum + words[i]);
    for (size_t p = 0x03; p <= 0x0E; ++p) {
        const uint16_t pointer = words[p];
        if (p == 0x04 || p == 0x05 || pointer == 0 || pointer == 0xFFFF) continue;
        for (size_t i = 1; i <= words[pointer] && words[pointer] != 0xFFFF; ++i) {
            sum = static_cast<uint16_t>(sum + words[pointer + i]);
        }
    }
    words[0x3F] = static_cast<uint16_t>(0xBABA - sum);
    return words;
}
// The fourth generation's sum also takes words 0x40 and 0x41.
std::vector<uint16_t> M404Flash() {
    std::vector<uint16_t> words = M40xFlash();
    words[0x3F] = static_cast<uint16_t>(words[0x3F] - words[0x40] - words[0x41]);
    return words;
}
// ---- end of third and fourth 10 Gb generations

// A sealed 256-word EEPROM of the m111 family and the m130lan: the station address 02:A1:E5:07:00:00, and the
// valid-image signature (bits 15:14 = 01) in word 0x0A, where the older cards keep it, and in word 0x12, where the
// m111 family does.
std::vector<uint16_t> M111Eeprom() {
    std::vector<uint16_t> words(256, 0xFFFF);
    std::fill(words.begin(), words.begin() + 0x40, 0);
    words[0] = 0xA102;
    words[1] = 0x07E5;
    words[2] = 0x0000;
    words[0x0A] = 0x4000;
    words[0x12] = 0x4000;
    uint16_t sum = 0;
    for (size_t i = 0; i < 0x3F; ++i) sum = static_cast<uint16_t>(sum + words[i]);
    words[0x3F] = static_cast<uint16_t>(0xBABA - sum);
    return words;
}

// A sealed 64-word Microwire EEPROM of the older discrete cards: the station address 02:A1:E5:07:00:00.
std::vector<uint16_t> OlderEeprom() {
    std::vector<uint16_t> words = M111Eeprom();
    words.resize(64);
    return words;
}

// ---- the variants of the card models: MAC types, PHYs and media a model's other device ids or keys give it
// The chipset LAN's function with its PHY out of SMBus mode at power-on: the generations whose bring-up has no road
// out of it (ukb8 to ukb10, and wdf2, whose PHY-id read takes a PHY answering all ones for one that answers).
std::string ChipsetLanAwake(const std::string &Generation, const std::string &Device) {
    std::string function = ChipsetLan(Generation, Device);
    const std::string from = R"("phy_in_smbus": true, )";
    function.erase(function.find(from), from.size());
    return function;
}
// The m503 as a user finds it: bound to its operating system's driver with its network interface up.
std::string M503Bound() {
    std::string function = M50x("m503", "0x5D41", true);
    function.insert(function.size() - 1, R"(, "os_driver": "ostra", "netdev": "eth4")");
    return function;
}
// The m901 with its port's other PHY kind, which its EEPROM names (PHY type 2, the 1 Gb PHY).
std::vector<uint16_t> M901Eeprom1g() {
    sim::M901Image image;
    image.phy_type[0] = 2;
    return sim::m901_image(image);
}
// The SoC variants' SFP ids with a dual-rate optic in the port's cage; the MDIO-PHY id 0x4AF4 with the selector
// its firmware sets (NW_MNG_IF_SEL 0x290020FB: the PHY at MDIO address 31).
std::string M404Sfp(const std::string &Model, const std::string &Device, const std::string &Selector = "") {
    std::string function = M40x(Model, Device);
    function.insert(function.size() - 1, R"(, "module": "dual_rate_sr")");
    if (!Selector.empty()) {
        const std::string from = R"("fwsm": "0x8000")";
        function.replace(function.find(from), from.size(), from + R"(, "nw_mng_if_sel": ")" + Selector + "\"");
    }
    return function;
}
std::string M901With(const std::string &Phy) {
    std::string function = M901();
    const std::string from = R"("phy": "10g")";
    function.replace(function.find(from), from.size(), R"("phy": ")" + Phy + "\"");
    return function;
}
// ---- end of the variants of the card models
// ---- the gigabit variants: a model's variant (and medium) as the machine file picks it
// The m113's, m114's and m121's image as a configured card has it: word 0x12 with their signature bits 14:9.
std::vector<uint16_t> M114Eeprom() {
    std::vector<uint16_t> words = M111Eeprom();
    words[0x12] = 0x7E00;
    words[0x3F] = static_cast<uint16_t>(words[0x3F] - (0x7E00 - 0x4000));
    return words;
}
std::string Variant(const std::string &Name, const std::string &Media = "") {
    return R"(, "variant": ")" + Name + R"(")" + (Media.empty() ? "" : R"(, "media": ")" + Media + R"(")");
}
// The MSI-X table of the m111 family's MAC type 31 in the function's second memory BAR.
const std::string kM111MsiX =
    R"(, "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "mem32", "size": "0x4000"}],
       "msix": {"bar": 1, "offset": "0x0"})";
// ---- end of the gigabit variants

const Row kRows[] = {
    {"m144_copper", "m144", M144("2D7F", ""), nullptr},
    {"m144_serdes", "m144", M144("2D7F", R"(, "media": "serdes")"), nullptr, true},
    // The external loopback resets the adapter and links at 10, 100 and 1000 Mb/s in turn: about 13 virtual
    // seconds on the SGMII PHYs and the m130lan.
    {"m144_sgmii_mdio", "m144", M144("2D7F", R"(, "media": "sgmii_mdio")"), nullptr, false, nullptr, 20000},
    {"m144_sgmii_i2c", "m144", M144("2D7F", R"(, "media": "sgmii_i2c")"), nullptr, false, nullptr, 20000},
    {"m145", "m144", M144("2D5E", ""), nullptr},
    // ---- the m115 profile of the m144 model: the m115 and the m116
    {"m115", "m144", M144("2D5A", ""), nullptr},
    // The congestion-notification receive test (id 36) runs once per ethertype filter, each run starting the
    // adapter and waiting for its link: about 22 virtual seconds.
    {"m116", "m144", M144("2D5B", ""), nullptr, false, nullptr, 30000},
    // ---- end of the m115 profile
    {"m141", "m141", M14x("m141", "2D5F", R"("flash": {"chip": "page2m", "image": "@FLASH@"}, "flash_secured": true, )"),
     nullptr, false, M141Flash},
    {"m142", "m142", M14x("m142", "2D60", R"("otp": "builtin:station", )"), nullptr},
    {"m402_backplane_rev0", "m402", M402("4A9C", "00"), M402Nvm, true},
    {"m402_backplane", "m402", M402("4A9C", "01"), M402Nvm},
    {"m402_sfp", "m402", M402("4AA6", "01", R"(, "module": "dual_rate_sr")"), M402Nvm},
    // The copper PHY's link comes up more slowly: the VLAN test's two link-ups need more than the default limit.
    {"m402_copper", "m402", M402("4AA4", "01"), M402Nvm, false, nullptr, 20000},
    {"m402_qsfp", "m402", M402("4AAE", "01", R"(, "module": "qsfp_sr")"), M402Nvm},
    {"m401", "m401", M401("4A80", "01"), M402Nvm},
    // The 40 Gb cards are opened with the operating system's driver unloaded (init flag bit 28): the library runs
    // their PF admin queue itself. Their switch filters what each function receives; the port VLAN test's 4096
    // frames, 81 of them waited for in vain, take about 47 virtual seconds. The m503 is the family's variant with
    // the RDMA protocol engine: its function carries the engine, with the 16 MB register BAR its doorbells need.
    {"m502", "m502", M50x("m502", "0x5C28"), M502ShadowRam, false, nullptr, 60000, nullptr, "0xF0000000"},
    {"m503", "m503", M50x("m503", "0x5D41", true), M502ShadowRam, false, nullptr, 60000, nullptr, "0xF0000000"},
    // The external loopback links at 10 and then at 100 Mb/s, about 7 virtual seconds each.
    {"m202", "m202", M202(), M202Eeprom, false, nullptr, 20000},
    // ---- the m202 whose PHY has the cable test (MAC type 0x1000F): it lists the TDR test (id 13) as well
    {"m202_cable", "m202",
     R"({"location": "0000:05:00.0", "vendor": "C41A", "device": "F101", "revision": "0x08",
         "subsystem_vendor": "C41A", "subsystem_device": "0001", "model": "m202", "nvm": "@NVM@",
         "bars": [{"type": "mem32", "size": "0x1000"}, {"type": "io", "size": "0x20"},
                  {"type": "mem32", "size": "0x20000"}],
         "media": {"profile": "copper", "phy_id": "0x03C60230"}, "link_partner": {}, )" +
         kResponder + "}",
     M202Eeprom, false, nullptr, 20000},
    // ---- end of the m202 whose PHY has the cable test
    {"m901", "m901", M901(), M901Eeprom, false, M901Flash},
    {"m301", "m301", M301(), M301Eeprom},
    {"m801", "m801", M801(), M801Flash},
    {"m403", "m403", M40x("m403", "4AC0"), M40xFlash},
    // The backplane link comes up after about 5 virtual seconds: the VLAN and link tests need more than the default.
    {"m404", "m404", M40x("m404", "4AD0"), M404Flash, false, nullptr, 20000},
    {"m404x", "m404x", M40x("m404x", "4AE0"), M404Flash},
    {"m404a", "m404a", M40x("m404a", "4AF0"), M404Flash},
    {"m111", "m111", M111("m111", "2D4D", ""), M111Eeprom},
    {"m130lan", "m130lan", M111("m130lan", "2D52", ""), M111Eeprom, false, nullptr, 20000},
    // ---- the m111's fibre and serdes ports and the m130lan's serdes port, their partners sending /C/
    {"m111_fiber", "m111", M111("m111", "2DA0", R"(, "media": "fiber")"), M111Eeprom},
    {"m111_serdes", "m111", M111("m111", "2DA3", R"(, "media": "serdes")"), M111Eeprom},
    {"m130lan_serdes", "m130lan", M111("m130lan", "2DA7", R"(, "media": "serdes")"), M111Eeprom},
    // ---- end of the m111's fibre and serdes ports
    // The RSS test gives each of the 128 receive queues its ring of 128 buffers of 15 KB: 256 MB of DMA memory.
    {"m701", "m701", M701(), nullptr, false, nullptr, 0, R"("dma_memory": "0x14000000")"},
    // ---- the m701's virtual function: the RSS test's receive rings take the PF row's DMA memory here too
    {"m701_vf", "m701", M701Vf(), nullptr, false, nullptr, 0, R"("dma_memory": "0x14000000")"},
    // ---- end of the m701's virtual function
    // ---- the older discrete gigabit cards
    {"m101", "m101", Older("m101", "2D44", ""), OlderEeprom},
    {"m103", "m103", Older("m103", "2D41", R"(, "media": "fiber")"), OlderEeprom},
    {"m109", "m109", Older("m109", "2D42", ""), OlderEeprom},
    {"m102", "m102", Older("m102", "2D49", ""), OlderEeprom},
    // ---- end of the older discrete gigabit cards
    // ---- the chipset LAN: wdf (m117 PHY) and wdf_gdk (m143 PHY), opened with the operating system's driver
    // unloaded (init flag bit 28): only then may the library reset and power-cycle the LAN PHY, and set its link up.
    // The external loopback links at 10, 100 and 1000 Mb/s in turn: about 19 virtual seconds.
    {"chipsetlan_wdf", "chipsetlan", ChipsetLan("wdf", "2D56"), nullptr, false, ChipsetLanFlash, 30000, nullptr,
     "0xF0000000"},
    {"chipsetlan_gdk", "chipsetlan", ChipsetLan("wdf_gdk", "2D58"), nullptr, false, ChipsetLanFlash, 30000, nullptr,
     "0xF0000000"},
    // ---- end of the chipset LAN
    // ---- the variants of the card models
    // The chipset LAN's other generations, each with its default PHY, opened as the wdf rows are.
    {"chipsetlan_ukb9", "chipsetlan", ChipsetLanAwake("ukb9", "2D54"), nullptr, false, ChipsetLanFlash, 30000, nullptr,
     "0xF0000000"},
    {"chipsetlan_ukb10", "chipsetlan", ChipsetLanAwake("ukb10", "2D55"), nullptr, false, ChipsetLanFlash, 30000, nullptr,
     "0xF0000000"},
    {"chipsetlan_wdf2", "chipsetlan", ChipsetLanAwake("wdf2", "2D57"), nullptr, false, ChipsetLanFlash, 30000, nullptr,
     "0xF0000000"},
    // wdf_ytc finds its banks from the flash's byte 0: the image's bank 0 is its bank 1 there, and its commits
    // erase and fill the other from byte 0.
    {"chipsetlan_ytc", "chipsetlan", ChipsetLan("wdf_ytc", "2D59"), nullptr, false, ChipsetLanFlash, 30000, nullptr,
     "0xF0000000"},
    // The bypass cards of the second and third generations (function 0 with its bypass controller); the second
    // generation's has SFP+ cages, its optic in the port.
    {"m402_bypass", "m402", M402("4AAB", "01", R"(, "module": "dual_rate_sr")"), M402Nvm},
    {"m403_bypass", "m403", M40x("m403", "4AC2"), M40xFlash},
    // The SoC variants' copper ids: the external 10GBASE-T PHY, and SoC-a's SGMII PHY.
    {"m404x_copper", "m404x", M40x("m404x", "4AE4"), M404Flash, false, nullptr, 20000},
    {"m404a_copper", "m404a", M40x("m404a", "4AF3"), M404Flash, false, nullptr, 20000},
    {"m404a_sgmii", "m404a", M40x("m404a", "4AF9"), M404Flash, false, nullptr, 20000},
    // The SoC variants' SFP ids: SoC-x's with its retimer, SoC-a's, and SoC-a's with the MDIO PHY.
    {"m404x_sfp", "m404x", M404Sfp("m404x", "4AE6"), M404Flash},
    {"m404a_sfp", "m404a", M404Sfp("m404a", "4AF6"), M404Flash},
    {"m404a_sfp_mdio", "m404a", M404Sfp("m404a", "4AF4", "0x290020FB"), M404Flash},
    {"m901_1g", "m901", M901With("1g"), M901Eeprom1g, false, M901Flash},
    {"m503_bound", "m503", M503Bound(), M502ShadowRam, false, nullptr, 60000, nullptr, "0xF0000000"},
    // ---- end of the variants of the card models
    // ---- the gigabit variants: each MAC type, PHY and medium of the m111 family and the older cards that the rows
    // above leave out, the m141 built without a flash (its NVM from the OTP) and the m115 whose circuit-breaker
    // diagnostics are always on
    {"m112", "m111", M111("m111", "2D4E", Variant("m112")), M111Eeprom},
    {"m112_fiber", "m111", M111("m111", "2DA2", Variant("m112", "fiber")), M111Eeprom},
    {"m112_serdes", "m111", M111("m111", "2DA5", Variant("m112", "serdes")), M111Eeprom},
    {"m113", "m111", M111("m111", "2D4F", Variant("m113")), M114Eeprom},
    // The external loopback's three speeds take about 10.6 virtual seconds on the xk PHY of MAC type 31.
    {"m114", "m111", M111("m111", "2D50", Variant("m114") + kM111MsiX), M114Eeprom, false, nullptr, 20000},
    {"m121", "m111", M111("m111", "2D51", Variant("m121") + kM111MsiX), M114Eeprom, false, nullptr, 20000},
    {"m106", "m101", Older("m101", "2D45", Variant("m106")), OlderEeprom},
    {"m106_fiber", "m101", Older("m101", "2DA9", Variant("m106", "fiber")), OlderEeprom},
    {"m106_rev3", "m101", Older("m101", "2D46", Variant("m106_rev3")), OlderEeprom},
    {"m106_rev3_serdes", "m101", Older("m101", "2DAD", Variant("m106_rev3", "serdes")), OlderEeprom},
    {"m107", "m101", Older("m101", "2D47", Variant("m107")), OlderEeprom},
    {"m107_rev3", "m101", Older("m101", "2D48", Variant("m107_rev3")), OlderEeprom},
    {"m101_fiber", "m101", Older("m101", "2DA8", R"(, "media": "fiber")"), OlderEeprom},
    {"m105", "m109", Older("m109", "2D43", Variant("m105")), OlderEeprom},
    {"m105_fiber", "m109", Older("m109", "2DB2", Variant("m105", "fiber")), OlderEeprom},
    {"m109_fiber", "m109", Older("m109", "2DAF", R"(, "media": "fiber")"), OlderEeprom},
    {"m102_rev2", "m102", Older("m102", "2D4A", Variant("m102_rev2")), OlderEeprom},
    {"m108", "m102", Older("m102", "2D4B", Variant("m108")), OlderEeprom},
    {"m108_rev2", "m102", Older("m102", "2D4C", Variant("m108_rev2")), OlderEeprom},
    {"m141_flashless", "m141", M14x("m141", "2D63", R"("otp": "builtin:station", )"), nullptr},
    {"m115_cb", "m144", M144("2DB1", ""), nullptr},
    // ---- end of the gigabit variants
};

// ---- the variants of the card models: each needs a row of its model whose function carries the text (the
// variants a model names itself, by its `variant_key`, come from the simulator: VariantsToCover)
const struct {
    const char *Model;
    const char *Text;
} kVariants[] = {
    {"chipsetlan", R"("generation": "ukb9")"},
    {"chipsetlan", R"("generation": "ukb10")"},
    {"chipsetlan", R"("generation": "wdf2")"},
    {"chipsetlan", R"("generation": "wdf_ytc")"},
    {"m402", R"("device": "4AAB")"},
    {"m403", R"("device": "4AC2")"},
    {"m404x", R"("device": "4AE4")"},
    {"m404a", R"("device": "4AF3")"},
    {"m404a", R"("device": "4AF9")"},
    {"m404x", R"("device": "4AE6")"},
    {"m404a", R"("device": "4AF6")"},
    {"m404a", R"("device": "4AF4")"},
    {"m901", R"("phy": "1g")"},
    {"m503", R"("os_driver": "ostra")"},
    {"m701", R"("vf": 0)"},
};
// ---- end of the variants of the card models

// Models of the simulator that are no adapter of a back end: the platform's own and the test-only module's cards.
const struct {
    const char *Model;
    const char *Why;
} kNotAdapters[] = {
    {"bare", "a function with only its identity"},
    {"selftest", "the platform's own register file"},
    {"flashbench", "the flash engines' bench card of the test-only module"},
    {"regtest", "the register, memory and interrupt card of the test-only module"},
    {"chipsetbridge", "the chipset's bridge function that holds the platform's SPI controller"},
};

// Families the system gives no diagnostics back end: their list answers 0xC5DA0003 "Not Implemented" and no id
// runs.
const struct {
    const char *Model;
    const char *Why;
} kNoBackEnd[] = {
    {"m801", "module 7, the 100 Gb family, has no diagnostics back end"},
};

}  // namespace

bool NoBackEnd(const char *Model) {
    return std::any_of(std::begin(kNoBackEnd), std::end(kNoBackEnd),
                       [Model](const auto &n) { return std::string(n.Model) == Model; });
}

namespace {

// ---- What a cell may answer ---------------------------------------------------------------------------------------

const Pending kPending[] = {
    // Gigabit (module 0): the back end's pending slots, and the family's EEE parameters and wake-up registers.
    // The M145 (MAC type 67) lists the tuple test by its 5-tuple capability, but the back end's table fills the
    // tuple slots (16 and 85) for MAC types 64 and 65 only, as the family's test table has them: the test answers
    // "Not Implemented" there by design, and no issue builds it.
    {"m145", 32, kNotBuiltHere},
    // The SGMII profiles' external M88 PHY (PHY type 2) on the M144's MAC type 65 has no row in the gigabit cable
    // choice: slots 44 and 82 stay empty by design, so the TDR test answers "Not Implemented".
    {"m144_sgmii_mdio", 13, kNotBuiltHere},
    {"m144_sgmii_i2c", 13, kNotBuiltHere},
    // The m141 family: the back end's pending slots, its own pending tests, and the register, MSI-X and offload
    // tests its cards do not pass yet.
    // 10 Gb (module 3): the back end's pending slots; tests that need the data path or the steering and security
    // set-up; the list itself of the 40 Gb cards.
    // ---- the 40 Gb cards: the m503's segmentation under its switch loopback
    {"m503", 19, kRefusedByTheFamily},
    // ---- end of the 40 Gb cards
    // ---- the variants of the card models: wdf2's receive-filter test wants a sixth receive address
    {"chipsetlan_wdf2", 31, kBeyondTheCard},
    // The SoC-a SGMII copper PHY (no copper PHY type of the family's): the PHY loopback test's slot is filled for
    // PHY types 2, 3 and 6 only, and the fourth generation's time-sync test runs in PHY loopback on every PHY but
    // the SoC's internal ones, which the family refuses on a PHY that is not of a copper type.
    {"m404a_sgmii", 6, kNotBuiltHere},
    {"m404a_sgmii", 30, kRefusedByTheFamily},
    // The SFP ids' PHY is a module type, no copper type: their time-sync test is refused as on the SGMII PHY.
    {"m404x_sfp", 30, kRefusedByTheFamily},
    {"m404a_sfp", 30, kRefusedByTheFamily},
    {"m404a_sfp_mdio", 30, kRefusedByTheFamily},
    // ---- end of the variants of the card models
    // ---- the older discrete gigabit cards: the back end's pending slots, and the cards' packet buffers and
    // transmit path
    // The m102's first YRD PHY (PHY type 3) on MAC type 11 has no row in the gigabit cable choice: slots 44 and 82
    // stay empty by design, so the TDR test answers "Not Implemented".
    {"m102", 13, kNotBuiltHere},
    // ---- end of the older discrete gigabit cards
    // ---- third and fourth 10 Gb generations: the back end's tests on these cards wait for the 10 Gb back-end,
    // data-path and steering issues as on the m402
    // The SoC variants: the back-end tests of the fourth generation, and what their set-up still lacks.
    // The NVM security test (55) is listed from the fourth generation on while the family leaves its slot empty:
    // it answers "Not Implemented" by design.
    {"m404x", 55, kNotBuiltHere},
    {"m404a", 55, kNotBuiltHere},
    {"m404", 55, kNotBuiltHere},
    // ---- end of third and fourth 10 Gb generations
    // ---- the gigabit variants: the m105's fibre port (MAC type 6) loops back in its PHY by the back end's choice,
    // which the gigabit module refuses off copper; the loopback tests, and the filter test that sends through the
    // loopback, cannot run there
    {"m105_fiber", 6, kLoopbackRefusedByTheModule},
    {"m105_fiber", 17, kLoopbackRefusedByTheModule},
    {"m105_fiber", 18, kLoopbackRefusedByTheModule},
    {"m105_fiber", 31, kLoopbackRefusedByTheModule},
    // ---- end of the gigabit variants
    // ---- the m701's virtual function: four queues of its own, where the register test writes and reads back the
    // ring registers of all 256 queue blocks (a VF's past its fourth read all ones) and the RSS test spreads its
    // frames over the 128 queues of the family's redirection table (a frame hashed past the fourth never arrives)
    {"m701_vf", 3, kBeyondTheCard},
    {"m701_vf", 41, kBeyondTheCard},
    // ---- end of the m701's virtual function
};

// The set-up a user gives one test on a row (its name or model) in place of the row's own: the 10 Gb cards' external
// loopback test runs with a loopback plug in the port (the link partner and the wire's far end) instead of the
// partner and the responder; in an SFP+ cage the plug is the module (a loopback plug module in place of the optic:
// the link reset sets no speed in loopback, so a dual-rate optic's rate select stays low under the MAC's 10 Gb/s
// mode and links at no speed).
const struct {
    const char *Row;
    UINT32 Id;
} kPlugged[] = {
    {"m402", 8},
    {"m403", 8},
    {"m404", 8},
    {"m404x_sfp", 8},
    {"m404a_sfp", 8},
    {"m404a_sfp_mdio", 8},
};
const std::pair<std::string, std::string> kPlug[] = {{R"("link_partner": {})", R"("link_partner": "plug")"},
                                                     {kResponder, R"("wire": "plug")"},
                                                     {R"("module": "dual_rate_sr")", R"("module": "loopback_plug")"}};

// Ids a back end lists that the dispatcher gives no test: they answer 0xC5DA0003 "Not Implemented" on every card
// as the test interface specifies, and no issue builds them.
const struct {
    UINT32 Id;
    const char *Why;
} kNoTest[] = {
    {7, "\"Tranceiver Loopback\": named, listed by the 10 Gb back end, without a test of its own"},
};

// Tests that send no frame by what they test: NVM, FIFO memory, registers, interrupts, link, cable, GVR, PHY power,
// MSI-X, alarms, shadow RAM, NVM security, the RDMA engine's start and stop, flash, NVM autoload.
const std::set<UINT32> kSendsNoFrame = {1, 2, 3, 4, 11, 13, 15, 16, 42, 43, 44, 47, 49, 55, 62, 63, 64};

// Each test is stopped after this much virtual time, as a user would; a stopped test has not passed.
constexpr unsigned kVirtualLimitMs = 10000;
// Tests a user waits longer for on every row of a model (its name or a row's), whatever the row's own limit.
const struct {
    const char *Row;
    UINT32 Id;
    unsigned LimitMs;
} kLongTests[] = {
    // The 10 Gb IPsec test installs 1024 associations first: about 1.7 million table commands of 30 virtual us
    // each (a command completes 20 us after it is written, the library polls 10 us apart and waits 10 us after
    // it), 51 to 55 virtual seconds before the first frame.
    {"m402", 28, 90000},
    {"m403", 28, 90000},
    {"m404", 28, 90000},
    // The IPsec test with segmentation installs the same associations before its frames.
    {"m402", 29, 90000},
    {"m403", 29, 90000},
    {"m404", 29, 90000},
    // The BCN receive test runs once for each of the eight EtherType filters, each pass with its own link poll.
    {"m402", 36, 20000},
    {"m403", 36, 20000},
    {"m404x", 36, 20000},
    {"m404a", 36, 20000},
    {"m404", 36, 60000},
    {"m402_copper", 36, 60000},
};
bool Covers(const Pending &P, const Row &R) { return std::string(P.Row) == R.Name || std::string(P.Row) == R.Model; }

std::string WaitsFor(const Pending &P) {
    const OpenIssue *issue = IssueOf(P.Issue);
    return "issue " + std::to_string(P.Issue) + " \"" + (issue != nullptr ? issue->Title : "?") + "\"";
}

}  // namespace

const std::span<const Row> kRowList{kRows};

const Pending *PendingOf(const Row &R, UINT32 Id) {
    for (const Pending &p : kPending) {
        if (Covers(p, R) && p.Id == Id) return &p;
    }
    return nullptr;
}

bool NoTest(UINT32 Id) {
    return std::any_of(std::begin(kNoTest), std::end(kNoTest), [Id](const auto &n) { return n.Id == Id; });
}

bool SendsNoFrame(UINT32 Id) { return kSendsNoFrame.count(Id) != 0; }

bool Plugged(const Row &R, UINT32 Id) {
    return std::any_of(std::begin(kPlugged), std::end(kPlugged), [&](const auto &p) {
        return p.Id == Id && (std::string(p.Row) == R.Name || std::string(p.Row) == R.Model);
    });
}

unsigned LimitMs(const Row &R, UINT32 Id) {
    unsigned limit_ms = R.VirtualLimitMs != 0 ? R.VirtualLimitMs : kVirtualLimitMs;
    for (const auto &l : kLongTests) {
        const bool covers = std::string(l.Row) == R.Name || std::string(l.Row) == R.Model;
        if (covers && l.Id == Id) limit_ms = std::max(limit_ms, l.LimitMs);
    }
    return limit_ms;
}

std::vector<Cell> CellsOf(const std::string &Out) {
    std::vector<Cell> cells;
    for (const std::string &line : testsupport::Lines(Out)) {
        unsigned id = 0, status = 0;
        unsigned long long frames = 0, problems = 0, virtual_ms = 0;
        if (std::sscanf(line.c_str(), "run %u 0x%x frames %llu problems %llu virtual_ms %llu", &id, &status, &frames,
                        &problems, &virtual_ms) == 5) {
            cells.push_back({true, status, frames, problems, virtual_ms, line.find(" stopped") != std::string::npos, id});
        }
    }
    return cells;
}

std::string ChangedLines(const std::string &Out) {
    std::string changed;
    for (const std::string &line : testsupport::Lines(Out)) {
        if (line.rfind("changed ", 0) == 0) changed += "\n" + line;
    }
    return changed;
}

Cell CellOf(const testsupport::ProcessResult &Result) {
    const std::vector<Cell> cells = CellsOf(Result.out);
    return cells.empty() ? Cell{} : cells.back();
}

std::vector<UINT32> ListedIds(const std::string &Out, UINT32 *ListStatus) {
    std::vector<UINT32> ids;
    *ListStatus = 1;
    for (const std::string &line : testsupport::Lines(Out)) {
        std::istringstream in(line);
        std::string word, status;
        if (!(in >> word >> status) || word != "list") continue;
        *ListStatus = static_cast<UINT32>(std::stoul(status, nullptr, 16));
        for (UINT32 id; in >> id;) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }
    return ids;
}

std::string Hex(UINT32 Value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", Value);
    return text;
}

std::string Machine(const Row &R, const testsupport::TempDir &Dir, const std::string &Copy, UINT32 Id) {
    std::string function = R.Function;
    for (const auto &p : kPlugged) {
        if (p.Id != Id || (std::string(p.Row) != R.Name && std::string(p.Row) != R.Model)) continue;
        for (const auto &[from, to] : kPlug) {
            const size_t at = function.find(from);
            if (at != std::string::npos) function.replace(at, from.size(), to);
        }
    }
    if (R.Nvm != nullptr) {
        const std::vector<uint16_t> words = R.Nvm();
        const std::filesystem::path nvm = Dir / ("nvm-" + Copy + ".bin");
        std::ofstream(nvm, std::ios::binary)
            .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(words.size() * 2));
        function.replace(function.find("@NVM@"), 5, nvm.string());
    }
    if (R.Flash != nullptr) {
        const std::vector<uint8_t> bytes = R.Flash();
        const std::filesystem::path flash = Dir / ("flash-" + Copy + ".bin");
        std::ofstream(flash, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        function.replace(function.find("@FLASH@"), 7, flash.string());
    }
    const std::filesystem::path machine = Dir / ("machine-" + Copy + ".json");
    const std::string top = R.Machine == nullptr ? "" : std::string(R.Machine) + ", ";
    // No cell reads the driver's request log or the trace back: the machine keeps neither, for a test's
    // millions of requests would otherwise cost a third of its time.
    testsupport::WriteFile(machine, "{" + top + R"("keep_trace": false, "functions": [)" + function + "]}");
    return machine.string();
}

namespace {

class DiagTable : public ::testing::TestWithParam<Row> {};

// One id's run in a forked process: its "run" line, the lines its child printed before it, and the child's exit
// status (or minus its signal) when it ended without its line or with a failure after it.
struct IdRun {
    diag_tosk_table_test::Cell Cell;
    std::string Out;
    std::optional<int> Lost;
};

IdRun ForkedRun(const testsupport::ProcessResult &Result, UINT32 Id) {
    IdRun run;
    std::string lines;
    for (const std::string &line : testsupport::Lines(Result.out)) {
        if (line.rfind("open problems ", 0) == 0) continue;
        lines += line + "\n";
        const std::vector<Cell> cells = CellsOf(line);
        unsigned id = 0;
        int status = 0;
        const bool lost = std::sscanf(line.c_str(), "lost %u %d", &id, &status) == 2;
        if (!lost && cells.empty()) continue;
        if (lost ? id == Id : cells[0].Id == Id) {
            run.Out += lines;
            if (lost) run.Lost = status;
            else run.Cell = cells[0];
        }
        lines.clear();
    }
    return run;
}

// The violations the open of a forked process left ("open problems <n>").
size_t OpenProblems(const std::string &Out) {
    for (const std::string &line : testsupport::Lines(Out)) {
        unsigned long long problems = 0;
        if (std::sscanf(line.c_str(), "open problems %llu", &problems) == 1) return problems;
    }
    return 0;
}

TEST_P(DiagTable, EveryListedTestPassesOrWaitsForItsIssue) {
    const Row &row = GetParam();
    if (kSanitizerSlice && !row.InSanitizerSlice) GTEST_SKIP() << "the sanitizer build runs the slice's rows only";
    testsupport::TempDir dir;

    // The list, as the row's node gives it.
    const std::vector<testsupport::ProcessResult> listed = testsupport::RunPool(
        {{DIAG_TABLE_ROW, {"list"}, Environment(row, Machine(row, dir, "list")), "list"}}, 1, dir.path(), kRowLimit);
    UINT32 list_status = 1;
    const std::vector<UINT32> ids = ListedIds(listed[0].out, &list_status);
    ASSERT_EQ(listed[0].exit_status, 0) << listed[0].out << listed[0].err;
    std::set<UINT32> seen;
    size_t passed = 0, pending = 0;
    if (NoBackEnd(row.Model)) {
        EXPECT_EQ(list_status, kNotImplemented) << row.Name << ": a family without a back end lists nothing";
        return;
    }
    if (list_status != VEK_SUCCESS) {
        const Pending *p = PendingOf(row, kList);
        ASSERT_NE(p, nullptr) << row.Name << ": the list answers " << Hex(list_status);
        seen.insert(kList);
        ++pending;
    } else {
        EXPECT_EQ(PendingOf(row, kList), nullptr) << row.Name << ": the list answers now: take it off the pending list";
    }

    // Every id on its own copy of the machine: an id whose set-up is its own (a plug) in a process of its own, the
    // others in kParallel processes that each open the adapter once and run each of their ids in a child forked from
    // the open, with its own copy of the machine's files (the m402's NVM each child leaves kept for the check below).
    std::vector<UINT32> own, forked;
    for (UINT32 id : ids) (Plugged(row, id) ? own : forked).push_back(id);
    const size_t groups = std::min(kParallel, forked.size());
    std::vector<testsupport::Job> jobs;
    std::map<UINT32, size_t> job_of;
    const bool keeps_nvm = std::string(row.Model) == "m402" && row.Nvm != nullptr;
    for (size_t g = 0; g < groups; ++g) {
        const std::string name = "forked" + std::to_string(g);
        testsupport::Job job{DIAG_TABLE_ROW, {"fork", "-"}, Environment(row, Machine(row, dir, name)), name};
        if (keeps_nvm) job.env["DIAG_TABLE_KEEP"] = dir.path().string();
        for (size_t i = g; i < forked.size(); i += groups) {
            job.args.push_back(std::to_string(forked[i]) + ":" + std::to_string(LimitMs(row, forked[i])));
            job_of[forked[i]] = jobs.size();
        }
        jobs.push_back(job);
    }
    for (UINT32 id : own) {
        const std::string name = "id" + std::to_string(id);
        job_of[id] = jobs.size();
        jobs.push_back({DIAG_TABLE_ROW,
                        {"run", std::to_string(id), std::to_string(LimitMs(row, id))},
                        Environment(row, Machine(row, dir, name, id)),
                        name});
    }
    const std::vector<testsupport::ProcessResult> results = testsupport::RunPool(jobs, kParallel, dir.path(), kRowLimit);
    // The open of each forked process counts its violations apart from its ids': they fail the row, once.
    for (size_t g = 0; g < groups; ++g) {
        const size_t open_problems = OpenProblems(results[g].out);
        if (open_problems != 0) {
            ADD_FAILURE() << row.Name << ": the adapter's open leaves " << open_problems
                          << " violations in the card's access log";
            break;
        }
    }

    for (const UINT32 id : ids) {
        const size_t job = job_of.at(id);
        const bool is_forked = job < groups;
        const IdRun run = is_forked ? ForkedRun(results[job], id) : IdRun{CellOf(results[job]), results[job].out, {}};
        const Cell &cell = run.Cell;
        const std::string where = std::string(row.Name) + " id " + std::to_string(id);
        if (!cell.Ran || run.Lost) {
            const int status = run.Lost ? *run.Lost : results[job].exit_status;
            ADD_FAILURE() << where << ": no answer ("
                          << (run.Lost && status < 0 ? "signal " + std::to_string(-status)
                                                     : "exit status " + std::to_string(status))
                          << ")\n" << (is_forked ? run.Out : "") << results[job].err;
            continue;
        }
        EXPECT_EQ(cell.Problems, 0u) << where << ": the card's access log has violations, or the test changed a "
                                     << "record its caller gave" << ChangedLines(run.Out);
        // The 10 Gb second generation's tests leave its EEPROM as they found it, word for word.
        if (keeps_nvm) {
            std::vector<uint16_t> left(row.Nvm().size());
            const std::string nvm = is_forked ? "nvm-forked" + std::to_string(job) + ".bin-id" + std::to_string(id)
                                              : "nvm-id" + std::to_string(id) + ".bin";
            std::ifstream(dir.path() / nvm, std::ios::binary)
                .read(reinterpret_cast<char *>(left.data()), static_cast<std::streamsize>(left.size() * 2));
            EXPECT_EQ(left, row.Nvm()) << where << ": the NVM file changed";
        }
        const bool pass = cell.Status == VEK_SUCCESS && !cell.Stopped;
        if (NoTest(id)) {
            EXPECT_EQ(cell.Status, kNotImplemented) << where << ": an id without a test answers " << Hex(cell.Status);
            continue;
        }
        if (const Pending *p = PendingOf(row, id)) {
            seen.insert(id);
            ++pending;
            EXPECT_FALSE(pass && (cell.Frames > 0 || SendsNoFrame(id)))
                << where << " passes now: take it off the pending list (" << WaitsFor(*p) << ")";
            continue;
        }
        EXPECT_TRUE(pass) << where << " answers " << Hex(cell.Status) << (cell.Stopped ? ", stopped" : "") << " after "
                          << cell.VirtualMs << " virtual ms";
        if (pass && !SendsNoFrame(id)) {
            EXPECT_GT(cell.Frames, 0u) << where << " passes without a frame sent or received";
        }
        passed += pass ? 1 : 0;
    }
    // A pending entry whose id the row no longer lists is stale.
    for (const Pending &p : kPending) {
        if (Covers(p, row) && seen.count(p.Id) == 0 && std::string(p.Row) == row.Name) {
            ADD_FAILURE() << row.Name << " id " << p.Id << " is pending but not listed: take it off the pending list";
        }
    }
    std::printf("%s: %zu listed, %zu pass, %zu pending\n", row.Name, ids.size(), passed, pending);
}

INSTANTIATE_TEST_SUITE_P(Rows, DiagTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &Info) { return std::string(Info.param.Name); });

// A variant a row of its model must build: the machine-file text that picks it (`"key": "value"`), or, for the
// default variant of a model that names its variants, also a function without the key.
struct VariantNeed {
    std::string Model;
    std::string Text;
    std::string DefaultKey;  // non-empty: a function without `"DefaultKey":` builds the variant too
};

// What the table must cover: each variant a model of the simulator names (its `variant_key` and `variants`) and
// each of kVariants.
std::vector<VariantNeed> VariantsToCover() {
    std::vector<VariantNeed> needs;
    for (const std::string &model : sim::builtin_model_names()) {
        const sim::ModelDefinition *definition = sim::find_model(model);
        if (definition == nullptr) continue;
        for (size_t i = 0; i < definition->variants.size(); ++i) {
            needs.push_back({model, "\"" + definition->variant_key + "\": \"" + definition->variants[i] + "\"",
                             i == 0 ? definition->variant_key : std::string()});
        }
    }
    for (const auto &v : kVariants) needs.push_back({v.Model, v.Text, {}});
    return needs;
}

bool Builds(const Row &R, const VariantNeed &Need) {
    if (Need.Model != R.Model) return false;
    if (R.Function.find(Need.Text) != std::string::npos) return true;
    return !Need.DefaultKey.empty() && R.Function.find("\"" + Need.DefaultKey + "\":") == std::string::npos;
}

// Every card model of the simulator, and every variant of a model that builds several, has a row, or is no adapter;
// every pending entry names a row or model of the table and an open issue of the list.
TEST(DiagTableRows, EveryCardModelIsCovered) {
    for (const std::string &model : sim::builtin_model_names()) {
        const bool row = std::any_of(std::begin(kRows), std::end(kRows), [&](const Row &r) { return model == r.Model; });
        const bool apart = std::any_of(std::begin(kNotAdapters), std::end(kNotAdapters),
                                       [&](const auto &n) { return model == n.Model; });
        EXPECT_TRUE(row || apart) << "the card model \"" << model << "\" has no row in the diagnostics table";
        EXPECT_FALSE(row && apart) << model;
        EXPECT_NE(sim::find_model(model), nullptr) << model;
    }
    for (const VariantNeed &need : VariantsToCover()) {
        EXPECT_TRUE(std::any_of(std::begin(kRows), std::end(kRows), [&](const Row &r) { return Builds(r, need); }))
            << "the " << need.Model << " variant " << need.Text << " has no row in the diagnostics table";
    }
    for (const Pending &p : kPending) {
        EXPECT_TRUE(std::any_of(std::begin(kRows), std::end(kRows), [&](const Row &r) { return Covers(p, r); }))
            << p.Row << " id " << p.Id;
        EXPECT_NE(IssueOf(p.Issue), nullptr) << p.Row << " id " << p.Id << ": issue " << p.Issue;
    }
}

// The VXLAN offload test on the m503 with frames of fixed random contents (DIAG_TABLE_SEED): seeds whose frames
// include one sent without the offload whose inner checksum, left for the hardware, is right by chance. The card
// rightly raises no error flag for it, and the test passes.
class DiagTableSeeded : public DiagTable {};
TEST_F(DiagTableSeeded, VxlanOffloadPassesWhereAChecksumLeftToTheHardwareIsRightByChance) {
    const Row *row =
        std::find_if(std::begin(kRows), std::end(kRows), [](const Row &r) { return std::string(r.Name) == "m503"; });
    ASSERT_NE(row, std::end(kRows));
    if (kSanitizerSlice && !row->InSanitizerSlice) GTEST_SKIP() << "the sanitizer build runs the slice's rows only";
    testsupport::TempDir dir;
    std::vector<testsupport::Job> jobs;
    const std::vector<std::string> seeds = {"237"};
    for (const std::string &seed : seeds) {
        std::map<std::string, std::string> env = Environment(*row, Machine(*row, dir, "seed" + seed, 60));
        env["DIAG_TABLE_SEED"] = seed;
        jobs.push_back({DIAG_TABLE_ROW, {"run", "60", std::to_string(row->VirtualLimitMs)}, env, "seed" + seed});
    }
    const std::vector<testsupport::ProcessResult> results = testsupport::RunPool(jobs, kParallel, dir.path(), kRowLimit);
    for (size_t i = 0; i < seeds.size(); ++i) {
        const Cell cell = CellOf(results[i]);
        ASSERT_TRUE(cell.Ran) << "seed " << seeds[i] << ": no answer\n" << results[i].err;
        EXPECT_EQ(cell.Status, VEK_SUCCESS) << "seed " << seeds[i] << " answers " << Hex(cell.Status);
        EXPECT_EQ(cell.Frames, 400u) << "seed " << seeds[i];
        EXPECT_EQ(cell.Problems, 0u) << "seed " << seeds[i];
    }
}

}  // namespace

}  // namespace diag_tosk_table_test

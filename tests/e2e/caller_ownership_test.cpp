// The flash ownership a caller holds when it calls the library is the caller's. Every public call of the calls' table
// that reaches the EEPROM, the NVM, the flash, a module's or a PHY's EEPROM or a PHY's NVM, on every card model the
// programs list and on the ids of the families whose PHY keeps an NVM, entered holding read ownership, write
// ownership or none, leaves the caller holding what it held: the library's marks, and on the cards whose firmware
// keeps an NVM lock, that lock. The calls are the table's rows whose names name an EEPROM, an NVM or a flash: a row
// without an invocation here fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/process.h"
#include "listed_models.h"
#include "m502.h"
#include "m801.h"
#include "nvm_writers.h"
#include "simapi.h"
#include "simcard.h"
#include "vekndi.h"

namespace e2e_caller_ownership_test {

namespace {

using namespace e2e_listed_models;
using namespace e2e_nvm_writers;

// A row of the calls' table that reaches what an adapter keeps; the ownership call itself is how the caller takes
// its ownership, not a call made inside it.
bool ReachesKeptMemory(const std::string &name) {
    if (name == "VekAcquireFlashOwnership") return false;
    for (const char *what : {"Eeprom", "Nvm", "Flash"}) {
        if (name.find(what) != std::string::npos) return true;
    }
    return false;
}

using Invocation = std::function<void(Call &)>;

// The calls that read, and the ownership pair of a PHY's NVM; the writers come from the writers' list.
const std::map<std::string, Invocation> &Readers() {
    static const std::map<std::string, Invocation> readers = {
        {"VekGetEepromSize", [](Call &c) { UINT32 v = 0; (void)VekGetEepromSize(c.handle, &v); }},
        {"VekCalculateEepromSizeWord", [](Call &c) { UINT16 v = 0; (void)VekCalculateEepromSizeWord(c.handle, &v); }},
        {"VekVerifyEepromSizeWord", [](Call &c) { (void)VekVerifyEepromSizeWord(c.handle); }},
        {"VekIsEepromSizeWordReadOnly", [](Call &c) { (void)VekIsEepromSizeWordReadOnly(c.handle); }},
        {"VekReadEeprom16", [](Call &c) { UINT16 v = 0; (void)VekReadEeprom16(c.handle, 0x30, &v); }},
        {"VekReadEepromBuffer16", [](Call &c) { (void)VekReadEepromBuffer16(c.handle, 0x30, 4, c.words.data()); }},
        {"VekValidateEepromChecksum", [](Call &c) { (void)VekValidateEepromChecksum(c.handle); }},
        {"VekCalculateEepromChecksum", [](Call &c) { UINT16 v = 0; (void)VekCalculateEepromChecksum(c.handle, &v); }},
        {"VekGetAsfEepromSupport", [](Call &c) { (void)VekGetAsfEepromSupport(c.handle, c.words.data(), 0x40); }},
        {"VekWriteEepromImageToBuffer",
         [](Call &c) {
             std::vector<UINT16> out(0x800);
             (void)VekWriteEepromImageToBuffer(c.handle, c.words.data(), 0x40, FALSE, out.data(), 0x800);
         }},
        {"VekManuallyDetectEeprom", [](Call &c) { (void)VekManuallyDetectEeprom(c.handle); }},
        {"VekReadMacAddressFromEeprom",
         [](Call &c) { UINT8 m[6]; (void)VekReadMacAddressFromEeprom(c.handle, VEK_MAC_ADDRESS_LAN, m); }},
        {"VekReadMacAddressFromEepromByIndex",
         [](Call &c) { UINT8 m[6]; (void)VekReadMacAddressFromEepromByIndex(c.handle, VEK_MAC_ADDRESS_LAN, m, 0); }},
        {"VekGetEepromVersion", [](Call &c) { CHAR text[256] = {}; (void)VekGetEepromVersion(c.handle, text); }},
        {"VekIsEepromWordPointer", [](Call &c) { (void)VekIsEepromWordPointer(c.handle, 0x10); }},
        {"VekReadNvmImmediateFields",
         [](Call &c) { UINT16 n = 0; (void)VekReadNvmImmediateFields(c.handle, 1, c.bytes.data(), 4, &n); }},
        {"VekReadNvmFeatureConfig",
         [](Call &c) { UINT16 n = 0; (void)VekReadNvmFeatureConfig(c.handle, 1, c.bytes.data(), 4, &n); }},
        {"VekGetEepromInfo", [](Call &c) { (void)VekGetEepromInfo(c.handle); }},
        {"VekSelectFlashChip", [](Call &c) { (void)VekSelectFlashChip(c.handle, 0); }},
        {"VekGetFlashAddress",
         [](Call &c) {
             void *mapped = nullptr;
             VEK_PHYSICAL_ADDRESS physical = 0;
             (void)VekGetFlashAddress(c.handle, &mapped, &physical);
         }},
        {"VekGetFlashSize", [](Call &c) { UINT32 v = 0; (void)VekGetFlashSize(c.handle, &v); }},
        {"VekGetFlashChipId", [](Call &c) { UINT16 v = 0; (void)VekGetFlashChipId(c.handle, &v); }},
        {"VekGetFlashChipIdString",
         [](Call &c) {
             CHAR text[128] = {};
             UINT32 size = sizeof text;
             (void)VekGetFlashChipIdString(c.handle, text, &size);
         }},
        {"VekGetFlashInfoStructure", [](Call &c) { VEK_FLASH_INFORMATION i{}; (void)VekGetFlashInfoStructure(c.handle, &i); }},
        {"VekGetFlashProgrammingMode", [](Call &c) { (void)VekGetFlashProgrammingMode(c.handle); }},
        {"VekIsFlashModuleSupported", [](Call &c) { (void)VekIsFlashModuleSupported(c.handle, VEK_FLASH_MODULE_SHADOW_RAM); }},
        {"VekGetFlashModuleSize",
         [](Call &c) { UINT32 v = 0; (void)VekGetFlashModuleSize(c.handle, VEK_FLASH_MODULE_SHADOW_RAM, &v); }},
        {"VekGetFlashModuleSizeFromBuffer",
         [](Call &c) {
             UINT32 v = 0;
             (void)VekGetFlashModuleSizeFromBuffer(c.handle, VEK_FLASH_MODULE_SHADOW_RAM, c.bytes.data(), 0x1000, &v);
         }},
        {"VekGetFlashModulePointerOffset",
         [](Call &c) { UINT8 v = 0; (void)VekGetFlashModulePointerOffset(c.handle, VEK_FLASH_MODULE_SHADOW_RAM, &v); }},
        {"VekGetFlashModuleOffset",
         [](Call &c) { UINT32 v = 0; (void)VekGetFlashModuleOffset(c.handle, VEK_FLASH_MODULE_SHADOW_RAM, &v); }},
        {"VekReadFlash32", [](Call &c) { UINT32 v = 0; (void)VekReadFlash32(c.handle, 0x10, &v); }},
        {"VekReadFlash16", [](Call &c) { UINT16 v = 0; (void)VekReadFlash16(c.handle, 0x12, &v); }},
        {"VekReadFlash8", [](Call &c) { UINT8 v = 0; (void)VekReadFlash8(c.handle, 0x13, &v); }},
        {"VekReadFlashImage",
         [](Call &c) {
             UINT32 size = static_cast<UINT32>(c.bytes.size());
             (void)VekReadFlashImage(c.handle, c.bytes.data(), &size, nullptr);
         }},
        {"VekFlashWriteDisable", [](Call &c) { (void)VekFlashWriteDisable(c.handle); }},
        {"VekGetFlashWritePercentage", [](Call &c) { UINT32 v = 0; (void)VekGetFlashWritePercentage(c.handle, &v); }},
        {"VekVerifyFlash",
         [](Call &c) { UINT32 at = 0; (void)VekVerifyFlash(c.handle, 0, c.bytes.data(), 0x100, &at, nullptr); }},
        {"VekGetEepromFlashSize", [](Call &c) { (void)VekGetEepromFlashSize(c.handle); }},
        {"VekVerifyNvm",
         [](Call &c) {
             VEK_FLASH_MODULES failed = VEK_FLASH_MODULE_INVALID;
             UINT32 at = 0;
             (void)VekVerifyNvm(c.handle, c.bytes.data(), 0x100, &failed, &at, nullptr);
         }},
        {"VekVerifyNvmModule",
         [](Call &c) {
             UINT32 at = 0;
             (void)VekVerifyNvmModule(c.handle, c.bytes.data(), 0x100, VEK_FLASH_MODULE_SHADOW_RAM, &at, nullptr);
         }},
        {"VekReadI2CEeprom8", [](Call &c) { UINT8 v = 0; (void)VekReadI2CEeprom8(c.handle, 0x10, &v); }},
        // The PHY NVM's ownership pair, taken and given back inside the caller's flash ownership.
        {"VekAcquirePhyFlashOwnership",
         [](Call &c) {
             if (VekAcquirePhyFlashOwnership(c.handle) == VEK_SUCCESS) (void)VekReleasePhyFlashOwnership(c.handle);
         }},
        {"VekReleasePhyFlashOwnership", [](Call &c) { (void)VekReleasePhyFlashOwnership(c.handle); }},
        {"VekReadPhyFlash8", [](Call &c) { UINT8 v = 0; (void)VekReadPhyFlash8(c.handle, 0x10, &v); }},
        {"VekReadPhyFlash16", [](Call &c) { UINT16 v = 0; (void)VekReadPhyFlash16(c.handle, 0x12, &v); }},
        {"VekReadPhyFlash32", [](Call &c) { UINT32 v = 0; (void)VekReadPhyFlash32(c.handle, 0x14, &v); }},
        {"VekReadPhyFlashImage", [](Call &c) { (void)VekReadPhyFlashImage(c.handle, c.bytes.data(), 0x100, nullptr); }},
        {"VekGetPhyFlashInfo", [](Call &c) { VEK_PHY_FLASH_INFO i{}; (void)VekGetPhyFlashInfo(c.handle, &i); }},
        {"VekReadPhyEeprom8", [](Call &c) { UINT8 v = 0; (void)VekReadPhyEeprom8(c.handle, 0x10, &v); }},
        {"VekReadPhyEepromImage", [](Call &c) { (void)VekReadPhyEepromImage(c.handle, c.bytes.data(), 0x100, nullptr); }},
        {"VekGetPhyEepromInfo", [](Call &c) { VEK_PHY_EEPROM_INFO i{}; (void)VekGetPhyEepromInfo(c.handle, &i); }},
        {"VekIsPhyIdNvmSupported", [](Call &c) { (void)VekIsPhyIdNvmSupported(c.handle); }},
        {"VekReadPhyIdNvm8", [](Call &c) { UINT8 v = 0; (void)VekReadPhyIdNvm8(c.handle, 0x10, &v); }},
        {"VekReadPhyIdNvmImage", [](Call &c) { (void)VekReadPhyIdNvmImage(c.handle, c.bytes.data(), 0x100, nullptr); }},
    };
    return readers;
}

// The core's calls that reach the flash without a slot, by name: the table's rows of that kind.
const std::map<std::string, const void *> &CoreCalls() {
    static const std::map<std::string, const void *> calls = {
#define VEK_NDI_CALL(name, slot, bad, nullargs, zeroargs, refused, empty, kind, access)
#define VEK_CORE_CALL(name, bad, access) {#name, reinterpret_cast<const void *>(&name)},
#include "vekcalls.def"
#undef VEK_NDI_CALL
#undef VEK_CORE_CALL
    };
    return calls;
}

// A core call without a slot reaches a card's flash the way the card's own operations do only on the cards that
// install it as one of them; elsewhere it drives a flash interface the card does not have, and a caller reaches the
// card's flash through the slot calls, which the sweep calls.
bool Reaches(VEK_ADAPTER_HANDLE handle, const std::string &name) {
    const auto core = CoreCalls().find(name);
    if (core == CoreCalls().end()) return true;
    const void *const *slots = reinterpret_cast<const void *const *>(&handle->NdiFunctions);
    for (UINT32 slot = 0; slot < VEK_NDI_SLOT_COUNT; ++slot) {
        if (slots[slot] == core->second) return true;
    }
    return false;
}

// Every call of the sweep in the table's order, with its invocation (none when the test lacks one).
std::vector<std::pair<std::string, Invocation>> Calls() {
    std::map<std::string, Invocation> all = Readers();
    for (const Writer &writer : Writers()) {
        all[Global_VekCallDefaults[writer.id].Name] = [call = writer.call](Call &c) { (void)call(c); };
    }
    std::vector<std::pair<std::string, Invocation>> calls;
    for (UINT32 id = 0; id < VEK_CALL_COUNT; ++id) {
        const std::string name = Global_VekCallDefaults[id].Name;
        if (!ReachesKeptMemory(name)) continue;
        const auto found = all.find(name);
        calls.emplace_back(name, found == all.end() ? Invocation{} : found->second);
    }
    return calls;
}

TEST(CallerOwnership, EveryRowThatReachesKeptMemoryHasAnInvocation) {
    for (const auto &[name, invocation] : Calls()) EXPECT_TRUE(invocation != nullptr) << name;
    for (const auto &[name, invocation] : Readers()) {
        bool row = false;
        for (UINT32 id = 0; id < VEK_CALL_COUNT; ++id) row = row || name == Global_VekCallDefaults[id].Name;
        EXPECT_TRUE(row && ReachesKeptMemory(name)) << name << " is no row of the sweep";
    }
}

// The listed models, and the ids whose PHY keeps an NVM: the fourth generation's SoC ids with a flash behind an NVR
// interface (0x4AE5, 0x4AF3) or an EEPROM behind the PHY (0x4AE6 on the two-wire bus, 0x4AF4 on MDIO), and the
// 40 Gb ids with an EEPROM behind the PHY (0x5D45) and with the retimer's EEPROM (0x5C23); and the system-on-chip
// 40 Gb card with a blank NVM.
const std::vector<ListedModel> &Models() {
    static const std::vector<ListedModel> models = [] {
        std::vector<ListedModel> all = ListedModels();
        const auto named = [](ListedModel m, const std::string &name) {
            m.name = name;
            return m;
        };
        all.push_back(named(LaterTenGigabit("m404x", "0x4AE5", 0x40, 0x56, {}, true), "m404x_4AE5"));
        all.push_back(named(LaterTenGigabit("m404x", "0x4AE6", 0x41, 0x57, {}, true), "m404x_4AE6"));
        all.push_back(named(LaterTenGigabit("m404a", "0x4AF3", 0x42, 0x58, {}, true), "m404a_4AF3"));
        all.push_back(named(LaterTenGigabit("m404a", "0x4AF4", 0x43, 0x59, {}, true), "m404a_4AF4"));
        all.push_back(FortyGigabit("m503_5D45", "m503", "5D45", 2048));
        all.push_back(FortyGigabit("m502_5C23", "m502", "5C23", 2048));
        // The system-on-chip 40 Gb card with a blank NVM, whose flash its own image writers program.
        ListedModel blank = FortyGigabit("m503_blank", "m503", "5D41", 2048);
        blank.functions.replace(blank.functions.find(kFaults), std::string(kFaults).size(),
                                std::string(R"(, "faults": {"blank_nvm": true})") + kFaults);
        all.push_back(blank);
        return all;
    }();
    return models;
}

enum class Held { None, Read, Write };
const char *HeldName(Held held) { return held == Held::None ? "none" : held == Held::Read ? "read" : "write"; }

class CallerOwnership : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("caller-ownership-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        for (const ListedModel &m : Models()) {
            if (m.name == GetParam()) model_ = &m;
        }
        ASSERT_NE(model_, nullptr);
    }
    void TearDown() override { ReleaseAdaptersAndMachine(dir_); }

    // A fresh copy of the model's files and its machine, and port 0 opened with EEPROM and flash access.
    VEK_ADAPTER_HANDLE Open() {
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) {
            if (entry != nullptr) VekReleaseAdapter(entry);
        }
        const std::string functions = PlacedFunctions(*model_, dir_);
        sim::load_machine(R"({"functions": [)" + functions + "]}", dir_.string());
        ConnectFresh();
        const size_t at = functions.find("\"location\": \"") + 13;
        location_ = functions.substr(at, 12);
        firmware_lock_ = nullptr;
        if (functions.find(R"("model": "m502")") != std::string::npos ||
            functions.find(R"("model": "m503")") != std::string::npos) {
            firmware_lock_ = sim::m502_nvm_lock_kept;
        } else if (functions.find(R"("model": "m801")") != std::string::npos) {
            firmware_lock_ = sim::m801_nvm_lock_kept;
        }
        const unsigned bus = std::stoul(location_.substr(5, 2), nullptr, 16);
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, static_cast<UINT8>(bus), 0, 0), nullptr, &handle, 0x60000000),
                  VEK_SUCCESS);
        return handle;
    }

    // The caller takes the ownership `held` names (after giving back any it holds): FALSE when the card has none
    // of that kind to give.
    static bool Enter(VEK_ADAPTER_HANDLE handle, Held held) {
        (void)VekReleaseFlashOwnership(handle);
        if (held == Held::None) return true;
        return VekAcquireFlashOwnership(handle, held == Held::Write ? TRUE : FALSE) == VEK_SUCCESS;
    }

    // What differs from `held`: the library's marks, and the firmware's NVM lock where the card has one.
    std::string Differs(VEK_ADAPTER_HANDLE handle, Held held) const {
        const VEK_FLASH_INFORMATION &info = handle->FlashInfo;
        const bool read = info.FlashReadOwnership != FALSE, write = info.FlashWriteOwnership != FALSE;
        std::string differs;
        if (read != (held == Held::Read) || write != (held == Held::Write)) {
            differs = std::string("marks read ") + (read ? "1" : "0") + " write " + (write ? "1" : "0");
        }
        if (firmware_lock_ != nullptr && firmware_lock_(location_) != locked_) {
            differs += std::string(differs.empty() ? "" : ", ") + "firmware lock " + (locked_ ? "given back" : "kept");
        }
        return differs;
    }

    std::filesystem::path dir_;
    const ListedModel *model_ = nullptr;
    std::string location_;
    bool (*firmware_lock_)(const std::string &) = nullptr;
    bool locked_ = false;  // the firmware's NVM lock as the caller's ownership left it
};

TEST_P(CallerOwnership, EveryCallLeavesTheCallersFlashOwnershipAsItWas) {
    const std::vector<std::pair<std::string, Invocation>> calls = Calls();
    std::vector<std::string> faults;
    for (const Held held : {Held::None, Held::Read, Held::Write}) {
        VEK_ADAPTER_HANDLE handle = Open();
        ASSERT_NE(handle, nullptr);
        if (!Enter(handle, held)) {
            // A card without flash ownership of its own: nothing of it to keep.
            EXPECT_NE(held, Held::None);
            continue;
        }
        // The caller's flash ownership is the firmware's NVM lock on the families that take it for the caller.
        locked_ = firmware_lock_ != nullptr && firmware_lock_(location_);
        ASSERT_TRUE(held != Held::None || !locked_);
        ASSERT_EQ(Differs(handle, held), "") << HeldName(held) << " could not be entered";
        Call call;
        call.handle = handle;
        UINT32 size = 0;
        call.flash_offset = VekGetFlashSize(handle, &size) == VEK_SUCCESS && size >= 0x40 ? size - 0x20 : 0;
        for (const auto &[name, invocation] : calls) {
            if (invocation == nullptr || !Reaches(handle, name)) continue;
            invocation(call);
            const std::string differs = Differs(handle, held);
            if (differs.empty()) continue;
            faults.push_back(std::string(HeldName(held)) + ": " + name + " leaves " + differs);
            ASSERT_TRUE(Enter(handle, held)) << faults.back();
            locked_ = firmware_lock_ != nullptr && firmware_lock_(location_);
        }
        (void)VekReleaseFlashOwnership(handle);
    }
    std::string all;
    for (const std::string &fault : faults) all += "\n  " + fault;
    EXPECT_TRUE(faults.empty()) << all;
}

std::vector<std::string> ModelNames() {
    std::vector<std::string> names;
    for (const ListedModel &m : Models()) names.push_back(m.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Listed, CallerOwnership, ::testing::ValuesIn(ModelNames()),
                         [](const ::testing::TestParamInfo<std::string> &p) { return p.param; });

}  // namespace

}  // namespace e2e_caller_ownership_test

// Adapter module 5's shadow RAM on the simulated 40 Gb cards: word and buffer reads on both paths (register on
// "m502", admin queue on "m503"), writes and the checksum, the firmware's NVM lock and its faults, the blank
// NVM, MAC addresses and version words, the station address, and the link routines of the shared code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "m502.h"
#include "module5.h"
#include "ostra_card_fixture.h"
#include "ostra_adminq.h"
#include "ostra_adminq_cmd.h"
#include "ostra_protected.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"

namespace module5_ostra_nvm_test {

namespace {

using ostracard::kPort0;

struct Model {
    const char *name;
    const char *device;
};
constexpr Model kM502{"m502", "0x5C28"}, kM503{"m503", "0x5D41"};

class OstraNvm : public ostracard::OstraCard {
  protected:
    // Two functions of one card on `image`; `faults` is the body of function 0's "faults" object.
    void Load(const Model &model, const std::vector<uint16_t> &image, const std::string &faults = "") {
        image_ = image;
        WriteNvm(image, "ostra-nvm");
        ASSERT_NO_FATAL_FAILURE(LoadCard(model.device, model.name, faults, "", 2));
        ASSERT_EQ(Global_CanMapUserSpace, !testsupport::RequestsRun());
    }
    VEK_ADAPTER_HANDLE Open(UINT32 function = 0, UINT32 flags = 0x60000000) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, function), nullptr, &handle, flags),
                  VEK_SUCCESS);
        sim::m502_clear_log(kPort0);
        return handle;
    }
    // One function of "m502" on `image` in driverless mode, its NVM reached through the operating system's
    // driver (whose requests the trace records); `keys` adds to the function's object. Null when it did not open.
    VEK_ADAPTER_HANDLE OpenDriverless(const std::vector<uint16_t> &image, const std::string &keys = "") {
        image_ = image;
        WriteNvm(image, "ostra-nvm");
        sim::load_machine(R"({"driver": "absent", "trace": ")" + dir_ + R"(/trace.log", "functions": [)" +
                          Function(0, "0x5C28", "m502", "", R"(, "os_driver": "ostra", "netdev": "eth4")" + keys) + "]}");
        Connect(true);
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle, 0x60000000), VEK_SUCCESS);
        if (handle == nullptr || handle->BaseDriverFileDescriptor < 0) return nullptr;
        return handle;
    }
    UINT64 NowMs() const { return sim::platform().clock.now_ns() / 1'000'000; }
    // The NVM lock taken and given back in pairs, and released when the adapter is.
    void ExpectLockBalanced() const {
        bool held = false;
        for (const std::string &line : sim::m502_log(kPort0)) {
            if (line.find("request resource 1 access") != std::string::npos) {
                EXPECT_FALSE(held) << line;
                held = true;
            } else if (line.find("release resource 1") != std::string::npos) {
                EXPECT_TRUE(held) << line;
                EXPECT_EQ(line.find("not held"), std::string::npos) << line;
                EXPECT_EQ(line.find("refused"), std::string::npos) << line;
                held = false;
            } else if (line.find("nvm read") != std::string::npos || line.find(" command 0x0703") != std::string::npos) {
                EXPECT_TRUE(held) << "outside the lock: " << line;
            }
        }
        EXPECT_FALSE(held);
    }

    std::vector<uint16_t> image_;
};

// ---- Reads on both paths ----------------------------------------------------------------------------------------

class OstraNvmPaths : public OstraNvm, public ::testing::WithParamInterface<Model> {};

TEST_P(OstraNvmPaths, WordAndBufferReadsEqualTheImage) {
    sim::ShadowRamLayout layout;
    layout.words = 4096;
    Load(GetParam(), sim::m502_shadow_ram(layout));
    VEK_ADAPTER_HANDLE handle = Open();
    UINT32 size = 0;
    ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(handle->EepromInfo.SizeInWords, 4096u);
    for (UINT32 word : {0u, 0x3Fu, 0x7FFu, 0x800u, 0xFFFu}) {
        UINT16 value = 0;
        ASSERT_EQ(VekReadEeprom16(handle, word, &value), VEK_SUCCESS) << word;
        EXPECT_EQ(value, image_[word]) << word;
    }
    std::vector<UINT16> words(3000);
    ASSERT_EQ(VekReadEepromBuffer16(handle, 1000, 3000, words.data()), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), image_.begin() + 1000));
    if (std::string(GetParam().name) == "m503") {
        // Split at the sector: 1048 words to its end, then 1952, the last-command flag only on the second.
        std::vector<std::pair<UINT32, UINT32>> reads;
        for (const sim::AqCommand &command : sim::m502_commands(kPort0))
            if (command.desc.opcode == 0x0701 && command.desc.param[1] >= 2000 && (command.desc.param[0] >> 16) > 2)
                reads.push_back({command.desc.param[0], command.desc.param[1]});
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0].first, (1048u * 2) << 16);
        EXPECT_EQ(reads[0].second, 2000u);
        EXPECT_EQ(reads[1].first, (1952u * 2) << 16 | 1);
        EXPECT_EQ(reads[1].second, 2048u * 2);
    } else {
        EXPECT_GE(Log("srctl read").size(), 3000u);
    }
    // Out of range, and ranges whose end would wrap past 32 bits.
    UINT16 value = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 4096, &value), 1u);
    EXPECT_EQ(VekReadEepromBuffer16(handle, 4000, 97, words.data()), 1u);
    EXPECT_EQ(VekReadEepromBuffer16(handle, 0xFFFFFFFF, 2, words.data()), 1u);
    EXPECT_EQ(VekReadEepromBuffer16(handle, 2, 0xFFFFFFFF, words.data()), 1u);
    ExpectLockBalanced();
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

TEST_P(OstraNvmPaths, WriteThenChecksumChangesOnlyThatWordAndTheChecksum) {
    Load(GetParam(), sim::m502_shadow_ram());
    VEK_ADAPTER_HANDLE handle = Open();
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    UINT16 checksum = 0;
    EXPECT_EQ(VekCalculateEepromChecksum(handle, &checksum), VEK_SUCCESS);
    EXPECT_EQ(checksum, image_[0x3F]);

    ASSERT_EQ(VekWriteEeprom16(handle, 0x123, 0xBEEF), VEK_SUCCESS);
    ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    const std::vector<uint16_t> after = File();
    ASSERT_EQ(after.size(), image_.size());
    for (size_t i = 0; i < after.size(); ++i) {
        if (i == 0x123) {
            EXPECT_EQ(after[i], 0xBEEF);
        } else if (i != 0x3F) {
            EXPECT_EQ(after[i], image_[i]) << i;
        }
    }
    EXPECT_NE(after[0x3F], image_[0x3F]);
    EXPECT_EQ(after[0x3F], sim::m502_checksum(after));
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    // Words inside the VPD and PCIe ALT modules do not count.
    ASSERT_EQ(VekWriteEeprom16(handle, 0x400, 0x1111), VEK_SUCCESS);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x7FF, 0x2222), VEK_SUCCESS);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    // A wrong checksum word.
    ASSERT_EQ(VekWriteEeprom16(handle, 0x3F, static_cast<UINT16>(after[0x3F] + 1)), VEK_SUCCESS);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_MANAGEABILITY_CRC_FAILED);
    ExpectLockBalanced();
    // Updates waited for their completion events; the lock was held only around each access.
    EXPECT_EQ(Log("nvm update 0x").size(), 5u);
    EXPECT_EQ(Log("event 0x0703").size(), 5u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_TRUE(Log("request resource 1 access").size() == Log("release resource 1").size());
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    // The queue is parked again.
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x80240), 0u);
}

TEST_P(OstraNvmPaths, ASmallShadowRamIsChecksummedAsFarAsItGoes) {
    sim::ShadowRamLayout layout;
    layout.words = 512;
    Load(GetParam(), sim::m502_shadow_ram(layout));
    VEK_ADAPTER_HANDLE handle = Open();
    UINT16 checksum = 0;
    ASSERT_EQ(VekCalculateEepromChecksum(handle, &checksum), VEK_SUCCESS);
    EXPECT_EQ(checksum, image_[0x3F]);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
}

// The largest shadow RAM, 65,536 words (size exponent 7): its size is kept whole and its words read. The admin
// queue reaches every word and the checksum covers them all; GLNVM_SRCTL's address field reaches the first
// 32,768, so a register read above them is refused (were it sent, its address would spill into the write bit).
TEST_P(OstraNvmPaths, TheLargestShadowRamKeepsItsSize) {
    sim::ShadowRamLayout layout;
    layout.words = 65536;
    Load(GetParam(), sim::m502_shadow_ram(layout));
    VEK_ADAPTER_HANDLE handle = Open();
    UINT32 size = 0;
    ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 65536u);
    UINT16 value = 0;
    ASSERT_EQ(VekReadEeprom16(handle, 32767, &value), VEK_SUCCESS);
    EXPECT_EQ(value, image_[32767]);
    if (std::string(GetParam().name) == "m502") {
        EXPECT_NE(VekReadEeprom16(handle, 65535, &value), VEK_SUCCESS);
        ASSERT_EQ(VekReadEeprom16(handle, 32767, &value), VEK_SUCCESS);
        EXPECT_EQ(value, image_[32767]);
        // The checksum covers every word, and the upper half is out of the register's reach: it can be neither
        // checked nor made, and no update is sent.
        sim::m502_clear_log(kPort0);
        EXPECT_EQ(VekValidateEepromChecksum(handle), 0xC5DA202Au);
        EXPECT_EQ(VekUpdateEepromChecksum(handle), 0xC5DA202Au);
        for (const std::string &line : sim::m502_log(kPort0)) EXPECT_EQ(line.find("nvm update"), std::string::npos) << line;
    } else {
        ASSERT_EQ(VekReadEeprom16(handle, 65535, &value), VEK_SUCCESS);
        EXPECT_EQ(value, image_[65535]);
        EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, OstraNvmPaths, ::testing::Values(kM502, kM503),
                         [](const ::testing::TestParamInfo<Model> &p) { return std::string(p.param.name); });

// ---- The NVM lock and the firmware's faults -------------------------------------------------------------------

struct FaultCase {
    const char *name;
    const char *faults;
    Model model;
    UINT32 word;
    VEK_STATUS expected;
    bool stored;
    UINT64 min_ms, max_ms;  // virtual time the write took
};

class OstraNvmFaults : public OstraNvm, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(OstraNvmFaults, WriteOutcome) {
    const FaultCase &c = GetParam();
    Load(c.model, sim::m502_shadow_ram(), c.faults);
    VEK_ADAPTER_HANDLE handle = nullptr;
    ASSERT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 0x0A, 0, 0), nullptr, &handle, 0x60000000), VEK_SUCCESS);
    // (The bring-up's release of a lock another party holds is refused: that is the other party's lock.)
    sim::m502_clear_log(kPort0);
    const UINT64 start = NowMs();
    EXPECT_EQ(VekWriteEeprom16(handle, c.word, 0x5A5A), c.expected);
    const UINT64 took = NowMs() - start;
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    const std::vector<uint16_t> after = File();
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i], c.stored && i == c.word ? 0x5A5A : image_[i]) << i;
    }
    // Whatever happened, the queue is parked and no lock of ours is left.
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x80240), 0u);
    EXPECT_TRUE(Log("release resource 1 refused").empty()) << ::testing::PrintToString(Log("resource"));
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OstraNvmFaults,
    ::testing::Values(
        FaultCase{"plain", "", kM502, 0x20, VEK_SUCCESS, true, 5, 300},
        FaultCase{"held_briefly", "\"nvm_held\": 2000", kM502, 0x20, VEK_SUCCESS, true, 1500, 2500},
        FaultCase{"held_long", "\"nvm_held\": 30000", kM502, 0x20, VEK_ADMIN_QUEUE_COMMAND_FAILED, false, 17900, 18500},
        FaultCase{"held_no_time", "\"nvm_held_no_time\": true", kM502, 0x20, VEK_ADMIN_QUEUE_COMMAND_FAILED, false, 0,
                  5},
        FaultCase{"timer_wrap", "\"timer_wrap\": true, \"nvm_held\": 30000", kM502, 0x20,
                  VEK_ADMIN_QUEUE_COMMAND_FAILED, false, 17900, 18500},
        FaultCase{"timer_wrap_brief", "\"timer_wrap\": true, \"nvm_held\": 2000", kM502, 0x20, VEK_SUCCESS, true, 1500,
                  2500},
        FaultCase{"read_only", "\"read_only\": \"0xA-0xB\"", kM502, 0xB, VEK_ATTEMPT_TO_WRITE_RO_WORD_FAILED, false, 0,
                  300},
        FaultCase{"read_only_beside", "\"read_only\": \"0xA-0xB\"", kM502, 0xC, VEK_SUCCESS, true, 0, 300},
        FaultCase{"update_fails", "\"nvm_update_fails\": true", kM503, 0x20, VEK_EEPROM_WRITE_FAILURE, false, 0, 300}),
    [](const ::testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

TEST_F(OstraNvm, ANeverDoneShadowRamFailsTheReadWithItsCode) {
    Load(kM502, sim::m502_shadow_ram(), "\"srctl_never_done\": true");
    VEK_ADAPTER_HANDLE handle = Open();
    UINT16 value = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 0x10, &value), VEK_FAILED_TO_READ_EEPROM);
    UINT16 checksum = 0;
    EXPECT_EQ(VekCalculateEepromChecksum(handle, &checksum), VEK_MANAGEABILITY_CRC_FAILED);
    ExpectLockBalanced();
}

TEST_F(OstraNvm, AFailedLockGivesTheQueueReferenceBack) {
    Load(kM503, sim::m502_shadow_ram(), "\"nvm_held_no_time\": true");
    VEK_ADAPTER_HANDLE handle = Open();
    UINT16 value = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 0x10, &value), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(_VekOstraInterface(handle)->ToolsAqReferenceCounter, 0);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0x80240), 0u);
}

TEST_F(OstraNvm, BlankNvmWritesThroughTheRegistersWithoutTheLock) {
    Load(kM502, sim::m502_shadow_ram(), "\"blank_nvm\": true");
    VEK_ADAPTER_HANDLE handle = Open();
    EXPECT_EQ(VekGetFlashProgrammingMode(handle), VEK_UNPROTECTED_FLASH_MODE);
    EXPECT_EQ(VekAcquireFlashOwnership(handle, TRUE), VEK_SUCCESS);
    EXPECT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x21, 0x1234), VEK_SUCCESS);
    EXPECT_EQ(File()[0x21], 0x1234);
    EXPECT_EQ(Log("srctl write").size(), 1u);
    EXPECT_TRUE(Log("request resource").empty());
    // The NVM words come from the flash's bank, here an erased part without a map version.
    UINT8 mac[6] = {};
    EXPECT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
}

TEST_F(OstraNvm, DebugModeOwnsEvenWhenTheLockFails) {
    Load(kM502, sim::m502_shadow_ram(), "\"nvm_held_no_time\": true, \"debug_mode\": true");
    VEK_ADAPTER_HANDLE handle = Open();
    EXPECT_EQ(VekAcquireFlashOwnership(handle, FALSE), VEK_SUCCESS);
    EXPECT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
    EXPECT_EQ(_VekOstraInterface(handle)->ToolsAqReferenceCounter, 0);
}

// The shadow-RAM calls work inside the ownership their caller holds, of either kind, and leave it held: the
// firmware's NVM lock stays the caller's until the caller gives it back.
TEST_F(OstraNvm, ACallersOwnershipStaysHeldThroughTheShadowRamCalls) {
    const std::vector<OwnedCall> calls = {
        {"read word", [](VEK_ADAPTER_HANDLE h) { UINT16 v = 0; return VekReadEeprom16(h, 0x10, &v); }},
        {"read buffer", [](VEK_ADAPTER_HANDLE h) { UINT16 v[8] = {}; return VekReadEepromBuffer16(h, 0x10, 8, v); }},
        {"write word", [](VEK_ADAPTER_HANDLE h) { return VekWriteEeprom16(h, 0x21, 0x1234); }},
        {"calculate checksum", [](VEK_ADAPTER_HANDLE h) { UINT16 c = 0; return VekCalculateEepromChecksum(h, &c); }},
        {"update checksum", [](VEK_ADAPTER_HANDLE h) { return VekUpdateEepromChecksum(h); }},
        {"validate checksum", [](VEK_ADAPTER_HANDLE h) { return VekValidateEepromChecksum(h); }},
        {"read MAC address",
         [](VEK_ADAPTER_HANDLE h) { UINT8 m[6] = {}; return VekReadMacAddressFromEeprom(h, VEK_MAC_ADDRESS_LAN, m); }},
        {"write image",
         [](VEK_ADAPTER_HANDLE h) {
             std::vector<UINT16> words(64);
             const VEK_STATUS read = VekReadEepromBuffer16(h, 0, 64, words.data());
             return read != VEK_SUCCESS ? read : VekWriteSharedEepromImage(h, words.data(), 64, TRUE, TRUE, nullptr);
         }},
        {"merge image",
         [](VEK_ADAPTER_HANDLE h) {
             std::vector<UINT16> words(0x800);
             const VEK_STATUS read = VekReadEepromBuffer16(h, 0, 0x800, words.data());
             return read != VEK_SUCCESS ? read
                                        : VekWriteEepromImageKeepConfig(h, words.data(), 0x800, FALSE, nullptr,
                                                                        ostra_type_all, nullptr, 0);
         }},
    };
    // Of the protected blocks only the one preboot word: no block pointer is set.
    std::vector<uint16_t> image = sim::m502_shadow_ram();
    for (UINT32 pointer : {0x17u, 0x30u, 0x31u, 0x37u}) image[pointer] = 0xFFFF;
    image[0x3F] = sim::m502_checksum(image);
    Load(kM502, image);
    VEK_ADAPTER_HANDLE handle = Open();
    ExpectCallersOwnershipKept(handle, calls);
    EXPECT_EQ(_VekOstraInterface(handle)->ToolsAqReferenceCounter, 0);
}

TEST_F(OstraNvm, DriverlessWordsAndChecksumGoThroughTheOsDriver) {
    std::vector<uint16_t> image = sim::m502_shadow_ram();
    image[0] |= 0x40;  // bank 0 marked valid, which the buffer read looks for
    VEK_ADAPTER_HANDLE handle = OpenDriverless(image);
    ASSERT_NE(handle, nullptr);
    for (UINT32 word : {0u, 0x3Fu, 0x149u, 0x7FFu}) {
        UINT16 value = 0;
        ASSERT_EQ(VekReadEeprom16(handle, word, &value), VEK_SUCCESS) << word;
        EXPECT_EQ(value, image[word]) << word;
    }
    UINT16 value = 0;
    EXPECT_EQ(VekReadEeprom16(handle, 2 * 2048, &value), 1u);
    // The buffer read is the driver's read of the shadow-RAM module.
    std::vector<UINT16> words(4);
    ASSERT_EQ(VekReadEepromBuffer16(handle, 0x3E, 4, words.data()), VEK_SUCCESS);
    EXPECT_EQ(words, std::vector<UINT16>(image.begin() + 0x3E, image.begin() + 0x42));
    EXPECT_EQ(VekReadEepromBuffer16(handle, 2046, 3, words.data()), 1u);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x55, 0x1234), VEK_SUCCESS);
    ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    const std::vector<uint16_t> after = File();
    EXPECT_EQ(after[0x55], 0x1234);
    EXPECT_EQ(after[0x3F], sim::m502_checksum(after));
    for (size_t i = 0; i < after.size(); ++i) {
        if (i != 0x55 && i != 0x3F) {
            EXPECT_EQ(after[i], image[i]) << i;
        }
    }
    // The station address comes from the shadow RAM.
    UINT8 mac[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    EXPECT_EQ(mac[5], 0x10);
    // Single write, the checksum's continue step and request, and the driver-status commands.
    size_t single = 0, checksum = 0, status = 0;
    for (const std::string &line : sim::trace()) {
        if (line.find(" 12 0x5c280300 ") != std::string::npos) ++single;
        if (line.find(" 12 0x5c280a00 ") != std::string::npos) ++checksum;
        if (line.find(" 11 0x5c280f0f ") != std::string::npos) ++status;
    }
    EXPECT_EQ(single, 1u);
    EXPECT_EQ(checksum, 1u);
    EXPECT_GE(status, 3u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
}

// Driverless, admin-queue commands travel through the operating system's driver to the firmware: a short answer
// reports its own length, busy answers are retried, a failed send leaves the caller's records as they were.
TEST_F(OstraNvm, DriverlessCommandsReachTheFirmwareThroughTheOsDriver) {
    VEK_ADAPTER_HANDLE handle = OpenDriverless(sim::m502_shadow_ram());
    ASSERT_NE(handle, nullptr);
    ostra_aq_desc desc;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_get_version);
    ASSERT_EQ(_VekOstraBaseDriverExecuteAqCommand(handle, &desc, nullptr, nullptr, TRUE), VEK_SUCCESS);
    ostra_aqc_get_version version;
    std::memcpy(&version, desc.params.raw, sizeof version);
    EXPECT_EQ(version.fw_major, 4);
    EXPECT_EQ(version.fw_minor, 40);
    EXPECT_EQ(version.api_minor, 5);
    EXPECT_EQ(desc.flags & 0x3, 0x3);  // done and completed
    ASSERT_FALSE(sim::m502_commands(kPort0).empty());
    EXPECT_EQ(sim::m502_commands(kPort0).back().queue, "os0");

    // The capability list fills part of a 4 KB buffer: its length and count come back, the rest stays.
    std::vector<UINT8> buffer(4096, 0xEE);
    UINT16 length = static_cast<UINT16>(buffer.size());
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_list_func_capabilities);
    desc.flags |= OSTRA_AQ_FLAG_BUF;
    ASSERT_EQ(_VekOstraBaseDriverExecuteAqCommand(handle, &desc, buffer.data(), &length, TRUE), VEK_SUCCESS);
    EXPECT_GT(length, 0);
    EXPECT_LT(length, 4096);
    EXPECT_EQ(length, desc.datalen);
    EXPECT_EQ(length, desc.params.internal.param1 * 32);  // the elements counted, 32 bytes each
    EXPECT_EQ(buffer[length], 0xEE);
    EXPECT_NE(buffer[0], 0xEE);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);

    auto sends = [] {
        size_t count = 0;
        for (const std::string &line : sim::trace()) count += line.find(" 12 0x5c280f00 ") != std::string::npos;
        return count;
    };
    auto writebacks = [] {
        size_t count = 0;
        for (const std::string &line : sim::trace()) count += line.find(" 11 0x5c280f00 ") != std::string::npos;
        return count;
    };
    // Two busy answers to the send: retried 5 ms apart.
    TearDown();
    SetUp();
    handle = OpenDriverless(sim::m502_shadow_ram(),
                            R"(, "ethtool_faults": [{"command": 12, "errno": "EBUSY", "count": 2}])");
    ASSERT_NE(handle, nullptr);
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_get_version);
    UINT64 start = NowMs();
    EXPECT_EQ(_VekOstraBaseDriverExecuteAqCommand(handle, &desc, nullptr, nullptr, TRUE), VEK_SUCCESS);
    EXPECT_GE(NowMs() - start, 10u);
    EXPECT_EQ(sends(), 3u);
    EXPECT_EQ(writebacks(), 2u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);

    // A send that fails: its status, no write-back read, descriptor and data untouched.
    TearDown();
    SetUp();
    handle = OpenDriverless(sim::m502_shadow_ram(), R"(, "ethtool_faults": [{"command": 12, "errno": "EIO"}])");
    ASSERT_NE(handle, nullptr);
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_list_func_capabilities);
    desc.flags |= OSTRA_AQ_FLAG_BUF;
    desc.cookie_low = 0x5A5A;
    desc.datalen = 64;  // as the transport sets it before sending
    const ostra_aq_desc before = desc;
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    length = 64;
    EXPECT_EQ(_VekOstraBaseDriverExecuteAqCommand(handle, &desc, buffer.data(), &length, TRUE),
              VEK_IO_DRIVER_CALL_FAILED);
    EXPECT_EQ(std::memcmp(&desc, &before, sizeof desc), 0);
    EXPECT_EQ(length, 64);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](UINT8 b) { return b == 0xEE; }));
    EXPECT_EQ(writebacks(), 0u);
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
}

// The readiness wait polls the driver's status byte: 1 (reading) and 2 (writing) count as ready, 3 and 4 (busy)
// and 5 and above (unexpected) are waited out on the grid, 0 (idle) is answered as it is. The driver answers the
// bytes in turn: the first to the status query, the rest to the wait.
TEST_F(OstraNvm, DriverStatusBytesOneAndTwoCountAsReady) {
    const struct {
        const char *answers;
        VEK_STATUS status, wait;
        UINT64 waited_ms;
    } cases[] = {
        {"[1]", VEK_FLASH_READING_PROCESS_IS_ACTIVE, VEK_SUCCESS, 0},
        {"[2]", VEK_FLASH_WRITING_PROCESS_IS_ACTIVE, VEK_SUCCESS, 0},
        {"[0]", VEK_SUCCESS, VEK_SUCCESS, 0},
        {"[3, 4, 2]", VEK_FLASH_IS_BUSY, VEK_SUCCESS, 20},
        {"[6, 6, 1]", VEK_FLASH_READ_FAILED, VEK_SUCCESS, 20},
        {"[4]", VEK_FLASH_IS_BUSY, VEK_TIMEOUT_ERROR, 4000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answers);
        TearDown();
        SetUp();
        VEK_ADAPTER_HANDLE handle =
            OpenDriverless(sim::m502_shadow_ram(), std::string(R"(, "os_driver_status": )") + c.answers);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(_VekOstraBaseDriverGetDriverStatus(handle), c.status);
        const UINT64 start = NowMs();
        EXPECT_EQ(_VekOstraBaseDriverWaitForDriverReadiness(handle, 4000, 20000), c.wait);
        EXPECT_GE(NowMs() - start, c.waited_ms);
        EXPECT_LT(NowMs() - start, c.waited_ms + 10);  // each poll's request takes a few virtual microseconds
    }
}

TEST_F(OstraNvm, TheUpdateWaitEndsWhenNoEventComesAndWhenTheQueueIsDown) {
    Load(kM502, sim::m502_shadow_ram());
    VEK_ADAPTER_HANDLE handle = Open();
    // Queue up, nothing pending: 80 s of idle polls.
    ASSERT_EQ(_VekOstraAquireToolsAq(handle), VEK_SUCCESS);
    UINT64 start = NowMs();
    EXPECT_EQ(_VekOstraWaitForNvmUpdateCompletion(handle, 0, 0x7E, 2), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_GE(NowMs() - start, 80000u);
    EXPECT_LE(NowMs() - start, 82000u);
    _VekOstraReleaseToolsAq(handle);
    // Queue down: every receive fails otherwise than "no work", and the wait still ends.
    ASSERT_EQ(VekShutdownAdminQ(handle), VEK_SUCCESS);
    start = NowMs();
    EXPECT_EQ(_VekOstraWaitForNvmUpdateCompletion(handle, 0, 0x7E, 2), VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_GE(NowMs() - start, 80000u);
    EXPECT_LE(NowMs() - start, 82000u);
}

TEST_F(OstraNvm, PortNumberOfAPhysicalFunction) {
    std::vector<uint16_t> image = sim::m502_shadow_ram();
    // The PF-to-port table: word[Q + 0x16] + word[Q + 0x15], two words a PF.
    image[sim::M502_AUTO_GEN + 0x15] = 0x300;
    image[sim::M502_AUTO_GEN + 0x16] = 0x10;
    image[0x310 + 2] = 0x0001;
    image[0x310 + 3] = 0x0002;
    Load(kM502, image);
    VEK_ADAPTER_HANDLE handle = Open();
    UINT32 port = 0;
    ASSERT_EQ(_VekOstraReadPfPortNum(handle, 1, &port, nullptr, 0), VEK_SUCCESS);
    EXPECT_EQ(port, 0x00020001u);
    image[0x29] = 0x2010;
    EXPECT_EQ(_VekOstraReadPfPortNum(handle, 1, &port, image.data(), static_cast<UINT32>(image.size())),
              VEK_EEPROM_IMAGE_IS_BAD);
}

// ---- Shared-code limits -------------------------------------------------------------------------------------------

TEST_F(OstraNvm, CommandLimitsAreRefusedBeforeAnythingIsSent) {
    sim::ShadowRamLayout layout;
    layout.words = 4096;
    Load(kM503, sim::m502_shadow_ram(layout));
    VEK_ADAPTER_HANDLE handle = Open();
    ostra_hw *hw = _VekOstraShared(handle);
    std::vector<UINT16> data(2049);
    ASSERT_EQ(_VekOstraAquireToolsAq(handle), VEK_SUCCESS);
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(ostra_write_nvm_aq(hw, 0, 0, 2049, data.data(), TRUE), OSTRA_ERR_NVM);
    EXPECT_EQ(ostra_write_nvm_aq(hw, 0, 2047, 2, data.data(), TRUE), OSTRA_ERR_NVM);
    EXPECT_EQ(ostra_write_nvm_aq(hw, 0, 4095, 2, data.data(), TRUE), OSTRA_ERR_NVM);
    EXPECT_EQ(ostra_read_nvm_aq(hw, 0, 0xFFFFFFFF, 2, data.data(), TRUE), OSTRA_ERR_NVM);
    EXPECT_EQ(ostra_read_nvm_aq(hw, 0, 2047, 2, data.data(), TRUE), OSTRA_ERR_NVM);
    EXPECT_TRUE(sim::m502_commands(kPort0).empty());
    // Without a pointer for the time left a busy answer is still safe.
    EXPECT_EQ(ostra_aq_request_resource(hw, OSTRA_NVM_RESOURCE_ID, OSTRA_RESOURCE_READ, 0, nullptr, nullptr),
              OSTRA_SUCCESS);
    EXPECT_NE(ostra_aq_request_resource(hw, OSTRA_NVM_RESOURCE_ID, OSTRA_RESOURCE_READ, 0, nullptr, nullptr),
              OSTRA_SUCCESS);
    ostra_release_nvm(hw);
    _VekOstraReleaseToolsAq(handle);
}

TEST_F(OstraNvm, PartNumberStringAndItsRefusals) {
    std::vector<uint16_t> image = sim::m502_shadow_ram();
    Load(kM502, image);
    VEK_ADAPTER_HANDLE handle = Open();
    ostra_hw *hw = _VekOstraShared(handle);
    UINT8 text[16] = {};
    ASSERT_EQ(ostra_read_pba_string(hw, text, sizeof text), OSTRA_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "VK1234-567");
    EXPECT_EQ(ostra_read_pba_string(hw, text, 10), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_read_pba_string(hw, text, 11), OSTRA_SUCCESS);
    // A block length of 0 is refused, nothing written before the buffer.
    sim::nvm_write_word(kPort0, sim::M502_PBA_BLOCK, 0);
    std::memset(text, 'x', sizeof text);
    EXPECT_NE(ostra_read_pba_string(hw, text, sizeof text), OSTRA_SUCCESS);
    EXPECT_EQ(text[0], 'x');
    sim::nvm_write_word(kPort0, 0x15, 0xFAFB);
    EXPECT_EQ(ostra_read_pba_string(hw, text, sizeof text), OSTRA_ERR_NVM);
}

// ---- MAC addresses, version words, station address ----------------------------------------------------------

struct OffsetCase {
    VEK_MAC_TYPE mac;
    UINT16 map, structure;
    VEK_MAC_ADDRESS_TYPE type;
    UINT32 index;
    VEK_STATUS status;
    UINT32 offset, high;
};

TEST_F(OstraNvm, MacAddressOffsetsByMapStructureAndType) {
    Load(kM502, sim::m502_shadow_ram());
    VEK_ADAPTER_HANDLE handle = Open();
    // An image of its own: EMP settings at 0x100, the early port table at 0x300, auto pointers at 0x80.
    std::vector<UINT16> image(0x800, 0);
    image[0x07] = 0x80;
    image[0x28] = 0x500;
    image[0x3B] = 0x300;
    image[0x48] = 0x100;
    image[0x118] = 0x20;  // P = 0x118 with structure above 0x2000
    image[0x110] = 0x30;  // P = 0x110 with structure 0x2000 or below
    image[0x117] = 0x40;  // BMC: P = 0x117
    image[0x80 + 7] = 0x600;
    image[0x80 + 8] = 0x10;
    image[0x80 + 0x0B] = 0x200;
    image[0x80 + 0x0C] = 0x8;
    image[0x80 + 0x0D] = 0x220;
    image[0x80 + 0x0E] = 0x4;
    const OffsetCase cases[] = {
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_LAN, 2, 0, 0x20 + 0x118 + 1 + 8, 0},
        {0x50001, 0x2020, 0x2000, VEK_MAC_ADDRESS_PF, 1, 0, 0x30 + 0x110 + 1 + 4, 0},
        {0x50003, 0x2020, 0x2000, VEK_MAC_ADDRESS_LAN, 0, 0, 0x20 + 0x118 + 1, 0},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_BMC, 3, 0, 0x40 + 0x117 + 1 + 9, 0},
        {0x50001, 0x2010, 0x2001, VEK_MAC_ADDRESS_LAN, 0, VEK_EEPROM_IMAGE_IS_BAD, 0, 0},
        {0x50001, 0x1016, 0x2001, VEK_MAC_ADDRESS_LAN, 0, 0, 0x20 + 0x118 + 1, 0},
        {0x50003, 0x2010, 0x2001, VEK_MAC_ADDRESS_LAN, 0, 0, 0x20 + 0x118 + 1, 0},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_LAN, 16, 1, 0, 0},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_SAN, 2, 0, 0x500 + 6 + 1, 0},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_PCI_SERIAL, 0, 0, 0x610, 0},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_PCI_SERIAL, 1, 1, 0, 0},
        {0x50001, 0x1080, 0x2001, VEK_MAC_ADDRESS_PORT, 1, 0, 0x300 + 2 + 0x43, 0x300 + 2 + 0x4E},
        {0x50001, 0x1099, 0x2001, VEK_MAC_ADDRESS_PORT, 1, 0, 0x300 + 2 + 0x58, 0x300 + 2 + 0x63},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_PORT, 3, 0, 0x208 + 6, 0x224 + 6},
        {0x50003, 0x1080, 0x2001, VEK_MAC_ADDRESS_PORT, 0, 0, 0x208, 0x224},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_PORT, 4, 1, 0, 0},
        {0x50001, 0x2020, 0x2001, VEK_MAC_ADDRESS_ALT, 0, 1, 0, 0},
    };
    for (const OffsetCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.mac << " map " << c.map << " structure " << c.structure
                                          << " type " << c.type << " index " << c.index);
        handle->VekMacType = c.mac;
        image[0x29] = c.map;
        image[0x2B] = c.structure;
        UINT32 offset = 0, high = 0;
        EXPECT_EQ(_VekOstraGetMacAddressOffset(handle, c.type, c.index, &offset, &high, image.data(),
                                               static_cast<UINT32>(image.size())),
                  c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(offset, c.offset);
        if (c.type == VEK_MAC_ADDRESS_PORT) {
            EXPECT_EQ(high, c.high);
        }
    }
    handle->VekMacType = VEK_OSTRA_MAC_M502;
    // A pointer that leads outside the image fails the lookup.
    image[0x07] = 0x7FF;
    UINT32 offset = 0;
    EXPECT_EQ(_VekOstraGetMacAddressOffset(handle, VEK_MAC_ADDRESS_PCI_SERIAL, 0, &offset, nullptr, image.data(), 0x800),
              VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
    image[0x29] = 0xFFFF;
    EXPECT_EQ(_VekOstraGetNvmMapVersion(handle, &image[0], nullptr, image.data(), 0x800),
              VEK_FLASH_INDEX_IS_BAD_OR_OUT_OF_RANGE);
}

TEST_F(OstraNvm, ImmediateFieldWalkStaysInsideTheImage) {
    Load(kM502, sim::m502_shadow_ram());
    VEK_ADAPTER_HANDLE handle = Open();
    std::vector<UINT16> image(0x400, 0);
    image[0x29] = 0x2020;
    image[0x2B] = 0x4000;
    image[0x4E] = 0x200;
    image[0x200] = 6;
    image[0x201] = 60;
    image[0x203] = 0x4C;
    image[0x205] = 0x5C;
    EXPECT_EQ(_VekOstraWriteImmediateField(handle, 0x5C, 0xABCD, image.data(), 0x400), VEK_SUCCESS);
    EXPECT_EQ(image[0x206], 0xABCD);
    UINT8 mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(_VekOstraWriteMacAddressToImmediateField(handle, VEK_MAC_ADDRESS_PORT, mac, 0, image.data(), 0x400),
              VEK_SUCCESS);
    EXPECT_EQ(image[0x202], 0x0201);
    EXPECT_EQ(image[0x204], 0x0403);
    EXPECT_EQ(image[0x206], 0x0605);
    // A count that runs past the image ends at its end.
    image[0x200] = 0xFFFE;
    image[0x3FF] = 0x77;
    EXPECT_EQ(_VekOstraWriteImmediateField(handle, 0x77, 1, image.data(), 0x400), VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE);
    image[0x4E] = 0x7FFF;
    EXPECT_EQ(_VekOstraWriteImmediateField(handle, 60, 1, image.data(), 0x400), VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE);
    image[0x2B] = 0x3FFF;
    EXPECT_EQ(_VekOstraWriteImmediateField(handle, 60, 1, image.data(), 0x400), VEK_SUCCESS);
}

class OstraMac : public OstraNvm, public ::testing::WithParamInterface<Model> {};

TEST_P(OstraMac, AddressesFromTheTablesAndTheFirmware) {
    sim::ShadowRamLayout layout;
    layout.immediate_fields = {{60, 0x1100}, {61, 0x3322}, {62, 0x5544}};
    Load(GetParam(), sim::m502_shadow_ram(layout));
    for (UINT32 function = 0; function < 2; ++function) {
        SCOPED_TRACE(function);
        VEK_ADAPTER_HANDLE handle = Open(function);
        UINT8 mac[6] = {};
        ASSERT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
        EXPECT_TRUE(std::equal(mac, mac + 6, layout.lan_macs[function].begin()));
        ASSERT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_PORT, mac), VEK_SUCCESS);
        EXPECT_TRUE(std::equal(mac, mac + 6, layout.port_macs[function].begin()));
        std::memset(mac, 0, sizeof mac);
        ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
        EXPECT_TRUE(std::equal(mac, mac + 6, layout.lan_macs[function].begin()));
        EXPECT_EQ(Log("mac address read").size(), 1u);
        UINT32 count = 0;
        EXPECT_EQ(_VekOstraGetPortMacAddressCount(handle, &count), VEK_SUCCESS);
        EXPECT_EQ(count, 2u);
        // Writing a LAN address goes to the PF's table entry; the checksum is the caller's.
        UINT8 next[6] = {0x02, 0, 0, 0, 0x77, static_cast<UINT8>(function)};
        ASSERT_EQ(VekWriteMacAddressToEeprom(handle, VEK_MAC_ADDRESS_LAN, next), VEK_SUCCESS);
        ASSERT_EQ(VekReadMacAddressFromEeprom(handle, VEK_MAC_ADDRESS_LAN, mac), VEK_SUCCESS);
        EXPECT_TRUE(std::equal(mac, mac + 6, next));
        EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_MANAGEABILITY_CRC_FAILED);
        EXPECT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
        EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
    }
    EXPECT_EQ(File()[0x3F], sim::m502_checksum(File()));

    // At structure 0x4000 and above PORT and PCI_SERIAL are the firmware's immediate fields.
    sim::nvm_write_word(kPort0, 0x2B, 0x4000);
    VEK_ADAPTER_HANDLE handle = Open();
    UINT8 mac[6] = {};
    ASSERT_EQ(VekReadMacAddressFromEepromByIndex(handle, VEK_MAC_ADDRESS_PORT, mac, 0), VEK_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(mac, mac + 6), (std::vector<UINT8>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(Log("nvm config read").size(), 3u);
    UINT8 next[6] = {0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1};
    ASSERT_EQ(VekWriteMacAddressToEepromByIndex(handle, VEK_MAC_ADDRESS_PORT, next, 0), VEK_SUCCESS);
    EXPECT_EQ(File()[sim::M502_IMMEDIATE + 4], 0xB1B0);
    EXPECT_EQ(Log("nvm config write").size(), 3u);
    // PCI_SERIAL starts at 61: 63 is not in this module.
    EXPECT_EQ(VekReadMacAddressFromEepromByIndex(handle, VEK_MAC_ADDRESS_PCI_SERIAL, mac, 0),
              VEK_ADMIN_QUEUE_COMMAND_FAILED);
    EXPECT_EQ(_VekOstraInterface(handle)->ToolsAqReferenceCounter, 0);
}

TEST_P(OstraMac, StationAddressOnOlderFirmwareAndAnInvalidOne) {
    sim::ShadowRamLayout layout;
    Load(GetParam(), sim::m502_shadow_ram(layout), "\"fw_version\": \"4.0\"");
    VEK_ADAPTER_HANDLE handle = Open();
    UINT8 mac[6] = {};
    ASSERT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(mac, mac + 6, layout.lan_macs[0].begin()));
    EXPECT_TRUE(Log("mac address read").empty());
    EXPECT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);

    Load(GetParam(), sim::m502_shadow_ram(layout), "\"no_lan_mac\": true");
    handle = Open();
    std::memset(mac, 0xEE, sizeof mac);
    EXPECT_EQ(VekReadAdapterMacAddress(handle, mac), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(mac[0], 0xEE);
    EXPECT_EQ(_VekOstraInterface(handle)->ToolsAqReferenceCounter, 0);
}

TEST_P(OstraMac, ETrackAndVersionText) {
    sim::ShadowRamLayout layout;
    layout.nvm_version = 0x4012;
    layout.map_version = 0x2020;
    Load(GetParam(), sim::m502_shadow_ram(layout));
    VEK_ADAPTER_HANDLE handle = Open();
    UINT32 id = 0;
    ASSERT_EQ(VekReadETrackId(handle, &id), VEK_SUCCESS);
    EXPECT_EQ(id, 0x80001234u);
    ASSERT_EQ(VekWriteETrackId(handle, 0x8000ABCD), VEK_SUCCESS);
    EXPECT_EQ(File()[0x2D], 0xABCD);
    EXPECT_EQ(File()[0x2E], 0x8000);
    EXPECT_EQ(File()[0x3F], sim::m502_checksum(File()));
    CHAR text[32] = {};
    ASSERT_EQ(VekGetEepromVersion(handle, text), VEK_SUCCESS);
    EXPECT_STREQ(text, "4.12 MAP2.20");
    UINT32 offset = 0;
    EXPECT_EQ(_VekOstraGetOriginalETrackIdOffset(&offset), VEK_SUCCESS);
    EXPECT_EQ(offset, 52u);
    ASSERT_NE(handle->Private, nullptr);
    EXPECT_EQ(handle->Private->NdiFunctions._VekFuncGetOriginalETrackIdOffset, &_VekOstraGetOriginalETrackIdOffset);
}

INSTANTIATE_TEST_SUITE_P(Models, OstraMac, ::testing::Values(kM502, kM503),
                         [](const ::testing::TestParamInfo<Model> &p) { return std::string(p.param.name); });

// ---- Link routines -------------------------------------------------------------------------------------------

struct PauseCase {
    const char *pause;
    ostra_fc_mode mode;
};

class OstraLink : public OstraNvm, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(OstraLink, LinkStatusFlowControlAndMediaFollowTheModel) {
    Load(kM502, sim::m502_shadow_ram(), std::string("\"link_pause\": \"") + GetParam().pause + "\"");
    VEK_ADAPTER_HANDLE handle = Open(0, 0x70000000);
    ostra_hw *hw = _VekOstraShared(handle);
    hw->phy.get_link_info = TRUE;
    BOOLEAN up = FALSE;
    ASSERT_EQ(ostra_get_link_status(hw, &up), OSTRA_SUCCESS);
    EXPECT_TRUE(up);
    EXPECT_EQ(hw->fc.current_mode, GetParam().mode);
    EXPECT_EQ(hw->phy.link_info.phy_type, OSTRA_PHY_TYPE_40GBASE_CR4);
    EXPECT_EQ(hw->phy.media_type, OSTRA_MEDIA_TYPE_DA);
    EXPECT_EQ(ostra_get_link_speed(hw), OSTRA_LINK_SPEED_40GB);
    // Asking for full pause changes the configuration only when the pause bits differ.
    hw->fc.requested_mode = OSTRA_FC_FULL;
    UINT8 failures = 0xFF;
    ASSERT_EQ(ostra_set_fc(hw, &failures, TRUE), OSTRA_SUCCESS);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Log("set phy config").size(), GetParam().mode == OSTRA_FC_FULL ? 0u : 1u);
    EXPECT_EQ(hw->fc.current_mode, OSTRA_FC_FULL);
    // MAC configuration and a register changed through the firmware.
    ASSERT_EQ(ostra_aq_set_mac_config(hw, 0x2400, TRUE, 3, nullptr), OSTRA_SUCCESS);
    hw->phy.get_link_info = TRUE;
    ASSERT_EQ(ostra_get_link_status(hw, &up), OSTRA_SUCCESS);
    EXPECT_EQ(hw->phy.link_info.max_frame_size, 0x2400);
    EXPECT_TRUE(hw->phy.link_info.crc_enable);
    EXPECT_EQ(hw->phy.link_info.pacing, 3 << 3);
    UINT32 value = 0;
    ASSERT_EQ(ostra_aq_debug_modify_register(hw, 0xBE480, 0x2000, 0x5, &value, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(value, 0x5u);
    EXPECT_EQ(sim::register_peek(kPort0, 0, 0xBE480), 0x5u);
    // The PHY types of the abilities are kept only from an answer.
    ostra_aq_get_phy_abilities_resp abilities{};
    ASSERT_EQ(ostra_aq_get_phy_capabilities(hw, FALSE, TRUE, &abilities, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(hw->phy.phy_types, (1ull << 24) | (1ull << 4));
    abilities.phy_type = 0xFFFF;
    VekShutdownAdminQ(handle);
    EXPECT_NE(ostra_aq_get_phy_capabilities(hw, FALSE, TRUE, &abilities, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(hw->phy.phy_types, (1ull << 24) | (1ull << 4));
}

INSTANTIATE_TEST_SUITE_P(Pause, OstraLink,
                         ::testing::Values(PauseCase{"none", OSTRA_FC_NONE}, PauseCase{"rx", OSTRA_FC_RX_PAUSE},
                                           PauseCase{"tx", OSTRA_FC_TX_PAUSE}, PauseCase{"both", OSTRA_FC_FULL}),
                         [](const ::testing::TestParamInfo<PauseCase> &p) { return std::string(p.param.pause); });

TEST(OstraMacAddress, Validation) {
    const UINT8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, zero[6] = {}, local[6] = {2, 0, 0, 0, 0, 1};
    EXPECT_EQ(ostra_validate_mac_addr(broadcast), OSTRA_ERR_INVALID_MAC_ADDR);
    EXPECT_EQ(ostra_validate_mac_addr(zero), OSTRA_ERR_INVALID_MAC_ADDR);
    EXPECT_EQ(ostra_validate_mac_addr(local), OSTRA_SUCCESS);
    ostra_hw hw{};
    ostra_set_pci_config_data(&hw, 0x0083);
    EXPECT_EQ(hw.bus.type, ostra_bus_type_pci_express);
    EXPECT_EQ(static_cast<UINT32>(hw.bus.width), 8u);
    EXPECT_EQ(static_cast<UINT32>(hw.bus.speed), 8000u);
    ostra_set_pci_config_data(&hw, 0x0034);
    EXPECT_EQ(static_cast<UINT32>(hw.bus.width), 0u);
    EXPECT_EQ(static_cast<UINT32>(hw.bus.speed), 0u);
}

}  // namespace

}  // namespace module5_ostra_nvm_test

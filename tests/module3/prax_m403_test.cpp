// The third and fourth generations' shared code against the simulated "m403" and "m404" cards: the shadow RAM
// through the read and write registers and through host-interface commands, its checksum and its commit to the
// flash bank it came from.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "m402.h"
#include "module3.h"
#include "prax_api.h"
#include "prax_osdep.h"
#include "simapi.h"
#include "simcard.h"
#include "vekcodes.h"
#include "nvm_seal.h"

namespace module3_prax_m403_test {

namespace {

constexpr const char *kPort0 = "0000:0a:00.0";
constexpr size_t kFlashWords = 0x20000 / 2;  // the "family128k" part
constexpr u16 kShadowWords = 4096;
constexpr size_t kBankWords = kShadowWords;

// A shadow-RAM image: word 0 marks a valid bank, LAN sections at 0x60 and 0x68, a section of word 0x03.
std::vector<u16> ShadowImage() {
    std::vector<u16> image(kShadowWords);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u16>(0x1000 + i * 7);
    image[0] = 0x0040;
    for (u16 p = 0x02; p <= 0x0F; ++p) image[p] = 0xFFFF;
    for (int port = 0; port < 2; ++port) {
        const u16 s = static_cast<u16>(0x60 + 8 * port);
        image[0x09 + port] = s;
        image[s] = 3;
        image[s + 1] = 0x1B02;
        image[s + 2] = 0x9E21;
        image[s + 3] = static_cast<u16>(0x2052 + port * 0x100);
    }
    image[0x03] = 0x80;
    image[0x80] = 4;
    image[0x27] = 0xFFFF;  // no SAN addresses
    return image;
}

// The third generation's rule: words 0x00-0x3E and the sections of pointers 0x03 and 0x06-0x0E (length word first).
u16 SumM403(const std::vector<u16> &image) {
    return testsupport::SealWord(image, 0x3F, testsupport::kM403SealPointers);
}

// The fourth generation's rule: words 0x00-0x41 but 0x3F, and the sections of words 2, 3 and 6-14 (36 words for
// word 6, 8 for words 7 and 8, the others a length word first).
u16 SumM404(const std::vector<u16> &image) {
    u16 sum = 0;
    for (u16 i = 0; i <= 0x41; ++i)
        if (i != 0x3F) sum = static_cast<u16>(sum + image[i]);
    for (u16 p = 0x02; p <= 0x0E; ++p) {
        if (p == 0x04 || p == 0x05) continue;
        const u16 ptr = image[p];
        if (ptr == 0 || ptr == 0xFFFF || ptr >= image.size()) continue;
        u16 first = ptr, length = p == 6 ? 36 : (p == 7 || p == 8) ? 8 : 0;
        if (length == 0) {
            length = image[ptr];
            if (length == 0 || length == 0xFFFF || ptr + length >= image.size()) continue;
            first = static_cast<u16>(ptr + 1);
        }
        for (u16 k = 0; k < length; ++k) sum = static_cast<u16>(sum + image[first + k]);
    }
    return static_cast<u16>(0xBABA - sum);
}

using simcard::Mode;
using simcard::ModeName;

class PraxShadowRam : public simcard::SimCardTest {
  protected:
    // A card of `model` whose flash holds `shadow` in bank `bank`; `extra` is added to the function's keys.
    void Start(const char *model, u16 device, const std::vector<u16> &shadow, unsigned bank = 0,
               const std::string &extra = "", u8 revision = 1) {
        std::vector<u16> flash(kFlashWords, 0xFFFF);
        std::copy(shadow.begin(), shadow.end(), flash.begin() + bank * kBankWords);
        WriteNvm(flash, model);
        machine_ = std::string(R"({"functions": [{"location": ")") + kPort0 +
                   R"(", "vendor": "0xC41A", "device": ")" + Hex(device) + R"(", "model": ")" + model +
                   R"(", "revision": "0x0)" + std::to_string(revision) +
                   R"(", "flash": {"chip": "family128k", "image": ")" + nvm_path_ +
                   R"("}, "bars": [{"type": "mem32", "size": "0x80000"}])" + extra + "}]}";
        ASSERT_NO_FATAL_FAILURE(LoadInMode(machine_));
        Open(device, revision);
    }

    void Open(u16 device, u8 revision) {
        VEK_ADAPTER_STRUCTURE *adapter = nullptr;
        ASSERT_NO_FATAL_FAILURE(StandIn(kPort0, _VekMakePciLocation(0, 10, 0, 0), &adapter));
        std::memset(static_cast<void *>(&hw_), 0, sizeof hw_);
        hw_.hw_addr = static_cast<u8 *>(adapter->RegisterSet);
        hw_.back = adapter;
        hw_.device_id = device;
        hw_.vendor_id = PRAX_VENDOR_ID;
        hw_.revision_id = revision;
        init_status_ = prax_init_shared_code(&hw_);
        if (hw_.phy.ops.init != nullptr) (void)hw_.phy.ops.init(&hw_);
        (void)prax_identify_phy(&hw_);  // as the bring-up finds the PHY
        ASSERT_EQ(prax_init_eeprom_params(&hw_), PRAX_SUCCESS);
        hw_.eeprom.semaphore_delay = 0;
    }

    static std::string Hex(u16 value) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04X", value);
        return text;
    }

    static std::vector<std::string> Log(const std::string &prefix) {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m402_log(kPort0))
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    // A bank's words once a commit moved the shadow RAM away from it: its signature bits 7:6 cleared.
    static std::vector<u16> Retired(std::vector<u16> words) {
        words[0] = static_cast<u16>(words[0] & ~0xC0);
        return words;
    }

    // The bank of the flash file as the simulator left it.
    std::vector<u16> BankNow(unsigned bank = 0) const {
        const std::vector<u16> flash = NvmNow();
        return std::vector<u16>(flash.begin() + bank * kBankWords, flash.begin() + (bank + 1) * kBankWords);
    }

    prax_hw hw_{};
    s32 init_status_ = -1;
    std::string machine_;
};

// ---- Third generation ---------------------------------------------------------------------------------------

TEST_P(PraxShadowRam, ThirdGenerationWordsGoThroughTheRegistersAndReachTheFlashOnlyOnCommit) {
    std::vector<u16> image = ShadowImage();
    image[0x3F] = SumM403(image);
    ASSERT_NO_FATAL_FAILURE(Start("m403", 0x4AC0, image));
    EXPECT_EQ(init_status_, PRAX_SUCCESS);
    EXPECT_EQ(hw_.mac.type, prax_mac_M403);
    EXPECT_EQ(hw_.eeprom.ops.read, prax_read_eerd_M403);
    EXPECT_EQ(hw_.eeprom.type, prax_flash);
    EXPECT_EQ(hw_.eeprom.word_size, kShadowWords);
    EXPECT_EQ(prax_get_media_type(&hw_), prax_media_type_copper);
    u16 word = 0;
    ASSERT_EQ(prax_read_eeprom(&hw_, 0x61, &word), PRAX_SUCCESS);
    EXPECT_EQ(word, 0x1B02);
    u16 checksum = 0;
    EXPECT_EQ(prax_validate_eeprom_checksum(&hw_, &checksum), PRAX_SUCCESS);
    EXPECT_EQ(checksum, image[0x3F]);

    // A write reaches the shadow RAM only; a machine made anew from the files reads the old word.
    ASSERT_EQ(prax_write_eeprom(&hw_, 0x30, 0x5A5A), PRAX_SUCCESS);
    ASSERT_EQ(prax_read_eeprom(&hw_, 0x30, &word), PRAX_SUCCESS);
    EXPECT_EQ(word, 0x5A5A);
    EXPECT_EQ(BankNow(), image);
    EXPECT_EQ(prax_validate_eeprom_checksum(&hw_, &checksum), PRAX_FAIL_NVM_CHECKSUM);
    std::vector<u16> expected = image;
    expected[0x30] = 0x5A5A;
    EXPECT_EQ(checksum, SumM403(expected));  // reported also on a mismatch
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    const std::vector<u16> flash = NvmNow();
    TearDown();
    WriteNvm(flash, "m403");  // the same flash file, kept
    ASSERT_NO_FATAL_FAILURE(LoadInMode(machine_));
    Open(0x4AC0, 1);
    ASSERT_EQ(prax_read_eeprom(&hw_, 0x30, &word), PRAX_SUCCESS);
    EXPECT_EQ(word, image[0x30]);

    // The update writes word 0x3F and commits: the other bank holds the new words and EEC bit 25 names it, the
    // bank they came from is retired.
    ASSERT_EQ(prax_write_eeprom(&hw_, 0x30, 0x5A5A), PRAX_SUCCESS);
    ASSERT_EQ(prax_update_eeprom_checksum(&hw_), PRAX_SUCCESS);
    expected[0x3F] = SumM403(expected);
    EXPECT_EQ(BankNow(1), expected);
    EXPECT_EQ(BankNow(0), Retired(image));
    EXPECT_EQ(PRAX_READ_REG(&hw_, PRAX_MVAL(&hw_, PRAX_MVAL_EEC)) & 0x2000000u, 0x2000000u);
    EXPECT_EQ(Log("flash update"), std::vector<std::string>{"flash update"});
    EXPECT_EQ(Log("eewr "), (std::vector<std::string>{"eewr 0x0030 0x5A5A", "eewr 0x003F 0x" + Hex(expected[0x3F]).substr(2)}));
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxShadowRam, ThirdGenerationFaultsLeaveTheFlashAlone) {
    struct Case {
        const char *faults;
        const char *operation;
        s32 status;
    };
    const Case cases[] = {
        {R"("eewr_never_done": true)", "write", PRAX_FAIL_NVM_ACCESS},
        {R"("flash_update_stuck": true)", "update", PRAX_FAIL_NVM_ACCESS},  // 20,000 polls 5 ms apart
        {R"("semaphore_stuck": true)", "write", PRAX_FAIL_SEMAPHORE},
        {R"("write_protect": true)", "write", PRAX_SUCCESS},  // the register takes it; the word stays
        {R"("drop_write": 1)", "write", PRAX_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        std::vector<u16> image = ShadowImage();
        image[0x3F] = static_cast<u16>(SumM403(image) ^ 1);
        ASSERT_NO_FATAL_FAILURE(Start("m403", 0x4AC0, image, 0, std::string(R"(, "faults": {)") + c.faults + "}"));
        const bool write = std::string(c.operation) == "write";
        EXPECT_EQ(write ? prax_write_eeprom(&hw_, 0x30, 0x5A5A) : prax_update_eeprom_checksum(&hw_), c.status);
        u16 word = 0;
        if (c.status == PRAX_SUCCESS) {
            ASSERT_EQ(prax_read_eeprom(&hw_, 0x30, &word), PRAX_SUCCESS);
            EXPECT_EQ(word, image[0x30]);
        }
        EXPECT_EQ(BankNow(), image);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// The third generation sizes its 384 KB the same way and reads the priority map through its own slot.
TEST_P(PraxShadowRam, ThirdGenerationSplitsItsPacketMemoryAndReadsThePriorityMap) {
    std::vector<u16> image = ShadowImage();
    image[0x3F] = SumM403(image);
    ASSERT_NO_FATAL_FAILURE(Start("m403", 0x4AC0, image));
    ASSERT_EQ(hw_.mac.rx_pb_size, 384u);
    ASSERT_EQ(hw_.mac.ops.setup_rxpba, prax_set_rxpba_generic);
    hw_.mac.ops.setup_rxpba(&hw_, 4, 0, 1);  // 384 × 5 / 16 = 120 twice, then 72 twice
    const u32 rx[8] = {120, 120, 72, 72, 0, 0, 0, 0};
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(sim::register_read(kPort0, 0, 0x3C00 + 4 * i), rx[i] << 10) << i;
        EXPECT_EQ(sim::register_read(kPort0, 0, 0xCC00 + 4 * i), i < 4 ? 0xA000u : 0u) << i;
        EXPECT_EQ(sim::register_read(kPort0, 0, 0x4950 + 4 * i), i < 4 ? 30u : 0u) << i;
    }
    PRAX_WRITE_REG(&hw_, 0x3020, 0xFAC688);
    u8 map[8] = {};
    prax_dcb_get_rtrup2tc(&hw_, map);
    for (u8 i = 0; i < 8; ++i) EXPECT_EQ(map[i], i);
}

// Revision 0 writes the bank the shadow RAM came from (twice, by halves, with the second sector); later revisions
// commit to the other bank.
TEST_P(PraxShadowRam, RevisionZeroWithTheSecondSectorCommitsTwice) {
    struct Case {
        u8 revision;
        unsigned bank;
        size_t updates;
    };
    for (const Case c : {Case{0, 1, 2}, Case{0, 0, 1}, Case{1, 1, 1}}) {
        SCOPED_TRACE(c.revision * 10 + c.bank);
        TearDown();
        std::vector<u16> image = ShadowImage();
        ASSERT_NO_FATAL_FAILURE(Start("m403", 0x4AC0, image, c.bank, "", c.revision));
        ASSERT_EQ(prax_update_eeprom_checksum(&hw_), PRAX_SUCCESS);
        EXPECT_EQ(Log("flash update").size(), c.updates);
        const std::vector<u16> before = image;
        image[0x3F] = SumM403(image);
        const unsigned now = c.revision == 0 ? c.bank : 1 - c.bank;
        EXPECT_EQ(BankNow(now), image);
        if (now != c.bank) {
            EXPECT_EQ(BankNow(c.bank), Retired(before));
        }
    }
}

TEST_P(PraxShadowRam, ResetKeepsAValidSanAddressInTheLastReceiveAddress) {
    std::vector<u16> image = ShadowImage();
    image[0x28] = 0x90;  // SAN MAC addresses: port 0's first
    image[0x90] = 0x1B02;
    image[0x91] = 0x9E21;
    image[0x92] = 0x3052;
    ASSERT_NO_FATAL_FAILURE(Start("m403", 0x4AC0, image, 0, R"(, "firmware": {"fwsm": "0x8001"})"));
    ASSERT_EQ(prax_reset_hw(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(hw_.mac.num_rar_entries, 127u);
    EXPECT_EQ(hw_.mac.san_mac_rar_index, 127);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0xA200 + 8 * 127), 0x9E211B02u);
    EXPECT_EQ(sim::register_read(kPort0, 0, 0xA204 + 8 * 127), 0x80003052u);
    EXPECT_TRUE(hw_.mac.thermal_sensor_enabled);  // FWSM bit 0

    // The sensor inside the PHY: its limits and reading in the high bytes of MMD 0x1E registers.
    ASSERT_EQ(prax_init_thermal_sensor_thresh(&hw_), PRAX_SUCCESS);
    const prax_thermal_diode_data &sensor = hw_.mac.thermal_sensor_data.sensor[0];
    EXPECT_EQ(sensor.location, 1);
    EXPECT_EQ(sensor.caution_thresh, 110);
    EXPECT_EQ(sensor.max_op_thresh, 100);
    ASSERT_EQ(prax_get_thermal_sensor_data(&hw_), PRAX_SUCCESS);
    EXPECT_EQ(sensor.temp, 45);
    // The adapter layer hands the record out whole.
    auto *adapter = static_cast<VEK_ADAPTER_STRUCTURE *>(hw_.back);
    auto record = std::make_unique<VEK_PRAX_INTERFACE>();
    record->Shared = hw_;
    adapter->AdapterInterface = record.get();
    VEK_THERMAL_DATA data{};
    ASSERT_EQ(_VekPraxReadThermalData(adapter, &data), VEK_SUCCESS);
    EXPECT_EQ(data.Sensor[0].Location, 1);
    EXPECT_EQ(data.Sensor[0].Temp, 45);
    EXPECT_EQ(data.Sensor[0].CautionThreshold, 110);
    EXPECT_EQ(data.Sensor[0].MaxOpThreshold, 100);
    EXPECT_EQ(_VekPraxReadThermalData(adapter, nullptr), VEK_NOT_IMPLEMENTED);
    record->Shared.mac.thermal_sensor_enabled = FALSE;
    EXPECT_EQ(_VekPraxReadThermalData(adapter, &data), VEK_NOT_IMPLEMENTED);
    adapter->AdapterInterface = nullptr;
    hw_.mac.thermal_sensor_enabled = FALSE;
    EXPECT_EQ(prax_get_thermal_sensor_data(&hw_), PRAX_FAIL_FEATURE_UNSUPPORTED);
    EXPECT_EQ(prax_get_protected_blocks(&hw_, nullptr, nullptr, prax_type_all, nullptr, 0), PRAX_FAIL_BAD_ARGUMENT);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// ---- Fourth generation ------------------------------------------------------------------------------------------

TEST_P(PraxShadowRam, FourthGenerationWordsGoThroughHostInterfaceCommands) {
    std::vector<u16> image = ShadowImage();
    image[0x02] = 0x100;  // a section whose length word says 6
    image[0x100] = 6;
    image[0x06] = 0x200;  // 36 words
    image[0x07] = 0x300;  // 8 words
    image[0x0E] = static_cast<u16>(kShadowWords - 6);  // a last section ending at the end of the shadow RAM
    image[kShadowWords - 6] = 5;
    image[0x3F] = SumM404(image);
    ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0, image));
    EXPECT_EQ(init_status_, PRAX_SUCCESS);
    EXPECT_EQ(hw_.mac.type, prax_mac_M404);
    EXPECT_EQ(hw_.eeprom.ops.read, prax_read_ee_hostif_M404);
    EXPECT_EQ(hw_.eeprom.word_size, kShadowWords);

    u16 word = 0;
    ASSERT_EQ(prax_read_eeprom(&hw_, 0x62, &word), PRAX_SUCCESS);
    EXPECT_EQ(word, 0x9E21);
    std::vector<u16> words(1025);
    sim::m402_clear_log(kPort0);
    ASSERT_EQ(prax_read_eeprom_buffer(&hw_, 1, 1025, words.data()), PRAX_SUCCESS);
    EXPECT_EQ(Log("shadow read "),
              (std::vector<std::string>{"shadow read 0x0001 512", "shadow read 0x0201 512", "shadow read 0x0401 1"}));
    EXPECT_EQ(words, std::vector<u16>(image.begin() + 1, image.begin() + 1026));
    EXPECT_EQ(prax_read_eeprom_buffer(&hw_, 0, 0, words.data()), PRAX_SUCCESS);

    u16 checksum = 0;
    EXPECT_EQ(prax_validate_eeprom_checksum(&hw_, &checksum), PRAX_SUCCESS);
    EXPECT_EQ(checksum, image[0x3F]);
    EXPECT_EQ(prax_calc_checksum_M404(&hw_, image.data(), 65), PRAX_FAIL_BAD_PARAMETER);
    EXPECT_EQ(prax_calc_checksum_M404(&hw_, image.data(), kShadowWords), image[0x3F]);

    // An update sends 0x33 for word 0x3F, then 0x36: the bank then holds the shadow RAM.
    ASSERT_EQ(prax_write_eeprom(&hw_, 0x30, 0x5A5A), PRAX_SUCCESS);
    EXPECT_EQ(BankNow(), image);
    sim::m402_clear_log(kPort0);
    ASSERT_EQ(prax_update_eeprom_checksum(&hw_), PRAX_SUCCESS);
    image[0x30] = 0x5A5A;
    image[0x3F] = SumM404(image);
    EXPECT_EQ(BankNow(), image);
    const std::vector<std::string> commands = Log("hi command 0x3");
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "hi command 0x33 status 0x01");
    EXPECT_EQ(commands.back(), "hi command 0x36 status 0x01");
    EXPECT_EQ(Log("shadow write "), std::vector<std::string>{"shadow write 0x003F 0x" + Hex(image[0x3F]).substr(2)});
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

TEST_P(PraxShadowRam, FourthGenerationHostInterfaceFaultsStoreNothing) {
    struct Case {
        const char *faults;
        s32 status;
    };
    const Case cases[] = {
        {R"("hi_busy": true)", PRAX_FAIL_FIRMWARE_COMMAND},
        {R"("hi_no_status": true)", PRAX_FAIL_FIRMWARE_COMMAND},
        {R"("hi_disabled": true)", PRAX_FAIL_FIRMWARE_COMMAND},
        {R"("hi_error": 5)", PRAX_FAIL_FIRMWARE_COMMAND},  // an error reply's RAM is not taken as the word
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        TearDown();
        std::vector<u16> image = ShadowImage();
        image[0x3F] = static_cast<u16>(SumM404(image) ^ 1);
        ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0, image, 0, std::string(R"(, "faults": {)") + c.faults + "}"));
        u16 word = 0x1234;
        EXPECT_EQ(prax_read_eeprom(&hw_, 0x61, &word), c.status);
        EXPECT_EQ(word, 0x1234);
        EXPECT_EQ(prax_update_eeprom_checksum(&hw_), c.status);
        EXPECT_EQ(BankNow(), image);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// ---- Overheating through the adapter layer -------------------------------------------------------------------

TEST_P(PraxShadowRam, OverheatingFollowsTheFirmwareBitAndTheStatusBit) {
    struct Case {
        const char *keys;
        VEK_STATUS status;
        BOOLEAN overheated;
        bool reads_status;
    };
    const Case cases[] = {
        {R"(, "sensors": {"overheated": true})", VEK_SUCCESS, FALSE, false},  // bit 0 clear: 0x8 is not read
        {R"(, "firmware": {"fwsm": "0x8001"})", VEK_SUCCESS, FALSE, true},
        {R"(, "firmware": {"fwsm": "0x8001"}, "sensors": {"overheated": true})", VEK_SUCCESS, TRUE, true},
        // A card that fell off the bus reads all ones: a failure, not "overheated".
        {R"(, "faults": {"dead_device": true})", VEK_HARDWARE_FAILURE, FALSE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(Start("m403", 0x4AC0, ShadowImage(), 0, c.keys));
        auto *adapter = static_cast<VEK_ADAPTER_STRUCTURE *>(hw_.back);
        auto record = std::make_unique<VEK_PRAX_INTERFACE>();
        record->Shared = hw_;
        adapter->AdapterInterface = record.get();
        const uint64_t reads = sim::m402_read_count(kPort0, 0x8);
        BOOLEAN overheated = TRUE;
        EXPECT_EQ(_VekPraxCheckOverheating(adapter, &overheated), c.status);
        EXPECT_EQ(overheated, c.overheated);
        if (c.status == VEK_SUCCESS) {
            EXPECT_EQ(sim::m402_read_count(kPort0, 0x8) > reads, c.reads_status);
        }
        adapter->AdapterInterface = nullptr;
    }
}

// ---- The NVM through the core's public calls -------------------------------------------------------------------

// An adapter opened through the library on the card `Start` describes; released at the end of the scope.
class OpenAdapter {
  public:
    explicit OpenAdapter(UINT32 Flags = 0x60000000) {
        _VekClearAdapterTable();
        EXPECT_EQ(VekInitializeAdapter(_VekMakePciLocation(0, 10, 0, 0), nullptr, &handle_, Flags), VEK_SUCCESS);
    }
    ~OpenAdapter() {
        if (handle_ != nullptr) VekReleaseAdapter(handle_);
    }
    OpenAdapter(const OpenAdapter &) = delete;
    OpenAdapter &operator=(const OpenAdapter &) = delete;
    VEK_ADAPTER_HANDLE get() const { return handle_; }

  private:
    VEK_ADAPTER_HANDLE handle_ = nullptr;
};

TEST_P(PraxShadowRam, PublicNvmCallsReachTheShadowRamAndTheFlashOnlyOnUpdate) {
    struct Case {
        const char *model;
        u16 device;
        u16 (*sum)(const std::vector<u16> &);
        const char *write_prefix;  // the access that stores a word
        unsigned bank_after;       // the flash update moves the shadow RAM to the other bank; the firmware's own
                                   // commit command writes it where it came from
    };
    for (const Case &c : {Case{"m403", 0x4AC0, SumM403, "eewr ", 1},
                          Case{"m404", 0x4AD0, SumM404, "shadow write ", 0}}) {
        SCOPED_TRACE(c.model);
        TearDown();
        std::vector<u16> image = ShadowImage();
        image[0x3F] = c.sum(image);
        ASSERT_NO_FATAL_FAILURE(Start(c.model, c.device, image));
        const OpenAdapter adapter;
        ASSERT_NE(adapter.get(), nullptr);
        UINT32 size = 0;
        ASSERT_EQ(VekGetEepromSize(adapter.get(), &size), VEK_SUCCESS);
        EXPECT_EQ(size, kShadowWords);
        UINT16 word = 0;
        ASSERT_EQ(VekReadEeprom16(adapter.get(), 0x61, &word), VEK_SUCCESS);
        EXPECT_EQ(word, 0x1B02);
        EXPECT_EQ(VekReadEeprom16(adapter.get(), kShadowWords, &word), VEK_EEPROM_INDEX_IS_BAD_OR_OUT_OF_RANGE);
        EXPECT_EQ(VekValidateEepromChecksum(adapter.get()), VEK_SUCCESS);
        std::vector<UINT16> run(3);
        ASSERT_EQ(VekReadEepromBuffer16(adapter.get(), 0x61, 3, run.data()), VEK_SUCCESS);
        EXPECT_EQ(run, std::vector<UINT16>(image.begin() + 0x61, image.begin() + 0x64));

        // A word written reaches the shadow RAM; the flash bank only with the checksum's update.
        ASSERT_EQ(VekWriteEeprom16(adapter.get(), 0x30, 0x5A5A), VEK_SUCCESS);
        EXPECT_EQ(Log(c.write_prefix), std::vector<std::string>{std::string(c.write_prefix) + "0x0030 0x5A5A"});
        EXPECT_EQ(BankNow(), image);
        EXPECT_EQ(VekValidateEepromChecksum(adapter.get()), VEK_FAILED_TO_READ_EEPROM);
        ASSERT_EQ(VekUpdateEepromChecksum(adapter.get()), VEK_SUCCESS);
        const std::vector<u16> before = image;
        image[0x30] = 0x5A5A;
        image[0x3F] = c.sum(image);
        EXPECT_EQ(BankNow(c.bank_after), image);
        if (c.bank_after != 0) {
            EXPECT_EQ(BankNow(0), Retired(before));
        }
        EXPECT_EQ(VekValidateEepromChecksum(adapter.get()), VEK_SUCCESS);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
}

// A flash update that never completes: the library gives up after its 20,000 polls 5 ms apart (100 virtual
// seconds), reports the write failure, and the bank keeps its words.
TEST_P(PraxShadowRam, AStuckFlashUpdateFailsThePublicUpdateAfterItsPolls) {
    std::vector<u16> image = ShadowImage();
    image[0x3F] = static_cast<u16>(SumM403(image) ^ 1);
    ASSERT_NO_FATAL_FAILURE(Start("m403", 0x4AC0, image, 0, R"(, "faults": {"flash_update_stuck": true})"));
    const OpenAdapter adapter;
    ASSERT_NE(adapter.get(), nullptr);
    const uint64_t before = sim::now_ns();
    EXPECT_EQ(VekUpdateEepromChecksum(adapter.get()), VEK_EEPROM_WRITE_FAILURE);
    const uint64_t waited = sim::now_ns() - before;
    EXPECT_GE(waited, 100'000'000'000ull);
    EXPECT_LT(waited, 101'000'000'000ull);
    EXPECT_EQ(BankNow(), image);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// The firmware version from the module word 0x0F points to, and the part number, through the public calls.
TEST_P(PraxShadowRam, FirmwareVersionAndPartNumberOfTheThirdGeneration) {
    std::vector<u16> image = ShadowImage();
    image[0x15] = 0xFAFA;  // a text part number: length word 10 at 0x200, so 18 characters and the terminator
    image[0x16] = 0x200;
    image[0x200] = 10;
    for (u16 k = 1; k < 10; ++k) image[0x200 + k] = static_cast<u16>(('A' + 2 * k - 2) << 8 | ('A' + 2 * k - 1));
    std::vector<u16> flash(kFlashWords, 0xFFFF);
    // The module of pointer 4 at byte 0x4000: its length word 3 at byte 8 puts date, year and revision at 16-20.
    flash[0x2004] = 3;
    flash[0x2008] = 0x0C1F;
    flash[0x2009] = 0x0019;
    flash[0x200A] = 0x0203;
    std::copy(image.begin(), image.end(), flash.begin());
    WriteNvm(flash, "m403");
    machine_ = std::string(R"({"functions": [{"location": ")") + kPort0 +
               R"(", "vendor": "0xC41A", "device": "0x4AC0", "model": "m403", "revision": "0x01", "flash": {"chip": )"
               R"("family128k", "image": ")" + nvm_path_ + R"("}, "bars": [{"type": "mem32", "size": "0x80000"}]}]})";
    ASSERT_NO_FATAL_FAILURE(LoadInMode(machine_));
    const OpenAdapter adapter;
    ASSERT_NE(adapter.get(), nullptr);

    // No firmware module (pointer 0xFFFF, then 0): a failure and no text, not a version from unrelated words.
    for (UINT16 pointer : {UINT16{0xFFFF}, UINT16{0}}) {
        ASSERT_EQ(VekWriteEeprom16(adapter.get(), 0x0F, pointer), VEK_SUCCESS);
        CHAR text[32] = "untouched";
        EXPECT_EQ(VekGetFirmwareVersion(adapter.get(), text), VEK_FAILED_TO_READ_EEPROM);
        EXPECT_STREQ(text, "untouched");
    }
    ASSERT_EQ(VekWriteEeprom16(adapter.get(), 0x0F, 4), VEK_SUCCESS);
    CHAR text[32] = {};
    ASSERT_EQ(VekGetFirmwareVersion(adapter.get(), text), VEK_SUCCESS);
    EXPECT_STREQ(text, "DATE:12-31-25 REV:2.3");

    // A buffer too small learns the 19 bytes the text needs (not 11), and then holds the text.
    CHAR pba[32] = {};
    UINT32 size = 5;
    EXPECT_EQ(VekReadPartNumberString(adapter.get(), pba, &size), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 19u);
    ASSERT_EQ(VekReadPartNumberString(adapter.get(), pba, &size), VEK_SUCCESS);
    EXPECT_STREQ(pba, "ABCDEFGHIJKLMNOPQR");
    // A numeric part number needs 11.
    ASSERT_EQ(VekWriteEeprom16(adapter.get(), 0x15, 0x1234), VEK_SUCCESS);
    size = 5;
    EXPECT_EQ(VekReadPartNumberString(adapter.get(), pba, &size), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, 11u);
    UINT32 number = 0;
    ASSERT_EQ(VekReadPartNumber(adapter.get(), &number), VEK_SUCCESS);
    EXPECT_EQ(number, 0x12340200u);
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

// ---- LEDs of the fourth generation's external copper PHY --------------------------------------------------------

// On the third generation's integrated PHY (MMD 0x1E registers 0xC430-0xC432 added as the external PHY has them).
TEST_P(PraxShadowRam, ExternalPhyLedsSetTheirManualBitAndAFailedReadIsReturned) {
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck);
        TearDown();
        ASSERT_NO_FATAL_FAILURE(
            Start("m403", 0x4AC0, ShadowImage(), 0, stuck ? R"(, "faults": {"semaphore_stuck": true})" : ""));
        sim::Clause45Phy &phy = sim::m402_phy(kPort0);
        for (unsigned n = 0; n < 3; ++n) {
            phy.add(sim::Clause45Phy::VENDOR, 0xC430 + n, {});
            phy.poke(sim::Clause45Phy::VENDOR, 0xC430 + n, 0x0003);
        }
        hw_.phy.addr = 3;
        auto led = [&](unsigned n) { return phy.peek(sim::Clause45Phy::VENDOR, 0xC430 + n); };
        if (!stuck) {
            ASSERT_EQ(prax_led_on_t_M404em(&hw_, 1), PRAX_SUCCESS);
            EXPECT_EQ(led(1), 0x0103);
            EXPECT_EQ(led(0), 0x0003);
            EXPECT_EQ(led(2), 0x0003);
            ASSERT_EQ(prax_led_off_t_M404em(&hw_, 1), PRAX_SUCCESS);
            EXPECT_EQ(led(1), 0x0003);
        } else {
            // The read fails (the PHY's semaphore is never free): the failure is the answer, and the register
            // keeps its settings.
            EXPECT_EQ(prax_led_on_t_M404em(&hw_, 2), PRAX_FAIL_SEMAPHORE);
            EXPECT_EQ(led(2), 0x0003);
        }
        // LED 3 does not exist: no MDIO command at all.
        const uint64_t commands = sim::m402_read_count(kPort0, 0x425C);
        EXPECT_EQ(prax_led_on_t_M404em(&hw_, 3), PRAX_FAIL_BAD_PARAMETER);
        EXPECT_EQ(prax_led_off_t_M404em(&hw_, 3), PRAX_FAIL_BAD_PARAMETER);
        EXPECT_EQ(sim::m402_read_count(kPort0, 0x425C), commands);
        EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
    }
    // The two SoC devices that carry the PHY's LEDs get these operations from the fourth generation's filler.
    for (const u16 device : {PRAX_DEV_ID_M404EM_X_AQUANTIA, PRAX_DEV_ID_M404EM_A_AQUANTIA, u16{0x4AD0}}) {
        prax_hw hw{};
        hw.hw_addr = hw_.hw_addr;
        hw.back = hw_.back;
        hw.device_id = device;
        hw.vendor_id = PRAX_VENDOR_ID;
        hw.mac.type = prax_mac_M404;
        hw.mvals = prax_mvals_M404;
        (void)prax_init_ops_M404(&hw);
        const bool phy_leds = device != 0x4AD0;
        EXPECT_EQ(hw.mac.ops.led_on == prax_led_on_t_M404em, phy_leds) << device;
        EXPECT_EQ(hw.mac.ops.led_off == prax_led_off_t_M404em, phy_leds) << device;
    }
}

// ---- The SoC-x two-wire multiplexer ----------------------------------------------------------------------------

// On the fourth generation's pins register: the set-up of each port's pins, and the semaphore bits taken and
// given back. (This card reads pin 1 as its module bus grant: the multiplexer's side itself shows on the SoC-x
// card.)
TEST_P(PraxShadowRam, TheMultiplexerPinsAreSetUpPerPortAndTheSemaphoreGivenBack) {
    ASSERT_NO_FATAL_FAILURE(Start("m404", 0x4AD0, ShadowImage()));
    struct Case {
        u8 lan_id;
        u32 pins, after_setup, held;
    };
    for (const Case c : {Case{0, 0x30300, 0x20200, 0x20200}, Case{1, 0x30100, 0x200, 0x200}}) {
        SCOPED_TRACE(c.lan_id);
        hw_.bus.lan_id = c.lan_id;
        PRAX_WRITE_REG(&hw_, PRAX_ESDP, c.pins);
        prax_setup_mux_ctl(&hw_);
        EXPECT_EQ(PRAX_READ_REG(&hw_, PRAX_ESDP), c.after_setup);
        ASSERT_EQ(prax_acquire_swfw_sync_M404em(&hw_, 0x1806), PRAX_SUCCESS);
        EXPECT_EQ(PRAX_READ_REG(&hw_, PRAX_ESDP), c.held);
        prax_release_swfw_sync_M404em(&hw_, 0x1806);
        EXPECT_EQ(PRAX_READ_REG(&hw_, PRAX_ESDP), c.after_setup);
        // Given back: taken again at once; without the two-wire bits the pins stay.
        ASSERT_EQ(prax_acquire_swfw_sync_M404em(&hw_, 0x2), PRAX_SUCCESS);
        EXPECT_EQ(PRAX_READ_REG(&hw_, PRAX_ESDP), c.after_setup);
        prax_release_swfw_sync_M404em(&hw_, 0x2);
    }
    EXPECT_EQ(sim::m402_log_problems(kPort0), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, PraxShadowRam, ::testing::Values(Mode::Mapped), ModeName);

}  // namespace

}  // namespace module3_prax_m403_test

// Adapter module 7 on the simulated "m801": bring-up and release, the admin queue through the public calls, the
// Shadow RAM through the admin queue's NVM commands with the firmware's NVM lock and its faults, the flash
// modules through the firmware, the SPI road of debug and blank mode, and the shared code's packers and parsers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "accessmode.h"
#include "lumo.h"
#include "m801.h"
#include "pci.h"
#include "platform.h"
#include "simapi.h"
#include "vekcodes.h"
#include "vekdebug.h"
#include "vekflash.h"
#include "vekmemory.h"
#include "vekmodules.h"
#include "vekos.h"
#include "filebytes.h"

namespace module7_lumo_test {

namespace {

// The same place is written out again in Load's machine description and as numbers in Open. All
// three must agree, or the log calls would ask about a different function than the one opened.
constexpr const char *kPort = "0000:0b:00.0";
// The flags most tests open with. They bring the admin queue up, while an open with flags 0
// succeeds without it, as the first test's table shows.
constexpr UINT32 kListing = 0x60000000;
using Bytes = std::vector<uint8_t>;

// A test calls Load to build a simulated card over a flash file, then Open or Opened, and often
// ends with ExpectReleasedClean. image_ keeps the flash as first written, while File reads what
// the card has made of it since, so comparing the two shows exactly which bytes a call changed.
class Lumo : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time out of each
        // other's flash files.
        dir_ = (std::filesystem::temp_directory_path() / ("lumo-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir_);
        file_ = dir_ + "/flash.bin";
    }
    void TearDown() override {
        // Several tests end with their adapter still open, and an ASSERT can leave one behind
        // anywhere. They are released first, while the tables and the flash file still exist; the
        // tables are cleared and the directory removed after that.
        for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters)
            if (entry != nullptr) VekReleaseAdapter(entry);
        VekDisableMapMemoryToUserSpace();
        Global_VekDeviceFileDescriptor = -1;
        _VekClearMemoryTables();
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing out of TearDown.
        std::filesystem::remove_all(dir_, ignored);
    }

    // Takes faults as the inside of a JSON object, for example "nvm_held": 1500, and leaves the
    // key out when the text is empty. It may be called again within a test, but the previous
    // adapter has to be released first, since the adapter table is cleared here.
    void Load(const std::string &faults = "", const sim::m801::ImageLayout &layout = {}) {
        image_ = sim::m801::flash_image(layout);
        std::ofstream(file_, std::ios::binary).write(reinterpret_cast<const char *>(image_.data()), image_.size());
        sim::load_machine(R"({"functions": [{"location": "0000:0b:00.0", "vendor": "C41A", "device": "F701",
            "model": "m801", "nvm": ")" + file_ + R"(", "bars": [{"type": "mem64", "size": "0x2000000"}])" +
                          (faults.empty() ? "" : ", \"faults\": {" + faults + "}") + "}]}");
        // These globals outlive a simulated machine. They are set back by hand so that a second
        // Load in the same test connects from the same state as the first.
        Global_XjDriverLessMode = FALSE;
        Global_VekDeviceFileDescriptor = -1;
        Global_DevMemFilePtr = 0;
        _VekClearMemoryTables();
        _VekClearAdapterTable();
        // A failed ASSERT here returns from Load alone; the test that called it goes on.
        ASSERT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);
        // The baselines for ExpectReleasedClean and for failed opens. They are taken after
        // connecting, so whatever the connection itself maps or allocates is not counted as left
        // over.
        mappings_ = sim::platform().mappings().size();
        blocks_ = sim::dma_arena().blocks;
    }
    VEK_STATUS Open(VEK_ADAPTER_HANDLE *handle, UINT32 flags = kListing) {
        *handle = nullptr;
        const VEK_STATUS status = VekInitializeAdapter(_VekMakePciLocation(0, 0x0B, 0, 0), nullptr, handle, flags);
        // Clears the commands of the bring-up itself, so that the counts and command lists in the
        // tests start at zero after the open.
        sim::m801_clear_log(kPort);
        return status;
    }
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. After a
    // failed open the caller therefore gets whatever handle Open left, which starts as null.
    VEK_ADAPTER_HANDLE Opened(UINT32 flags = kListing) {
        VEK_ADAPTER_HANDLE handle = nullptr;
        EXPECT_EQ(Open(&handle, flags), VEK_SUCCESS);
        return handle;
    }
    Bytes File() const {
        return testsupport::ReadFileAs(file_);
    }
    // Takes a word index but a bank offset in bytes, and joins the two bytes low byte first. Word
    // 0x200 of bank 0 is bytes 0x400 and 0x401. The index is not checked against the file's size.
    UINT16 FileWord(UINT32 index, UINT32 bank = 0) const {
        const Bytes now = File();
        return static_cast<UINT16>(now[bank + 2 * index] | now[bank + 2 * index + 1] << 8);
    }
    size_t Logged(const std::string &part) const {
        size_t count = 0;
        // Counts lines that contain the text, not occurrences, so a short text such as "reset"
        // also counts the longer messages it is part of.
        for (const std::string &line : sim::m801_log(kPort)) count += line.find(part) != std::string::npos;
        return count;
    }
    // Release leaves nothing: no mapping, no DMA block, no lease, no adapter entry, nothing the checker minds.
    void ExpectReleasedClean(VEK_ADAPTER_HANDLE handle, bool queue) {
        ASSERT_EQ(VekReleaseAdapter(handle), VEK_SUCCESS);
        // The count runs since the last clearing of the log. A shutdown that the test did itself
        // therefore counts as the expected one, and a test that clears the log must do so before
        // the queue goes down.
        EXPECT_EQ(Logged("pf0 queue shutdown"), queue ? 1u : 0u);
        EXPECT_EQ(Logged("request resource 1 access"), Logged("pf0 release resource 1"));
        EXPECT_EQ(sim::platform().mappings().size(), mappings_);
        EXPECT_EQ(sim::dma_arena().blocks, blocks_);
        EXPECT_TRUE(sim::m801_log_problems(kPort).empty()) << ::testing::PrintToString(sim::m801_log_problems(kPort));
    }
    // Gives the shared code's own structure, for tests that call beneath the public functions or
    // change its fields directly.
    lumo_hw *Hw(VEK_ADAPTER_HANDLE handle) { return _VekLumoShared(handle); }

    std::string dir_, file_;
    Bytes image_;
    size_t mappings_ = 0, blocks_ = 0;
};

// ---- Bring-up and release --------------------------------------------------------------------------------------

struct OpenCase {
    const char *name;
    std::string faults;
    UINT32 flags;
    // After a failing status the loop moves on, so queue and mode matter just for the opens that
    // succeed.
    VEK_STATUS status;
    bool queue;
    VEK_FLASH_MODE mode;
};

TEST_F(Lumo, EachOpenEndsAsItsFlagsAndFirmwareSayAndLeavesNothingBehind) {
    // "force" and "newer api" run against the same firmware version; flag 0x20 alone turns the
    // refusal 0xC5DA0A05 into a success. A blank NVM and an open without flags both succeed with
    // no queue, so their release must log no shutdown.
    const OpenCase cases[] = {
        {"listing", "", kListing, VEK_SUCCESS, true, VEK_PROTECTED_FLASH_MODE},
        {"force", "\"api_version\": \"1.2\"", kListing | 0x20, VEK_SUCCESS, true, VEK_PROTECTED_FLASH_MODE},
        {"newer api", "\"api_version\": \"1.2\"", kListing, 0xC5DA0A05, false, VEK_PROTECTED_FLASH_MODE},
        {"stalled", "\"firmware_stalled\": true", kListing, 0xC5DA0A00, false, VEK_PROTECTED_FLASH_MODE},
        {"late", "\"firmware_late\": 2", kListing, VEK_SUCCESS, true, VEK_PROTECTED_FLASH_MODE},
        {"debug", "\"debug_mode\": true", kListing, VEK_SUCCESS, true, VEK_UNPROTECTED_FLASH_MODE},
        {"blank", "\"blank_nvm\": true", kListing, VEK_SUCCESS, false, VEK_BLANK_FLASH_MODE},
        {"register access mode", "", 0x10000002, VEK_INVALID_PARAMETER, false, VEK_PROTECTED_FLASH_MODE},
        {"no flags", "", 0, VEK_SUCCESS, false, VEK_PROTECTED_FLASH_MODE},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        Load(c.faults);
        VEK_ADAPTER_HANDLE handle = nullptr;
        ASSERT_EQ(Open(&handle, c.flags), c.status);
        if (c.status != VEK_SUCCESS) {
            // There is no adapter to release after a failed open, so the open itself must have
            // undone its mappings and DMA blocks by the time it returns.
            EXPECT_EQ(sim::platform().mappings().size(), mappings_);
            EXPECT_EQ(sim::dma_arena().blocks, blocks_);
            continue;
        }
        EXPECT_EQ(_VekLumoInterface(handle)->IsAqEnabled, c.queue ? TRUE : FALSE);
        EXPECT_EQ(VekGetFlashProgrammingMode(handle), c.mode);
        ExpectReleasedClean(handle, c.queue);
    }
}

// ---- Admin queue through the public calls ----------------------------------------------------------------------

TEST_F(Lumo, AdminCommandsRoundTripAndTheQueueAnswersForItsState) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    lumo_aq_desc desc{};
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_get_version);
    // The answer is written back over the descriptor, which is why its parameters are read
    // straight after the call. The length must be the whole 32 bytes; 31 is refused below.
    ASSERT_EQ(VekSendAdminQCmd(handle, reinterpret_cast<UINT8 *>(&desc), 32, nullptr, 0, FALSE), VEK_SUCCESS);
    EXPECT_EQ(desc.params.raw[13], 0) << "API major";
    EXPECT_EQ(desc.params.raw[9], 4) << "firmware major";
    // The fill helper sets the flags to 0x2000, so both low bits must have come back with the
    // completed command.
    EXPECT_EQ(desc.flags & 0x3, 0x3);
    EXPECT_EQ(VekSendAdminQCmd(handle, reinterpret_cast<UINT8 *>(&desc), 31, nullptr, 0, FALSE), VEK_INVALID_PARAMETER);
    // Nothing waiting: no work, and a zeroed descriptor.
    lumo_aq_desc event;
    // Filled with 0xAB and 7, so that the zeros checked below can only have been written by the
    // call.
    std::memset(&event, 0xAB, sizeof event);
    UINT32 pending = 7;
    EXPECT_EQ(VekReceiveAdminQCmd(handle, reinterpret_cast<UINT8 *>(&event), 32, nullptr, 0, &pending), 0xC5DA2023);
    EXPECT_EQ(event.opcode, 0);
    EXPECT_EQ(pending, 0u);
    // The queue's enable bit cleared: refused without touching the ring.
    const size_t sent = sim::m801_commands(kPort).size();
    // Writes 32, which is 0x20: the ring length with bit 31 off. Writing 0x80000020 later puts
    // back the same length with the bit on, so the refusal after the shutdown is due to the
    // shutdown and not to this register.
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x80200, 32), VEK_SUCCESS);
    EXPECT_EQ(VekSendAdminQCmd(handle, reinterpret_cast<UINT8 *>(&desc), 32, nullptr, 0, FALSE), 0xC5DA0005);
    EXPECT_EQ(sim::m801_commands(kPort).size(), sent);
    ASSERT_EQ(VekWriteMacRegister32(handle, 0x80200, 0x80000020), VEK_SUCCESS);
    // Stopped: the same answer.
    EXPECT_EQ(VekShutdownAdminQ(handle), VEK_SUCCESS);
    EXPECT_EQ(VekSendAdminQCmd(handle, reinterpret_cast<UINT8 *>(&desc), 32, nullptr, 0, FALSE), 0xC5DA0005);
}

// Register accesses stay inside the 8 MB window: a dword that would run past its end is refused.
TEST_F(Lumo, RegisterAccessStaysInsideTheWindow) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened(0);
    UINT32 value = 0;
    EXPECT_EQ(VekReadMacRegister32(handle, 0x7FFFFC, &value), VEK_SUCCESS);
    EXPECT_EQ(VekWriteMacRegister32(handle, 0x7FFFFC, 0), VEK_SUCCESS);
    // The dword at 0x7FFFFC ends exactly at 0x800000 and is allowed. One at 0x7FFFFD would end at
    // 0x800001, so the check has to cover the end of the access and not just its start.
    for (UINT32 offset : {0x7FFFFDu, 0x7FFFFFu, 0x800000u}) {
        EXPECT_EQ(VekReadMacRegister32(handle, offset, &value), VEK_INVALID_MAC_REGISTER) << offset;
        EXPECT_EQ(VekWriteMacRegister32(handle, offset, 1), VEK_INVALID_MAC_REGISTER) << offset;
    }
}

// The descriptors the NVM road sends, as the firmware took them: opcode, flags and parameter bytes.
TEST_F(Lumo, TheNvmCommandsCarryTheirParametersByteForByte) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    // Word 0x100 is byte 0x200, the address expected in the update command. One word write must
    // cost exactly three commands: take the NVM, update, give it back.
    ASSERT_EQ(VekWriteEeprom16(handle, 0x100, 0x1234), VEK_SUCCESS);
    struct Expected {
        UINT16 opcode, flags;
        std::vector<uint8_t> params;  // the first bytes of the 16
    };
    const Expected expected[] = {
        {0x0008, 0x2000, {1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},      // request resource 1 for writing
        {0x0703, 0x3400, {0, 0, 2, 0, 0x00, 0x02, 0, 0}},            // update 2 bytes at 0x200, not last
        {0x0009, 0x2000, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},      // release resource 1
    };
    const std::vector<sim::AqCommand> commands = sim::m801_commands(kPort);
    // An ASSERT, because the loop uses the index of commands to step through expected as well.
    ASSERT_EQ(commands.size(), std::size(expected));
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(commands[i].desc.opcode, expected[i].opcode);
        EXPECT_EQ(commands[i].desc.flags, expected[i].flags);
        const auto *raw = reinterpret_cast<const uint8_t *>(commands[i].desc.param);
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + expected[i].params.size()), expected[i].params);
    }
    // The word 0x1234 travels low byte first.
    EXPECT_EQ(commands[1].buffer, (std::vector<uint8_t>{0x34, 0x12}));
}

// Every other command of the table, sent through the shared code to the firmware: the descriptor's opcode, flags
// and parameter bytes and the buffer bytes as the card took them, and what the shared code made of the answer.
struct Sent {
    UINT16 opcode, flags;
    Bytes params;  // the leading parameter bytes the table fixes
    Bytes buffer;  // the buffer the card saw (empty: none)
};
// The functions capture the test's variables by reference, so they see what earlier cases stored
// in them when they run, not what was there when the table was built.
struct RoundTrip {
    const char *name;
    std::function<INT32(lumo_hw *)> send;
    INT32 status;
    std::vector<Sent> sent;
    std::function<void(lumo_hw *)> check;  // the answer as parsed (may be null)
};

// Byte i is seed + 3 * i, cut to 8 bits: seed 0xA0 gives A0 A3 A6 and so on. Neighbouring bytes
// differ, so a shifted or swapped buffer does not compare equal.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
    return b;
}
// Writes each dword least significant byte first, whatever the host's order: 0x7FFFF becomes FF FF
// 07 00.
Bytes Le32(std::initializer_list<UINT32> dwords) {
    Bytes b;
    for (UINT32 d : dwords)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(d >> (8 * i)));
    return b;
}

TEST_F(Lumo, EachCommandOfTheTableRoundTripsWithItsBytes) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    // In short_name the byte 0xC3 ends the text, so 'd' must not be sent. long_name is filled to
    // the last byte with 'x' and has no terminator, so the sender has to stop at 32 by itself.
    lumo_driver_version short_name{1, 2, 3, 4, {'a', 'b', 'c', 0xC3, 'd'}}, long_name{5, 6, 7, 8, {}};
    std::memset(long_name.driver_string, 'x', sizeof long_name.driver_string);
    UINT8 mac_answer[24] = {};
    // The address goes out as a 16-bit and a 32-bit number, each low byte first, so 02 11 22 33 44
    // 55 reaches the card as 11 02 55 44 33 22. Of the flags 0xC0FF passed with it just the upper
    // byte is sent.
    const UINT8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    Bytes mac_buffer = {1, 2, 3, 4};
    // One context serves the add, update, get and free cases. The add sends vf_num 3 and the flags
    // 0x0102 as bytes 02 01, and stores the number that the later cases use.
    lumo_vsi_context vsi{};
    vsi.alloc_from_pool = TRUE;
    vsi.vf_num = 3;
    vsi.flags = 0x0102;
    // Two different patterns, so that the get can tell the updated contents from those of the add.
    const Bytes info = Pattern(128, 0x10), updated = Pattern(128, 0x60);
    std::memcpy(vsi.info, info.data(), 128);
    UINT32 storm[3] = {};
    Bytes rules = Pattern(16, 0x20);
    Bytes caps(LUMO_PHY_CAPS_BYTES, 0);
    // Two groups go out with flags 0x3000 and thirteen with 0x3200: the larger buffer is what
    // brings in the extra bit 0x0200.
    Bytes groups = Pattern(2 * LUMO_TXQ_GROUP_BYTES, 0x30), many = Pattern(13 * LUMO_TXQ_GROUP_BYTES, 0x40);
    UINT64 read_value = 0;
    UINT32 modified = 0;
    UINT16 switch_id = 0, counter_id = 0;
    constexpr UINT32 kDelay = 0xB8180;  // the reset delay register, bits 5:0 writable

    // The order of the cases matters. The VSI is added before it is updated, read and freed, the
    // delay register is written with 7 before it is read and modified, and the switch is allocated
    // before it is freed twice. An empty list of sent commands means that the call must be refused
    // before the card sees it.
    const RoundTrip cases[] = {
        {"driver version, string cut at a byte above 0x7F",
         [&](lumo_hw *hw) { return lumo_aq_send_driver_version(hw, &short_name, nullptr); }, LUMO_SUCCESS,
         {{0x0002, 0x3400, {1, 2, 3, 4}, {'a', 'b', 'c'}}}, nullptr},
        {"driver version, 32 bytes at most",
         [&](lumo_hw *hw) { return lumo_aq_send_driver_version(hw, &long_name, nullptr); }, LUMO_SUCCESS,
         {{0x0002, 0x3400, {5, 6, 7, 8}, Bytes(32, 'x')}}, nullptr},
        {"driver version without one", [](lumo_hw *hw) { return lumo_aq_send_driver_version(hw, nullptr, nullptr); },
         LUMO_ERR_PARAM, {}, nullptr},
        {"manage MAC read", [&](lumo_hw *hw) { return lumo_aq_manage_mac_read(hw, mac_answer, 24, nullptr); },
         LUMO_SUCCESS, {{0x0107, 0x3000, {}, Bytes(24, 0)}},
         [&](lumo_hw *hw) {
             EXPECT_EQ(Bytes(hw->port_info.mac.lan_addr, hw->port_info.mac.lan_addr + 6),
                       (Bytes{0x42, 0xA7, 0xE5, 0x80, 0x01, 0x00}));
         }},
        {"manage MAC write",
         [&](lumo_hw *hw) { return lumo_aq_manage_mac_write(hw, mac_buffer.data(), 4, mac, 0xC0FF, nullptr); },
         LUMO_SUCCESS, {{0x0108, 0x3000, {0x00, 0xC0, 0x11, 0x02, 0x55, 0x44, 0x33, 0x22}, {1, 2, 3, 4}}}, nullptr},
        {"manage MAC write without an address",
         [&](lumo_hw *hw) { return lumo_aq_manage_mac_write(hw, mac_buffer.data(), 4, nullptr, 0, nullptr); },
         LUMO_ERR_PARAM, {}, nullptr},
        {"a VSI command without a context",
         [](lumo_hw *hw) {
             // All four calls must give the same status as the first, which the loop then compares
             // with LUMO_ERR_PARAM.
             const INT32 status = lumo_aq_add_vsi(hw, nullptr, nullptr);
             EXPECT_EQ(lumo_aq_update_vsi(hw, nullptr, nullptr), status);
             EXPECT_EQ(lumo_aq_get_vsi_params(hw, nullptr, nullptr), status);
             EXPECT_EQ(lumo_aq_free_vsi(hw, nullptr, TRUE, nullptr), status);
             return status;
         },
         LUMO_ERR_PARAM, {}, nullptr},
        {"port parameters",
         [](lumo_hw *hw) { return lumo_aq_set_port_parameters(hw, 5, TRUE, FALSE, TRUE, nullptr); }, LUMO_SUCCESS,
         {{0x0203, 0x2000, {0x05, 0x00, 0x05, 0x00}, {}}}, nullptr},
        {"add VSI from the pool", [&](lumo_hw *hw) { return lumo_aq_add_vsi(hw, &vsi, nullptr); }, LUMO_SUCCESS,
         {{0x0210, 0x3400, {0, 0, 0, 0, 3, 0, 0x02, 0x01}, info}},
         [&](lumo_hw *) {
             // The pool has 64 entries, so one allocated leaves 63, and the free below brings back
             // 0 and 64. Number 0 goes out in the later VSI commands as bytes 00 80, that is, with
             // bit 15 set.
             EXPECT_EQ(vsi.vsi_number, 0);
             EXPECT_EQ(vsi.vsis_allocated, 1);
             EXPECT_EQ(vsi.vsis_unallocated, 63);
         }},
        {"update VSI",
         [&](lumo_hw *hw) {
             std::memcpy(vsi.info, updated.data(), 128);
             return lumo_aq_update_vsi(hw, &vsi, nullptr);
         },
         LUMO_SUCCESS, {{0x0211, 0x3400, {0x00, 0x80}, updated}}, nullptr},
        {"get VSI parameters",
         [&](lumo_hw *hw) {
             // Wiped before the call, so the contents compared afterwards must come from the card.
             // The buffer sent is expected to be all zeros for the same reason.
             std::memset(vsi.info, 0, 128);
             return lumo_aq_get_vsi_params(hw, &vsi, nullptr);
         },
         LUMO_SUCCESS, {{0x0212, 0x3000, {0x00, 0x80}, Bytes(128, 0)}},
         [&](lumo_hw *) { EXPECT_EQ(Bytes(vsi.info, vsi.info + 128), updated); }},
        {"free VSI", [&](lumo_hw *hw) { return lumo_aq_free_vsi(hw, &vsi, FALSE, nullptr); }, LUMO_SUCCESS,
         {{0x0213, 0x2000, {0x00, 0x80, 0x00, 0x00}, {}}},
         [&](lumo_hw *) {
             EXPECT_EQ(vsi.vsis_allocated, 0);
             EXPECT_EQ(vsi.vsis_unallocated, 64);
         }},
        {"set storm control",
         [](lumo_hw *hw) { return lumo_aq_set_storm_control(hw, 0xFFFFFFFF, 0x1234, 0x5, nullptr); }, LUMO_SUCCESS,
         {{0x0280, 0x2000, Le32({0x7FFFF, 0x1234, 0x5, 0}), {}}}, nullptr},
        {"get storm control",
         [&](lumo_hw *hw) { return lumo_aq_get_storm_control(hw, &storm[0], &storm[1], &storm[2], nullptr); },
         LUMO_SUCCESS, {{0x0281, 0x2000, Le32({0, 0, 0, 0}), {}}},
         [&](lumo_hw *) { EXPECT_EQ(std::vector<UINT32>(storm, storm + 3), (std::vector<UINT32>{0x7FFFF, 0x1234, 5})); }},
        {"update switch rules",
         [&](lumo_hw *hw) { return lumo_aq_switch_rules(hw, rules.data(), 16, 0x02A1, nullptr); }, LUMO_SUCCESS,
         {{0x02A1, 0x3000, {}, rules}}, nullptr},
        {"switch rules, another opcode",
         [&](lumo_hw *hw) { return lumo_aq_switch_rules(hw, rules.data(), 16, 0x02A3, nullptr); }, LUMO_ERR_PARAM,
         {}, nullptr},
        {"PHY abilities, qualified modules and initial values",
         [&](lumo_hw *hw) { return lumo_aq_get_phy_capabilities(hw, 0, TRUE, TRUE, caps.data(), nullptr); },
         LUMO_SUCCESS, {{0x0600, 0x3200, {0, 0, 3, 0}, Bytes(LUMO_PHY_CAPS_BYTES, 0)}},
         [&](lumo_hw *hw) {
             UINT64 first = 0;
             std::memcpy(&first, caps.data(), 8);
             // Without this check the next one could pass by comparing 0 with 0. phy_type takes
             // the low 40 bits of the first eight answer bytes.
             EXPECT_NE(first, 0u);
             EXPECT_EQ(hw->port_info.phy.phy_type, first & 0xFFFFFFFFFFull);
         }},
        {"add two transmit queue groups",
         [&](lumo_hw *hw) { return lumo_aq_add_lan_txq(hw, groups.data(), 2, nullptr); }, LUMO_SUCCESS,
         {{0x0C20, 0x3000, {2}, groups}}, nullptr},
        {"add thirteen: a large buffer",
         [&](lumo_hw *hw) { return lumo_aq_add_lan_txq(hw, many.data(), 13, nullptr); }, LUMO_SUCCESS,
         {{0x0C20, 0x3200, {13}, many}}, nullptr},
        {"debug write register",
         [&](lumo_hw *hw) { return lumo_aq_debug_write_register(hw, kDelay, 0x0000000500000007ull, nullptr); },
         LUMO_SUCCESS, {{0xFF04, 0x2000, Le32({0, kDelay, 5, 7}), {}}},
         [&](lumo_hw *hw) { EXPECT_EQ(lumo_rd32(hw, kDelay), 7u); }},
        {"debug read register",
         [&](lumo_hw *hw) { return lumo_aq_debug_read_register(hw, kDelay, &read_value, nullptr); }, LUMO_SUCCESS,
         {{0xFF03, 0x2000, Le32({0, kDelay, 0, 0}), {}}}, [&](lumo_hw *) { EXPECT_EQ(read_value, 7u); }},
        {"debug modify register",
         [&](lumo_hw *hw) { return lumo_aq_debug_modify_register(hw, kDelay, 0x7, 0x2, &modified, nullptr); },
         LUMO_SUCCESS, {{0xFF07, 0x2000, Le32({kDelay, 0, 0x7, 0x2}), {}}},
         [&](lumo_hw *hw) {
             // The register held 7 from the write case. Mask 7 with value 2 must leave 2 both in
             // the returned value and in the register itself.
             EXPECT_EQ(modified, 2u);
             EXPECT_EQ(lumo_rd32(hw, kDelay), 2u);
         }},
        {"debug reads without an out value",
         [](lumo_hw *hw) { return lumo_aq_debug_read_register(hw, 0, nullptr, nullptr); }, LUMO_ERR_BAD_PTR, {},
         nullptr},
        {"allocate a switch with its counter",
         [&](lumo_hw *hw) { return lumo_alloc_switch(hw, TRUE, &switch_id, &counter_id); }, LUMO_SUCCESS,
         {{0x0208, 0x3400, {1, 0}, {7, 0, 1, 0, 0, 0}}, {0x0208, 0x3400, {1, 0}, {0, 0, 1, 0, 0, 0}}},
         [&](lumo_hw *) {
             // The allocation takes two commands, the switch as type 7 and the counter as type 0,
             // and each must give its own nonzero id.
             EXPECT_NE(switch_id, 0);
             EXPECT_NE(counter_id, 0);
             EXPECT_NE(switch_id, counter_id);
         }},
        {"free them",
         [&](lumo_hw *hw) { return lumo_free_switch(hw, switch_id, counter_id); }, LUMO_SUCCESS,
         {{0x0209, 0x3400, {1, 0}, {}}, {0x0209, 0x3400, {1, 0}, {}}},
         [&](lumo_hw *) {
             // The ids are not known when the table is built, so its two free commands carry no
             // expected buffer and the buffers are checked here. An element is six bytes: the
             // type, a count of 1 and the id, each low byte first.
             const std::vector<sim::AqCommand> commands = sim::m801_commands(kPort);
             auto element = [](uint8_t type, UINT16 id) {
                 return Bytes{type, 0, 1, 0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
             };
             EXPECT_EQ(commands[0].buffer, element(7, switch_id));
             EXPECT_EQ(commands[1].buffer, element(0, counter_id));
         }},
        {"free them again: the firmware knows neither",
         [&](lumo_hw *hw) { return lumo_free_switch(hw, switch_id, counter_id); }, LUMO_ERR_AQ_ERROR,
         {{0x0209, 0x3400, {1, 0}, {}}, {0x0209, 0x3400, {1, 0}, {}}}, nullptr},
    };
    lumo_hw *hw = Hw(handle);
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the command list holds just what this case sent.
        sim::m801_clear_log(kPort);
        ASSERT_EQ(c.send(hw), c.status);
        const std::vector<sim::AqCommand> commands = sim::m801_commands(kPort);
        ASSERT_EQ(commands.size(), c.sent.size());
        for (size_t i = 0; i < commands.size(); ++i) {
            const Sent &e = c.sent[i];
            EXPECT_EQ(commands[i].desc.opcode, e.opcode);
            EXPECT_EQ(commands[i].desc.flags, e.flags);
            const auto *raw = reinterpret_cast<const uint8_t *>(commands[i].desc.param);
            EXPECT_EQ(Bytes(raw, raw + e.params.size()), e.params);
            // An empty expected buffer is compared as well, unless the flags have 0x1000: then the
            // case has left the buffer to its check function, as the free cases do.
            if (!e.buffer.empty() || (e.flags & 0x1000) == 0) {
                EXPECT_EQ(commands[i].buffer, e.buffer);
            }
        }
        // Runs before the next case clears the log, because the check for the free commands reads
        // the command list again.
        if (c.check) c.check(hw);
    }
    EXPECT_TRUE(sim::m801_log_problems(kPort).empty());
}

// The resets and the receive-queue contexts act on registers, not through the queue: each request reaches its
// register (the card logs it), a reset delay of 0 counts as a global reset that never ends, and a context lands
// in the eight dwords of its queue packed bit for bit, then cleared; the descriptor dump prints what it is given.
TEST_F(Lumo, ResetsContextsAndTheDescriptorDumpReachWhatTheyName) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    lumo_hw *hw = Hw(handle);
    struct Reset {
        UINT32 request;
        INT32 status;
        const char *logged;
    };
    // Request 7 is none of the four resets above it. It must be refused with no reset line in the
    // log at all, hence the null text.
    for (const Reset &r : {Reset{LUMO_RESET_PFR, LUMO_SUCCESS, "pf0 reset"},
                           Reset{LUMO_RESET_CORER, LUMO_SUCCESS, "reset request 0x1"},
                           Reset{LUMO_RESET_GLOBR, LUMO_SUCCESS, "reset request 0x2"},
                           Reset{LUMO_RESET_EMPR, LUMO_SUCCESS, "reset request 0x4"},
                           Reset{7, LUMO_ERR_OUT_OF_RANGE, nullptr}}) {
        SCOPED_TRACE(r.request);
        sim::m801_clear_log(kPort);
        EXPECT_EQ(lumo_reset(hw, static_cast<lumo_reset_request>(r.request)), r.status);
        // Counting the bare word "reset" first makes sure that exactly one reset was logged; the
        // check after it makes sure it was the right one.
        EXPECT_EQ(Logged("reset"), r.logged == nullptr ? 0u : 1u);
        if (r.logged != nullptr) {
            EXPECT_EQ(Logged(r.logged), 1u);
        }
    }
    sim::m801_clear_log(kPort);
    lumo_wr32(hw, 0xB8180, 0);
    // With the delay at 0 the call has to give up before it makes its request, so no "pf0 reset"
    // line may appear.
    EXPECT_EQ(lumo_pf_reset(hw), LUMO_ERR_RESET_FAILED);
    EXPECT_EQ(Logged("pf0 reset"), 0u);

    // head, cpuid and rxmax are all ones over their full width, so a field packed one bit too
    // narrow, or shifted, shows up in the bytes.
    lumo_rlan_ctx ctx{};
    ctx.head = 0x1FFF;
    ctx.cpuid = 0xFF;
    ctx.base = 0x123456789ABull;
    ctx.qlen = 0x1ABC;
    ctx.crcstrip = 1;
    ctx.rxmax = 0x3FFF;
    ctx.lrxqthresh = 5;
    // The fields at their bits: head 13 at 0, cpuid 8 at 13, base 57 at 32, qlen 13 at 89, crcstrip 1 at 117,
    // rxmax 14 at 174, lrxqthresh 3 at 198.
    Bytes expected(32, 0);
    // A second packer, independent of the shared code, that sets one bit at a time. Bit 20, the
    // last of cpuid, goes to byte 20 / 8 = 2 at position 20 % 8 = 4.
    auto put = [&](UINT32 lsb, UINT32 width, UINT64 value) {
        for (UINT32 bit = 0; bit < width; ++bit)
            if ((value >> bit) & 1) expected[(lsb + bit) / 8] |= static_cast<uint8_t>(1u << ((lsb + bit) % 8));
    };
    put(0, 13, ctx.head);
    put(13, 8, ctx.cpuid);
    put(32, 57, ctx.base);
    put(89, 13, ctx.qlen);
    put(117, 1, 1);
    put(174, 14, ctx.rxmax);
    put(198, 3, ctx.lrxqthresh);
    // Checks the local packer by hand: head and cpuid together are 13 + 8 = 21 ones, which is FF
    // FF 1F.
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 3), (Bytes{0xFF, 0xFF, 0x1F}));
    constexpr UINT32 kQueue = 5, kFirst = 0x280000 + 4 * kQueue;
    auto context = [&] {
        Bytes now;
        for (UINT32 i = 0; i < 8; ++i) {
            const UINT32 dword = lumo_rd32(hw, kFirst + 4 * i);
            for (int b = 0; b < 4; ++b) now.push_back(static_cast<uint8_t>(dword >> (8 * b)));
        }
        return now;
    };
    ASSERT_EQ(lumo_write_rxq_context(hw, &ctx, kQueue), LUMO_SUCCESS);
    EXPECT_EQ(context(), expected);
    lumo_rlan_ctx back{};
    // Unpacks the bytes built by hand rather than those the shared code packed, so an error made
    // the same way in both directions cannot cancel out.
    ASSERT_EQ(lumo_get_ctx(expected.data(), reinterpret_cast<UINT8 *>(&back), lumo_rlan_ctx_info), LUMO_SUCCESS);
    EXPECT_EQ(back.base, ctx.base);
    EXPECT_EQ(back.rxmax, ctx.rxmax);
    EXPECT_EQ(back.lrxqthresh, ctx.lrxqthresh);
    ASSERT_EQ(lumo_clear_rxq_context(hw, kQueue), LUMO_SUCCESS);
    EXPECT_EQ(context(), Bytes(32, 0));
    EXPECT_EQ(lumo_write_rxq_context(hw, &ctx, 2048), LUMO_ERR_PARAM);
    EXPECT_EQ(lumo_clear_rxq_context(hw, 2048), LUMO_ERR_PARAM);
    // The changed function number makes even queue 0 refused. It is put back afterwards because
    // the adapter is still open and TearDown releases it.
    hw->bus.func = 8;
    EXPECT_EQ(lumo_clear_rxq_context(hw, 0), LUMO_ERR_PARAM);
    hw->bus.func = 0;

    lumo_aq_desc desc{};
    lumo_fill_default_direct_cmd_desc(&desc, 0x0703);
    desc.datalen = 20;
    desc.cookie_high = 0xC0;
    desc.params.generic.param0 = 0x11223344;
    const Bytes buffer = Pattern(20, 0xA0);
    const std::string trace = "/tmp/lumo-cq.log";
    ASSERT_EQ(VekDebugPrintOpenFile(trace.c_str()), VEK_SUCCESS);
    VekEnableDebugPrint(0x40);
    // With mask 0x2 the dump asked for with 0x1 must print nothing, so the expected lines appear
    // once, not twice.
    hw->debug_mask = 0x2;
    lumo_debug_cq(hw, 0x1, &desc, buffer.data(), 20);  // not asked for: nothing
    lumo_debug_cq(hw, 0x2, &desc, buffer.data(), 20);
    VekEnableDebugPrint(0);
    // Closed before the file is read back below, so that no line is still waiting to be written.
    VekDebugPrintCloseFile();
    hw->debug_mask = 0;
    // Each line of the debug file carries the mask and a time before the text.
    std::vector<std::string> lines;
    std::istringstream file(sim::file_contents(trace));
    for (std::string line; std::getline(file, line);) {
        // rfind with position 0 tests whether the line starts with the mask; other lines are
        // dropped. The text is taken after the first ": ", which matters because the dump's own
        // lines contain that mark again, as in "CQ CMD: opcode".
        if (line.rfind("00000040:", 0) == 0) lines.push_back(line.substr(line.find(": ") + 2));
    }
    // The 20 bytes of data print as two full rows of 16, the second filled up with zeros. It
    // starts with D0 because 0xA0 + 3 * 16 = 0xD0.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "CQ CMD: opcode 0x0703, flags 0x2000, datalen 0x0014, retval 0x0000",
                         "\tcookie (h,l) 0x000000C0 0x00000000",
                         "\tparam (0,1)  0x11223344 0x00000000",
                         "\taddr (h,l)   0x00000000 0x00000000",
                         "CQ CMD Buffer:",
                         "\t0x0000  A0 A3 A6 A9 AC AF B2 B5 B8 BB BE C1 C4 C7 CA CD",
                         "\t0x0010  D0 D3 D6 D9 00 00 00 00 00 00 00 00 00 00 00 00",
                     }));
}

// The image read gives the flash whole (or its size when the buffer is short); the verify compares modules 7 and
// 13 with an image and names the first that differs.
std::vector<UINT32> g_progress;
// The callback gets nothing but the percentage, so it has to collect into a global. The vector is
// cleared before each call whose progress is compared.
void Progress(UINT32 percent) { g_progress.push_back(percent); }

TEST_F(Lumo, TheFlashImageReadAndTheNvmVerify) {
    // The whole image by SPI (debug mode); in protected mode the firmware serves the Shadow RAM only.
    Load("\"debug_mode\": true", {.bytes = 0x20000});
    VEK_ADAPTER_HANDLE handle = Opened();
    // Goes in as the size of the buffer and comes out as the size needed. 16 is too short, so the
    // call copies no image but reports the full size.
    UINT32 size = 16;
    Bytes read(image_.size());
    EXPECT_EQ(_VekLumoReadFlashImage(handle, read.data(), &size, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, image_.size());
    size = 0;
    EXPECT_EQ(_VekLumoReadFlashImage(handle, nullptr, &size, nullptr), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(size, image_.size());
    g_progress.clear();
    ASSERT_EQ(_VekLumoReadFlashImage(handle, read.data(), &size, Progress), VEK_SUCCESS);
    EXPECT_TRUE(read == image_);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.front(), 0u);
    // In an image of 0x20000 bytes the last dword starts at 131068, which gives 13 + 1 = 14
    // reports, the first one at byte 0.
    EXPECT_EQ(g_progress.size(), (image_.size() - 4) / 10000 + 1) << "at every multiple of 10000 bytes";
    // The adapter has to be gone before the second Load, which replaces the machine and clears the
    // adapter table.
    ExpectReleasedClean(handle, true);

    Load();
    handle = Opened();
    // The flash window: BAR 0 from 0x1000000, mapped.
    void *window = nullptr;
    VEK_PHYSICAL_ADDRESS physical = 0;
    EXPECT_EQ(_VekLumoGetFlashAddress(handle, nullptr, &physical), VEK_INVALID_PARAMETER);
    ASSERT_EQ(_VekLumoGetFlashAddress(handle, &window, &physical), VEK_SUCCESS);
    EXPECT_NE(window, nullptr);
    EXPECT_EQ(physical, sim::pci_function(kPort).bars[0].address + 0x1000000);
    g_progress.clear();
    // Starts as a module other than 13, so the check at the end shows that the verify has written
    // it.
    VEK_FLASH_MODULES failing = VEK_FLASH_MODULE_SHADOW_RAM;
    UINT32 offset = 0;
    EXPECT_EQ(_VekLumoVerifyNvm(handle, image_.data(), static_cast<UINT32>(image_.size()), &failing, &offset,
                                Progress),
              VEK_SUCCESS);
    // Two modules are compared, so each one finished counts for half.
    EXPECT_EQ(g_progress, (std::vector<UINT32>{50, 100}));
    Bytes changed = image_;
    changed[0x20000 + 5] ^= 0xFF;  // inside module 13 (pointer word 0x42: 0x8020, 4 KB units)
    EXPECT_NE(_VekLumoVerifyNvm(handle, changed.data(), static_cast<UINT32>(changed.size()), &failing, &offset,
                                nullptr),
              VEK_SUCCESS);
    EXPECT_EQ(failing, static_cast<VEK_FLASH_MODULES>(13));
    ExpectReleasedClean(handle, true);
}

// ---- Shadow RAM ------------------------------------------------------------------------------------------------

TEST_F(Lumo, ReadsGiveTheValidBankWhicheverItIs) {
    for (unsigned bank : {0u, 1u}) {
        SCOPED_TRACE(bank);
        Load("", {.valid_bank = bank});
        VEK_ADAPTER_HANDLE handle = Opened();
        const std::vector<uint16_t> sr = sim::m801::shadow_ram();
        UINT32 size = 0;
        ASSERT_EQ(VekGetEepromSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, sim::m801::SR_WORDS);
        std::vector<UINT16> words(3000);
        // 3000 words from 1000: 1048 to the sector's end, then 1952, the last one marked last.
        ASSERT_EQ(VekReadEepromBuffer16(handle, 1000, 3000, words.data()), VEK_SUCCESS);
        EXPECT_EQ(words, std::vector<UINT16>(sr.begin() + 1000, sr.begin() + 4000));
        EXPECT_EQ(Logged("nvm read 0x0007D0 2096"), 1u);
        EXPECT_EQ(Logged("nvm read 0x001000 3904"), 1u);
        UINT16 word = 0;
        ASSERT_EQ(VekReadEeprom16(handle, 0x18, &word), VEK_SUCCESS);
        EXPECT_EQ(word, 0x1234);
        VekReleaseAdapter(handle);
    }
}

TEST_F(Lumo, BufferReadsAreCheckedWithoutWrapping) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    UINT16 words[16];
    EXPECT_EQ(VekReadEepromBuffer16(handle, sim::m801::SR_WORDS - 10, 10, words), VEK_SUCCESS);
    EXPECT_EQ(VekReadEepromBuffer16(handle, sim::m801::SR_WORDS - 10, 11, words), VEK_INVALID_PARAMETER);
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which would pass a plain comparison of the sum
    // with the size.
    EXPECT_EQ(VekReadEepromBuffer16(handle, 0xFFFFFFF0u, 0x20, words), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadEeprom16(handle, sim::m801::SR_WORDS, words), VEK_INVALID_PARAMETER);
}

TEST_F(Lumo, AWordWriteAndTheChecksumChangeOnlyTheirWordsEachConfirmedByItsEvent) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    ASSERT_EQ(VekWriteEeprom16(handle, 0x200, 0xBEEF), VEK_SUCCESS);
    ASSERT_EQ(VekUpdateEepromChecksum(handle), VEK_SUCCESS);
    // One event for the word and one for the checksum: each update has to be confirmed on its own.
    EXPECT_EQ(Logged("pf0 event 0x0703"), 2u);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    std::vector<uint16_t> sr = sim::m801::shadow_ram();
    sr[0x200] = 0xBEEF;
    // Computed after word 0x200 has changed, since the sum covers it. The whole file is then
    // compared, so a write to the other bank or to a module would fail the test too.
    sr[0x3F] = sim::m801::checksum(sr);
    Bytes expected = image_;
    std::memcpy(expected.data(), sr.data(), sim::m801::BANK_BYTES);
    EXPECT_TRUE(File() == expected);
    ExpectReleasedClean(handle, true);
}

struct WriteFault {
    const char *faults;
    VEK_STATUS status;
};

TEST_F(Lumo, AFailedWriteIsReportedAndStoresNothing) {
    const WriteFault cases[] = {
        {"\"read_only\": \"0x200-0x200\"", 0xC5DA203E},
        {"\"nvm_update_fails\": true", 0xC5DA200C},
        {"\"aq_error\": \"0x0703:5\"", 0xC5DA200C},
        {"\"nvm_held\": 60000", 0xC5DA2014},   // past the 18 s budget
        {"\"nvm_held_no_time\": true", 0xC5DA2014},
    };
    for (const WriteFault &c : cases) {
        SCOPED_TRACE(c.faults);
        Load(c.faults);
        VEK_ADAPTER_HANDLE handle = Opened();
        // Measured on the simulated clock, so the long waits cost no real time. The limit of 19 s
        // leaves one second over the 18 s budget.
        const UINT64 started = sim::platform().clock.now_ns();
        EXPECT_EQ(VekWriteEeprom16(handle, 0x200, 0xBEEF), c.status);
        EXPECT_LE(sim::platform().clock.now_ns() - started, 19'000'000'000ull);
        EXPECT_TRUE(File() == image_);
        VekReleaseAdapter(handle);
    }
}

TEST_F(Lumo, AHeldNvmIsWaitedOutAcrossATimerWrap) {
    for (const char *faults : {"\"nvm_held\": 1500", "\"nvm_held\": 1500, \"timer_wrap\": true"}) {
        SCOPED_TRACE(faults);
        Load(faults);
        VEK_ADAPTER_HANDLE handle = Opened();
        EXPECT_EQ(VekWriteEeprom16(handle, 0x200, 0xBEEF), VEK_SUCCESS);
        EXPECT_EQ(FileWord(0x200), 0xBEEF);
        // Shows that the NVM really was found held and the write had to wait, instead of getting
        // through at the first try.
        EXPECT_GE(Logged("busy"), 1u);
        VekReleaseAdapter(handle);
    }
}

TEST_F(Lumo, AnImageWriteGivesItsFirstFailureAndStillUpdatesTheChecksum) {
    Load("\"read_only\": \"0x10-0x10\"");
    VEK_ADAPTER_HANDLE handle = Opened();
    std::vector<uint16_t> sr = sim::m801::shadow_ram();
    std::vector<UINT16> image(sr.begin(), sr.begin() + 3000);
    image[0x10] = 0x1111;  // read-only: the page is refused and the word skipped
    // Word 0x900 is byte 0x1200 and lies in the second 4096-byte page. Finding it stored proves
    // that the write went on after the page with the read-only word.
    image[0x900] = 0x2222;
    ASSERT_EQ(VekWriteEepromImage(handle, image.data(), 3000, FALSE, nullptr), VEK_SUCCESS);
    EXPECT_EQ(FileWord(0x10), sr[0x10]);
    EXPECT_EQ(FileWord(0x900), 0x2222);
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
    VekReleaseAdapter(handle);
    Load("\"nvm_update_fails\": true");
    handle = Opened();
    EXPECT_EQ(VekWriteEepromImage(handle, image.data(), 3000, FALSE, nullptr), 0xC5DA200C);
    // Byte 0x7E is word 0x3F, where the checksum is kept.
    EXPECT_EQ(Logged("nvm update 0x00007E 2"), 1u) << "the checksum update was still sent";
}

TEST_F(Lumo, VersionETrackPartNumberAndPointerWords) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    CHAR text[16] = {};
    ASSERT_EQ(VekGetEepromVersion(handle, text), VEK_SUCCESS);
    EXPECT_STREQ(text, "1.34 MAP2.10");
    UINT32 etrack = 0;
    ASSERT_EQ(VekReadETrackId(handle, &etrack), VEK_SUCCESS);
    EXPECT_EQ(etrack, 0x80001234u);
    CHAR pba[16] = {};
    UINT32 size = sizeof pba;
    ASSERT_EQ(VekReadPartNumberString(handle, pba, &size), VEK_SUCCESS);
    EXPECT_STREQ(pba, "VK8010-001");
    size = 10;  // one short of 2 x 5 + 1
    EXPECT_EQ(VekReadPartNumberString(handle, pba, &size), 0xC5DA2029);
    // Words 0x42 and 0x43 are neighbours, but just the first is a pointer, so the answer cannot
    // come from a simple range. 0x3F holds the checksum.
    for (UINT32 word : {0x04u, 0x2Fu, 0x42u, 0x4Eu}) EXPECT_TRUE(VekIsEepromWordPointer(handle, word)) << word;
    for (UINT32 word : {0x00u, 0x0Au, 0x3Fu, 0x43u}) EXPECT_FALSE(VekIsEepromWordPointer(handle, word)) << word;
}

TEST_F(Lumo, ASmallShadowRamIsChecksummedAsFarAsItGoes) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    // Cuts the size in the open adapter's own structure. The calculation must stop at word 1024,
    // and the expected sum is taken over the same shortened copy.
    Hw(handle)->nvm.sr_size = 1024;
    std::vector<uint16_t> sr = sim::m801::shadow_ram();
    sr.resize(1024);
    UINT16 checksum = 0;
    ASSERT_EQ(VekCalculateEepromChecksum(handle, &checksum), VEK_SUCCESS);
    EXPECT_EQ(checksum, sim::m801::checksum(sr));
}

// ---- Flash ----------------------------------------------------------------------------------------------------

TEST_F(Lumo, ProtectedModeReadsAndUpdatesModulesThroughTheFirmware) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    // Bit 15 of a pointer word marks 4 KB units and is masked off before multiplying: 0x8020 gives
    // 0x20 * 4096 = 0x20000.
    const UINT32 nvm_base = (sim::m801::NVM_POINTER & 0x7FFF) * 4096, rom_base = (sim::m801::OROM_POINTER & 0x7FFF) * 4096;
    Bytes module(sim::m801::NVM_UNITS * 4096);
    ASSERT_EQ(VekReadFlashModule(handle, static_cast<VEK_FLASH_MODULES>(13), 0, module.data(), module.size()), VEK_SUCCESS);
    EXPECT_TRUE(std::equal(module.begin(), module.end(), image_.begin() + nvm_base));
    UINT32 offset = 0;
    ASSERT_EQ(VekGetFlashModuleOffset(handle, static_cast<VEK_FLASH_MODULES>(7), &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, rom_base);
    // 16 bytes at 0x100 of the 8 KB option ROM (the module's own operation: the core's call updates from the
    // module's start): read, erased, written back in 4 KB pieces.
    Bytes patch(16, 0x5A);
    ASSERT_EQ(_VekLumoUpdateFlashModule(handle, static_cast<VEK_FLASH_MODULES>(7), 0x100, patch.data(), patch.size()),
              VEK_SUCCESS);
    EXPECT_EQ(Logged("nvm erase module 0x44"), 1u);
    // The flash is erased as a whole module, so both 4096-byte pieces are written although just 16
    // bytes change. The rest must be what was read before the erase, or the file compare below
    // fails.
    EXPECT_EQ(Logged("nvm update module 0x44 0x000000 4096 stored"), 1u);
    EXPECT_EQ(Logged("nvm update module 0x44 0x001000 4096 stored"), 1u);
    Bytes expected = image_;
    std::fill(expected.begin() + rom_base + 0x100, expected.begin() + rom_base + 0x110, 0x5A);
    EXPECT_TRUE(File() == expected);
    // 0x1FF8 + 16 is 0x2008, past the 0x2000 bytes of the module, although the start lies inside
    // it.
    EXPECT_EQ(_VekLumoUpdateFlashModule(handle, static_cast<VEK_FLASH_MODULES>(7), 0x1FF8, patch.data(), patch.size()),
              0xC5DA2010);
    // Through the core: the module from its start, the rest of it erased.
    ASSERT_EQ(VekUpdateFlashModule(handle, static_cast<VEK_FLASH_MODULES>(13), 0, patch.data(), patch.size()),
              VEK_SUCCESS);
    // The order counts: the whole module becomes 0xFF first and the patch goes over its first 16
    // bytes. Unlike the module's own operation above, the core's call does not bring the old
    // contents back.
    std::fill(expected.begin() + nvm_base, expected.begin() + nvm_base + sim::m801::NVM_UNITS * 4096, 0xFF);
    std::fill(expected.begin() + nvm_base, expected.begin() + nvm_base + 16, 0x5A);
    EXPECT_TRUE(File() == expected);
    ExpectReleasedClean(handle, true);
}

// A module write the firmware refuses gives the NVM back like any other failure: the next operation finds it
// free, and no ownership mark is left on the adapter.
TEST_F(Lumo, ARefusedModuleWriteGivesTheNvmBack) {
    Load("\"aq_error\": \"0x0703:5\"");
    VEK_ADAPTER_HANDLE handle = Opened();
    Bytes patch(16, 0x5A);
    // The status carries the module number in its low byte, so module 13 gives 0xC5DA2F0D.
    EXPECT_EQ(VekUpdateFlashModule(handle, static_cast<VEK_FLASH_MODULES>(13), 0, patch.data(), patch.size()),
              0xC5DA2F00u | 13u);
    EXPECT_FALSE(handle->FlashInfo.FlashWriteOwnership);
    EXPECT_EQ(Logged("request resource 1 access"), Logged("pf0 release resource 1"));
    UINT16 word = 0;
    // A read needs the same NVM resource. If the failed write had kept it, the read would fail or
    // log "busy".
    EXPECT_EQ(VekReadEeprom16(handle, 0x18, &word), VEK_SUCCESS);
    EXPECT_EQ(Logged("busy"), 0u);
    ExpectReleasedClean(handle, true);
}

TEST_F(Lumo, ComboImagesGiveTheirModulesWithinTheImage) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    // Bank 1 is the valid one, so the Shadow RAM module must be found at 0x10000, and the pointer
    // words have to be read from there as well.
    Bytes combo = sim::m801::flash_image({.valid_bank = 1});
    UINT8 *out = nullptr;
    UINT32 size = 0;
    ASSERT_EQ(VekGetModuleFromComboImage(handle, VEK_FLASH_MODULE_SHADOW_RAM, combo.data(), combo.size(), &out, &size),
              VEK_SUCCESS);
    // The result points into the caller's image and is no copy, so it is good for just as long as
    // combo is.
    EXPECT_EQ(out, combo.data() + 0x10000);
    ASSERT_EQ(VekGetModuleFromComboImage(handle, static_cast<VEK_FLASH_MODULES>(13), combo.data(), combo.size(), &out,
                                         &size),
              VEK_SUCCESS);
    EXPECT_EQ(out, combo.data() + 0x20000);
    EXPECT_EQ(size, sim::m801::NVM_UNITS * 4096u);
    // The device's module size passes the end of a cut image.
    EXPECT_EQ(VekGetModuleFromComboImage(handle, static_cast<VEK_FLASH_MODULES>(13), combo.data(), 0x21000, &out,
                                         &size),
              0xC5DA2010);
    // Puts 0x7FFF, low byte first, into pointer word 0x42 of the valid bank. A bad pointer gets
    // 0xC5DA200F, a different status from the 0xC5DA2010 of an image cut short.
    combo[0x10000 + 2 * 0x42] = 0xFF;
    combo[0x10000 + 2 * 0x42 + 1] = 0x7F;
    EXPECT_EQ(VekGetModuleFromComboImage(handle, static_cast<VEK_FLASH_MODULES>(13), combo.data(), combo.size(), &out,
                                         &size),
              0xC5DA200F);
}

TEST_F(Lumo, DebugModeSizesErasesWritesAndReadsBackThroughSpi) {
    Load("\"debug_mode\": true");
    VEK_ADAPTER_HANDLE handle = Opened();
    UINT32 size = 0;
    ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
    EXPECT_EQ(size, image_.size());
    Bytes image(size - 3);  // not a multiple of 4: the last dword is padded with 0xFF
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(VekWriteFlashImage(handle, image.data(), image.size(), nullptr), VEK_SUCCESS);
    Bytes expected = image;
    // The file is compared over its full size, so the three bytes beyond the image must read 0xFF,
    // as the padding leaves them.
    expected.resize(size, 0xFF);
    EXPECT_TRUE(File() == expected);
    UINT32 value = 0;
    ASSERT_EQ(VekReadFlash32(handle, 0x100, &value), VEK_SUCCESS);
    UINT32 stored = 0;
    std::memcpy(&stored, expected.data() + 0x100, 4);
    EXPECT_EQ(value, stored);
    // Four bytes more than the flash holds, which must be refused.
    Bytes big(size + 4, 0);
    EXPECT_EQ(VekWriteFlashImage(handle, big.data(), big.size(), nullptr), 0xC5DA203F);
    ExpectReleasedClean(handle, true);
}

TEST_F(Lumo, ABlankNvmOpensInBlankModeOnTheSpiRoad) {
    for (const char *faults : {"\"blank_nvm\": true", "\"blank_nvm\": true, \"spi_error\": true"}) {
        SCOPED_TRACE(faults);
        Load(faults);
        VEK_ADAPTER_HANDLE handle = Opened();
        const bool error = std::string(faults).find("spi_error") != std::string::npos;
        UINT32 value = 0;
        EXPECT_EQ(VekReadFlash32(handle, 0x20000, &value), error ? 0xC5DA2052 : VEK_SUCCESS);
        if (!error) {
            // The flash bytes 13, 12, 15, 14 in this order, put together with the lowest address
            // in the low byte.
            EXPECT_EQ(value, 13u | 12u << 8 | 15u << 16 | 14u << 24);
        } else {
            // Writes and erases fail on the SPI error as reads do, and the file keeps every byte.
            Bytes zeros(8, 0);
            EXPECT_EQ(VekWriteFlashImageEx(handle, zeros.data(), 8, 1, nullptr), 0xC5DA2052);
            EXPECT_EQ(VekEraseFlashImage(handle), 0xC5DA2025);
            EXPECT_TRUE(File() == image_);
        }
        UINT32 size = 0;
        ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
        EXPECT_EQ(size, image_.size()) << "measured by SPI, or else the window's size";
        // A blank NVM opens without an admin queue, so the release may log no queue shutdown.
        ExpectReleasedClean(handle, false);
    }
}

// ---- Faults of the queue and the NVM road, mended ---------------------------------------------------------------

TEST_F(Lumo, QueueSizesAndHeadsOutsideTheRingAreRefused) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    lumo_aq_desc desc{};
    lumo_fill_default_direct_cmd_desc(&desc, lumo_aqc_opc_get_version);
    // The buffer really has all 0x10001 bytes; cut to 16 bits its size would be 1.
    std::vector<UINT8> big(0x10001);
    // A send size beyond 16 bits is refused, not cut to 1 byte.
    EXPECT_EQ(VekSendAdminQCmd(handle, reinterpret_cast<UINT8 *>(&desc), 32, big.data(), 0x10001, FALSE), 0xC5DA0A03);
    EXPECT_TRUE(sim::m801_commands(kPort).empty());
    // A head register outside the ring: the send, the clean and the event take stop instead of chasing it.
    for (UINT32 reg : {0x80300u, 0x80380u}) {
        ASSERT_EQ(VekWriteMacRegister32(handle, reg, 40), VEK_SUCCESS);
        // Index 40 lies outside the 32 entries of the ring. 0x80300 is the head that sending
        // depends on and 0x80380 the one for events, so each bad value stops one direction while
        // the other still answers as usual.
        EXPECT_EQ(VekSendAdminQCmd(handle, reinterpret_cast<UINT8 *>(&desc), 32, nullptr, 0, FALSE),
                  reg == 0x80300 ? 0xC5DA0A03 : VEK_SUCCESS);
        EXPECT_EQ(VekClearSendAdminQ(handle), VEK_SUCCESS);
        lumo_aq_desc event{};
        EXPECT_EQ(VekReceiveAdminQCmd(handle, reinterpret_cast<UINT8 *>(&event), 32, nullptr, 0, nullptr),
                  reg == 0x80380 ? 0xC5DA0A02 : 0xC5DA2023);
        ASSERT_EQ(VekWriteMacRegister32(handle, reg, 0), VEK_SUCCESS);
    }
    // Ring sizes that the length field cannot hold.
    ASSERT_EQ(VekShutdownAdminQ(handle), VEK_SUCCESS);
    // 0x400 needs eleven bits. 0x10020 cut to 16 bits would be 0x20, the size the ring had before,
    // so it has to be checked before it is cut. After both refusals the send ring still counts 0
    // entries.
    for (UINT32 size : {0x400u, 0x10020u}) EXPECT_EQ(VekInitializeAdminQ(handle, size), 0xC5DA0A00) << size;
    EXPECT_EQ(Hw(handle)->adminq.sq.count, 0);
    ExpectReleasedClean(handle, true);  // the shutdown above
}

TEST_F(Lumo, TheCompletionWaitEndsWhenTheQueueIsDown) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    ASSERT_EQ(VekShutdownAdminQ(handle), VEK_SUCCESS);
    const UINT64 started = sim::platform().clock.now_ns();
    EXPECT_EQ(_VekLumoWaitForNvmUpdateCompletion(handle, 0, 0x200, 2), 0xC5DA0A02);
    // An upper limit on simulated time: the wait may end sooner, but it must not go on forever
    // when no event can arrive.
    EXPECT_LE(sim::platform().clock.now_ns() - started, 201'000'000'000ull);
}

struct ReadFault {
    const char *faults;
    VEK_STATUS word, etrack, pba;
};

TEST_F(Lumo, FailedReadsAreReportedAsFailures) {
    // The first fault makes the read command fail, the second the request for the NVM. The word
    // and ETrack reads pass on which of the two it was; the part number gives 0xC5DA2029 for both.
    const ReadFault cases[] = {
        {"\"aq_error\": \"0x0701:5\"", 0xC5DA2029, 0xC5DA2029, 0xC5DA2029},
        {"\"aq_error\": \"0x0008:12\"", 0xC5DA2014, 0xC5DA2014, 0xC5DA2029},
    };
    for (const ReadFault &c : cases) {
        SCOPED_TRACE(c.faults);
        Load(c.faults);
        VEK_ADAPTER_HANDLE handle = Opened();
        UINT16 word = 0;
        UINT32 etrack = 0;
        CHAR pba[16];
        UINT32 size = sizeof pba;
        EXPECT_EQ(VekReadEeprom16(handle, 0x18, &word), c.word);
        EXPECT_EQ(VekReadETrackId(handle, &etrack), c.etrack);
        EXPECT_EQ(VekReadPartNumberString(handle, pba, &size), c.pba);
        UINT16 checksum = 0;
        EXPECT_NE(VekCalculateEepromChecksum(handle, &checksum), VEK_SUCCESS);
        VekReleaseAdapter(handle);
    }
    // A part-number block of length 0 names no block, and neither does a flags word other than 0xFAFA: the
    // caller's buffer is left as it was and no part number is reported as read.
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    ASSERT_EQ(VekWriteEeprom16(handle, sim::m801::PBA_BLOCK, 0), VEK_SUCCESS);
    CHAR pba[16];
    UINT32 size = sizeof pba;
    EXPECT_EQ(VekReadPartNumberString(handle, pba, &size), 0xC5DA2029);
    // A usable length goes back first, so that the second refusal can come from the flags word at
    // 0x15 alone.
    ASSERT_EQ(VekWriteEeprom16(handle, sim::m801::PBA_BLOCK, 6), VEK_SUCCESS);
    ASSERT_EQ(VekWriteEeprom16(handle, 0x15, 0x1234), VEK_SUCCESS);
    std::memset(pba, 'x', sizeof pba);
    EXPECT_EQ(VekReadPartNumberString(handle, pba, &size), 0xC5DA2029);
    EXPECT_EQ(pba[0], 'x');
}

// ---- The flash reads of the module map, mended -------------------------------------------------------------------

// The Shadow RAM module is read from the valid bank whichever it is, on each road to the flash: module pointer 0
// is the valid bank as the firmware serves it, so the bank's place in the flash is not added to the offset.
TEST_F(Lumo, TheShadowRamModuleIsTheValidBankWhicheverItIs) {
    for (const char *faults : {"", "\"flash_hidden\": true", "\"debug_mode\": true"}) {
        for (unsigned bank : {0u, 1u}) {
            SCOPED_TRACE(std::string(faults) + " bank " + std::to_string(bank));
            Load(faults, {.valid_bank = bank});
            VEK_ADAPTER_HANDLE handle = Opened();
            // 0x300 bytes from 0xF00 end at 0x1200 and so cross the 4096-byte boundary at 0x1000,
            // which makes the read join two sectors.
            Bytes module(0x300, 0);
            ASSERT_EQ(VekReadFlashModule(handle, VEK_FLASH_MODULE_SHADOW_RAM, 0xF00, module.data(), module.size()),
                      VEK_SUCCESS);
            EXPECT_TRUE(std::equal(module.begin(), module.end(), image_.begin() + bank * 0x10000 + 0xF00));
            ExpectReleasedClean(handle, true);
        }
    }
}

// With neither basic bank valid there is no Shadow RAM module: its offset is refused and the caller's value kept.
TEST_F(Lumo, NeitherBankValidGivesNoShadowRamOffset) {
    Load("\"debug_mode\": true");
    VEK_ADAPTER_HANDLE handle = Opened();
    // A value the call would not give by itself. It shows that the good call writes the offset,
    // here 0, and that the refused one leaves it alone.
    UINT32 offset = 0xDEAD;
    ASSERT_EQ(VekGetFlashModuleOffset(handle, VEK_FLASH_MODULE_SHADOW_RAM, &offset), VEK_SUCCESS);
    EXPECT_EQ(offset, 0u);
    // Bank 0's control byte 0x42 becomes 0x02 (programming only clears bits); bank 1's reads 0x80.
    UINT8 cleared[4] = {0x02, image_[1], image_[2], image_[3]};
    ASSERT_EQ(_VekLumoSpiWriteFlash(handle, 0, cleared, 4), VEK_SUCCESS);
    offset = 0xDEAD;
    EXPECT_EQ(VekGetFlashModuleOffset(handle, VEK_FLASH_MODULE_SHADOW_RAM, &offset), 0xC5DA2010);
    EXPECT_EQ(offset, 0xDEADu);
    Bytes module(16, 0x11);
    EXPECT_EQ(VekReadFlashModule(handle, VEK_FLASH_MODULE_SHADOW_RAM, 0, module.data(), module.size()), 0xC5DA2010);
}

// In protected mode with the flash not exposed through BAR 0 the flash has no known size: the whole-image read
// reads nothing and says so.
TEST_F(Lumo, AnImageReadOfAHiddenFlashIsRefused) {
    Load("\"flash_hidden\": true");
    VEK_ADAPTER_HANDLE handle = Opened();
    UINT32 size = 0;
    ASSERT_EQ(VekGetFlashSize(handle, &size), VEK_SUCCESS);
    ASSERT_EQ(size, 0u);
    // The buffer has room, so the refusal comes from the unknown flash size and not from a short
    // buffer.
    Bytes read(0x1000, 0x11);
    size = static_cast<UINT32>(read.size());
    EXPECT_EQ(VekReadFlashImage(handle, read.data(), &size, nullptr), 0xC5DA200D);
    ExpectReleasedClean(handle, true);
}

// The admin queue's byte reads work inside the flash ownership their caller holds, of either kind, and leave it
// held; the firmware's NVM resource is taken and given back around each read.
TEST_F(Lumo, ByteReadsWorkInsideTheCallersOwnership) {
    Load("\"flash_hidden\": true");
    VEK_ADAPTER_HANDLE handle = Opened();
    for (const BOOLEAN write : {FALSE, TRUE}) {
        SCOPED_TRACE(write ? "write ownership" : "read ownership");
        ASSERT_EQ(VekAcquireFlashOwnership(handle, write), VEK_SUCCESS);
        UINT8 byte = 0;
        UINT16 word = 0;
        UINT32 dword = 0;
        // The three widths read overlapping bytes: 0x31 alone, 0x30 and 0x31, then 0x30 to 0x33. A
        // wrong byte order or start address in one of them breaks its comparison.
        ASSERT_EQ(VekReadFlash8(handle, 0x31, &byte), VEK_SUCCESS);
        ASSERT_EQ(VekReadFlash16(handle, 0x30, &word), VEK_SUCCESS);
        ASSERT_EQ(VekReadFlash32(handle, 0x30, &dword), VEK_SUCCESS);
        EXPECT_EQ(byte, image_[0x31]);
        EXPECT_EQ(word, image_[0x30] | image_[0x31] << 8);
        EXPECT_EQ(dword, static_cast<UINT32>(image_[0x30] | image_[0x31] << 8 | image_[0x32] << 16 | image_[0x33] << 24));
        // Exactly the kind of ownership that was taken must still be marked, even for reads made
        // under write ownership.
        EXPECT_EQ(handle->FlashInfo.FlashWriteOwnership, write);
        EXPECT_EQ(handle->FlashInfo.FlashReadOwnership, write ? FALSE : TRUE);
        ASSERT_EQ(VekReleaseFlashOwnership(handle), VEK_SUCCESS);
    }
    // Without ownership a read marks none after it.
    UINT8 byte = 0;
    ASSERT_EQ(VekReadFlash8(handle, 0, &byte), VEK_SUCCESS);
    EXPECT_FALSE(handle->FlashInfo.FlashReadOwnership);
    EXPECT_FALSE(handle->FlashInfo.FlashWriteOwnership);
    ExpectReleasedClean(handle, true);
}

TEST_F(Lumo, AnImageIsWrittenInPagesEachConfirmedWithItsLength) {
    Load();
    VEK_ADAPTER_HANDLE handle = Opened();
    std::vector<UINT16> image(3000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UINT16>(0x6000 + i);
    // Its low byte 0x42 is the control byte of bank 0, which the test for two invalid banks
    // clears.
    image[0] = 0xA742;  // the bank stays valid
    ASSERT_EQ(VekWriteEepromImage(handle, image.data(), 3000, FALSE, nullptr), VEK_SUCCESS);
    // 3000 words are 6000 bytes: one page of 4096 and a rest of 1904 from 0x1000.
    EXPECT_EQ(Logged("nvm update 0x000000 4096 stored"), 1u) << ::testing::PrintToString(sim::m801_log(kPort));
    EXPECT_EQ(Logged("nvm update 0x001000 1904 stored"), 1u);
    EXPECT_EQ(FileWord(2999), 0x6000 + 2999);
    // The image put 0x6000 + 0x3F into the checksum word, so this passes just because the write
    // brings the checksum up to date after the pages.
    EXPECT_EQ(VekValidateEepromChecksum(handle), VEK_SUCCESS);
}

// ---- Shared code on its own ------------------------------------------------------------------------------------

TEST(LumoShared, ContextsPackBitExact) {
    lumo_rlan_ctx ctx{};
    ctx.head = 0x1FFF;
    ctx.cpuid = 0xFF;
    ctx.base = 0x1ABCDEF012345ull;
    ctx.rxmax = 0x3FFF;
    ctx.lrxqthresh = 5;
    UINT8 packed[32] = {};
    ASSERT_EQ(lumo_set_ctx(reinterpret_cast<UINT8 *>(&ctx), packed, lumo_rlan_ctx_info), LUMO_SUCCESS);
    EXPECT_EQ(packed[0], 0xFF);
    EXPECT_EQ(packed[1], 0xFF);
    EXPECT_EQ(packed[2], 0x1F);
    UINT64 base = 0;
    // base starts at bit 32, which is byte 4. It has 57 bits, so the mask drops the top 7 bits of
    // the eight bytes read, which belong to the next field.
    std::memcpy(&base, packed + 4, 8);
    EXPECT_EQ(base & ((1ull << 57) - 1), 0x1ABCDEF012345ull);
    lumo_rlan_ctx back{};
    ASSERT_EQ(lumo_get_ctx(packed, reinterpret_cast<UINT8 *>(&back), lumo_rlan_ctx_info), LUMO_SUCCESS);
    EXPECT_EQ(back.head, ctx.head);
    EXPECT_EQ(back.cpuid, ctx.cpuid);
    EXPECT_EQ(back.base, ctx.base);
    EXPECT_EQ(back.rxmax, ctx.rxmax);
    EXPECT_EQ(back.lrxqthresh, ctx.lrxqthresh);
}

TEST(LumoShared, CapabilitiesAreParsedAsTheyCome) {
    lumo_hw hw{};
    lumo_aqc_list_capabilities_data_elem elements[3] = {};
    elements[0] = {0x61, 0, 0, 1, 0, 12, 0, 0};  // LED 12 does not exist
    elements[1] = {0x61, 0, 0, 1, 0, 11, 0, 0};
    elements[2] = {0x41, 0, 0, 64, 0, 8, 0, 0};
    lumo_parse_discover_capabilities(&hw, elements, 3, lumo_aqc_opc_list_func_caps);
    // Just one LED may be set in the whole array: index 12 must be dropped and must not land in
    // another slot. The sixth value of an element is the LED's index, or the first queue's id for
    // 0x41, whose fourth value is the number of queues.
    EXPECT_EQ(std::count(std::begin(hw.func_caps.common_cap.led), std::end(hw.func_caps.common_cap.led), TRUE), 1);
    EXPECT_TRUE(hw.func_caps.common_cap.led[11]);
    EXPECT_EQ(hw.func_caps.common_cap.num_rx_q, 64u);
    EXPECT_EQ(hw.func_caps.common_cap.rx_q_first_id, 8u);
    // Resource elements are six bytes each.
    UINT8 buffer[12] = {};
    // Three elements need 18 bytes and the buffer has 12. The structure here has no queue behind
    // it, so the check has to come before anything is sent.
    EXPECT_EQ(lumo_aq_alloc_free_resource(&hw, 3, buffer, sizeof buffer, lumo_aqc_opc_alloc_res, nullptr), LUMO_ERR_PARAM);
}

}  // namespace

}  // namespace module7_lumo_test

// The 40 Gb shared code's admin queue, command set and shadow-RAM register reads against the simulated
// 40 Gb adapters ("m502", "m503"), through a stand-in adapter with the registers reached through the mapping
// and through driver requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "linuxdevice_i.h"
#include "machine.h"
#include "m502.h"
#include "ostra_adminq_cmd.h"
#include "ostra_regs.h"
#include "ostra_type.h"
#include "pci.h"
#include "simapi.h"
#include "simcard.h"
#include "vekadapter.h"
#include "vekdebug.h"
#include "vekos.h"

namespace module5_ostra_adminq_test {

namespace {

// The two functions of the simulated card. Start puts these addresses into the machine description
// as "0000:0a:00." plus the function number, and Open builds the matching location with bus 0x0A,
// so the three places have to change together.
constexpr const char *kPort0 = "0000:0a:00.0";
constexpr const char *kPort1 = "0000:0a:00.1";
// With the pointer at 0x200, the OEM version words are 0x200 + 0x83 = 0x283 and 0x284. They lie
// inside the default 2048 words, but not inside an image of 512.
constexpr UINT16 kOemPointer = 0x200;

// A shadow RAM of `words` words: word i holds 0x4000 + i, with the version words the handshake reads.
std::vector<UINT16> Image(size_t words = 2048, UINT16 oem_pointer = kOemPointer) {
    // The version words are stored without a size check, so `words` has to be at least 0x2F (47)
    // for word 0x2E to exist.
    std::vector<UINT16> image(words);
    // The cast wraps in large images: word 0xC000 holds 0x0000 and word 0xFFFF holds 0x3FFF. Tests
    // on the 65536-word image therefore compare against the image itself or stay below the wrap.
    for (size_t i = 0; i < words; ++i) image[i] = static_cast<UINT16>(0x4000 + i);
    image[0x17] = oem_pointer;
    image[0x18] = 0x0140;  // NVM version
    image[0x2D] = 0x8123;  // ETrack low
    image[0x2E] = 0x8000;  // ETrack high
    // The sum is taken in 32 bits, so a pointer of 0xFFF0 gives 0x10074, fails the test and stores
    // no OEM words. A pointer near the top thus yields an image where the pointer word leads
    // nowhere.
    if (oem_pointer + 0x84u < words) {
        image[oem_pointer + 0x83u] = 0x0102;
        image[oem_pointer + 0x84u] = 0x0304;
    }
    return image;
}

// Which of the function's two admin queue register sets the shared code should drive. Open turns
// Tools into aq_dbg_ena, and Start derives the log prefix from it.
enum class Set { Pf, Tools };

using simcard::Mode;
using simcard::ModeName;

// Common ground of the queue tests. Start writes the NVM image, loads a machine of two functions
// and prepares hw_ for port 0 without bringing the queue up; Up or ostra_init_adminq does that.
// Tests then drive the shared code through hw_ and look at the card from the other side, through
// its log, its registers and the count of DMA blocks. A test that goes on to a second card calls
// TearDown and then Start again.
class OstraAq : public simcard::SimCardTest {
  protected:
    // Runs more than once in tests that start a second card, so the list is emptied after the
    // deletes; otherwise the next run would delete the same contexts again.
    // Global_XjDriverLessMode belongs to the whole process and would carry over into the following
    // test if a test ended with it set.
    void TearDown() override {
        for (auto &context : contexts_) delete context;
        contexts_.clear();
        Global_XjDriverLessMode = FALSE;
        SimCardTest::TearDown();
    }

    // A card of two functions sharing `image`; `faults` is a JSON object body for function 0.
    void Start(const std::string &faults = "", const char *model = "m502", std::vector<UINT16> image = Image(),
               Set set = Set::Pf) {
        // The image goes to disk first because the description built below refers to it by path.
        // Both functions get the same path, so they see one shadow RAM.
        WriteNvm(std::move(image), "ostra");
        std::string functions;
        for (int f = 0; f < 2; ++f) {
            char id[8];
            // Four hex digits with the 0x and the terminator take 7 of the 8 bytes.
            std::snprintf(id, sizeof id, "0x%04X", OSTRA_DEV_ID_M502_QSFP_FIRST);
            functions += std::string(f ? ", " : "") + R"({"location": "0000:0a:00.)" + std::to_string(f) +
                         R"(", "vendor": "0xC41A", "device": ")" + id + R"(", "model": ")" + model +
                         R"(", "nvm": ")" + nvm_path_ + R"(", "bars": [{"type": "mem32", "size": "0x400000"}])" +
                         (f == 0 && !faults.empty() ? ", \"faults\": {" + faults + "}" : "") + "}";
        }
        // A fatal assertion returns just from the function it fires in. The wrapper is what makes
        // Start stop as well when loading fails, instead of opening a function that does not
        // exist.
        ASSERT_NO_FATAL_FAILURE(LoadInMode("{\"functions\": [" + functions + "]}"));
        // The number of DMA blocks before any queue exists. Tests compare against it after a
        // shutdown or a failed bring-up to see that rings and buffers were given back.
        blocks_ = sim::dma_arena().blocks;
        // The model is compared as a std::string because comparing two char pointers would compare
        // addresses.
        ASSERT_NO_FATAL_FAILURE(Open(kPort0, 0, &hw_, set, std::string(model) == "m503"));
        // The card names the register set and the function number at the start of its log lines,
        // so the expected lines for function 0 begin with "pf0" or "tools0".
        prefix_ = set == Set::Pf ? "pf0" : "tools0";
    }

    // As the adapter layer prepares the record before the admin queue comes up.
    void Open(const char *location, UINT32 function, ostra_hw *hw, Set set, bool second_generation) {
        // Replaces adapter_, so after a second Open the member refers to the function opened last.
        // An ostra_hw opened earlier keeps its own adapter through hw->back.
        ASSERT_NO_FATAL_FAILURE(StandIn(location, _VekMakePciLocation(0, 0x0A, 0, function), &adapter_));
        // The context is registered in contexts_, and TearDown deletes it. The adapter merely
        // points at it, so it has to live as long as the shared code may use the adapter.
        auto *context = new VEK_OS_DEVICE_CONTEXT{};
        context->KernelDeviceHandle = sim::pci_function(location).kernel_handle;
        contexts_.push_back(context);
        adapter_->OsDeviceDetails = context;
        // hw_ is reused when a test starts a second card. Clearing it drops the queue counts,
        // flags and version fields of the card before, which the shared code would otherwise take
        // for the state of a queue that is up.
        std::memset(static_cast<void *>(hw), 0, sizeof *hw);
        hw->hw_addr = static_cast<UINT8 *>(adapter_->RegisterSet);
        hw->back = adapter_;
        hw->vendor_id = OSTRA_VENDOR_ID;
        hw->device_id = OSTRA_DEV_ID_M502_QSFP_FIRST;
        // The device ID is the same for both models here; the MAC type and the flag on the next
        // line make the second generation. With the flag set, shadow RAM words are read through
        // the admin queue instead of GLNVM_SRCTL.
        hw->mac.type = second_generation ? OSTRA_MAC_M503 : OSTRA_MAC_M502;
        if (second_generation) hw->flags |= OSTRA_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
        // Many expected numbers follow from these sizes: the length register reads 32, the receive
        // tail starts at 31, a tail of 40 is out of range, and a 4097-byte buffer is refused while
        // 4096 bytes fit.
        hw->aq.num_arq_entries = 32;
        hw->aq.num_asq_entries = 32;
        hw->aq.arq_buf_size = 4096;
        hw->aq.asq_buf_size = 4096;
        // Selects the register set: nonzero makes the shared code use the tools registers instead
        // of the PF ones.
        hw->aq_dbg_ena = set == Set::Tools;
        hw->debug_mask = 0xFFFFFFFF;
        // Comes last because it needs the register mapping and the MAC type set above. It fills
        // nvm.sr_size before the queue is up. Its status is not checked, so that a card with a
        // blank NVM can be started too; BlankNvmIsReported calls it again to see the error.
        ostra_init_nvm(hw);
    }

    // Looks at port 0's register in the simulator, not through the adapter. A read hook installed
    // by OstraGuards therefore does not change what this returns, and a test can tell what the
    // card holds from what the driver was told.
    UINT32 Reg(UINT32 offset) const { return sim::register_peek(kPort0, 0, offset); }

    // Matches by substring and keeps the order of the log, so comparing the result with a list
    // checks the sequence of events as well as their number.
    std::vector<std::string> Log(const std::string &contains) const {
        std::vector<std::string> lines;
        for (const std::string &line : sim::m502_log(kPort0))
            if (line.find(contains) != std::string::npos) lines.push_back(line);
        return lines;
    }

    // The last command the firmware received.
    sim::AqCommand Last() const {
        // ASSERT macros cannot be used in a function that returns a value. An empty log is
        // therefore reported with EXPECT, and a blank command is returned, since back() on an
        // empty vector is undefined.
        const auto commands = sim::m502_commands(kPort0);
        EXPECT_FALSE(commands.empty());
        return commands.empty() ? sim::AqCommand{} : commands.back();
    }

    // Clears the log after the handshake, so its two commands (get version and the NVM release) do
    // not count in tests that expect an exact list of commands or none at all.
    void Up() {
        ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
        sim::m502_clear_log(kPort0);
    }

    ostra_hw hw_{};
    // The adapter of the function opened last; it is null until Open has run.
    VEK_ADAPTER_STRUCTURE *adapter_ = nullptr;
    std::vector<VEK_OS_DEVICE_CONTEXT *> contexts_;
    size_t blocks_ = 0;
    std::string prefix_;
};

// ---- Bring-up, handshake, shutdown ------------------------------------------------------------------------

class OstraAqSets : public OstraAq {};

// Bring-up and shutdown seen from both sides, once per register set. The version fields come from
// two sources: firmware and API numbers from the get version answer, the NVM numbers from the
// words that Image planted.
TEST_P(OstraAqSets, HandshakeFillsVersionsAndReleasesTheNvm) {
    for (Set set : {Set::Pf, Set::Tools}) {
        SCOPED_TRACE(set == Set::Pf ? "PF set" : "tools set");
        // The loop starts a fresh card per set, so the previous one is taken down here. On the
        // first pass nothing has been started yet and contexts_ is empty.
        TearDown();
        Start("", "m502", Image(), set);
        ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
        EXPECT_EQ(hw_.aq.fw_maj_ver, 4);
        EXPECT_EQ(hw_.aq.fw_min_ver, 40);
        EXPECT_EQ(hw_.aq.fw_build, 0xB7C3u);
        EXPECT_EQ(hw_.aq.api_maj_ver, 1);
        EXPECT_EQ(hw_.aq.api_min_ver, 5);
        EXPECT_EQ(hw_.aq.asq_cmd_timeout, 250u);
        EXPECT_EQ(hw_.nvm.sr_size, 2048);
        EXPECT_EQ(hw_.nvm.version, 0x0140);
        // The high word comes first: 0x8000 shifted up by 16 and 0x8123 give 0x80008123. The OEM
        // version below is joined the same way from words 0x283 and 0x284, 0x0102 and 0x0304,
        // after following the pointer in word 0x17.
        EXPECT_EQ(hw_.nvm.eetrack, 0x80008123u);
        EXPECT_EQ(hw_.nvm.oem_ver, 0x01020304u);
        EXPECT_EQ(hw_.nvmupd_state, OSTRA_NVMUPD_STATE_INIT);
        // Get version, then the release of the NVM lock, both on the set in use.
        const std::vector<std::string> commands = Log(" command ");
        EXPECT_EQ(commands, (std::vector<std::string>{prefix_ + " command 0x0001", prefix_ + " command 0x0009"}));
        // The handshake releases the NVM lock without having taken it, which clears a lock left
        // over from before. On this freshly started card nothing was held, and the log says so.
        EXPECT_EQ(Log("release resource 1"), (std::vector<std::string>{prefix_ + " release resource 1 (not held)"}));
        const ostra_aq_register_set &regs = set == Set::Pf ? OSTRA_AQ_REGS_PF : OSTRA_AQ_REGS_TOOLS;
        EXPECT_EQ(Reg(regs.asq_len), 32u | OSTRA_AQ_LEN_ENABLE);
        // The tail of the receive queue is the number of slots handed to the firmware less the
        // wrap: with 32 entries it stands at 31, leaving one slot out, because head equal to tail
        // would read as an empty ring.
        EXPECT_EQ(Reg(regs.arq_tail), 31u);
        EXPECT_TRUE(ostra_check_asq_alive(&hw_));

        ASSERT_EQ(ostra_shutdown_adminq(&hw_), OSTRA_SUCCESS);
        // A count of 0 is the mark of a ring that is down. The refusals in
        // BringUpRefusesWhatItCannotBuild and the empty-queue errors elsewhere go with this state.
        EXPECT_EQ(hw_.aq.asq.count, 0);
        EXPECT_EQ(hw_.aq.arq.count, 0);
        EXPECT_EQ(sim::dma_arena().blocks, blocks_);
        EXPECT_EQ(Reg(regs.asq_len), 0u);
        EXPECT_EQ(Reg(regs.arq_len), 0u);
        if (set == Set::Pf) {
            // The firmware hears that the driver unloads; every register of the set is zero.
            EXPECT_EQ(Log("queue shutdown"), (std::vector<std::string>{"pf0 queue shutdown unloading"}));
            for (UINT32 offset : {regs.asq_head, regs.asq_tail, regs.asq_bal, regs.asq_bah, regs.arq_head,
                                  regs.arq_tail, regs.arq_bal, regs.arq_bah})
                EXPECT_EQ(Reg(offset), 0u) << std::hex << offset;
        } else {
            // The tools set is parked: lengths, heads and tails 0, the bases kept.
            EXPECT_TRUE(Log("queue shutdown").empty());
            EXPECT_NE(Reg(regs.asq_bal), 0u);
            EXPECT_EQ(Reg(regs.asq_tail), 0u);
            EXPECT_EQ(Reg(regs.arq_tail), 0u);
        }
        EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    }
}

// Bad sizes are tried on a copy, so the refused attempts cannot disturb hw_, which is brought up
// afterwards. The order at the end matters: a second init needs a ring that is up, and a second
// shutdown needs one that is down.
TEST_P(OstraAqSets, BringUpRefusesWhatItCannotBuild) {
    Start();
    ostra_hw hw = hw_;
    hw.aq.asq_buf_size = 0;
    EXPECT_EQ(ostra_init_adminq(&hw), OSTRA_ERR_CONFIG);
    hw = hw_;
    hw.aq.num_arq_entries = 0;
    EXPECT_EQ(ostra_init_arq(&hw), OSTRA_ERR_CONFIG);
    ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(ostra_init_asq(&hw_), OSTRA_ERR_NOT_READY);  // already up
    ASSERT_EQ(ostra_shutdown_adminq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(ostra_shutdown_asq(&hw_), OSTRA_ERR_NOT_READY);  // already down

    // A pre-production part waits 40000 polls per command.
    hw_.device_id = OSTRA_DEV_ID_M502_PREPRODUCTION;
    // The command timeout is chosen during bring-up from the device ID, which is why the ID is
    // changed while the queue is down. This also shows that the same record can be brought up
    // again after a shutdown.
    ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.aq.asq_cmd_timeout, 40000u);
    ostra_shutdown_adminq(&hw_);
}

// The fault makes the firmware ignore the first three commands. Bring-up has to retry get version
// rather than give up, and to start from fresh registers on each retry.
TEST_P(OstraAqSets, LateFirmwareAnswersAfterThreeTimeouts) {
    Start("\"firmware_late\": 3");
    const uint64_t start = sim::now_ns();
    ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
    const uint64_t elapsed_ms = (sim::now_ns() - start) / 1'000'000;
    // Three times 250 polls of 1 ms and a 100 ms pause, then the answer.
    EXPECT_GE(elapsed_ms, 3u * 350u);
    // The lower bound is 3 x 350 = 1050 ms. The 150 ms on top leave room for the rest of the
    // bring-up, yet not for a fourth timeout, which would add 250 ms.
    EXPECT_LT(elapsed_ms, 3u * 350u + 150u);
    EXPECT_EQ(Log("ignored").size(), 3u);
    EXPECT_EQ(Log("pf0 command 0x0001").size(), 4u);
    EXPECT_EQ(hw_.aq.fw_maj_ver, 4);
    // Get version in slot 0 and the release in slot 1 leave the next slot at 2. Had the ring
    // carried on across the retries, three ignored sends and two answered ones would have left it
    // at 5.
    EXPECT_EQ(hw_.aq.asq.next_to_use, 2);  // the registers were reprogrammed: get version went to slot 0 again
    ostra_shutdown_adminq(&hw_);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
}

// Firmware that never answers must end in an error within a bounded time, with the rings freed and
// both length registers at 0, since an enabled queue would still point the card at memory already
// given back.
TEST_P(OstraAqSets, StalledFirmwareFailsAfterTenAttemptsWithNothingLeft) {
    Start("\"firmware_stalled\": true");
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(ostra_init_adminq(&hw_), OSTRA_ERR_ADMIN_QUEUE_TIMEOUT);
    // Ten times 250 polls of 1 ms, a 100 ms pause between attempts and none after the last.
    const uint64_t elapsed_ms = (sim::now_ns() - start) / 1'000'000;
    EXPECT_GE(elapsed_ms, 10u * 250u + 9u * 100u);
    // Ten timeouts and nine pauses make 3400 ms. A pause after the last attempt would bring the
    // total to 3500 ms, which this bound excludes.
    EXPECT_LT(elapsed_ms, 10u * 250u + 10u * 100u);
    EXPECT_EQ(hw_.aq.asq.count, 0);
    EXPECT_EQ(hw_.aq.arq.count, 0);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_);
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_PF.asq_len), 0u);
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_PF.arq_len), 0u);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
}

// An API major version of 2 is refused, and the refusal must undo the bring-up completely. The
// second init on the same record depends on that, since a ring still marked as up would return
// OSTRA_ERR_NOT_READY.
TEST_P(OstraAqSets, ApiVersionTwoNeedsForcedInit) {
    Start("\"api_version\": \"2.0\"");
    EXPECT_EQ(ostra_init_adminq(&hw_), OSTRA_ERR_FIRMWARE_API_VERSION);
    EXPECT_EQ(hw_.aq.asq.count, 0);
    EXPECT_EQ(hw_.aq.arq.count, 0);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_);
    hw_.xj_force_init = TRUE;
    ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.aq.api_maj_ver, 2);
    ostra_shutdown_adminq(&hw_);
}

// The fault string pairs an opcode with the return code the card gives for it, here code 12 for
// the NVM read. The call returns one general error, and asq_last_status tells which firmware code
// was behind it.
TEST_P(OstraAqSets, FirmwareErrorLeavesItsCodeInTheLastStatus) {
    Start("\"aq_error\": \"0x0701:12\"");
    Up();
    UINT16 words[4] = {};
    EXPECT_EQ(ostra_aq_read_nvm(&hw_, 0, 0, sizeof words, words, TRUE, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_.aq.asq_last_status, OSTRA_AQ_RC_EBUSY);
    // An opcode the firmware does not know (it has no wake-up events) completes with ENOSYS.
    UINT16 wake_reason = 0;
    EXPECT_EQ(ostra_aq_get_wake_event_reason(&hw_, &wake_reason, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_.aq.asq_last_status, OSTRA_AQ_RC_ENOSYS);
    // The next successful command clears it.
    EXPECT_EQ(ostra_aq_set_pf_context(&hw_, 0, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.aq.asq_last_status, OSTRA_AQ_RC_OK);
    ostra_shutdown_adminq(&hw_);

    // Only the low byte of the return code is an error.
    TearDown();
    Start("\"aq_error\": \"0x0004:256\"");
    Up();
    // 256 is 0x100, whose low byte is 0, so the command counts as a success and the last status is
    // OK.
    EXPECT_EQ(ostra_aq_set_pf_context(&hw_, 0, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.aq.asq_last_status, OSTRA_AQ_RC_OK);
    ostra_shutdown_adminq(&hw_);
}

// A failed version word counts as 0: the second generation reads its shadow RAM through the admin queue
// (here refused by the firmware), and a pointer word near 0xFFFF names no word at all.
TEST_P(OstraAqSets, UnreadableVersionWordsCountAsZero) {
    Start("\"aq_error\": \"0x0701:5\"", "m503");
    // Bring-up still succeeds although the reads of the version words are refused; a missing
    // version is not a reason to leave the queue down.
    ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.nvm.version, 0);
    EXPECT_EQ(hw_.nvm.eetrack, 0u);
    EXPECT_EQ(hw_.nvm.oem_ver, 0u);
    ostra_shutdown_adminq(&hw_);

    TearDown();
    // The OEM words would be at 0xFFF0 + 0x83 = 0x10073 and the one after. Cut to 16 bits, that
    // would be word 0x73, which exists and holds 0x4073, so a zero OEM version shows that the
    // address did not wrap.
    Start("", "m502", Image(2048, 0xFFF0));
    ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.nvm.version, 0x0140);
    EXPECT_EQ(hw_.nvm.oem_ver, 0u);
    ostra_shutdown_adminq(&hw_);
}

// Runs the whole suite twice, with registers reached through the mapping and through driver
// requests; ModeName supplies the ending of the test names.
INSTANTIATE_TEST_SUITE_P(Modes, OstraAqSets, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

// ---- Commands on the wire ---------------------------------------------------------------------------------------

class OstraCommands : public OstraAq {};

// One row of the wire table: a call into the shared code and the descriptor the card should
// receive for it. A row that expects an error status is still a full check, because the card
// records the command before refusing it.
struct WireCase {
    const char *name;
    std::function<INT32(ostra_hw *)> send;
    INT32 status;
    UINT16 opcode, flags, datalen;
    std::vector<UINT8> params;  // the first bytes of the parameter area as the firmware got them
};

// Drives the command wrappers one by one and compares opcode, flags, length and leading parameter
// bytes with what the card received. In this table 0x1000 is present in the flags when a buffer
// goes along, and 0x0400 when that buffer carries data to the firmware, as in 0x3400 against
// 0x3000.
TEST_P(OstraCommands, DescriptorsReachTheFirmwareAsTheTableSays) {
    Start();
    Up();
    // Static, so the lambda without captures below can use it. After the three letters come zeros,
    // which end the string.
    static UINT8 abc[32] = {'a', 'b', 'c'};
    const WireCase cases[] = {
        {"set_pf_context", [](ostra_hw *hw) { return ostra_aq_set_pf_context(hw, 3, nullptr); }, 0, 0x0004, 0x2000, 0,
         {3, 0, 0, 0}},
        {"queue_shutdown", [](ostra_hw *hw) { return ostra_aq_queue_shutdown(hw, FALSE); }, 0, 0x0003, 0x2000, 0,
         {0, 0, 0, 0}},
        {"release_resource", [](ostra_hw *hw) { return ostra_aq_release_resource(hw, 1, 2, nullptr); }, 0, 0x0009,
         0x2000, 0, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
        {"driver_version",
         [](ostra_hw *hw) {
             // The four numbers become the first four parameter bytes. The string travels in the
             // buffer, and its length is counted up to the terminator: "abc" gives a datalen of 3,
             // not the 32 bytes of the field.
             ostra_driver_version dv{1, 2, 3, 4, {}};
             std::memcpy(dv.driver_string, abc, sizeof abc);
             return ostra_aq_send_driver_version(hw, &dv, nullptr);
         },
         0, 0x0002, 0x3400, 3, {1, 2, 3, 4}},
        {"add_statistics",
         [](ostra_hw *hw) {
             UINT16 index = 0;
             return ostra_aq_add_statistics(hw, 5, 7, &index, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0201, 0x2000, 0, {5, 0, 7, 0}},
        {"mac_address_write",
         [](ostra_hw *hw) {
             // The address is split into two little-endian fields: the first two bytes 02 11
             // arrive as 11 02, the last four 22 33 44 55 as 55 44 33 22. The flags 0x4000 come
             // before them as 00 40.
             const UINT8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
             return ostra_aq_mac_address_write(hw, 0x4000, mac, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0108, 0x2000, 0, {0x00, 0x40, 0x11, 0x02, 0x55, 0x44, 0x33, 0x22}},
        {"set_local_advt_reg", [](ostra_hw *hw) { return ostra_aq_set_local_advt_reg(hw, 0x123456789ABCull, nullptr); },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0615, 0x2000, 0, {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0, 0}},
        {"debug_write_register",
         [](ostra_hw *hw) { return ostra_aq_debug_write_register(hw, OSTRA_GLNVM_SRDATA, 0x1122334455667788ull, nullptr); },
         0, 0xFF04, 0x2000, 0, {0, 0, 0, 0, 0x14, 0x61, 0x0B, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
        {"read_nvm 1024 bytes",
         [](ostra_hw *hw) {
             // In the expected bytes, 1 marks the last command, the next 0 is the module, 00 04 is
             // the length 0x0400 and 20 the offset.
             static UINT8 data[1024];
             return ostra_aq_read_nvm(hw, 0, 0x20, sizeof data, data, TRUE, nullptr);
         },
         0, 0x0701, 0x3200, 1024, {1, 0, 0x00, 0x04, 0x20, 0, 0, 0}},
        {"add_vlan 64",
         [](ostra_hw *hw) {
             // Elements of 8 bytes: 64 of them fill exactly 512 bytes and the flags stay 0x3400.
             // The seid 0x12 goes out with the top bit of its word set, hence 12 80.
             static ostra_aqc_add_remove_vlan_element_data list[64];
             return ostra_aq_add_vlan(hw, 0x12, list, 64, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0252, 0x3400, 512, {64, 0, 0x12, 0x80, 0, 0, 0, 0}},
        {"add_vlan 65",
         [](ostra_hw *hw) {
             // One element more makes 520 bytes, past the 512-byte limit, and the flags gain
             // 0x0200. The two rows pin both sides of that limit.
             static ostra_aqc_add_remove_vlan_element_data list[65];
             return ostra_aq_add_vlan(hw, 0x12, list, 65, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0252, 0x3600, 520, {65, 0, 0x12, 0x80}},
        {"remove_macvlan 32",
         [](ostra_hw *hw) {
             // The same limit with elements of 16 bytes: 32 make 512 bytes, and the 33 in the next
             // row make 528 and add 0x0200.
             static ostra_aqc_remove_macvlan_element_data list[32];
             return ostra_aq_remove_macvlan(hw, 9, list, 32, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0251, 0x3400, 512, {32, 0, 9, 0x80}},
        {"remove_macvlan 33",
         [](ostra_hw *hw) {
             static ostra_aqc_remove_macvlan_element_data list[33];
             return ostra_aq_remove_macvlan(hw, 9, list, 33, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0251, 0x3600, 528, {33, 0, 9, 0x80}},
        {"add_cloud_filters 9",
         [](ostra_hw *hw) {
             // Nine elements of 64 bytes give the datalen of 576.
             static ostra_aqc_add_remove_cloud_filters_element_data filters[9];
             return ostra_aq_add_cloud_filters(hw, 0x33, filters, 9);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x025C, 0x3400, 576, {9, 0, 0x33, 0}},
        {"set_clear_wol_filter",
         [](ostra_hw *hw) { return ostra_aq_set_clear_wol_filter(hw, 7, nullptr, FALSE, TRUE, FALSE, TRUE, nullptr); },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0120, 0x2000, 0, {7, 0, 0x00, 0x40, 0x00, 0x40}},
        {"get_lldp_mib",
         [](ostra_hw *hw) {
             // The arguments 1 and 2 are packed together into the single byte 0x06 at the start of
             // the parameters.
             static UINT8 mib[600];
             return ostra_aq_get_lldp_mib(hw, 1, 2, mib, sizeof mib, nullptr, nullptr, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0A00, 0x3200, 600, {0x06}},
        {"add_veb floating",
         [](ostra_hw *hw) { return ostra_aq_add_veb(hw, 0, 0, 0x3, FALSE, nullptr, FALSE, nullptr); },
         0, 0x0230, 0x2000, 0, {0, 0, 0, 0, 0x15, 0, 0x3, 0}},
        {"unicast promiscuous rx only on API 1.5",
         [](ostra_hw *hw) { return ostra_aq_set_vsi_unicast_promiscuous(hw, 0x20, TRUE, nullptr, TRUE); },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0254, 0x2000, 0, {0x01, 0x80, 0x01, 0x80, 0x20, 0, 0, 0}},
        {"unicast promiscuous off on API 1.5",
         [](ostra_hw *hw) { return ostra_aq_set_vsi_unicast_promiscuous(hw, 0x20, FALSE, nullptr, TRUE); },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0254, 0x2000, 0, {0, 0, 0x01, 0x80, 0x20, 0, 0, 0}},
        {"multicast promiscuous on a VLAN",
         [](ostra_hw *hw) { return ostra_aq_set_vsi_mc_promisc_on_vlan(hw, 0x21, TRUE, 7, nullptr); },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0254, 0x2000, 0, {0x02, 0, 0x02, 0, 0x21, 0, 0x07, 0x80}},
        {"remove control packet filter",
         [](ostra_hw *hw) {
             // The queue argument 9 does not appear in the expected bytes: on a removal the queue
             // field stays 0. The Ethernet type 0x88CC is sent low byte first, as CC 88.
             const UINT8 mac[6] = {1, 2, 3, 4, 5, 6};
             return ostra_aq_add_rem_control_packet_filter(hw, mac, 0x88CC, 0x1, 0x22, 9, FALSE, nullptr, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x025B, 0x2000, 0, {1, 2, 3, 4, 5, 6, 0xCC, 0x88, 1, 0, 0x22, 0, 0, 0}},
        {"send_msg_to_vf",
         [](ostra_hw *hw) {
             static UINT8 message[16];
             return ostra_aq_send_msg_to_vf(hw, 4, 0, 0, message, sizeof message, nullptr);
         },
         0, 0x0802, 0x3400, 16, {4, 0, 0, 0}},  // the card's VF peer takes it
        {"add_vsi",
         [](ostra_hw *hw) {
             // The four fields set here become the parameter words in this order: uplink,
             // connection type, VF number, flags. The 128-byte buffer is the VSI record itself,
             // sent to the firmware.
             static ostra_vsi_context ctx{};
             ctx.uplink_seid = 0x1234;
             ctx.connection_type = 1;
             ctx.vf_num = 7;
             ctx.flags = 0x0020;
             return ostra_aq_add_vsi(hw, &ctx, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0210, 0x3400, 128, {0x34, 0x12, 1, 0, 7, 0, 0x20, 0}},
        {"update_vsi_params",
         [](ostra_hw *hw) {
             static ostra_vsi_context ctx{};
             ctx.seid = 0x222;
             return ostra_aq_update_vsi_params(hw, &ctx, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0211, 0x3400, 128, {0x22, 0x02}},
        {"get_vsi_params",
         [](ostra_hw *hw) {
             // A query: the buffer is there for the firmware to fill, so the flags are 0x3000
             // where add and update have 0x3400. Just the seid goes into the parameters.
             static ostra_vsi_context ctx{};
             ctx.seid = 0x333;
             return ostra_aq_get_vsi_params(hw, &ctx, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0212, 0x3000, 128, {0x33, 0x03}},
        {"add_mirrorrule type 4 without a list",
         [](ostra_hw *hw) {
             return ostra_aq_add_mirrorrule(hw, 0x10, 4, 0x21, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0260, 0x2000, 0, {0x10, 0, 4, 0, 0, 0, 0x21, 0}},
        {"add_mirrorrule with a list",
         [](ostra_hw *hw) {
             // The rule type is cut to its low three bits, so 0xA goes out as 2. Three entries of
             // 2 bytes make the datalen of 6.
             static UINT16 list[3] = {5, 6, 7};
             return ostra_aq_add_mirrorrule(hw, 0x10, 0xA, 0x21, 3, list, nullptr, nullptr, nullptr, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0260, 0x3400, 6, {0x10, 0, 2, 0, 3, 0, 0x21, 0}},
        {"add_mirrorrule with 257 entries",
         [](ostra_hw *hw) {
             // 257 entries of 2 bytes are 514 bytes, one entry past the 512-byte limit, so 0x0200
             // joins the flags. The count 257 is 0x0101 and shows as 01 01.
             static UINT16 list[257];
             return ostra_aq_add_mirrorrule(hw, 0x10, 1, 0x21, 257, list, nullptr, nullptr, nullptr, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0260, 0x3600, 514, {0x10, 0, 1, 0, 0x01, 0x01, 0x21, 0}},
        {"delete_mirrorrule by list",
         [](ostra_hw *hw) {
             // For rule type 3 the delete takes a list, here two entries in 4 bytes. The checks in
             // MirrorRulesAndVsisReportWhatTheFirmwareWroteBack cover the same type with no count
             // or no list.
             static UINT16 list[2] = {5, 6};
             return ostra_aq_delete_mirrorrule(hw, 0x10, 3, 0x44, 2, list, nullptr, nullptr, nullptr);
         },
         OSTRA_ERR_ADMIN_QUEUE_ERROR, 0x0261, 0x3400, 4, {0x10, 0, 3, 0, 2, 0, 0x44, 0}},
        {"get_link_info with events",
         [](ostra_hw *hw) { return ostra_aq_get_link_info(hw, TRUE, nullptr, nullptr); }, 0, 0x0607, 0x2000, 0,
         {3, 0}},
        {"get_link_info without events",
         [](ostra_hw *hw) { return ostra_aq_get_link_info(hw, FALSE, nullptr, nullptr); }, 0, 0x0607, 0x2000, 0,
         {2, 0}},
    };
    // The log is cleared for each row so that Last cannot pick up the command of the row before
    // when a call sends nothing. EXPECT is used throughout, so one wrong row does not hide the
    // rest.
    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::m502_clear_log(kPort0);
        EXPECT_EQ(c.send(&hw_), c.status);
        const sim::AqCommand got = Last();
        EXPECT_EQ(got.desc.opcode, c.opcode);
        EXPECT_EQ(got.desc.flags, c.flags);
        EXPECT_EQ(got.desc.datalen, c.datalen);
        // The buffer as the card fetched it must be as long as the descriptor says.
        EXPECT_EQ(got.buffer.size(), c.datalen);
        const auto *raw = reinterpret_cast<const UINT8 *>(got.desc.param);
        // Compares no more bytes than the row lists, so a row can leave the tail of the 16-byte
        // parameter area open.
        EXPECT_EQ(std::vector<UINT8>(raw, raw + c.params.size()), c.params);
    }
    // The table's seids are made up: the switch names them unknown, and nothing else is amiss.
    std::vector<std::string> problems;
    for (const std::string &line : sim::m502_log_problems(kPort0))
        if (line.find("unknown seid") == std::string::npos) problems.push_back(line);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    ostra_shutdown_adminq(&hw_);
}

// The scheduler wrappers share one send routine that picks the buffer's direction from the opcode:
// configure commands hand over their record (0x3400), queries have it filled (0x3000). The card
// refuses them all here, which does not matter for checking the descriptors.
TEST_P(OstraCommands, SchedulerCommandsCarryTheirRecordsTheWayTheirOpcodeSays) {
    Start();
    Up();
    struct SchedCase {
        const char *name;
        std::function<INT32(ostra_hw *)> send;
        UINT16 opcode, flags, datalen;
    };
    // As large as the biggest record among the wrappers, the 68 bytes of query_port_ets_config.
    // The rows view the same bytes as different record types, since the contents play no part.
    static UINT8 record[68];
    auto *r = record;
    const SchedCase cases[] = {
        {"config_vsi_ets_sla_bw_limit",
         [r](ostra_hw *hw) {
             return ostra_aq_config_vsi_ets_sla_bw_limit(
                 hw, 0x55, reinterpret_cast<ostra_aqc_configure_vsi_ets_sla_bw_data *>(r), nullptr);
         },
         0x0406, 0x3400, 64},
        {"config_vsi_tc_bw",
         [r](ostra_hw *hw) {
             return ostra_aq_config_vsi_tc_bw(hw, 0x55, reinterpret_cast<ostra_aqc_configure_vsi_tc_bw_data *>(r),
                                              nullptr);
         },
         0x0407, 0x3400, 32},
        {"query_vsi_bw_config",
         [r](ostra_hw *hw) {
             return ostra_aq_query_vsi_bw_config(hw, 0x55, reinterpret_cast<ostra_aqc_query_vsi_bw_config_resp *>(r),
                                                 nullptr);
         },
         0x0408, 0x3000, 64},
        {"query_vsi_ets_sla_config",
         [r](ostra_hw *hw) {
             return ostra_aq_query_vsi_ets_sla_config(
                 hw, 0x55, reinterpret_cast<ostra_aqc_query_vsi_ets_sla_config_resp *>(r), nullptr);
         },
         0x040A, 0x3000, 32},
        {"config_switch_comp_ets_bw_limit",
         [r](ostra_hw *hw) {
             return ostra_aq_config_switch_comp_ets_bw_limit(
                 hw, 0x55, reinterpret_cast<ostra_aqc_configure_switching_comp_ets_bw_limit_data *>(r), nullptr);
         },
         0x0416, 0x3400, 64},
        {"query_switch_comp_ets_config",
         [r](ostra_hw *hw) {
             return ostra_aq_query_switch_comp_ets_config(
                 hw, 0x55, reinterpret_cast<ostra_aqc_query_switching_comp_ets_config_resp *>(r), nullptr);
         },
         0x0418, 0x3000, 64},
        {"query_port_ets_config",
         [r](ostra_hw *hw) {
             return ostra_aq_query_port_ets_config(
                 hw, 0x55, reinterpret_cast<ostra_aqc_query_port_ets_config_resp *>(r), nullptr);
         },
         0x0419, 0x3000, 68},
        {"query_switch_comp_bw_config",
         [r](ostra_hw *hw) {
             return ostra_aq_query_switch_comp_bw_config(
                 hw, 0x55, reinterpret_cast<ostra_aqc_query_switching_comp_bw_config_resp *>(r), nullptr);
         },
         0x041A, 0x3000, 32},
        {"enable_switching_comp_ets through the shared send",
         [](ostra_hw *hw) {
             // Calls the shared routine directly to get a record above 512 bytes, which adds
             // 0x0200 to the flags of a configure command.
             static UINT8 big[600];
             return ostra_aq_tx_sched_cmd(hw, 0x55, big, sizeof big, 0x0413, nullptr);
         },
         0x0413, 0x3600, 600},
    };
    for (const SchedCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::m502_clear_log(kPort0);
        EXPECT_EQ(c.send(&hw_), OSTRA_ERR_ADMIN_QUEUE_ERROR);
        const sim::AqCommand got = Last();
        EXPECT_EQ(got.desc.opcode, c.opcode);
        EXPECT_EQ(got.desc.flags, c.flags);
        EXPECT_EQ(got.desc.datalen, c.datalen);
        // The seid is the low half of the first parameter word.
        EXPECT_EQ(got.desc.param[0] & 0xFFFF, 0x55u);
    }
    // Opcodes of the range without a scheduler command are refused before sending.
    sim::m502_clear_log(kPort0);
    for (UINT16 opcode : {0x0405, 0x0409, 0x0410, 0x0411, 0x0412, 0x041B})
        EXPECT_EQ(ostra_aq_tx_sched_cmd(&hw_, 0x55, record, 32, opcode, nullptr), OSTRA_ERR_PARAM) << opcode;
    // An empty command list shows that the parameter error came from the routine itself and not
    // from the firmware.
    EXPECT_TRUE(sim::m502_commands(kPort0).empty());
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
    ostra_shutdown_adminq(&hw_);
}

TEST_P(OstraCommands, MirrorRulesAndVsisReportWhatTheFirmwareWroteBack) {
    Start("\"aq_error\": \"0x0260:16\"");
    Up();
    // Out of space (ENOSPC) still reports the rule counts; the firmware echoed the parameters.
    UINT16 rule_id = 0xFFFF, used = 0xFFFF, free_rules = 0xFFFF;
    EXPECT_EQ(ostra_aq_add_mirrorrule(&hw_, 0x10, 4, 0x21, 9, nullptr, nullptr, &rule_id, &used, &free_rules),
              OSTRA_ERR_ADMIN_QUEUE_ERROR);
    // The card echoes the request, and the answer has other meanings for the same words: the rule
    // type 4 is read back as the rule ID, the entry count 9 as the rules in use, and the
    // destination 0x21 as the free rules. That makes the values easy to trace to their positions.
    EXPECT_EQ(rule_id, 4);
    EXPECT_EQ(used, 9);
    EXPECT_EQ(free_rules, 0x21);
    // Any other failure leaves the outs alone.
    used = free_rules = 0xFFFF;
    EXPECT_EQ(ostra_aq_delete_mirrorrule(&hw_, 0x10, 4, 0x21, 0, nullptr, nullptr, &used, &free_rules),
              OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_.aq.asq_last_status, OSTRA_AQ_RC_EINVAL);  // seid 0x10 is a PF, not a VEB
    EXPECT_EQ(used, 0xFFFF);
    EXPECT_EQ(free_rules, 0xFFFF);

    // Update VSI takes the allocation counts whatever the status; add and get only on success.
    ostra_vsi_context ctx{};
    ctx.seid = 0x77;
    ctx.vsi_number = 3;
    ctx.vsis_allocated = 11;
    ctx.vsis_unallocated = 12;
    EXPECT_EQ(ostra_aq_update_vsi_params(&hw_, &ctx, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    // The update is refused, yet 11 and 12 are replaced: the echoed request has zeros where the
    // counts are read from. The get below fails in the same way and must leave 11 in place.
    EXPECT_EQ(ctx.vsis_allocated, 0);
    EXPECT_EQ(ctx.vsis_unallocated, 0);
    ctx.vsis_allocated = 11;
    EXPECT_EQ(ostra_aq_get_vsi_params(&hw_, &ctx, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(ctx.vsis_allocated, 11);
    EXPECT_EQ(ctx.vsi_number, 3);

    // Argument rules.
    sim::m502_clear_log(kPort0);
    UINT16 list[2] = {1, 2};
    // Type 1 needs a nonzero count and type 2 a list to go with its count. Type 4, used at the top
    // of this test, is accepted without a list.
    EXPECT_EQ(ostra_aq_add_mirrorrule(&hw_, 0x10, 1, 0x21, 0, list, nullptr, nullptr, nullptr, nullptr),
              OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_aq_add_mirrorrule(&hw_, 0x10, 2, 0x21, 2, nullptr, nullptr, nullptr, nullptr, nullptr),
              OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_aq_delete_mirrorrule(&hw_, 0x10, 3, 0x21, 0, list, nullptr, nullptr, nullptr), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_aq_delete_mirrorrule(&hw_, 0x10, 3, 0x21, 2, nullptr, nullptr, nullptr, nullptr),
              OSTRA_ERR_PARAM);
    EXPECT_TRUE(sim::m502_commands(kPort0).empty());
    ostra_shutdown_adminq(&hw_);
}

// Feeds the card raw link answers and checks how they land in the PHY record, the media type and
// the flow control mode.
TEST_P(OstraCommands, LinkStatusIsParsedIntoThePhyRecord) {
    Start();
    Up();
    // In the answers, byte 2 is the PHY type, 3 the speed, 4 the link info, 5 the autonegotiation
    // info, 6 the extended info, 8 and 9 the frame size (00 26 is 0x2600), and byte 10 joins two
    // fields: 0x04 is the CRC bit and 0x78 the pacing, so 0x7C gives CRC on and pacing 0x78. In
    // byte 5, 0x20 is transmit pause and 0x40 receive pause; both together mean full.
    struct LinkCase {
        const char *name;
        UINT16 fw_minor;
        std::array<uint8_t, 16> answer;  // bytes 2-15 as the firmware answers
        ostra_aq_phy_type phy_type;
        ostra_media_type media;
        ostra_fc_mode fc;
        UINT8 pacing;
        BOOLEAN crc;
    };
    const LinkCase cases[] = {
        {"40G CR4, both pauses", 40, {0, 0, 24, 16, 0x01, 0x60, 0x02, 0, 0x00, 0x26, 0x04}, OSTRA_PHY_TYPE_40GBASE_CR4,
         OSTRA_MEDIA_TYPE_DA, OSTRA_FC_FULL, 0, TRUE},
        {"transmit pause", 40, {0, 0, 20, 8, 0x01, 0x20, 0, 0, 0x00, 0x26, 0x18}, OSTRA_PHY_TYPE_10GBASE_SR,
         OSTRA_MEDIA_TYPE_FIBER, OSTRA_FC_TX_PAUSE, 0x18, FALSE},
        {"receive pause", 40, {0, 0, 19, 8, 0x00, 0x40, 0, 0, 0x00, 0x26, 0x7C}, OSTRA_PHY_TYPE_10GBASE_T,
         OSTRA_MEDIA_TYPE_BASET, OSTRA_FC_RX_PAUSE, 0x78, TRUE},
        {"old firmware's SFP+ copper", 39, {0, 0, 14, 8, 0x01, 0, 0, 0, 0x00, 0x26, 0}, OSTRA_PHY_TYPE_10GBASE_SFPP_CU,
         OSTRA_MEDIA_TYPE_DA, OSTRA_FC_NONE, 0, FALSE},
        {"type 14 from firmware 4.40", 40, {0, 0, 14, 8, 0x01, 0, 0, 0, 0x00, 0x26, 0},
         static_cast<ostra_aq_phy_type>(14), OSTRA_MEDIA_TYPE_UNKNOWN, OSTRA_FC_NONE, 0, FALSE},
        {"backplane", 40, {0, 0, 30, 32, 0x01, 0, 0, 0, 0x00, 0x26, 0}, OSTRA_PHY_TYPE_20GBASE_KR2,
         OSTRA_MEDIA_TYPE_BACKPLANE, OSTRA_FC_NONE, 0, FALSE},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim::m502_set_link_status(kPort0, c.answer);
        // Set by hand, since the parser looks at the stored version: type 14 stands for SFP+
        // copper below firmware 4.40 and is passed on unchanged from 4.40.
        hw_.aq.fw_min_ver = c.fw_minor;
        // Kept to check that the parser moves the previous status into link_info_old before it
        // stores the new one.
        const ostra_link_status before = hw_.phy.link_info;
        // A successful query clears this request flag; setting it before each case makes the
        // clearing visible.
        hw_.phy.get_link_info = TRUE;
        ostra_link_status link{};
        ASSERT_EQ(ostra_aq_get_link_info(&hw_, TRUE, &link, nullptr), OSTRA_SUCCESS);
        EXPECT_EQ(hw_.phy.link_info_old.phy_type, before.phy_type);
        EXPECT_EQ(link.phy_type, c.phy_type);
        EXPECT_EQ(link.link_speed, c.answer[3]);
        EXPECT_EQ(link.link_info, c.answer[4]);
        EXPECT_EQ(link.an_info, c.answer[5]);
        EXPECT_EQ(link.ext_info, c.answer[6]);
        EXPECT_EQ(link.max_frame_size, 0x2600);
        EXPECT_EQ(link.crc_enable, c.crc);
        EXPECT_EQ(link.pacing, c.pacing);
        EXPECT_TRUE(link.lse_enable);  // the firmware echoed flags 3
        EXPECT_EQ(hw_.phy.media_type, c.media);
        EXPECT_EQ(hw_.fc.current_mode, c.fc);
        EXPECT_FALSE(hw_.phy.get_link_info);
    }
    // A failed query changes nothing.
    ostra_shutdown_adminq(&hw_);
    const ostra_link_status kept = hw_.phy.link_info;
    hw_.phy.get_link_info = TRUE;
    EXPECT_NE(ostra_aq_get_link_info(&hw_, TRUE, nullptr, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.phy.link_info.phy_type, kept.phy_type);
    EXPECT_TRUE(hw_.phy.get_link_info);
    // FPGA parts are not asked: 1 Gb BASE-T.
    hw_.mac.is_fpga = TRUE;
    // The queue is still down here, so success shows that the fixed answer is given without
    // sending a command. The request flag stays set on this path.
    EXPECT_EQ(ostra_aq_get_link_info(&hw_, TRUE, nullptr, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(hw_.phy.link_info.phy_type, OSTRA_PHY_TYPE_1000BASE_T);
    EXPECT_EQ(hw_.phy.link_info.link_speed, OSTRA_LINK_SPEED_1GB);
    EXPECT_EQ(hw_.phy.link_info.an_info, 0x80);
    EXPECT_EQ(hw_.phy.media_type, OSTRA_MEDIA_TYPE_BASET);
    EXPECT_TRUE(hw_.phy.get_link_info);
}

// Follows the other direction: what the firmware writes into descriptors and buffers has to come
// out in the caller's variables.
TEST_P(OstraCommands, WriteBacksReachTheCaller) {
    Start();
    Up();
    // Firmware version through the wrapper.
    UINT16 fw_major = 0, fw_minor = 0, api_major = 0, api_minor = 0;
    UINT32 build = 0;
    ASSERT_EQ(ostra_aq_get_firmware_version(&hw_, &fw_major, &fw_minor, &build, &api_major, &api_minor, nullptr), 0);
    EXPECT_EQ(fw_major, 4);
    EXPECT_EQ(fw_minor, 40);
    EXPECT_EQ(api_minor, 5);

    // The NVM lock: a lease, then busy with the time left for the other function.
    UINT64 lease = 0;
    ASSERT_EQ(ostra_aq_request_resource(&hw_, OSTRA_NVM_RESOURCE_ID, OSTRA_RESOURCE_READ, 0, &lease, nullptr), 0);
    EXPECT_EQ(lease, 3000u);
    // A second function of the same card with its own record and queues. It contends for the same
    // NVM lock and is shut down before the record goes out of scope.
    ostra_hw port1{};
    ASSERT_NO_FATAL_FAILURE(Open(kPort1, 1, &port1, Set::Pf, false));
    ASSERT_EQ(ostra_init_adminq(&port1), OSTRA_SUCCESS);
    UINT64 left = 0;
    ostra_msec_delay(1000);
    EXPECT_EQ(ostra_aq_request_resource(&port1, OSTRA_NVM_RESOURCE_ID, OSTRA_RESOURCE_WRITE, 0, &left, nullptr),
              OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(port1.aq.asq_last_status, OSTRA_AQ_RC_EBUSY);
    // Of the 3000 ms lease, 1000 ms were waited, so at most 2000 remain. The 100 ms below that
    // allow for the time the commands themselves took.
    EXPECT_GT(left, 1900u);
    EXPECT_LE(left, 2000u);

    // An NVM read of more than 512 bytes, under the lock, brings the image's words.
    std::vector<UINT16> words(600);
    ASSERT_EQ(ostra_aq_read_nvm(&hw_, 0, 0x100 * 2, static_cast<UINT16>(words.size() * 2), words.data(), TRUE,
                                nullptr),
              OSTRA_SUCCESS);
    EXPECT_TRUE(std::equal(words.begin(), words.end(), image_.begin() + 0x100));
    EXPECT_EQ(ostra_aq_release_resource(&hw_, OSTRA_NVM_RESOURCE_ID, 0, nullptr), OSTRA_SUCCESS);
    ostra_shutdown_adminq(&port1);

    // A register through the debug commands, both ways.
    ASSERT_EQ(ostra_aq_debug_write_register(&hw_, OSTRA_GLNVM_SRDATA, 0xBEEF, nullptr), OSTRA_SUCCESS);
    UINT64 value = 0;
    ASSERT_EQ(ostra_aq_debug_read_register(&hw_, OSTRA_GLNVM_SRDATA, &value, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(value & 0xFFFF, 0xBEEFu);  // the upper half holds the last word read

    // Capabilities: too small a buffer reports the size needed; a big enough one is filled and counted.
    UINT8 small[64];
    ostra_aq_desc desc;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_list_func_capabilities);
    // The default descriptor describes a command without a buffer, so the flag has to be added by
    // hand.
    desc.flags |= OSTRA_AQ_FLAG_BUF;
    EXPECT_EQ(ostra_asq_send_command(&hw_, &desc, small, sizeof small, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_.aq.asq_last_status, OSTRA_AQ_RC_ENOMEM);
    // On this error the write-back puts the required length into datalen: 14 records of 32 bytes,
    // 448 in all, where 64 were offered.
    const UINT16 needed = desc.datalen;
    EXPECT_EQ(needed, 14 * 32);
    std::vector<ostra_aqc_list_capabilities_element_resp> caps(needed / 32);
    // The descriptor now holds the write-back of the failed command, so it is filled anew before
    // it is sent again.
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_list_func_capabilities);
    desc.flags |= OSTRA_AQ_FLAG_BUF;
    ASSERT_EQ(ostra_asq_send_command(&hw_, &desc, caps.data(), needed, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(desc.params.internal.param1, 14u);
    EXPECT_EQ(caps[0].id, 0x0001);
    EXPECT_EQ(caps[5].id, 0x0040);
    EXPECT_EQ(caps[5].number, 512u);
    EXPECT_EQ(caps[5].logical_id, 7u);

    // Cookies travel unchanged; the write-back descriptor is copied for the caller.
    ostra_asq_cmd_details details{};
    ostra_aq_desc wb{};
    details.cookie = 0x1122334455667788ull;
    details.wb_desc = &wb;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_set_pf_context);
    ASSERT_EQ(ostra_asq_send_command(&hw_, &desc, nullptr, 0, &details), OSTRA_SUCCESS);
    // The 64-bit cookie is split in two: 0x11223344 goes to the high word and 0x55667788 to the
    // low one. One half is checked as the card received it, the other as it came back.
    EXPECT_EQ(Last().desc.cookie_high, 0x11223344u);
    EXPECT_EQ(wb.cookie_low, 0x55667788u);
    EXPECT_EQ(wb.flags & (OSTRA_AQ_FLAG_DD | OSTRA_AQ_FLAG_CMP), OSTRA_AQ_FLAG_DD | OSTRA_AQ_FLAG_CMP);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    ostra_shutdown_adminq(&hw_);
}

// For Geneve filters the tenant ID moves up by 8 bits on its way out, so 0x12345 becomes
// 0x1234500. The second filter has tunnel type 1 and keeps its value, which shows that the shift
// depends on the type.
TEST_P(OstraCommands, CloudFiltersCarryGeneveTenantsInTheUpperBits) {
    Start();
    Up();
    ostra_aqc_add_remove_cloud_filters_element_data filters[2] = {};
    filters[0].flags = OSTRA_AQC_CLOUD_TNL_TYPE_GENEVE << OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT;
    filters[0].tenant_id = 0x12345;
    filters[1].flags = 1 << OSTRA_AQC_CLOUD_TNL_TYPE_SHIFT;
    filters[1].tenant_id = 0x12345;
    // The status is not looked at; the test is about the bytes the card received.
    ostra_aq_add_cloud_filters(&hw_, 3, filters, 2);
    const sim::AqCommand got = Last();
    ASSERT_EQ(got.buffer.size(), 128u);
    UINT32 sent[2];
    // A filter element takes 64 bytes with the tenant ID at offset 32, so the two IDs are at 32
    // and 96 of the buffer.
    std::memcpy(&sent[0], got.buffer.data() + 32, 4);
    std::memcpy(&sent[1], got.buffer.data() + 64 + 32, 4);
    EXPECT_EQ(sent[0], 0x1234500u);
    EXPECT_EQ(sent[1], 0x12345u);
    ostra_shutdown_adminq(&hw_);
}

// Bad arguments must be caught before anything reaches the ring, which is why the command log is
// checked after each group.
TEST_P(OstraCommands, ArgumentChecksSendNothing) {
    Start();
    Up();
    ostra_aqc_set_wol_filter_data filter{};
    // Filter index 8 is the first one out of range; index 7 goes out in the wire table.
    EXPECT_EQ(ostra_aq_set_clear_wol_filter(&hw_, 8, &filter, TRUE, FALSE, TRUE, FALSE, nullptr), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_aq_send_driver_version(&hw_, nullptr, nullptr), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_aq_add_statistics(&hw_, 0, 1, nullptr, nullptr), OSTRA_ERR_PARAM);
    // A switch element needs both seids or neither. Here just the second is given; with both 0, as
    // in the wire table, a floating one is requested.
    EXPECT_EQ(ostra_aq_add_veb(&hw_, 0, 5, 0, FALSE, nullptr, TRUE, nullptr), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_aq_add_rem_control_packet_filter(&hw_, nullptr, 0, 0, 0, 0, TRUE, nullptr, nullptr),
              OSTRA_ERR_PARAM);
    // 0x1000000 is the first offset that no longer fits in 24 bits.
    EXPECT_EQ(ostra_aq_read_nvm(&hw_, 0, 0x1000000, 2, nullptr, TRUE, nullptr), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_aq_debug_read_register(&hw_, 0, nullptr, nullptr), OSTRA_ERR_PARAM);
    // A list whose byte length does not fit the queue buffer (4097 x 16 bytes would wrap to 16) is refused.
    std::vector<ostra_aqc_add_macvlan_element_data> list(4097);
    EXPECT_EQ(ostra_aq_add_macvlan(&hw_, 1, list.data(), 4097, nullptr), OSTRA_ERR_INVALID_SIZE);
    std::vector<ostra_aqc_add_remove_vlan_element_data> vlans(255);
    EXPECT_EQ(ostra_aq_add_vlan(&hw_, 1, vlans.data(), 0, nullptr), OSTRA_ERR_PARAM);
    EXPECT_TRUE(sim::m502_commands(kPort0).empty());

    // The send routine's own refusals.
    ostra_aq_desc desc;
    // One byte more than the 4096-byte queue buffers.
    std::vector<UINT8> big(4097);
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_nvm_read);
    EXPECT_EQ(ostra_asq_send_command(&hw_, &desc, big.data(), static_cast<UINT16>(big.size()), nullptr),
              OSTRA_ERR_INVALID_SIZE);
    ostra_asq_cmd_details postpone_only{};
    // Postponing without async is refused: the call would wait for an answer to a command the
    // firmware has not been told about.
    postpone_only.postpone = TRUE;
    EXPECT_EQ(ostra_asq_send_command(&hw_, &desc, nullptr, 0, &postpone_only), OSTRA_ERR_PARAM);
    EXPECT_TRUE(sim::m502_commands(kPort0).empty());

    // Driverless, commands go to the base driver, which this machine does not have.
    Global_XjDriverLessMode = TRUE;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_set_pf_context);
    EXPECT_EQ(ostra_asq_send_command(&hw_, &desc, nullptr, 0, nullptr), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    // Switched back before the shutdown, whose own command has to go through this function's
    // queue.
    Global_XjDriverLessMode = FALSE;
    EXPECT_TRUE(sim::m502_commands(kPort0).empty());
    ostra_shutdown_adminq(&hw_);

    // A queue that is down.
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_set_pf_context);
    EXPECT_EQ(ostra_asq_send_command(&hw_, &desc, nullptr, 0, nullptr), OSTRA_ERR_QUEUE_EMPTY);
    ostra_arq_event_info event{};
    EXPECT_EQ(ostra_clean_arq_element(&hw_, &event, nullptr), OSTRA_ERR_QUEUE_EMPTY);
}

// A postponed command is put into the ring without moving the tail, so the firmware does not see
// it. The next ordinary send moves the tail past both, and they are carried out in the order they
// were queued.
TEST_P(OstraCommands, PostponedSendReachesTheFirmwareWithTheNext) {
    Start();
    Up();
    ostra_asq_cmd_details later{};
    later.async = TRUE;
    later.postpone = TRUE;
    const UINT32 tail = Reg(OSTRA_AQ_REGS_PF.asq_tail);
    EXPECT_EQ(ostra_aq_set_pf_context(&hw_, 5, &later), OSTRA_SUCCESS);
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_PF.asq_tail), tail);
    // Gives the firmware time to act, so the empty log below means that it was not told, not that
    // it was slow.
    ostra_msec_delay(10);
    EXPECT_TRUE(sim::m502_commands(kPort0).empty());
    EXPECT_EQ(ostra_aq_set_pf_context(&hw_, 6, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(Log("pf context"), (std::vector<std::string>{"pf0 pf context 5", "pf0 pf context 6"}));
    ostra_shutdown_adminq(&hw_);
}

TEST_P(OstraCommands, NvmUpdateEventArrivesWithItsParameters) {
    Start();
    Up();
    ostra_arq_event_info event{};
    UINT8 message[64];
    event.buf_len = sizeof message;
    event.msg_buf = message;
    // The 7 and the 0xAB pattern below are there to be overwritten: with no event waiting, the
    // call must still set the pending count to 0 and clear the descriptor.
    UINT16 pending = 7;
    std::memset(&event.desc, 0xAB, sizeof event.desc);
    EXPECT_EQ(ostra_clean_arq_element(&hw_, &event, &pending), OSTRA_ERR_ADMIN_QUEUE_NO_WORK);
    EXPECT_EQ(pending, 0);
    const ostra_aq_desc zero{};
    EXPECT_EQ(std::memcmp(&event.desc, &zero, sizeof zero), 0);

    // An update needs the write lock; it is stored after its write time and then announced.
    UINT64 lease = 0;
    ASSERT_EQ(ostra_aq_request_resource(&hw_, OSTRA_NVM_RESOURCE_ID, OSTRA_RESOURCE_WRITE, 0, &lease, nullptr), 0);
    UINT16 data[2] = {0xCAFE, 0xF00D};
    ASSERT_EQ(ostra_aq_update_nvm(&hw_, 0, 0x300 * 2, sizeof data, data, FALSE, nullptr), OSTRA_SUCCESS);
    // The update has been accepted but not yet stored, so its event cannot be there; after the
    // delay it must be.
    EXPECT_EQ(ostra_clean_arq_element(&hw_, &event, &pending), OSTRA_ERR_ADMIN_QUEUE_NO_WORK);
    ostra_msec_delay(10);
    ASSERT_EQ(ostra_clean_arq_element(&hw_, &event, &pending), OSTRA_SUCCESS);
    EXPECT_EQ(event.desc.opcode, ostra_aqc_opc_nvm_update);
    EXPECT_EQ(event.desc.params.raw[0], 0);  // not the last command
    EXPECT_EQ(event.desc.params.raw[1], 0);  // module 0
    EXPECT_EQ(event.desc.params.raw[2] | event.desc.params.raw[3] << 8, 4);
    // The event repeats the request: length 4 in bytes 2 and 3, and the byte offset 0x300 * 2 =
    // 0x600 in the second word.
    EXPECT_EQ(event.desc.params.internal.param1, 0x600u);
    EXPECT_EQ(event.msg_len, 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(NvmNow()[0x300], 0xCAFE);
    EXPECT_EQ(NvmNow()[0x301], 0xF00D);
    // The slot went back to the firmware.
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_PF.arq_tail), 0u);
    EXPECT_EQ(hw_.aq.arq.next_to_clean, 1);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    ostra_shutdown_adminq(&hw_);
}

INSTANTIATE_TEST_SUITE_P(Modes, OstraCommands, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

// ---- Faults the shared code guards against -----------------------------------------------------------------------

class OstraGuards : public OstraAq {
  protected:
    // Register reads of the stand-in go through this hook first (all ones for a dead device, a wrong base).
    static inline std::function<bool(UINT32, UINT32 *)> override_;
    static VEK_STATUS ReadThroughHook(VEK_ADAPTER_HANDLE Handle, VEK_REGISTER Offset, UINT32 *Value) {
        // The hook returns true when it has supplied a value; on false the read goes on to the
        // card as usual. A hook can thus replace one register and leave the others real.
        if (override_ && override_(Offset, Value)) return VEK_SUCCESS;
        return simcard::ReadMac(Handle, Offset, Value);
    }
    void TearDown() override {
        // The hook outlives the fixture object, so it is removed first: the base TearDown and the
        // next test have to read the real registers.
        override_ = nullptr;
        OstraAq::TearDown();
    }
    void Hook(std::function<bool(UINT32, UINT32 *)> hook) {
        override_ = std::move(hook);
        // Swaps the read routine of the adapter opened last, so a test calls this after Start.
        // Writes are not affected.
        adapter_->NdiFunctions.VekFuncReadMacRegister32 = ReadThroughHook;
    }
};

// Bring-up writes the ring's address and reads it back to see that the device took it. The hook
// falsifies just that read; Reg looks at the card directly, so the zeros below show that the
// registers really were cleared.
TEST_P(OstraGuards, BaseMismatchLeavesTheSetZeroAndNothingAllocated) {
    Start();
    Hook([](UINT32 offset, UINT32 *value) {
        if (offset != OSTRA_AQ_REGS_PF.asq_bal) return false;
        *value = 0x1000;  // the device took another base
        return true;
    });
    EXPECT_EQ(ostra_init_adminq(&hw_), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_EQ(hw_.aq.asq.count, 0);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_);
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_PF.asq_len), 0u);
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_PF.asq_bal), 0u);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
}

TEST_P(OstraGuards, HeadsOutsideTheRingAreNotFollowed) {
    Start();
    Up();
    Hook([](UINT32, UINT32 *value) {
        *value = 0xFFFFFFFF;  // a device that fell off the bus
        return true;
    });
    // Cleaning stops instead of walking the ring for ever; sending refuses the head at once.
    EXPECT_EQ(ostra_clean_asq(&hw_), 30);
    ostra_aq_desc desc;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_set_pf_context);
    EXPECT_EQ(ostra_asq_send_command(&hw_, &desc, nullptr, 0, nullptr), OSTRA_ERR_QUEUE_EMPTY);
    ostra_arq_event_info event{};
    UINT16 pending = 9;
    EXPECT_EQ(ostra_clean_arq_element(&hw_, &event, &pending), OSTRA_ERR_QUEUE_EMPTY);
    // This error leaves the pending count alone, unlike the no-work result in
    // NvmUpdateEventArrivesWithItsParameters, which sets it to 0.
    EXPECT_EQ(pending, 9);
    EXPECT_EQ(hw_.aq.arq.next_to_clean, 0);
    // The hook is removed so that the shutdown sees real heads again and can finish normally.
    override_ = nullptr;
    ostra_shutdown_adminq(&hw_);
}

TEST_P(OstraGuards, EventCopyStaysInsideTheSlotBuffer) {
    Start();
    Up();
    // A descriptor in slot 0 that claims more data than its 4096-byte buffer holds.
    ostra_aq_desc claimed{};
    claimed.opcode = 0x0703;
    claimed.flags = OSTRA_AQ_FLAG_DD | OSTRA_AQ_FLAG_CMP;
    claimed.datalen = 0xFFFF;
    // Turns the ring's bus address into memory the test can write, 32 bytes for one descriptor.
    // The test plays the firmware from here on.
    void *slot = sim::dma_memory(hw_.aq.arq.desc_buf.pa, 32);
    ASSERT_NE(slot, nullptr);
    ostra_aq_desc armed;
    // The armed descriptor is saved for its buffer address, which the forged one has to keep so
    // that the copy reads from the slot's real buffer.
    std::memcpy(&armed, slot, sizeof armed);
    claimed.params.external.addr_high = armed.params.external.addr_high;
    claimed.params.external.addr_low = armed.params.external.addr_low;
    std::memcpy(slot, &claimed, sizeof claimed);
    // Moves the head past slot 0; without it the shared code would see no event waiting.
    sim::register_write(kPort0, 0, OSTRA_AQ_REGS_PF.arq_head, 1);

    std::vector<UINT8> message(8192, 0x5A);
    ostra_arq_event_info event{};
    // The caller's buffer takes 8192 bytes and the descriptor claims 65535, so the slot's 4096
    // bytes are the smallest of the three limits and must win. The 0x5A right behind them shows
    // that nothing more was copied.
    event.buf_len = static_cast<UINT16>(message.size());
    event.msg_buf = message.data();
    ASSERT_EQ(ostra_clean_arq_element(&hw_, &event, nullptr), OSTRA_SUCCESS);
    EXPECT_EQ(event.msg_len, 4096);
    EXPECT_EQ(message[4096], 0x5A);
    ostra_shutdown_adminq(&hw_);
}

// The tools set keeps its base address after a shutdown, so a length of 0 is what stops the card
// from using the ring. The checker logs a problem if the ring is freed while the set is still
// enabled; an empty list shows that the order was right.
TEST_P(OstraGuards, ToolsSetIsParkedBeforeItsRingGoesBack) {
    Start("", "m502", Image(), Set::Tools);
    ASSERT_EQ(ostra_init_adminq(&hw_), OSTRA_SUCCESS);
    ASSERT_EQ(ostra_shutdown_asq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_TOOLS.asq_len), 0u);
    EXPECT_NE(Reg(OSTRA_AQ_REGS_TOOLS.asq_bal), 0u);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty()) << ::testing::PrintToString(sim::m502_log_problems(kPort0));
    ASSERT_EQ(ostra_shutdown_arq(&hw_), OSTRA_SUCCESS);
    EXPECT_EQ(Reg(OSTRA_AQ_REGS_TOOLS.arq_len), 0u);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_);
    EXPECT_TRUE(sim::m502_log_problems(kPort0).empty());
}

TEST_P(OstraGuards, AlternateRamFlagsNeedASuccessfulRead) {
    Start("\"aq_error\": \"0x0902:5\"");
    Up();
    UINT32 max_bw = 0x80000000u, min_bw = 0x80000000u;
    // Both flags start as TRUE, so the test notices if a failed read leaves them as they were.
    BOOLEAN min_valid = TRUE, max_valid = TRUE;
    // The firmware refuses the alternate-RAM read: the read fails and says nothing valid.
    EXPECT_EQ(ostra_read_bw_from_alt_ram(&hw_, &max_bw, &min_bw, &min_valid, &max_valid), OSTRA_ERR_ADMIN_QUEUE_ERROR);
    EXPECT_FALSE(min_valid);
    EXPECT_FALSE(max_valid);
    const sim::AqCommand got = Last();
    EXPECT_EQ(got.desc.opcode, 0x0902);
    // One command asks for two words of the alternate RAM, at address 15 and address 14.
    EXPECT_EQ(got.desc.param[0], 15u);
    EXPECT_EQ(got.desc.param[2], 14u);
    ostra_shutdown_adminq(&hw_);
}

// The card's checker sees a driver that misuses the queues.
TEST_P(OstraGuards, CheckerSeesMisuse) {
    Start();
    Up();
    auto problems = [] { return sim::m502_log_problems(kPort0); };
    // Fetches the log anew at each call, so it sees lines that came after the previous check.
    auto has = [&](const std::string &text) {
        const auto found = problems();
        return std::any_of(found.begin(), found.end(),
                           [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(problems().empty());
    // The PF set is the one brought up, so the tools registers belong to a disabled set.
    sim::register_write(kPort0, 0, OSTRA_AQ_REGS_TOOLS.asq_tail, 5);
    EXPECT_TRUE(has("tools0 ASQ tail 5 written on a disabled set"));
    sim::register_write(kPort0, 0, OSTRA_AQ_REGS_PF.asq_tail, 40);
    EXPECT_TRUE(has("pf0 ASQ tail 40 past the length 32"));
    sim::register_write(kPort0, 0, OSTRA_AQ_REGS_TOOLS.arq_bal, 0x80000010);
    EXPECT_TRUE(has("not 4 KB aligned"));

    // A command whose buffer lies outside DMA memory, then one whose datalen runs past its block.
    const UINT16 slot = hw_.aq.asq.next_to_use;
    ostra_aq_desc desc;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_nvm_read);
    desc.flags |= OSTRA_AQ_FLAG_BUF;
    desc.datalen = 64;
    desc.params.external.addr_low = 0x1000;
    std::memcpy(sim::dma_memory(hw_.aq.asq.desc_buf.pa + slot * 32u, 32), &desc, sizeof desc);
    // This one points at the real buffer of its slot, so the address is fine and the 8192 bytes
    // against a 4096-byte buffer are what the checker has to notice.
    desc.params.external.addr_low = static_cast<UINT32>(hw_.aq.asq.r.asq_bi[slot + 1].pa);
    desc.datalen = 8192;
    std::memcpy(sim::dma_memory(hw_.aq.asq.desc_buf.pa + (slot + 1u) * 32u, 32), &desc, sizeof desc);
    // Also replaces the tail of 40 written above, and hands both descriptors to the card at once.
    sim::register_write(kPort0, 0, OSTRA_AQ_REGS_PF.asq_tail, slot + 2u);
    ostra_msec_delay(1);
    EXPECT_TRUE(has("outside DMA memory"));
    EXPECT_TRUE(has("datalen 8192 above its buffer"));

    // An event into a slot that is not armed.
    ostra_aq_desc unarmed{};
    // Wipes receive slot 0, so the event caused by the NVM update below finds no buffer there.
    std::memcpy(sim::dma_memory(hw_.aq.arq.desc_buf.pa, 32), &unarmed, sizeof unarmed);
    UINT64 lease = 0;
    // The shared code does not know of the two slots used by hand. Without this step it would
    // reuse the first of them and set the tail back behind the card's head.
    hw_.aq.asq.next_to_use = static_cast<UINT16>(slot + 2);
    ASSERT_EQ(ostra_aq_request_resource(&hw_, OSTRA_NVM_RESOURCE_ID, OSTRA_RESOURCE_WRITE, 0, &lease, nullptr), 0);
    UINT16 word = 1;
    ASSERT_EQ(ostra_aq_update_nvm(&hw_, 0, 0, 2, &word, TRUE, nullptr), OSTRA_SUCCESS);
    ostra_msec_delay(10);
    EXPECT_TRUE(has("pf0 ARQ slot 0 not armed with a buffer"));

    // An enabled ring whose memory went back.
    ostra_dma_mem ring = hw_.aq.asq.desc_buf;
    ostra_free_dma_mem(&hw_, &hw_.aq.asq.desc_buf);
    EXPECT_TRUE(has("pf0 ASQ enabled but its ring memory was freed"));
    hw_.aq.asq.desc_buf = ring;
    // The restored record must not name the block again, since it has already been given back.
    hw_.aq.asq.desc_buf.va = nullptr;
    // The two rings are taken down singly: ostra_shutdown_adminq would first send a queue shutdown
    // command through the ring whose memory is gone.
    ostra_shutdown_asq(&hw_);
    ostra_shutdown_arq(&hw_);
}

INSTANTIATE_TEST_SUITE_P(Modes, OstraGuards, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

// ---- Shadow RAM through GLNVM_SRCTL and the glue -------------------------------------------------------------------

class OstraNvm : public OstraAq {};

// The queue is never brought up here: reads through GLNVM_SRCTL work without it, and the last two
// calls rely on it being down.
TEST_P(OstraNvm, RegisterWordReads) {
    Start("", "m502", Image(4096));
    EXPECT_EQ(hw_.nvm.sr_size, 4096);
    EXPECT_FALSE(hw_.nvm.blank_nvm_mode);
    EXPECT_EQ(hw_.nvm.timeout, 18000u);
    UINT16 word = 0;
    ASSERT_EQ(ostra_read_nvm_word(&hw_, 0x7FF, &word), OSTRA_SUCCESS);
    EXPECT_EQ(word, 0x4000 + 0x7FF);
    EXPECT_EQ(ostra_read_nvm_word(&hw_, 4096, &word), OSTRA_ERR_PARAM);
    UINT16 words[5] = {}, count = 5;
    // Reading five words from 4093 gets 4093, 4094 and 4095 and fails at 4096, the first one
    // outside. The count then tells how many words are valid, 3, and the last of them is 0x4FFF.
    ASSERT_EQ(ostra_read_nvm_buffer_srctl(&hw_, 4093, &count, words), OSTRA_ERR_PARAM);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(words[2], 0x4000 + 4095);
    // The admin-queue path needs the queue: down, the lock request and the read find it empty.
    hw_.flags |= OSTRA_HW_FLAG_AQ_SRCTL_ACCESS_ENABLE;
    EXPECT_EQ(ostra_read_nvm_word(&hw_, 1, &word), OSTRA_ERR_QUEUE_EMPTY);
    EXPECT_EQ(__ostra_read_nvm_word(&hw_, 1, &word), OSTRA_ERR_QUEUE_EMPTY);
}

TEST_P(OstraNvm, BlankNvmIsReported) {
    Start("\"blank_nvm\": true", "m502", Image(512));
    // Start has already run this but ignores the result, so it is called again for its status. The
    // size is still reported: 512 words, the smallest image.
    EXPECT_EQ(ostra_init_nvm(&hw_), OSTRA_ERR_NVM_BLANK_MODE);
    EXPECT_TRUE(hw_.nvm.blank_nvm_mode);
    EXPECT_EQ(hw_.nvm.sr_size, 512);
}

// 65536 words make size exponent 7: the size is kept whole (32 bits), so every word is inside the shadow RAM.
// GLNVM_SRCTL's address field reaches the first 32,768 words: a register read above them is refused before it is
// sent, since its address would spill into the write bit.
TEST_P(OstraNvm, SizeExponentSevenKeepsEveryWordInRange) {
    const std::vector<UINT16> image = Image(65536);
    Start("", "m502", image);
    // Bits 5 to 7 of this register hold the size exponent; 512 << 7 is 65536, which would become 0
    // in a 16-bit field.
    EXPECT_EQ(Reg(0xB6100) >> 5 & 0x7, 7u);
    EXPECT_EQ(hw_.nvm.sr_size, 65536u);
    UINT16 word = 0;
    // 32767 is the last word the address field can name; the next one is refused below, without
    // any access to the register.
    ASSERT_EQ(ostra_read_nvm_word_srctl(&hw_, 32767, &word), OSTRA_SUCCESS);
    EXPECT_EQ(word, image[32767]);
    sim::m502_clear_log(kPort0);
    EXPECT_EQ(ostra_read_nvm_word_srctl(&hw_, 32768, &word), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_read_nvm_word_srctl(&hw_, 65535, &word), OSTRA_ERR_PARAM);
    EXPECT_TRUE(Log("srctl").empty());
    // Two words from 65535 run past the end. The queue is down, so this error, and not the
    // empty-queue one, shows that the range is checked before a command is sent.
    EXPECT_EQ(ostra_read_nvm_aq(&hw_, 0, 65535, 2, &word, TRUE), OSTRA_ERR_NVM);
}

TEST_P(OstraNvm, GlueMemoryRecords) {
    Start();
    ostra_dma_mem dma{};
    // A size of 2 to the power of 32 would become 0 if it were cut to 32 bits, so it is refused
    // like the size of 0 below it.
    EXPECT_EQ(ostra_allocate_dma_mem(&hw_, &dma, ostra_mem_bp, 0x100000000ull, 4096), OSTRA_ERR_PARAM);
    EXPECT_EQ(ostra_allocate_dma_mem(&hw_, &dma, ostra_mem_bp, 0, 4096), OSTRA_ERR_PARAM);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_);
    ASSERT_EQ(ostra_allocate_dma_mem(&hw_, &dma, ostra_mem_bp, 8192, 4096), OSTRA_SUCCESS);
    EXPECT_EQ(dma.size, 8192u);
    EXPECT_EQ(dma.pa & 0xFFF, 0u);
    UINT8 bytes[4] = {1, 2, 3, 4}, back[4] = {};
    // The copy returns its destination on success, as memcpy does, and null for a direction it
    // does not know or a null source.
    EXPECT_EQ(ostra_memcpy_xj(dma.va, bytes, 4, OSTRA_NONDMA_TO_DMA), dma.va);
    EXPECT_EQ(ostra_memcpy_xj(back, dma.va, 4, OSTRA_DMA_TO_NONDMA), back);
    EXPECT_EQ(std::memcmp(back, bytes, 4), 0);
    EXPECT_EQ(ostra_memcpy_xj(back, dma.va, 4, 4), nullptr);
    EXPECT_EQ(ostra_memcpy_xj(back, nullptr, 4, OSTRA_NONDMA_MEM), nullptr);
    EXPECT_EQ(ostra_memset_xj(dma.va, 0, 4, OSTRA_DMA_MEM), dma.va);
    EXPECT_EQ(ostra_memset_xj(back, 0, 4, 2), nullptr);
    ASSERT_EQ(ostra_free_dma_mem(&hw_, &dma), OSTRA_SUCCESS);
    // The record is cleared along with the block, so a later look at it cannot find an address
    // that is no longer valid.
    EXPECT_EQ(dma.va, nullptr);
    EXPECT_EQ(dma.pa, 0u);
    EXPECT_EQ(sim::dma_arena().blocks, blocks_);

    ostra_virt_mem host{};
    EXPECT_EQ(ostra_allocate_virt_mem(&hw_, &host, 0), OSTRA_ERR_PARAM);
    ASSERT_EQ(ostra_allocate_virt_mem(&hw_, &host, 64), OSTRA_SUCCESS);
    // Checks the last byte: host memory comes zeroed over its whole size.
    EXPECT_EQ(static_cast<UINT8 *>(host.va)[63], 0);
    EXPECT_EQ(ostra_free_virt_mem(&hw_, &host), OSTRA_SUCCESS);
    EXPECT_EQ(host.va, nullptr);
    EXPECT_EQ(ostra_free_virt_mem(&hw_, nullptr), OSTRA_ERR_PARAM);
    EXPECT_STREQ(ostra_stat_str(OSTRA_ERR_ADMIN_QUEUE_TIMEOUT), "OSTRA_ERR_ADMIN_QUEUE_TIMEOUT");
}

INSTANTIATE_TEST_SUITE_P(Modes, OstraNvm, ::testing::Values(Mode::Mapped, Mode::Requests), ModeName);

}  // namespace

namespace {

// The machine file's rules for the 40 Gb cards: a shadow RAM of 512 << e words and well-formed switches.
TEST(OstraMachine, RefusesMalformedCards) {
    // The process ID in the name keeps test processes that run side by side out of each other's
    // files.
    const std::string dir = (std::filesystem::temp_directory_path() / ("ostra-m-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    auto image = [&](const char *name, size_t words) {
        const std::string path = dir + "/" + name;
        std::vector<UINT16> data(words);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(words * 2));
        return path;
    };
    // Builds a machine of one function in which the image and the faults vary, so a refusal can be
    // traced to the one thing changed.
    auto machine = [](const std::string &nvm, const std::string &faults) {
        return R"({"functions": [{"location": "0000:0a:00.0", "vendor": "0xC41A", "device": "0x5C28", "model": "m502",
                   "nvm": ")" + nvm + R"(", "bars": [{"type": "mem32", "size": "0x400000"}], "faults": {)" + faults + "}}]}";
    };
    // 1024 words are 512 << 1; 1000 is no such size.
    const std::string good = image("good.bin", 1024), odd = image("odd.bin", 1000);
    const struct {
        std::string json, says;
    } cases[] = {
        {machine(odd, ""), "512 << e words"},
        {machine(good, R"("aq_error": "0x0701")"), "aq_error"},
        {machine(good, R"("aq_error": "0x0701:0")"), "aq_error"},
        {machine(good, R"("aq_error": "0x0701:65536")"), "aq_error"},
        {machine(good, R"("fw_version": "four")"), "fw_version"},
        {machine(good, R"("api_version": "1.")"), "api_version"},
        {machine(good, R"("firmware_late": -1)"), "firmware_late"},
        {machine(good, R"("read_only": "0xB-0xA")"), "read_only"},
        {machine(good, R"("read_only": "10-11")"), "read_only"},
        {machine(good, R"("link_pause": "sideways")"), "link_pause"},
        {machine(good, R"("nvm_held": 0)"), "nvm_held"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        // If the loader throws nothing, this text remains, does not contain the expected words and
        // appears in the failure message.
        std::string message = "(accepted)";
        try {
            sim::load_machine(c.json);
        } catch (const sim::MachineError &error) {
            message = error.what();
        }
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    // The same keys with proper values must load, including the smallest possible range, 0xA-0xA;
    // the refusals above are then due to the values and not the keys.
    EXPECT_NO_THROW(sim::load_machine(machine(good, R"("aq_error": "0x0701:12", "fw_version": "4.39")")));
    EXPECT_NO_THROW(sim::load_machine(machine(good, R"("read_only": "0xA-0xA", "link_pause": "rx", "nvm_held": 5)")));
    // The overload with an error code does not throw, so trouble with the cleanup cannot fail the
    // test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace

namespace {

// The shared code's debug lines: one "%s" line at topic 0x40, cut at 511 characters, and the descriptor dump.
class OstraDebug : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_default_machine();
        // Closes a log file left open by earlier output before the topic is switched on and the
        // starting point is taken.
        VekDebugPrintCloseFile();
        VekEnableDebugPrint(0x40);
        before_ = Log();
    }
    void TearDown() override { VekEnableDebugPrint(0); }
    static std::string Log() {
        return sim::file_exists("/var/log/oxjlinux.log") ? sim::file_contents("/var/log/oxjlinux.log") : "";
    }
    // Returns what was added since before_ was taken. This depends on the log growing at its end;
    // a test takes before_ again to look at a later part alone.
    std::string Written() const { return Log().substr(before_.size()); }
    std::string before_;
};

TEST_F(OstraDebug, LinesAreCutAndPrintedLiterally) {
    ostra_hw hw{};
    ostra_debug(&hw, 0, "%s", std::string(600, 'x').c_str());
    const std::string written = Written();
    // 600 characters are cut to 511: a run of 511 must be there and one of 512 must not.
    EXPECT_NE(written.find(std::string(511, 'x')), std::string::npos);
    EXPECT_EQ(written.find(std::string(512, 'x')), std::string::npos);
    before_ = Log();
    // The percent signs are in the argument, not in the format. If the finished line were used as
    // a format again, %d would ask for an argument that does not exist.
    ostra_debug(&hw, 0, "%s", "100% sure %d\n");
    EXPECT_NE(Written().find("100% sure %d"), std::string::npos);
}

TEST_F(OstraDebug, DescriptorDumpPadsTheLastRow) {
    ostra_hw hw{};
    hw.debug_mask = OSTRA_DEBUG_AQ_COMMAND;
    ostra_aq_desc desc;
    ostra_fill_default_direct_cmd_desc(&desc, ostra_aqc_opc_nvm_read);
    // Twenty bytes make one full row of 16 and a second with 4, which is filled up with twelve
    // zeros that are not in the buffer.
    desc.datalen = 20;
    desc.params.external.addr_low = 0x1000;
    UINT8 buffer[20];
    for (UINT8 i = 0; i < 20; ++i) buffer[i] = static_cast<UINT8>(0xA0 + i);
    ostra_debug_aq(&hw, OSTRA_DEBUG_AQ_COMMAND, &desc, buffer, sizeof buffer);
    const std::string written = Written();
    EXPECT_NE(written.find("AQ CMD: opcode 0x0701, flags 0x2000, datalen 0x0014, retval 0x0000\n"), std::string::npos);
    EXPECT_NE(written.find("\taddr (h,l)   0x00000000 0x00001000\n"), std::string::npos);
    EXPECT_NE(written.find("\t0x0000  A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\n"), std::string::npos);
    EXPECT_NE(written.find("\t0x0010  B0 B1 B2 B3 00 00 00 00 00 00 00 00 00 00 00 00\n"), std::string::npos);
    // Without the topic in the record's mask nothing is printed.
    before_ = Log();
    hw.debug_mask = 0;
    ostra_debug_aq(&hw, OSTRA_DEBUG_AQ_COMMAND, &desc, buffer, sizeof buffer);
    EXPECT_EQ(Written(), "");
}

// The packet-type table is healthy: its size and no row line. A copy with rows out of place names each of them.
TEST_F(OstraDebug, PacketTypeTableCheckNamesRowsOutOfPlace) {
    ostra_hw hw{};
    // Prints its heading and the table size in any case, and a row line when a row's ptype differs
    // from its index.
    ostra_internally_validate_ptype_table(&hw);
    const std::string healthy = Written();
    EXPECT_NE(healthy.find("ostra_internally_validate_ptype_table: internally_validate_ptype_table\n"),
              std::string::npos);
    EXPECT_NE(healthy.find("ostra_internally_validate_ptype_table: Table size:  0x100\n"), std::string::npos);
    EXPECT_EQ(healthy.find("Row"), std::string::npos);
    EXPECT_EQ(ostra_ptype_lookup[0xA7].ptype, 0xA7);
    EXPECT_EQ(ostra_ptype_lookup[0xA7].decode[0], 0);

    before_ = Log();
    // A copy by value, so the changes below do not reach the real table.
    auto copy = ostra_ptype_lookup;
    copy[0x1F].ptype = 0x20;
    copy[0xFF].ptype = 0;
    ostra_validate_ptype_rows(&hw, copy.data(), static_cast<UINT32>(copy.size()));
    const std::string written = Written();
    EXPECT_NE(written.find(": Row 0x1F contains ptype 0x20\n"), std::string::npos);
    EXPECT_NE(written.find(": Row 0xFF contains ptype 0x0\n"), std::string::npos);
    // Row 0x20 still holds 0x20. The check reports the row that is wrong, 0x1F, and not the row
    // whose number it holds.
    EXPECT_EQ(written.find(": Row 0x20 "), std::string::npos);
}

}  // namespace

}  // namespace module5_ostra_adminq_test

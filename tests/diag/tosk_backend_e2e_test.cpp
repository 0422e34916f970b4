// End to end through the diagnostics back ends of modules 0 and 3 on the simulated cards, each node listed and
// opened the library's own way: the offload tests in the slots module 0 stored, run on the m144's data path in MAC
// loopback; the public test interface (lock-step with link, the dispatcher, the supported-test list and its query,
// the IEEE counters) over both families' tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "backend_fixture.h"
#include "brel_d.h"
#include "dispatch_slots.h"
#include "m101.h"
#include "m111.h"
#include "m144.h"
#include "m402.h"
#include "platform.h"
#include "prax_d.h"
#include "ring_engine.h"
#include "toskpeer.h"
#include "toskflowtests.h"
#include "toskoffloadtests.h"
#include "tosktests.h"
#include "vekoffload.h"
#include "vektestbackend_recording.h"
#include "nvm_seal.h"

namespace diag_tosk_backend_e2e_test {

namespace {

using namespace backendtest;

constexpr UINT32 kNotImplemented = 0xC5DA0003u;
constexpr UINT32 kFailedValidation = 0x45DB701Au;
constexpr UINT32 kLinkTestFailed = 0xC5DB8007u;
constexpr UINT32 kTestNotSupported = 0xC5DB8014u;
constexpr UINT32 kNoLink = 0xC5DA2008u;  // "Adapter has no link"
constexpr UINT32 kErrorMask = 0x800000;

using TestSlot = VEK_STATUS (*)(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, VEK_LINK_SETTINGS *, UINT32 *);

// Link settings that ask for MAC loopback at 1 Gb/s full duplex.
VEK_LINK_SETTINGS MacLoopback() {
    VEK_LINK_SETTINGS settings;
    std::memset(&settings, 0, sizeof settings);
    settings.Size = sizeof settings;
    settings.ForcedSpeedDuplex = static_cast<VEK_SPEED_DUPLEX>(0x20);
    settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    return settings;
}

void *SlotOf(const TOSK_FUNCTION_TABLE &Table, UINT32 Slot) {
    void *function = nullptr;
    std::memcpy(&function, reinterpret_cast<const char *>(&Table) + (Slot - TOSK_FIRST_SLOT) * sizeof(void *),
                sizeof function);
    return function;
}
void *SlotOf(const TOSK_ADAPTER_NODE *Node, UINT32 Slot) { return SlotOf(Node->FunctionTable, Slot); }
void SetSlot(TOSK_ADAPTER_NODE *Node, UINT32 Slot, void *Function) {
    std::memcpy(reinterpret_cast<char *>(&Node->FunctionTable) + (Slot - TOSK_FIRST_SLOT) * sizeof(void *), &Function,
                sizeof Function);
}

class BackEndEndToEnd : public BackEnd {
  protected:
    // Counts the frames on the m144's data path from now on.
    void CountFrames() {
        sim::m144_rings(kM144).subscribe([this](const sim::RingEngine::FrameEvent &Event) {
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Sent) ++sent_;
            if (Event.kind == sim::RingEngine::FrameEvent::Kind::Received) {
                ++received_;
                queues_.insert(Event.queue);
            }
        });
    }
    // An offload test in its slot of the node's table, with the MAC-loopback settings.
    static VEK_STATUS RunSlot(TOSK_ADAPTER_NODE *Node, UINT32 Slot, TOSK_TXRX_PARAMETERS *Params) {
        TestSlot test = nullptr;
        void *function = SlotOf(Node, Slot);
        std::memcpy(&test, &function, sizeof test);
        if (test == nullptr) return kNotImplemented;
        VEK_LINK_SETTINGS settings = MacLoopback();
        UINT32 stop = 0;
        return test(Node, Params, &settings, &stop);
    }
    static UINT32 OffloadSet(TOSK_ADAPTER_NODE *Node) {
        return static_cast<UINT32>(VekGetOffloadMode(Node->AdapterHandle));
    }

    size_t sent_ = 0;
    size_t received_ = 0;
    std::set<unsigned> queues_;  // the receive queues frames arrived on
};

// ---- Offload tests in module 0's slots on the m144 -----------------------------------------------------------------

// Slot 51: the m144 inserts the IPv4, TCP and UDP checksums its transmit descriptors ask for, three rounds of
// frames looped back through the MAC. Without insertion the first frame fails.
TEST_F(BackEndEndToEnd, M144TransmitChecksumOffloadInMacLoopback) {
    struct Case {
        const char *Name;
        std::string Extra;
        VEK_STATUS Result;
        size_t Frames;
    };
    const Case cases[] = {
        {"insertion", "", VEK_SUCCESS, 3 * 20},
        {"no insertion", R"(, "faults": {"tx_no_checksum": true})", kFailedValidation, 1},
        {"one off", R"(, "faults": {"tx_bad_checksum": true})", kFailedValidation, 1},
    };
    for (const Case &c : cases) {
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(M144(c.Extra), kTxRxFlags);
        ASSERT_NE(node, nullptr) << c.Name;
        ASSERT_EQ(SlotOf(node, 51), reinterpret_cast<void *>(&_ToskGenericTestTxChecksumOffload)) << c.Name;
        sent_ = received_ = 0;
        CountFrames();
        _VekFreeMemory(params_, __FILE__, __LINE__);
        TOSK_TXRX_PARAMETERS *params = Params();
        params->PacketsToSend = 20;
        params->EnableOffloads = 0;
        Console(kErrorMask | 0x100000);
        EXPECT_EQ(RunSlot(node, 51, params), c.Result) << c.Name;
        EXPECT_EQ(sent_, c.Frames) << c.Name;
        EXPECT_EQ(received_, c.Frames) << c.Name;
        if (c.Result != VEK_SUCCESS) {
            EXPECT_NE(Written().find("TX Checksum offload failure.\n"), std::string::npos) << c.Name;
        } else {
            EXPECT_EQ(Written().find("failure"), std::string::npos) << c.Name << Written();
        }
        // The clean-up leaves no offload on and the adapter stopped.
        EXPECT_EQ(OffloadSet(node), 0u) << c.Name;
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty()) << c.Name;
    }
}

// Slot 86: the m144 hashes every frame of the RSS table with the key module 0 programmed, steers it by its
// redirection table and reports type and hash in the advanced write-back.
TEST_F(BackEndEndToEnd, M144RssOffloadInMacLoopback) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(SlotOf(node, 86), reinterpret_cast<void *>(&_ToskGenericTestRssOffload));
    UINT32 queues = 0, entries = 0;
    ASSERT_EQ(_VekGetRssHwSpecs(node->AdapterHandle, &queues, &entries), VEK_SUCCESS);
    CountFrames();
    TOSK_TXRX_PARAMETERS *params = Params();
    params->EnableOffloads = 0x1000000;
    Console(kErrorMask);
    EXPECT_EQ(RunSlot(node, 86, params), VEK_SUCCESS) << Written();
    EXPECT_EQ(sent_, entries);
    EXPECT_EQ(received_, entries);
    EXPECT_EQ(queues_.size(), queues);  // spread over every queue
    EXPECT_EQ(OffloadSet(node), 0u);
    EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
}

// Module 0's slot 16 (which slot 85 calls): the filters of the test by priority, spread over the receive queues and
// stored through the core.
TEST_F(BackEndEndToEnd, M144TupleOffloadStoresTheTestsFilters) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->FunctionTable.ToskFuncConfigureTupleFiltersForTest, &_ToskBrelConfigureTupleFiltersForTest);
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    ASSERT_EQ(VekGetFilterCount(handle, VEK_HW_FILTER_TYPE_TUPLE), 8u);
    const UINT32 rx_queues = VekGetRxQueueCount(handle);
    ASSERT_GT(rx_queues, 1u);

    VEK_5TUPLE_FILTER_INFO filters[8] = {};
    for (VEK_5TUPLE_FILTER_INFO &f : filters) f.SourcePort = 0x1234;
    VEK_5TUPLE_INFO info{};
    info.FilterInfo = filters;
    ASSERT_EQ(_ToskBrelConfigureTupleFiltersForTest(node, &info), VEK_SUCCESS);
    VEK_5TUPLE_FILTER_INFO stored[8] = {};
    VEK_5TUPLE_INFO back{};
    back.FilterInfo = stored;
    ASSERT_EQ(VekGet5TupleParams(handle, &back), VEK_SUCCESS);
    const UINT8 priorities[] = {1, 2, 3, 4, 5, 6, 7, 1}, protocols[] = {0, 1, 2, 0, 1, 1, 0, 0},
                masks[] = {0x10, 8, 8, 0x10, 0x10, 0x10, 0, 0x10};
    for (UINT32 i = 0; i < 8; ++i) {
        for (const VEK_5TUPLE_FILTER_INFO *f : {&filters[i], &stored[i]}) {
            EXPECT_EQ(f->Priority, priorities[i]) << i;
            EXPECT_EQ(f->RxQueue, i % rx_queues) << i;
            EXPECT_EQ(f->ProtocolType, protocols[i]) << i;
            EXPECT_EQ(f->Mask, masks[i]) << i;
            EXPECT_EQ(f->SourceIpaddress, i + 1) << i;
            EXPECT_EQ(f->DestIpaddress, i + 0x101) << i;
            EXPECT_EQ(f->DestPort, i + 1) << i;
            EXPECT_EQ(f->SourcePort, 0x1234) << i;  // the caller's
            EXPECT_EQ(f->QueueEnable, TRUE) << i;
        }
    }
    EXPECT_EQ(info.PacketType.ProtocolMask, 7);
    EXPECT_EQ(info.DeleteAll, TRUE);
    for (UINT32 protocol = 0; protocol < 3; ++protocol) EXPECT_EQ(info.DefaultQueue[protocol], 0u) << protocol;

    EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
}

// ---- The public lock-step test with link on the m144 -----------------------------------------------------------

// Through slot 39 as module 0 stored it: every frame sent, received and compared; the data path's frame-corrupting
// fault ends the test at the tenth frame.
TEST_F(BackEndEndToEnd, M144LockStepWithLinkInMacLoopback) {
    struct Case {
        const char *Name;
        std::string Extra;
        VEK_STATUS Result;
        UINT64 Sent, Passed;
    };
    const Case cases[] = {
        {"clean", "", VEK_SUCCESS, 50, 50},
        {"tenth frame with a bad FCS", R"(, "faults": {"rx_bad_fcs": 10})", kFailedValidation, 10, 9},
    };
    for (const Case &c : cases) {
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(M144(c.Extra), kTxRxFlags);
        ASSERT_NE(node, nullptr) << c.Name;
        ASSERT_EQ(node->FunctionTable.ToskFuncTestTransmitAndReceiveLockStep,
                  &_ToskGenericTestTransmitAndReceiveLockStep);
        _VekFreeMemory(params_, __FILE__, __LINE__);
        TOSK_TXRX_PARAMETERS *params = Params();
        params->StopOnDescWbError = 1;
        // Frames with a bad FCS are kept, so that their descriptors show it.
        ASSERT_EQ(VekSetStoreBadPacket(node->AdapterHandle, TRUE), VEK_SUCCESS);
        VEK_LINK_SETTINGS settings = MacLoopback();
        UINT32 stop = 0;
        EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(node, &settings, node->PermanentNetAddress, 0, nullptr,
                                                             &stop, *params),
                  c.Result)
            << c.Name;
        EXPECT_EQ(node->DiagsStats.PacketsTransmitted, c.Sent) << c.Name;
        EXPECT_EQ(node->DiagsStats.DataComparePasses, c.Passed) << c.Name;
        if (c.Result == VEK_SUCCESS) {
            EXPECT_EQ(node->DiagsStats.PacketsReceived, c.Sent) << c.Name;
            EXPECT_EQ(node->DiagsStats.DataCompareErrors, 0u) << c.Name;
        }
        EXPECT_EQ(node->CurrentTestStatus, 0u) << c.Name;
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty()) << c.Name;
    }
}

// ---- The dispatcher and the supported-test list over module 0's table -------------------------------------------

// The slots a dispatched id may reach: its own, and those its public function falls back to.
// An NVM file named after `prefix` of `words` words (the rest 0xFFFF): the first 64 a sealed section that holds only
// the two identification words.
std::filesystem::path SealedNvm(const std::string &prefix, size_t words) {
    const std::filesystem::path nvm =
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + ".bin");
    std::vector<UINT16> image(words, 0xFFFF);
    std::fill(image.begin(), image.begin() + 0x40, 0);
    image[0] = 0xA102;
    image[1] = 0x07E5;
    testsupport::Seal(image, 0x3F);
    std::ofstream(nvm, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size() * 2));
    return nvm;
}

std::set<UINT32> RoadOf(UINTN Id) {
    switch (Id) {
    case 5: return {48, 21};              // the generic MAC loopback
    case 6: case 17: return {48, 19, 21, 23};  // the generic PHY, transceiver or MAC loopback
    case 47: return {84, 97};             // fan failure, then the overheating alarms
    default: return dispatchmap::kSlotOfId[Id] == 0 ? std::set<UINT32>{} : std::set<UINT32>{dispatchmap::kSlotOfId[Id]};
    }
}

// Module 0's list on the m144, ToskIsTestSupported and the dispatcher agree: every listed id is supported at its
// place and reaches the slot module 0 stored for it, or answers "Not Implemented" where module 0 marks that slot's
// row as a later one's; every other id is not supported, and the dispatcher, which does not ask the list, runs it
// or its public function refuses it without calling a slot. The test slots answer through recorders; the family's
// own slots (link settings, statistics, the list) stay module 0's.
TEST_F(BackEndEndToEnd, M144SupportedTestsAgreeWithTheDispatcher) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    UINT32 ids[67];
    UINT32 count = 67;
    ASSERT_EQ(ToskGetSupportedTests(node, &count, ids), VEK_SUCCESS);
    ASSERT_LE(count, 67u);
    const std::vector<UINT32> listed(ids, ids + count);
    UINT32 own = 67;
    UINT32 own_ids[67];
    ASSERT_EQ(_ToskBrelGetSupportedTests(node, &own, own_ids), VEK_SUCCESS);
    // The family's list, then 17 for its loopback tests.
    ASSERT_EQ(count, own + 1);
    EXPECT_TRUE(std::equal(own_ids, own_ids + own, listed.begin()));
    EXPECT_EQ(listed.back(), 17u);

    // What the rows chose for this node: the slots left to a later Part's function are pending.
    BREL_DIAG_FACTS facts;
    _ToskBrelReadFacts(node, &facts);
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskBrelChooseSlots(&facts, choices);
    std::set<UINT32> pending_slots;
    for (UINT32 slot = TOSK_FIRST_SLOT; slot < TOSK_FIRST_SLOT + TOSK_SLOT_COUNT; ++slot) {
        if (choices[slot - TOSK_FIRST_SLOT].Pending == TRUE) pending_slots.insert(slot);
    }

    // Recorders in every slot a dispatched id may reach that module 0 filled.
    std::set<UINT32> test_slots;
    for (UINTN id = 0; id <= TOSK_HIGHEST_TEST_ID; ++id) {
        for (UINT32 slot : RoadOf(id)) test_slots.insert(slot);
    }
    const TOSK_FUNCTION_TABLE stored = node->FunctionTable;
    vektest::ResetRecording();
    vektest::FillRecordingBackEnd(node);
    for (UINT32 slot = TOSK_FIRST_SLOT; slot < TOSK_FIRST_SLOT + TOSK_SLOT_COUNT; ++slot) {
        if (test_slots.count(slot) == 0 || SlotOf(stored, slot) == nullptr) SetSlot(node, slot, SlotOf(stored, slot));
    }
    constexpr UINT64 kAnswer = 0x1357;
    vektest::Recording().Answers.fill(kAnswer);

    CHAR report[64] = {};
    UINT32 argument = VEK_SPEED_DUPLEX_1000_FULL;
    std::vector<UINT32> refused;
    for (UINTN id = 0; id <= TOSK_HIGHEST_TEST_ID; ++id) {
        const auto at = std::find(listed.begin(), listed.end(), static_cast<UINT32>(id));
        UINT32 index = 0xFFFF;
        const BOOLEAN supported = ToskIsTestSupported(node, static_cast<UINT32>(id), &index);
        EXPECT_EQ(supported == TRUE, at != listed.end()) << "id " << id;
        if (supported == TRUE) {
            EXPECT_EQ(index, static_cast<UINT32>(at - listed.begin())) << "id " << id;
        }

        std::set<UINT32> filled;
        for (UINT32 slot : RoadOf(id)) {
            if (SlotOf(stored, slot) != nullptr) filled.insert(slot);
        }
        vektest::Recording().Calls.clear();
        UINT32 stop = 0;
        const VEK_STATUS status = ToskPerformDiagnosticTest(node, nullptr, 0, id, &stop, &argument, report);
        std::set<UINT32> reached;
        for (const vektest::RecordedCall &call : vektest::Recording().Calls) {
            if (test_slots.count(call.Slot) != 0) reached.insert(call.Slot);
        }
        if (id == 12) {
            // The network test has no slot of its own: it looks for a responder through the engine, and on the
            // m144 without a link partner it ends at the link before any test slot.
            EXPECT_NE(at, listed.end()) << "the network test is listed";
            EXPECT_EQ(status, kNoLink);
            EXPECT_TRUE(reached.empty());
        } else if (at == listed.end() && reached.empty() &&
            (status == kTestNotSupported || (!filled.empty() && status == kNotImplemented))) {
            // Not listed, and refused by its public function before any slot: an offload, filter or flash the m144
            // does not have.
            refused.push_back(static_cast<UINT32>(id));
        } else if (filled.empty()) {
            // No function on its road: "Not Implemented" (the alarm test passes a family without alarms).
            EXPECT_EQ(status, id == 47 ? VEK_SUCCESS : kNotImplemented) << "id " << id;
            EXPECT_TRUE(reached.empty()) << "id " << id;
            // A listed test whose function is missing has its row waiting for a later Part.
            if (at != listed.end() && id != 47) {
                bool waiting = false;
                for (UINT32 slot : RoadOf(id)) waiting = waiting || pending_slots.count(slot) != 0;
                EXPECT_TRUE(waiting) << "listed id " << id << " has no function and no pending row";
                EXPECT_EQ(status, kNotImplemented) << "id " << id;
            }
        } else {
            EXPECT_EQ(status, kAnswer) << "id " << id;
            EXPECT_FALSE(reached.empty()) << "id " << id;
            for (UINT32 slot : reached) EXPECT_EQ(filled.count(slot), 1u) << "id " << id << " reached slot " << slot;
        }
    }
    // MAC security, IPsec (also with segmentation), congestion tags and the EtherType filter, coalescing, FCoE, flow
    // director; no flash window.
    EXPECT_EQ(refused, (std::vector<UINT32>{27, 28, 29, 34, 35, 36, 37, 39, 45, 63}));
    vektest::ResetRecording();
}

// Id 5 on the m144 through module 0's slot 48: two passes, the first with the receive buffer at its minimum, every
// frame compared; afterwards the adapter stopped, no loopback, no segmentation offload, the buffer split as found.
TEST_F(BackEndEndToEnd, M144PreconfiguredMacLoopbackRunsBothPassesAndPutsEverythingBack) {
    TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->FunctionTable.ToskFuncPreconfiguredLoopbackTest, &_ToskBrelPreconfiguredLoopbackTest);
    VEK_ADAPTER_HANDLE handle = node->AdapterHandle;
    UINT32 split = 0;
    ASSERT_EQ(VekReadMacRegister32(handle, 0x1000, &split), VEK_SUCCESS);
    CountFrames();
    Console(kErrorMask | 0x100000);
    UINT32 stop = 0;
    EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 5, &stop, nullptr, nullptr), VEK_SUCCESS) << Written();
    const std::string log = Written();
    EXPECT_NE(log.find("Setting PBA to min for RX\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting PBA to max for RX\n"), std::string::npos) << log;
    EXPECT_EQ(sent_, 2u * 50000u);
    EXPECT_EQ(received_, sent_);
    EXPECT_EQ(node->DiagsStats.DataCompareErrors, 0u);
    UINT32 now = 0;
    ASSERT_EQ(VekReadMacRegister32(handle, 0x1000, &now), VEK_SUCCESS);
    EXPECT_EQ(now, split);
    EXPECT_EQ(VekGetOffloadMode(handle) & VEK_OFFLOAD_TSO, 0u);
    EXPECT_EQ(_VekHandleToStructurePtr(handle)->AdapterStopped, TRUE);
    VEK_LINK_SETTINGS settings{};
    settings.Size = sizeof settings;
    ASSERT_EQ(VekGetLinkSettings(handle, &settings), VEK_SUCCESS);
    EXPECT_EQ(settings.LoopbackMode, VEK_LOOPBACK_MODE_NONE);
    EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
}

// Id 8 on the m144 through module 0's slot 81: with a loopback plug every speed passes; without one each speed fails
// after its five attempts and the report names it; the stop flag raised by a timer on virtual time during the
// 100 Mb/s run cancels it; no count at all is refused. The link settings are as before in every case.
TEST_F(BackEndEndToEnd, M144ExternalLoopbackRunsEachSpeedAndPutsTheLinkBack) {
    constexpr const char *kPlug = R"(, "link_partner": "plug", "wire": "plug")";
    struct Case {
        const char *Name;
        const char *Partner;
        UINT32 Counts[3];
        UINT64 StopAtMs;  // 0: never
        VEK_STATUS Status;
        const char *Report;
    };
    const Case cases[] = {
        {"a plug", kPlug, {100, 100, 100}, 0, VEK_SUCCESS, ""},
        {"no plug", "", {100, 100, 100}, 0, 0xC5DA2008, "External Loopback Test failed loopback at 10Mbps.\n"},
        {"stopped during 100 Mb/s", kPlug, {100, 100, 100}, 5000, 0x45DB6004,
         "External Loopback Test cancelled by user during 100Mbps test.\n"},
        {"no count", kPlug, {0, 0, 0}, 0, VEK_INVALID_PARAMETER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TOSK_ADAPTER_NODE *node = Open(M144(c.Partner), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        VEK_LINK_SETTINGS before{}, after{};
        before.Size = after.Size = sizeof before;
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &before), VEK_SUCCESS);
        sent_ = received_ = 0;
        CountFrames();
        UINT32 stop = 0;
        if (c.StopAtMs != 0) sim::platform().clock.schedule_in(c.StopAtMs * 1000000ull, [&stop] { stop = 1; });
        UINT32 counts[3] = {c.Counts[0], c.Counts[1], c.Counts[2]};
        CHAR report[256] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 8, &stop, counts, report), c.Status);
        EXPECT_STREQ(report, c.Report);
        if (c.Status == VEK_SUCCESS) {
            EXPECT_EQ(received_, 300u);
        }
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &after), VEK_SUCCESS);
        EXPECT_EQ(after.AutoNegEnabled, before.AutoNegEnabled);
        EXPECT_EQ(after.AutoNegAdvertisedSpeedDuplex, before.AutoNegAdvertisedSpeedDuplex);
        EXPECT_EQ(after.AutoNegAdvertisedFlowControl, before.AutoNegAdvertisedFlowControl);
        EXPECT_EQ(after.ForcedSpeedDuplex, before.ForcedSpeedDuplex);
        // Put back with no loopback, or untouched when no speed ran.
        EXPECT_EQ(after.LoopbackMode, c.Status == VEK_INVALID_PARAMETER ? before.LoopbackMode : VEK_LOOPBACK_MODE_NONE);
        EXPECT_EQ(after.WaitForAutoNegToComplete, before.WaitForAutoNegToComplete);
        EXPECT_EQ(after.AutoNegAdvertisedMode, before.AutoNegAdvertisedMode);
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
    // The set-up of slot 6 knows 10, 100 and 1000 Mb/s only.
    TOSK_ADAPTER_NODE *node = Open(M144(kPlug), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(_ToskBrelSetupExternalLoopback(node, 2500, nullptr), VEK_NOT_IMPLEMENTED);
}

// The gigabit loopback in MAC loopback on the m144: every frame asked for goes round; asking for none transfers
// nothing and says so (0xC5DB701C); either way the link ends without loopback and the adapter stopped.
TEST_F(BackEndEndToEnd, M144MacLoopbackSendsEveryFrameAskedAndReportsNoneSent) {
    for (const UINT64 frames : {UINT64{50}, UINT64{0}}) {
        SCOPED_TRACE(frames);
        TOSK_ADAPTER_NODE *node = Open(M144(), kTxRxFlags);
        ASSERT_NE(node, nullptr);
        TOSK_TXRX_PARAMETERS *params = Params();
        params->PacketsToSend = frames;
        sent_ = received_ = 0;
        CountFrames();
        UINT32 stop = 0;
        EXPECT_EQ(_ToskBrelTestLoopback(node, params, nullptr, 0, nullptr, &stop, VEK_LOOPBACK_MODE_MAC),
                  frames == 0 ? 0xC5DB701Cu : VEK_SUCCESS);
        EXPECT_EQ(received_, frames);
        VEK_LINK_SETTINGS settings{};
        settings.Size = sizeof settings;
        ASSERT_EQ(VekGetLinkSettings(node->AdapterHandle, &settings), VEK_SUCCESS);
        EXPECT_NE(settings.LoopbackMode, VEK_LOOPBACK_MODE_MAC);
        EXPECT_EQ(_VekHandleToStructurePtr(node->AdapterHandle)->AdapterStopped, TRUE);
        EXPECT_TRUE(sim::m144_log_problems(kM144).empty());
        TearDown();
    }
}

// ---- Module 3 on the m402 ----------------------------------------------------------------------------------------

// Id 11 runs the generic link test in slot 27: a link partner brings the link; without one the test gives up after
// its 20 s wait. The node is opened as the byte-order tool opens it (the module's rings are not part of this build,
// so a start with transmit and receive set up would fail); the part of revision 1 negotiates the link afresh when
// it starts.
TEST_F(BackEndEndToEnd, M402LinkTestThroughTheDispatcher) {
    struct Case {
        const char *Name;
        std::string Extra;
        VEK_STATUS Result;
    };
    const Case cases[] = {
        {"link partner", R"(, "revision": "01", "link_partner": {})", VEK_SUCCESS},
        {"nothing connected", "", kLinkTestFailed},
    };
    for (const Case &c : cases) {
        ToskFreeAdapterList(&list_);
        TOSK_ADAPTER_NODE *node = Open(M402("4A9C", c.Extra), kToolFlags);
        ASSERT_NE(node, nullptr) << c.Name;
        ASSERT_EQ(node->FunctionTable.ToskFuncTestForLink, &_ToskGenericTestForLink) << c.Name;
        UINT32 stop = 0;
        const uint64_t start = sim::now_ns();
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 11, &stop, nullptr, nullptr), c.Result) << c.Name;
        if (c.Result != VEK_SUCCESS) {
            EXPECT_GE(sim::now_ns() - start, 20'000'000'000ull) << c.Name;
        }
        EXPECT_EQ(node->CurrentTestStatus, 0u) << c.Name;
        EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << c.Name;
    }
}

// The ids whose slots module 3 leaves pending (now only the cable-quality grades) answer "Not Implemented" through
// its table; the MAC loopback, built, is no longer among them.
TEST_F(BackEndEndToEnd, M402TestsOfLaterPartsAreNotImplemented) {
    TOSK_ADAPTER_NODE *node = Open(M402(), kToolFlags);
    ASSERT_NE(node, nullptr);
    PRAX_DIAG_FACTS facts;
    _ToskPraxReadFacts(node, &facts);
    TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
    _ToskPraxChooseSlots(&facts, choices);
    std::vector<UINTN> later;
    for (UINTN id = 0; id <= TOSK_HIGHEST_TEST_ID; ++id) {
        const std::set<UINT32> road = RoadOf(id);
        if (road.empty() || id == 47) continue;
        bool waiting = true;
        for (UINT32 slot : road) waiting = waiting && choices[slot - TOSK_FIRST_SLOT].Pending == TRUE;
        if (waiting) later.push_back(id);
    }
    EXPECT_EQ(std::find(later.begin(), later.end(), 5u), later.end());
    CHAR report[64] = {};
    UINT32 argument = 0;
    for (UINTN id : later) {
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, id, &stop, &argument, report), kNotImplemented)
            << "id " << id;
    }
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty());
}

// The public IEEE counters pass on the statistics call's status and leave word 3 as the caller set it.
TEST_F(BackEndEndToEnd, M402IeeeStatsThroughThePublicCall) {
    TOSK_ADAPTER_NODE *node = Open(M402(), kToolFlags);
    ASSERT_NE(node, nullptr);
    TOSK_IEEE_STATS ieee;
    std::memset(&ieee, 0xFF, sizeof ieee);
    ieee.ExpectedPackets = 0x1234;
    const VEK_STATUS statistics = VekGetAdapterStatistics(node->AdapterHandle, node->HardwareStats, PRAX_HW_STATS_SIZE);
    EXPECT_EQ(ToskGetIeeeStats(node, &ieee), statistics);
    EXPECT_EQ(ieee.ExpectedPackets, 0x1234u);
    EXPECT_EQ(ToskGetIeeeStats(node, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(ToskGetIeeeStats(nullptr, &ieee), VEK_INVALID_PARAMETER);
}

// ---- The m111 family and the m130lan ------------------------------------------------------------------------------

// Id 11 on each copper card of these families: a link partner brings the link, without one the test fails.
TEST_F(BackEndEndToEnd, M111FamilyLinkTestThroughTheDispatcher) {
    const std::filesystem::path nvm = SealedNvm("m111-link", 256);
    const struct {
        const char *Model, *Device, *Variant;
    } cards[] = {{"m111", "2D4D", "m111"}, {"m111", "2D4F", "m113"}, {"m111", "2D50", "m114"},
                 {"m111", "2D51", "m121"}, {"m130lan", "2D52", ""}};
    for (const auto &card : cards) {
        for (const bool partner : {true, false}) {
            SCOPED_TRACE(std::string(card.Device) + (partner ? " partner" : " nothing connected"));
            ToskFreeAdapterList(&list_);
            const std::string function =
                std::string(R"({"location": "0000:07:00.0", "vendor": "C41A", "device": ")") + card.Device +
                R"(", "model": ")" + card.Model + R"(", "nvm": ")" + nvm.string() + "\"" +
                (card.Variant[0] ? std::string(R"(, "variant": ")") + card.Variant + "\"" : "") +
                (partner ? R"(, "link_partner": {})" : "") + "}";
            TOSK_ADAPTER_NODE *node = Open(function, kToolFlags);
            ASSERT_NE(node, nullptr);
            UINT32 stop = 0;
            EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 11, &stop, nullptr, nullptr),
                      partner ? VEK_SUCCESS : kLinkTestFailed);
            EXPECT_TRUE(sim::m111_log_problems("0000:07:00.0").empty());
        }
    }
    std::filesystem::remove(nvm);
}

// ---- the older discrete gigabit cards
// Id 11 on each copper card of the m101, m109 and m102 families: a link partner brings the link, without one the
// test fails.
TEST_F(BackEndEndToEnd, OlderFamiliesLinkTestThroughTheDispatcher) {
    const std::filesystem::path nvm = SealedNvm("older-link", 64);
    const struct {
        const char *Model, *Device, *Variant;
    } cards[] = {{"m101", "2D44", "m101"}, {"m101", "2D45", "m106"},      {"m101", "2D46", "m106_rev3"},
                 {"m101", "2D47", "m107"}, {"m101", "2D48", "m107_rev3"}, {"m109", "2D42", "m109"},
                 {"m109", "2D43", "m105"}, {"m102", "2D49", "m102"},      {"m102", "2D4A", "m102_rev2"},
                 {"m102", "2D4B", "m108"}, {"m102", "2D4C", "m108_rev2"}};
    for (const auto &card : cards) {
        for (const bool partner : {true, false}) {
            SCOPED_TRACE(std::string(card.Variant) + (partner ? " partner" : " nothing connected"));
            ToskFreeAdapterList(&list_);
            const std::string function =
                std::string(R"({"location": "0000:07:00.0", "vendor": "C41A", "device": ")") + card.Device +
                R"(", "model": ")" + card.Model + R"(", "variant": ")" + card.Variant + R"(", "nvm": ")" +
                nvm.string() + R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}])" +
                (partner ? R"(, "link_partner": {})" : "") + "}";
            TOSK_ADAPTER_NODE *node = Open(function, kToolFlags);
            ASSERT_NE(node, nullptr);
            UINT32 stop = 0;
            EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 11, &stop, nullptr, nullptr),
                      partner ? VEK_SUCCESS : kLinkTestFailed);
            EXPECT_TRUE(sim::m101_log_problems("0000:07:00.0").empty());
        }
    }
    std::filesystem::remove(nvm);
}

// Ids 6 and 8 on the m101 with a loopback plug: the preconfigured PHY loopback passes in its one pass, and the
// external loopback passes at 10 and 100 Mb/s and skips 1000 Mb/s, which the card cannot run, with the caller's
// counts left as given (it may hand them to a faster card next).
TEST_F(BackEndEndToEnd, OlderCopperCardLoopbacksWithAPlug) {
    const std::filesystem::path nvm = SealedNvm("older-plug", 64);
    const struct {
        UINTN Id;
        const char *Line;  // a line the run logs
    } cases[] = {{6, "Loopback function returned 00000000\n"},
                 {8, "External loopback at 1000mbit requested 0 packets - skipping.\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Id);
        ToskFreeAdapterList(&list_);
        const std::string function =
            R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D44", "model": "m101", "nvm": ")" +
            nvm.string() + R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}],)" +
            R"( "link_partner": "plug", "wire": "plug"})";
        TOSK_ADAPTER_NODE *node = Open(function, kTxRxFlags);
        ASSERT_NE(node, nullptr);
        Console(0x900000 | 0x100000);
        UINT32 stop = 0;
        UINT32 counts[3] = {100, 100, 100};
        CHAR report[256] = {};
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, c.Id, &stop, counts, report), VEK_SUCCESS) << Written();
        EXPECT_NE(Written().find(c.Line), std::string::npos) << Written();
        if (c.Id == 8) {
            EXPECT_EQ(counts[0], 100u);
            EXPECT_EQ(counts[1], 100u);
            EXPECT_EQ(counts[2], 100u);
        }
        EXPECT_TRUE(sim::m101_log_problems("0000:07:00.0").empty());
    }
    std::filesystem::remove(nvm);
}

// Id 2 walks the 64 KB packet buffer behind 0x10000: a stuck bit fails it.
TEST_F(BackEndEndToEnd, OlderFamiliesFifoTestFindsAStuckBit) {
    const std::filesystem::path nvm = SealedNvm("older-fifo", 64);
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "stuck bit" : "healthy");
        ToskFreeAdapterList(&list_);
        const std::string function =
            R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D44", "model": "m101", "nvm": ")" +
            nvm.string() + R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}])" +
            (stuck ? R"(, "faults": {"pb_stuck_bit": 16389})" : "") + "}";
        TOSK_ADAPTER_NODE *node = Open(function, kToolFlags);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0;
        EXPECT_EQ(ToskPerformDiagnosticTest(node, nullptr, 0, 2, &stop, nullptr, nullptr),
                  stuck ? 0xC5DB8009u : VEK_SUCCESS);
        const std::vector<std::string> log = sim::m101_log("0000:07:00.0");
        EXPECT_EQ(std::count(log.begin(), log.end(), "pb stuck bit 5 of dword 0x200"), stuck ? 1 : 0);
        EXPECT_TRUE(sim::m101_log_problems("0000:07:00.0").empty());
    }
    std::filesystem::remove(nvm);
}

// Id 3 on a matrix card (the m101, MAC type up to 49): the pattern walk passes; a stuck bit inside the multicast
// table block reports the block's first register; a stop flag raised by a timer on virtual time ends the walk with 0.
TEST_F(BackEndEndToEnd, MatrixRegisterTestReportsTheFailingRowAndHonoursTheStopFlag) {
    const std::filesystem::path nvm = SealedNvm("older-regs", 64);
    const struct {
        const char *Name;
        const char *Faults;
        UINT64 StopAtMs;
        VEK_STATUS Status;
        UINT32 Offset;
    } cases[] = {
        {"healthy", "", 0, VEK_SUCCESS, 0xFFFFFFFF},
        {"a stuck bit in the multicast table", R"(, "faults": {"stuck_bit": {"offset": 21016, "bits": 16}})", 0,
         0xC5DB8001, 0x05200},
        {"stopped at once", "", 1, VEK_SUCCESS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ToskFreeAdapterList(&list_);
        const std::string function =
            R"({"location": "0000:07:00.0", "vendor": "C41A", "device": "2D44", "model": "m101", "nvm": ")" +
            nvm.string() + R"(", "bars": [{"type": "mem32", "size": "0x20000"}, {"type": "io", "size": "0x20"}])" +
            c.Faults + "}";
        TOSK_ADAPTER_NODE *node = Open(function, kTxRxFlags);
        ASSERT_NE(node, nullptr);
        UINT32 stop = 0, offset = 0;
        if (c.StopAtMs != 0) sim::platform().clock.schedule_in(c.StopAtMs * 1000000ull, [&stop] { stop = 1; });
        EXPECT_EQ(ToskTestAdapterRegisters(node, &offset, &stop), c.Status);
        if (c.StopAtMs == 0) {
            EXPECT_EQ(offset, c.Offset);
        }
        EXPECT_TRUE(sim::m101_log_problems("0000:07:00.0").empty());
    }
    std::filesystem::remove(nvm);
}
// ---- end of the older discrete gigabit cards

// ---- The 10 Gb data path under the diagnostics library --------------------------------------------------------------

// The m402 node opened with rings: the lock-step test in MAC loopback, and the transmit checksum and receive filter
// tests that module 3 stores with the core's generic ones.
TEST_F(BackEndEndToEnd, M402LockStepAndGenericTestsInMacLoopback) {
    TOSK_ADAPTER_NODE *node = Open(M402(), kTxRxFlags);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->FunctionTable.ToskFuncTestTransmitAndReceiveLockStep, &_ToskGenericTestTransmitAndReceiveLockStep);
    TOSK_TXRX_PARAMETERS *params = Params();
    VEK_LINK_SETTINGS settings = MacLoopback();
    UINT32 stop = 0;
    EXPECT_EQ(ToskTestTransmitAndReceiveLockStepWithLink(node, &settings, node->PermanentNetAddress, 0, nullptr, &stop,
                                                         *params),
              VEK_SUCCESS);
    EXPECT_EQ(node->DiagsStats.PacketsTransmitted, 50u);
    EXPECT_EQ(node->DiagsStats.PacketsReceived, 50u);
    EXPECT_EQ(node->DiagsStats.DataComparePasses, 50u);
    EXPECT_EQ(node->DiagsStats.DataCompareErrors, 0u);
    struct Generic {
        const char *Name;
        VEK_STATUS (*Run)(TOSK_ADAPTER_NODE *, VEK_LINK_SETTINGS *, UINT32 *);
    } tests[] = {
        {"transmit checksums (20)", ToskTestTxChecksumOffload},
        {"receive filters (31)", [](TOSK_ADAPTER_NODE *Node, VEK_LINK_SETTINGS *, UINT32 *Stop) {
             return ToskPreconfiguredRxFilterTest(Node, Stop);
         }},
    };
    for (const Generic &t : tests) {
        stop = 0;
        settings = MacLoopback();
        Console(kErrorMask | 0x100000);
        EXPECT_EQ(t.Run(node, &settings, &stop), VEK_SUCCESS) << t.Name << Written();
    }
    EXPECT_TRUE(sim::m402_log_problems(kM402).empty()) << ::testing::PrintToString(sim::m402_log_problems(kM402));
}

}  // namespace

}  // namespace diag_tosk_backend_e2e_test

// Two functions of the test module (0000:01:00.0 and .1), each with an address of its own and the module's peer
// switches on, open as diagnostics nodes with the peer back end; their ends can be joined by the module's wire,
// and small far ends written in the test can stand on the other side of either. The engines' console (the debug
// log) can be read; time is the simulator's virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "accessmode.h"
#include "refusedalloc.h"
#include "pci_i.h"
#include "simapi.h"
#include "toskpacket.h"
#include "toskpeer.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestbackend_peer.h"
#include "vektestmodule.h"
#include "diag_teardown.h"


namespace peertest {

inline constexpr UINT32 kNoLink = 0xC5DA2008u;
inline constexpr UINT32 kAllocationFailed = 0xC5DA2013u;
inline constexpr UINT32 kNotImplemented = 0xC5DA0003u;
inline constexpr UINT32 kTransmitFailure = 0xC5DB7004u;
inline constexpr UINT32 kResponderNotFound = 0x45DB7001u;
inline constexpr UINT32 kTooManyMissing = 0x85DB700Bu;
inline constexpr UINT32 kMissing = 0xC5DB7014u;
inline constexpr UINT32 kFailedValidation = 0x45DB701Au;
inline constexpr UINT32 kNoCommonSpeed = 0xC5DB701Fu;
inline constexpr UINT32 kTimesyncFailed = 0xC5DB8017u;
inline constexpr UINT32 kNotSupported = 0xC5DB8014u;
// The address of a far end written in a test.
inline constexpr std::array<UINT8, 6> kFarAddress = {0x02, 0x46, 0x41, 0x52, 0x00, 0x01};

inline UINT32 Key(UINT32 Function) { return vektest::FunctionKey(1, 0, Function); }

// A frame from Source to Destination of Size bytes: the Ethernet header, then Fill.
inline std::vector<UINT8> EthernetFrame(const UINT8 *Destination, const UINT8 *Source, UINT32 Size, UINT8 Fill = 0x5A,
                                        UINT32 EtherType = 0x0800) {
    std::vector<UINT8> frame(Size, Fill);
    std::memcpy(frame.data(), Destination, 6);
    std::memcpy(frame.data() + 6, Source, 6);
    frame[12] = static_cast<UINT8>(EtherType >> 8);
    frame[13] = static_cast<UINT8>(EtherType);
    return frame;
}

// A command packet as another host sends it: code (host order) and data; Size bytes (100 is a whole one).
inline std::vector<UINT8> CommandFrame(const UINT8 *Destination, const UINT8 *Source, UINT32 Code,
                                       const void *Data = nullptr, UINT32 DataSize = 0, UINT32 Size = 100) {
    std::vector<UINT8> frame(100, 0);
    std::memcpy(frame.data(), Destination, 6);
    std::memcpy(frame.data() + 6, Source, 6);
    frame[12] = 100;
    std::memcpy(frame.data() + 14, "TOSK COMMAND", 12);
    for (int i = 0; i < 4; ++i) frame[26 + i] = static_cast<UINT8>(Code >> (8 * i));
    if (Data != nullptr) std::memcpy(frame.data() + 30, Data, DataSize);
    frame.resize(Size);
    return frame;
}

// The same frame as a responder echoes it: addresses swapped, From as source.
inline std::vector<UINT8> Echo(std::vector<UINT8> Frame, const UINT8 *From) {
    std::memcpy(Frame.data(), Frame.data() + 6, 6);
    std::memcpy(Frame.data() + 6, From, 6);
    return Frame;
}

class PeerPair : public ::testing::Test, public DriverConsole {
  public:
    void SetUp() override {
        module_.Loop.Enabled = true;
        module_.PeerTests.Enabled = true;
        for (UINT32 i = 0; i < 2; ++i) {
            vektest::TestModule::Function &function = module_.Functions[Key(i)];
            function.OwnMac = true;
            function.Mac = {0x02, 0x50, 0x45, 0x45, 0x52, static_cast<UINT8>(0x10 + i)};
        }
    }
    // Opens the first Count functions as nodes (with the module's switches as they stand); their function
    // entries carry the given "wire" keys (JSON values; empty for none).
    void Open(UINT32 Count = 2, const std::string &Wire0 = "", const std::string &Wire1 = "") {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        auto entry = [](const char *Location, const std::string &Wire) {
            std::string text = std::string(R"({"location": ")") + Location + R"(", "vendor": "0x7357", "device": "0x2468")";
            if (!Wire.empty()) text += R"(, "wire": )" + Wire;
            return text + "}";
        };
        sim::load_machine(R"({"functions": [)" + entry("0000:01:00.0", Wire0) + ", " + entry("0000:01:00.1", Wire1) + "]}");
        ASSERT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);
        vektest::Install(&module_);
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        for (UINT32 i = 0; i < 2; ++i) {
            nodes_[i] = ToskGetNthAdapter(list_, i);
            ASSERT_NE(nodes_[i], nullptr);
            if (i >= Count) continue;
            ASSERT_EQ(ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, nodes_[i]), VEK_SUCCESS);
            vektest::FillPeerBackEnd(nodes_[i]);
        }
        VekEnableDebugPrint(0);
        VekGetTimeStampsPerMillisecond();  // measured once per process: not inside a timed run
        log_start_ = Log().size();
    }
    // Joins the two functions' ends.
    void Join() {
        for (UINT32 i = 0; i < 2; ++i) {
            vektest::TestModule::Function &function = module_.Functions[Key(i)];
            function.Wired = true;
            function.Peer = Key(1 - i);
        }
    }
    void TearDown() override {
        g_refused_size = 0;
        VekEnableDebugPrint(0);
        ReleaseListAndMachine(&list_);
    }

    VEK_ADAPTER_HANDLE Handle(UINT32 I) const { return nodes_[I]->AdapterHandle; }
    vektest::TestModule::PeerPort &Port(UINT32 I) { return module_.PeerTests.Ports[Key(I)]; }
    UINT8 *Mac(UINT32 I) const { return nodes_[I]->PermanentNetAddress; }

    // Frames the function sends go to Sent (the far end sees them) and may be answered by Answer.
    void FarEnd(UINT32 I, std::function<void(const std::vector<UINT8> &)> Answer = nullptr) {
        Port(I).FarEnd = [this, I, Answer](UINT32, const std::vector<UINT8> &Frame) {
            sent_[I].push_back(Frame);
            if (Answer) Answer(Frame);
        };
    }
    // Frames that arrive one at a time, whenever the function's receive side is empty and looked at.
    void Feed(UINT32 I, std::vector<std::vector<UINT8>> Frames) {
        for (auto &frame : Frames) feed_[I].push_back(std::move(frame));
        Port(I).OnPoll = [this, I] {
            auto &queues = module_.Functions[Key(I)].Rx;
            bool empty = true;
            for (const auto &queue : queues) empty = empty && queue.empty();
            if (!empty || feed_[I].empty()) return;
            std::vector<UINT8> frame = std::move(feed_[I].front());
            feed_[I].pop_front();
            vektest::InjectFrame(Handle(I), 0, std::move(frame));
        };
    }
    void Arrive(UINT32 I, std::vector<UINT8> Frame, UINT32 Status = 0) {
        vektest::InjectFrame(Handle(I), 0, std::move(Frame), Status);
    }

    vektest::TestModule module_;
    TOSK_ADAPTER_NODE *list_ = nullptr;
    std::array<TOSK_ADAPTER_NODE *, 2> nodes_{};
    std::array<std::vector<std::vector<UINT8>>, 2> sent_;
    std::array<std::deque<std::vector<UINT8>>, 2> feed_;
};

}  // namespace peertest

// A node on the test module as an offloading loopback adapter, with the module's offload back end in its test
// table: the offload tests run through their slots, with link settings asking for MAC loopback.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "refusedalloc.h"
#include "loopback_fixture.h"
#include "refsums.h"
#include "toskoffloadtests.h"
#include "vektestbackend_offload.h"

// The allocation size the test program's wrapped allocator refuses (0: none).

namespace offloadtest {

using looptest::kFailedValidation;
using looptest::kMissing;
using looptest::kNotEnoughSpace;
using looptest::kNotImplemented;
inline constexpr UINT32 kNoTransmitResource = 0xC5DB7012u;
inline constexpr UINT32 kHwConfiguration = 0xC5DB7024u;
inline constexpr UINT32 kNoRscPackets = 0xC5DB7023u;
inline constexpr UINT32 kNoLink = 0xC5DA2008u;
inline constexpr UINT32 kProgressMask = 0x100000;

using TestSlot = VEK_STATUS (*)(TOSK_ADAPTER_NODE *, TOSK_TXRX_PARAMETERS *, VEK_LINK_SETTINGS *, UINT32 *);

class OffloadNode : public looptest::LoopbackNode {
  public:
    using Setup = std::function<void(vektest::TestModule &)>;

    void SetUp() override {
        LoopbackNode::SetUp();
        module_.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x7FFFFFFF);
        module_.RxQueues = 2;
    }
    void TearDown() override {
        g_refused_size = 0;
        LoopbackNode::TearDown();
    }
    // A fresh module given its switches by ModuleSetup, a fresh node with the offload back end.
    void Start(const Setup &ModuleSetup = nullptr) {
        Reopen(ModuleSetup);
        vektest::FillOffloadBackEnd(node_);
        ASSERT_EQ(VekInitializeOffloadCapabilities(node_->AdapterHandle), VEK_SUCCESS);
        std::memset(&settings_, 0, sizeof(settings_));
        settings_.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        params_->PacketsToSend = 10;
        params_->PacketSize = 128;
    }
    // Runs the test in Slot of the node's table with the MAC-loopback settings.
    VEK_STATUS Run(UINT32 Slot, UINT32 *StopFlag = nullptr) {
        TestSlot test = nullptr;
        std::memcpy(&test, reinterpret_cast<const UINT8 *>(&node_->FunctionTable) + (Slot - TOSK_FIRST_SLOT) * sizeof(void *),
                    sizeof(test));
        if (test == nullptr) return kNotImplemented;
        given_ = *params_;
        return test(node_, params_, &settings_, StopFlag);
    }
    // The caller's record after the last Run, byte for byte as it gave it: the test worked on its own copy.
    bool RecordAsGiven() const { return std::memcmp(params_, &given_, sizeof given_) == 0; }
    vektest::TestModule::OffloadSwitches &Offload() { return module_.Offload; }
    UINT32 OffloadSet() { return static_cast<UINT32>(VekGetOffloadMode(node_->AdapterHandle)); }
    // What every run leaves: no offload, no tunnel port, no tunnel filter, no open flow, the adapter stopped.
    void ExpectCleanAdapter(const std::string &Case) {
        EXPECT_EQ(OffloadSet(), 0u) << Case;
        EXPECT_TRUE(Offload().Tunnels.empty()) << Case;
        EXPECT_EQ(Offload().TunnelFilterQueue, -1) << Case;
        EXPECT_TRUE(Offload().Flows.empty()) << Case;
        EXPECT_FALSE(Loop().Started) << Case;
        EXPECT_GE(Loop().Stops, 1) << Case;
    }
    // Frames the adapter was asked to send, whole, in order (the tap sits on the transmit slot).
    void TapTransmit() {
        tapped_.clear();
        s_tap = this;
        s_transmit = node_->AdapterHandle->NdiFunctions.VekFuncTransmitDataOnQueue;
        node_->AdapterHandle->NdiFunctions.VekFuncTransmitDataOnQueue = [](VEK_ADAPTER_HANDLE Handle, UINT32 Queue,
                                                                           void *Data, UINT32 Length, UINT32 *Flags) {
            const auto *bytes = static_cast<const UINT8 *>(Data);
            if (bytes != nullptr) s_tap->tapped_.emplace_back(bytes, bytes + Length);
            return s_transmit(Handle, Queue, Data, Length, Flags);
        };
    }

    VEK_LINK_SETTINGS settings_{};
    TOSK_TXRX_PARAMETERS given_{};  // the caller's record as the last Run gave it
    std::vector<std::vector<UINT8>> tapped_;
    static inline OffloadNode *s_tap = nullptr;
    static inline VEK_TRANSMIT_DATA_ON_QUEUE s_transmit = nullptr;
};

// Big-endian reads of a frame on the wire.
inline UINT32 Be16(const std::vector<UINT8> &F, size_t At) { return static_cast<UINT32>(F[At]) << 8 | F[At + 1]; }

}  // namespace offloadtest

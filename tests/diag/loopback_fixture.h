// A node opened for transmit and receive on the test module acting as a loopback adapter, on a one-function
// machine with the simulated driver and its virtual clock; the engine's console (the debug log) can be read.
// Scenarios use only engine and public calls, so that another fixture can run them on a real module.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pci_i.h"
#include "simapi.h"
#include "simcard.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "diag_teardown.h"

namespace looptest {

inline constexpr UINT32 kMissing = 0xC5DB7014u;
inline constexpr UINT32 kFailedValidation = 0x45DB701Au;
inline constexpr UINT32 kVlanValidation = 0x45DB7020u;
inline constexpr UINT32 kTransmitFailure = 0xC5DB7004u;
inline constexpr UINT32 kNoLink = 0xC5DA2008u;
inline constexpr UINT32 kNotEnoughSpace = 0xC5DA0002u;
inline constexpr UINT32 kNotImplemented = 0xC5DA0003u;
inline constexpr UINT8 kOtherStation[6] = {0x02, 0x44, 0x44, 0x44, 0x44, 0x44};

class LoopbackNode : public ::testing::Test, public DriverConsole {
  public:
    void SetUp() override {
        module_.Loop.Enabled = true;
        module_.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    }
    // Opens the node with the module's switches as they stand.
    void Open() {
        LoadMachineAndConnect(R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
        vektest::Install(&module_);
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        node_ = ToskGetNthAdapter(list_, 0);
        ASSERT_NE(node_, nullptr);
        ASSERT_EQ(ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, node_), VEK_SUCCESS);
        ASSERT_NE(node_->PacketInfo, nullptr);
        params_ = ToskAllocateTxrxParametersStructure(TRUE);
        ASSERT_NE(params_, nullptr);
        params_->PacketSize = 128;
        params_->PacketVerifyPercentage = 100;
        params_->VerifyReceiveData = 1;
        ToskClearAdapterStatistics(node_);
        VekEnableDebugPrint(0);
        VekGetTimeStampsPerMillisecond();  // measured once per process: not inside a timed run
        log_start_ = Log().size();
    }
    // A fresh module, given its switches by Setup, and a fresh node: for tables of cases within one test.
    void Reopen(const std::function<void(vektest::TestModule &)> &Setup = nullptr) {
        TearDown();
        module_ = vektest::TestModule{};
        SetUp();
        if (Setup) Setup(module_);
        Open();
    }
    void TearDown() override {
        VekEnableDebugPrint(0);
        _VekFreeMemory(params_, __FILE__, __LINE__);
        params_ = nullptr;
        ReleaseListAndMachine(&list_);
    }

    // Milliseconds of virtual time a call takes.
    template <typename F>
    static double Millis(F &&Call) {
        const uint64_t start = sim::now_ns();
        Call();
        return static_cast<double>(sim::now_ns() - start) / 1e6;
    }

    VEK_STATUS RunLockStep(UINT32 *Stop = nullptr) {
        return _ToskGenericTestTransmitAndReceiveLockStep(node_, params_, node_->PermanentNetAddress, 0, nullptr, Stop);
    }
    const TOSK_DIAGS_STATS &Stats() const { return node_->DiagsStats; }
    vektest::TestModule::LoopbackSwitches &Loop() { return module_.Loop; }

    // A diagnostic frame to this node of Size bytes.
    std::vector<UINT8> Frame(UINT32 Size, const UINT8 *Destination = nullptr) {
        std::vector<UINT8> frame(TOSK_MAX_PACKET_SIZE, 0);
        params_->PacketSize = Size;
        const UINT16 length = _ToskBuildPacket(node_, params_, Destination != nullptr ? Destination : node_->PermanentNetAddress,
                                               0, nullptr, frame.data());
        frame.resize(length);
        return frame;
    }

    vektest::TestModule module_;
    TOSK_ADAPTER_NODE *list_ = nullptr;
    TOSK_ADAPTER_NODE *node_ = nullptr;
    TOSK_TXRX_PARAMETERS *params_ = nullptr;
};

}  // namespace looptest

// A node opened on the "regtest" function through the test-only module: its register and FIFO slots reach the
// function's model, its PHY, EEE and wake-up slots the models of vektestmodule_regs.h, and with Loop.Enabled its
// data path loops frames back. The engine's console (the debug log) can be read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "device.h"
#include "pci.h"
#include "pci_i.h"
#include "packet_buffer.h"
#include "regtest.h"
#include "simapi.h"
#include "simcard.h"
#include "toskpacket.h"
#include "toskregtests.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "vektestmodule_regs.h"
#include "diag_teardown.h"

namespace regtest {

inline constexpr const char *kLocation = "0000:01:00.0";
inline constexpr UINT32 kRegisterTestFailed = 0xC5DB8001u;
inline constexpr UINT32 kSyntaxError = 0xC5DB8016u;
inline constexpr UINT32 kInterruptFailed = 0xC5DB8002u;
inline constexpr UINT32 kNotSupported = 0xC5DB8014u;
inline constexpr UINT32 kFifoFailed = 0xC5DB8009u;
inline constexpr UINT32 kEepromFailed = 0xC5DB8006u;
inline constexpr UINT32 kLpiNotAchieved = 0xC5DB8022u;

class RegNode : public ::testing::Test, public DriverConsole {
  public:
    // Opens the node on a regtest function with the given fault switches (a JSON object).
    void Open(const std::string &Faults = "{}") {
        LoadMachineAndConnect(vektest::RegTestMachine(Faults));
        vektest::AttachHardware(module_, &hardware_);
        if (Extra) {
            auto base = module_.Filler;
            module_.Filler = [base, extra = Extra](VEK_ADAPTER_STRUCTURE *Adapter) {
                base(Adapter);
                extra(Adapter);
            };
        }
        vektest::Install(&module_);
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        node_ = ToskGetNthAdapter(list_, 0);
        ASSERT_NE(node_, nullptr);
        ASSERT_EQ(ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, node_), VEK_SUCCESS);
        VekEnableDebugPrint(0);
        VekGetTimeStampsPerMillisecond();
    }
    void TearDown() override {
        VekEnableDebugPrint(0);
        ReleaseListAndMachine(&list_);
        for (const std::string &path : files_) std::remove(path.c_str());
    }

    // A host file holding Text (scripts are read with the C library, from the host).
    std::string Script(const std::string &Text) {
        char path[] = "/tmp/regscriptXXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        FILE *file = fdopen(fd, "wb");
        std::fwrite(Text.data(), 1, Text.size(), file);
        std::fclose(file);
        files_.push_back(path);
        return path;
    }

    static sim::RegisterFile &Registers() {
        return dynamic_cast<sim::RegisterModel *>(sim::pci_device(kLocation))->bar(0);
    }
    static UINT32 Peek(UINT32 Offset) { return sim::register_peek(kLocation, 0, Offset); }
    static void Poke(UINT32 Offset, UINT32 Value) { Registers().poke(Offset, Value); }

    // Runs after the hardware's slots as the adapter opens.
    std::function<void(VEK_ADAPTER_STRUCTURE *)> Extra;
    vektest::TestModule module_;
    vektest::HardwareModel hardware_;
    TOSK_ADAPTER_NODE *list_ = nullptr;
    TOSK_ADAPTER_NODE *node_ = nullptr;
    std::vector<std::string> files_;
};

}  // namespace regtest

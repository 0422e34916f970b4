// Nodes of modules 0 and 3 on the simulated cards, opened the diagnostics library's own way: the machine with the
// given functions, the adapter list, the first supported adapter opened with the tools' flags or with transmit and
// receive. The library's log can be read, and a node's whole test table compared with the rows its facts choose.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accessmode.h"
#include "pci_i.h"
#include "simapi.h"
#include "tosk.h"
#include "toskbackend.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekdebug.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestmodule.h"
#include "diag_teardown.h"

namespace backendtest {

inline constexpr UINT32 kToolFlags = 0x60000000;
inline constexpr UINT32 kTxRxFlags = 0xE0000000;
inline const std::string kM144 = "0000:03:00.0";
inline const std::string kM402 = "0000:04:00.0";

inline std::string M144(const std::string &Extra = "") {
    return R"({"location": "0000:03:00.0", "vendor": "C41A", "device": "2D7F", "subsystem_vendor": "E6B9",
               "subsystem_device": "B3E4", "model": "m144", "nvm": "builtin:m144-placeholder-serial")" +
           Extra + "}";
}
inline std::string M402(const std::string &Device = "4A9C", const std::string &Extra = "") {
    return R"({"location": "0000:04:00.0", "vendor": "C41A", "device": ")" + Device +
           R"(", "subsystem_vendor": "E6B9", "subsystem_device": "D85B", "model": "m402",
               "nvm": "builtin:m402-byte-reversed-vpd",
               "bars": [{"type": "mem64", "size": "0x40000"}, {"type": "mem64", "size": "0x4000"}])" +
           Extra + "}";
}

class BackEnd : public ::testing::Test, public DriverConsole {
  protected:
    void TearDown() override {
        VekEnableDebugPrint(0);
        _VekFreeMemory(params_, __FILE__, __LINE__);
        params_ = nullptr;
        ReleaseListAndMachine(&list_);
    }

    // The machine with the given functions (and machine keys, "\"key\": value, " each); the first supported
    // adapter opened with Flags.
    TOSK_ADAPTER_NODE *Open(const std::string &Function, UINT32 Flags, bool Driverless = false,
                            const std::string &MachineKeys = "") {
        return OpenMachine("{" + MachineKeys + R"("functions": [)" + Function + "]}", Flags, Driverless);
    }

    // The same with a whole machine file's text.
    TOSK_ADAPTER_NODE *OpenMachine(const std::string &Machine, UINT32 Flags, bool Driverless = false) {
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(Machine);
        if (Driverless) {
            Global_XjDriverLessMode = TRUE;
        } else {
            EXPECT_EQ(testsupport::ConnectInRunMode(), VEK_SUCCESS);
        }
        EXPECT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        TOSK_ADAPTER_NODE *node = ToskGetNthAdapter(list_, 0);
        EXPECT_NE(node, nullptr);
        if (node == nullptr) return nullptr;
        EXPECT_EQ(ToskInitializeAdapter(Flags, node), VEK_SUCCESS);
        return node;
    }

    // The node's whole table against the rows its facts choose: every stored function in its slot, every other
    // slot null.
    template <typename Choose>
    static void ExpectTable(TOSK_ADAPTER_NODE *Node, Choose &&ChooseSlots) {
        TOSK_SLOT_CHOICE choices[TOSK_SLOT_COUNT];
        ChooseSlots(choices);
        TOSK_FUNCTION_TABLE expected;
        std::memset(static_cast<void *>(&expected), 0, sizeof expected);
        _ToskStoreSlotChoices(choices, &expected);
        for (UINT32 slot = TOSK_FIRST_SLOT; slot < TOSK_FIRST_SLOT + TOSK_SLOT_COUNT; ++slot) {
            void *have = nullptr;
            void *want = nullptr;
            std::memcpy(&have, reinterpret_cast<const char *>(&Node->FunctionTable) + (slot - 2) * sizeof(void *),
                        sizeof have);
            std::memcpy(&want, reinterpret_cast<const char *>(&expected) + (slot - 2) * sizeof(void *), sizeof want);
            EXPECT_EQ(have, want) << "slot " << slot;
        }
    }
    static std::string Choice(const TOSK_SLOT_CHOICE *Choices, UINT32 Slot) {
        const TOSK_SLOT_CHOICE &choice = Choices[Slot - TOSK_FIRST_SLOT];
        return choice.Name == nullptr ? "" : choice.Name;
    }

    TOSK_TXRX_PARAMETERS *Params() {
        params_ = ToskAllocateTxrxParametersStructure(TRUE);
        EXPECT_NE(params_, nullptr);
        params_->PacketSize = 256;
        params_->PacketVerifyPercentage = 100;
        params_->VerifyReceiveData = 1;
        params_->PacketsToSend = 50;
        return params_;
    }

    TOSK_ADAPTER_NODE *list_ = nullptr;
    TOSK_TXRX_PARAMETERS *params_ = nullptr;
};

}  // namespace backendtest

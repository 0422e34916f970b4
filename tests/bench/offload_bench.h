// One test-module adapter opened for the offload tests in MAC loopback, with the offload back end filled and a
// parameter record: the fixture of the offload benchmarks. Setup sets the module's switches before the open.
#pragma once

#include <cstdlib>
#include <functional>

#include "pci_i.h"
#include "simapi.h"
#include "toskpacket.h"
#include "tosktxrx.h"
#include "vekidentity.h"
#include "vekmemory.h"
#include "vekos.h"
#include "vektestbackend_offload.h"
#include "vektestmodule.h"

// Builds a ready adapter for a benchmark: it sets up the embedded module, simulates a machine with
// one PCI function, connects, installs the module, then lists and initializes the adapter and
// allocates the parameters. A step that reports failure aborts the process, so a constructed
// object has non-null Node and Params. A benchmark passes Node, Params and Settings to a test
// function. Node comes out of List, so it must not be used once the destructor has freed the list.
struct OffloadBenchNode {
    vektest::TestModule Module;
    TOSK_ADAPTER_NODE *List = nullptr;
    TOSK_ADAPTER_NODE *Node = nullptr;
    TOSK_TXRX_PARAMETERS *Params = nullptr;
    VEK_LINK_SETTINGS Settings{};

    explicit OffloadBenchNode(const std::function<void(vektest::TestModule &)> &Setup) {
        Module.Loop.Enabled = true;
        Module.Loop.Record = false;
        Module.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
        Module.SupportedOffload = static_cast<VEK_OFFLOAD_CAPABILITIES>(0x7FFFFFFF);
        // Runs after the defaults above so a caller can override them, and before the install and
        // the open, which must already find its switches in place.
        Setup(Module);
        Global_VekDeviceFileDescriptor = -1;
        Global_XjDriverLessMode = FALSE;
        _VekClearPciTables();
        _VekClearAdapterTable();
        sim::load_machine(R"({"functions": [{"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})");
        if (VekConnectToDriver() != VEK_SUCCESS) std::abort();
        vektest::Install(&Module);
        if (ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &List) != VEK_SUCCESS) std::abort();
        Node = ToskGetNthAdapter(List, 0);
        if (Node == nullptr || ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, Node) != VEK_SUCCESS) std::abort();
        vektest::FillOffloadBackEnd(Node);
        if (VekInitializeOffloadCapabilities(Node->AdapterHandle) != VEK_SUCCESS) std::abort();
        Params = ToskAllocateTxrxParametersStructure(TRUE);
        if (Params == nullptr) std::abort();
        Settings.LoopbackMode = VEK_LOOPBACK_MODE_MAC;
    }
    ~OffloadBenchNode() {
        _VekFreeMemory(Params, __FILE__, __LINE__);
        ToskFreeAdapterList(&List);
        vektest::Uninstall();
        sim::load_default_machine();
    }
    // A copy would free Params and List twice.
    OffloadBenchNode(const OffloadBenchNode &) = delete;
    OffloadBenchNode &operator=(const OffloadBenchNode &) = delete;
};

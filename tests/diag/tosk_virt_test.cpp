// The virtualisation and receive-filter tests on the test module: the virtual adapter list, the IOV test with
// its mailbox check and two-function exchange, the transmit-and-receive run on one function, VMDq set-up,
// classification and test, both VLAN tests and the receive-filter test; with the module's VFs opening as nodes
// and its internal switch, receive-address table, promiscuous modes and pools.
#include <array>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "refusedalloc.h"
#include "loopback_fixture.h"
#include "vekgeneric.h"
#include "toskvirttests.h"
#include "vektestbackend_virt.h"


namespace looptest {
namespace diag_tosk_virt_test {

// The expected statuses are compared as whole 32-bit values, so a test also fails when the code
// under test fails in another way than the one intended.
constexpr UINT32 kNotSupported = 0xC5DB8014u;
constexpr UINT32 kListNotGenerated = 0xC5DB7016u;
constexpr UINT32 kUnexpectedPacket = 0xC5DB7022u;
constexpr UINT32 kAdapterNotReady = 0xC5DB600Cu;
constexpr UINT32 kAllocationFailed = 0xC5DA2013u;
constexpr UINT32 kHardwareFailure = 0xC5DA2019u;
constexpr UINT16 kVfDevice = 0x2469;
// Assigned to g_refused_size to make the VMDq test's buffer allocation fail. It has to match the
// size that test asks for, otherwise nothing is refused and the kNotEnoughSpace check cannot hold.
constexpr size_t kVmdqBufferSizeForTest = TOSK_MAX_PACKET_SIZE;

// The PF at 01:00.0 and the functions of its two VFs.
constexpr const char *kTwoVfs = R"({"functions": [
  {"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"},
  {"location": "0000:01:10.0", "vendor": "0x7357", "device": "0x2469"},
  {"location": "0000:01:10.1", "vendor": "0x7357", "device": "0x2469"}]})";
// Function 01:10.1 is left out: enabling two VFs still succeeds here, but the second has no
// function to be found on the bus.
constexpr const char *kOneVf = R"({"functions": [
  {"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"},
  {"location": "0000:01:10.0", "vendor": "0x7357", "device": "0x2469"}]})";
constexpr const char *kNoVf = R"({"functions": [
  {"location": "0000:01:00.0", "vendor": "0x7357", "device": "0x2468"}]})";

// Serves as the leak check: 1 means the PF alone is open, 3 means the PF and both VFs. A VF that a
// test or a failing path forgot to release shows up as a higher count.
UINT32 OpenAdapters() {
    UINT32 open = 0;
    for (VEK_ADAPTER_STRUCTURE *entry : Global_VekAdapters) open += entry != nullptr;
    return open;
}

// The PF's node with the module's virtualisation back end, on a machine that lists the VFs' functions.
class Virt : public LoopbackNode {
  public:
    // The order matters: the machine and module must be in place before the list is generated, and
    // node_ exists only once the list does. Settings that have to act while the adapter opens must
    // therefore be made before this call, and those on node_ after it.
    void OpenOn(const char *Machine = kTwoVfs) {
        LoadMachineAndConnect(Machine);
        vektest::Install(&module_);
        ASSERT_EQ(ToskGenerateAdapterList(TOSK_LIST_SUPPORTED_DEVICES, FALSE, &list_), VEK_SUCCESS);
        // The machine describes up to three functions, yet one is expected, since VFs appear only
        // after VekEnableVirtualDevices.
        ASSERT_EQ(ToskGetNumberOfAdaptersInList(list_), 1u) << "disabled VFs are not on the bus";
        node_ = ToskGetNthAdapter(list_, 0);
        ASSERT_EQ(ToskInitializeAdapter(VEK_INIT_FLAG_TX_RX, node_), VEK_SUCCESS);
        // Fills in the default form of the back end; the client VLAN test calls this again with
        // true to get the other form.
        vektest::FillVirtBackEnd(node_);
        params_ = ToskAllocateTxrxParametersStructure(TRUE);
        ASSERT_NE(params_, nullptr);
        params_->PacketSize = 128;
        VekEnableDebugPrint(0);
        VekGetTimeStampsPerMillisecond();
    }
    // A fresh module given its switches by Setup, on Machine.
    void ReopenOn(const std::function<void(vektest::TestModule &)> &Setup, const char *Machine = kTwoVfs) {
        // The old adapters are closed while the old module still exists; only then is the module
        // replaced. Everything kept from before, such as node_ or a changed function table, is
        // gone afterwards and must be set again.
        TearDown();
        // A new module starts its counters and failure switches afresh. This is why tests can
        // compare Sent, Stops or Starts with absolute numbers in each pass of a case loop.
        module_ = vektest::TestModule{};
        SetUp();
        // Runs before the adapter opens, so that limits such as the number of supported VFs or
        // queues are already in force then. An empty function, as from nullptr, is skipped.
        if (Setup) Setup(module_);
        OpenOn(Machine);
    }
    // The refusal size is global and would carry over into the next test if a failed ASSERT left a
    // test before its own reset. The VFs are released before the base class closes the PF they
    // belong to.
    void TearDown() override {
        g_refused_size = 0;
        FreeVfs();
        LoopbackNode::TearDown();
    }
    // Passes the pointer's address, because TearDown calls this again after tests that already
    // freed the list, and also in tests that never opened one. The repeated call must find nothing
    // left to free.
    void FreeVfs() { ToskFreeAdapterList(&vfs_); }
    vektest::TestModule::VirtSwitches &V() { return module_.Virt; }
    // VF n has the address computed for index n + 1, so VF 0 uses index 1; index 0 is left to the
    // PF.
    static std::array<UINT8, 6> VfAddress(const UINT8 *Pf, UINT32 Vf) {
        std::array<UINT8, 6> address{};
        _VekComputeMacAddress(Pf, Vf + 1, address.data());
        return address;
    }
    // Goes through the node's function table, so it runs whatever FillVirtBackEnd or a test has
    // put in the slot.
    VEK_STATUS Slot67() { return node_->FunctionTable.ToskFuncTestIov(node_, &stop_); }

    // Owned by the fixture: a list stored here is freed in TearDown even when an ASSERT ends the
    // test early.
    TOSK_ADAPTER_NODE *vfs_ = nullptr;
    // The stop flag handed to the routines under test. It stays zero in this file, so no run is
    // cut short by it.
    UINT32 stop_ = 0;
};

// ---- The virtual adapter list -------------------------------------------------------------------------------------

TEST_F(Virt, VirtualListHoldsTheEnabledFunctionsOpenedInTheAdaptersOrder) {
    OpenOn();
    TOSK_ADAPTER_NODE *list = nullptr;
    EXPECT_EQ(ToskGenerateVirtualAdapterList(node_->AdapterHandle, &list), kListNotGenerated) << "none enabled";
    // The output pointer is left null on failure, so a caller can test the list as well as the
    // status.
    EXPECT_EQ(list, nullptr);
    // Status 1 answers a missing argument. A null adapter handle is treated differently: the next
    // check expects the same code as for an adapter without enabled VFs.
    EXPECT_EQ(ToskGenerateVirtualAdapterList(node_->AdapterHandle, nullptr), 1u);
    EXPECT_EQ(ToskGenerateVirtualAdapterList(nullptr, &list), kListNotGenerated) << "no adapter, no list";

    ASSERT_EQ(VekEnableVirtualDevices(node_->AdapterHandle, 2, TRUE), VEK_SUCCESS);
    ASSERT_EQ(ToskGenerateVirtualAdapterList(node_->AdapterHandle, &list), VEK_SUCCESS);
    ASSERT_EQ(ToskGetNumberOfAdaptersInList(list), 2u);
    for (UINT32 vf = 0; vf < 2; ++vf) {
        TOSK_ADAPTER_NODE *element = ToskGetNthAdapter(list, vf);
        EXPECT_EQ(_VekLocationDevice(element->DeviceLocation), 0x10u);
        // The position in the list equals the function number, so callers can use the list index
        // as the VF index.
        EXPECT_EQ(_VekLocationFunction(element->DeviceLocation), vf);
        ASSERT_NE(element->AdapterHandle, nullptr) << "every function of the list is opened";
        EXPECT_EQ(element->VekDevice.DeviceId, kVfDevice);
        // Generating the list opens the functions without traffic resources. ToskFindAndInitVfs is
        // the call that gives them flags, as the next test shows.
        EXPECT_EQ(ToskGetVekInitFlags(element), 0u);
        EXPECT_EQ(VekGetAdapterAppContext(element->AdapterHandle), element) << "the element owns its adapter";
    }
    // The PF and its two VFs.
    EXPECT_EQ(OpenAdapters(), 3u);
    ToskFreeAdapterList(&list);
    EXPECT_EQ(OpenAdapters(), 1u) << "freeing the list releases the functions";
}

TEST_F(Virt, FindAndInitOpensTheFirstFunctionsForTraffic) {
    OpenOn();
    EXPECT_EQ(ToskFindAndInitVfs(nullptr, 2), nullptr);
    EXPECT_EQ(ToskFindAndInitVfs(node_, 2), nullptr) << "no VF enabled";
    ASSERT_EQ(VekEnableVirtualDevices(node_->AdapterHandle, 2, TRUE), VEK_SUCCESS);

    // MaxVfs limits how many functions are prepared for traffic, not how many are listed. With 1,
    // the list still has two elements, the first with flags 0xFF000000 and the second with 0; with
    // 5, the result is the same as with 2.
    const struct {
        UINT32 MaxVfs;
        UINT32 Flags[2];
    } cases[] = {{0, {0, 0}}, {1, {0xFF000000u, 0}}, {2, {0xFF000000u, 0xFF000000u}}, {5, {0xFF000000u, 0xFF000000u}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.MaxVfs);
        // Called in each case, so that the message counts below concern this case only.
        Console(0x100000);
        vfs_ = ToskFindAndInitVfs(node_, c.MaxVfs);
        ASSERT_EQ(ToskGetNumberOfAdaptersInList(vfs_), 2u);
        for (UINT32 vf = 0; vf < 2; ++vf) {
            TOSK_ADAPTER_NODE *element = ToskGetNthAdapter(vfs_, vf);
            EXPECT_EQ(ToskGetVekInitFlags(element), c.Flags[vf]);
            // A function beyond MaxVfs has no traffic set-up, so its packet information and
            // address are not checked.
            if (c.Flags[vf] != 0) {
                EXPECT_NE(element->PacketInfo, nullptr);
                EXPECT_EQ(VfAddress(node_->PermanentNetAddress, vf),
                          (std::array<UINT8, 6>{element->PermanentNetAddress[0], element->PermanentNetAddress[1],
                                                element->PermanentNetAddress[2], element->PermanentNetAddress[3],
                                                element->PermanentNetAddress[4], element->PermanentNetAddress[5]}))
                    << "a VF answers its own address";
            }
        }
        // The VF form of the location: device 0x10 function 1 reads as device 48, function 0.
        const std::string log = Written();
        EXPECT_EQ(Count(log, " Found VF #0 at 1/16.0\n"), c.MaxVfs >= 1 ? 1u : 0u) << log;
        // 48 is 16 + 32: the device number 0x10 keeps the low five bits and function 1 adds the
        // bit above them.
        EXPECT_EQ(Count(log, " Found VF #1 at 1/48.0\n"), c.MaxVfs >= 2 ? 1u : 0u) << log;
        // Must come before the next case overwrites vfs_, or the list would be lost and its
        // functions would stay open.
        FreeVfs();
        EXPECT_EQ(OpenAdapters(), 1u);
    }
}

TEST_F(Virt, FunctionsThatCannotBeReadOrOpenedAreLeftOutOrListedClosed) {
    OpenOn(kOneVf);
    // Enabling succeeds for two although the machine has only one VF function; the gap shows only
    // when the list is built.
    ASSERT_EQ(VekEnableVirtualDevices(node_->AdapterHandle, 2, TRUE), VEK_SUCCESS);
    vfs_ = ToskFindAndInitVfs(node_, 2);
    EXPECT_EQ(ToskGetNumberOfAdaptersInList(vfs_), 1u) << "the second VF's function is not on the bus";
    FreeVfs();

    // A function the module refuses to open is listed all the same, with no adapter; reopening it fails.
    ReopenOn(nullptr);
    ASSERT_EQ(VekEnableVirtualDevices(node_->AdapterHandle, 2, TRUE), VEK_SUCCESS);
    // Set after the PF has opened and before the VFs do, so that only the VFs are refused.
    module_.FailInitialize = true;
    Console(0x100000);
    vfs_ = ToskFindAndInitVfs(node_, 2);
    // The list length does not say how many VFs are usable. Code that walks the list has to check
    // AdapterHandle before using an element.
    ASSERT_EQ(ToskGetNumberOfAdaptersInList(vfs_), 2u);
    EXPECT_EQ(ToskGetNthAdapter(vfs_, 0)->AdapterHandle, nullptr);
    EXPECT_EQ(Count(Written(), " Couldn't init VF adapter #1. Failed code 0x"), 1u) << Written();
    module_.FailInitialize = false;
}

// ---- The IOV test --------------------------------------------------------------------------------------------------

TEST_F(Virt, IovWithTwoFunctionsPassesAndLeavesThemDisabledAndReleased) {
    OpenOn();
    Console(0x100000);
    EXPECT_EQ(Slot67(), VEK_SUCCESS);
    const std::string log = Written();
    EXPECT_EQ(Count(log, " _ToskGenericTestIov: Enabling 2 VFs for testing.\n"), 1u) << log;
    EXPECT_EQ(Count(log, " _ToskTestIovTwoVfTxRx:Packet validated correctly.\n"), 1u) << log;
    EXPECT_EQ(Count(log, " _ToskGenericTestIov: Releasing virtual adapter 0\n"), 1u);
    EXPECT_EQ(Count(log, " _ToskGenericTestIov: Releasing virtual adapter 1\n"), 1u);
    EXPECT_EQ(Count(log, "_ToskGenericTestIov: returning code 0x00000000 - "), 1u) << log;
    EXPECT_EQ(V().Switched, 1u) << "one frame went from one VF to the other";
    // 2 × 500 frames from the single-function runs plus 1 from the exchange make 1001. It is a
    // lower bound, so further frames do not fail the test.
    EXPECT_GE(module_.Loop.Sent, 1001u) << "500 frames on each VF, then the exchange";
    // The IOV test has to undo its own enabling even on success, since the fixture checks the
    // module's count rather than resetting it.
    EXPECT_EQ(module_.VfsEnabled, 0u);
    EXPECT_EQ(OpenAdapters(), 1u);
    EXPECT_TRUE(module_.VfRecords.empty()) << "the mailbox check released its VF handle";
}

// Enabled and Exchanged show how far each case gets. The support and link checks come before the
// VFs are enabled; the search for the VFs and the mailbox check come after that, and the exchange
// follows the mailbox check. A corrupted mailbox therefore gives Enabled true and Exchanged false,
// while a broken switch gives both true.
TEST_F(Virt, IovFailures) {
    const struct {
        const char *Name;
        const char *Machine;
        std::function<void(vektest::TestModule &)> Setup;
        UINT32 Expected;
        bool Enabled;       // the VFs were enabled (and so disabled again)
        bool Exchanged;     // the two-function exchange ran
        const char *Line;
    } cases[] = {
        {"one VF supported", kTwoVfs, [](vektest::TestModule &m) { m.VfsSupported = 1; }, kNotSupported, false, false,
         " _ToskGenericTestIov: Error no supported VF's.\n"},
        {"none supported", kTwoVfs, [](vektest::TestModule &m) { m.VfsSupported = 0; }, kNotSupported, false, false,
         " _ToskGenericTestIov: Error no supported VF's.\n"},
        {"no link", kTwoVfs,
         [](vektest::TestModule &m) {
             // The missing link counts only if the test needs one, so the case also clears the
             // loopback mode here and selects the external mode on the node below.
             m.Loop.NoLink = true;
             m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
         },
         kNoLink, false, false, " _ToskGenericTestIov: Could establish link error code 0xc5da2008 - "},
        {"switch broken", kTwoVfs, [](vektest::TestModule &m) { m.Virt.SwitchBroken = true; }, kMissing, true, true,
         "_ToskGenericTestIov: returning code 0xc5db7014 - "},
        {"mailbox corrupts", kTwoVfs, [](vektest::TestModule &m) { m.Virt.MailboxCorrupts = true; }, kMissing, true,
         false, "_ToskGenericTestIov: returning code 0xc5db7014 - "},
        {"second VF missing", kOneVf, nullptr, kNotSupported, true, false, " _ToskGenericTestIov: VF[1] not found.\n"},
        {"no VF function", kNoVf, nullptr, kListNotGenerated, true, false,
         " _ToskGenericTestIov: VF adapter list not found.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ReopenOn(c.Setup, c.Machine);
        // Has to follow ReopenOn, which builds a new node with the default mode.
        if (c.Machine == kTwoVfs && c.Expected == kNoLink) node_->DefaultLoopbackMode = 4;  // external: needs a link
        Console(0x100000);
        EXPECT_EQ(Slot67(), c.Expected);
        const std::string log = Written();
        EXPECT_EQ(Count(log, c.Line), 1u) << log;
        // The message is expected whenever enabling happened, whatever failed afterwards, and must
        // be absent when the test ended earlier.
        EXPECT_EQ(Count(log, "Disabling virtual functions in config space\n"), c.Enabled ? 1u : 0u) << log;
        EXPECT_EQ(Count(log, "Entering _ToskTestIovTwoVfTxRx"), c.Exchanged ? 1u : 0u) << log;
        // Holds for each row: a failing path may leave neither enabled VFs nor open VF adapters
        // behind.
        EXPECT_EQ(module_.VfsEnabled, 0u);
        EXPECT_EQ(OpenAdapters(), 1u);
    }
}

TEST_F(Virt, IovWithoutLoopbackModeEndsWithTheSetUpStatus) {
    OpenOn();
    // Changed after opening, so the adapter itself comes up normally and only the loopback set-up
    // inside the IOV test fails. That is before the VFs are enabled.
    node_->DefaultLoopbackMode = 0;
    Console(0x100000);
    EXPECT_EQ(Slot67(), kNotImplemented);
    EXPECT_EQ(Count(Written(), " _ToskGenericTestIov: Could not setup loopback mode code 0xc5da0003 - "), 1u);
    EXPECT_EQ(module_.VfsEnabled, 0u);
}

TEST_F(Virt, MailboxSlotCaller) {
    OpenOn();
    UINT32 stop = 0;
    // Each of the three arguments is left out in turn, the other two being valid, so each check is
    // exercised alone.
    EXPECT_EQ(_ToskTestIovMailbox(nullptr, node_, &stop), 1u);
    EXPECT_EQ(_ToskTestIovMailbox(node_, nullptr, &stop), 1u);
    EXPECT_EQ(_ToskTestIovMailbox(node_, node_, nullptr), 1u);
    // An empty slot is reported as not implemented and is not called.
    node_->FunctionTable.ToskFuncTestIovMailbox = nullptr;
    EXPECT_EQ(_ToskTestIovMailbox(node_, node_, &stop), kNotImplemented);
    // A lambda without captures converts to the plain function pointer of the slot. It ignores its
    // arguments, which is why the PF's node can be passed for the VF as well.
    node_->FunctionTable.ToskFuncTestIovMailbox = [](TOSK_ADAPTER_NODE *, TOSK_ADAPTER_NODE *, UINT32 *) -> VEK_STATUS {
        return 0x12345678u;
    };
    EXPECT_EQ(_ToskTestIovMailbox(node_, node_, &stop), 0x12345678u) << "the slot's result as it is";
}

// The exchange on two opened VFs, called directly.
class TwoVfs : public Virt {
  public:
    // Opens everything itself, so tests of this class need no OpenOn first, and a case loop can
    // call it repeatedly. The VFs must be enabled before ToskFindAndInitVfs, which otherwise
    // returns no list.
    void Open2(const std::function<void(vektest::TestModule &)> &Setup = nullptr) {
        ReopenOn(Setup);
        ASSERT_EQ(VekEnableVirtualDevices(node_->AdapterHandle, 2, TRUE), VEK_SUCCESS);
        // Stored in the fixture's member, so the next Open2 frees it through ReopenOn and
        // TearDown.
        vfs_ = ToskFindAndInitVfs(node_, 2);
        ASSERT_EQ(ToskGetNumberOfAdaptersInList(vfs_), 2u);
    }
    TOSK_ADAPTER_NODE *Vf(UINT32 N) { return ToskGetNthAdapter(vfs_, N); }
};

TEST_F(TwoVfs, ExchangeRequiresTheWholeFrame) {
    const struct {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        UINT32 Expected;
    } cases[] = {
        {"whole", nullptr, VEK_SUCCESS},
        {"cut to half", [](vektest::TestModule &m) { m.Virt.SwitchTruncates = true; }, kMissing},
        {"switch broken", [](vektest::TestModule &m) { m.Virt.SwitchBroken = true; }, kMissing},
        {"transmit fails", [](vektest::TestModule &m) { m.Loop.FailTransmit = {0}; }, kHardwareFailure},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Open2(c.Setup);
        UINT32 stop = 0;
        // Taken after opening, so the check counts only the stops made by the exchange, whatever
        // preparing the VFs did before.
        const int stops = module_.Loop.Stops;
        EXPECT_EQ(_ToskTestIovTwoVfTxRx(Vf(0), Vf(1), &stop), c.Expected);
        // Expected in each row: the exchange stops both functions after a failed transmit just as
        // after a success.
        EXPECT_EQ(module_.Loop.Stops, stops + 2) << "both functions stopped";
        // Guards back(), which is undefined on an empty vector. A failed transmit is expected in
        // the log too, so this holds in each row.
        ASSERT_FALSE(module_.Loop.TxLengths.empty());
        // The frame leaves at full length even in the truncating case. The cut happens in the
        // switch, so the failure there comes from what the receiver sees, not from a short
        // transmit.
        EXPECT_EQ(module_.Loop.TxLengths.back(), TOSK_IOV_FRAME_SIZE);
    }
    EXPECT_EQ(_ToskTestIovTwoVfTxRx(nullptr, Vf(1), nullptr), 1u);
}

TEST_F(TwoVfs, TransmitAndReceiveOnOneFunction) {
    Open2();
    EXPECT_EQ(ToskTestIovTransmitAndReceive(nullptr, nullptr), 1u);
    // Used as a base for the count and, below, as the index of this run's first entry in
    // TxLengths.
    const UINT64 sent = module_.Loop.Sent;
    EXPECT_EQ(ToskTestIovTransmitAndReceive(Vf(1), &stop_), VEK_SUCCESS);
    EXPECT_EQ(module_.Loop.Sent - sent, 500u);
    // The statistics belong to the node, so these 500 are what this VF received. Together with
    // zero compare errors, they show that each frame sent came back intact.
    EXPECT_EQ(Vf(1)->DiagsStats.PacketsReceived, 500u);
    EXPECT_EQ(Vf(1)->DiagsStats.DataCompareErrors, 0u);
    // Random sizes of 64 to 1500 bytes with advanced descriptors both ways.
    for (UINT64 i = sent; i < module_.Loop.Sent; ++i) {
        EXPECT_GE(module_.Loop.TxLengths[i], 64u);
        EXPECT_LE(module_.Loop.TxLengths[i], 1500u);
    }
    EXPECT_EQ(module_.Offload.TxDescriptorType, 1);
    EXPECT_EQ(module_.Offload.RxDescriptorType, 1);
}

TEST_F(TwoVfs, TransmitAndReceivePreparationFailures) {
    const struct {
        // Slot selects the module function made to fail, and Mask the debug output in which the
        // matching line appears; the masks differ because the messages are not all printed at the
        // same level.
        UINT32 Slot;
        UINT32 Mask;
        const char *Line;
    } cases[] = {
        {4, 0x800, "ToskTestIovTransmitAndReceive: Adapter reset failed\n"},
        {54, 0x18, "ToskTestIovTransmitAndReceive: Could not enable transmit unit\n"},
        {55, 0x18, "ToskTestIovTransmitAndReceive: Could not enable receive unit\n"},
        {69, 0x18, "ToskTestIovTransmitAndReceive: Could not set transmit descriptor type\n"},
        {68, 0x18, "ToskTestIovTransmitAndReceive: Could not set receive descriptor type\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Slot);
        Open2();
        const UINT64 sent = module_.Loop.Sent;
        const int stops = module_.Loop.Stops;
        // Set after Open2, because opening the adapters may use the same functions and must not
        // fail.
        module_.FailSlot = c.Slot;
        Console(c.Mask);
        // The same status is expected for each preparation step, so only the message tells which
        // one failed.
        EXPECT_EQ(ToskTestIovTransmitAndReceive(Vf(0), &stop_), kAdapterNotReady);
        EXPECT_EQ(Count(Written(), c.Line), 1u) << Written();
        EXPECT_EQ(module_.Loop.Sent, sent) << "nothing sent";
        EXPECT_EQ(module_.Loop.Stops, stops + 1) << "the adapter stopped all the same";
        // Back to a value that matches no slot before the next Open2 closes the adapters, so the
        // clean-up does not meet the failure.
        module_.FailSlot = 0xFFFFFFFF;
    }
}

TEST_F(TwoVfs, TransmitAndReceiveRunsOnceMoreAfterAFailure) {
    // One lost frame spoils the first run. The switch stays set, but the second run still passes.
    Open2([](vektest::TestModule &m) { m.Loop.Drop = {3}; });
    const int resets = module_.Loop.Resets;
    EXPECT_EQ(ToskTestIovTransmitAndReceive(Vf(0), &stop_), VEK_SUCCESS) << "the second run passes";
    // Two resets mean that exactly one repetition took place.
    EXPECT_EQ(module_.Loop.Resets, resets + 2) << "reset before each run";
}

// ---- VMDq --------------------------------------------------------------------------------------------------------

struct VmdqCase {
    const char *Name;
    // In each row RxQueues equals Pools × QueuesPerPool, for example 3 × 2 = 6. A new row should
    // keep to this so that each pool has its queues. With more entries than pools, such as 12 on
    // 4, several addresses share a pool.
    UINT32 RarEntries, Pools, QueuesPerPool;
    bool Contiguous;
    UINT32 RxQueues;
};

TEST_F(Virt, VmdqFramesLandOnTheQueueOfTheirEntrysPool) {
    const VmdqCase cases[] = {
        {"a pool per entry", 4, 4, 1, true, 4},
        {"more entries than pools", 12, 4, 1, true, 4},
        {"contiguous pools of two queues", 8, 3, 2, true, 6},
        {"interleaved pools of two queues", 7, 3, 2, false, 6},
    };
    for (const VmdqCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Capturing the case by reference is fine because ReopenOn calls the function before it
        // returns. Queue and pool counts have to be set this early, ahead of opening.
        ReopenOn([&](vektest::TestModule &m) {
            m.Virt.RarEntries = c.RarEntries;
            m.Virt.Pools = c.Pools;
            m.Virt.QueuesPerPool = c.QueuesPerPool;
            m.Virt.ContiguousPools = c.Contiguous;
            m.RxQueues = c.RxQueues;
            m.TxQueues = c.RxQueues;
        });
        Console(0x900000);
        EXPECT_EQ(node_->FunctionTable.ToskFuncTestVMDqSupportInHw(node_, params_, nullptr, &stop_), VEK_SUCCESS);
        EXPECT_EQ(Count(Written(), "VMDq support test passed.\n"), 1u) << Written();
        // Every entry's address went out in turn, and the entries' table was written from entry 1 on.
        ASSERT_EQ(module_.Loop.Sent, TOSK_VMDQ_TEST_FRAMES);
        // Starts at 1, as entry 0 holds the station's own address.
        for (UINT32 entry = 1; entry < c.RarEntries; ++entry) {
            std::array<UINT8, 6> expected{};
            _VekComputeMacAddress(node_->PermanentNetAddress, entry, expected.data());
            EXPECT_EQ(V().Rar[entry], expected) << entry;
        }
        EXPECT_EQ(module_.Calls[219], 2) << "classification on, then off";
        EXPECT_FALSE(V().Classification);
        // The per-queue statistics exist only during the test; a null pointer shows that they were
        // released and not left dangling.
        EXPECT_EQ(node_->MultiQueueStats, nullptr);
        EXPECT_FALSE(module_.Loop.Started);
        // The set-up selects queues in turn, so the undo must return to queue 0 for later tests
        // that use a single queue.
        EXPECT_EQ(module_.CurrentRxQueue, 0u);
    }
}

TEST_F(Virt, VmdqFailuresLeaveTheAdapterStoppedAndClassificationOff) {
    const struct {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        UINT32 Expected;
        // Tells a failure found by checking received frames from one found before any traffic.
        // Only misrouting needs frames to be noticed.
        bool Sends;
    } cases[] = {
        {"misrouted", [](vektest::TestModule &m) { m.Virt.PoolsMisrouted = true; }, kFailedValidation, true},
        {"no pools", [](vektest::TestModule &m) { m.Virt.Pools = 0; }, kNotSupported, false},
        {"no receive addresses", [](vektest::TestModule &m) { m.Virt.RarEntries = 0; }, kNotSupported, false},
        {"no queues per pool", [](vektest::TestModule &m) { m.Virt.QueuesPerPool = 0; }, kNotSupported, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ReopenOn([&](vektest::TestModule &m) {
            // The working values come first, so that the case's own Setup can override them, as
            // the row with zero pools does.
            m.Virt.Pools = 4;
            m.RxQueues = m.TxQueues = 4;
            c.Setup(m);
        });
        EXPECT_EQ(node_->FunctionTable.ToskFuncTestVMDqSupportInHw(node_, params_, nullptr, &stop_), c.Expected);
        EXPECT_EQ(module_.Loop.Sent != 0, c.Sends);
        EXPECT_FALSE(V().Classification);
        EXPECT_EQ(node_->MultiQueueStats, nullptr);
        EXPECT_FALSE(module_.Loop.Started);
        // One stop is expected even in the rows that end before sending, so the clean-up does not
        // depend on traffic having started.
        EXPECT_EQ(module_.Loop.Stops, 1);
    }

    // Refused buffers: nothing sent, the same clean-up.
    ReopenOn([](vektest::TestModule &m) {
        m.Virt.Pools = 4;
        m.RxQueues = m.TxQueues = 4;
    });
    // Set only after opening, which has allocations of its own, and cleared right after the call.
    g_refused_size = kVmdqBufferSizeForTest;
    EXPECT_EQ(node_->FunctionTable.ToskFuncTestVMDqSupportInHw(node_, params_, nullptr, &stop_), kNotEnoughSpace);
    g_refused_size = 0;
    EXPECT_EQ(module_.Loop.Sent, 0u);
    EXPECT_FALSE(V().Classification);
    EXPECT_EQ(node_->MultiQueueStats, nullptr);
    EXPECT_EQ(module_.Loop.Stops, 1);

    // A set-up that fails ends the test before anything starts.
    ReopenOn([](vektest::TestModule &m) {
        m.Virt.Pools = 4;
        // The same slot whose calls are counted as switching classification on and off. Opening
        // succeeds with it failing, so the fault strikes in the set-up.
        m.FailSlot = 219;
    });
    EXPECT_EQ(node_->FunctionTable.ToskFuncTestVMDqSupportInHw(node_, params_, nullptr, &stop_), kHardwareFailure);
    EXPECT_EQ(module_.Loop.Starts, 0);
}

TEST_F(Virt, ClassificationSetUpAndUndo) {
    ReopenOn([](vektest::TestModule &m) {
        m.Virt.RarEntries = 6;
        m.Virt.Pools = 2;
        m.Virt.QueuesPerPool = 2;
        m.RxQueues = 4;
    });
    UINT8 base[6] = {0x02, 0x11, 0x20, 0x33, 0x44, 0x55};
    // Opening may already have called these functions, so the checks below use differences from
    // these counts.
    const int selections = module_.Calls[177];
    const int frees = module_.Calls[50];
    EXPECT_EQ(_ToskGenericSetMacAddressPacketClassification(node_, base, 3, TRUE), VEK_SUCCESS);
    EXPECT_EQ(V().Rar.size(), 3u) << "entries 1 and 2 beside the own address";
    // The index is added in the third byte: 0x20 + 2 = 0x22, with the other bytes as in base.
    EXPECT_EQ(V().Rar[2], (std::array<UINT8, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(module_.Offload.TxDescriptorType, 0);
    EXPECT_EQ(module_.Offload.RxDescriptorType, 1);
    EXPECT_EQ(module_.Calls[177] - selections, 2) << "one queue per pool selected";
    // The last pool selected stays current: pool 1 × 2 queues per pool = queue 2.
    EXPECT_EQ(module_.CurrentRxQueue, 2u) << "pool 1 starts at queue 2";
    EXPECT_TRUE(V().Classification);

    // More entries than the table has: nothing written, the rest as before.
    EXPECT_EQ(_ToskGenericSetMacAddressPacketClassification(node_, base, 7, TRUE), VEK_SUCCESS);
    // 7 exceeds the 6 entries of the table. The call still succeeds, so a caller cannot tell from
    // the status that no address was written.
    EXPECT_EQ(V().Rar.size(), 3u);

    // Undoing needs no address, hence the null pointer.
    EXPECT_EQ(_ToskGenericSetMacAddressPacketClassification(node_, nullptr, 3, FALSE), VEK_SUCCESS);
    EXPECT_FALSE(V().Classification);
    EXPECT_EQ(module_.CurrentRxQueue, 0u);
    EXPECT_EQ(module_.Calls[50] - frees, 1) << "receive resources freed";

    // contiguous starts at 7 so that a written 1 differs from an untouched variable; the others
    // start at 0 and are expected to be non-zero.
    UINT32 entries = 0, pools = 0, per_pool = 0, contiguous = 7;
    EXPECT_EQ(_ToskGenericSetupVMDqForTest(node_, &entries, &pools, &per_pool, &contiguous, TRUE), VEK_SUCCESS);
    EXPECT_EQ(entries, 6u);
    EXPECT_EQ(pools, 2u);
    EXPECT_EQ(per_pool, 2u);
    EXPECT_EQ(contiguous, 1u);
}

// ---- VLAN --------------------------------------------------------------------------------------------------------

// Every id enabled but those given.
std::set<UINT32> AllIdsBut(std::initializer_list<UINT32> Disabled) {
    // Builds the full range from 0 to 4095 and then removes the given ids. An empty list therefore
    // means that every id is enabled.
    std::set<UINT32> ids;
    for (UINT32 id = 0; id < TOSK_VLAN_ID_COUNT; ++id) ids.insert(id);
    for (UINT32 id : Disabled) ids.erase(id);
    return ids;
}

TEST_F(Virt, VlanTestWithEveryIdEnabledSendsNothingInTheDisabledPhase) {
    ReopenOn([](vektest::TestModule &m) {
        m.Loop.VlanIds = AllIdsBut({});
        m.Loop.VlanStripping = true;
    });
    // A copy taken before the run, compared byte by byte afterwards, so a change to any setting is
    // noticed.
    const TOSK_TXRX_PARAMETERS given = *params_;
    EXPECT_EQ(node_->FunctionTable.ToskFuncTestVlan(node_, params_, nullptr, &stop_), VEK_SUCCESS);
    EXPECT_EQ(module_.Loop.Sent, 4096u) << "only the enabled phase's frames";
    EXPECT_FALSE(module_.Loop.VlanFiltering) << "filtering off at the end";
    // The caller's record as it gave it: the test's settings were its own copy's.
    EXPECT_EQ(std::memcmp(params_, &given, sizeof given), 0);
}

TEST_F(Virt, VlanTestSendsOneFrameOnEveryDisabledId) {
    const std::set<UINT32> disabled = {0, 7, 100, 4095};
    ReopenOn([&](vektest::TestModule &m) {
        m.Loop.VlanIds = AllIdsBut({0, 7, 100, 4095});
        m.Loop.VlanStripping = true;
    });
    Console(0x100000);
    EXPECT_EQ(node_->FunctionTable.ToskFuncTestVlan(node_, params_, nullptr, &stop_), VEK_SUCCESS);
    // 4096 + 4 = 4100: the disabled phase adds one frame for each disabled id.
    ASSERT_EQ(module_.Loop.Sent, 4096u + disabled.size());
    std::set<UINT32> tagged;
    for (size_t i = 4096; i < module_.Loop.TxFlags.size(); ++i) {
        // The upper 16 bits hold the id, and id 0 leaves them zero. The flag bit is what tells a
        // frame tagged with id 0 from an untagged one.
        EXPECT_NE(module_.Loop.TxFlags[i] & 0x4, 0u);
        tagged.insert(module_.Loop.TxFlags[i] >> 16);
    }
    // With the frame count checked above, equal sets mean that each disabled id was used exactly
    // once.
    EXPECT_EQ(tagged, disabled);
    // The enabled phase never tagged a disabled id.
    for (size_t i = 0; i < 4096; ++i) EXPECT_EQ(disabled.count(module_.Loop.TxFlags[i] >> 16), 0u) << i;
    EXPECT_EQ(Count(Written(), "VLAN Loopback function testing enabled VIDs returned 00000000\n"), 1u);
}

TEST_F(Virt, VlanTestFailures) {
    const struct {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        UINT32 Expected;
        // With ids 5 and 6 disabled, an ineffective filter gives 4096 + 2 = 4098 frames, so both
        // disabled ids are sent before the verdict. Without stripping, the very first frame ends
        // the test, hence 1.
        UINT64 Sent;  // frames in all
    } cases[] = {
        // The filter lets the disabled ids through: the disabled phase sees a frame.
        {"filter off", [](vektest::TestModule &m) { m.Virt.VlanFilterStuckOff = true; }, kFailedValidation, 4098},
        // The tags are not stripped: the enabled phase fails and the disabled one never runs.
        {"no stripping", [](vektest::TestModule &m) { m.Loop.VlanStripping = false; }, kVlanValidation, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ReopenOn([&](vektest::TestModule &m) {
            m.Loop.VlanIds = AllIdsBut({5, 6});
            m.Loop.VlanStripping = true;
            // Runs last, so that a case can take back the stripping switched on above.
            c.Setup(m);
        });
        Console(0x900000);
        EXPECT_EQ(node_->FunctionTable.ToskFuncTestVlan(node_, params_, nullptr, &stop_), c.Expected);
        EXPECT_EQ(module_.Loop.Sent, c.Sent);
        EXPECT_FALSE(module_.Loop.VlanFiltering);
        if (c.Expected == kFailedValidation) {
            EXPECT_EQ(Count(Written(), "Error in VLAN Filtering.  Packet received with a disabled VLAD ID.\n"), 1u);
        }
    }

    // The disabled phase's two frame buffers cannot be allocated (frame-sized allocations are refused from the
    // filter's second enabling on, which starts that phase): no transmit resource, filtering still ends off.
    ReopenOn([](vektest::TestModule &m) {
        m.Loop.VlanIds = AllIdsBut({5, 6});
        m.Loop.VlanStripping = true;
    });
    Console(0x900000);
    // Static, because the replacement below must be capture-free to fit the function pointer and
    // can still reach static variables.
    static VEK_STATUS (*filtering)(VEK_ADAPTER_HANDLE, BOOLEAN);
    static int enables;
    // Taken from the adapter just opened, as the handle changes with each ReopenOn.
    filtering = node_->AdapterHandle->NdiFunctions.VekFuncSetupVlanFiltering;
    enables = 0;
    node_->AdapterHandle->NdiFunctions.VekFuncSetupVlanFiltering = [](VEK_ADAPTER_HANDLE Adapter, BOOLEAN Enable) {
        // The first enabling belongs to the enabled phase, which must get its buffers. Refusing
        // starts at the second, and disabling calls are not counted.
        if (Enable == TRUE && ++enables == 2) g_refused_size = TOSK_MAX_PACKET_SIZE;
        // Passes the call on, so the filter still works and its final state can be checked.
        return filtering(Adapter, Enable);
    };
    EXPECT_EQ(node_->FunctionTable.ToskFuncTestVlan(node_, params_, nullptr, &stop_), 0xC5DB7012u);
    g_refused_size = 0;
    // The original function is put back before TearDown closes the adapter.
    node_->AdapterHandle->NdiFunctions.VekFuncSetupVlanFiltering = filtering;
    // Shows that the refusal took effect at the phase boundary and not earlier.
    EXPECT_EQ(module_.Loop.Sent, 4096u) << "the enabled phase ran, the disabled one sent nothing";
    EXPECT_FALSE(module_.Loop.VlanFiltering);
    EXPECT_EQ(Count(Written(), "Can't allocade buffer for Tx or Rx packet.\n"), 1u);
}

TEST_F(Virt, ClientVlanTestStripsTheTagsTheHardwareInserted) {
    const struct {
        bool Stripping;
        UINT32 Expected;
    } cases[] = {{true, VEK_SUCCESS}, {false, kVlanValidation}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Stripping);
        // The client form turns the VLAN filter on: the ids its frames carry are enabled.
        ReopenOn([&](vektest::TestModule &m) {
            m.Loop.VlanStripping = c.Stripping;
            m.Loop.VlanIds = AllIdsBut({});
        });
        // Replaces the form that OpenOn installed, so it has to follow ReopenOn in each case.
        vektest::FillVirtBackEnd(node_, true);
        const TOSK_TXRX_PARAMETERS given = *params_;
        EXPECT_EQ(node_->FunctionTable.ToskFuncTestVlan(node_, params_, nullptr, &stop_), c.Expected);
        EXPECT_EQ(std::memcmp(params_, &given, sizeof given), 0) << "the caller's record as given";
        EXPECT_FALSE(module_.Loop.VlanFiltering);
        if (c.Expected == VEK_SUCCESS) {
            ASSERT_EQ(module_.Loop.Sent, 10u);
            // Ten frames carry the ids 1 to 10 in order, so frame i has id i + 1.
            for (UINT32 i = 0; i < 10; ++i) EXPECT_EQ(module_.Loop.TxFlags[i] >> 16, i + 1);
        }
    }
}

// ---- Receive filters ---------------------------------------------------------------------------------------------

TEST_F(Virt, ReceiveFilterPassesDropOneAddressUntilPromiscuous) {
    ReopenOn([](vektest::TestModule &m) { m.Virt.AddressFilter = true; });
    // Written straight into the module's table after opening, as the filter test must cope with
    // entries it did not make itself.
    V().Rar[3] = {0x02, 0xA1, 0xE5, 0x07, 0x00, 0x33};  // an entry a caller had in use
    const auto before = V().Rar;
    Console(0x900000);
    EXPECT_EQ(node_->FunctionTable.ToskFuncPreconfiguredRxFilterTest(node_, nullptr), VEK_SUCCESS);
    const std::string log = Written();
    // Six of the seven frames pass the filter. The seventh is dropped and arrives only when resent
    // in promiscuous mode, which makes 7 received. The line appears once for the unicast and once
    // for the multicast pass.
    EXPECT_EQ(Count(log, "_ToskGenericTestRxFilters: Debug: Sent 7 packets received 7 packets\n"), 2u) << log;
    // Each pass's modes, then the receive mode an open leaves (broadcasts accepted), not the last pass's.
    EXPECT_EQ(V().PromiscuousModes, (std::vector<UINT32>{0, 1, 0, 2, 4}));
    // 2 × (7 + 1) = 16.
    EXPECT_EQ(module_.Loop.Sent, 16u) << "seven frames and one resend per pass";
    // The passes' addresses (byte 0 the pass, byte 5 the entry) are gone: each entry is back as the test found it,
    // the station address in entry 0, the caller's entry, and unused entries written unused (all zeros).
    for (UINT32 k = 0; k < 6; ++k) {
        // An entry missing from the copy was unused before the test, and the expected value for it
        // is all zeros.
        const auto was = before.find(k);
        const std::array<UINT8, 6> expected = was != before.end() ? was->second : std::array<UINT8, 6>{};
        EXPECT_EQ(V().Rar[k], expected) << "entry " << k;
    }
    EXPECT_EQ(ToskGetCurrentTestStatus(node_), 5u);
    EXPECT_EQ(module_.Loop.Stops, 1) << "stopped at the end";
}

TEST_F(Virt, ReceiveFilterFailures) {
    const struct {
        const char *Name;
        std::function<void(vektest::TestModule &)> Setup;
        UINT32 Expected;
        const char *Line;
        // 2 when both passes fail, 1 when only the unicast pass does; a failed first pass does not
        // keep the second from running.
        size_t Lines;
    } cases[] = {
        {"the filter leaks", [](vektest::TestModule &m) { m.Virt.FilterLeaks = true; }, kUnexpectedPacket,
         "_ToskGenericTestRxFilters: Error: Received unexpected packets. Negative test failure\n", 2},
        {"no filter at all", [](vektest::TestModule &m) { m.Virt.AddressFilter = false; }, kUnexpectedPacket,
         "_ToskGenericTestRxFilters: Debug: Sent 7 packets received 8 packets\n", 2},
        // The unicast pass fails, the multicast pass passes: the unicast code stands.
        {"unicast promiscuous deaf", [](vektest::TestModule &m) { m.Virt.UnicastPromiscuousDeaf = true; }, kMissing,
         "_ToskGenericTestRxFilters: Error: Sent 7 packets but only received 6 packets\n", 1},
        {"transmit fails", [](vektest::TestModule &m) { m.FailSlot = 57; }, kHardwareFailure,
         "_ToskGenericTestRxFilters: Unable to transmit packets - ", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ReopenOn([&](vektest::TestModule &m) {
            m.Virt.AddressFilter = true;
            // Applied after the filter is switched on, so that the row without a filter can switch
            // it off again. There the frame meant to be dropped arrives as well as its resend,
            // giving 8 received for 7 sent.
            c.Setup(m);
        });
        Console(0x900000);
        EXPECT_EQ(node_->FunctionTable.ToskFuncPreconfiguredRxFilterTest(node_, nullptr), c.Expected);
        EXPECT_EQ(Count(Written(), c.Line), c.Lines) << Written();
        EXPECT_FALSE(module_.Loop.Started);
    }

    // Without a link nothing is sent.
    ReopenOn([](vektest::TestModule &m) {
        m.Loop.NoLink = true;
        m.LinkState.LoopbackMode = VEK_LOOPBACK_MODE_NONE;
    });
    // The external mode is needed besides the missing link, and must be set on the new node.
    node_->DefaultLoopbackMode = 4;
    EXPECT_EQ(node_->FunctionTable.ToskFuncPreconfiguredRxFilterTest(node_, nullptr), kNoLink);
    EXPECT_EQ(module_.Loop.Sent, 0u);
    // The recorded status differs from the 5 left by a passing run, so a failure before the first
    // frame is recorded too.
    EXPECT_EQ(ToskGetCurrentTestStatus(node_), 2u);

    // Without its frame buffer the test has run nothing: no pass.
    ReopenOn([](vektest::TestModule &m) { m.Virt.AddressFilter = true; });
    // Set after opening, and must equal the size of the test's frame buffer for the refusal to
    // reach it.
    g_refused_size = TOSK_IOV_FRAME_SIZE;
    EXPECT_EQ(node_->FunctionTable.ToskFuncPreconfiguredRxFilterTest(node_, nullptr), kAllocationFailed);
    g_refused_size = 0;
    EXPECT_EQ(module_.Loop.Sent, 0u);
    // The adapter is stopped once even though no pass ran.
    EXPECT_EQ(module_.Loop.Stops, 1);
}

}  // namespace diag_tosk_virt_test
}  // namespace looptest

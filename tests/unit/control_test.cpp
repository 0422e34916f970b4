// Adapter control, identity and events, and register access: what the calls do beyond their dispatch
// defaults (callbacks, waits, generic blinking, MSI-X bounds, traces) and the library's small utilities.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "pci_i.h"
#include "simapi.h"
#include "vekadapter.h"
#include "vekcodes.h"
#include "vekidentity.h"

namespace unit_control_test {

namespace {

std::vector<std::pair<BOOLEAN, uint64_t>> g_toggles;  // (LED state, virtual time in ns)
// Filled by the event callbacks, each of which appends the int its context points to, so the
// contents show which callbacks ran and in what order.
std::vector<int> g_events;
// The status that fake slots return. The slots are plain function pointers, and a lambda converts
// to one only without captures, so the tests steer them through globals like this one.
VEK_STATUS g_answer = VEK_SUCCESS;

// Gives each test a zeroed adapter that is listed in the global adapter table but has no function
// slots. A test fills just the slots it needs, so every other call shows its behaviour for an
// empty slot.
class Control : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::load_default_machine();
        Global_XjDriverLessMode = TRUE;  // waits run on the simulated clock
        Global_VekDeviceFileDescriptor = -1;
        _VekClearAdapterTable();
        // Zeroing makes every function slot and event callback null, which the library takes as
        // empty. The cast to void pointer keeps compilers from warning about memset on a structure
        // type.
        std::memset(static_cast<void *>(&adapter_), 0, sizeof(adapter_));
        // Listing the structure is what makes its address a valid handle. The tests below pass
        // copies or fresh structures that are not listed and expect them to be refused.
        Global_VekAdapters[9] = &adapter_;
        g_toggles.clear();
        g_events.clear();
        g_answer = VEK_SUCCESS;
    }
    void TearDown() override {
        // The table holds a pointer into this fixture, which is destroyed after TearDown, so the
        // entry must go before that.
        _VekClearAdapterTable();
        Global_XjDriverLessMode = FALSE;
    }
    VEK_ADAPTER_STRUCTURE adapter_;
};

TEST_F(Control, GenericBlinkingTogglesOnVirtualTime) {
    adapter_.NdiFunctions.VekFuncToggleAdapterLed = [](VEK_ADAPTER_HANDLE, BOOLEAN On) -> VEK_STATUS {
        g_toggles.emplace_back(On, sim::now_ns());
        return VEK_SUCCESS;
    };
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(VekBlinkAdapterLed(&adapter_, 1, 300), VEK_SUCCESS);
    // One second at 300 ms rounds up to four toggles, and one initial switch-off comes before
    // them, which makes five calls with the LED off at the end.
    const std::vector<BOOLEAN> states = {FALSE, TRUE, FALSE, TRUE, FALSE};
    ASSERT_EQ(g_toggles.size(), states.size());
    for (size_t k = 0; k < states.size(); ++k) {
        EXPECT_EQ(g_toggles[k].first, states[k]) << k;
        const uint64_t at = g_toggles[k].second - start;
        // Toggle k is due k intervals after the start, so the fifth is expected from 1200 ms up to
        // 1321 ms. The upper bound leaves ten percent per wait plus 1 ms.
        EXPECT_GE(at, k * 300'000'000u) << k;
        EXPECT_LT(at, k * 330'000'000u + 1'000'000u) << k;  // 300 ms after each toggle (the waits run a little long)
    }

    // Without a duration or an interval nothing blinks; the LED is left off.
    g_toggles.clear();
    // With zero seconds the toggle count is 0, so the single recorded call is the initial
    // switch-off, and the answer says that no blinking took place.
    EXPECT_EQ(VekBlinkAdapterLed(&adapter_, 0, 300), VEK_NOT_IMPLEMENTED);
    ASSERT_EQ(g_toggles.size(), 1u);
    EXPECT_EQ(g_toggles[0].first, FALSE);
}

TEST(GenericBlink, LongDurationsAreCountedIn64Bits) {
    // The expected count is the duration in milliseconds divided by the interval, rounded up: 1000
    // / 300 gives 4, and an interval longer than the duration still gives 1. A zero duration or a
    // zero interval gives 0, which also keeps the division away from a zero divisor.
    struct Case {
        UINT32 Seconds, Interval;
        UINT64 Toggles;
    } cases[] = {
        {1, 300, 4},
        {1, 1000, 1},
        {1, 5000, 1},
        {3, 1000, 3},
        {4294968, 2147484000u, 2},  // 4 294 968 000 ms wraps to 704 ms in 32 bits
        {0xFFFFFFFF, 1000000, 4294968},
        {0xFFFFFFFF, 1, 4294967295000ull},
        {0, 300, 0},
        {1, 0, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(_VekGenericBlinkToggles(c.Seconds, c.Interval), c.Toggles) << c.Seconds;
}

TEST_F(Control, FamilyBlinkingWinsUnlessNotImplemented) {
    adapter_.NdiFunctions.VekFuncToggleAdapterLed = [](VEK_ADAPTER_HANDLE, BOOLEAN On) -> VEK_STATUS {
        g_toggles.emplace_back(On, 0);
        return VEK_SUCCESS;
    };
    // The adapter's own blink slot is asked first and its answer is final, even an error. Only
    // VEK_NOT_IMPLEMENTED passes control on to the generic blinking through the toggle slot.
    adapter_.NdiFunctions.VekFuncBlinkAdapterLed = [](VEK_ADAPTER_HANDLE, UINT32, UINT32) { return g_answer; };
    g_answer = VEK_TIMEOUT_ERROR;
    EXPECT_EQ(VekBlinkAdapterLed(&adapter_, 1, 500), VEK_TIMEOUT_ERROR);
    EXPECT_TRUE(g_toggles.empty());
    g_answer = VEK_NOT_IMPLEMENTED;
    EXPECT_EQ(VekBlinkAdapterLed(&adapter_, 1, 500), VEK_SUCCESS);
    // 1000 ms at 500 ms gives two toggles, plus the initial switch-off.
    EXPECT_EQ(g_toggles.size(), 3u);
}

// A generic fallback whose steps fail answers their failure, never 0: one row for every call of the table that
// runs a generic method in an empty slot, on an adapter whose only slots are the failing steps. Before the mend
// the generic blink answered 0 after toggles that all failed (a family without an LED slot).
struct FallbackCase {
    // Must equal the name in the library's call table, since the test finds the row by comparing
    // the two strings.
    const char *Name;
    void (*Arrange)(VEK_ADAPTER_STRUCTURE *);  // the failing steps
    // Returns 64 bits so that statuses, a port number and a link mode can share one Expected
    // column.
    UINT64 (*Run)(VEK_ADAPTER_HANDLE);
    UINT64 Expected;
};
// Differs from both success and VEK_NOT_IMPLEMENTED, so a row passes only if the failure of the
// step itself comes through.
constexpr VEK_STATUS kStepFails = VEK_TIMEOUT_ERROR;
UINT8 g_image[16];

// Widens a status to UINT64. A lambda converts to the Run pointer only if its return type is
// exactly UINT64, and this call makes the deduced type right without spelling it out in each row.
UINT64 Status(VEK_STATUS Status) { return Status; }

const FallbackCase kFallbacks[] = {
    {"VekEraseEepromImage",
     [](VEK_ADAPTER_STRUCTURE *a) {
         // The comma expression stores a size of 4 and then returns 0, which is success. The erase
         // needs a size before it can reach the write that fails.
         a->NdiFunctions.VekFuncGetEepromSize = [](VEK_ADAPTER_HANDLE, UINT32 *Size) -> VEK_STATUS { return *Size = 4, 0; };
         a->NdiFunctions.VekFuncWriteEeprom16 = [](VEK_ADAPTER_HANDLE, UINT32, UINT16) { return kStepFails; };
     },
     [](VEK_ADAPTER_HANDLE h) { return Status(VekEraseEepromImage(h)); }, kStepFails},
    {"VekReadPartNumber",
     [](VEK_ADAPTER_STRUCTURE *a) {
         a->NdiFunctions.VekFuncReadEeprom16 = [](VEK_ADAPTER_HANDLE, UINT32, UINT16 *) { return kStepFails; };
     },
     [](VEK_ADAPTER_HANDLE h) {
         UINT32 part = 0;
         return Status(VekReadPartNumber(h, &part));
     },
     kStepFails},
    {"VekReadMacAddressFromEeprom",
     [](VEK_ADAPTER_STRUCTURE *a) {
         a->NdiFunctions.VekFuncReadEeprom16 = [](VEK_ADAPTER_HANDLE, UINT32, UINT16 *) { return kStepFails; };
     },
     [](VEK_ADAPTER_HANDLE h) { return Status(VekReadMacAddressFromEeprom(h, VEK_MAC_ADDRESS_LAN, g_image)); },
     kStepFails},
    {"VekWriteMacAddressToEeprom",
     [](VEK_ADAPTER_STRUCTURE *a) {
         a->NdiFunctions.VekFuncWriteEeprom16 = [](VEK_ADAPTER_HANDLE, UINT32, UINT16) { return kStepFails; };
     },
     [](VEK_ADAPTER_HANDLE h) { return Status(VekWriteMacAddressToEeprom(h, VEK_MAC_ADDRESS_LAN, g_image)); },
     kStepFails},
    {"VekBlinkAdapterLed",
     [](VEK_ADAPTER_STRUCTURE *a) {
         // The blink slot stays empty here, so the generic method runs and must report what its
         // toggles answered.
         a->NdiFunctions.VekFuncToggleAdapterLed = [](VEK_ADAPTER_HANDLE, BOOLEAN) { return kStepFails; };
     },
     [](VEK_ADAPTER_HANDLE h) { return Status(VekBlinkAdapterLed(h, 1, 300)); }, kStepFails},
    // The flash description's steps: the identification of a part that answered no id.
    {"VekGetFlashSize", [](VEK_ADAPTER_STRUCTURE *a) { a->FlashInfo.FlashId = 0xFFFF; },
     [](VEK_ADAPTER_HANDLE h) {
         UINT32 size = 0;
         return Status(VekGetFlashSize(h, &size));
     },
     VEK_FLASH_DOES_NOT_EXIST},
    {"VekGetFlashChipId", [](VEK_ADAPTER_STRUCTURE *a) { a->FlashInfo.FlashId = 0xFFFF; },
     [](VEK_ADAPTER_HANDLE h) {
         UINT16 id = 0;
         return Status(VekGetFlashChipId(h, &id));
     },
     VEK_FLASH_DOES_NOT_EXIST},
    {"VekGetFlashChipIdString", [](VEK_ADAPTER_STRUCTURE *a) { a->FlashInfo.FlashId = 0xFFFF; },
     [](VEK_ADAPTER_HANDLE h) {
         CHAR name[32];
         // The length goes in by pointer and starts as the capacity of the buffer.
         UINT32 length = sizeof name;
         return Status(VekGetFlashChipIdString(h, name, &length));
     },
     VEK_FLASH_DOES_NOT_EXIST},
    {"VekGetFlashInfoStructure", [](VEK_ADAPTER_STRUCTURE *a) { a->FlashInfo.FlashId = 0xFFFF; },
     [](VEK_ADAPTER_HANDLE h) {
         VEK_FLASH_INFORMATION info{};
         return Status(VekGetFlashInfoStructure(h, &info));
     },
     VEK_FLASH_DOES_NOT_EXIST},
    {"VekVerifyNvm",
     [](VEK_ADAPTER_STRUCTURE *a) {
         a->NdiFunctions.VekFuncVerifyFlash = [](VEK_ADAPTER_HANDLE, UINT32, UINT8 *, UINT32, UINT32 *,
                                                 VEK_WRITE_FLASH_CALLBACK) { return kStepFails; };
     },
     [](VEK_ADAPTER_HANDLE h) {
         VEK_FLASH_MODULES failed{};
         UINT32 offset = 0;
         return Status(VekVerifyNvm(h, g_image, sizeof g_image, &failed, &offset, nullptr));
     },
     kStepFails},
    {"VekVerifyNvmModule",
     [](VEK_ADAPTER_STRUCTURE *a) {
         // The module has to count as supported, or the call could stop at that check and never
         // reach the size query whose failure is expected.
         a->NdiFunctions.VekFuncIsFlashModuleSupported = [](VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES) -> BOOLEAN {
             return TRUE;
         };
         a->NdiFunctions.VekFuncGetFlashModuleSize = [](VEK_ADAPTER_HANDLE, VEK_FLASH_MODULES, UINT32 *) {
             return kStepFails;
         };
     },
     [](VEK_ADAPTER_HANDLE h) {
         UINT32 offset = 0;
         return Status(VekVerifyNvmModule(h, g_image, sizeof g_image, VEK_FLASH_MODULE_SHADOW_RAM, &offset, nullptr));
     },
     kStepFails},
    // Answers without a status: the function number, and no link mode for media that cannot be told.
    {"VekGetLanPort", [](VEK_ADAPTER_STRUCTURE *a) { a->DeviceLocation = _VekMakePciLocation(0, 3, 0, 2); },
     [](VEK_ADAPTER_HANDLE h) -> UINT64 { return VekGetLanPort(h); }, 2},
    {"VekGetLinkMode",
     [](VEK_ADAPTER_STRUCTURE *a) {
         a->NdiFunctions.VekFuncGetMediaType = [](VEK_ADAPTER_HANDLE) { return VEK_MEDIA_TYPE_NONE; };
     },
     [](VEK_ADAPTER_HANDLE h) -> UINT64 { return VekGetLinkMode(h); }, VEK_LINK_MODE_UNKNOWN},
};

TEST_F(Control, EveryGenericFallbackAnswersItsStepsFailure) {
    // The library's own table drives the loop, not the rows above. A call that gains a generic
    // fallback later makes this test fail until it has a row in kFallbacks.
    for (UINT32 id = 0; id < VEK_CALL_COUNT; ++id) {
        const VEK_CALL_DEFAULTS &d = Global_VekCallDefaults[id];
        if (d.EmptyKind != VEK_EMPTY_FALLBACK) continue;
        SCOPED_TRACE(d.Name);
        const FallbackCase *row = nullptr;
        for (const FallbackCase &c : kFallbacks) {
            if (std::strcmp(c.Name, d.Name) == 0) row = &c;
        }
        ASSERT_NE(row, nullptr) << "a fallback of the table without a row here";
        // Wipes the slots of the previous row so that only this row's steps can answer. Fields
        // outside NdiFunctions, such as the flash id and the device location, keep their values
        // from row to row, so a row must set whatever it depends on.
        std::memset(static_cast<void *>(&adapter_.NdiFunctions), 0, sizeof(adapter_.NdiFunctions));
        row->Arrange(&adapter_);
        EXPECT_EQ(row->Run(&adapter_), row->Expected);
    }
}

TEST_F(Control, ResetWaitsAndCallsBack) {
    // The third argument picks the event: 0 runs after a successful reset and 1 after a successful
    // start. The context is a heap int holding the same number, which the callback records.
    ASSERT_EQ(VekRegisterEventCallback(&adapter_, [](void *Context) { g_events.push_back(*static_cast<int *>(Context)); },
                                       0, new int(0)),
              VEK_SUCCESS);
    ASSERT_EQ(VekRegisterEventCallback(&adapter_, [](void *Context) { g_events.push_back(*static_cast<int *>(Context)); },
                                       1, new int(1)),
              VEK_SUCCESS);
    // Index 4 is past the last event, and a null callback is refused even at a valid index. The
    // check on entry 2 shows that a refused call stores nothing.
    EXPECT_EQ(VekRegisterEventCallback(&adapter_, [](void *) {}, 4, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekRegisterEventCallback(&adapter_, nullptr, 2, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(adapter_.EventCallbacks[2].Callback, nullptr);
    ASSERT_EQ(VekSetResetDelay(&adapter_, 50), VEK_SUCCESS);

    // An empty reset slot still waits the delay.
    uint64_t start = sim::now_ns();
    // The call reports the missing slot yet still takes the full delay of 50 ms, which is
    // 50,000,000 ns on the simulated clock. Event 0 does not fire, because no reset succeeded.
    EXPECT_EQ(VekResetAdapter(&adapter_), VEK_NOT_IMPLEMENTED);
    EXPECT_GE(sim::now_ns() - start, 50'000'000u);
    EXPECT_TRUE(g_events.empty());

    adapter_.NdiFunctions.VekFuncResetAdapter = [](VEK_ADAPTER_HANDLE) { return g_answer; };
    adapter_.NdiFunctions.VekFuncStartAdapter = [](VEK_ADAPTER_HANDLE) { return g_answer; };
    EXPECT_EQ(VekResetAdapter(&adapter_), VEK_SUCCESS);
    EXPECT_EQ(VekStartAdapter(&adapter_), VEK_SUCCESS);
    // One entry per call and in call order: the reset fired only event 0 and the start only event
    // 1.
    EXPECT_EQ(g_events, (std::vector<int>{0, 1}));
    g_answer = VEK_HARDWARE_FAILURE;  // a failing reset or start calls nothing back
    EXPECT_EQ(VekResetAdapter(&adapter_), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(VekStartAdapter(&adapter_), VEK_HARDWARE_FAILURE);
    EXPECT_EQ(g_events.size(), 2u);

    // A bad handle does not wait.
    start = sim::now_ns();
    // The handle is checked before the delay; with the 50 ms wait first, the elapsed time would
    // exceed the 1 ms allowed here.
    EXPECT_EQ(VekResetAdapter(nullptr), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_LT(sim::now_ns() - start, 1'000'000u);

    // The adapter keeps just the context pointers, so the test frees both ints itself. This must
    // come after the last reset or start, whose callbacks would read them.
    delete static_cast<int *>(adapter_.EventCallbacks[0].Context);
    delete static_cast<int *>(adapter_.EventCallbacks[1].Context);
    EXPECT_EQ(VekUnregisterEventCallback(&adapter_, 1), VEK_SUCCESS);
    EXPECT_EQ(adapter_.EventCallbacks[1].Callback, nullptr);
    EXPECT_EQ(VekUnregisterEventCallback(&adapter_, 4), VEK_INVALID_PARAMETER);
}

TEST_F(Control, IdentityOfAnOpenAdapter) {
    adapter_.VekMacType = 0x30002;
    adapter_.InitFlags = 0x60000000;
    // The order is vendor, device, subsystem vendor, subsystem device and revision, with the
    // revision one byte wide.
    adapter_.VendorInfo = {0xC41A, 0x2468, 0xC41A, 0x0003, 0x01};
    adapter_.DeviceLocation = _VekMakePciLocation(0, 3, 0, 1);
    VEK_ADAPTER_VENDOR_INFO vendor{};
    EXPECT_EQ(VekGetVendorInformation(&adapter_, &vendor), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(&vendor, &adapter_.VendorInfo, sizeof(vendor)), 0);
    VEK_DEVICE_LOCATION location{};
    EXPECT_EQ(VekGetAdapterLocation(&adapter_, &location), VEK_SUCCESS);
    EXPECT_EQ(location.Reserved, adapter_.DeviceLocation.Reserved);
    EXPECT_EQ(VekGetMacType(&adapter_), 0x30002u);
    UINT32 flags = 0;
    EXPECT_EQ(VekGetVekInitFlags(&adapter_, &flags), VEK_SUCCESS);
    EXPECT_EQ(flags, 0x60000000u);
    int context = 0;
    VekSetAdapterAppContext(&adapter_, &context);
    EXPECT_EQ(VekGetAdapterAppContext(&adapter_), &context);

    // A released handle takes the bad-handle answers and is neither read nor written.
    VEK_ADAPTER_STRUCTURE released{};
    released.VekMacType = 7;
    EXPECT_EQ(VekGetVendorInformation(&released, &vendor), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(VekGetVendorInformation(&adapter_, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetMacType(&released), 0u);
    // The answer to a bad handle differs from call to call: this one gives VEK_INVALID_PARAMETER
    // where VekGetVendorInformation gives VEK_ADAPTER_HANDLE_IS_INVALID. Callers may depend on the
    // exact code, so each is pinned.
    EXPECT_EQ(VekGetVekInitFlags(&released, &flags), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekGetAdapterAppContext(&released), nullptr);
    VekSetAdapterAppContext(&released, &context);
    // The setter returns no status, so the untouched field is the proof that the write was
    // refused.
    EXPECT_EQ(released.AppContext, nullptr);
    VekSetSkipFifoPartitionOnReset(&released, TRUE);
    EXPECT_EQ(released.SkipFifoPartitionReset, FALSE);
    VekSetSkipFifoPartitionOnReset(&adapter_, TRUE);
    EXPECT_EQ(adapter_.SkipFifoPartitionReset, TRUE);
    EXPECT_EQ(VekSetResetDelay(&released, 5), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekInitializeInterrupts(&released), VEK_INVALID_PARAMETER);
    EXPECT_FALSE(VekHasInterruptOccurred(&released));

    // Calls the modules make while they open an adapter check the handle as well.
    released.NdiFunctions.VekFuncIsPciCsrSupported = [](VEK_ADAPTER_HANDLE) -> BOOLEAN { return TRUE; };
    EXPECT_FALSE(VekIsPciCsrSupported(&released));
    EXPECT_FALSE(VekIsPciCsrSupported(nullptr));
    CHAR version[16];
    EXPECT_EQ(VekGetOtpVersion(nullptr, version), VEK_ADAPTER_HANDLE_IS_INVALID);
}

// ---- Registers ---------------------------------------------------------------------------------------------------------

UINT32 g_register = 0;

TEST_F(Control, MacRegisterReadsAndWritesWithTheirBadHandleAnswers) {
    adapter_.NdiFunctions.VekFuncReadMacRegister32 = [](VEK_ADAPTER_HANDLE, VEK_REGISTER, UINT32 *Value) -> VEK_STATUS {
        *Value = g_register;
        return VEK_SUCCESS;
    };
    adapter_.NdiFunctions.VekFuncWriteMacRegister32 = [](VEK_ADAPTER_HANDLE, VEK_REGISTER, UINT32 Value) -> VEK_STATUS {
        g_register = Value;
        return VEK_SUCCESS;
    };
    EXPECT_EQ(VekWriteMacRegister32(&adapter_, 0x5820, 0x1234ABCD), VEK_SUCCESS);
    UINT32 value = 0;
    EXPECT_EQ(VekReadMacRegister32(&adapter_, 0x5820, &value), VEK_SUCCESS);
    EXPECT_EQ(value, 0x1234ABCDu);

    // The copy has working slots, so nothing but its absence from the adapter table can make the
    // calls fail.
    VEK_ADAPTER_STRUCTURE released = adapter_;  // same slots, not listed
    // A marker value: it must survive the refused read, which shows that the output is left alone
    // on a bad handle.
    value = 0x77;
    EXPECT_EQ(VekReadMacRegister32(&released, 0x5820, &value), VEK_INVALID_PARAMETER);
    EXPECT_EQ(value, 0x77u);
    EXPECT_EQ(VekWriteMacRegister32(&released, 0x5820, 1), VEK_ADAPTER_HANDLE_IS_INVALID);
    // Still the value from the first write, so the refused write did not reach the slot.
    EXPECT_EQ(g_register, 0x1234ABCDu);
}

TEST_F(Control, MsixIndexMustLieInsideTheTable) {
    // Static, so the lambdas can use it without a capture and still convert to function pointers.
    // It outlives the test body, hence the clear before use.
    static std::vector<UINT32> reached;
    reached.clear();
    adapter_.NdiFunctions.VekFuncReadMsixMemory32 = [](VEK_ADAPTER_HANDLE, UINT32 Index, UINT32 *Value) -> VEK_STATUS {
        reached.push_back(Index);
        *Value = Index;
        return VEK_SUCCESS;
    };
    adapter_.NdiFunctions.VekFuncWriteMsixMemory32 = [](VEK_ADAPTER_HANDLE, UINT32 Index, UINT32) -> VEK_STATUS {
        reached.push_back(Index);
        return VEK_SUCCESS;
    };
    UINT32 value = 0;
    EXPECT_EQ(VekReadMsixMemory32(&adapter_, 0, &value), VEK_NOT_IMPLEMENTED);  // no table size: not implemented
    // 64 bytes hold sixteen 4-byte entries, so index 15 is the last one accepted and 16 the first
    // one refused.
    adapter_.NdiFunctions.VekFuncGetMsixMemorySize = [](VEK_ADAPTER_HANDLE) -> UINT32 { return 64; };
    EXPECT_EQ(VekReadMsixMemory32(&adapter_, 16, &value), VEK_INVALID_PARAMETER);
    // Times 4 this index is 2^32, which becomes 0 in 32 bits and would look like the start of the
    // table.
    EXPECT_EQ(VekReadMsixMemory32(&adapter_, 0x40000000, &value), VEK_INVALID_PARAMETER);  // no wrap of index × 4
    EXPECT_EQ(VekReadMsixMemory32(&adapter_, 15, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadMsixMemory32(&adapter_, 15, &value), VEK_SUCCESS);
    EXPECT_EQ(VekWriteMsixMemory32(&adapter_, 16, 0), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekWriteMsixMemory32(&adapter_, 3, 0), VEK_SUCCESS);
    // Only the two accepted accesses got through, the read of 15 and the write of 3. The refused
    // ones were stopped before the slot was called.
    EXPECT_EQ(reached, (std::vector<UINT32>{15, 3}));
    EXPECT_EQ(VekReadMsixMemory32(nullptr, 0, &value), VEK_ADAPTER_HANDLE_IS_INVALID);
}

// ---- Utilities ---------------------------------------------------------------------------------------------------------

TEST(Utilities, PciHeaderEditsSkipWildcards) {
    PCI_DEVICE header{};
    header.VendorId = 0x1111;
    header.DeviceId = 0x2222;
    header.RevisionId = 3;
    // A field with all bits set means "leave as it is", 0xFFFF for the 16-bit ids and 0xFF for the
    // revision, so this edit must not change a single byte of the header.
    VEK_ADAPTER_VENDOR_INFO none = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFF};
    PCI_DEVICE before = header;
    EXPECT_EQ(VekModifyPciDeviceStructure(&header, &none), VEK_SUCCESS);
    EXPECT_EQ(std::memcmp(&header, &before, sizeof(header)), 0);
    // Mixes wildcards with values: device, subsystem vendor and revision change, while the vendor
    // id keeps its 0x1111.
    VEK_ADAPTER_VENDOR_INFO some = {0xFFFF, 0x3333, 0xC41A, 0xFFFF, 0x09};
    EXPECT_EQ(VekModifyPciDeviceStructure(&header, &some), VEK_SUCCESS);
    EXPECT_EQ(header.VendorId, 0x1111);
    EXPECT_EQ(header.DeviceId, 0x3333);
    EXPECT_EQ(header.SubsystemVendorId, 0xC41A);
    EXPECT_EQ(header.RevisionId, 9);
    EXPECT_EQ(VekModifyPciDeviceStructure(nullptr, &some), VEK_INVALID_PARAMETER);

    // The id is taken from the library's own list, so the match does not depend on a number
    // written down here.
    header.DeviceId = Global_EmbeddedDeviceIds[2];
    EXPECT_TRUE(VekIsEmbeddedDevice(&header));
    header.DeviceId = 0x3333;
    EXPECT_FALSE(VekIsEmbeddedDevice(&header));
    EXPECT_FALSE(VekIsEmbeddedDevice(nullptr));

    // An array and not a pointer to a literal, because the conversion happens in place. Digits,
    // the space and the hyphen pass through unchanged.
    CHAR text[] = "eth0 velok-Z";
    _VekStrUpper(text);
    EXPECT_STREQ(text, "ETH0 VELOK-Z");
    // Nothing to compare here: the call passes by returning without touching the null pointer.
    _VekStrUpper(nullptr);
}

TEST(Utilities, CommandRegisterIsWrittenOnlyWhenItChanges) {
    sim::load_machine(R"({"functions": [{"location": "0000:03:00.0", "vendor": "C41A", "device": "F201",
                          "bars": [{"type": "io", "size": "0x20"}]}]})");
    Global_XjDriverLessMode = TRUE;
    // The simulated machine was just replaced, so the PCI tables are cleared before the first
    // access to it, and again at the end when the default machine returns.
    _VekClearPciTables();
    VEK_DEVICE_LOCATION location = _VekMakePciLocation(0, 3, 0, 0);
    UINT32 command = 0;
    // Register 1 is the second 32-bit word of PCI configuration space, and its low half is the
    // command register. Bit 0 enables I/O, bit 1 memory and bit 2 bus mastering, so 0x7 below
    // means all three are on.
    ASSERT_EQ(VekReadPciConfigVariable(location, 1, 0x3, &command), VEK_SUCCESS);
    EXPECT_EQ(command & 0x4, 0u);  // no driver bound: no bus mastering yet

    EXPECT_EQ(_VekSetUpCommandRegister(&location, TRUE), VEK_SUCCESS);
    ASSERT_EQ(VekReadPciConfigVariable(location, 1, 0x3, &command), VEK_SUCCESS);
    EXPECT_EQ(command & 0x7, 0x7u);
    EXPECT_EQ(_VekSetUpCommandRegister(&location, FALSE), VEK_SUCCESS);  // already set: I/O stays on
    ASSERT_EQ(VekReadPciConfigVariable(location, 1, 0x3, &command), VEK_SUCCESS);
    EXPECT_EQ(command & 0x7, 0x7u);
    EXPECT_EQ(_VekSetUpCommandRegister(nullptr, TRUE), VEK_INVALID_PARAMETER);
    // This test has no fixture to clean up after it, so it puts back the global mode, the tables
    // and the default machine for the tests that follow.
    Global_XjDriverLessMode = FALSE;
    _VekClearPciTables();
    sim::load_default_machine();
}

}  // namespace

}  // namespace unit_control_test

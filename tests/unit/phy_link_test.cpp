// PHY, I2C and PHY NVM calls and the link calls on an adapter of the test module: register traces, the PHY NVM
// descriptions and range checks, PHY flash ownership, the link-mode registry, the supported-mode protocol,
// setting a link mode and the link reset delay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refusedalloc.h"
#include "testadapter.h"
#include "vekcodes.h"
#include "vekidentity.h"
#include "veklink.h"
#include "vekphy.h"
#include "vektxrx.h"

namespace unit_phy_link_test {

namespace {

using PhyOnTestModule = vektest::OnTestAdapter;
using LinkOnTestModule = vektest::OnTestAdapter;

// This is a plain, case-sensitive substring search. The newline at the end of most texts passed in
// pins the end of the log line, so "= 0xbeef\n" would not match a longer value, and "Read PHY
// Register" does not match inside "FAILED to read PHY Register".
bool Has(const std::string &Log, const std::string &Line) { return Log.find(Line) != std::string::npos; }

// ---- PHY registers ------------------------------------------------------------------------------------------------

TEST_F(PhyOnTestModule, PlainAndPagedAccessesReachTheRegistersWithTheirTraces) {
    Open();
    // Tracing goes on before the first access, because the log lines searched for at the end come
    // from these very calls.
    Trace(0x80 | 0x100);
    ASSERT_EQ(VekWritePhyRegister16(handle_, 0x10, 0xBEEF), VEK_SUCCESS);
    ASSERT_EQ(VekWritePhyRegister16Ex(handle_, 3, 0x11, 0x1234), VEK_SUCCESS);
    ASSERT_EQ(VekWriteMphyRegister32(handle_, 0x40, 0xCAFE, TRUE), VEK_SUCCESS);
    // Each variable starts at a value other than the one expected, so a read that answers success
    // without writing its result is caught: other_page must become 0 and therefore starts at
    // 0xFFFF.
    UINT16 plain = 0, paged = 0, other_page = 0xFFFF;
    UINT32 mphy = 0;
    ASSERT_EQ(VekReadPhyRegister16(handle_, 0x10, &plain), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyRegister16Ex(handle_, 3, 0x11, &paged), VEK_SUCCESS);
    ASSERT_EQ(VekReadPhyRegister16Ex(handle_, 4, 0x11, &other_page), VEK_SUCCESS);
    ASSERT_EQ(VekReadMphyRegister32(handle_, 0x40, &mphy), VEK_SUCCESS);
    EXPECT_EQ(plain, 0xBEEF);
    EXPECT_EQ(paged, 0x1234);
    EXPECT_EQ(other_page, 0) << "pages are apart";
    EXPECT_EQ(mphy, 0xCAFEu);
    // The module keys its registers by page and offset. The extra parentheses are needed because
    // the preprocessor would take the comma inside the braces as a separator of macro arguments.
    EXPECT_EQ((module_.PhyRegisters[{3, 0x11}]), 0x1234);

    // A failing slot and an empty one are both traced as failures.
    module_.FailSlot = 28;
    // The module's own status comes back unchanged rather than being mapped to a general failure.
    EXPECT_EQ(VekWritePhyRegister16(handle_, 0x12, 1), module_.FailStatus);
    // Emptying the entry in this handle's dispatch table stands for an adapter without the
    // function: the call answers VEK_NOT_IMPLEMENTED, and the failure line is still written.
    handle_->NdiFunctions.VekFuncReadPhyRegister16Ex = nullptr;
    EXPECT_EQ(VekReadPhyRegister16Ex(handle_, 5, 0x13, &paged), VEK_NOT_IMPLEMENTED);
    handle_->NdiFunctions.VekFuncReadPhyRegister16 = nullptr;
    EXPECT_EQ(VekReadPhyRegister16(handle_, 0x14, &plain), VEK_NOT_IMPLEMENTED);
    // A refused pointer is not traced.
    EXPECT_EQ(VekReadMphyRegister32(handle_, 0x41, nullptr), VEK_INVALID_PARAMETER);

    const std::string log = Log();
    for (const char *line : {"Write PHY Register offset 0x00000010 = 0xbeef\n",
                             "Write PHY Register page 0x0003, offset 0x00000011 = 0x1234\n",
                             "Write mPHY Register offset 0x00000040 = 0xcafe\n",
                             "Read PHY Register offset 0x00000010 = 0xbeef\n",
                             "Read PHY Register page 0x0003, offset 0x00000011 = 0x1234\n",
                             "Read mPHY Register offset 0x00000040 = 0xcafe\n",
                             "FAILED to Write PHY Register offset 0x00000012\n",
                             "FAILED to read PHY Register page 0x0005, offset 0x00000013\n",
                             "FAILED to read PHY Register offset 0x00000014\n"}) {
        EXPECT_TRUE(Has(log, line)) << line << "\nin\n" << log;
    }
    // Offset 0x41 is used by the refused read alone, so its absence from the whole log shows that
    // the pointer check comes before the trace.
    EXPECT_FALSE(Has(log, "0x00000041")) << log;
}

// The vendor is the id shifted right by 16, so an id of 0x12345678 would give 0x1234.
TEST_F(PhyOnTestModule, VendorIsTheHighHalfOfTheIdAndZeroWithoutOne) {
    Open();
    UINT16 vendor = 0xFFFF;
    ASSERT_EQ(VekGetPhyVendor(handle_, &vendor), VEK_SUCCESS);
    EXPECT_EQ(vendor, module_.PhyId >> 16);
    handle_->NdiFunctions.VekFuncGetPhyId = nullptr;
    // Unlike the register reads, a missing function is no error here: the call succeeds and writes
    // 0, so a caller has to look at the value and not at the status. The 0 replaces the vendor
    // left by the call before.
    ASSERT_EQ(VekGetPhyVendor(handle_, &vendor), VEK_SUCCESS);
    EXPECT_EQ(vendor, 0);
    EXPECT_EQ(VekGetPhyVendor(handle_, nullptr), VEK_INVALID_PARAMETER);
    // This call returns the address itself and has no status, so a bad handle shows up as all
    // ones.
    EXPECT_EQ(VekGetPhyAddress(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(VekGetPhyAddress(handle_), module_.PhyAddress);
}

TEST_F(PhyOnTestModule, I2cBytesReachTheDevicesBehindThePhy) {
    Open();
    // Both writes use offset 0x14 but go to different devices. If they shared storage, the second
    // write would replace 0x5A and the EEPROM read below would return 0x77.
    ASSERT_EQ(VekWriteI2CEeprom8(handle_, 0x14, 0x5A), VEK_SUCCESS);
    ASSERT_EQ(VekWriteI2CByte(handle_, 0x14, 0xA2, 0x77), VEK_SUCCESS);
    UINT8 eeprom = 0, other = 0;
    ASSERT_EQ(VekReadI2CEeprom8(handle_, 0x14, &eeprom), VEK_SUCCESS);
    ASSERT_EQ(VekReadI2CByte(handle_, 0x14, 0xA2, &other), VEK_SUCCESS);
    EXPECT_EQ(eeprom, 0x5A);
    EXPECT_EQ(other, 0x77);
    EXPECT_EQ(VekReadI2CByte(handle_, 0x14, 0xA2, nullptr), VEK_INVALID_PARAMETER);
}

// ---- PHY NVM ------------------------------------------------------------------------------------------------------

TEST_F(PhyOnTestModule, FlashDetectedOnceIsCopiedWithoutTheModule) {
    module_.PhyFlash.assign(0x1000, 0xFF);
    Open();
    VEK_PHY_FLASH_INFO info{};
    ASSERT_EQ(VekGetPhyFlashInfo(handle_, &info), VEK_SUCCESS);
    // Calls counts the calls that reached the module by slot number. Detection goes through slot
    // 332, so the count staying at 1 after the second query shows that the answer came from the
    // stored description.
    EXPECT_EQ(module_.Calls[332], 1);
    EXPECT_EQ(info.Size, 0x1000u);
    EXPECT_EQ(info.Vendor, module_.PhyFlashVendor);
    EXPECT_EQ(info.Detected, TRUE);
    // A second, zeroed structure is used so that the size compared below must have been filled in
    // by the second call.
    VEK_PHY_FLASH_INFO again{};
    ASSERT_EQ(VekGetPhyFlashInfo(handle_, &again), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[332], 1) << "already detected";
    EXPECT_EQ(again.Size, info.Size);
    EXPECT_EQ(VekGetPhyNvmType(handle_), VEK_PHY_NVM_FLASH);
    UINT32 size = 0;
    ASSERT_EQ(VekGetPhyFlashSize(handle_, &size), VEK_SUCCESS);
    EXPECT_EQ(size, 0x1000u);
}

TEST_F(PhyOnTestModule, FailedDetectionIsCopiedAndItsStatusAnswered) {
    Open();  // no PHY flash, no PHY EEPROM
    VEK_PHY_EEPROM_INFO info{};
    // A nonzero size is planted so that the 0 checked below proves the structure was overwritten
    // even though the call failed.
    info.Size = 0x7357;
    EXPECT_EQ(VekGetPhyEepromInfo(handle_, &info), VEK_ADAPTER_HAS_NO_EEPROM);
    EXPECT_EQ(info.Size, 0u) << "the stored description, also after a failure";
    EXPECT_EQ(info.Detected, FALSE);
}

TEST_F(PhyOnTestModule, EepromByteWriteWithUnknownSizeAnswersTheSizeQueryAndWritesNothing) {
    Open();
    // The range check needs the size first. With no EEPROM that query fails, and its status is
    // returned instead of a range error, before the write slot 335 is reached.
    EXPECT_EQ(VekWritePhyEeprom8(handle_, 0, 0x12), VEK_ADAPTER_HAS_NO_EEPROM);
    EXPECT_EQ(module_.Calls[335], 0);
    // Starting at 1 shows that a failed size query still writes its output, as 0.
    UINT32 size = 1;
    EXPECT_EQ(VekGetPhyEepromSize(handle_, &size), VEK_ADAPTER_HAS_NO_EEPROM);
    EXPECT_EQ(size, 0u);
}

// Every accessor refuses an access that does not lie wholly inside the part, the 16- and 32-bit ones included,
// without the module; one inside reaches it.
TEST_F(PhyOnTestModule, AccessesOutsideThePhyNvmAreRefusedWithTheRangeTrace) {
    module_.PhyFlash.assign(0x100, 0);
    module_.PhyEeprom.assign(0x80, 0);
    // Each flash byte holds its own offset, so the value read back tells which bytes were fetched
    // and in what order.
    for (UINT32 i = 0; i < 0x100; ++i) module_.PhyFlash[i] = static_cast<UINT8>(i);
    Open();
    Trace(0x80180);
    struct Case {
        const char *Name;
        UINT32 Slot;
        // Lambdas without captures convert to this plain function pointer, which gives reads and
        // writes of different widths one signature. The values read are dropped, since the loop
        // checks just the status and the call count.
        VEK_STATUS (*Access)(VEK_ADAPTER_HANDLE, UINT32);
        UINT32 FirstOut;  // the first offset refused
    };
    // The first refused offset is the size minus the access width plus 1. For the flash of 0x100
    // bytes that is 0x100 for 8 bits, 0xFF for 16 bits and 0xFD for 32 bits; the EEPROM of 0x80
    // bytes gives 0x80.
    const Case cases[] = {
        {"flash 8", 327, [](VEK_ADAPTER_HANDLE h, UINT32 o) { UINT8 v; return VekReadPhyFlash8(h, o, &v); }, 0x100},
        {"flash 16", 328, [](VEK_ADAPTER_HANDLE h, UINT32 o) { UINT16 v; return VekReadPhyFlash16(h, o, &v); }, 0xFF},
        {"flash 32", 329, [](VEK_ADAPTER_HANDLE h, UINT32 o) { UINT32 v; return VekReadPhyFlash32(h, o, &v); }, 0xFD},
        {"flash write 8", 323, [](VEK_ADAPTER_HANDLE h, UINT32 o) { return VekWritePhyFlash8(h, o, 1); }, 0x100},
        {"flash write 16", 324, [](VEK_ADAPTER_HANDLE h, UINT32 o) { return VekWritePhyFlash16(h, o, 1); }, 0xFF},
        {"flash write 32", 325, [](VEK_ADAPTER_HANDLE h, UINT32 o) { return VekWritePhyFlash32(h, o, 1); }, 0xFD},
        {"eeprom 8", 337, [](VEK_ADAPTER_HANDLE h, UINT32 o) { UINT8 v; return VekReadPhyEeprom8(h, o, &v); }, 0x80},
        {"eeprom write 8", 335, [](VEK_ADAPTER_HANDLE h, UINT32 o) { return VekWritePhyEeprom8(h, o, 1); }, 0x80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        module_.Calls[c.Slot] = 0;
        EXPECT_EQ(c.Access(handle_, c.FirstOut), VEK_INVALID_PARAMETER);
        // In 32-bit arithmetic the end of a 16-bit access here would be 0xFFFFFFFE + 2 = 0, and
        // that of a 32-bit access 2, both of which would pass a check that simply compares offset
        // plus width with the size.
        EXPECT_EQ(c.Access(handle_, 0xFFFFFFFE), VEK_INVALID_PARAMETER) << "no wrap past 4 GB";
        EXPECT_EQ(module_.Calls[c.Slot], 0);
        // One below the first refused offset is the last one that fits: a 32-bit access at 0xFC
        // covers 0xFC to 0xFF and ends exactly at the end of the flash.
        EXPECT_EQ(c.Access(handle_, c.FirstOut - 1), VEK_SUCCESS);
        EXPECT_EQ(module_.Calls[c.Slot], 1);
    }
    UINT32 dword = 0;
    // The writes accepted in the loop lie at 0xFC and above, so the bytes 0xF8 to 0xFB still hold
    // their offsets. They come back with the lowest address in the lowest byte.
    ASSERT_EQ(VekReadPhyFlash32(handle_, 0xF8, &dword), VEK_SUCCESS);
    EXPECT_EQ(dword, 0xFBFAF9F8u);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "Specified offset is not in range of flash.\n")) << log;
    EXPECT_TRUE(Has(log, "Specified offset is not in range of Eeprom.\n")) << log;
}

TEST_F(PhyOnTestModule, ImagesMustFitTheNvmAndBuffersHoldIt) {
    module_.PhyFlash.assign(0x100, 0);
    Open();
    Trace(0x80180);
    // The buffer is as long as the largest length passed below, so no call is told of more bytes
    // than exist.
    std::vector<UINT8> image(0x101);
    // The two limits run in opposite directions. A write is refused when the image is larger than
    // the flash, 0x101 against 0x100, while a read is refused when the buffer is smaller, 0xFF
    // against 0x100.
    EXPECT_EQ(VekWritePhyFlashImage(handle_, image.data(), 0x101, FALSE, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekReadPhyFlashImage(handle_, image.data(), 0xFF, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(module_.Calls[326] + module_.Calls[330], 0);
    EXPECT_EQ(VekWritePhyFlashImage(handle_, image.data(), 0x100, FALSE, nullptr), VEK_SUCCESS);
    EXPECT_EQ(VekReadPhyFlashImage(handle_, image.data(), 0x101, nullptr), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[326] + module_.Calls[330], 2);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "Flash size is too small to fit image.\n")) << log;
    EXPECT_TRUE(Has(log, "Buffer is too small to fit image.\n")) << log;
}

TEST_F(PhyOnTestModule, FlashOwnershipIsTakenAndGivenBackOnce) {
    Open();
    Trace(0x80000);
    // Releasing what is not held counts as success and leaves the module alone; just the warning
    // checked at the end tells of it.
    EXPECT_EQ(VekReleasePhyFlashOwnership(handle_), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[322], 0) << "not held";
    EXPECT_EQ(VekAcquirePhyFlashOwnership(handle_), VEK_SUCCESS);
    // Acquiring again succeeds without a second call to the module. Ownership is a flag and not a
    // count, so the single successful release further down gives it up despite two acquires.
    EXPECT_EQ(VekAcquirePhyFlashOwnership(handle_), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[321], 1);
    EXPECT_EQ(handle_->PhyInfo.FlashInfo.FlashAcquired, TRUE);
    module_.FailSlot = 322;
    EXPECT_EQ(VekReleasePhyFlashOwnership(handle_), module_.FailStatus);
    // The flag is cleared only once the module has released the flash, so after a failure the next
    // release still reaches the module instead of ending in the "not acquired" branch.
    EXPECT_EQ(handle_->PhyInfo.FlashInfo.FlashAcquired, TRUE) << "still held";
    // This number matches no slot, which ends the forced failure.
    module_.FailSlot = 0xFFFFFFFF;
    EXPECT_EQ(VekReleasePhyFlashOwnership(handle_), VEK_SUCCESS);
    EXPECT_EQ(handle_->PhyInfo.FlashInfo.FlashAcquired, FALSE);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "Warning! Trying to reacquire PHY flash ownership!\n")) << log;
    EXPECT_TRUE(Has(log, "Warning! Trying to release flash ownership that was not acquired!\n")) << log;
}

TEST_F(PhyOnTestModule, PhyIdNvmNeedsItsSupport) {
    Open();
    UINT8 byte = 0;
    // The support query is asked first, and a negative answer ends the call before the read slot
    // 348.
    EXPECT_EQ(VekReadPhyIdNvm8(handle_, 0, &byte), VEK_FEATURE_NOT_SUPPORTED_IN_CURRENT_MODE);
    EXPECT_EQ(module_.Calls[348], 0);
    // Replacing the entry in this handle's table turns the support on, and the same read then goes
    // through.
    handle_->NdiFunctions.VekFuncIsPhyIdNvmSupported = [](VEK_ADAPTER_HANDLE) -> BOOLEAN { return TRUE; };
    EXPECT_EQ(VekReadPhyIdNvm8(handle_, 0, &byte), VEK_SUCCESS);
    EXPECT_EQ(module_.Calls[348], 1);
}

TEST_F(PhyOnTestModule, MphyModesTraceTheirEntryBeforeTheHandleCheck) {
    Open();
    Trace(0x10000);
    // The log line for this refused call is the proof of the order: with the handle check first, a
    // null handle would leave no trace of the call.
    EXPECT_EQ(VekSetMphyHorviMode(nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekSetMphyGbeMode(handle_), VEK_SUCCESS);
    const std::string log = Log();
    EXPECT_TRUE(Has(log, "Enter VekSetMphyHorviMode function\n")) << log;
    EXPECT_TRUE(Has(log, "Enter VekSetMphyGbeMode function\n")) << log;
}

// ---- The link-mode registry -------------------------------------------------------------------------------------

class LinkModes : public ::testing::Test {
  protected:
    // The registry is shared by the whole process. Clearing it before and after each test gives
    // the capacity test an empty table to fill and keeps its modes out of later tests.
    void SetUp() override { _VekClearLinkModes(); }
    void TearDown() override { _VekClearLinkModes(); }
};

TEST_F(LinkModes, TheHundredAndTwentyNinthModeHasNoNameButIsReturned) {
    // This fills the registry exactly: modes 100 to 227 take the 128 entries, so mode 227 is the
    // last one and is named "mode 127".
    for (UINT32 i = 0; i < VEK_LINK_MODE_COUNT; ++i) {
        ASSERT_EQ(_VekMakeLinkMode(100 + i, ("mode " + std::to_string(i)).c_str()), 100 + i);
    }
    // The return value is the mode passed in, even when there was no room to store it. A caller
    // learns of the lost name only from the null string, and so must be ready for one.
    EXPECT_EQ(_VekMakeLinkMode(500, "one too many"), 500u);
    EXPECT_EQ(VekGetLinkModeString(500), nullptr);
    ASSERT_NE(VekGetLinkModeString(227), nullptr);
    EXPECT_STREQ(VekGetLinkModeString(227), "mode 127");
    EXPECT_EQ(_VekMakeLinkMode(100, "renamed"), 100u);
    EXPECT_STREQ(VekGetLinkModeString(100), "mode 0") << "a known mode keeps its name";
}

TEST_F(LinkModes, LongNamesKeepTheirFirst127Characters) {
    const std::string name(300, 'x');
    _VekMakeLinkMode(9, name.c_str());
    ASSERT_NE(VekGetLinkModeString(9), nullptr);
    EXPECT_EQ(std::string(VekGetLinkModeString(9)), name.substr(0, 127));
    // A name of exactly 127 characters is the longest kept whole. Building a std::string from the
    // result also checks that the terminator stands right after the last character kept.
    const std::string exact(127, 'y');
    _VekMakeLinkMode(10, exact.c_str());
    EXPECT_EQ(std::string(VekGetLinkModeString(10)), exact);
}

// ---- Link calls on the adapter -------------------------------------------------------------------------------------

TEST_F(LinkOnTestModule, ModeZeroFallsBackOnTheMediaType) {
    Open();
    struct Case {
        VEK_MEDIA_TYPE Media;
        VEK_LINK_MODE Mode;
        const char *Name;
    };
    // While the module reports mode 0, the media type decides. QSFP has no fallback mode here and
    // stays at 0, which still has a name, so the string is not null for it.
    for (const Case &c : {Case{VEK_MEDIA_TYPE_COPPER, 2, "Copper"}, Case{VEK_MEDIA_TYPE_FIBER, 1, "Fiber"},
                          Case{VEK_MEDIA_TYPE_INTERNAL_SERDES, 4, "SerDes"}, Case{VEK_MEDIA_TYPE_QSFP, 0, "Unknown"}}) {
        module_.Media = c.Media;
        EXPECT_EQ(VekGetLinkMode(handle_), c.Mode);
        ASSERT_NE(VekGetLinkModeString(c.Mode), nullptr);
        EXPECT_STREQ(VekGetLinkModeString(c.Mode), c.Name);
    }
    // A nonzero mode from the module wins. The media type is still QSFP from the last case, which
    // would have given 0.
    module_.LinkMode = 0x40;
    EXPECT_EQ(VekGetLinkMode(handle_), 0x40u);
    EXPECT_EQ(VekGetLinkMode(nullptr), 0u);
}

TEST_F(LinkOnTestModule, SupportedModesAreAskedByCountThenByList) {
    module_.SupportedModes = {1, 2, 4};
    Open();
    UINT32 count = 5;
    VEK_LINK_MODE modes[5] = {};
    // Room for five is refused although three would fit: the count has to equal the true one,
    // which is written back for the next call.
    EXPECT_EQ(VekGetSupportedLinkModes(handle_, modes, &count), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 3u) << "the true count";
    count = 0;
    EXPECT_EQ(VekGetSupportedLinkModes(handle_, nullptr, &count), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, 3u);
    // The count of 3 left by the query before is what makes this call succeed.
    ASSERT_EQ(VekGetSupportedLinkModes(handle_, modes, &count), VEK_SUCCESS);
    EXPECT_EQ(std::vector<VEK_LINK_MODE>(modes, modes + 3), module_.SupportedModes);
    // The handle and the count are both null here, so the status shows which of the two is checked
    // first.
    EXPECT_EQ(VekGetSupportedLinkModes(nullptr, modes, nullptr), VEK_NOT_ENOUGH_SPACE) << "count before handle";
}

TEST_F(LinkOnTestModule, AModuleReportingMoreModesThanTheListHoldsIsReadNoFurther) {
    module_.SupportedModes.assign(200, 7);
    Open();
    // The zeros differ from the reported mode 7, so entries the call did not write can be told
    // apart.
    std::vector<VEK_LINK_MODE> modes(200, 0);
    UINT32 count = 200;
    // The count matches what the module reports but exceeds the limit of the list. It is cut to
    // 128, and the second call then succeeds with that number.
    EXPECT_EQ(VekGetSupportedLinkModes(handle_, modes.data(), &count), VEK_NOT_ENOUGH_SPACE);
    EXPECT_EQ(count, VEK_LINK_MODE_COUNT);
    ASSERT_EQ(VekGetSupportedLinkModes(handle_, modes.data(), &count), VEK_SUCCESS);
    EXPECT_EQ(modes[127], 7u);
    EXPECT_EQ(modes[128], 0u) << "nothing past the 128 modes of the list";
}

TEST_F(LinkOnTestModule, OnlyASupportedModeIsSet) {
    module_.SupportedModes = {1, 2, 0x20};
    Open();
    // Mode 0x30 shares a bit with the supported 0x20 and is refused all the same, so modes are
    // compared as whole values and not as masks. The set slot 252 is not reached.
    EXPECT_EQ(VekSetLinkMode(handle_, 0x30), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE);
    EXPECT_EQ(module_.Calls[252], 0);
    EXPECT_EQ(VekSetLinkMode(handle_, 0x20), VEK_SUCCESS);
    EXPECT_EQ(module_.LinkMode, 0x20u);
    // Asking for the current mode succeeds without another call to the module, so the count below
    // stays at 1.
    EXPECT_EQ(VekSetLinkMode(handle_, 0x20), VEK_SUCCESS) << "already set";
    EXPECT_EQ(module_.Calls[252], 1);
    // The list of 37 modes cannot be allocated: nothing is set.
    module_.SupportedModes.assign(37, 0x20);
    // Mode 2 stands last in the list and differs from the current mode, so it is a valid request
    // that would otherwise reach the module; the failure can come just from the allocation.
    module_.SupportedModes[36] = 2;
    // The allocation to refuse is picked by its size in bytes, so this must equal the size of the
    // list of 37 modes. It goes back to 0 right after the call so that later allocations are not
    // refused.
    g_refused_size = 37 * sizeof(VEK_LINK_MODE);
    EXPECT_EQ(VekSetLinkMode(handle_, 2), VEK_RESOURCE_ALLOCATION_FAILED);
    g_refused_size = 0;
    EXPECT_EQ(module_.Calls[252], 1);
    EXPECT_EQ(module_.LinkMode, 0x20u);
    module_.SupportedModes.clear();
    EXPECT_EQ(VekSetLinkMode(handle_, 1), VEK_ADAPTER_DOES_NOT_SUPPORT_THIS_FEATURE) << "no mode supported";
    handle_->NdiFunctions.VekFuncGetSupportedLinkModes = nullptr;
    EXPECT_EQ(VekSetLinkMode(handle_, 1), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(module_.Calls[252], 1);
}

TEST_F(LinkOnTestModule, ResetWaitsTheResetDelayAlsoWhenTheResetFails) {
    Open();
    ASSERT_EQ(VekSetResetDelay(handle_, 50), VEK_SUCCESS);
    module_.FailSlot = 74;
    VEK_LINK_STATE state{};
    // The time comes from the simulated clock, which is what allows a bound as tight as 1 ms. The
    // delay of 50 is in milliseconds, so 50,000,000 ns must pass although the reset itself fails.
    const UINT64 before = sim::now_ns();
    EXPECT_EQ(VekResetLink(handle_, nullptr, &state), module_.FailStatus);
    const UINT64 waited = sim::now_ns() - before;
    EXPECT_GE(waited, 50'000'000u);
    EXPECT_LT(waited, 51'000'000u);
    module_.FailSlot = 0xFFFFFFFF;
    ASSERT_EQ(VekResetLink(handle_, &handle_->LinkSettings, &state), VEK_SUCCESS);
    EXPECT_EQ(state.LinkSpeedDuplex, module_.LinkState.LinkSpeedDuplex);
}

TEST_F(LinkOnTestModule, LanPortWithoutTheSlotIsThePciFunction) {
    Open();
    handle_->NdiFunctions.VekFuncGetLanPort = nullptr;
    // The location is saved and put back because the handle stays in use after this check, and the
    // fixture still has to close it.
    const VEK_DEVICE_LOCATION location = handle_->DeviceLocation;
    handle_->DeviceLocation.Pci.Function = 3;
    EXPECT_EQ(VekGetLanPort(handle_), 3u);
    handle_->DeviceLocation = location;
    // A null handle answers 0, which is also the answer for function 0, so the result alone does
    // not reveal a bad handle.
    EXPECT_EQ(VekGetLanPort(nullptr), 0u);
}

// ---- Answers callers rely on ---------------------------------------------------------------------------------------

// Values of the dispatch table of these calls that look like real answers, checked against the numbers callers
// compare with; and the descriptor count, which once answered success for a bad handle with its count unwritten.
TEST(PhyLinkQueueDefaults, AnswersCallersRelyOn) {
    _VekClearAdapterTable();
    // The structure is zeroed and not yet in the adapter table, so the first group of calls sees
    // an unknown handle.
    VEK_ADAPTER_STRUCTURE adapter{};
    UINT32 count = 0x7357;
    EXPECT_EQ(_VekGetTransmitDescriptorCountOnQueue(&adapter, 0, &count), VEK_ADAPTER_HANDLE_IS_INVALID);
    EXPECT_EQ(count, 0x7357u);
    // These calls return a value and not a status. They give the same answer for an unknown handle
    // here as for a known adapter without the function further down.
    EXPECT_EQ(VekGetSfpType(&adapter), VEK_SFP_TYPE_NOT_PRESENT);
    EXPECT_EQ(VekGetTxMode(&adapter), VEK_TX_MODE_UNSUPPORTED);
    EXPECT_EQ(VekGetPhyAddress(&adapter), 0xFFFFFFFFu);
    EXPECT_EQ(VekGetLinkCapabilities(&adapter, nullptr), VEK_ADAPTER_HANDLE_IS_INVALID);
    // Being in the table is what makes the handle valid. The dispatch table is still empty, so the
    // answers from here on are the defaults for missing functions.
    Global_VekAdapters[0] = &adapter;
    EXPECT_EQ(VekGetLinkCapabilities(&adapter, nullptr), VEK_ADAPTER_HANDLE_IS_INVALID) << "NULL answers so too";
    EXPECT_EQ(_VekGetTransmitDescriptorCountOnQueue(&adapter, 0, &count), VEK_NOT_IMPLEMENTED);
    EXPECT_EQ(VekGetSfpType(&adapter), VEK_SFP_TYPE_NOT_PRESENT);
    EXPECT_EQ(VekGetTxMode(&adapter), VEK_TX_MODE_UNSUPPORTED);
    // The default is one queue with index 0, so code that loops over the queues still handles one.
    EXPECT_EQ(VekGetTxQueueCount(&adapter), 1u);
    EXPECT_EQ(VekGetCurrentTxQueue(&adapter), 0u);
    EXPECT_EQ(VekCheckIfPhyResetIsBlocked(&adapter), FALSE);
    EXPECT_EQ(VekGetReceiveResourceCountOnQueue(&adapter, 0, nullptr), VEK_INVALID_PARAMETER);
    EXPECT_EQ(VekSetOffloadMode(&adapter, VEK_OFFLOAD_NONE), VEK_SUCCESS) << "nothing supported, nothing asked";
    EXPECT_EQ(VekTimesyncGetSystemTime(&adapter, nullptr), VEK_NOT_IMPLEMENTED);
    // The adapter lives on this function's stack, so the table has to drop the pointer before the
    // test returns. It also makes the handle unknown again for the last check, where the same call
    // changes its answer.
    _VekClearAdapterTable();
    EXPECT_EQ(VekTimesyncGetSystemTime(&adapter, nullptr), VEK_INVALID_PARAMETER);
}

}  // namespace

}  // namespace unit_phy_link_test
